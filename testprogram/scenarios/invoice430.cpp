// The 4.30 sample invoices physician, hospital, pharmacist and dentist.
#include "scenarios/invoice430.h"

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest430;
using A = IAddress430;
using I = IServiceExInput430;

// The sender, intermediate and recipient of the samples 01, 03 and 04.
void SetPracticeTransport(std::wstring& from, std::wstring& via, std::wstring& to) {
    // All three strings are assigned, so nothing that the base InitParties put there survives;
    // callers therefore call this after the base method.
    from = L"7601009900013";
    via = L"";
    to = L"7634567890000";
}

}  // namespace

// ================================================================ 430_01 physician

LONG CInvoice430_01::InitParties() {
    // The base call has to come first: it fills the record with defaults and would overwrite the
    // values below if it came later. StartRequest runs InitParties before it prepares the request,
    // so what is set here is in place by then. The base result is passed on unchanged.
    LONG result = CInvoiceBase430::InitParties();
    SetPracticeTransport(m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN);
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eSex = 0;
    m_eModus = 0;
    m_eCanton = 6;
    m_eLaw = 0;
    m_eTreatmentType = 0;
    m_eRole = 1;
    m_ePlace = 1;
    m_bstrRoleTitle = L"";
    m_eEsrType = 0;
    m_eTiersMode = 0;
    return result;
}

// The lambda holds what this sample adds to the common run and is handed to RunOlderSample with
// the generation attributes. The order is processing data, credit reference, practice data and
// then the service blocks.
LONG CInvoice430_01::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice430_01", lGenerationAttributes, [&] {
        call.Checked(m_spRequest, &R::SetProcessing, 1, 0, L"69");
        SetCreditReference(call, m_spRequest, m_dDateBegin);
        SetPractice(m_eTiersMode, L"CHE-105.555.123", PractitionerOf(false), m_bstrProviderGLN, L"FMH Innere Medizin");
        AddServices();
    });
}

// The zeros are the switch values of the blocks; a negative number here would make a block return
// without booking anything. The callbacks use this object's request, so they must run while the
// sample is alive.
void CInvoice430_01::AddServices() {
    RunPhysicianGate(*m_pDialog, "Invoice430_01", [&] { AddTarmedServices(0); }, [&] { AddLabServices(0); },
                     [&] { AddDrugServices(0); }, [&] { AddPhysioServices(0); });
}

// One service input serves all calls of this block, so the physician, patient and treatment data
// that NewServiceInput puts in are shared. The dates count from the start of the treatment:
// consultations on day 0, 6 and 8, and two single records on day 1.
void CInvoice430_01::AddTarmedServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    ComPtr<I> input = NewServiceInput();
    DATE date = m_dDateBegin;
    // Dignity and section are added to the input before the first record is booked with it,
    // because the same input goes along with all later calls.
    call.Checked(input, &I::AddDignity, m_bstrResponsibleGLN, L"0011");
    call.Checked(input, &I::AddSection, m_bstrSectionGLN, L"0049");
    AddConsultation(call, m_spRequest, input, date, 0.89, 0.89, 1,
                    L"An optional comment line per service record, that might be longer than 1 line", 1);
    // A DATE counts in days, so adding 1.0 gives the same time on the following day.
    DATE next = date + 1.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddServiceEx, input, L"001", L"24.2680", L"", 1.0, 1, next, 1, 0, 0.89, 0.89, 0.0, 0,
                 L"", L"", 0, &id);
    // The second code string refers to 24.2680, the record booked just before. Keep this order, so
    // that the position referred to is already in the request.
    call.Checked(m_spRequest, &R::AddServiceEx, input, L"001", L"35.0010", L"24.2680", 1.0, 1, next, 1, 0, 0.89, 0.89,
                 0.0, 0, L"", L"", 0, &id);
    AddConsultation(call, m_spRequest, input, date + 6.0, 0.89, 0.89, 1, L"", 1);
    AddConsultation(call, m_spRequest, input, date + 8.0, 0.89, 0.89, 1, L"", 1);
}

