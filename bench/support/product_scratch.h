#pragma once
// Shared by the benchmarks of the whole provider: a product key, an app-API registration and
// program files of the benchmark's own (removed afterwards), and a clock that notes when the
// stand-in dashboard received each Update.

#include "support/bench.h"

#include "vappapia/vappapia_client.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>

namespace qel::bench {

constexpr REGSAM kProductView = KEY_WOW64_32KEY;

struct ProductScratch
{
    static constexpr int kPrograms = 3;

    std::wstring root;
    std::wstring product;
    std::wstring registration;
    std::wstring folder;
    std::wstring programs[kPrograms];
    HKEY key = nullptr;

    explicit ProductScratch(const wchar_t* stem)
    {
        wchar_t name[96];
        std::swprintf(name, 96, L"%ls-%lu-%llu", stem, GetCurrentProcessId(),
                      static_cast<unsigned long long>(GetTickCount64()));
        root = std::wstring(L"SOFTWARE\\") + name;
        product = root + L"\\QEL Tavelin";
        registration = root + L"\\Vor";
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | kProductView, nullptr, &key, nullptr);
        HKEY vor = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, registration.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &vor, nullptr);
        const std::wstring library = standin::appApiPath();
        RegSetValueExW(vor, L"AppApi1_x64", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(library.c_str()),
                       static_cast<DWORD>((library.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(vor);

        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + name;
        CreateDirectoryW(folder.c_str(), nullptr);
        for (int i = 0; i < kPrograms; ++i) {
            programs[i] = folder + L"\\gui" + std::to_wstring(i) + L".exe";
            CloseHandle(CreateFileW(programs[i].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        }
    }
    ~ProductScratch()
    {
        if (key != nullptr)
            RegCloseKey(key);
        for (REGSAM view : {kProductView, static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
            HKEY top = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_ALL_ACCESS | view, &top) ==
                ERROR_SUCCESS) {
                RegDeleteTreeW(top, nullptr);
                RegCloseKey(top);
                RegDeleteKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), view, 0);
            }
        }
        for (const std::wstring& program : programs)
            DeleteFileW(program.c_str());
        RemoveDirectoryW(folder.c_str());
    }
    ProductScratch(const ProductScratch&) = delete;
    ProductScratch& operator=(const ProductScratch&) = delete;

    void write(int program)
    {
        const std::wstring& path = programs[program];
        RegSetValueExW(key, L"ExePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }
};

// The time each Update reached the stand-in (its entry stamp, so the stand-in's own journal work
// is not counted), on the clock of nowNs; with the text of the last one when asked to wait for
// a particular document.
struct UpdateClock
{
    HANDLE delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<double> deliveredAt{0};
    // When set, only an Update with this text counts.
    std::atomic<const wchar_t*> awaited{nullptr};
    double nsPerTick = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1e9 / static_cast<double>(frequency.QuadPart);
    }();

    ~UpdateClock() { CloseHandle(delivered); }
    static void observe(const StandInCall* call, const wchar_t* text, void* context)
    {
        if (call->function != StandInUpdate || call->result != 0)
            return;
        auto* self = static_cast<UpdateClock*>(context);
        const wchar_t* wanted = self->awaited.load();
        if (wanted != nullptr && (text == nullptr || std::wcscmp(text, wanted) != 0))
            return;
        self->deliveredAt = static_cast<double>(call->time) * self->nsPerTick;
        SetEvent(self->delivered);
    }
};

} // namespace qel::bench
