// The 4.40 sample invoices physician, hospital and laboratory.
#include "scenarios/invoice440.h"

#include <cmath>

namespace rechnova::testprog {

namespace {

using R = IGeneralInvoiceRequest440;
using A = IAddress440;
using I = IServiceExInput440;


}  // namespace

// ================================================================ 440_01 physician

LONG CInvoice440_01::InitParties() {
    // The base runs first because the assignments below overwrite its defaults; calling it later
    // would undo them. Its result is only passed on, so the sample's values are set even when it
    // is not zero. Fields not assigned here, such as the treatment dates and the provider's EAN,
    // keep the base's values.
    LONG result = CInvoiceBase440::InitParties();
    bstrFromEAN = L"7601009900013";
    bstrViaEAN = L"";
    bstrToEAN = L"7634567890000";
    bstrRoleTitle = L"Gemeinschaftspraxis Musterdorf";
    eTreatmentCanton = 6;
    eModus = 0;
    dBirthdate = ScenarioDate(1964, 2, 28);
    eSexType = 0;
    eLawType = 0;
    eTreatmentType = 0;
    eRoleType = 1;
    ePlaceType = 1;
    eTiersMode = 0;
    eEsrType = 0;
    return result;
}

// The lambda holds the calls that belong to this sample alone; its order is parties, treatment,
// diagnoses, services. It captures by reference, so it may only be run while this method is still
// active.
LONG CInvoice440_01::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice440_01", lGenerationAttributes, [&] {
        // One address object serves provider, referrer and employer in turn. Each Fill must be
        // followed by the Set call of that party before the next Fill puts another party's data
        // into the object.
        ComPtr<A> address = StartPractice(L"");
        // The six groups are person, company, postal address, phone, fax and online. An empty pair
        // of braces gives that group no values: a person has no company group here, and the
        // employer below has no person group.
        Fill(call, address, {{L"Ärztin", L"Patricia", L"Frau", L"Dr. med.", L""},
                             {},
                             {L"Arztgasse 17b5", L"", L"4000", L"Basel", L"BS", L""},
                             {L"555 01 00", L"061", L"", L""},
                             {L"555 01 10", L"061", L"", L""},
                             {L"patricia.aerztin@praxis.example.org", L""}});
        call.Checked(m_spRequest, &R::SetProvider, bstrProviderEAN, L"P-1234-56", L"42042", L"FMH Innere Medizin",
                     address);
        Fill(call, address, kReferrer);
        call.Checked(m_spRequest, &R::SetReferrer, L"2034567890333", L"R-2345-67", L"", L"FMH Inner Medizin", address);
        Fill(call, address, {{},
                             {L"Arbeitgeber AG", L"R&D", L""},
                             {L"Arbeitsplatz 3-5", L"", L"4410", L"Liestal", L"BL", L""},
                             {},
                             {},
                             {}});
        call.Checked(m_spRequest, &R::SetEmployer, L"2034567890333", L"CHE105.555.123", address);
        call.Checked(m_spRequest, &R::SetTreatment, L"patID_1456", L"case12.005-3", dTreatmentBegin, dTreatmentEnd,
                     eTreatmentCanton, eTreatmentReason);
        call.Checked(m_spRequest, &R::AddDiagnosis, 2, L"A1", L"A1 Text");
        call.Checked(m_spRequest, &R::AddDiagnosis, 2, L"B2", L"");
        AddServices();
    });
}

// The callbacks go to the gate in the order ambulatory tariff, laboratory, drugs, physiotherapy.
// Each passes 0, which gets past the guard at the top of its block; a negative switch would make
// the block add nothing.
void CInvoice440_01::AddServices() {
    RunPhysicianGate(*pDialog, "Invoice440_01", [&] { AddTarmedServices(0); }, [&] { AddLabServices(0); },
                     [&] { AddDrugServices(0); }, [&] { AddPhysioServices(0); });
}

