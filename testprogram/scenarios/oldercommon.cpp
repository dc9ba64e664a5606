// The shared helpers of the older sample invoices (oldercommon.h).
#include "scenarios/oldercommon.h"

#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>


namespace rechnova::testprog {

// Helpers that the older sample invoices share for failure handling and for attaching documents.
// Both catch helpers record the exception in flight through the core; one then turns it into a
// status that ends a run, while the other returns nothing, so RunGate can swallow the failure. The
// text functions turn a chosen path into the name, MIME type and URL that a request's document
// call takes.
LONG CaughtRunStatus(const char* sourceName, core::FrameSite site) {
    core::RecordCurrentException(sourceName, site, false);
    return core::CaughtStatus();
}

void CaughtInGate(const char* sourceName, core::FrameSite site) {
    core::RecordCurrentException(sourceName, site, false);
}

void RunGate(ScenarioHost& host, const char* sourceName, std::initializer_list<GateStep> steps) {
    try {
        for (const GateStep& step : steps)
            if ((!step.validator || host.IsValidatorInstalled(step.validator)) && step.block) step.block();
    } catch (...) {
        CaughtInGate(sourceName, RECHNOVA_FRAME_SITE);
    }
}

std::wstring GetMimeType(const std::wstring& fileName) {
    const std::wstring name = rechnova::AsciiLower(fileName);
    // Expects a bare name: with a path such as "a.b/c", the text after the last dot would be "b/c"
    // and fall through to text/plain.
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return L"text/plain";
    std::wstring ext = name.substr(dot + 1);
    if (ext == L"pdf") return L"application/pdf";
    if (ext == L"jpg" || ext == L"jpeg") return L"image/jpeg";
    if (ext == L"png") return L"image/png";
    return L"text/plain";
}

std::wstring FileUrl(const std::wstring& absolutePath) {
    static const char kHex[] = "0123456789ABCDEF";
    std::wstring url = L"file://";
    // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 stays within kHex. "ä" is the
    // bytes C3 A4 and becomes "%C3%A4".
    for (unsigned char c : sys::ToUtf8(absolutePath)) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += wchar_t(c);
        } else {
            url += L'%';
            url += wchar_t(kHex[c >> 4]);
            url += wchar_t(kHex[c & 15]);
        }
    }
    return url;
}

std::wstring BaseName(const std::wstring& path) {
    size_t slash = path.find_last_of(L'/');
    // A path ending in "/" gives an empty name.
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace rechnova::testprog
