// The 4.10 sample invoices: test 01's call sequence, the values of the six
// tests and their service blocks.
#include "scenarios/invoice410.h"

#include <rechnova/calvynexcep.h>

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest410;
using A = IAddress410;
using I = IServiceExInput430;
using B = CInvoice410Sample::Block;

// Sample values that the tests share (personal data fictitious).
const wchar_t kParticipant[] = L"010001628";
// The short form of kParticipant: 010001628 splits into 01, 000162 and 8, and the leading zeros of
// the middle part are dropped.
const wchar_t kParticipantShort[] = L"01-162-8";
const wchar_t kReference26[] = L"12345620000188888888888888";
// Ends with 200001001, the invoice number that Run passes to SetInvoice. Change both together if
// they are to stay in step.
const wchar_t kReference15[] = L"123456200001001";
// The local number only. The area code 061 is a separate argument of AddPhone and SetFax.
const wchar_t kPhone[] = L"555 12 34";
const wchar_t kFax[] = L"555 12 35";
// Used for the biller and, in tests 02 to 06, also for the guarantor.
const wchar_t kBillerFirm[] = L"Muster Treuhand AG";
const wchar_t kPatientStreet[] = L"Musterstrasse 5";
// Zip and town also serve the guarantor and the provider in tests 02 to 06, and the referrer in
// test 01, so a change here reaches more than the patient.
const wchar_t kPatientZip[] = L"4410";
const wchar_t kPatientTown[] = L"Liestal";
const wchar_t kCompanyVat[] = L"CHE-123.456.789";
const wchar_t kFiller[] =
    L"Lorem ipsum per nostra mi fune torectum mi konstradiloru si limus mer fin per od per nostra mi fune torectum "
    L"mi konstradiloru si limus mer fin itorectum mi konstradiloruko.";
// Fixes the length of the joined literal at 172 characters; the 1 taken off is the terminating
// zero. An edit that changes the length stops the build.
static_assert(sizeof kFiller / sizeof kFiller[0] - 1 == 172);

// Runs parallel to the first seven steps of a variant: AddServices asks for kValidators[i] before
// it runs gate[i]. Reordering one without the other puts blocks behind the wrong validator.
const char* const kValidators[7] = {"ambulantChecker", "regionChecker",  "assayChecker", "pharmaChecker",
                                    "deviceChecker",   "therapyChecker", "oralChecker"};

// The values of each test.
const CInvoice410Sample::Variant kTests[6] = {
    {1, "Invoice410_01", 1, 0, 6, 5, 512, 1, L"Dentist@Practice", 4, 0, 1,
     {{B::Ambulant, -1}, {B::Cantonal, -1}, {B::Lab01, -1}, {B::Drug, 0}, {B::Migel, -1}, {B::Physio01, -1},
      {B::None, 0}},
     {{B::Dental01, 0}, {B::Unclassified01, -1}}},
    {2, "Invoice410_02", 1, 0, 5, 2, 1024, 4, L"Laborvereinigung GoodMeasurement", 0, 0, 0,
     {{B::Cantonal, 0}, {B::Cantonal, 0}, {B::Lab02, 0}, {B::Cantonal, 0}, {B::Cantonal, 0}, {B::Cantonal, 0},
      {B::Cantonal, 0}},
     {{B::ExpressFee02, 0}, {B::None, 0}}},
    {3, "Invoice410_03", 1, 0, 5, 1, 2, 1, L"", 0, 1, -1,
     {{B::AmbulantWithoutFactors, -1}, {B::Cantonal, -1}, {B::Lab, -1}, {B::Drug, -1}, {B::Migel03, 0},
      {B::Physio03, 0}, {B::Cantonal, -1}},
     {{B::Unclassified, -1}, {B::None, 0}}},
    {4, "Invoice410_04", 0, 1, 5, 1, 256, 1, L"Orthopädie-Schuhtechnik Keller & Co.", 0, 1, -1,
     {{B::Ambulant04, -1}, {B::Cantonal, -1}, {B::Lab, -1}, {B::Drug, -1}, {B::Migel, -1}, {B::Cantonal, -1},
      {B::Cantonal, -1}},
     {{B::Svot04, 0}, {B::None, 0}}},
    {5, "Invoice410_05", 0, 0, 5, 0, 512, 1, L"Dentist@Practice", 0, 0, 1,
     {{B::Ambulant05, 0}, {B::Cantonal, 0}, {B::Lab, -1}, {B::Drug, 0}, {B::Migel, 0}, {B::Cantonal, 0},
      {B::Cantonal, 0}},
     {{B::Unclassified, 0}, {B::None, 0}}},
    {6, "Invoice410_06", 1, 0, 5, 0, 512, 1, L"Dentist@Practice", 0, 0, 1,
     {{B::Ambulant, 0}, {B::Cantonal, 0}, {B::Lab, 0}, {B::Drug, 0}, {B::Migel, 0}, {B::Cantonal, 0},
      {B::Cantonal, 0}},
     {{B::Unclassified, 0}, {B::None, 0}}},
};

}  // namespace