// Books two analyses dated ten days before the end of the treatment. The result of
// AddLabParameters is dropped on purpose with the void cast: the analyses are tried even if the
// parameters could not be set.
void CInvoice430_01::AddLabServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 10.0;
    (void)AddLabParameters(date, "Invoice430_01");
    // The service date decides the tariff, and the switch date itself already counts as newer.
    // From that day on tariff 317 with 1020.00 and 3094.00 is booked, before it tariff 316 with
    // 8006.00 and 9116.01. Tariff and codes must change together, which is why they hang on one
    // flag.
    bool newer = date >= kLabTariffSwitch;
    LONG id = -1;
    for (const wchar_t* code : {newer ? L"1020.00" : L"8006.00", newer ? L"3094.00" : L"9116.01"})
        call.Checked(m_spRequest, &R::AddService, newer ? L"317" : L"316", code, L"", 1.0, 1, date, m_bstrProviderGLN,
                     m_bstrResponsibleGLN, L"", 0.0, 0.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &id);
}

// Both drugs go out under tariff 402 with quantity 1 and unit price 0.0. The VAT rate is looked up
// for the service date with kind 2, so a changed date can change the rate. The last number before
// the id is 1 here, while the laboratory and physiotherapy blocks pass 0.
void CInvoice430_01::AddDrugServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 10.0;
    static const wchar_t* const kDrugs[][2] = {{L"7680536680544", L"Acyclovir Mepha: Tabl 800 mg, 35 Stk"},
                                              {L"7680573380018", L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk"}};
    LONG id = -1;
    for (const auto& drug : kDrugs)
        call.Checked(m_spRequest, &R::AddService, L"402", drug[0], L"", 1.0, 1, date, m_bstrProviderGLN,
                     m_bstrResponsibleGLN, drug[1], 0.0, 0.0, 1.0, 0.0, GetVatRate(date, 2), 0, L"", L"", 0, 1, &id);
}

// Dated eight days before the end, not ten as in the laboratory and drug blocks. The VAT rate is
// that of kind 1 for this date.
void CInvoice430_01::AddPhysioServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 8.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"311", L"7320", L"", 1.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"", 0.0, 1.0, 1.0, 0.0, GetVatRate(date, 1), 0, L"", L"", 0, 0, &id);
}

// ================================================================ 430_02 hospital

LONG CInvoice430_02::InitParties() {
    LONG result = CInvoiceBase430::InitParties();
    // The transport GLNs are set one by one because this sample has an intermediate of its own;
    // sender and recipient equal those of SetPracticeTransport.
    m_bstrSenderGLN = L"7601009900013";
    m_bstrIntermediateGLN = L"2000012345678";
    m_bstrRecipientGLN = L"7634567890000";
    m_eModus = 0;
    m_eCanton = 6;
    m_eSex = 0;
    m_eLaw = 0;
    m_eTreatmentType = 1;
    m_eTreatmentReason = 2;
    m_eRole = 128;
    m_ePlace = 2;
    m_bstrRoleTitle = L"";
    m_eTiersMode = 1;
    // Fixed dates replace the base's treatment period. The order matters, since each date is
    // derived from the one before: the end is 15 January 2013, the start eight days earlier is 7
    // January, and the birth date equals the start, which fits the newborn case booked in
    // AddDrgServices.
    m_dDateEnd = ScenarioDate(2013, 1, 15);
    m_dDateBegin = m_dDateEnd - 8.0;
    m_dBirthdate = m_dDateBegin;
    return result;
}

