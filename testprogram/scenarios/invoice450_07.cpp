// "G450: Test 07 - VVG/Tariff 590": a naturopathic therapist's ambulatory
// treatment under VVG, tiers garant, QR bill, with 22 positions of tariff 590.
#include "scenarios/invoicebase450.h"

namespace rechnova::testprog {

// Builds an ambulatory invoice without hospital data. InitParties replaces the sample defaults
// with a therapist's role, place, law and tiers mode, and Run fills the provider by hand where the
// hospital scenarios call SetHospitalProvider. The positions come from AddTariff590Services, which
// sends real tariff codes in process and a neutral code out of process.
class CInvoice450_07 : public CInvoiceBase450 {
public:
    CInvoice450_07(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoiceBase450(host, manager, inProcess) {}

    LONG InitParties() override {
        LONG result = CInvoiceBase450::InitParties();
        DATE now = Now();
        // Must come before the assignments below, which replace the defaults with the therapist's
        // values.
        SetSampleDefaults(false);
        m_eLawType = enVVG;
        m_dDateBegin = now;
        // Begin and end use the same clock reading, so they are exactly 72 days apart.
        m_dDateEnd = now + 72.0;
        m_dBirthdate = MakeDate(2004, 2, 2);
        m_eSexType = enFemale;
        m_eTreatmentType = enAmbulatory;
        m_eRoleType = enRoleNaturopathicTherapist;
        m_ePlaceType = enPlacePractice;
        m_bstrRoleTitle = L"Leech Praxis";
        m_eTiersMode = enTiersGarant;
        return result;
    }

    LONG Run(LONG lGenerationAttributes) override {
        return RunSample("Invoice450_07", 1082, lGenerationAttributes, [&](IGeneralInvoiceRequest* r) -> LONG {
            auto& c = m_calls;
            SetSampleInvoice(L"2936699385", m_dDateEnd + 2.0);
            ComPtr<IAddress> address = CreateAddress();
            IAddress* a = address.get();

            // The address object is filled for the provider first and then reused for the patient,
            // so the phone, fax and online calls belong before SetProvider.
            FillPerson(a, L"Alter-Nativbehandler", L"Karl-Heinz", L"Herr", L"", L"Schröpfgasse 17b5", L"4000",
                       L"Basel", L"BS");
            c.Call(a, &IAddress::AddPhone, CallText(L"222 33 00"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(a, &IAddress::SetFax, CallText(L"222 33 10"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(a, &IAddress::SetOnline, CallText(L""), CallText(L""));
            c.Call(r, &IGeneralInvoiceRequest::SetProvider, CallText(m_bstrEanNumberProvider), CallText(L"P-1234-56"),
                   CallText(L"42042"), CallText(L""), a);

            SetPatientPetra(a);
            // The address still holds the patient, who is thus her own guarantor.
            // SetSampleReferrer is handed the same object and therefore comes afterwards.
            c.Call(r, &IGeneralInvoiceRequest::SetGuarantor, a);
            SetSampleReferrer(a);

            c.Call(r, &IGeneralInvoiceRequest::SetTreatment, CallText(L"vvg_pid_1456"), CallText(L"vvg.case.4"),
                   m_dDateBegin, m_dDateEnd, static_cast<CantonType>(m_eTreatmentCanton),
                   static_cast<TreatmentType>(m_eTreatmentType), static_cast<TreatmentReasonType>(m_eTreatmentReason),
                   DATE(0));
            AddDiagnosisText(L"M00.10", kArthritis[0], kArthritis[1], kArthritis[2]);
            AddServiceBlocks("Invoice450_07", 134, [&](LONG enable) { AddTariff590Services(enable); });
            return 0;
        });
    }

private:
    void AddTariff590Services(LONG enable) {
        // A negative value leaves the request without positions.
        if (enable < 0) return;
        // Positions are validated only if the "otherChecker" validator is installed; otherwise the
        // flag becomes 1 and they are taken unchecked. This matters in process only, as the other
        // road sets the flag to 1 itself.
        LONG ignore = m_host.IsValidatorInstalled("otherChecker") ? 0 : 1;
        // Adds one position of tariff 590. The text is taken by value because it is moved into the
        // service, which allows literals and composed strings alike.
        auto position = [&](const wchar_t* code, double quantity, DATE date, std::wstring text, double unit,
                            double unitFactor) {
            ServiceArgs s = Service(L"590", code);
            if (m_bInProcess) {
                s.quantity = quantity;
                s.text = std::move(text);
                s.unit = unit;
                s.unitFactor = unitFactor;
                s.ignoreValidate = ignore;
            } else {
                // A code no table knows, taken unchecked: it carries its own text and price.
                s.code = L"0.1";
                s.quantity = quantity;
                s.text = std::move(text);
                s.unit = unit;
                s.unitFactor = unitFactor;
                // Out of process the position goes out without provider and responsible numbers.
                s.providerEAN.clear();
                s.responsibleEAN.clear();
                s.ignoreValidate = 1;
            }
            s.dateBegin = date;
            (void)AddService(s);
        };
        DATE d = m_dDateEnd;
        position(L"1213", 3.0, d, L"1. Massagetechniken, pro 5 Minuten", 5.0, 1.0);
        // In process this position is dated one day before the first, out of process on the same
        // day.
        position(L"1255", 2.0, m_bInProcess ? d - 1.0 : d, L"2. Blutegel, pro Stück", 1.0, 2.0);
        // Ten rounds of two positions and the two above make 22. The day advances before it is
        // used, so round 1 is dated m_dDateEnd + 1 and round 10 m_dDateEnd + 10. The massage texts
        // continue the numbering with k + 2, from "3." to "12.", while the leech texts carry no
        // number.
        for (int k = 1; k <= 10; ++k) {
            d += 1.0;
            position(L"1213", 2.0, d, std::to_wstring(k + 2) + L". Massagetechniken, pro 5 Minuten", 5.0, 1.0);
            position(L"1255", 3.0, d, L"Blutegel, pro Stück", 1.0, 2.0);
        }
    }
};

// Returns the creation function for this class without running any of it.
ScenarioFactory Invoice450_07Factory() { return &MakeScenario<CInvoice450_07>; }

}  // namespace rechnova::testprog
