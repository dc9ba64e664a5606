// The 4.30 tests 05 to 09: one call sequence (test 05's) and the values by
// which the tests differ.
#include "scenarios/invoice430.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest430;
using I = IServiceExInput430;

// The reminder letters, RTF fragments without header.
const wchar_t kReminderLetter[] =
    L"Gemäss unseren Unterlagen ist eine {\\b\\i Rechnung} {\\ul zur Zahlung fällig}.{\\par}{\\par}"
    L"Bitte prüfen Sie den noch ausstehenden Rechnungsbetrag und überweisen Sie ihn gegebenenfalls innerhalb der "
    L"nächsten Tage. Sollte sich Ihre Zahlung mit der heutigen Mahnung kreuzen, betrachten Sie dieses Schreiben bitte "
    L"als erledigt. Dank.{\\par}";
// Goes with test 07, which sends an invoice and a reminder in one storno request; test 06 uses the
// letter above.
const wchar_t kCancellationLetter[] =
    L"Sehr geehrter Herr Muster{\\par} {\\par}Gemäss unserer telefonischen Besprechung haben wir die erstellte Mahnung "
    L"storniert. Sie können die Mahnung nun als erledigt betrachten.{\\par}";

using V = CInvoice430Sample;

}  // namespace

// The values of each test, as differences from test 05.
static const CInvoice430Sample::Variant kTest05 = {
    "Invoice430_05", true, 0, 0, 1, 1, true, V::InvoiceStep::Invoice, true,
    {0, 0, 0, 0, 0, 0, 0}, V::AmbulantBlock::Family, V::LabBlock::WithParameters, 1.0};
// The initialisers are positional, so a new member in Variant has to be added at the same place in
// all five tables. This test sends a reminder without SetInvoice, and its provider is the
// physician.
static const CInvoice430Sample::Variant kTest06 = {
    "Invoice430_06", false, 0, 0, 1, 1, true, V::InvoiceStep::Reminder, false,
    {0, 0, 0, 0, 0, 0, 0}, V::AmbulantBlock::Family, V::LabBlock::Family, 1.0};
// The storno flag is combined with both steps, so SetInvoice and SetReminder are both called, in
// that order.
static const CInvoice430Sample::Variant kTest07 = {
    "Invoice430_07", true, 0, 0, 1, 1, true, V::InvoiceStep::InvoiceAndReminder, false,
    {0, 0, 0, 0, 0, 0, 0}, V::AmbulantBlock::Family, V::LabBlock::Family, 1.0};
// The -1 entries switch off laboratory, devices, physiotherapy and other services. What remains is
// the ambulant block and the drug, both booked with quantity -1.
static const CInvoice430Sample::Variant kTest08 = {
    "Invoice430_08", false, 1, 0, 1, 1, true, V::InvoiceStep::None, false,
    {0, 0, -1, 0, -1, -1, -1}, V::AmbulantBlock::Credit, V::LabBlock::Family, -1.0};
// The laboratory is the one block that books here. There is no credit reference and neither an
// invoice nor a reminder step.
static const CInvoice430Sample::Variant kTest09 = {
    "Invoice430_09", false, 1, 1, 1024, 4, false, V::InvoiceStep::None, false,
    {-1, 0, 0, -1, -1, -1, -1}, V::AmbulantBlock::Positive, V::LabBlock::ThreeRecords, 1.0};

// The base keeps a reference to the variant, not a copy. The tables must therefore be static
// objects that outlive the samples; a temporary would leave the reference dangling.
CInvoice430_05::CInvoice430_05(ScenarioHost& h, IUnknown* m, bool p) : CInvoice430Sample(h, m, p, kTest05) {}
CInvoice430_06::CInvoice430_06(ScenarioHost& h, IUnknown* m, bool p) : CInvoice430Sample(h, m, p, kTest06) {}
CInvoice430_07::CInvoice430_07(ScenarioHost& h, IUnknown* m, bool p) : CInvoice430Sample(h, m, p, kTest07) {}
CInvoice430_08::CInvoice430_08(ScenarioHost& h, IUnknown* m, bool p) : CInvoice430Sample(h, m, p, kTest08) {}
CInvoice430_09::CInvoice430_09(ScenarioHost& h, IUnknown* m, bool p) : CInvoice430Sample(h, m, p, kTest09) {}

