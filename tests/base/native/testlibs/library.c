// A library that needs its dependency from its own directory.
__declspec(dllimport) int qelDependencyValue(void);
__declspec(dllexport) int qelLibraryValue(void)
{
    return qelDependencyValue() + 1;
}
