#pragma once
// Test helpers for the process environment: a variable set (or removed) for the life of an
// object and restored afterwards, also when the test fails.

#include <windows.h>

#include <optional>
#include <string>

namespace qel::test {

inline std::optional<std::wstring> readVariable(const wchar_t* name)
{
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::wstring>(L"");
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return value;
}

class ScopedVariable
{
public:
    // value null removes the variable.
    ScopedVariable(const wchar_t* name, const wchar_t* value)
        : m_name(name), m_saved(readVariable(name))
    {
        SetEnvironmentVariableW(name, value);
    }
    ScopedVariable(const wchar_t* name, const std::wstring& value)
        : ScopedVariable(name, value.c_str())
    {
    }
    ~ScopedVariable()
    {
        SetEnvironmentVariableW(m_name.c_str(), m_saved ? m_saved->c_str() : nullptr);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_saved;
};

} // namespace qel::test