// SetPractice is not used here: tiers, provider, treatment and the single diagnosis are set by
// separate calls. The hospital data depend on the path: in process the date passed is the start
// plus 0.3 days, which is 07:12 on 7 January 2013, otherwise the plain start date.
LONG CInvoice430_02::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice430_02", lGenerationAttributes, [&] {
        call.Checked(m_spRequest, &R::SetInvoice, L"212_01:001", ScenarioNow(), 0, L"patID_1456");
        call.Checked(m_spRequest, &R::SetTiers, m_eTiersMode, L"CHE-105.555.123", 0.0);
        // The address object is created by the request itself and is filled before SetProvider
        // receives it.
        ComPtr<A> address;
        com_check(Need(m_spRequest)->get_CreateAddress(address.put()));
        Fill(call, address, {{}, {L"Spital im Park", L"Abteilung Gynäkologie", L""},
                             {L"Spitalgasse 17b5", L"", L"4000", L"Basel", L"BS", L""},
                             {L"555 01 00", L"061", L"", L""}, {L"555 01 10", L"061", L"", L""}, {L"", L""}});
        call.Checked(m_spRequest, &R::SetProvider, m_bstrProviderGLN, L"P-1234-56", L"42042", L"", address);
        // Repeats the value from InitParties right before its use, so a change made in InitParties
        // alone does not reach SetTreatment.
        m_eTreatmentReason = 2;
        call.Checked(m_spRequest, &R::SetTreatment, m_dDateBegin, m_dDateEnd, m_eCanton, m_eTreatmentReason);
        // The two paths pass their own hospital data.
        call.Checked(m_spRequest, &R::SetXtraHospital, m_eTreatmentType,
                     m_bInProcess ? m_dDateBegin + 0.3 : m_dDateBegin, 6, 0, 1, 0, L"M00", m_bInProcess ? 0 : 1, 1, 1);
        // The text follows the dialog's language, while the code stays the same.
        call.Checked(m_spRequest, &R::AddDiagnosis, 0, L"J18.9", PneumoniaText(m_pDialog->GetLanguageId()));
        AddServices();
    });
}

void CInvoice430_02::AddServices() { RunHospitalGate(*m_pDialog, "Invoice430_02", [&] { AddDrgServices(0); }); }

// Books two records on the last day of the stay. The first is P67A on both paths, but in process
// it has no description, an amount of 0.0 and a remark, whereas the other path sends the full
// description and the amount 5282.79. Keep the two calls apart when changing one of them.
void CInvoice430_02::AddDrgServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    LONG id = -1;
    if (m_bInProcess)
        call.Checked(m_spRequest, &R::AddService, L"010", L"P67A", L"", 1.0, 1, m_dDateEnd, m_bstrProviderGLN,
                     m_bstrResponsibleGLN, L"", 0.0, 6000.0, 1.0, 0.0, 0.0, 0, L"canton - kvg splitting", L"", 0, 0, &id);
    else
        call.Checked(m_spRequest, &R::AddService, L"010", L"P67A", L"", 1.0, 1, m_dDateEnd, m_bstrProviderGLN,
                     m_bstrResponsibleGLN,
                     L"Neugeborenes, Aufnahmegewicht > 2499 g ohne signifikante OR-Prozedur, ohne Beatmung > 95 "
                     L"Stunden, mit mehreren schweren Problemen",
                     0.0, 6000.0, 1.0, 5282.79, 0.0, 0, L"", L"", 0, 0, &id);
    // This record is the same on both paths; its text alone depends on the dialog's language.
    call.Checked(m_spRequest, &R::AddService, L"012", L"01.00.ANQ", L"", 1.0, 1, m_dDateEnd, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, AnqText(m_pDialog->GetLanguageId()), 2.55, 1.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0,
                 &id);
}

// ================================================================ 430_03 pharmacist

LONG CInvoice430_03::InitParties() {
    // Fields not assigned here, such as the treatment type and the ESR type, keep what the base
    // InitParties gave them.
    LONG result = CInvoiceBase430::InitParties();
    m_eCanton = 6;
    m_eSex = 0;
    m_eLaw = 4;
    m_eRole = 256;
    m_ePlace = 1;
    m_bstrRoleTitle = L"Apotheke am Brunnen";
    m_eTiersMode = 1;
    SetPracticeTransport(m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN);
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    return result;
}

