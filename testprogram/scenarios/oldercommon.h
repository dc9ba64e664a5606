// What the sample invoices of the older cores (4.40, 4.30, 4.10) share: the
// call helpers that apply the status rule on the interfaces of the older
// cores, the MIME type and URL of a document, the address data of a party and
// the credit reference.
#pragma once

#include "scenarios/invoicebase450.h"
#include "scenarios/scenario.h"

#include <rechnova/OlderCores.h>
#include <rechnova/comutil.h>
#include <rechnova/guard.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rechnova::testprog {

// Arguments as the interfaces take them: texts become BSTRs, all else passes as it is.
inline CallText Pass(std::wstring_view text) { return CallText(std::wstring(text)); }
template <class X>
    requires(!std::is_convertible_v<X, std::wstring_view>)
X&& Pass(X&& x) {
    return std::forward<X>(x);
}

// The object of a call; an empty reference raises E_POINTER as a COM error.
template <class I>
I* Need(const ComPtr<I>& p) {
    if (!p) throw com_error(E_POINTER);
    return p.get();
}

// The manager interface I of the backend's manager object; empty for null.
template <class I>
ComPtr<I> ManagerOf(IUnknown* manager, const IID& iid) {
    ComPtr<I> result;
    if (manager) manager->QueryInterface(iid, result.put_void());
    return result;
}

// Calls on an older core with the status rule of every scenario
// (ScenarioCalls): a status other than VARIANT_TRUE shows the failing
// object's own GetAbortInfo text and the run goes on; a failing HRESULT or an
// empty reference raises a COM error. Text arguments become BSTRs.
class CoreCaller {
public:
    explicit CoreCaller(ScenarioHost& host) : m_calls(host) {}

    // The call with its status checked.
    template <class I, class... P, class... A>
    void Checked(const ComPtr<I>& object, HRESULT (I::*method)(P...), A&&... args) {
        m_calls.Call(object.get(), method, Pass(std::forward<A>(args))...);
    }
    // The call with its status ignored.
    template <class I, class... P, class... A>
    void Unchecked(const ComPtr<I>& object, HRESULT (I::*method)(P...), A&&... args) {
        VARIANT_BOOL status = VARIANT_FALSE;
        com_check((Need(object)->*method)(Pass(std::forward<A>(args))..., &status));
    }
    void Message(const std::wstring& text) { m_calls.Host().ShowMessage(text); }

private:
    ScenarioCalls m_calls;
};

// Records the exception being handled under the source name and answers the
// run's status: the last exception code when negative, else E_FAIL. Only
// inside a catch block.
LONG CaughtRunStatus(const char* sourceName, core::FrameSite site);
// Records the exception being handled under the source name (a gate goes on).
void CaughtInGate(const char* sourceName, core::FrameSite site);

// "application/pdf", "image/jpeg", "image/png" by the text after the name's
// last ".", without regard to case; "text/plain" for anything else.
std::wstring GetMimeType(const std::wstring& fileName);

// The "file://" URL of an absolute path, every byte outside the unreserved
// characters and "/" percent-encoded (UTF-8).
std::wstring FileUrl(const std::wstring& absolutePath);

// The file name after the last '/'.
std::wstring BaseName(const std::wstring& path);

// The VAT rate of a service date and rate kind (1 reduced, 2 standard, 0 none).
inline double GetVatRate(DATE date, LONG kind) { return CInvoiceBase450::GetVatRate(date, kind); }

// The cantonal step of every gate: it does nothing.
inline void AddCantonalServices(LONG /*lSwitch*/) {}

// One party's address data for the 4.40 and 4.30 addresses.
struct Party {
    const wchar_t* person[5];   // family, given, salutation, title, subaddressing; null: no SetPerson
    const wchar_t* company[3];  // name, department, subaddressing; null: no SetCompany
    const wchar_t* postal[6];   // street, post box, zip, city, state, country
    const wchar_t* phone[4];    // number, local code, international code, extension; null: no AddPhone
    const wchar_t* fax[4];      // null: no SetFax
    const wchar_t* online[2];   // e-mail, URL; null: no SetOnline
};

// Fills the address (Initialize first), each call with the status rule.
template <class Addr>
void Fill(CoreCaller& call, const ComPtr<Addr>& a, const Party& p) {
    call.Checked(a, &Addr::Initialize);
    if (p.person[0]) call.Checked(a, &Addr::SetPerson, p.person[0], p.person[1], p.person[2], p.person[3], p.person[4]);
    if (p.company[0]) call.Checked(a, &Addr::SetCompany, p.company[0], p.company[1], p.company[2]);
    call.Checked(a, &Addr::SetPostal, p.postal[0], p.postal[1], p.postal[2], p.postal[3], p.postal[4], p.postal[5]);
    if (p.phone[0]) call.Checked(a, &Addr::AddPhone, p.phone[0], p.phone[1], p.phone[2], p.phone[3]);
    if (p.fax[0]) call.Checked(a, &Addr::SetFax, p.fax[0], p.fax[1], p.fax[2], p.fax[3]);
    if (p.online[0]) call.Checked(a, &Addr::SetOnline, p.online[0], p.online[1]);
}

// The referring physician of the 4.40 and 4.30 samples.
inline const Party kReferrer = {{L"Ueberweiser", L"Herbert", L"Herr", L"Dr. med.", L""},
                                {},
                                {L"Referrerstrasse 11", L"", L"5000", L"Aarau", L"AG", L""},
                                {L"555 01 00", L"061", L"", L""},
                                {L"555 01 10", L"061", L"", L""},
                                {}};

// The credit reference "23_45.01", dated 50 days before the treatment; left
// out when the date has no time stamp above 0.
template <class Request>
void SetCreditReference(CoreCaller& call, const ComPtr<Request>& request, DATE treatmentBegin) {
    DATE creditDate = treatmentBegin - 50.0;
    LONG timestamp = DateToTimestamp(creditDate);
    if (timestamp > 0) call.Checked(request, &Request::SetCredit, L"23_45.01", creditDate, timestamp);
}

// The document step of the 4.40 and 4.30 request preparation: asks the host
// for files until it gives none and adds each to the request, embedded
// (its path) or as a "file://" URL of its whole path, percent-encoded, so
// that the URL names a file that exists. 0, or the status of a caught exception.
template <class Request>
LONG AddDocumentsFromDialog(CoreCaller& call, ScenarioHost& host, const ComPtr<Request>& request, bool embed,
                            const char* sourceName) {
    try {
        for (std::wstring path = host.ChooseFile(); !path.empty(); path = host.ChooseFile()) {
            std::wstring name = BaseName(path);
            call.Checked(request, &Request::AddDocument, embed ? 0 : 1, embed ? path : FileUrl(path), name,
                         GetMimeType(name), L"");
        }
        return 0;
    } catch (...) {
        return CaughtRunStatus(sourceName, RECHNOVA_FRAME_SITE);
    }
}

// The laboratory tariffs take their newer codes from 2009-07-01.
constexpr DATE kLabTariffSwitch = 39995.0;

}  // namespace rechnova::testprog