void CInvoice440_01::AddTarmedServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    ComPtr<I> input;
    // Physician, patient, treatment, external factors, dignity and section all have to be on this
    // input before the first service, because every service call below is given the same input
    // object.
    com_check(Need(m_spRequest)->get_CreateServiceExInput(input.put()));
    call.Checked(input, &I::SetPhysician, eMedicalRole, eBillingRole, bstrProviderEAN, bstrResponsibleEAN);
    call.Checked(input, &I::SetPatient, dBirthdate, eSexType);
    call.Checked(input, &I::SetTreatment, eTreatmentCanton, eLawType, eTreatmentType, eSettlement, bstrSectionEAN);
    com_check(Need(input)->put_ExternalFactor_MT(1.0));
    com_check(input->put_ExternalFactor_TT(1.0));
    call.Checked(input, &I::AddDignity, bstrResponsibleEAN, L"0011");
    call.Checked(input, &I::AddSection, bstrSectionEAN, L"0049");

    DATE date = dTreatmentBegin;
    AddConsultation(call, m_spRequest, input, date, 0.89, 0.89, 1,
                    L"An optional comment line per service record, that might be longer than 1 line", 1);
    // A DATE counts days, so adding 1.0 moves to the same time on the next day. The variable
    // itself is changed, which shifts the offsets of the later consultations too.
    date += 1.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddServiceEx, input, L"001", L"24.2680", L"", 1.0, 1, date, 1, 0, 0.89, 0.89, 0.0, 0,
                 L"", L"", 0, &id);
    // The third argument ties this position to 24.2680 by its tariff code, not by the id returned
    // above. Both positions therefore share the session and the date.
    call.Checked(m_spRequest, &R::AddServiceEx, input, L"001", L"35.0010", L"24.2680", 1.0, 1, date, 1, 0, 0.89, 0.89,
                 0.0, 0, L"", L"", 0, &id);
    // The offsets count from the date already moved by one day: the consultations fall on the
    // treatment's begin plus 6 and plus 8 days, after the first one on the day of the begin
    // itself.
    AddConsultation(call, m_spRequest, input, date + 5.0, 0.89, 0.89, 1, L"", 1);
    AddConsultation(call, m_spRequest, input, date + 7.0, 0.89, 0.89, 1, L"", 1);
}

void CInvoice440_01::AddLabServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    AddLabBlock("Invoice440_01", 0, false);
}

void CInvoice440_01::AddDrugServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = dTreatmentEnd - 10.0;
    // The remark carries the end date as a whole day number: a service date of 41275.5 gives
    // 41279.5, truncated to date_end='41279'. The cast to LONG matters, since to_wstring on a
    // double would write decimals.
    std::wstring remark = L"date_end='" + std::to_wstring(LONG(std::trunc(date + 4.0))) + L"'";
    // One rate serves both drugs because they share the date. A drug given its own date would need
    // its own lookup. Drugs ask for rate 2, the physiotherapy service below for rate 1.
    double vat = GetVatRate(date, 2);
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"402", L"7680536680544", L"", 1.0, 1, date, bstrProviderEAN,
                 bstrResponsibleEAN, L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", 0.0, 0.0, 1.0, 0.0, vat, 0, remark, L"", 0,
                 1, &id);
    call.Checked(m_spRequest, &R::AddService, L"402", L"7680573380018", L"", 1.0, 1, date, bstrProviderEAN,
                 bstrResponsibleEAN, L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk", 0.0, 0.0, 1.0, 0.0, vat, 0, L"", L"",
                 0, 1, &id);
}

void CInvoice440_01::AddPhysioServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    DATE date = dTreatmentEnd - 8.0;
    LONG id = -1;
    call.Checked(m_spRequest, &R::AddService, L"311", L"7320", L"", 1.0, 1, date, bstrProviderEAN, bstrResponsibleEAN,
                 L"", 0.0, 1.0, 1.0, 0.0, GetVatRate(date, 1), 0, L"", L"", 0, 0, &id);
}

// ================================================================ 440_02 hospital

LONG CInvoice440_02::InitParties() {
    // As in the physician sample, the base's defaults must be in place before the hospital's
    // values go over them.
    LONG result = CInvoiceBase440::InitParties();
    bstrFromEAN = L"7601009900013";
    bstrViaEAN = L"2000012345678";
    bstrToEAN = L"7634567890000";
    eModus = 0;
    eTreatmentCanton = 6;
    eLawType = 0;
    eSexType = 0;
    eTreatmentType = 1;
    eTreatmentReason = 2;
    eRoleType = 128;
    ePlaceType = 2;
    bstrRoleTitle = L"";
    eEsrType = 0;
    eTiersMode = 1;
    // The three dates build on each other and must stay in this order. The end is 15 January 2013
    // at 17:00; 8.4 days are 8 days, 9 hours and 36 minutes, so the begin is 7 January at 07:24.
    dTreatmentEnd = ScenarioDate(2013, 1, 15, 17, 0);
    dTreatmentBegin = dTreatmentEnd - 8.4;
    // The patient is a newborn, born at the moment the treatment begins, which fits the DRG
    // position P67A billed below.
    dBirthdate = dTreatmentBegin;
    return result;
}