// The provider is written out here as a Party, since PractitionerOf supplies only the physician or
// the dentist.
LONG CInvoice430_03::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice430_03", lGenerationAttributes, [&] {
        SetCreditReference(call, m_spRequest, m_dDateBegin);
        SetPractice(m_eTiersMode, L"",
                    {{}, {L"Apotheke zum Brunnen", L"", L""},
                     {L"Apothekerallee 17C", L"", L"4000", L"Basel", L"BS", L""},
                     {L"555 01 00", L"061", L"", L""}, {L"555 01 10", L"061", L"", L""}, {L"", L""}},
                    m_bstrProviderGLN, L"FMH Innere Medizin");
        AddServices();
    });
}

// The six checkers are listed in the same order as in the dentist sample; a nullptr in second
// place means that the checker has no service block here.
void CInvoice430_03::AddServices() {
    RunGate(*m_pDialog, "Invoice430_03",
            {{"ambulantChecker", nullptr},
             {"regionChecker", nullptr},
             {"assayChecker", nullptr},
             {"pharmaChecker", [&] { AddPharmacyServices(0); }},
             {"deviceChecker", nullptr},
             {"therapyChecker", nullptr}});
}

void CInvoice430_03::AddPharmacyServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 10.0;
    // The id stays -1 when the drug is refused, so that the drug details name
    // no service and the core refuses them visibly.
    LONG drugId = -1;
    call.Checked(m_spRequest, &R::AddService, L"400", L"3790988", L"", 2.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"Lansoprazol Mepha Kapseln 30mg 14Stk", 0.0, 0.0, 1.0, 0.0, GetVatRate(date, 1), 0,
                 L"", L"", 0, 0, &drugId);
    // Must follow the drug's AddService call, because it attaches the details through the id which
    // that call returned.
    call.Checked(m_spRequest, &R::SetXtraDrug, drugId, 1, L"B", 1, 1, 0);
    // A separate variable, so that the following calls do not overwrite drugId.
    LONG id = -1;
    // The reference string starts with 3790988, the code of the drug booked above. The amount
    // matches the other values: 2 x 15.7 x 1.08 x 0.4 = 13.5648, passed as 13.56.
    call.Checked(m_spRequest, &R::AddService, L"570", L"2030.00", L"3790988#1691609", 2.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"SUB Agopton 30 Kapseln 30 mg", 15.7, 1.08, 0.4, 13.56, 0.0, 0, L"", L"", 1, 0,
                 &id);
    // The quantity -1 turns the contribution into a deduction: -1 x 41.1 x 1.0 x 0.025 = -1.0275.
    // The amount argument itself is 0.0.
    call.Checked(m_spRequest, &R::AddService, L"405", L"5940.00", L"", -1.0, 1, date, m_bstrProviderGLN,
                 m_bstrResponsibleGLN, L"KSB (Kostenstabilisierungsbeitrag)", 41.1, 1.0, 0.025, 0.0, 0.0, 0, L"", L"", 0,
                 0, &id);
}

// ================================================================ 430_04 dentist

LONG CInvoice430_04::InitParties() {
    LONG result = CInvoiceBase430::InitParties();
    SetPracticeTransport(m_bstrSenderGLN, m_bstrIntermediateGLN, m_bstrRecipientGLN);
    m_dBirthdate = ScenarioDate(1964, 2, 28);
    m_eCanton = 6;
    m_eSex = 0;
    m_eLaw = 5;
    m_eTreatmentType = 0;
    m_eRole = 512;
    m_ePlace = 1;
    m_bstrRoleTitle = L"";
    // Differs from the physician sample, which has 0 here.
    m_eEsrType = 4;
    m_eTiersMode = 0;
    return result;
}