// Each sample class is just a constructor that binds one row of kTests. The index is one less than
// the test number, and the bool parameter is ignored.
#define RECHNOVA_OLDER_SAMPLE_410_CTOR(cls, index) \
    cls::cls(ScenarioHost& h, IUnknown* m, bool) : CInvoice410Sample(h, m, kTests[index]) {}
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_01, 0)
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_02, 1)
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_03, 2)
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_04, 3)
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_05, 4)
RECHNOVA_OLDER_SAMPLE_410_CTOR(CInvoice410_06, 5)
#undef RECHNOVA_OLDER_SAMPLE_410_CTOR

CInvoice410Sample::CInvoice410Sample(ScenarioHost& host, IUnknown* manager, const Variant& variant)
    : m_pDialog(&host), call(host), m_variant(variant), m_spManager(ManagerOf<IRechnova410>(manager, IID_IRechnova410)) {}

// Copies the variant's values and the fixed sample numbers into the members that the calls in Run
// and the service blocks read. Run calls it first each time, so changes to these members do not
// carry over from an earlier run.
void CInvoice410Sample::InitParties() {
    const Variant& v = m_variant;
    m_bstrSenderGLN = L"7601009900013";
    m_bstrIntermediateGLN = L"";
    m_bstrRecipientGLN = L"7634567890000";
    m_eMedicalRole = v.medicalRole;
    m_eBillingRole = v.billingRole;
    m_bstrProviderGLN = L"7634567890111";
    m_bstrResponsibleGLN = L"7634567890333";
    // In test 04 the provider is also the responsible person, so both arguments of SetPhysician
    // and of the service calls carry the same number. This must follow the two assignments above.
    if (v.test == 4) m_bstrResponsibleGLN = m_bstrProviderGLN;
    // A further physician number, used by the blocks of tests 03 and 04 that let someone other
    // than the provider perform a service.
    m_bstrFourthGLN = L"7634567890222";
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eSex = 0;
    m_eCanton = v.canton;
    m_eLaw = v.law;
    m_eTreatment = 0;
    m_eSettlement = 0;
    m_bstrSectionGLN = L"7634567890000";
    m_eRole = v.role;
    m_ePlace = v.place;
    m_bstrRoleTitle = v.roleTitle;
    m_eSlipKind = v.slipKind;
    m_eRequestFlag = v.requestFlag;
    m_lRecordCounter = 10;
    // A negative flag leaves the dialog's print option as it is. The rows of tests 03 and 04 hold
    // -1; the others overwrite the option.
    if (v.printFlag >= 0) m_pDialog->Members().printOption410 = v.printFlag;
    m_eLanguage = m_pDialog->GetLanguageId();
}

