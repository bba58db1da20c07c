#pragma once
// Text services of ntdll: code-page conversion of counted strings and the case table.

#include "nt/nt_base.h"

namespace qel::nt {

extern "C" {
NtStatus NTAPI RtlAnsiStringToUnicodeString(UnicodeString* destination, const AnsiString* source,
                                            BOOLEAN allocateDestination);
NtStatus NTAPI RtlOemStringToUnicodeString(UnicodeString* destination, const AnsiString* source,
                                           BOOLEAN allocateDestination);
// Bytes needed for the converted text, terminator included.
ULONG NTAPI RtlxAnsiStringToUnicodeSize(const AnsiString* source);
ULONG NTAPI RtlxOemStringToUnicodeSize(const AnsiString* source);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

// Non-zero while the ANSI (resp. OEM) code page is a multi-byte one.
__declspec(dllimport) extern BOOLEAN NlsMbCodePageTag;
__declspec(dllimport) extern BOOLEAN NlsMbOemCodePageTag;
}

// x64 process environment block: the loaded code-page and case tables.
constexpr size_t kPebAnsiCodePageDataOffset = 0xA0;
constexpr size_t kPebOemCodePageDataOffset = 0xA8;
constexpr size_t kPebUnicodeCaseTableDataOffset = 0xB0;

// Code-page table header (the NLS file layout): words of header size, code page, maximum
// character size, four default characters, then 12 lead-byte range bytes (pairs, 0-terminated).
constexpr size_t kCodePageHeaderCodePage = 1;
constexpr size_t kCodePageHeaderMaxCharSize = 2;
constexpr size_t kCodePageHeaderUnicodeDefaultChar = 4;
constexpr size_t kCodePageHeaderLeadBytesOffset = 14;
constexpr size_t kCodePageMaxLeadBytes = 12;

// The case table starts with two words (the second is the upper-case table's size in words);
// the upper-case table follows as an 8:4:4 table of deltas.
constexpr size_t kCaseTableUpperOffsetWords = 2;

} // namespace qel::nt
