// Reading the product's ExePath from the 32-bit view: our key against the system's one-call read.

#include "base/native/native_runtime.h"
#include "base/registry/registry_key_ref.h"
#include "support/bench.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const wchar_t kProductKey[] = L"SOFTWARE\\QEL\\QEL Tavelin";
const wchar_t kValue[] = L"ExePath";

// Makes the product key in the 32-bit view when it is missing; true when this run made it.
bool ensureProductKey()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) ==
        ERROR_SUCCESS) {
        DWORD size = 0;
        bool hasValue =
            RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        if (hasValue)
            return false;
    }
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return false;
    const wchar_t path[] = L"\"C:\\Program Files (x86)\\QEL\\Tavelin\\tavelin.exe\"";
    RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof(path));
    RegCloseKey(key);
    return disposition == REG_CREATED_NEW_KEY;
}

void removeProductKey()
{
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY, 0);
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &parent) == ERROR_SUCCESS) {
        RegDeleteKeyExW(parent, L"QEL", KEY_WOW64_32KEY, 0); // only when it is empty
        RegCloseKey(parent);
    }
}

} // namespace

QEL_BENCH(readExePath)
{
    if (qel::initNativeRuntime() < 0)
        return;
    bool made = ensureProductKey();
    size_t ourLength = 0;
    auto oursOnce = [&] {
        qel::RegistryKeyRef key(qel::kHkeyLocalMachine);
        qel::WideString text;
        if (key.setView(qel::kView32Bit) >= 0 && key.open(qel::StringView(kProductKey)) >= 0 &&
            key.queryString(text, qel::StringView(kValue)) >= 0)
            ourLength = text.length();
    };
    DWORD refSize = 0;
    auto refOnce = [&] {
        wchar_t buffer[512];
        DWORD size = sizeof(buffer);
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kProductKey, kValue,
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buffer,
                         &size) == ERROR_SUCCESS)
            refSize = size;
    };
    // Every call goes to the shared registry server, whose load varies: alternate short rounds
    // of both so that each sees the same conditions, and take the medians.
    std::vector<double> oursRounds;
    std::vector<double> refRounds;
    for (int round = 0; round < 21; ++round) {
        oursRounds.push_back(qel::bench::measureNs(oursOnce, 200, 1));
        refRounds.push_back(qel::bench::measureNs(refOnce, 200, 1));
    }
    std::sort(oursRounds.begin(), oursRounds.end());
    std::sort(refRounds.begin(), refRounds.end());
    double ours = oursRounds[oursRounds.size() / 2];
    double ref = refRounds[refRounds.size() / 2];
    if (ourLength * 2 + 2 != refSize)
        std::printf("read_exe_path: lengths differ (ours %zu units, system %lu bytes)\n", ourLength,
                    refSize);
    qel::bench::report("read_exe_path", ours, ref);
    if (made)
        removeProductKey();
    qel::finishNativeRuntime();
}
