// WideString::format of the VPN provider's document against the C runtime's _snwprintf into a
// stack buffer, and the heap allocations of our own per document (none are expected while the
// document fits the 512-unit stack attempt and the target string already has room).

#include "base/text/wide_string.h"
#include "support/bench.h"
#include "support/heap_counter.h"

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

using qel::bench::ownAllocations;

const wchar_t kDocumentTemplate[] =
    L"{ \"version\" : \"%d\", \"local_data\" : {  \"guiPath\" : \"%s\" }, \"components\" : {  "
    L"\"global\" : {   \"static_data\" : {    \"state\" : \"%d\"   }  } }}";

} // namespace

QEL_BENCH(formatDocument)
{
    // A 60-character path, already escaped as the provider hands it over.
    std::wstring path = L"C:\\\\Program Files (x86)\\\\QEL\\\\QEL Tavelin\\\\bin\\\\";
    path.append(60 - path.size() - 4, L'v');
    path += L".exe";

    qel::WideString document;
    double ours = qel::bench::measureNs(
        [&] {
            if (document.format(kDocumentTemplate, 0, path.c_str(), 100) < 0)
                std::abort();
        },
        200000);
    wchar_t buffer[512];
    double ref = qel::bench::measureNs(
        [&] {
            if (_snwprintf(buffer, 512, kDocumentTemplate, 0, path.c_str(), 100) < 0)
                std::abort();
        },
        200000);
    if (std::wcscmp(buffer, document.text()) != 0)
        std::abort();
    qel::bench::report("format_document", ours, ref);

    size_t reused = ownAllocations(
        [&] { (void)document.format(kDocumentTemplate, 0, path.c_str(), 100); }, true);
    size_t fresh = ownAllocations(
        [&] {
            qel::WideString target;
            (void)target.format(kDocumentTemplate, 0, path.c_str(), 100);
        },
        true);
    std::printf("HEAP format_document path=%zu units=%zu own_heap_allocations=%zu "
                "into_new_string=%zu\n",
                path.size(), document.length(), reused, fresh);
    std::fflush(stdout);
}
