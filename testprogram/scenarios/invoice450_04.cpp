// "G450: Test 04 - TARPSY" and "G450: Test 05 - TARPSY Storno": an inpatient
// stay in a psychiatric clinic under the TARPSY tariff, KVG, tiers payant,
// QR bill; the storno sends the same request marked as storno with one
// service. The stay ends ten days after the run.
#include "scenarios/invoicebase450.h"

#include <cmath>

namespace rechnova::testprog {

namespace {

// Text of the TP25B position, shared through Tp25b by the invoice and its storno.
const wchar_t* const kTextA =
    L"Schizophrene oder akut psychotische Störungen, Alter > 17 Jahre mit komplizierender somatischer Nebendiagnose";
// Text of the second position, used only in process, where that position gets a code of its own.
const wchar_t* const kTextB =
    L"1:1-Betreuung bei psychischen und psychosomatischen Störungen in der Erwachsenenpsychiatrie, von mehr als 8 "
    L"Stunden bis 16 Stunden pro Tag, Alter > 17 Jahre";

}  // namespace

// Builds the TARPSY request in RunTarpsy, which the storno class reuses with another source name
// and other line numbers. What differs between the two is reached through members and virtual
// calls: m_eIsStorno decides whether SetRequest is sent from here, and AddTarpsyServices supplies
// the services. A change in RunTarpsy or Tp25b therefore affects both tests.
class CInvoice450_04 : public CInvoiceBase450 {
public:
    CInvoice450_04(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoiceBase450(host, manager, inProcess) {}

    LONG InitParties() override {
        LONG result = CInvoiceBase450::InitParties();
        SetSampleDefaults(true);
        // The dates move with the clock. The stay begins 26.4 days before its end, which is 16.4
        // days before the run, so the run falls inside the stay.
        m_dDateEnd = Now() + 10.0;
        m_dDateBegin = m_dDateEnd - 26.4;
        m_dBirthdate = MakeDate(1964, 5, 14);
        m_eSexType = enMale;
        return result;
    }

    LONG Run(LONG lGenerationAttributes) override {
        return RunTarpsy(lGenerationAttributes, "Invoice450_04", 1104, 138);
    }

protected:
    // The TARPSY request; the storno differs only by its defaults and its
    // service block.
    LONG RunTarpsy(LONG lGenerationAttributes, const char* sourceName, int runLine, int blockLine) {
        return RunSample(sourceName, runLine, lGenerationAttributes, [&](IGeneralInvoiceRequest* r) -> LONG {
            auto& c = m_calls;
            // The storno sends its role, place and storno mark together with a remark text. The
            // member has to be set in InitParties, before this lambda reads it.
            if (m_eIsStorno == 1)
                c.Call(r, &IGeneralInvoiceRequest::SetRequest, static_cast<RoleType>(m_eRoleType),
                       static_cast<PlaceType>(m_ePlaceType), CallText(m_bstrRoleTitle),
                       static_cast<YesNoType>(m_eIsStorno), static_cast<YesNoType>(m_eIsCopy),
                       CallText(L"Lorem ipsum per nostra mi fune torectum mi konstradiloru si limus mer fin per od per "
                                L"nostra mi fune torectum mi konstradiloru si limus mer fin itorectum mi "
                                L"konstradiloruko."));
            // One day after the stay, which is 11 days after the run.
            SetSampleInvoice(L"212_01:001", m_dDateEnd + 1.0);
            ComPtr<IAddress> address = CreateAddress();
            IAddress* a = address.get();
            SetHospitalProvider(a, L"Klinik für Psychiatrie", L"");

            FillPerson(a, L"Muster-Vorlage", L"Hans", L"Herr", L"", L"Musterstrasse 5", L"5304", L"Maienfeld");
            c.Call(r, &IGeneralInvoiceRequest::SetInsured, enMale, MakeDate(1981, 8, 3), CallText(L"756.2632.5522.37"),
                   a);
            c.Call(r, &IGeneralInvoiceRequest::SetCard, CallText(L"insured:23456789012345678901"), m_dDateEnd + 77.0,
                   DATE(0), CallText(L""), CallText(L""));
            // The address is not refilled after SetInsured, so the insured is also the guarantor.
            // A FillPerson placed in between would change that.
            c.Call(r, &IGeneralInvoiceRequest::SetGuarantor, a);
            c.Call(r, &IGeneralInvoiceRequest::SetTreatment, CallText(L"tarPSYID_1456"), CallText(L"tarPSY005.4"),
                   m_dDateBegin, m_dDateEnd, static_cast<CantonType>(m_eTreatmentCanton),
                   static_cast<TreatmentType>(m_eTreatmentType), static_cast<TreatmentReasonType>(m_eTreatmentReason),
                   DATE(0));
            c.Call(r, &IGeneralInvoiceRequest::SetXtraHospital, static_cast<TreatmentType>(m_eTreatmentType),
                   m_dDateBegin, LONG(24), enRegular, enIndicated, enGeneral, CallText(L"M00"), enNo);
            // The admission record is sent as "planned" (code 2) with the text of code 2.
            AddStatisticsRecords(2, 2);
            AddDiagnosisText(L"J18.9", L"Sonstige Schizophrenie", L"Autres formes de schizophrénie",
                             L"Altra forma di schizofrenia");
            // AddTarpsyServices is virtual, so the same lambda adds two services for the invoice
            // and one for the storno.
            AddServiceBlocks(sourceName, blockLine, [&](LONG enable) { AddTarpsyServices(enable); });
            return 0;
        });
    }

    // The first TARPSY position with its canton split.
    ServiceArgs Tp25b() const {
        ServiceArgs s = Service(L"030", L"TP25B");
        s.dateBegin = m_dDateEnd;
        // Out of process the text goes out with one leading blank, so the two roads do not send
        // the same string.
        s.text = m_bInProcess ? kTextA : std::wstring(L" ") + kTextA;
        s.unit = 24.45;
        s.unitFactor = 400.0;
        s.externalFactor = 0.49;
        s.sectionCode = L"M00";
        return s;
    }

    virtual void AddTarpsyServices(LONG enable) {
        // A negative value adds no service at all.
        if (enable < 0) return;
        ServiceArgs first = Tp25b();
        first.remark = m_bInProcess ? L"KVG-Canton Splitting" : L"";
        // The first position is validated in process and taken unchecked out of process. The
        // storno sets this flag the other way round.
        first.ignoreValidate = m_bInProcess ? 0 : 1;
        LONG id = AddService(first);
        // The id ties the extra DRG data to the first position. The second position gets none,
        // which is why its id is dropped.
        m_calls.Call(Request(), &IGeneralInvoiceRequest::SetXtraDRG, id, 0.49, 1.0);

        // Starts again from the TP25B values, so whatever is not overwritten below is inherited.
        // Out of process that leaves code, text and price as in the first position, under tariff
        // 031 and with an end date. In process only the start date and the section code remain.
        ServiceArgs second = Tp25b();
        second.tariffType = L"031";
        if (m_bInProcess) {
            second.code = L"TZE-2022-07.01";
            // The whole part of a DATE is the day and the fraction the time, so this ends the
            // service at about 23:59:51 on the last day of the stay. The other road ends it a full
            // day after m_dDateEnd.
            second.dateEnd = std::floor(m_dDateEnd) + 0.9999;
            second.text = kTextB;
            second.unit = 193.22;
            second.unitFactor = 1.0;
            second.externalFactor = 0.45;
            second.remark = L"KVG-Canton Splitting";
            second.ignoreValidate = 1;
        } else {
            second.dateEnd = m_dDateEnd + 1.0;
        }
        (void)AddService(second);
    }
};

// Turns the TARPSY invoice into its storno by overriding three points: the names passed to
// RunTarpsy, the storno mark and the service block. Everything else comes from CInvoice450_04.
class CInvoice450_05 : public CInvoice450_04 {
public:
    CInvoice450_05(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoice450_04(host, manager, inProcess) {}

    LONG Run(LONG lGenerationAttributes) override {
        return RunTarpsy(lGenerationAttributes, "Invoice450_05", 1063, 141);
    }

private:
    // Private here, yet still reached through the virtual call on the base class.
    LONG InitParties() override {
        LONG result = CInvoice450_04::InitParties();
        // Set after the inherited initialisation, so that no default can replace it. RunTarpsy
        // tests this member to decide on SetRequest.
        m_eIsStorno = enYes;
        return result;
    }

    void AddTarpsyServices(LONG enable) override {
        if (enable < 0) return;
        // The storno carries just the TP25B position, with the remark left as Service sets it.
        ServiceArgs s = Tp25b();
        s.ignoreValidate = m_bInProcess ? 1 : 0;
        LONG id = AddService(s);
        m_calls.Call(Request(), &IGeneralInvoiceRequest::SetXtraDRG, id, 0.49, 1.0);
    }
};

// Each factory names its own class, since the two scenarios differ only through the overrides of
// CInvoice450_05.
ScenarioFactory Invoice450_04Factory() { return &MakeScenario<CInvoice450_04>; }
ScenarioFactory Invoice450_05Factory() { return &MakeScenario<CInvoice450_05>; }

}  // namespace rechnova::testprog