// Fills one invoice request from start to end: request, transport, invoice data, payment slip,
// parties, treatment, law data, diagnoses and then the services. Returns 0 at the end, E_FAIL
// without a request, and the status from CaughtRunStatus after an exception.
LONG CInvoice410Sample::Run(LONG /*runValue*/) {
    const Variant& v = m_variant;
    ComPtr<A> address;
    try {
        InitParties();
        DATE start = ScenarioNow();
        // A request that is already held is used again. Only without one is the manager asked, and
        // without a manager the pointer stays empty and the check below ends the run.
        if (!m_spRequest && m_spManager) {
            com_check(m_spManager->get_GeneralInvoiceRequest(m_eLanguage, CallText(L"RechnovaTest"), 100, 0,
                                                             m_spRequest.put()));
            com_check(m_spManager->put_ModuleLanguage(m_eLanguage));
        }
        // Without a request nothing can be filled: the run fails.
        if (!m_spRequest) return E_FAIL;
        // Replaces the value from InitParties before the first service is added, so the record
        // numbers of a repeated run start from the same point.
        m_lRecordCounter = 1;
        // Both branches pass the same arguments; only test 01 sends the call through Checked.
        if (v.test == 1)
            call.Checked(m_spRequest, &R::SetRequest, m_eRole, m_ePlace, m_bstrRoleTitle, m_eRequestFlag, 0, 0);
        else
            call.Unchecked(m_spRequest, &R::SetRequest, m_eRole, m_ePlace, m_bstrRoleTitle, m_eRequestFlag, 0, 0);
        // The code above can get here with a request but no manager, since it looks at the manager
        // only when the request is missing. Hence the pointer goes through Need.
        com_check(Need(m_spManager)->put_Modus(1));
        // This one address object serves the bank and all parties in turn. It is filled, handed
        // over and then initialized again for the next one, so the order of the calls below
        // matters.
        com_check(m_spRequest->get_CreateAddress(address.put()));
        call.Unchecked(m_spRequest, &R::SetTransport, m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN, 0);

        if (v.test == 2) {
            // The print sender that the next 4.10 print passes on.
            m_pDialog->Members().senderId = L"T. Brunner · Praxisweg 3 · 4410 Liestal";
            // The sender needs an address object of its own: the dialog keeps it after the run,
            // while the shared one is filled again for the bank and the parties.
            ComPtr<A> sender;
            com_check(m_spRequest->get_CreateAddress(sender.put()));
            call.Unchecked(sender, &A::Initialize);
            call.Unchecked(sender, &A::SetCompany, L"Laborverein Nordwest", L"Fourier");
            call.Unchecked(sender, &A::SetPostal, L"Kasernenstrasse 1", L"Postfach", L"4132", L"Muttenz", L"BL", L"CH");
            // The dialog's member takes its own hold on the object, because the local pointer ends
            // with this block.
            m_pDialog->Members().senderAddress410 = ComPtr<IUnknown>::Retain(sender.get());
        }

        // Test 01 passes a plain number, test 02 an empty text and tests 03 to 06 the company
        // number.
        const wchar_t* vat = v.test == 1 ? L"303017" : v.test == 2 ? L"" : kCompanyVat;
        // The invoice date is the time taken at the start of the run, the same value that the law
        // data use below. Only test 06 passes an amount of 2000.0; the others pass 0.0.
        call.Unchecked(m_spRequest, &R::SetInvoice, L"200001001", start, 0, vat, v.test == 6 ? 2000.0 : 0.0, L"1/1",
                       kFiller);
        // Only tests 01 and 02 set a timestamp, once as decimal text and once as a number, each
        // from its own reading of the clock.
        if (v.test <= 2) {
            LONG now = DateToTimestamp(ScenarioNow());
            call.Unchecked(m_spRequest, &R::SetTimestamp, std::to_wstring(now), DateToTimestamp(ScenarioNow()));
        }

        // The bank's address, which goes into whichever payment slip call is chosen below.
        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetCompany, L"Bank Muttenz AG", L"Department VESR");
        call.Unchecked(address, &A::SetPostal, L"Hauptstrasse 1", L"Postfach", L"4132", L"Muttenz", L"BL", L"CH");
        const bool accountBranch04 = v.test == 4 || v.test == 5;
        // The slip kind picks the call: 4 gives SetEsrRed, 2 and 3 give SetEsr with type 2, and
        // all others give SetEsr with type 0. Test 01 has kind 4 and takes the first branch; tests
        // 02 to 06 have 0 and take the last.
        if (m_eSlipKind == 4) {
            const wchar_t* remark = L"Dies ist eine lange Bemerkung, welche automatisch über mehrere Zeilen verteilt wird";
            if (accountBranch04)
                call.Unchecked(m_spRequest, &R::SetEsrRed, 64, L"1.234.567-8", L"12345", L"40-123-4", L"1234567890",
                               remark, address, 35);
            else
                call.Unchecked(m_spRequest, &R::SetEsrRed, -1, L"CH90 0099 9000 0123 4567 8", L"", L"40-44-0", L"",
                               remark, address, 35);
        } else if (m_eSlipKind == 2 || m_eSlipKind == 3) {
            // The coded participant and the participant text are the same value here, unlike the
            // branch below, which passes a long and a short form.
            call.Unchecked(m_spRequest, &R::SetEsr, 2, L"10304", kReference15, L"10304", address, 35);
        } else {
            // Tests 03 to 06 pass the participant number with "51" appended.
            std::wstring participant = kParticipant;
            if (v.test >= 3) participant += L"51";
            // Together with the step above this gives three pairs: test 02 sends 010001628 with
            // the short reference, tests 03 and 04 send 01000162851 with the short one, and tests
            // 05 and 06 send 01000162851 with the long one.
            const wchar_t* reference = v.test == 2 || v.test == 3 || v.test == 4 ? kReference15 : kReference26;
            call.Unchecked(m_spRequest, &R::SetEsr, 0, participant, reference, kParticipantShort, address, 35);
        }

        // The biller, a company and not a person. Its fax number is the only one in this run that
        // is given with a country code.
        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetCompany, kBillerFirm, L"Abteilung Kasse");
        call.Unchecked(address, &A::SetPostal, L"Industriestrasse 8", L"", L"4414", L"Füllinsdorf", L"", L"");
        call.Unchecked(address, &A::AddPhone, kPhone, L"061", L"", L"");
        call.Unchecked(address, &A::SetFax, kFax, L"061", L"+41", L"");
        call.Unchecked(address, &A::SetOnline, L"kasse@treuhand.example.org", L"https://treuhand.example.org");
        call.Unchecked(m_spRequest, &R::SetBiller, L"2011234567890", L"H-1211-11", L"334455", address, L"");

        call.Unchecked(address, &A::Initialize);
        // Test 01 has a provider of its own with a dental title; the other tests share one
        // physician, whose town is that of the patient.
        if (v.test == 1) {
            call.Unchecked(address, &A::SetPerson, L"Keller", L"Anna", L"Frau", L"Dr. med.");
            call.Unchecked(address, &A::SetPostal, L"Praxisweg 3", L"", L"4000", L"Basel", L"BS", L"");
        } else {
            call.Unchecked(address, &A::SetPerson, L"Brunner", L"Thomas", L"Herr", L"Dr.");
            call.Unchecked(address, &A::SetPostal, L"Praxisweg 3", L"", kPatientZip, kPatientTown, L"", L"");
        }
        call.Unchecked(address, &A::AddPhone, kPhone, L"061", L"", L"");
        call.Unchecked(address, &A::SetFax, kFax, L"061", L"", L"");
        if (v.test == 1)
            call.Unchecked(address, &A::SetOnline, L"", L"");
        else
            call.Unchecked(address, &A::SetOnline, L"thomas.brunner@praxis.example.org", L"https://brunner.example.org");
        // A refused provider shows the request's own abort text.
        call.Checked(m_spRequest, &R::SetProvider, m_bstrProviderGLN, L"P-1234-56", L"42042", address,
                     v.test == 1 ? L"Zahnärztin SSO" : L"FMH Innere Medizin");

        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetCompany, L"Krankenkasse", L"Abteilung Basel");
        call.Unchecked(address, &A::SetPostal, L"Kassenplatz 1", L"", L"4000", L"Basel", L"", L"");
        call.Unchecked(m_spRequest, &R::SetInsurance, L"2034567890222", address);

        // The patient. In test 01 the address filled here is used a second time, for the
        // guarantor.
        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetPerson, L"Muster", L"Peter", L"Herr", L"");
        call.Unchecked(address, &A::SetPostal, kPatientStreet, L"", kPatientZip, kPatientTown, L"", L"");
        call.Unchecked(address, &A::AddPhone, kPhone, L"061", L"", L"");
        // Tests 02 and 04 pass an empty text in place of the patient's number at the provider.
        call.Unchecked(m_spRequest, &R::SetPatient, address, m_eSex, m_dBirthdate, L"7561234567897",
                       v.test == 2 || v.test == 4 ? L"" : L"pat4216-030861");
        // Test 01 skips this step, so the address object still holds the patient's data and the
        // patient is also the guarantor. An Initialize moved out of this block would take that
        // away.
        if (v.test != 1) {
            call.Unchecked(address, &A::Initialize);
            call.Unchecked(address, &A::SetCompany, kBillerFirm, L"R&D");
            call.Unchecked(address, &A::SetPostal, kPatientStreet, L"", kPatientZip, kPatientTown, L"", L"");
        }
        call.Unchecked(m_spRequest, &R::SetGuarantor, address, L"");

        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetPerson, L"Weber", L"Hans", L"Herr", L"Dr. med.");
        if (v.test == 1)
            call.Unchecked(address, &A::SetPostal, L"Spitalstrasse 7", L"", kPatientZip, kPatientTown, L"BL", L"");
        else
            call.Unchecked(address, &A::SetPostal, L"Spitalstrasse 7", L"", L"5000", L"Aarau", L"AG", L"");
        call.Unchecked(address, &A::AddPhone, kPhone, L"061", L"", L"");
        call.Unchecked(address, &A::SetFax, kFax, L"061", L"", L"");
        call.Unchecked(m_spRequest, &R::SetReferrer, L"2034567890333", L"R-2345-67", L"", address, L"FMH Dermatologie");

        DATE now = ScenarioNow();
        // A DATE counts days, so the treatment runs from 10 days ago to 5 days ahead. The blocks
        // date their services between 10 days back and 3 days ahead; a wider offset there needs a
        // wider span here.
        call.Unchecked(m_spRequest, &R::SetTreatment, now - 10.0, now + 5.0, m_eCanton, m_eTreatment);

        call.Unchecked(address, &A::Initialize);
        call.Unchecked(address, &A::SetCompany, L"Arbeitgeber AG", L"R&D");
        call.Unchecked(address, &A::SetPostal, L"Fabrikweg 2", L"", L"4000", L"Basel", L"", L"");
        call.Unchecked(m_spRequest, &R::SetEmployer, L"7600123456789", address, L"123-456.78");

        // The law data; only test 01 knows the law value 5.
        switch (m_eLaw == 5 && v.test != 1 ? 0 : m_eLaw) {
        // One call for each law, with its own set and order of arguments. By their rows, tests 03
        // and 04 come here, test 02 goes to case 2, test 01 to case 5, and tests 05 and 06 with
        // law 0 to the default.
        case 1:
            call.Unchecked(m_spRequest, &R::SetLawDataC, 1, start, L"Case ID", L"ContractNumber", L"123456-6789");
            break;
        case 2: call.Unchecked(m_spRequest, &R::SetLawDataE, 1, L"Case ID", start); break;
        case 3: call.Unchecked(m_spRequest, &R::SetLawDataD, 0, L"123456", start); break;
        case 4:
            call.Unchecked(m_spRequest, &R::SetLawDataB, 0, L"Insured ID", start, L"Case ID", L"ContractNumber");
            break;
        // This call passes 0.0 where its date belongs, not the start time that the other laws use.
        case 5: call.Unchecked(m_spRequest, &R::SetLawDataF, 0, L"23.2003.9", 0.0, L"", L""); break;
        // Takes law 0 and any value without a case, as well as a 5 outside test 01, which the
        // switch expression turns into 0.
        default:
            call.Unchecked(m_spRequest, &R::SetLawDataA, 0, L"Insured ID", start, L"Case ID", L"ContractNumber");
            break;
        }
        call.Unchecked(m_spRequest, &R::AddDiagnosis, 2, L"A1", L"A1 Text");
        // The second diagnosis has a code but no text, so both forms occur in a request.
        call.Unchecked(m_spRequest, &R::AddDiagnosis, 2, L"B2", L"");
        // Services come last because they use the roles, numbers and treatment data set before.
        // AddServices has its own handler, so an exception in a block goes to CaughtInGate first
        // and not straight to the handler below.
        AddServices();
        return 0;
    } catch (...) {
        return CaughtRunStatus(v.sourceName, RECHNOVA_FRAME_SITE);
    }
}