LONG CInvoice440_02::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice440_02", lGenerationAttributes, [&] {
        // The invoice is dated one day after the treatment's end, 16 January 2013 with this
        // record.
        call.Checked(m_spRequest, &R::SetInvoice, L"212_01:001", dTreatmentEnd + 1.0, 0);
        call.Checked(m_spRequest, &R::SetTiers, eTiersMode, L"CHE-105.555.123", 0.0);

        // This sample does not go through StartPractice, so it sets the tiers and creates the
        // address object itself.
        ComPtr<A> address;
        com_check(Need(m_spRequest)->get_CreateAddress(address.put()));
        Fill(call, address, {{},
                             {L"Spital im Park", L"Abteilung Gynäkologie", L""},
                             {L"Spitalgasse 17b5", L"", L"4000", L"Basel", L"BS", L""},
                             {L"555 01 00", L"061", L"", L""},
                             {L"555 01 10", L"061", L"", L""},
                             {L"", L""}});
        call.Checked(m_spRequest, &R::SetProvider, L"7634567890111", L"P-1234-56", L"42042", L"", address);
        Fill(call, address, {{L"Muster-Vorlage", L"Yvonne", L"Frau", L"", L""},
                             {},
                             {L"Musterstrasse 5", L"", L"7304", L"Maienfeld", L"", L""},
                             {},
                             {},
                             {}});
        // The insured is an adult born in 1981, not the newborn patient, whose birth date is in
        // the scenario record.
        call.Checked(m_spRequest, &R::SetInsured, 1, ScenarioDate(1981, 8, 3), L"756.1234.5678.97", address);
        call.Checked(m_spRequest, &R::SetCard, L"insured:23456789012345678901", dTreatmentEnd + 77.0, 0.0, L"", L"");
        // The address has not been refilled since SetInsured, so guarantor and insured are the
        // same person. A Fill placed in between would change the guarantor.
        call.Checked(m_spRequest, &R::SetGuarantor, address);
        Fill(call, address, kReferrer);
        call.Checked(m_spRequest, &R::SetReferrer, L"2034567890333", L"R-2345-67", L"", L"FMH Inner Medizin", address);

        eTreatmentReason = 2;
        call.Checked(m_spRequest, &R::SetTreatment, L"patID_1456", L"caseDRG005.4", dTreatmentBegin, dTreatmentEnd,
                     eTreatmentCanton, eTreatmentReason);
        call.Checked(m_spRequest, &R::SetXtraHospital, eTreatmentType, dTreatmentBegin, 6, 0, 1, 0, L"M00", 0, 1);
        // Type and number go both to the core and to the name lookup, so the name belongs to the
        // record only while the two calls use the same pair.
        for (LONG type = 1; type <= 3; ++type)
            call.Checked(m_spRequest, &R::AddGrouperRecord, type, 0, GetGrouperRecordName(type, 0));
        // Each row is a pair of type and number. The numbers follow no sequence, as {2, 3} shows,
        // hence a table instead of the counting loop used for the grouper records.
        static const LONG kBfS[][2] = {{1, 1}, {2, 3}, {3, 1}, {4, 1}};
        for (const auto& record : kBfS)
            call.Checked(m_spRequest, &R::AddBfSRecord, record[0], record[1], GetBfSRecordName(record[0], record[1]));
        // The stay is split into two case details with 2.6 days between them. From the begin on 7
        // January at 07:24, the first ends on 12 January at about 17:50 and the second begins on
        // 15 January at about 08:14. Both carry the DRG code and the case number given to
        // SetTreatment.
        DATE firstEnd = dTreatmentBegin + 5.4352;
        DATE secondBegin = firstEnd + 2.6;
        call.Checked(m_spRequest, &R::AddCaseDetail, L"010", L"P67A", dTreatmentBegin, firstEnd, L"caseDRG005.4");
        call.Checked(m_spRequest, &R::AddCaseDetail, L"010", L"P67A", secondBegin, secondBegin + 0.4, L"caseDRG005.4");
        call.Checked(m_spRequest, &R::AddDiagnosis, 0, L"J18.9", PneumoniaText(pDialog->GetLanguageId()));
        AddServices();
    });
}

void CInvoice440_02::AddServices() { RunHospitalGate(*pDialog, "Invoice440_02", [&] { AddDrgServices(0); }); }

