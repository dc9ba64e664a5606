// CInvoiceBase430: the scenario members and the request preparation of the
// 4.30 sample invoices.
#include "scenarios/invoice430.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest430;
using A = IAddress430;

}  // namespace

// Builds the practitioner record for a doctor or a dentist. The flag changes the first name field
// and the title; given name, address, phone and fax are the same for both. The company part stays
// empty, so the record describes a person.
Party PractitionerOf(bool dentist) {
    return {{dentist ? L"Zahnärztin" : L"Ärztin", L"Patricia", L"Frau", dentist ? L"Dr. med. dent." : L"Dr. med.", L""},
            {},
            {L"Arztgasse 17b5", L"", L"4000", L"Basel", L"BS", L""},
            {L"555 01 00", L"061", L"", L""},
            {L"555 01 10", L"061", L"", L""},
            {L"", L""}};
}

// Keeps the address of the host, which must therefore outlive the scenario. The manager is turned
// into the 4.30 interface once, here, and PrepareRequest later opens its requests through it.
CInvoiceBase430::CInvoiceBase430(ScenarioHost& host, IUnknown* manager, bool inProcess)
    : m_bInProcess(inProcess), m_pDialog(&host), call(host), m_spManager(ManagerOf<IRechnova430>(manager, IID_IRechnova430)) {}

// Sets the defaults that the request methods read, and always returns 0. Values that should differ
// have to be set after this call and before PrepareRequest reads them.
LONG CInvoiceBase430::InitParties() {
    m_eModus = 1;
    m_bstrSenderGLN = L"7601001234567";
    m_bstrIntermediateGLN = L"7601000012345";
    m_bstrRecipientGLN = L"7601000000123";
    m_eMedicalRole = 0;
    m_eBillingRole = 0;
    m_bstrProviderGLN = L"7634567890111";
    m_bstrResponsibleGLN = L"7634567890333";
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eSex = 0;
    DATE now = ScenarioNow();
    m_eLaw = 0;
    m_eCanton = 5;
    m_eSettlement = 0;
    // The treatment ends 5 days before the run and begins 12 days earlier, so it spans from 17 to
    // 5 days before the run.
    m_dDateEnd = now - 5.0;
    m_dDateBegin = m_dDateEnd - 12.0;
    m_bstrSectionGLN = L"7634567890000";
    m_eTreatmentType = 0;
    m_eTreatmentReason = 0;
    m_eIsStorno = 0;
    m_eIsCopy = 0;
    m_eRole = 1;
    m_ePlace = 1;
    m_bstrRoleTitle = L"";
    m_eEsrType = 0;
    m_eTiersMode = 0;
    m_eLanguage = m_pDialog->GetLanguageId();
    return 0;
}

// Initialises and then prepares the complete request. A result other than 0 from InitParties is
// returned at once and no request is opened.
LONG CInvoiceBase430::StartRequest(LONG mode) {
    LONG result = InitParties();
    return result != 0 ? result : PrepareRequest(mode, false);
}