// Puts the variant's values over the base defaults, so the base call must stay first.
LONG CInvoice430Sample::InitParties() {
    LONG result = CInvoiceBase430::InitParties();
    m_bstrSenderGLN = L"7601009900013";
    m_bstrIntermediateGLN = L"";
    m_bstrRecipientGLN = L"7634567890000";
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eSex = 0;
    m_eCanton = 6;
    m_eLaw = m_variant.law;
    m_eTreatmentType = 0;
    m_eRole = m_variant.role;
    m_ePlace = m_variant.place;
    m_bstrRoleTitle = L"";
    m_eTiersMode = m_variant.tiersMode;
    // Set for tests 05 and 07; for the others the base value stays. Run reads this field, not the
    // variant, to decide on the storno request.
    if (m_variant.storno) m_eIsStorno = 1;
    return result;
}

// The common sequence is storno request, processing, credit reference, invoice or reminder,
// practice and services; the variant decides which of the optional steps take place.
LONG CInvoice430Sample::Run(LONG mode) {
    return RunOlderSample(*this, m_variant.sourceName, mode, [&] {
        if (m_eIsStorno == 1)
            call.Checked(m_spRequest, &R::SetRequest, m_eRole, m_ePlace, m_bstrRoleTitle, m_eIsStorno, m_eIsCopy,
                         L"Lorem ipsum per nostra mi\n\rfune torectum mi konstradiloru...");
        call.Checked(m_spRequest, &R::SetProcessing, 1, 0, L"69");
        if (m_variant.credit) SetCreditReference(call, m_spRequest, m_dDateBegin);
        // With None, as in tests 08 and 09, none of the three conditions below holds and neither
        // SetInvoice nor SetReminder is called here.
        InvoiceStep step = m_variant.invoiceStep;
        if (step == InvoiceStep::Invoice || step == InvoiceStep::InvoiceAndReminder)
            call.Checked(m_spRequest, &R::SetInvoice, L"invoiceID200001001", m_dDateEnd, DateToTimestamp(m_dDateEnd),
                         L"patID1456");
        if (step == InvoiceStep::Reminder)
            call.Checked(m_spRequest, &R::SetReminder, L"2009.10.001", m_dDateEnd + 3.0, 0, 1, kReminderLetter, 5.0);
        if (step == InvoiceStep::InvoiceAndReminder) {
            // Held in one variable so that the date and the timestamp made from it agree. It lies
            // three days after the end of the treatment, as in the plain reminder step, which
            // passes 0 as timestamp.
            DATE reminderDate = m_dDateEnd + 3.0;
            call.Checked(m_spRequest, &R::SetReminder, L"2009.10.001", reminderDate, DateToTimestamp(reminderDate), 1,
                         kCancellationLetter, 5.0);
        }
        // One flag selects both the person and the specialty, so the two cannot drift apart. It is
        // set in test 05.
        SetPractice(m_eTiersMode, L"CHE-123.456.789", PractitionerOf(m_variant.dentist), m_bstrProviderGLN,
                    m_variant.dentist ? L"SSO" : L"FMH Innere Medizin");
        AddServices();
    });
}

// The switch values are read by index: 0 for ambulant, then 2 to 6. Index 1 belongs to
// regionChecker, which has no block. The callbacks capture the local pointer by reference and must
// run before this method returns.
void CInvoice430Sample::AddServices() {
    const LONG* enable = m_variant.enable;
    RunGate(*m_pDialog, m_variant.sourceName,
            {{"ambulantChecker", [&] { AddTarmedServices(enable[0]); }},
             {"regionChecker", nullptr},
             {"assayChecker", [&] { AddLabServices(enable[2]); }},
             {"pharmaChecker", [&] { AddDrugServices(enable[3]); }},
             {"deviceChecker", [&] { AddMigelServices(enable[4]); }},
             {"therapyChecker", [&] { AddPhysioServices(enable[5]); }},
             {nullptr, [&] { AddMiscServices(enable[6]); }}});
}

