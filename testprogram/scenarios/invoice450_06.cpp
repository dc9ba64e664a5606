// "G450: Test 06 - STReha": a 72-day inpatient rehabilitation stay under the
// ST Reha tariff, KVG, tiers payant, QR bill; the patient is her own guarantor.
#include "scenarios/invoicebase450.h"

namespace rechnova::testprog {

// Sends one rehabilitation stay whose dates all count from the moment InitParties runs. Run fills
// the parties, law, treatment and hospital data in that order, then AddServiceBlocks calls back
// into AddStRehaServices for the flat rate and an additional fee.
class CInvoice450_06 : public CInvoiceBase450 {
public:
    CInvoice450_06(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoiceBase450(host, manager, inProcess) {}

    LONG InitParties() override {
        LONG result = CInvoiceBase450::InitParties();
        SetSampleDefaults(true);
        m_eSexType = enFemale;
        // The clock is read once and the end is derived from it, so the stay is exactly 72 days
        // long. The invoice date below, two days after the end, is then 74 days after the run.
        m_dDateBegin = Now();
        m_dDateEnd = m_dDateBegin + 72.0;
        m_dBirthdate = MakeDate(2004, 2, 2);
        return result;
    }

    LONG Run(LONG lGenerationAttributes) override {
        return RunSample("Invoice450_06", 1067, lGenerationAttributes, [&](IGeneralInvoiceRequest* r) -> LONG {
            auto& c = m_calls;
            SetSampleInvoice(L"2936699385", m_dDateEnd + 2.0);
            ComPtr<IAddress> address = CreateAddress();
            IAddress* a = address.get();
            SetHospitalProvider(a, L"Rehaklinik zur Genesung", L"");

            SetPatientPetra(a);
            // The card is sent only under KVG. SetLaw further down names enKVG as a constant and
            // does not follow m_eLawType, so another law has to be changed in both places.
            if (m_eLawType == enKVG)
                c.Call(r, &IGeneralInvoiceRequest::SetCard, CallText(L"12345678901234567890"), m_dDateEnd + 100.0,
                       DATE(0), CallText(L""), CallText(L""));
            // Takes the address as SetPatientPetra left it, which makes the patient the guarantor.
            // SetCard in between does not use the address.
            c.Call(r, &IGeneralInvoiceRequest::SetGuarantor, a);

            // The law carries the same date as the invoice, two days after the stay ends.
            c.Call(r, &IGeneralInvoiceRequest::SetLaw, enKVG, m_dDateEnd + 2.0, CallText(L"123456-6789"),
                   CallText(L"123.45.678-012"));
            c.Call(r, &IGeneralInvoiceRequest::SetTreatment, CallText(L"stRehaID_1456"), CallText(L"Reha005.4"),
                   m_dDateBegin, m_dDateEnd, static_cast<CantonType>(m_eTreatmentCanton),
                   static_cast<TreatmentType>(m_eTreatmentType), static_cast<TreatmentReasonType>(m_eTreatmentReason),
                   DATE(0));
            c.Call(r, &IGeneralInvoiceRequest::SetXtraHospital, static_cast<TreatmentType>(m_eTreatmentType),
                   m_dDateBegin, LONG(0), enRegular, enIndicated, enGeneral, CallText(L"M00"), enNo);
            // The admission record is sent as "planned" (code 2) with the text of code 2.
            AddStatisticsRecords(3, 2);
            // The three entries go in the order in which the other scenarios pass their German,
            // French and Italian texts.
            AddDiagnosisText(L"M00.10", kArthritis[0], kArthritis[1], kArthritis[2]);
            AddServiceBlocks("Invoice450_06", 138, [&](LONG enable) { AddStRehaServices(enable); });
            return 0;
        });
    }

private:
    void AddStRehaServices(LONG enable) {
        // With a negative value neither the flat rate nor the fee is added.
        if (enable < 0) return;
        ServiceArgs reha = Service(L"020", L"TR11A");
        // The flat rate is dated on the last day of the stay, while the fee below falls on the
        // fourth day after admission.
        reha.dateBegin = m_dDateEnd;
        reha.text = ByLanguage(
            L"Rehabilitation für Kinder und Jugendliche, Alter kleiner 19 Jahre, mit komplizierender Diagnose",
            L"Réadaptation pour enfants et adolescents, âge < 19 ans, avec diagnostic de complication",
            L"Riabilitazione per bambini ed adolescenti, età < 19 anni, con diagnosi complicante");
        reha.unit = 141.264;
        reha.unitFactor = 759.0;
        reha.externalFactor = 0.49;
        reha.sectionCode = L"M00";
        // Both services are taken unchecked on both roads, unlike the TARPSY positions, whose flag
        // depends on m_bInProcess. Code, text and price therefore have to be right here.
        reha.ignoreValidate = 1;
        (void)AddService(reha);

        ServiceArgs fee = Service(L"011", L"ZE-2021-47.12");
        fee.dateBegin = m_dDateBegin + 4.0;
        fee.text = ByLanguage(L"Tocilizumab, intravenös, 560 mg bis unter 720 mg",
                              L"Tocilizumab, intraveineuse, 560 mg jusqu'à moins 720 mg",
                              L"Tocilizumab, endovenoso, 560 mg fino sotto 720 mg");
        fee.unit = 1350.64;
        // The unit factor is not set for the fee, so it keeps what Service puts there; the flat
        // rate replaces it with 759.
        fee.externalFactor = 0.49;
        fee.ignoreValidate = 1;
        (void)AddService(fee);
    }
};

// Gives the caller a creation function, so the scenario comes into being when that function is
// called.
ScenarioFactory Invoice450_06Factory() { return &MakeScenario<CInvoice450_06>; }

}  // namespace rechnova::testprog
