// "G450: Test 03 - Hospital QR": an inpatient hospital stay under the DRG
// tariff (newborn case P67A) with canton split, KVG, tiers payant, QR bill.
// Every date is fixed: the stay ends on 2016-01-15 17:00.
#include "scenarios/invoicebase450.h"

namespace rechnova::testprog {

// Fills one request from a handful of members: InitParties fixes the dates and the patient's sex,
// and Run reads them while its lambda builds the invoice step by step. The services come last,
// when AddServiceBlocks calls back into AddDrgServices. The stay's dates all derive from
// m_dDateEnd, so the stay is moved by changing that one value.
class CInvoice450_03 : public CInvoiceBase450 {
public:
    CInvoice450_03(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoiceBase450(host, manager, inProcess) {}

    LONG InitParties() override {
        // The base values and the sample defaults go in first, so that the assignments below have
        // the last word. The base result is passed on unchanged, and the assignments happen even
        // if it is not 0.
        LONG result = CInvoiceBase450::InitParties();
        SetSampleDefaults(true);
        m_dDateEnd = MakeDate(2016, 1, 15, 17, 0, 0);
        m_eSexType = enMale;
        // 8.4 days are 8 days, 9 hours and 36 minutes, so the stay begins on 2016-01-07 at 07:24.
        // The birthdate takes the same moment, which makes the patient a newborn at admission.
        m_dDateBegin = m_dDateEnd - 8.4;
        m_dBirthdate = m_dDateBegin;
        return result;
    }

    LONG Run(LONG lGenerationAttributes) override {
        return RunSample("Invoice450_03", 1340, lGenerationAttributes, [&](IGeneralInvoiceRequest* r) -> LONG {
            auto& c = m_calls;
            SetSampleInvoice(L"212_01:001", m_dDateEnd + 1.0);
            // One address object serves all the parties in turn. Each FillPerson must therefore
            // stand before the call that takes the address, or a party is sent with the data of
            // the one before.
            ComPtr<IAddress> address = CreateAddress();
            IAddress* a = address.get();
            SetHospitalProvider(a, L"Spital im Park", L"Abteilung Gynäkologie");

            FillPerson(a, L"Muster-Vorlage", L"Yvonne", L"Frau", L"", L"Musterstrasse 5", L"7304", L"Maienfeld");
            // The insured is an adult woman with her own birthdate, not the male newborn described
            // by m_eSexType and m_dBirthdate.
            c.Call(r, &IGeneralInvoiceRequest::SetInsured, enFemale, MakeDate(1981, 8, 3),
                   CallText(L"756.2632.5522.37"), a);
            c.Call(r, &IGeneralInvoiceRequest::SetCard, CallText(L"insured:23456789012345678901"), m_dDateEnd + 77.0,
                   DATE(0), CallText(L""), CallText(L""));

            FillPerson(a, L"Garant", L"Xaver", L"Herr", L"", L"Garantenallee 12", L"7300", L"Chur");
            c.Call(r, &IGeneralInvoiceRequest::SetGuarantor, a);
            SetSampleReferrer(a);

            c.Call(r, &IGeneralInvoiceRequest::SetTreatment, CallText(L"patID_1456"), CallText(L"caseDRG005.4"),
                   m_dDateBegin, m_dDateEnd, static_cast<CantonType>(m_eTreatmentCanton),
                   static_cast<TreatmentType>(m_eTreatmentType), static_cast<TreatmentReasonType>(m_eTreatmentReason),
                   DATE(0));
            c.Call(r, &IGeneralInvoiceRequest::SetXtraHospital, static_cast<TreatmentType>(m_eTreatmentType),
                   m_dDateBegin, LONG(6), enRegular, enIndicated, enGeneral, CallText(L"M00"), enNo);
            AddStatisticsRecords(0, 3);

            // The case is reported in two parts with a gap of 2.6 days between them. The first
            // runs from 2016-01-07 07:24 to about 17:50 on 2016-01-12, the second starts at about
            // 08:14 on 2016-01-15. Both repeat the case number given to SetTreatment, so the three
            // literals must change together.
            DATE end1 = m_dDateBegin + 5.4352;
            DATE begin2 = end1 + 2.6;
            DATE end2 = begin2 + 0.4;
            c.Call(r, &IGeneralInvoiceRequest::AddCaseDetail, CallText(L"010"), CallText(L"P67A"), m_dDateBegin, end1,
                   CallText(L"caseDRG005.4"));
            c.Call(r, &IGeneralInvoiceRequest::AddCaseDetail, CallText(L"010"), CallText(L"P67A"), begin2, end2,
                   CallText(L"caseDRG005.4"));
            AddDiagnosisText(L"J18.9", L"Pneumonie, nicht näher bezeichnet", L"Pneumopathie, sans précision",
                             L"Polmonite non specificata");
            AddServiceBlocks("Invoice450_03", 139, [&](LONG enable) { AddDrgServices(enable); });
            return 0;
        });
    }

private:
    void AddDrgServices(LONG enable) {
        // A negative value means that this block adds nothing; zero and above add both services.
        if (enable < 0) return;
        // The cost weight is sent from here only when no "drg" validator is registered; with one,
        // the unit goes out as 0.
        double costWeight = m_host.IsValidatorRegistered("drg") ? 0.0 : 1.938;
        ServiceArgs drg = Service(L"010", L"P67A");
        drg.dateBegin = m_dDateEnd;
        // The DRG text goes on both roads (it once went out of process only):
        // without the DRG validator nothing else supplies it, and the schema
        // refuses a service without a text.
        drg.text = L"Neugeborenes, Aufnahmegewicht > 2499 g ohne signifikante OR-Prozedur, ohne Beatmung > 95 "
                   L"Stunden, mit mehreren schweren Problemen";
        drg.unit = costWeight;
        drg.unitFactor = 6000.0;
        drg.externalFactor = 0.196;
        drg.remark = L"kvg-canton splitting";
        drg.sectionCode = L"M00";
        LONG id = AddService(drg);
        // SetXtraDRG refers to the service by the id that AddService returned, so it can only
        // follow that call.
        m_calls.Call(Request(), &IGeneralInvoiceRequest::SetXtraDRG, id, 0.49, 0.4);

        ServiceArgs anq = Service(L"012", L"01.00.ANQ");
        // 1.1 days before the end of the stay is 2016-01-14 at 14:36, still inside the stay.
        anq.dateBegin = m_dDateEnd - 1.1;
        anq.text = ByLanguage(L"ANQ Pauschale", L"Forfait ANQ", L"Forfait ANQ");
        anq.unit = 2.55;
        (void)AddService(anq);
    }
};

// Hands out the function that creates the scenario; nothing is constructed here.
ScenarioFactory Invoice450_03Factory() { return &MakeScenario<CInvoice450_03>; }

}  // namespace rechnova::testprog
