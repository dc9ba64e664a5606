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

#include <functional>
#include <initializer_list>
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

// The frame of an older sample's run: the sample's StartRequest, then `fill`
// when it answered 0. 0, the start's result, or the status of a caught
// exception, recorded under the source name.
template <class Sample, class Fill>
LONG RunOlderSample(Sample& sample, const char* sourceName, LONG runValue, Fill&& fill) {
    try {
        if (LONG result = sample.StartRequest(runValue); result != 0) return result;
        fill();
        return 0;
    } catch (...) {
        return CaughtRunStatus(sourceName, RECHNOVA_FRAME_SITE);
    }
}

// One step of a sample's service gate: the validator that must be installed
// for it (null: none), and the block it adds (null: nothing in this sample,
// the validator is asked all the same).
struct GateStep {
    const char* validator;
    std::function<void()> block;
};
// Runs the steps of a service gate in order. A caught exception ends the gate
// and is recorded under the source name; the run goes on.
void RunGate(ScenarioHost& host, const char* sourceName, std::initializer_list<GateStep> steps);
// The gate of the physician samples: the ambulant, laboratory, drug and
// physiotherapy blocks by their validators; the region and device families
// add nothing.
inline void RunPhysicianGate(ScenarioHost& host, const char* sourceName, std::function<void()> ambulant,
                             std::function<void()> laboratory, std::function<void()> drug,
                             std::function<void()> physiotherapy) {
    RunGate(host, sourceName,
            {{"ambulantChecker", std::move(ambulant)},
             {"regionChecker", nullptr},
             {"assayChecker", std::move(laboratory)},
             {"pharmaChecker", std::move(drug)},
             {"deviceChecker", nullptr},
             {"therapyChecker", std::move(physiotherapy)}});
}
// The gate of the hospital samples: every family's validator asked, none
// adding anything, then the DRG block.
inline void RunHospitalGate(ScenarioHost& host, const char* sourceName, std::function<void()> drg) {
    RunGate(host, sourceName,
            {{"ambulantChecker", nullptr},
             {"regionChecker", nullptr},
             {"assayChecker", nullptr},
             {"pharmaChecker", nullptr},
             {"deviceChecker", nullptr},
             {"therapyChecker", nullptr},
             {nullptr, std::move(drg)}});
}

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

// The manager's request of a 4.40 or 4.30 sample: fetched once (then the
// module language is set), initialized in the language, the manager put in
// the modus. False, after the message that it cannot be made, without one.
template <class Manager, class Request>
bool OpenRequest(CoreCaller& call, const ComPtr<Manager>& manager, ComPtr<Request>& request, LONG language,
                 LONG modus, bool inProcess) {
    if (!request && manager) {
        com_check(manager->get_GeneralInvoiceRequest(request.put()));
        com_check(manager->put_ModuleLanguage(language));
    }
    if (!request) {
        call.Message(inProcess ? L"IGeneralInvoice can not be instantiated"
                               : L"oopProxyIGeneralInvoice can not be instantiated");
        return false;
    }
    call.Unchecked(request, &Request::Initialize, language);
    com_check(Need(manager)->put_Modus(modus));
    return true;
}

// The bank (filled into the address) and the slip of the sample's ESR type:
// 0 and 1 the orange slip, 2 and 3 the bank slip, 4 the red slip, none else.
template <class Request, class Addr>
void SetBankSlip(CoreCaller& call, const ComPtr<Request>& request, const ComPtr<Addr>& address, LONG esrType) {
    Fill(call, address, {{}, {L"Bank AG", L"Abteilung VESR", L""},
                         {L"Bankstrasse 11", L"Postfach", L"4002", L"Basel", L"BS", L"CH"}, {}, {}, {}});
    switch (esrType) {
    case 0:
    case 1:
        call.Checked(request, &Request::SetEsr, 0, L"010001628", L"12345620000188888888888888", L"01-162-8", address, 35);
        break;
    case 2:
    case 3:
        call.Checked(request, &Request::SetEsr, 2, L"10304", L"123456200001001", L"10304", address, 35);
        break;
    case 4:
        call.Checked(request, &Request::SetEsrRed, L"40-44-0", L"CH90 0099 9000 0123 4567 8", L"1234562",
                     L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird", address,
                     35);
        break;
    default:
        break;
    }
}