// The tiers mode and the provider GLN are literals, so changing m_eTiersMode or m_bstrProviderGLN
// does not alter this call. The same GLN stands in both service blocks and has to be changed there
// as well.
LONG CInvoice430_04::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice430_04", lGenerationAttributes, [&] {
        SetCreditReference(call, m_spRequest, m_dDateBegin);
        SetPractice(0, L"555.321", PractitionerOf(true), L"7634567890111", L"FMH Innere Medizin");
        AddServices();
    });
}

// The dental block stands last and under no checker name, unlike the drug block, which is tied to
// pharmaChecker.
void CInvoice430_04::AddServices() {
    RunGate(*m_pDialog, "Invoice430_04",
            {{"ambulantChecker", nullptr},
             {"regionChecker", nullptr},
             {"assayChecker", nullptr},
             {"pharmaChecker", [&] { AddDrugServices(0); }},
             {"deviceChecker", nullptr},
             {"therapyChecker", nullptr},
             {nullptr, [&] { AddDentalServices(0); }}});
}

void CInvoice430_04::AddDrugServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 10.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"402", L"7680536680544", L"", 1.0, 1, date, L"7634567890111",
                 L"7634567890333", L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", 0.0, 0.0, 1.0, 0.0, GetVatRate(date, 2), 0,
                 L"", L"", 0, 1, &id);
}

// Books the rows of a constant table in order, all on one date ten days before the end of the
// treatment.
void CInvoice430_04::AddDentalServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = m_dDateEnd - 10.0;
    struct Row {
        const wchar_t *tariff, *code, *reference, *text;
        double quantity, unit, unitFactor, externalFactor;
        LONG vatKind;  // -1: the fixed rate 0.0
    };
    // The last two rows refer to code 4025 and so stand after its row. As an example, 4001
    // multiplies out to 1 x 14.0 x 3.7 x 1.0 = 51.8, while an external factor of 0.0, as in the
    // 4025 row, makes the product zero.
    static const Row kRows[] = {
        {L"322", L"4001", L"", L"Befundaufnahme bei Recallpatienten", 1.0, 14.0, 3.7, 1.0, 2},
        {L"322", L"4065", L"", L"Infiltrationsanästhesie", 1.0, 11.0, 3.7, 1.0, 1},
        {L"322", L"4581", L"", L"Dentinvorbehandlung und Anbringen des Dentinhaftvermittlers", 1.0, 4.5, 3.7, 1.0, -1},
        {L"322", L"4580", L"", L"Schmelzätzung und Anbringen des Haftvermittlers", 1.0, 5.5, 3.7, 1.0, 1},
        {L"322", L"4543", L"", L"Molar, zweiflächig", 1.0, 52.0, 3.7, 1.0, 1},
        {L"322", L"4107", L"", L"Auftragen von F-Gelée oder 1% F-Lösung, pro Gebiss", 1.0, 3.0, 3.7, 1.0, 1},
        {L"322", L"4025", L"",
         L"Zeitaufwand pro 5 Minuten für Leistungen, die keiner Analogieziffer zugeordnet werden können", 2.0, 9.0, 3.7,
         0.0, 1},
        {L"323", L"865", L"4025", L"Eine einfache Schraube einbauen", 1.0, 11.3, 5.55, 0.0, 1},
        {L"964", L"865", L"4025", L"CM-Stift Nr. 1", 1.0, 34.9, 5.55, 1.0, 1},
    };
    LONG id = -1;
    // A negative vatKind bypasses GetVatRate, as for code 4581; the other rows get the rate of
    // their kind for the service date.
    for (const Row& row : kRows)
        call.Checked(m_spRequest, &R::AddService, row.tariff, row.code, row.reference, row.quantity, 1, date,
                     L"7634567890111", L"7634567890333", row.text, row.unit, row.unitFactor, row.externalFactor, 0.0,
                     row.vatKind < 0 ? 0.0 : GetVatRate(date, row.vatKind), 0, L"", L"", 0, 0, &id);
}

}  // namespace rechnova::testprog