// Runs the variant's blocks in table order: first the seven steps tied to a validator, then the
// tail. One try encloses both loops, so an exception in one block also skips the blocks after it.
void CInvoice410Sample::AddServices() {
    try {
        for (int i = 0; i < 7; ++i)
            if (m_variant.gate[i].block != Block::None && m_pDialog->IsValidatorInstalled(kValidators[i]))
                RunBlock(m_variant.gate[i]);
        // Tail steps ask for no validator. They run on any installation, as the dental block of
        // test 01 does.
        for (const GateStep& step : m_variant.tail)
            if (step.block != Block::None) RunBlock(step);
    } catch (...) {
        CaughtInGate(m_variant.sourceName, RECHNOVA_FRAME_SITE);
    }
}

// Maps a table step to its method and passes the step's switch on. The blocks shown below return
// at once on a negative switch, so a row with -1 adds nothing even if its validator is installed.
void CInvoice410Sample::RunBlock(const GateStep& step) {
    LONG s = step.lSwitch;
    switch (step.block) {
    // This block and the next share one method; the flag decides whether the two external factors
    // are set.
    case Block::Ambulant: AddAmbulantServices(s, true); break;
    case Block::AmbulantWithoutFactors: AddAmbulantServices(s, false); break;
    case Block::Ambulant04: AddAmbulantServices04(s); break;
    case Block::Ambulant05: AddAmbulantServices05(s); break;
    case Block::Lab: AddLabServices(s); break;
    case Block::Lab01: AddLabServices01(s); break;
    case Block::Lab02: AddLabServices02(s); break;
    case Block::Drug: AddDrugServices(s); break;
    case Block::Migel: AddMigelServices(s); break;
    case Block::Migel03: AddMigelServices03(s); break;
    case Block::Physio01: AddPhysioServices01(s); break;
    case Block::Physio03: AddPhysioServices03(s); break;
    case Block::Unclassified: AddUnclassifiedServices(s); break;
    case Block::Unclassified01: AddUnclassifiedServices01(s); break;
    case Block::Dental01: AddDentalServices01(s); break;
    case Block::ExpressFee02: AddExpressFee02(s); break;
    case Block::Svot04: AddSvotServices04(s); break;
    case Block::Cantonal: AddCantonalServices(s); break;
    case Block::None: break;
    }
}

