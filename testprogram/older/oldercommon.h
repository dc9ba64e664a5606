// What the sample invoices of the older cores share: the call helpers that
// apply the status rule, the VAT rate by date, the time stamp of an OLE date,
// the MIME type of a file name and the empty cantonal step.
#pragma once

#include "olderhost.h"

#include <rechnova/comutil.h>
#include <rechnova/guard.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rechnova::testprogram {

// A BSTR argument built for one call and freed after it.
class OwnedBstr {
public:
    explicit OwnedBstr(std::wstring_view text);
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    ~OwnedBstr() { SysFreeString(m_bstr); }
    operator BSTR() const { return m_bstr; }

private:
    BSTR m_bstr;
};

// Arguments as the interfaces take them: texts become BSTRs, all else passes as it is.
inline OwnedBstr Pass(std::wstring_view text) { return OwnedBstr(text); }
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

// Calls on an older core with the status rule: a call whose status is not
// VARIANT_TRUE shows the failing object's own GetAbortInfo text in a message
// box and the run goes on; a failing HRESULT raises a COM error.
class CoreCaller {
public:
    explicit CoreCaller(OlderScenarioHost& host) : m_host(host) {}

    // The call with its status checked.
    template <class I, class... P, class... A>
    void Checked(const ComPtr<I>& object, HRESULT (I::*method)(P...), A&&... args) {
        I* target = Need(object);
        VARIANT_BOOL status = VARIANT_FALSE;
        com_check((target->*method)(Pass(std::forward<A>(args))..., &status));
        if (status != VARIANT_TRUE) ShowAbortInfo(target);
    }
    // The call with its status ignored.
    template <class I, class... P, class... A>
    void Unchecked(const ComPtr<I>& object, HRESULT (I::*method)(P...), A&&... args) {
        VARIANT_BOOL status = VARIANT_FALSE;
        com_check((Need(object)->*method)(Pass(std::forward<A>(args))..., &status));
    }
    // Shows the object's abort text.
    template <class I>
    void ShowAbortInfo(I* object) {
        BSTR text = nullptr;
        VARIANT_BOOL status = VARIANT_FALSE;
        HRESULT hr = object->GetAbortInfo(&text, &status);
        std::wstring shown = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
        SysFreeString(text);
        com_check(hr);
        m_host.MessageBox(shown);
    }
    void Message(const std::wstring& text) { m_host.MessageBox(text); }

private:
    OlderScenarioHost& m_host;
};

// Records the exception being handled under the source name and answers the
// run's status: the last exception code when negative, else E_FAIL. Only
// inside a catch block.
LONG CaughtRunStatus(const char* sourceName, core::FrameSite site);
// Records the exception being handled under the source name (a gate goes on).
void CaughtInGate(const char* sourceName, core::FrameSite site);

// The VAT rate of a service date: kind 0 none, kind 1 the reduced rate, any
// other kind the standard rate; the day is the date plus 0.01 cut to a whole day.
double GetVatRate(DATE date, LONG kind);

// The seconds since 1970 of the OLE date read as local time (daylight saving
// from the system's time zone): 0 when the date has no calendar form, -1 when
// the time stamp does not fit 32 bits (after 2038-01-19); dates before 1970
// give the negative time stamp. Callers use a result above 0 only.
LONG DateToTimestamp(DATE date);

// "application/pdf", "image/jpeg", "image/png" by the text after the name's
// last ".", without regard to case; "text/plain" for anything else.
std::wstring GetMimeType(const std::wstring& fileName);

// The "file://" URL of an absolute path, every byte outside the unreserved
// characters and "/" percent-encoded (UTF-8).
std::wstring FileUrl(const std::wstring& absolutePath);

// The file name after the last '/'.
std::wstring BaseName(const std::wstring& path);

// The cantonal step of every gate: it does nothing.
inline void AddCantonalServices(LONG /*lSwitch*/) {}

// OLE dates of the fixed sample dates (midnight).
DATE OleDate(int year, int month, int day, int hour = 0, int minute = 0);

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

// The laboratory tariffs take their newer codes from 2009-07-01.
constexpr DATE kLabTariffSwitch = 39995.0;

}  // namespace rechnova::testprogram
