// The routing-directory query of SetTransport: recognises
// "queryrhs(<provider GLN>,<recipient GLN>)" in the recipient argument, sends
// one HTTPS GET to the routing directory and takes the sender, the
// intermediates and the recipient from its answer.
//
// The exchange is RoutingClient's (objects/routingclient.h). The query sends
// only GLNs of 13 decimal digits and percent-encodes every query value.
// Whatever goes wrong on the way
// takes the "no connection" path: the recipient becomes the recipient GLN of
// "queryrhs(...)", the sender and both intermediates stay as given, and no
// error is recorded. Only a directory that answers 404 records error 685.
#include "objects/routing.h"

#include "objects/coresettings.h"
#include "objects/generalinvoicerequest.h"
#include "objects/routingclient.h"

#include <rechnova/errortable.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <string>

using rechnova::ErrorId;

using rechnova::core::RoutingClient;
using rechnova::core::RoutingSettings;

namespace {

// The standard the directory is asked about: the document type run together,
// followed by the version.
constexpr const char* kStandardName = "GeneralInvoiceRequest";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The narrow copy of a routing text that the query works on.
std::string Narrow(const CBstr& text) { return rechnova::sys::ToCp1252(text.str()); }
std::string Narrow(const std::wstring& text) { return rechnova::sys::ToCp1252(text); }
CBstr Wide(const std::string& utf8) { return CBstr(rechnova::sys::FromUtf8(utf8)); }

}  // namespace

namespace rechnova::core {

// ------------------------------------------------------------------ settings

std::string RoutingSettings::Host() {
    std::wstring host = ini::GetString(CoreSettings::FilePath(), CoreSettings::kSection, L"routingHost", L"");
    if (host.empty()) return RECHNOVA_ROUTING_DIRECTORY_HOST;
    return sys::ToUtf8(host);
}

int RoutingSettings::Port() {
    const int port = ini::GetInt(CoreSettings::FilePath(), CoreSettings::kSection, L"routingPort", kDefaultPort);
    return (port >= 1 && port <= 65535) ? port : kDefaultPort;
}

std::string RoutingSettings::CAFile() {
    return sys::ToUtf8(ini::GetString(CoreSettings::FilePath(), CoreSettings::kSection, L"routingCAFile", L""));
}

}  // namespace rechnova::core

// ================================================================ QueryRoutingDirectory

LONG CGeneralInvoiceRequest::QueryRoutingDirectory(LONG& lVersion, CBstr& from, CBstr& via, CBstr& via2,
                                                   CBstr& to) {
    // The pseudo-argument is found with its letters lowered and its blanks removed.
    std::wstring lowered;
    for (wchar_t c : to.str()) {
        if (c == L' ') continue;
        lowered.push_back((c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c);
    }
    static const std::wstring kPseudo = L"queryrhs(";
    const size_t start = lowered.find(kPseudo);
    if (start == std::wstring::npos) return 0;

    // Provider: up to the first comma behind "queryrhs(" (none: empty).
    // Recipient: behind that comma up to the next ")"; without a comma the
    // search for ")" starts at the beginning of the text.
    const size_t open = start + kPseudo.size();
    const size_t comma = lowered.find(L',', open);
    const std::wstring providerGln = comma == std::wstring::npos ? std::wstring() : lowered.substr(open, comma - open);
    const size_t begin = comma == std::wstring::npos ? 0 : comma + 1;
    const size_t close = lowered.find(L')', begin);
    const std::wstring recipientGln =
        close == std::wstring::npos ? std::wstring() : lowered.substr(begin, close - begin);

    const std::string provider = Narrow(providerGln);
    const std::string recipient = Narrow(recipientGln);
    const std::string sender = Narrow(from);
    const std::string intermediate = Narrow(via);

    // Only GLNs the directory can route are sent; otherwise nobody is asked.
    if (!IsRoutingGLN(provider, false) || !IsRoutingGLN(recipient, false) || !IsRoutingGLN(sender, true) ||
        !IsRoutingGLN(intermediate, false)) {
        to = CBstr(recipientGln);
        return 0;
    }

    const std::string query = "glnProvider=" + rechnova::core::PercentEncode(provider) +
                              "&glnFrom=" + rechnova::core::PercentEncode(sender) +
                              "&glnIntermediate=" + rechnova::core::PercentEncode(intermediate) +
                              "&standardName=" +
                              rechnova::core::PercentEncode(kStandardName + std::to_string(lVersion)) +
                              "&glnRecipient=" + rechnova::core::PercentEncode(recipient);
    std::string answer;
    const long status = RoutingClient(RoutingClient::FromSettings()).Query(query, answer);

    if (status == 200) {
        from = Wide(RoutingClient::AnswerValue(answer, "glnFrom"));
        via = Wide(RoutingClient::AnswerValue(answer, "glnVia"));
        via2 = Wide(RoutingClient::AnswerValue(answer, "glnVia2"));
        to = Wide(RoutingClient::AnswerValue(answer, "glnTo"));
        return 0;
    }

    to = CBstr(recipientGln);
    if (status == 404) {
        // The directory knows no route to that recipient.
        const std::wstring insert = rechnova::sys::FromUtf8(query);
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::RoutingNotFound, this, insert.c_str());
    }
    return 0;
}

// ================================================================ IsRoutingGLN

bool CGeneralInvoiceRequest::IsRoutingGLN(const std::string& text, bool bLoose) {
    if (text.size() != 13) return false;
    for (char c : text)
        if (!IsDigit(c)) return false;
    const int prefix = (text[0] - '0') * 10 + (text[1] - '0');
    if (prefix == 76) return true;
    return bLoose && prefix >= 20 && prefix <= 29;
}
