#pragma once
// The system's own reading of security descriptors and SIDs (advapi32), the oracle for the
// library's descriptors.

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace qel::test {

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The system's SDDL text of a native descriptor (always ASCII), or why it has none.
inline std::string sddlOf(PSECURITY_DESCRIPTOR descriptor,
                          SECURITY_INFORMATION info = kOwnerGroupDacl)
{
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, info,
                                                              &text, nullptr))
        return "<conversion failed: " + std::to_string(GetLastError()) + ">";
    std::wstring result(text);
    LocalFree(text);
    return std::string(result.begin(), result.end());
}

// The label entries of a descriptor's system list as "ML;flags;policy;SID", read with the
// system's own accessors: Wine's SDDL writer prints no mandatory label (an empty type and the
// policy as directory rights), so labels are not compared as SDDL.
inline std::string labelsOf(PSECURITY_DESCRIPTOR descriptor)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (!GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted))
        return "<no SACL query>";
    std::string out;
    if (!present || sacl == nullptr)
        return out;
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(sacl, i, &ace))
            return "<GetAce failed>";
        auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            continue;
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(&label->SidStart, &text))
            return "<bad SID>";
        char head[64];
        std::snprintf(head, sizeof(head), "ML;0x%x;0x%lx;", label->Header.AceFlags,
                      static_cast<unsigned long>(label->Mask));
        std::wstring sid(text);
        out += head + std::string(sid.begin(), sid.end());
        LocalFree(text);
    }
    return out;
}

// A file's or folder's discretionary list (SDDL) and labels as the system reads them, to see
// that nothing changed.
inline std::string fileSecurityText(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return "<no security: " + std::to_string(error) + ">";
    std::string text = sddlOf(descriptor, DACL_SECURITY_INFORMATION) + labelsOf(descriptor);
    LocalFree(descriptor);
    return text;
}

// A SID made by the system from its string form, freed when the test is done with it.
struct SystemSid
{
    PSID sid = nullptr;
    explicit SystemSid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
    ~SystemSid() { LocalFree(sid); }
};

} // namespace qel::test