// Calls one of the request's Add methods and appends the address of a LONG as the last argument,
// so callers leave that argument out. The two packs are separate so that literals and numbers may
// differ from the exact parameter types and are converted in the call.
template <class... P, class... Args>
void CInvoice410Sample::Service(HRESULT (R::*method)(P...), Args&&... args) {
    // Receives the method's result value, which is dropped here: the callers do not use it.
    LONG out = 0;
    call.Checked(m_spRequest, method, std::forward<Args>(args)..., &out);
}

// ---------------------------------------------------------------- ambulant tariff

void CInvoice410Sample::AddAmbulantServices(LONG lSwitch, bool withFactors) {
    // In test 01 the switch is -1 and the method ends here; in test 06 it is 0 and the positions
    // are added.
    if (lSwitch < 0) return;
    ComPtr<I> input;
    // The input object carries physician, patient and treatment for the AddServiceEx calls, so it
    // must be filled before AddConsultation uses it.
    com_check(Need(m_spRequest)->get_CreateServiceExInput(input.put()));
    // A refused service-input call shows the service input's own abort text.
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
    call.Checked(input, &I::SetPatient, m_dBirthdate, m_eSex);
    call.Checked(input, &I::SetTreatment, m_eCanton, m_eLaw, m_eTreatment, m_eSettlement, m_bstrSectionGLN);
    // Test 03 uses the variant without this step, so its input keeps whatever external factors the
    // object starts with.
    if (withFactors) {
        com_check(Need(input)->put_ExternalFactor_MT(1.0));
        com_check(input->put_ExternalFactor_TT(1.0));
    }
    DATE date = ScenarioNow();
    LONG quantity = 1, session = 1;
    // Both unit factors are 0.92 here.
    AddConsultation(input, date, 0.92, 0.92, quantity, session);
}

