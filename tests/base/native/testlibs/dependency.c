// A library that the test library imports from; it lies beside it in the same directory.
__declspec(dllexport) int qelDependencyValue(void)
{
    return 41;
}