// These records are dated with ScenarioNow, unlike the other blocks, which count back from the end
// of the treatment. The Credit and Positive variants make a single consultation call, with
// quantity -1 or 1, and return before dignity and section are added.
void CInvoice430Sample::AddTarmedServices(LONG enable) {
    if (enable < 0) return;
    ComPtr<I> input = NewServiceInput();
    DATE now = ScenarioNow();
    if (m_variant.ambulant != AmbulantBlock::Family) {
        // The credit advice books every position with the negative quantity.
        AddConsultation(call, m_spRequest, input, now, 0.92, 0.92, 1, L"Remark", 1,
                        m_variant.ambulant == AmbulantBlock::Credit ? -1.0 : 1.0);
        return;
    }
    call.Checked(input, &I::AddDignity, m_bstrResponsibleGLN, L"0011");
    call.Checked(input, &I::AddSection, m_bstrSectionGLN, L"0049");
    // 24.2680 comes first because the two records after it refer to it.
    static const wchar_t* const kRecords[][2] = {{L"24.2680", L""}, {L"35.0010", L"24.2680"}, {L"35.0020", L"24.2680"}};
    LONG id = -1;
    for (const auto& record : kRecords)
        call.Checked(m_spRequest, &R::AddServiceEx, input, L"001", record[0], record[1], 1.0, 1, now, 1, 0, 0.92, 0.92,
                     0.0, 0, L"", L"", 0, &id);
}

// Test 05 is the one that sets the laboratory parameters first, and a failure there does not stop
// the bookings.
void CInvoice430Sample::AddLabServices(LONG enable) {
    if (enable < 0) return;
    DATE date = m_dDateEnd - 10.0;
    if (m_variant.lab == LabBlock::WithParameters) (void)AddLabParameters(date, m_variant.sourceName);
    bool newer = date >= kLabTariffSwitch;
    const wchar_t* tariff = newer ? L"317" : L"316";
    // Test 09's block books three records, "8006.00" each before the switch date.
    const bool three = m_variant.lab == LabBlock::ThreeRecords;
    // The third code is used by test 09 alone. Before the switch date that test books 8006.00
    // three times, from that date on 1020.00, 3094.00 and 4700.00. The other tests take the first
    // two entries, for example 8006.00 and 9116.01 under tariff 316.
    const wchar_t* codes[3] = {newer ? L"1020.00" : L"8006.00",
                               newer ? L"3094.00" : (three ? L"8006.00" : L"9116.01"),
                               newer ? L"4700.00" : L"8006.00"};
    LONG id = -1;
    for (int i = 0; i < (three ? 3 : 2); ++i)
        call.Checked(m_spRequest, &R::AddService, tariff, codes[i], L"", 1.0, 1, date, m_bstrProviderGLN,
                     m_bstrResponsibleGLN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
}

// The quantity comes from the variant: -1 in the credit advice of test 08, otherwise 1. The VAT
// rate is that of kind 2 for the service date.
void CInvoice430Sample::AddDrugServices(LONG enable) {
    if (enable < 0) return;
    DATE date = m_dDateEnd - 10.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"402", L"7680536680544", L"", m_variant.drugQuantity, 1, date,
                 m_bstrProviderGLN, m_bstrResponsibleGLN, L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", 0.0, 0.0, 1.0, 0.0,
                 GetVatRate(date, 2), 0, L"", L"", 0, 1, &id);
}

// Dated nine days before the end, one day later than the laboratory, drug and physiotherapy
// records.
void CInvoice430Sample::AddMigelServices(LONG enable) {
    if (enable < 0) return;
    DATE date = m_dDateEnd - 9.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"452", L"01.01.01.00.1", L"", 1.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"Milchpumpe, handgetrieben, Kauf", 0.0, 0.0, 1.0, 0.0, GetVatRate(date, 1), 0,
                 L"", L"", 0, 0, &id);
}

// Books in tests 05 to 07; tests 08 and 09 pass -1 and return at the first line.
void CInvoice430Sample::AddPhysioServices(LONG enable) {
    if (enable < 0) return;
    DATE date = m_dDateEnd - 10.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"311", L"7320", L"", 1.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"", 0.0, 1.0, 1.0, 0.0, GetVatRate(date, 1), 0, L"", L"", 0, 0, &id);
}

// The position has no code and is described by its text. Its price is 1 x 8.0 x 1.0 x 1.0 = 8.0,
// with a VAT rate of 0.0.
void CInvoice430Sample::AddMiscServices(LONG enable) {
    if (enable < 0) return;
    DATE date = m_dDateEnd - 10.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"999", L"", L"", 1.0, 1, date, m_bstrProviderGLN, m_bstrResponsibleGLN,
                 L"Parkplatzgebuehr", 8.0, 1.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
}

}  // namespace rechnova::testprog
