// "G450: Test 01 - Physician ESR" and "G450: Test 02 - Physician QRESR": an
// ambulatory physician's invoice under KVG (maternity) with an ESR slip, and
// the same for a female patient with a QR bill and a guarantor. Services are
// added only for the tariff families whose validator is installed: the
// ambulatory tariff through the extended service input, laboratory, drugs,
// aids and devices, physiotherapy.
#include "scenarios/invoicebase450.h"

#include <cmath>

namespace rechnova::testprog {

// Serves as a sample of its own and as the base of CInvoice450_02. Run and the service blocks are
// written once; what differs between the two goes through InitParties and the virtual methods in
// the protected part, so a change to Run affects both samples.
class CInvoice450_01 : public CInvoiceBase450 {
public:
    CInvoice450_01(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoiceBase450(host, manager, inProcess) {}

    LONG InitParties() override {
        // The base fills the record first and the sample's values go over it. The treatment dates,
        // the settlement and the EANs of provider, responsible and section are not assigned here
        // and stay as the base set them.
        LONG result = CInvoiceBase450::InitParties();
        m_bstrFromEAN = L"7601000987655";
        m_bstrViaEAN.clear();
        m_bstrToEAN = L"7634567890000";
        m_dBirthdate = MakeDate(1986, 2, 28);
        m_eSexType = enMale;
        m_eModus = enProduction;
        m_eTreatmentCanton = enBS;
        m_eLawType = enKVG;
        m_eTreatmentType = enAmbulatory;
        m_eTreatmentReason = enMaternity;
        m_eRoleType = enRolePhysician;
        m_ePlaceType = enPlacePractice;
        m_bstrRoleTitle = L"Praxisgemeinschaft am Rain";
        m_eTiersMode = enTiersGarant;
        m_eEsrType = en9to16or27;
        return result;
    }

    LONG Run(LONG runValue) override {
        // The lambda does not look at the result of any call, so a refused call does not keep the
        // later ones from being made, and the lambda itself ends with 0.
        return RunSample(SourceName(), 1210, runValue, [&](IGeneralInvoiceRequest* r) -> LONG {
            auto& c = m_calls;
            c.Call(r, &IGeneralInvoiceRequest::SetProcessing, enYes, enNo, CallText(L"42"));
            DATE creditDate = m_dDateBegin - 50.0;
            LONG timestamp = DateToTimestamp(creditDate);
            // The credit reference is sent only when its date, 50 days before the begin, converts
            // to a positive timestamp. With 0 or a negative value the call is left out and the run
            // goes on.
            if (timestamp > 0)
                c.Call(r, &IGeneralInvoiceRequest::SetCredit, CallText(L"23_45.01"), creditDate, timestamp);
            c.Call(r, &IGeneralInvoiceRequest::SetTiers, static_cast<TiersModeType>(m_eTiersMode),
                   CallText(L"CHE-246.813.575"), 0.0);

            ComPtr<IAddress> address = CreateAddress();
            // A plain pointer for the calls below; the ComPtr keeps the reference, so this pointer
            // must not be used after the lambda ends. The one object is refilled for every party.
            IAddress* a = address.get();
            FillPerson(a, L"Ärztin", L"Sabina", L"Frau", L"Dr. med.", L"Arztgasse 17b5", L"4000", L"Basel", L"BS");
            c.Call(a, &IAddress::AddPhone, CallText(L"012 99 00"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(a, &IAddress::SetFax, CallText(L"012 99 10"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(a, &IAddress::SetOnline, CallText(ProviderEMail()), CallText(L""));
            c.Call(r, &IGeneralInvoiceRequest::SetProvider, CallText(m_bstrEanNumberProvider), CallText(L"P-1234-56"),
                   CallText(L"42042"), CallText(L"FMH Innere Medizin"), a);
            // This step may refill the address object, as CInvoice450_02 does. It therefore has to
            // stand after SetProvider and before the referrer is filled in.
            SetGuarantor(a);

            FillPerson(a, L"Ueberweiser", L"Konrad", L"Herr", L"Dr. med.", L"Referrerstrasse 11", L"5000", L"Aarau",
                       L"AG");
            c.Call(a, &IAddress::AddPhone, CallText(L"012 99 00"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(a, &IAddress::SetFax, CallText(L"012 99 10"), CallText(L"061"), CallText(L""), CallText(L""));
            c.Call(r, &IGeneralInvoiceRequest::SetReferrer, CallText(L"2034567890333"), CallText(L"R-2345-67"),
                   CallText(L""), CallText(L"FMH Inner Medizin"), a);

            if (EmployerDue()) {
                // The object was last filled with the referrer, a person with phone and fax, so it
                // is initialized before the employer's company data is set.
                c.Call(a, &IAddress::Initialize);
                c.Call(a, &IAddress::SetCompany, CallText(L"Arbeitgeber AG"), CallText(L"R&D"), CallText(L""));
                c.Call(a, &IAddress::SetPostal, CallText(L"Arbeitsplatz 3-5"), CallText(L""), CallText(L"4410"),
                       CallText(L"Liestal"), CallText(L"BL"), CallText(L""));
                c.Call(r, &IGeneralInvoiceRequest::SetEmployer, CallText(L"2034567890333"),
                       CallText(L"CHE246.813.575"), a);
            }
            c.Call(r, &IGeneralInvoiceRequest::SetTreatment, CallText(L"patID_1456"), CallText(L"case12.005-3"),
                   m_dDateBegin, m_dDateEnd, static_cast<CantonType>(m_eTreatmentCanton),
                   static_cast<TreatmentType>(m_eTreatmentType), static_cast<TreatmentReasonType>(m_eTreatmentReason),
                   m_dDateBegin + 49.0);
            c.Call(r, &IGeneralInvoiceRequest::AddDiagnosis, enDiagnosisByContract, CallText(L"A1"),
                   CallText(L"A1 Text"));
            c.Call(r, &IGeneralInvoiceRequest::AddDiagnosis, enDiagnosisByContract, CallText(L"B2"), CallText(L""));
            AddPhysicianServiceBlocks();
            return 0;
        });
    }

    // One parameter pseudo-service of the laboratory tariff: status and id
    // are not looked at. 0, or the code of a caught exception.
    LONG SetParameter(DATE date, const std::wstring& parameter) {
        // The parameter travels inside the service code: providerType=none is sent as
        // setParameter(providerType=none), with quantity 1 and no price. The request is called
        // directly, not through m_calls, and a failing HRESULT caught by com_check ends up as this
        // method's return value.
        return Guarded(SourceName(), 1390, [&]() -> LONG {
            LONG id = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            com_check(ScenarioCalls::Need(Request())->AddService(
                CallText(L"317"), CallText(L"setParameter(" + parameter + L")"), CallText(L""), 1.0, 1, date, 0.0,
                CallText(m_bstrEanNumberProvider), CallText(m_bstrEanNumberResponsible), CallText(L""), 0.0, 0.0, 1.0,
                0.0, 0.0, enObligationAutomatic, CallText(L""), CallText(L""), enNo, 0, &id, &status));
            return 0;
        });
    }

protected:
    // Used for the run, for the guarded parameter call and for recorded exceptions. Being virtual,
    // it lets the shared code report under the name of the sample that is running.
    virtual const char* SourceName() const { return "Invoice450_01"; }
    virtual const wchar_t* ProviderEMail() const { return L"s.aerztin@praxis-am-rain.example.ch"; }
    // The guarantor step: none in the ESR sample.
    virtual void SetGuarantor(IAddress*) {}
    // The employer is set when the patient is older than sixteen years of 365.25 days.
    virtual bool EmployerDue() const { return Now() - m_dBirthdate > 5844.0; }
    // The first drug: service date offset, quantity, remark.
    virtual void FirstDrug(ServiceArgs& s) const {
        // The remark is derived from the date already in the record, so the date must be final
        // before this line. The quantity is 1.5 in process and 1.0 out of process.
        s.quantity = m_bInProcess ? 1.5 : 1.0;
        s.remark = DateEndRemark(s.dateBegin);
    }
    virtual void SecondDrug(ServiceArgs& s) const {
        s.dateBegin = m_dDateEnd - 10.0;
        s.remark = L"FranchiseFree_Art12e_d\n";
    }

    // The remark from which the core takes a drug's end date: the day four
    // days after the service date, as a whole day number.
    static std::wstring DateEndRemark(DATE serviceDate) {
        // Truncation drops the time of day instead of rounding: 44000.9 plus 4 is 44004.9 and
        // gives date_end='44004', not 44005. The integer cast keeps decimals out of the text.
        return L"date_end='" + std::to_wstring(static_cast<long long>(std::trunc(serviceDate + 4.0))) + L"'";
    }

private:
    // The blocks of the installed validators, in this order; an exception
    // ends the step, is recorded and shown, and Run goes on.
    void AddPhysicianServiceBlocks() {
        // One try block surrounds all five steps, so an exception in one also skips those after
        // it: if the laboratory step throws, no drugs, devices or physiotherapy are added, while
        // the ambulatory services already sent stay.
        try {
            if (m_host.IsValidatorInstalled("ambulantChecker")) AddAmbulatoryServices();
            if (m_host.IsValidatorInstalled("assayChecker")) AddLaboratoryServices();
            if (m_host.IsValidatorInstalled("pharmaChecker")) AddDrugServices();
            if (m_host.IsValidatorInstalled("deviceChecker")) AddDeviceServices();
            if (m_host.IsValidatorInstalled("therapyChecker")) AddPhysiotherapyServices();
        } catch (...) {
            RecordScenarioException(SourceName(), 1356, false);
        }
    }

    void AddAmbulatoryServices() {
        auto& c = m_calls;
        IGeneralInvoiceRequest* r = ScenarioCalls::Need(Request());
        ComPtr<IServiceExInput> input;
        com_check(r->get_CreateServiceExInput(CallText(L"001"), input.put()));
        // The creation call can succeed and still yield no input. The core's abort text is then
        // shown, if there is one, and only this block is given up; the other tariffs still get
        // their turn.
        if (!input) {
            BSTR text = nullptr;
            VARIANT_BOOL ignored;
            com_check(r->GetAbortInfo(&text, &ignored));
            // The BSTR belongs to the caller: it is copied with its stored length and then freed.
            // A null text becomes an empty string, and SysFreeString accepts null.
            std::wstring abort = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
            SysFreeString(text);
            if (!abort.empty()) m_host.ShowMessage(abort);
            return;
        }
        IServiceExInput* in = input.get();
        // Everything up to AddSection describes the setting of the treatment and has to be
        // complete before the first service, since all services of this block are passed the same
        // input.
        c.Call(in, &IServiceExInput::SetPhysician, static_cast<MedicalRoleType>(m_eMedicalRole),
               static_cast<BillingRoleType>(m_eBillingRole), CallText(m_bstrEanNumberProvider),
               CallText(m_bstrEanNumberResponsible));
        c.Call(in, &IServiceExInput::SetPatient, m_dBirthdate, static_cast<SexType>(m_eSexType));
        c.Call(in, &IServiceExInput::SetTreatment, static_cast<CantonType>(m_eTreatmentCanton),
               static_cast<LawType>(m_eLawType), static_cast<TreatmentType>(m_eTreatmentType),
               static_cast<SettlementType>(m_eSettlement), CallText(m_bstrEanNumberSection));
        com_check(in->put_ExternalFactor_MT(1.0));
        com_check(in->put_ExternalFactor_TT(1.0));
        DATE date = m_dDateBegin;
        c.Call(in, &IServiceExInput::AddDignity, CallText(m_bstrEanNumberResponsible), CallText(L"0011"));
        c.Call(in, &IServiceExInput::AddSection, CallText(m_bstrEanNumberSection), CallText(L"0049"));

        AddConsultationServices(in, date, 0.89, 0.89, 1,
                                L"An optional comment line per service record, that might be longer than 1 line", 1);
        date += 1.0;
        AddServiceEx(in, L"24.2680", L"", 1.0, 1, date, enSideLeft, L"", L"");
        AddServiceEx(in, L"35.0010", L"24.2680", 1.0, 1, date, enSideLeft, L"", L"");
        // The date was moved by one day above, so these consultations fall on the begin plus 6, 7
        // and 8 days. With the first one that makes four consultations of three rows each and,
        // with the two positions in between, 14 services.
        for (double days : {5.0, 6.0, 7.0}) AddConsultationServices(in, date + days, 0.89, 0.89, 1, L"", 1);
    }

    // The consultation rows of one day: 00.0010 (with the remark and section
    // S01), 00.0020 with the count when it is not 0, 00.0030.
    void AddConsultationServices(IServiceExInput* input, DATE date, double factorMT, double factorTT, LONG count,
                                 const std::wstring& remark, LONG session) {
        // This row comes first because the other two name 00.0010 as their reference. Only this
        // row takes the remark and the section.
        AddServiceEx(input, L"00.0010", L"", 1.0, session, date, enSideNone, remark, L"S01", factorMT, factorTT);
        // The count becomes the quantity of a single row: 3 would give one row 00.0020 with
        // quantity 3, not three rows. With 0 the row is left out, and 00.0030 still follows.
        if (count != 0)
            AddServiceEx(input, L"00.0020", L"00.0010", count, session, date, enSideNone, L"", L"", factorMT, factorTT);
        AddServiceEx(input, L"00.0030", L"00.0010", 1.0, session, date, enSideNone, L"", L"", factorMT, factorTT);
    }

    void AddServiceEx(IServiceExInput* input, const wchar_t* code, const wchar_t* reference, double quantity,
                      LONG session, DATE date, SideType side, const std::wstring& remark, const wchar_t* section,
                      double factorMT = 0.89, double factorTT = 0.89) {
        LONG id = 0;
        // All services of the ambulatory tariff pass through this call, which fixes the arguments
        // that do not vary here. The two factors sit among other doubles in a long positional
        // list, so a shifted or swapped value would still compile.
        m_calls.Call(Request(), &IGeneralInvoiceRequest::AddServiceEx, input, CallText(L"001"), CallText(code),
                     CallText(reference), quantity, session, date, DATE(0), side, CallText(L""), 0.0, factorMT, 0.0,
                     0.0, 0.0, factorTT, 0.0, 0.0, 0.0, 0.0, enObligationAutomatic, CallText(remark), LONG(0),
                     CallText(section), enNo, LONG(0), &id);
    }

    // A plain service of the other tariffs: no text, no unit, no unit factor.
    ServiceArgs Plain(const wchar_t* tariffType, const wchar_t* code, DATE date) const {
        // Service supplies the remaining fields. The record is returned by value, so each block
        // can adjust its own copy before passing it to AddService.
        ServiceArgs s = Service(tariffType, code);
        s.dateBegin = date;
        s.unitFactor = 0.0;
        return s;
    }

    void AddLaboratoryServices() {
        DATE date = m_dDateEnd - 10.0;
        (void)SetParameter(date, L"providerType=none");
        // The comparison is strict: a service on 1 July 2009 itself already uses tariff 317. The
        // tariff and both codes depend on this one flag, so they cannot get mixed.
        bool oldList = date < 39995.0;  // before 2009-07-01
        const wchar_t* tariff = oldList ? L"316" : L"317";
        (void)AddService(Plain(tariff, oldList ? L"8006.00" : L"1020.00", date));
        (void)AddService(Plain(tariff, oldList ? L"9116.01" : L"3094.00", date));
    }

    void AddDrugServices() {
        ServiceArgs first = Plain(L"402", L"7680536680544", m_dDateEnd - 10.0);
        first.text = L"Acyclovir Mepha: Tabl 800 mg, 35 Stk";
        first.serviceAttributes = 1;
        // The hook may move the service date, so the VAT rate is looked up only afterwards.
        // CInvoice450_02 moves this drug from ten to eight days before the end; a rate fetched
        // earlier would belong to the wrong day. The second drug follows the same order.
        FirstDrug(first);
        first.vatRate = GetVatRate(first.dateBegin, 2);
        (void)AddService(first);

        ServiceArgs second = Plain(L"402", L"7680573380018", m_dDateEnd - 10.0);
        second.text = L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk";
        second.serviceAttributes = 1;
        SecondDrug(second);
        second.vatRate = GetVatRate(second.dateBegin, 2);
        (void)AddService(second);
    }

    void AddDeviceServices() {
        ServiceArgs s = Plain(L"452", L"01.01.01.00.1", m_dDateEnd - 9.0);
        // Devices and physiotherapy ask for rate 1, the drugs for rate 2.
        s.vatRate = GetVatRate(s.dateBegin, 1);
        (void)AddService(s);
    }

    void AddPhysiotherapyServices() {
        ServiceArgs s = Plain(L"311", L"7320", m_dDateEnd - 8.0);
        // Plain has set the unit factor to 0.0, so this service has to put its own value back.
        s.unitFactor = 1.0;
        s.vatRate = GetVatRate(s.dateBegin, 1);
        (void)AddService(s);
    }
};

// Changes only data and single steps of the physician sample; the sequence of calls is the
// inherited Run.
class CInvoice450_02 : public CInvoice450_01 {
public:
    CInvoice450_02(ScenarioHost& host, IUnknown* manager, bool inProcess) : CInvoice450_01(host, manager, inProcess) {}

    LONG InitParties() override {
        // The physician sample's version is called, not that of CInvoiceBase450, so that parties,
        // role, canton and tiers mode carry over. The three assignments must follow it, because it
        // sets the same fields.
        LONG result = CInvoice450_01::InitParties();
        m_dBirthdate = MakeDate(1984, 2, 28);
        m_eSexType = enFemale;
        m_eEsrType = enEsrQR;
        return result;
    }

protected:
    const char* SourceName() const override { return "Invoice450_02"; }
    const wchar_t* ProviderEMail() const override { return L""; }
    void SetGuarantor(IAddress* a) override {
        // Overwrites the address object that Run has just used for the provider; Run fills it with
        // the referrer right after this step.
        FillPerson(a, L"Garant", L"Gustav", L"Herr", L"", L"Garantenallee 12", L"7300", L"Chur");
        m_calls.Call(Request(), &IGeneralInvoiceRequest::SetGuarantor, a);
    }
    // The employer is sent whatever the birth date in the record is.
    bool EmployerDue() const override { return true; }
    void FirstDrug(ServiceArgs& s) const override {
        // The date is set first because the remark is computed from it. Out of process the end
        // date is the day four days before the treatment's end: an end of 41289.5 gives a service
        // date of 41281.5 and date_end='41285'. In process no remark is sent.
        s.dateBegin = m_dDateEnd - 8.0;
        s.quantity = 1.0;
        s.remark = m_bInProcess ? std::wstring() : DateEndRemark(s.dateBegin);
    }
    void SecondDrug(ServiceArgs& s) const override {
        // Places the second drug three days before the first; in the physician sample both share
        // one date.
        s.dateBegin = m_dDateEnd - 11.0;
        s.remark = L"";
    }
};

// The classes are defined in this source file, not in a header, so other code creates the samples
// through the function pointers returned here. A further sample in this file needs such a function
// too.
ScenarioFactory Invoice450_01Factory() { return &MakeScenario<CInvoice450_01>; }
ScenarioFactory Invoice450_02Factory() { return &MakeScenario<CInvoice450_02>; }

}  // namespace rechnova::testprog