// Adds three positions of one session. The last two name 00.0010 as their reference, so that
// position is added first.
void CInvoice410Sample::AddConsultation(const ComPtr<I>& input, const DATE& date, double unitFactorMT,
                                        double unitFactorTT, const LONG& quantity, const LONG& session) {
    // The base position, with quantity 1 and the only remark of the three. Its record number comes
    // from NextRecord.
    Service(&R::AddServiceEx, input, L"00.0010", L"", 1.0, session, date, 0, 0, NextRecord(), unitFactorMT,
            unitFactorTT, 0.0, 0, L"Remark");
    // The second position carries the record number 1 and leaves the counter.
    Service(&R::AddServiceEx, input, L"00.0020", L"00.0010", double(quantity), session, date, 0, 0, 1, unitFactorMT,
            unitFactorTT, 0.0, 0, L"");
    // Goes back to NextRecord for its number, after the position above was sent with a fixed one.
    Service(&R::AddServiceEx, input, L"00.0030", L"00.0010", 1.0, session, date, 0, 0, NextRecord(), unitFactorMT,
            unitFactorTT, 0.0, 0, L"");
}

// A consultation followed by an operation with two physicians. The same input object is used
// throughout and its physician is changed between the calls, so each position belongs to the
// physician set last before it.
void CInvoice410Sample::AddAmbulantServices04(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = ScenarioNow();
    ComPtr<I> input;
    com_check(Need(m_spRequest)->get_CreateServiceExInput(input.put()));
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
    call.Checked(input, &I::SetPatient, m_dBirthdate, m_eSex);
    call.Checked(input, &I::SetTreatment, m_eCanton, m_eLaw, m_eTreatment, m_eSettlement, m_bstrSectionGLN);
    LONG quantity = 1, session = 1;
    AddConsultation(input, date, 0.92, 0.92, quantity, session);
    // Two dignities go to the provider and one to the fourth number, since each of them performs
    // positions below.
    call.Checked(input, &I::AddDignity, m_bstrProviderGLN, L"0200");
    call.Checked(input, &I::AddDignity, m_bstrProviderGLN, L"0022");
    call.Checked(input, &I::AddDignity, m_bstrFourthGLN, L"0100");
    // The three sections belong to the section number that SetTreatment passed above.
    for (const wchar_t* section : {L"0049", L"0050", L"0051"})
        call.Checked(input, &I::AddSection, m_bstrSectionGLN, section);
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
    // The main position of the operation, sent with quantity 0.0. It comes before the three
    // positions that name it as their reference.
    Service(&R::AddServiceEx, input, L"24.4850", L"", 0.0, 1, date, 0, 0, NextRecord(), 0.92, 0.92, 0.0, 0, L"Remark");
    // From here the fourth number is both the performing and the responsible physician. The three
    // positions of the loop must stay between this call and the last one.
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrFourthGLN, m_bstrFourthGLN);
    // The first position is sent with side 1, the other two with 0; everything else in the loop is
    // the same for all three.
    static const struct {
        const wchar_t* code;
        LONG side;
    } kPositions[] = {{L"28.0010", 1}, {L"28.0040", 0}, {L"28.0120", 0}};
    for (const auto& p : kPositions)
        Service(&R::AddServiceEx, input, p.code, L"24.4850", 1.0, 1, date, 0, p.side, NextRecord(), 0.92, 0.92, 0.0, 0,
                L"Remark");
    // Puts the provider and the responsible person back, so the input does not keep the other
    // physician after the loop.
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
}

// The reversal case: both positions carry quantity -1.0 and the second refers to the first. They
// use session 2 and the unit factors 0.97, in place of session 1 and 0.92 in the other ambulant
// blocks.
void CInvoice410Sample::AddAmbulantServices05(LONG lSwitch) {
    if (lSwitch < 0) return;
    ComPtr<I> input;
    com_check(Need(m_spRequest)->get_CreateServiceExInput(input.put()));
    call.Checked(input, &I::SetPhysician, m_eMedicalRole, m_eBillingRole, m_bstrProviderGLN, m_bstrResponsibleGLN);
    call.Checked(input, &I::SetPatient, m_dBirthdate, m_eSex);
    call.Checked(input, &I::SetTreatment, m_eCanton, m_eLaw, m_eTreatment, m_eSettlement, m_bstrSectionGLN);
    DATE date = ScenarioNow();
    Service(&R::AddServiceEx, input, L"00.0010", L"", -1.0, 2, date, 0, 0, NextRecord(), 0.97, 0.97, 0.0, 0, L"Remark");
    Service(&R::AddServiceEx, input, L"00.2550", L"00.0010", -1.0, 2, date, 0, 0, NextRecord(), 0.97, 0.97, 0.0, 0, L"");
}

// ---------------------------------------------------------------- the other blocks