void CInvoice440_02::AddDrgServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    // The id stays -1 when the DRG position is refused, so that SetXtraDRG
    // names no service and the core refuses it visibly.
    LONG id = -1;
    // In process the position is sent without a text, out of process with the German description.
    // The factor 0.49 is passed here and again to SetXtraDRG, so a change has to be made in both
    // calls.
    call.Checked(m_spRequest, &R::AddService, L"010", L"P67A", L"", 1.0, 1, dTreatmentEnd, bstrProviderEAN,
                 bstrResponsibleEAN,
                 bInProcess ? L""
                            : L"Neugeborenes, Aufnahmegewicht > 2499 g ohne signifikante OR-Prozedur, ohne Beatmung > "
                              L"95 Stunden, mit mehreren schweren Problemen",
                 0.0, 6000.0, 0.49, 0.0, 0.0, 0, L"kvg-canton splitting", L"M00", 0, 0, &id);
    call.Checked(m_spRequest, &R::SetXtraDRG, id, 0.49, 1.0);
    LONG language = pDialog->GetLanguageId();
    LONG anqId = -1;
    // The position is dated 1.1 days before the end, 14 January 2013 at 14:36, and has its own id
    // variable so that the DRG position's id is not overwritten.
    call.Checked(m_spRequest, &R::AddService, L"012", L"01.00.ANQ", L"", 1.0, 1, dTreatmentEnd - 1.1, bstrProviderEAN,
                 bstrResponsibleEAN, AnqText(language), 2.55, 1.0, 1.0, 0.0, 0.0, 0, L"", L"", 0, 0, &anqId);
}

// ================================================================ 440_03 laboratory

LONG CInvoice440_03::InitParties() {
    LONG result = CInvoiceBase440::InitParties();
    eRoleType = 1024;
    ePlaceType = 4;
    eLawType = 1;
    eTiersMode = 1;
    eModus = 0;
    eTreatmentCanton = 6;
    bstrFromEAN = L"7601009900013";
    bstrViaEAN = L"";
    bstrToEAN = L"7634567890000";
    eSexType = 0;
    eTreatmentType = 0;
    dBirthdate = ScenarioDate(1964, 2, 28);
    bstrRoleTitle = L"";
    return result;
}

LONG CInvoice440_03::Run(LONG lGenerationAttributes) {
    return RunOlderSample(*this, "Invoice440_03", lGenerationAttributes, [&] {
        ComPtr<A> address = StartPractice(L"42");
        // Biller and provider are the same laboratory at one postal address, so both Fill calls
        // read this array. They differ in department, phone, fax and online data.
        const wchar_t* const postal[6] = {L"Laborweg 17b5", L"", L"4000", L"Aarau", L"AG", L""};
        Fill(call, address, {{},
                             {L"Labor Flink&Fein", L"", L""},
                             {postal[0], postal[1], postal[2], postal[3], postal[4], postal[5]},
                             {L"555 02 00", L"062", L"", L""},
                             {L"555 02 10", L"062", L"", L""},
                             {L"auftrag@labor.example.org", L""}});
        call.Checked(m_spRequest, &R::SetBiller, L"2011234567890", L"", L"", L"", address);
        Fill(call, address, {{},
                             {L"Labor Flink&Fein", L"Abteilung Chemie", L""},
                             {postal[0], postal[1], postal[2], postal[3], postal[4], postal[5]},
                             {L"555 03 00", L"062", L"", L""},
                             {L"555 03 10", L"062", L"", L""},
                             {L"", L""}});
        call.Checked(m_spRequest, &R::SetProvider, bstrProviderEAN, L"H-1211-11", L"", L"", address);
        call.Checked(m_spRequest, &R::SetTreatment, L"patID_1456", L"case12.005-3", dTreatmentBegin, dTreatmentEnd,
                     eTreatmentCanton, eTreatmentReason);
        call.Checked(m_spRequest, &R::AddDiagnosis, 2, L"A1", L"A1 Text");
        AddServices();
    });
}

void CInvoice440_03::AddServices() {
    // Only the laboratory entry has a callback. The other names are listed with nullptr, so no
    // services of those tariffs can be added through this gate.
    RunGate(*pDialog, "Invoice440_03",
            {{"ambulantChecker", nullptr},
             {"regionChecker", nullptr},
             {"assayChecker", [&] { AddLabServices(0); }},
             {"pharmaChecker", nullptr},
             {"therapyChecker", nullptr}});
}

void CInvoice440_03::AddLabServices(LONG lSwitch) {
    if (lSwitch < 0) return;
    // The first analysis gets service attributes 3 and the order tax is added; the physician
    // sample calls the same block with 0 and without the tax.
    AddLabBlock("Invoice440_03", 3, true);
}

}  // namespace rechnova::testprog