// The insurer of a law (0 to 5); without a company for any other law.
inline Party InsurerOf(LONG law) {
    Party insurer = {{}, {}, {L"Kassengraben 222", L"", L"4000", L"Basel", L"", L""}, {}, {}, {}};
    if (const wchar_t* const* names = SampleInsurer(law)) {
        insurer.company[0] = names[0];
        insurer.company[1] = names[1];
        insurer.company[2] = L"";
    }
    return insurer;
}

// The consultation positions 00.0010 (with the remark), 00.0020 (`count`
// times; left out for 0) and 00.0030 of one session; `sign` -1 books them as
// a credit.
template <class Request, class Input>
void AddConsultation(CoreCaller& call, const ComPtr<Request>& request, const ComPtr<Input>& input, DATE date,
                     double unitFactorMT, double unitFactorTT, LONG count, const std::wstring& remark, LONG session,
                     double sign = 1.0) {
    LONG id = -1;
    call.Checked(request, &Request::AddServiceEx, input, L"001", L"00.0010", L"", sign * 1.0, session, date, 0, 0,
                 unitFactorMT, unitFactorTT, 0.0, 0, remark, L"S01", 0, &id);
    if (count != 0)
        call.Checked(request, &Request::AddServiceEx, input, L"001", L"00.0020", L"00.0010", sign * double(count),
                     session, date, 0, 0, unitFactorMT, unitFactorTT, 0.0, 0, L"", L"", 0, &id);
    call.Checked(request, &Request::AddServiceEx, input, L"001", L"00.0030", L"00.0010", sign * 1.0, session, date, 0,
                 0, unitFactorMT, unitFactorTT, 0.0, 0, L"", L"", 0, &id);
}

// The patient, guarantor and employer of the 4.40 and 4.30 samples.
inline const Party kPatient = {{L"Muster", L"Peter", L"Herr", L"", L"c/o Mieter Karl"},
                               {},
                               {L"Musterstrasse 5", L"", L"7304", L"Maienfeld", L"", L""},
                               {},
                               {},
                               {}};
inline const Party kGuarantor = {
    {L"Garant", L"Xaver", L"Herr", L"", L""}, {}, {L"Garantenallee 12", L"", L"7300", L"Chur", L"", L""}, {}, {}, {}};
inline const Party kEmployer = {
    {}, {L"Arbeitgeber AG", L"R&D", L""}, {L"Arbeitsplatz 3-5", L"", L"4410", L"Liestal", L"BL", L""}, {}, {}, {}};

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

// The document step as the host asked for it (lDocumentRequest): 100 adds
// the chosen files embedded, 101 as URLs; the request is then cleared.
// 0, or the status of a caught exception.
template <class Request>
LONG AddRequestedDocuments(CoreCaller& call, ScenarioHost& host, const ComPtr<Request>& request,
                           const char* sourceName) {
    LONG result = 0;
    if (host.lDocumentRequest > 0) {
        if (host.lDocumentRequest == 100) result = AddDocumentsFromDialog(call, host, request, true, sourceName);
        if (host.lDocumentRequest == 101) result = AddDocumentsFromDialog(call, host, request, false, sourceName);
        host.lDocumentRequest = 0;
    }
    return result;
}

// The hospital samples' texts in the dialog's language (2 French, 3
// Italian, else German): the diagnosis J18.9 and the ANQ lump sum.
inline const wchar_t* PneumoniaText(LONG language) {
    return language == 2   ? L"Pneumopathie, sans précision"
           : language == 3 ? L"Polmonite non specificata"
                           : L"Pneumonie, nicht näher bezeichnet";
}
inline const wchar_t* AnqText(LONG language) {
    return language == 2 || language == 3 ? L"Forfait ANQ" : L"ANQ Pauschale";
}

// The laboratory tariffs take their newer codes from 2009-07-01.
constexpr DATE kLabTariffSwitch = 39995.0;

}  // namespace rechnova::testprog