// Opens the request and fills in everything that does not depend on the kind of practice. With
// initOnly it stops after opening and returns S_OK, leaving an empty request for the caller to
// fill. An exception ends in the handler below and becomes the returned status.
HRESULT CInvoiceBase430::PrepareRequest(LONG /*mode*/, const bool& initOnly) {
    try {
        if (!OpenRequest(call, m_spManager, m_spRequest, m_eLanguage, m_eModus, m_bInProcess)) return E_FAIL;
        if (initOnly) return S_OK;

        call.Checked(m_spRequest, &R::SetRequest, m_eRole, m_ePlace, m_bstrRoleTitle, m_eIsStorno, m_eIsCopy, L"");
        call.Checked(m_spRequest, &R::SetTransport, m_bstrSenderGLN, L"", L"", m_bstrIntermediateGLN,
                     m_bstrRecipientGLN, L"");
        call.Checked(m_spRequest, &R::SetPackage, L"RechnovaTest", 100032, 0, L"Brastel 2000-24");
        call.Checked(m_spRequest, &R::SetInvoice, L"2009_01:001", m_dDateEnd, 0, L"patID_1456");
        call.Checked(m_spRequest, &R::SetTiers, m_eTiersMode, L"", 0.0);

        // A single address object is refilled for biller, insurer, patient, guarantor, referrer
        // and employer. Each Fill has to stay directly ahead of the call that sends that party.
        ComPtr<A> address;
        com_check(m_spRequest->get_CreateAddress(address.put()));
        SetBankSlip(call, m_spRequest, address, m_eEsrType);
        Fill(call, address, {{}, {L"Biller AG", L"Abteilung Inkasso", L""},
                             {L"Billerweg 128", L"", L"4414", L"Ruziduravar", L"", L""},
                             {L"555 01 00", L"061", L"", L""}, {L"555 01 10", L"061", L"+41", L""},
                             {L"inkasso@biller.example.org", L""}});
        call.Checked(m_spRequest, &R::SetBiller, L"2011234567890", L"H-1211-11", L"334455", L"", address);

        Fill(call, address, InsurerOf(m_eLaw));
        call.Checked(m_spRequest, &R::SetInsurance, m_bstrRecipientGLN, address);

        Fill(call, address, kPatient);
        call.Checked(m_spRequest, &R::SetPatient, m_eSex, m_dBirthdate, L"756.1234.5678.90", address);
        call.Checked(m_spRequest, &R::SetCard, L"12345678901234567890", m_dDateEnd + 100.0, 0.0, L"", L"");

        Fill(call, address, kGuarantor);
        call.Checked(m_spRequest, &R::SetGuarantor, address);

        Fill(call, address, kReferrer);
        call.Checked(m_spRequest, &R::SetReferrer, L"2034567890333", L"R-2345-67", L"", L"FMH Inner Medizin", address);

        Fill(call, address, kEmployer);
        // Tests the reason as InitParties or a later assignment left it, because the table below
        // overwrites it only afterwards. Moved below the table, law 4 would give reason 2 and the
        // employer would no longer be sent.
        if (m_eTreatmentReason != 2)
            call.Checked(m_spRequest, &R::SetEmployer, L"7600123456789", L"123-456.78", address);

        // Treatment reason by law: law 2 gives reason 3, law 3 gives 4 and law 4 gives 2, while
        // laws 0 and 5 both give 0.
        static const LONG kReason[] = {0, 1, 3, 4, 2, 0};
        // A law outside 0 to 5 is treated as 0, which keeps the table index in range; a value of 7
        // would read past its six entries.
        LONG law = m_eLaw >= 0 && m_eLaw <= 5 ? m_eLaw : 0;
        // Stored in the member because SetPractice sends it with SetTreatment, so SetPractice
        // belongs after this method.
        m_eTreatmentReason = kReason[law];
        // Law 5 goes out with a zero date and its own first number; the other laws carry the end
        // of the treatment.
        if (law == 5)
            call.Checked(m_spRequest, &R::SetLaw, 5, 0.0, L"23.2003.9", L"123.45.678-012", L"AZ-3.456");
        else
            call.Checked(m_spRequest, &R::SetLaw, law, m_dDateEnd, L"123456-6789", L"123.45.678-012", L"AZ-3.456");

        return AddRequestedDocuments(call, *m_pDialog, m_spRequest, "InvoiceBase430");
    } catch (...) {
        return CaughtRunStatus("InvoiceBase430", RECHNOVA_FRAME_SITE);
    }
}

// Creates a service input loaded with the current physician, patient and treatment members. They
// are read at the time of the call, so changes must come before it, and the request must already
// be open. Both external factors start at the neutral 1.0.
ComPtr<IServiceExInput430> CInvoiceBase430::NewServiceInput() {
    using I = IServiceExInput430;
    ComPtr<I> input;
    com_check(Need(m_spRequest)->get_CreateServiceExInput(input.put()));
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
    call.Checked(input, &I::SetPatient, m_dBirthdate, m_eSex);
    call.Checked(input, &I::SetTreatment, m_eCanton, m_eLaw, m_eTreatmentType, m_eSettlement, m_bstrSectionGLN);
    com_check(Need(input)->put_ExternalFactor_MT(1.0));
    com_check(input->put_ExternalFactor_TT(1.0));
    return input;
}

// Sends two settings as services of tariff 317: the code holds the setting, the quantity is 1 and
// the price 0. The results of the calls and the id are not looked at, so 0 means only that nothing
// was thrown.
LONG CInvoiceBase430::AddLabParameters(DATE date, const char* sourceName) {
    try {
        LONG id = -1;
        for (const wchar_t* code : {L"setParameter(providerType=praxis)", L"setParameter(expandChapter4Services=on)"})
            call.Unchecked(m_spRequest, &R::AddService, L"317", code, L"", 1.0, 1, date, m_bstrProviderGLN,
                           m_bstrResponsibleGLN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
        return 0;
    } catch (...) {
        return CaughtRunStatus(sourceName, RECHNOVA_FRAME_SITE);
    }
}

// Adds what depends on the practice: tiers, provider, treatment and two diagnoses. It needs the
// open request, and the treatment reason that PrepareRequest derives from the law.
void CInvoiceBase430::SetPractice(LONG tiersMode, const wchar_t* tiersId, const Party& provider,
                                  const std::wstring& providerGln, const wchar_t* specialty) {
    call.Checked(m_spRequest, &R::SetTiers, tiersMode, tiersId, 0.0);
    ComPtr<A> address;
    com_check(Need(m_spRequest)->get_CreateAddress(address.put()));
    Fill(call, address, provider);
    call.Checked(m_spRequest, &R::SetProvider, providerGln, L"P-1234-56", L"42042", specialty, address);
    call.Checked(m_spRequest, &R::SetTreatment, m_dDateBegin, m_dDateEnd, m_eCanton, m_eTreatmentReason);
    call.Checked(m_spRequest, &R::AddDiagnosis, 2, L"A1", L"A1 Text");
    // The second diagnosis goes out without a text, so the sample covers a code with text and a
    // code alone.
    call.Checked(m_spRequest, &R::AddDiagnosis, 2, L"B2", L"");
}

}  // namespace rechnova::testprog
