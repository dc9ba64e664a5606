// The 4.50 scenario base: record defaults, the common request content, the
// VAT rate by date.
#include "scenarios/invoicebase450.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/guard.h>

#include <cmath>

namespace rechnova::testprog {

// Fills the invoice request that the 4.50 samples share, over either the in-process or the
// out-of-process interfaces. InitParties puts defaults into the record, a sample changes them, and
// PrepareRequest turns the record into calls on one request object. The helpers further down add
// providers, patients, services, diagnoses and statistics to that same request, so they run after
// PrepareRequest has obtained it. The member m_bInProcess selects which manager and request pair
// is used throughout. Exceptions caught here pass through RecordScenarioException, which records
// them and gives back a status code.
LONG RecordScenarioException(const char* sourceName, int line, bool quiet) noexcept {
    rechnova::core::RecordCurrentException(sourceName, rechnova::core::FrameSite{__TIMESTAMP__, line}, quiet);
    return rechnova::core::CaughtStatus();
}

// Takes a counted reference of its own, so the caller may release its manager pointer afterwards.
// The request is not obtained here but on the first PrepareRequest.
CInvoiceBase450::CInvoiceBase450(ScenarioHost& host, IUnknown* manager, bool inProcess)
    : m_host(host), m_calls(host), m_bInProcess(inProcess) {
    // The road's manager interface has IRechnova's layout (scenario.h).
    ComPtr<IRechnova> held = ComPtr<IRechnova>::Retain(reinterpret_cast<IRechnova*>(manager));
    // Only the pointer of the chosen road is filled and the other stays null. Manager() and
    // Request() choose by the same flag, which must therefore not change after construction.
    if (inProcess)
        m_pManager = std::move(held);
    else
        m_pOopManager = std::move(held);
}

// Releases each request before the manager it was obtained from.
CInvoiceBase450::~CInvoiceBase450() {
    m_pRequest.reset();
    // Releasing the out-of-process request may throw, and an exception leaving a destructor would
    // end the program. It is caught and recorded quietly, and the managers are still released
    // afterwards.
    try {
        m_pOopRequest.reset();
    } catch (...) {
        RecordScenarioException("InvoiceBase450", __LINE__, true);
    }
    m_pOopManager.reset();
    m_pManager.reset();
}

// Sets only the record and makes no call on the request, so it can run before one exists.
// PrepareRequest reads these fields later, which is why a sample has to change them between the
// two calls.
LONG CInvoiceBase450::InitParties() {
    m_eModus = enTest;
    m_bstrFromEAN = L"7601001234567";
    m_bstrViaEAN = L"7601000012345";
    m_bstrToEAN = L"7601000000123";
    m_eMedicalRole = 0;
    m_eBillingRole = 0;
    m_bstrEanNumberProvider = L"7634567890111";
    m_bstrEanNumberResponsible = L"7634567890333";
    m_dBirthdate = MakeDate(1974, 2, 28);
    m_eSexType = 0;
    DATE now = Now();
    m_eLawType = 0;
    m_eTreatmentCanton = enBL;
    m_eSettlement = 0;
    // DATE counts in days, so the treatment ends 5 days before now and begins 17 days before now.
    // PrepareRequest also uses the end date as the invoice date.
    m_dDateEnd = now - 5.0;
    m_dDateBegin = m_dDateEnd - 12.0;
    m_bstrEanNumberSection = L"7634567890000";
    m_eTreatmentType = 0;
    m_eTreatmentReason = 0;
    m_eIsStorno = 0;
    m_eIsCopy = 0;
    m_eRoleType = enRolePhysician;
    m_ePlaceType = enPlacePractice;
    m_bstrRoleTitle.clear();
    m_eEsrType = enEsrQR;
    m_eTiersMode = enTiersGarant;
    // The language is fixed in the record here and PrepareRequest uses this copy, while ByLanguage
    // asks the host again at each call.
    m_eDataLanguage = m_host.GetLanguageId();
    return 0;
}

// The address comes from the request, so the request must already have been obtained. A failing
// result becomes an exception through com_check, which callers inside Guarded turn into a status.
ComPtr<IAddress> CInvoiceBase450::CreateAddress() {
    ComPtr<IAddress> address;
    com_check(ScenarioCalls::Need(Request())->get_CreateAddress(address.put()));
    return address;
}

// Works in two stages. First it obtains the request if needed, initialises it and sets the mode,
// where a failing result throws. Then it sends the content through m_calls in the order slip,
// biller, insurance, patient, card and law. The whole body runs inside Guarded, so an exception
// ends it at that point and leaves the request partly filled.
LONG CInvoiceBase450::PrepareRequest(LONG /*lGenerationAttributes*/, const bool& bInitializeOnly,
                                     const bool& bWithInsurance) {
    return Guarded("InvoiceBase450", __LINE__, [&]() -> LONG {
        // A reference to the member, not a copy, so that the pointer obtained below is the one
        // Request() returns to the other helpers.
        ComPtr<IGeneralInvoiceRequest>& request = m_bInProcess ? m_pRequest : m_pOopRequest;
        // A second call keeps the request it already has and only initialises it again. The module
        // language is set on the manager only when the request is first obtained.
        if (!request && Manager()) {
            com_check(Manager()->get_GeneralInvoiceRequest(request.put()));
            com_check(Manager()->put_ModuleLanguage(static_cast<LanguageType>(m_eDataLanguage)));
        }
        // Reached with a null manager as well as when the manager gave no request. The message
        // names the road that failed.
        if (!request) {
            m_host.ShowMessage(m_bInProcess ? L"IGeneralInvoice can not be instantiated"
                                            : L"oopProxyIGeneralInvoice can not be instantiated");
            return E_FAIL;
        }
        IGeneralInvoiceRequest* r = request.get();
        auto& c = m_calls;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        // Runs on every call, also for a request that is being reused. Only the returned status is
        // checked; the flag written to the out parameter is not used.
        com_check(r->Initialize(static_cast<LanguageType>(m_eDataLanguage), &ignored));
        com_check(ScenarioCalls::Need(Manager())->put_Modus(static_cast<ModusType>(m_eModus)));
        // With bInitializeOnly the caller gets an initialised request with its mode set, but
        // without transport, parties, slip or law.
        if (bInitializeOnly) return 0;

        // From here on the results of c.Call are not looked at, so the method still answers 0
        // unless an exception reaches Guarded.
        c.Call(r, &IGeneralInvoiceRequest::SetRequest, static_cast<RoleType>(m_eRoleType),
               static_cast<PlaceType>(m_ePlaceType), CallText(m_bstrRoleTitle), static_cast<YesNoType>(m_eIsStorno),
               static_cast<YesNoType>(m_eIsCopy),
               CallText(L"Lorem ipsum per nostra mi fune torectum\n mikonstra.diloru si limus mer fin per od per "
                        L"nostra mi fune torectum mi konstradiloru si limus mer fin itorectum mi konstradiloruko."));
        c.Call(r, &IGeneralInvoiceRequest::SetTransport, CallText(m_bstrFromEAN), CallText(L""), CallText(L""),
               CallText(m_bstrViaEAN), CallText(m_bstrToEAN), CallText(L""));
        c.Call(r, &IGeneralInvoiceRequest::SetPackage, CallText(L"RechnovaTest"), LONG(100032), LONG(0),
               CallText(std::wstring(L"brastel") + L" 2000-24"));
        // A default number and date. A sample with its own values sends both again through
        // SetSampleInvoice, which also repeats SetTiers with a VAT number.
        c.Call(r, &IGeneralInvoiceRequest::SetInvoice, CallText(L"2009_01:001"), m_dDateEnd, LONG(0));
        c.Call(r, &IGeneralInvoiceRequest::SetTiers, static_cast<TiersModeType>(m_eTiersMode), CallText(L""), 0.0);

        // Bank address A (reused for biller, insurance and patient) and, for
        // the QR kinds, the creditor address C.
        ComPtr<IAddress> a = CreateAddress();
        // One address object serves bank, biller, insurer and patient in turn. Each fill must be
        // followed by the call that passes it on before the next Initialize, or the wrong party's
        // data would be sent.
        c.Call(a.get(), &IAddress::Initialize);
        c.Call(a.get(), &IAddress::SetCompany, CallText(L"Bank AG"), CallText(L"Abteilung VESR"), CallText(L""));
        c.Call(a.get(), &IAddress::SetPostal, CallText(L"Bankstrasse 11"), CallText(L"Postfach"), CallText(L"4002"),
                               CallText(L"Basel"), CallText(L"BS"), CallText(L"CH"));
        ComPtr<IAddress> creditor;
        // Slip kinds 5, 6 and 7 carry a creditor address. For 0, 1 and 4 the pointer stays null
        // and is passed on as null.
        if (m_eEsrType > 4) {
            creditor = CreateAddress();
            c.Call(creditor.get(), &IAddress::Initialize);
            c.Call(creditor.get(), &IAddress::SetCompany, CallText(L"Forderungsverbund am Rheinknie GmbH & Co KG"), CallText(L""),
                                           CallText(L""));
            c.Call(creditor.get(), &IAddress::SetPostal, CallText(L"Billerweg 129"), CallText(L""), CallText(L"4414"),
                                          CallText(L"Ruziduravar"), CallText(L""), CallText(L""));
        }
        // The kind decides which of four slip calls is made. Kinds without a case, such as 2 and
        // 3, send no slip at all, and the rest of the request is still filled.
        switch (m_eEsrType) {
        case 0:
        case 1:
            // Kinds 0 and 1 both send the fixed type en9to16or27, unlike the QR case, which passes
            // the record's own kind through.
            c.Call(r, &IGeneralInvoiceRequest::SetEsr, en9to16or27, CallText(L"010005835"),
                   CallText(L"12345620000188888888888888"), CallText(L"01-583-5"), a.get(), creditor.get(), LONG(35));
            break;
        case 4:
            c.Call(r, &IGeneralInvoiceRequest::SetEsrRed, CallText(L"40-44-1"), CallText(L"CH11 0076 2048 2157 3906 1"),
                   CallText(L"1234562"),
                   CallText(L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird"),
                   a.get(), creditor.get(), LONG(35));
            break;
        case 5:
        case 6:
            // Both roads send the same 27-digit reference, in process without spaces and out of
            // process in groups, so the two forms are both exercised. A change to the digits has
            // to be made in both literals.
            c.Call(r, &IGeneralInvoiceRequest::SetEsrQR, static_cast<EsrType>(m_eEsrType),
                   CallText(L"CH3330762048215739061"),
                   CallText(m_bInProcess ? L"210000000003139471430009017" : L"21 00000 00003 13947 14300 09017"),
                   CallText(L"This is an individuell customer note separated by several lines"), a.get(),
                   creditor.get(), LONG(35));
            break;
        case 7:
            // The roads differ in two arguments here: the remark ends with a full stop only in
            // process, and the last text has a longer form out of process.
            c.Call(r, &IGeneralInvoiceRequest::SetEsrRedQR, CallText(L"CH38 0083 5273 6004 9125 8"),
                   CallText(m_bInProcess
                                ? L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird."
                                : L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird"),
                   CallText(m_bInProcess ? L"customer note" : L"rf33ABERSONICHT9#customer note --"), a.get(),
                   creditor.get(), LONG(35));
            break;
        default:
            break;
        }
        // The creditor address is needed only for the slip, so its reference is given up before
        // the other parties are filled.
        creditor.reset();

        c.Call(a.get(), &IAddress::Initialize);
        c.Call(a.get(), &IAddress::SetCompany, CallText(L"Biller AG"), CallText(L"Abteilung Inkasso"), CallText(L""));
        c.Call(a.get(), &IAddress::SetPostal, CallText(L"Billerweg 128"), CallText(L""), CallText(L"4414"), CallText(L"Ruziduravar"),
                               CallText(L""), CallText(L""));
        c.Call(a.get(), &IAddress::AddPhone, CallText(L"222 33 00"), CallText(L"061"), CallText(L""), CallText(L""));
        c.Call(a.get(), &IAddress::SetFax, CallText(L"222 33 10"), CallText(L"061"), CallText(L"+41"), CallText(L""));
        c.Call(a.get(), &IAddress::SetOnline, CallText(L"inkasso@biller-ag.example.ch"), CallText(L""));
        c.Call(r, &IGeneralInvoiceRequest::SetBiller, CallText(L"2011234567890"), CallText(L"H-1211-11"),
               CallText(L"334455"), CallText(L""), a.get());

        // Without insurance the address goes straight from biller to patient, which is harmless to
        // the order because each party starts with its own Initialize.
        if (bWithInsurance) {
            c.Call(a.get(), &IAddress::Initialize);
            // A law outside 0 to 5 has no sample insurer. The company name is then left out, but
            // the postal address and SetInsurance are still sent.
            if (const wchar_t* const* insurer = SampleInsurer(m_eLawType))
                c.Call(a.get(), &IAddress::SetCompany, CallText(insurer[0]), CallText(insurer[1]), CallText(L""));
            c.Call(a.get(), &IAddress::SetPostal, CallText(L"Kassengraben 222"), CallText(L""), CallText(L"4000"), CallText(L"Basel"),
                                   CallText(L""), CallText(L""));
            // The insurer is identified by the same number as the final recipient in SetTransport,
            // so changing m_bstrToEAN changes both.
            c.Call(r, &IGeneralInvoiceRequest::SetInsurance, CallText(m_bstrToEAN), a.get());
        }

        c.Call(a.get(), &IAddress::Initialize);
        // Sex 0 gives Peter and Herr; any other value gives Petra and Frau.
        bool male = m_eSexType == 0;
        c.Call(a.get(), &IAddress::SetPerson, CallText(L"Muster"), CallText(male ? L"Peter" : L"Petra"),
                               CallText(male ? L"Herr" : L"Frau"), CallText(L""), CallText(L""));
        c.Call(a.get(), &IAddress::SetPostal, CallText(L"Musterstrasse 5"), CallText(L""), CallText(L"7304"), CallText(L"Maienfeld"),
                               CallText(L""), CallText(L""));
        c.Call(a.get(), &IAddress::SetOnline, CallText(L"p.muster@example.ch"), CallText(L"www.example.ch"));
        c.Call(r, &IGeneralInvoiceRequest::SetPatient, static_cast<SexType>(m_eSexType), m_dBirthdate,
               CallText(m_bInProcess ? L"1234.5678.901" : L"756.1234.5678.90"), a.get());

        // The card is sent for law 0 only. Its first date lies 100 days after the treatment end,
        // which with the InitParties defaults is 95 days from now.
        if (m_eLawType == 0)
            c.Call(r, &IGeneralInvoiceRequest::SetCard, CallText(L"12345678901234567890"), m_dDateEnd + 100.0, DATE(0),
                   CallText(L""), CallText(L""));

        // Translates the record's law index into the type library's value, with the case date and
        // numbers that go with it. The initial values hold for index 0 and for any index without a
        // case.
        LONG law = enKVG;
        DATE caseDate = m_dDateEnd;
        const wchar_t* caseId = L"123456-6789";
        const wchar_t* insuredId = L"";
        switch (m_eLawType) {
        // The case date is put one day before the treatment begins, so with the default dates it
        // lies 18 days before now. The other cases keep the treatment end, except 5, which sends
        // 0.
        case 1: law = enUVG; caseDate = m_dDateBegin - 1.0; break;
        case 2: law = enMVG; break;
        case 3: law = enIVG; break;
        case 4: law = enVVG; break;
        case 5: law = enORG; caseDate = 0; caseId = L"23.2003.9"; break;
        // Only index 0 sends an insured number, and it otherwise keeps the initial KVG values.
        case 0: insuredId = L"123.45.678-012"; break;
        default: break;
        }
        c.Call(r, &IGeneralInvoiceRequest::SetLaw, static_cast<LawType>(law), caseDate, CallText(caseId),
               CallText(insuredId));
        return 0;
    });
}

// Answers a row of two texts, company at index 0 and department at index 1. The table is static,
// so the pointer stays valid after the return. The row order must match the law indexes used in
// PrepareRequest: law 3, for example, gives the IV-Stelle with an empty department.
const wchar_t* const* SampleInsurer(LONG law) {
    static const wchar_t* const kInsurers[][2] = {
        {L"Krankenkasse AG", L"Sektion Basel"},
        {L"Unfallkasse AG", L"Bereich Nord"},
        {L"Brastel Militärversicherung", L"Sekt. 4 (AG, BL, BS, LU, SO)"},
        {L"IV-Stelle Basel-Stadt", L""},
        {L"Krankenkasse AG", L"Abteilung VVG"},
        {L"Krankenkasse AG", L"Abteilung Zahnversicherung"},
    };
    return law >= 0 && law <= 5 ? kInsurers[law] : nullptr;
}

// Moves the date forward by 0.01 day, cuts it to a whole day and compares that with the first day
// of each rate period. For example, 45291.995 becomes 45292.005 and then day 45292, which gives
// 0.081 for the standard kind, while 45291.98 stays on day 45291 and gives 0.077.
double CInvoiceBase450::GetVatRate(DATE date, LONG kind) {
    if (kind == 0) return 0.0;
    double shifted = date + 0.01;
    // Converting a double that does not fit into int32_t is undefined, so infinite, NaN and very
    // large values become day 0 instead. Day 0 falls through to the oldest rates, 0.024 and 0.076.
    int32_t day = std::isfinite(shifted) && std::fabs(shifted) < 2e9 ? static_cast<int32_t>(shifted) : 0;
    bool reduced = kind == 1;
    // The limits are tested from newest to oldest and the first match wins, so a new period must
    // be added above this line. The days are 2024-01-01, 2018-01-01 and 2011-01-01.
    if (day >= 45292) return reduced ? 0.026 : 0.081;
    if (day >= 43101) return reduced ? 0.025 : 0.077;
    if (day >= 40544) return reduced ? 0.025 : 0.08;
    return reduced ? 0.024 : 0.076;
}

}  // namespace rechnova::testprog

namespace rechnova::testprog {

// The queries and the main block share one try, so an exception in a query also skips the main
// block. The caller gets no status, and a sample's result does not show that this step failed.
void CInvoiceBase450::AddServiceBlocks(const char* sourceName, int line, const std::function<void(LONG)>& mainBlock) {
    try {
        // The other families' blocks are called with -1 only and add nothing;
        // the queries are made all the same.
        for (const char* name :
             {"ambulantChecker", "regionChecker", "assayChecker", "pharmaChecker", "deviceChecker", "therapyChecker"})
            (void)m_host.IsValidatorInstalled(name);
        mainBlock(0);
    } catch (...) {
        RecordScenarioException(sourceName, line, false);
    }
}

// The tariff type and code are kept as pointers, so the texts must outlive the ServiceArgs; string
// literals do. Both dates stay 0 until the caller sets them.
CInvoiceBase450::ServiceArgs CInvoiceBase450::Service(const wchar_t* tariffType, const wchar_t* code) const {
    ServiceArgs s;
    s.tariffType = tariffType;
    s.code = code;
    s.providerEAN = m_bstrEanNumberProvider;
    s.responsibleEAN = m_bstrEanNumberResponsible;
    return s;
}

// The id starts at 0 and is what the caller gets if the call does not write one. The values not
// taken from ServiceArgs, such as the automatic obligation, are the same for every service added
// here.
LONG CInvoiceBase450::AddService(const ServiceArgs& s) {
    LONG id = 0;
    m_calls.Call(Request(), &IGeneralInvoiceRequest::AddService, CallText(s.tariffType), CallText(s.code), CallText(L""),
                 s.quantity, LONG(1), s.dateBegin, s.dateEnd, CallText(s.providerEAN), CallText(s.responsibleEAN),
                 CallText(s.text), s.unit, s.unitFactor, s.externalFactor, 0.0, s.vatRate, enObligationAutomatic,
                 CallText(s.remark), CallText(s.sectionCode), static_cast<YesNoType>(s.ignoreValidate), s.serviceAttributes, &id);
    return id;
}

// Overwrites fields that InitParties has set, so it belongs after the base defaults and before
// PrepareRequest. Dates, sex and birth date are left alone. Without `hospital`, the law, treatment
// type, role, place and tiers mode also keep their earlier values.
void CInvoiceBase450::SetSampleDefaults(bool hospital) {
    m_bstrFromEAN = L"7601009876547";
    m_bstrViaEAN = L"2000012345678";
    m_bstrToEAN = L"7634567890000";
    m_eModus = enProduction;
    m_eTreatmentCanton = enBS;
    m_eMedicalRole = enMedicalRoleEmployee;
    m_eBillingRole = enBillingRoleTT;
    m_bstrEanNumberProvider = L"7634567890111";
    m_bstrEanNumberResponsible = L"7634567890333";
    m_eEsrType = enEsrQR;
    m_bstrRoleTitle.clear();
    if (hospital) {
        m_eLawType = enKVG;
        m_eTreatmentType = enStationary;
        m_eRoleType = enRoleHospital;
        m_ePlaceType = enPlaceHospital;
        m_eTiersMode = enTiersPayant;
    }
}

// InitParties is virtual, so a sample's own override runs here and its values are in the record
// before the request is filled. A non-zero result stops before any request is obtained.
LONG CInvoiceBase450::InitAndPrepare(LONG lGenerationAttributes) {
    LONG result = InitParties();
    if (result != 0) return result;
    return PrepareRequest(lGenerationAttributes, false, true);
}

// Sends the invoice and tiers again after PrepareRequest has sent its defaults, so it must come
// later than that call. The tiers mode still comes from the record.
void CInvoiceBase450::SetSampleInvoice(const wchar_t* invoiceId, DATE invoiceDate) {
    m_calls.Call(Request(), &IGeneralInvoiceRequest::SetInvoice, CallText(invoiceId), invoiceDate, LONG(0));
    m_calls.Call(Request(), &IGeneralInvoiceRequest::SetTiers, static_cast<TiersModeType>(m_eTiersMode),
                 CallText(L"CHE-246.813.575"), 0.0);
}

// Starts with Initialize, so phone, fax and online details have to be added after this call, as
// SetSampleReferrer does.
void CInvoiceBase450::FillPerson(IAddress* a, const wchar_t* family, const wchar_t* given, const wchar_t* salutation,
                                 const wchar_t* title, const wchar_t* street, const wchar_t* zip, const wchar_t* city,
                                 const wchar_t* state) {
    m_calls.Call(a, &IAddress::Initialize);
    m_calls.Call(a, &IAddress::SetPerson, CallText(family), CallText(given), CallText(salutation), CallText(title),
                 CallText(L""));
    m_calls.Call(a, &IAddress::SetPostal, CallText(street), CallText(L""), CallText(zip), CallText(city),
                 CallText(state), CallText(L""));
}

// Fills the address completely before SetProvider passes it on. The number sent is the record's
// provider number, the same one Service() puts into each service.
void CInvoiceBase450::SetHospitalProvider(IAddress* a, const wchar_t* company, const wchar_t* department) {
    auto& c = m_calls;
    c.Call(a, &IAddress::Initialize);
    c.Call(a, &IAddress::SetCompany, CallText(company), CallText(department), CallText(L""));
    c.Call(a, &IAddress::SetPostal, CallText(L"Spitalgasse 17b5"), CallText(L""), CallText(L"4000"), CallText(L"Basel"),
           CallText(L"BS"), CallText(L""));
    c.Call(a, &IAddress::AddPhone, CallText(L"222 33 00"), CallText(L"061"), CallText(L""), CallText(L""));
    c.Call(a, &IAddress::SetFax, CallText(L"222 33 10"), CallText(L"061"), CallText(L""), CallText(L""));
    c.Call(a, &IAddress::SetOnline, CallText(L""), CallText(L""));
    c.Call(Request(), &IGeneralInvoiceRequest::SetProvider, CallText(m_bstrEanNumberProvider), CallText(L"P-1234-56"),
           CallText(L"42042"), CallText(L""), a);
}

// The name and salutation are fixed, while PrepareRequest chooses them by sex. The record's sex is
// sent as it stands, and InitParties leaves it at 0, so a sample using this patient needs to set
// m_eSexType first.
void CInvoiceBase450::SetPatientPetra(IAddress* a) {
    FillPerson(a, L"Muster", L"Petra", L"Frau", L"", L"Musterstrasse 5", L"7304", L"Maienfeld");
    m_calls.Call(Request(), &IGeneralInvoiceRequest::SetPatient, static_cast<SexType>(m_eSexType), m_dBirthdate,
                 CallText(L"756.1234.5678.90"), a);
}

void CInvoiceBase450::SetSampleReferrer(IAddress* a) {
    auto& c = m_calls;
    FillPerson(a, L"Ueberweiser", L"Herbert", L"Herr", L"Dr. med.", L"Referrerstrasse 11", L"5000", L"Aarau", L"AG");
    c.Call(a, &IAddress::AddPhone, CallText(L"222 33 00"), CallText(L"061"), CallText(L""), CallText(L""));
    c.Call(a, &IAddress::SetFax, CallText(L"222 33 10"), CallText(L"061"), CallText(L""), CallText(L""));
    c.Call(Request(), &IGeneralInvoiceRequest::SetReferrer, CallText(L"2034567890333"), CallText(L"R-2345-67"),
           CallText(L""), CallText(L"FMH Inner Medizin"), a);
}

// Each pair is a record type and a code, and the same pair looks up the text, so code and text
// stay together. With provider type 1 and admission type 2 the grouper pairs are (1,0), (2,0),
// (3,1) and the BfS pairs (1,1), (2,2), (3,1), (4,1).
void CInvoiceBase450::AddStatisticsRecords(LONG providerType, LONG admissionType) {
    const LONG grouper[][2] = {{1, 0}, {2, 0}, {3, providerType}};
    for (const auto& g : grouper)
        m_calls.Call(Request(), &IGeneralInvoiceRequest::AddGrouperRecord, static_cast<GrouperRecordType>(g[0]), g[1],
                     CallText(GetGrouperRecordText(g[0], g[1])));
    const LONG bfs[][2] = {{1, 1}, {2, admissionType}, {3, 1}, {4, 1}};
    for (const auto& b : bfs)
        m_calls.Call(Request(), &IGeneralInvoiceRequest::AddBfSRecord, static_cast<BfSRecordType>(b[0]), b[1],
                     CallText(GetBfSRecordText(b[0], b[1])));
}

// Language 2 picks French and 3 Italian; 1 and every other value give German, so the result is
// always one of the three pointers passed in.
const wchar_t* CInvoiceBase450::ByLanguage(const wchar_t* de, const wchar_t* fr, const wchar_t* it) const {
    int32_t language = m_host.GetLanguageId();
    return language == 2 ? fr : language == 3 ? it : de;
}

// Only the text for the current host language is sent, and the code is the same in all three. The
// texts must be passed in the order German, French, Italian.
void CInvoiceBase450::AddDiagnosisText(const wchar_t* code, const wchar_t* de, const wchar_t* fr, const wchar_t* it) {
    m_calls.Call(Request(), &IGeneralInvoiceRequest::AddDiagnosis, enDiagnosisICD, CallText(code),
                 CallText(ByLanguage(de, fr, it)));
}

}  // namespace rechnova::testprog
