// CInvoiceBase440: the scenario record, the request preparation and the
// hospital code lists of the 4.40 sample invoices.
#include "scenarios/invoice440.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest440;
using A = IAddress440;

const wchar_t kBillerEMail[] = L"inkasso@biller.example.org";

}  // namespace

// The host is kept by address and has to live longer than this object. The 4.40 manager interface
// is fetched here and reused for each request that PrepareRequest opens.
CInvoiceBase440::CInvoiceBase440(ScenarioHost& host, IUnknown* manager, bool inProcess)
    : pDialog(&host), call(host), bInProcess(inProcess), m_spManager(ManagerOf<IRechnova440>(manager, IID_IRechnova440)) {}

// Resets the scenario record to its defaults and always returns 0. StartRequest calls it first, so
// members set before StartRequest are overwritten.
LONG CInvoiceBase440::InitParties() {
    eMedicalRole = 0;
    eBillingRole = 0;
    eTreatmentCanton = 5;
    eSexType = 0;
    eLawType = 0;
    eTreatmentType = 0;
    eTreatmentReason = 0;
    eSettlement = 0;
    eModus = 1;
    eIsStorno = 0;
    eIsCopy = 0;
    eRoleType = 1;
    ePlaceType = 1;
    bstrRoleTitle = L"";
    eEsrType = 0;
    eTiersMode = 0;
    bstrFromEAN = L"7601001234567";
    bstrViaEAN = L"7601000012345";
    bstrToEAN = L"7601000000123";
    DATE now = ScenarioNow();
    dTreatmentEnd = now - 5.0;
    // Seventeen days before the run, which makes the treatment 12 days long. Both dates use the
    // same clock reading.
    dTreatmentBegin = now - 5.0 - 12.0;
    dBirthdate = ScenarioDate(1964, 2, 28);
    bstrSectionEAN = L"7634567890000";
    bstrProviderEAN = L"7634567890111";
    bstrResponsibleEAN = L"7634567890333";
    eLanguage = pDialog->GetLanguageId();
    return 0;
}

// Passes a stop flag of false, so the request is filled completely. The flag is a local variable
// whose address is valid only during the call.
LONG CInvoiceBase440::StartRequest(LONG lGenerationAttributes) {
    LONG result = InitParties();
    if (result != 0) return result;
    const bool stop = false;
    return PrepareRequest(lGenerationAttributes, &stop);
}

// Opens the request and fills it with the parties and the law. A null pbStop counts as "do not
// stop"; a true value ends the method after opening, with status 0 and an empty request. If the
// request cannot be opened, E_FAIL is returned before any data is sent.
LONG CInvoiceBase440::PrepareRequest(LONG /*lGenerationAttributes*/, const bool* pbStop) {
    try {
        if (!OpenRequest(call, m_spManager, m_spRequest, eLanguage, eModus, bInProcess)) return E_FAIL;
        if (pbStop && *pbStop) return 0;

        call.Checked(m_spRequest, &R::SetRequest, eRoleType, ePlaceType, bstrRoleTitle, eIsStorno, eIsCopy,
                     L"Lorem ipsum per nostra mi fune torectum\n mikonstra.diloru si limus mer fin per od per nostra mi "
                     L"fune torectum mi konstradiloru si limus mer fin itorectum mi konstradiloruko.");
        call.Checked(m_spRequest, &R::SetTransport, bstrFromEAN, L"", L"", bstrViaEAN, bstrToEAN, L"");
        call.Checked(m_spRequest, &R::SetPackage, L"RechnovaTest", 100032, 0, L"Brastel 2000-24");
        call.Checked(m_spRequest, &R::SetInvoice, L"2009_01:001", dTreatmentEnd, 0);
        call.Checked(m_spRequest, &R::SetTiers, eTiersMode, L"", 0.0);

        // Refilled for one party after another, so a Fill and the call that sends its party must
        // stay together.
        ComPtr<A> address;
        com_check(m_spRequest->get_CreateAddress(address.put()));
        SetBankSlip(call, m_spRequest, address, eEsrType);
        // The biller.
        Fill(call, address, {{}, {L"Biller AG", L"Abteilung Inkasso", L""},
                             {L"Billerweg 128", L"", L"4414", L"Musterhausen", L"", L""},
                             {L"555 01 00", L"061", L"+41", L""}, {L"555 01 10", L"061", L"+41", L""},
                             {kBillerEMail, L""}});
        call.Checked(m_spRequest, &R::SetBiller, L"2011234567890", L"H-1211-11", L"334455", L"", address);
        Fill(call, address, InsurerOf(eLawType));
        call.Checked(m_spRequest, &R::SetInsurance, bstrToEAN, address);
        Fill(call, address, kPatient);
        // The patient's number has a different format on each road: the shorter one in process,
        // the one starting with 756 out of process.
        call.Checked(m_spRequest, &R::SetPatient, eSexType, dBirthdate,
                     bInProcess ? L"1234.5678.901" : L"756.1234.5678.90", address);
        // The card is sent for law 0 only, whereas the 4.30 preparation sends it for all laws.
        if (eLawType == 0)
            call.Checked(m_spRequest, &R::SetCard, L"12345678901234567890", dTreatmentEnd + 100.0, 0.0, L"", L"");
        Fill(call, address, kGuarantor);
        call.Checked(m_spRequest, &R::SetGuarantor, address);
        // The law; law 3 keeps the treatment reason of the sample.
        LONG law = eLawType >= 0 && eLawType <= 5 ? eLawType : 0;
        // The -1 for law 3 only fills the gap: the condition below skips that law and leaves
        // eTreatmentReason as it was. Law 2, for example, sets the reason to 3.
        static const LONG kReason[] = {0, 1, 3, -1, 2, 0};
        if (law != 3) eTreatmentReason = kReason[law];
        // Law 5 is sent without a date and with another first number than the rest.
        if (law == 5)
            call.Checked(m_spRequest, &R::SetLaw, 5, 0.0, L"23.2003.9", L"123.45.678-012", L"");
        else
            call.Checked(m_spRequest, &R::SetLaw, law, dTreatmentEnd, L"123456-6789", L"123.45.678-012", L"");

        return AddRequestedDocuments(call, *pDialog, m_spRequest, "InvoiceBase440");
    } catch (...) {
        return CaughtRunStatus("InvoiceBase440", RECHNOVA_FRAME_SITE);
    }
}