void CInvoice410Sample::AddLabServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    int test = m_variant.test;
    // Tests 05 and 06 date the analysis 10 days back. The shift comes before the code is chosen,
    // because the code depends on the date of the service and not on today.
    DATE date = ScenarioNow() - (test == 5 || test == 6 ? 10.0 : 0.0);
    // Before kLabTariffSwitch the code is 8006.00, from that day on 1020.00. Test 05 sends it with
    // quantity -1.0.
    Service(&R::AddLabService, date < kLabTariffSwitch ? L"8006.00" : L"1020.00", test == 5 ? -1.0 : 1.0, 1, date,
            m_bstrProviderGLN, m_bstrResponsibleGLN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddLabServices01(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = ScenarioNow() - 10.0;
    // One flag chooses both codes, so the two analyses come from the same tariff: 8006.00 with
    // 9116.01, or 1020.00 with 3094.00.
    bool older = date < kLabTariffSwitch;
    for (const wchar_t* code : {older ? L"8006.00" : L"1020.00", older ? L"9116.01" : L"3094.00"})
        Service(&R::AddLabService, code, 1.0, 1, date, m_bstrProviderGLN, m_bstrResponsibleGLN, L"", 0.0, 0.0, 1.0, 0.0,
                0.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddLabServices02(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = ScenarioNow();
    // A date equal to the switch date counts as new, the same boundary as in the other two
    // laboratory blocks.
    bool newer = date >= kLabTariffSwitch;
    // Each pair holds the old code first and the new one second. The loop below reads column 1 for
    // a new date and column 0 for an old one, so the order within a pair matters.
    static const wchar_t* const kCodes[][2] = {
        {L"8006.00", L"1020.00"}, {L"9116.01", L"3094.00"}, {L"8535.04", L"1686.00"}, {L"8535.05", L"1687.00"}};
    for (const auto& code : kCodes)
        Service(&R::AddLabService, code[newer ? 1 : 0], 1.0, 1, date, m_bstrProviderGLN, m_bstrResponsibleGLN, L"", 0.0,
                0.0, 1.0, 0.0, 0.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddDrugServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    int test = m_variant.test;
    // Three days back in tests 05 and 06, otherwise now.
    DATE date = ScenarioNow() - (test == 5 || test == 6 ? 3.0 : 0.0);
    // Passed twice in the call below, as the unit value and again as the amount. That fits because
    // the factors are 1.0 and test 03, the one with a value other than 0, has quantity 1: 1 x 9.0
    // = 9.0.
    double unit = test == 3 ? 9.0 : 0.0;
    Service(&R::AddDrugService, 402, L"7680536680544", test == 5 ? -1.0 : 1.0, 1, date, m_bstrProviderGLN,
            m_bstrResponsibleGLN, L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", unit, 1.0, 1.0, unit, test == 1 ? 2.0 : 1.0,
            0, test == 6 ? L"Korrekter Pharmacode!" : L"", test == 3 ? 1 : 0, NextRecord());
}

void CInvoice410Sample::AddMigelServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    int test = m_variant.test;
    // Three days ahead except in test 04, still before the end of the treatment that Run sets 5
    // days ahead.
    DATE date = ScenarioNow() + (test == 4 ? 0.0 : 3.0);
    Service(&R::AddMigelService, 452, L"01.01.01.00.1", test == 5 ? -1.0 : 1.0, 1, date, m_bstrProviderGLN,
            m_bstrResponsibleGLN, L"Milchpumpe, handgetrieben, Kauf", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddMigelServices03(LONG lSwitch) {
    if (lSwitch < 0) return;
    // Differs from the common block in its position code, in being dated now, and in its
    // physicians: the fourth number performs the service and a fixed number is responsible.
    Service(&R::AddMigelService, 452, L"05.04.05.00.1", 1.0, 1, ScenarioNow(), m_bstrFourthGLN, L"7634567892222",
            L"Milchpumpe, handgetrieben, Kauf", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddPhysioServices01(LONG lSwitch) {
    if (lSwitch < 0) return;
    // The provider performs the service, but the responsible number is a fixed one and not the
    // member that the other blocks of test 01 use.
    Service(&R::AddPhysioService, L"7320", 1.0, 1, ScenarioNow(), m_bstrProviderGLN, L"7634567892222", L"", 0.0, 1.0,
            1.0, 0.0, 1.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddPhysioServices03(LONG lSwitch) {
    if (lSwitch < 0) return;
    // Read once before the loop, so both positions carry exactly the same date.
    DATE date = ScenarioNow();
    for (const wchar_t* code : {L"7301", L"7350"})
        Service(&R::AddPhysioService, code, 1.0, 1, date, m_bstrFourthGLN, L"7634567892222", L"", 0.0, 1.0, 1.0, 0.0,
                1.0, 0, L"", 0, NextRecord());
}

void CInvoice410Sample::AddUnclassifiedServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    // Test 05 reverses the record. Quantity and amount must change sign together: -1 x 10.0 x 0.95
    // = -9.5, against 9.5 in the other tests. The unit value stays positive.
    bool storno = m_variant.test == 5;
    Service(&R::AddUnclassifiedService, L"999", L"01.11", L"", storno ? -1.0 : 1.0, 1, ScenarioNow(),
            m_bstrProviderGLN, m_bstrResponsibleGLN, L"Unclassified Record", 10.0, 0.95, 1.0, storno ? -9.5 : 9.5, 0.0,
            0, L"Remark", L"ContractName", 0, NextRecord());
}

void CInvoice410Sample::AddUnclassifiedServices01(LONG lSwitch) {
    if (lSwitch < 0) return;
    // Unlike the common block this position names a reference, 01.11. The amount is given as a
    // finished number, 10.0 x 0.95 = 9.5, so a change of value or factor needs a new amount.
    Service(&R::AddUnclassifiedService, L"998", L"01.11.01", L"01.11", 1.0, 1, ScenarioNow(), m_bstrProviderGLN,
            m_bstrResponsibleGLN, L"Unclassified Record", 10.0, 0.95, 1.0, 9.5, 0.0, 0, L"Remark", L"SWOT", 0,
            NextRecord());
}

void CInvoice410Sample::AddDentalServices01(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = ScenarioNow();
    // Holds what differs between the dental positions. The loop supplies the physicians, the
    // session, the date and the record number, which are alike for all rows.
    struct Row {
        const wchar_t *tariff, *code, *reference;
        double quantity;
        const wchar_t* text;
        double unit, unitFactor, externalFactor;
        const wchar_t* remark;
    };
    // The order of the rows matters for the references: 865 refers to 4025 and 964 refers to 865,
    // so each follows the position it names.
    static const Row kRows[] = {
        {L"322", L"4001", L"", 1.0, L"Befundaufnahme bei Recallpatienten", 14.0, 3.7, 1.0, L""},
        {L"322", L"4065", L"", 1.0, L"Infiltrationsanästhesie", 11.0, 3.7, 1.0, L""},
        {L"322", L"4581", L"", 1.0, L"Dentinvorbehandlung und Anbringen des Dentinhaftvermittlers", 4.5, 3.7, 1.0, L""},
        {L"322", L"4580", L"", 1.0, L"Schmelzätzung und Anbringen des Haftvermittlers", 5.5, 3.7, 1.0, L""},
        {L"322", L"4543", L"", 1.0, L"Molar, zweiflächig", 52.0, 3.7, 1.0, L""},
        {L"322", L"4107", L"", 1.0, L"Auftragen von F-Gelée oder 1% F-Lösung, pro Gebiss", 3.0, 3.7, 1.0, L""},
        {L"322", L"4025", L"", 2.0,
         L"Zeitaufwand pro 5 Minuten für Leistungen, die keiner Analogieziffer zugeordnet werden können", 9.0, 3.7, 0.0,
         L"Garantie-Leistung ohne Verrechnung"},
        {L"323", L"865", L"4025", 1.0, L"Eine einfache Schraube einbauen", 11.3, 5.55, 0.0,
         L"Garantie-Leistung ohne Verrechnung"},
        {L"323", L"964", L"865", 1.0, L"CM-Stift Nr. 1", 34.9, 1.0, 1.0, L"Materialposition"},
    };
    // The first row gives 1 x 14.0 x 3.7 x 1.0, about 51.8. The rows for 4025 and 865 have an
    // external factor of 0.0, so their amount is 0 while their unit values still appear; these are
    // the guarantee services.
    for (const Row& row : kRows) {
        // The amount is the double product, as the core receives it.
        double amount = row.quantity * row.unit * row.unitFactor * row.externalFactor;
        Service(&R::AddDentalService, row.tariff, row.code, row.reference, row.quantity, 1, date, m_bstrProviderGLN,
                m_bstrResponsibleGLN, row.text, row.unit, row.unitFactor, row.externalFactor, amount, 1.0, 2, row.remark,
                0, NextRecord());
    }
}

void CInvoice410Sample::AddExpressFee02(LONG lSwitch) {
    if (lSwitch < 0) return;
    // Quantity and factors are 1.0, so the amount equals the unit value of 10.0. As a tail step of
    // test 02 it is added whichever validators are installed.
    Service(&R::AddUnclassifiedService, L"999", L"999.1", L"", 1.0, 1, ScenarioNow(), m_bstrProviderGLN,
            m_bstrResponsibleGLN, L"Standardgebühr für Expressbehandlung", 10.0, 1.0, 1.0, 10.0, 0.0, 2,
            L"Expresszustellung durch Post", L"Labor-eigene Gebühr", 0, NextRecord());
}

void CInvoice410Sample::AddSvotServices04(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = ScenarioNow();
    // Only code, text and unit value differ between the two positions; the loop fills in the rest.
    static const struct {
        const wchar_t *code, *text;
        double unit;
    } kPositions[] = {{L"520.10", L"Spezialschuhe für Einlagen: Halbschuhe", 350.0},
                      {L"650.20", L"Schuhabgabe und Beratung: Schwieriger Fall", 27.0}};
    for (const auto& p : kPositions)
        Service(&R::AddUnclassifiedService, L"327", p.code, L"", 1.0, 1, date, m_bstrProviderGLN, m_bstrResponsibleGLN,
                p.text, p.unit, 1.0, 1.0, p.unit, 0.0, 0, L"", L"SVOT", 0, NextRecord());
}

}  // namespace rechnova::testprog
