/*
 * Turns raw registry text into the JSON text sent to the dashboard. pathFromExePath trims the
 * value to a bare path without copying it, so its result lives only as long as the input;
 * formatInstalledDocument later escapes such a path and puts it into the template.
 */
#include "plugin/vpn_document.h"

namespace qel {

const wchar_t kDocumentTemplate[] =
    L"{ \"version\" : \"%d\", \"local_data\" : {  \"guiPath\" : \"%s\" }, \"components\" : {  "
    L"\"global\" : {   \"static_data\" : {    \"state\" : \"%d\"   }  } }}";
const wchar_t kWithdrawalDocument[] = L"{}";

namespace {

bool isHighSurrogate(wchar_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(wchar_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

QelStatus appendUnicodeEscape(wchar_t unit, WideString& out)
{
    static const wchar_t kHex[] = L"0123456789abcdef";
    const wchar_t escape[6] = {L'\\', L'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                               kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    return out.append(escape, escape + 6);
}

} // namespace

StringView pathFromExePath(StringView text)
{
    const wchar_t* first = text.data();
    const wchar_t* last = first + text.length();
    for (const wchar_t* at = first; at != last; ++at) {
        if (*at == L'\0') {
            last = at;
            break;
        }
    }
    // A lone double quote passes both end tests as the same character. The first loop then removes
    // it, and the first != last guards keep the second from reading before the text.
    if (first == last || first[0] != L'"' || last[-1] != L'"')
        return StringView(first, last - first);
    while (first != last && *first == L'"')
        ++first;
    while (last != first && last[-1] == L'"')
        --last;
    return StringView(first, last - first);
}

QelStatus appendJsonEscaped(StringView text, WideString& out)
{
    const wchar_t* p = text.data();
    const size_t n = text.length();
    // Plain characters are copied in runs. For a"b the quote at index 1 flushes a, appends \" and
    // moves runStart to 2; the final append adds b.
    size_t runStart = 0;
    for (size_t i = 0; i < n; ++i) {
        const wchar_t unit = p[i];
        bool paired = false;
        if (isHighSurrogate(unit))
            paired = i + 1 < n && isLowSurrogate(p[i + 1]);
        else if (isLowSurrogate(unit))
            paired = i > 0 && isHighSurrogate(p[i - 1]);
        const bool plain = unit >= 0x20 && unit != L'"' && unit != L'\\' &&
                           (paired || !(isHighSurrogate(unit) || isLowSurrogate(unit)));
        if (plain)
            continue;
        QelStatus status = out.append(p + runStart, p + i);
        if (status < 0)
            return status;
        if (unit == L'"' || unit == L'\\') {
            const wchar_t escape[2] = {L'\\', unit};
            status = out.append(escape, escape + 2);
        } else {
            status = appendUnicodeEscape(unit, out);
        }
        if (status < 0)
            return status;
        runStart = i + 1;
    }
    return out.append(p + runStart, p + n);
}

QelStatus formatInstalledDocument(StringView path, WideString& out)
{
    // Escaping goes to a separate string, so a failure there leaves out untouched.
    WideString escaped;
    QelStatus status = appendJsonEscaped(path, escaped);
    if (status < 0)
        return status;
    return out.format(kDocumentTemplate, kDocumentVersion, escaped.text(), kInstalledState);
}

} // namespace qel
