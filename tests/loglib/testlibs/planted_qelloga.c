/* A library named qelloga.dll planted where no library should be looked for. Loading it leaves
   a file "qelloga-was-loaded" beside it; its exports refuse everything. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 32];
        DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/')
            --n;
        lstrcpyW(path + n, L"qelloga-was-loaded");
        HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (marker != INVALID_HANDLE_VALUE)
            CloseHandle(marker);
    }
    return TRUE;
}

__declspec(dllexport) int QelGetLogObject(const void* identifier, void** out)
{
    (void)identifier;
    (void)out;
    return (int)0xE0010058u;
}

__declspec(dllexport) int QelReleaseLogObject(const void* identifier, void* object)
{
    (void)identifier;
    (void)object;
    return 0;
}

__declspec(dllexport) int GetQelObject2(const void* identifier, size_t size, void** out)
{
    (void)identifier;
    (void)size;
    (void)out;
    return (int)0xE0010058u;
}