// Sends processing, credit reference and tiers, then returns a new address that has not been
// filled yet. The caller fills it and passes it on. The request must have been opened before.
ComPtr<IAddress440> CInvoiceBase440::StartPractice(const wchar_t* trustCenter) {
    call.Checked(m_spRequest, &R::SetProcessing, 1, 0, trustCenter);
    SetCreditReference(call, m_spRequest, dTreatmentBegin);
    call.Checked(m_spRequest, &R::SetTiers, eTiersMode, L"CHE-105.555.123", 0.0);
    ComPtr<A> address;
    com_check(Need(m_spRequest)->get_CreateAddress(address.put()));
    return address;
}

// Adds a setting, two laboratory services and, if orderTax is set, the order tax. Only the setting
// is guarded by a handler; an exception from a later call leaves the method and has to be handled
// by the caller.
void CInvoiceBase440::AddLabBlock(const char* sourceName, LONG firstAttributes, bool orderTax) {
    // With the default dates this is 15 days before the run and so lies inside the treatment.
    DATE date = dTreatmentEnd - 10.0;
    // A failure here is reported through CaughtRunStatus and its status dropped, so the services
    // below are still added. The setting goes out under tariff 317 whatever the date.
    try {
        LONG id = -1;
        call.Unchecked(m_spRequest, &R::AddService, L"317", L"setParameter(providerType=none)", L"", 1.0, 1, date,
                       bstrProviderEAN, bstrResponsibleEAN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
    } catch (...) {
        (void)CaughtRunStatus(sourceName, RECHNOVA_FRAME_SITE);
    }
    // The service date decides the tariff, and a date equal to the switch already counts as new:
    // tariff 317 with codes 1020.00 and 3094.00, before that 316 with 8006.00 and 9116.01.
    bool newer = date >= kLabTariffSwitch;
    const wchar_t* tariff = newer ? L"317" : L"316";
    LONG id = -1;
    // The caller's attributes apply to this first service only; the other calls pass 0. The id is
    // overwritten by each call and not read here.
    call.Checked(m_spRequest, &R::AddService, tariff, newer ? L"1020.00" : L"8006.00", L"", 1.0, 1, date,
                 bstrProviderEAN, bstrResponsibleEAN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, firstAttributes,
                 &id);
    call.Checked(m_spRequest, &R::AddService, tariff, newer ? L"3094.00" : L"9116.01", L"", 1.0, 1, date,
                 bstrProviderEAN, bstrResponsibleEAN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
    // The order tax brings its own text and a price of 24.0, while the two services above leave
    // both empty. Its code is the same under either tariff.
    if (orderTax)
        call.Checked(m_spRequest, &R::AddService, tariff, L"4700.00", L"", 1.0, 1, date, bstrProviderEAN,
                     bstrResponsibleEAN, L"Auftragstaxe für Auftragnehmer von externen Aufträgen", 24.0, 1.0, 1.0, 0.0,
                     0.0, 0, L"", L"", 1, 0, &id);
}

// ---------------------------------------------------------------- code lists

std::wstring CInvoiceBase440::GetGrouperRecordName(LONG lType, LONG lNumber) {
    // Asks the host for the language at each call and does not use eLanguage, so the lookup also
    // works before InitParties has run.
    return GrouperRecordText(lType, lNumber, pDialog->GetLanguageId());
}

// Same scheme as the grouper lookup, with the texts taken from BfSRecordText.
std::wstring CInvoiceBase440::GetBfSRecordName(LONG lType, LONG lNumber) {
    return BfSRecordText(lType, lNumber, pDialog->GetLanguageId());
}

}  // namespace rechnova::testprog
