// The tariff validator components end to end: the real libraries registered
// with regsvr into the test's registry, driven through the request's
// AddService, AddServiceEx and Finalize as a client drives them.
//
// Covered: the physician's sample invoice (ambulatory consultation rows and
// procedures through a service input, laboratory with its setParameter
// message, drugs, aids and devices, physiotherapy) and the naturopath's
// tariff 590 invoice, completed from the delivered tables; one known code of
// each simple family; unknown codes refused with the component's own text;
// a family whose component was unregistered; the per-invoice limits that
// Finalize asks the components for, with tables named in validators.ini.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/Validators.h>
#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;

constexpr LONG StatusOf(LONG errorId) { return errorId + 513; }

constexpr DATE kBegin = 45352;   // 2024-03-01, first day of the treatment
constexpr DATE kEnd = kBegin + 12;  // its last day
constexpr double kCents = 0.0051;  // half a cent, and what the binary fractions add

const wchar_t kProviderGLN[] = L"7634567890111";
const wchar_t kResponsibleGLN[] = L"7634567890333";
const wchar_t kSectionGLN[] = L"7634567890000";
const wchar_t kFirstRemark[] = L"An optional comment line per service record, that might be longer than 1 line";

const char* const kComponents[] = {"ambulantChecker", "assayChecker",     "pharmaChecker", "deviceChecker",
                                   "therapyChecker",  "caseGroupChecker", "otherChecker"};

// One service of AddService; what a test does not set is what a client leaves out.
struct Line {
    const wchar_t* type;
    const wchar_t* code;
    double quantity = 1;
    DATE date = kBegin;
    const wchar_t* text = L"";
    double unit = 0;
    double unitFactor = 0;
    double vatRate = 0;
    const wchar_t* remark = L"";
    YesNoType ignore = enNo;
    LONG attributes = 0;
};

// One ambulatory service of AddServiceEx, valued by the component.
struct ExLine {
    const wchar_t* code;
    const wchar_t* reference = L"";
    double quantity = 1;
    DATE date = kBegin;
    SideType side = enSideNone;
    const wchar_t* remark = L"";
    const wchar_t* section = L"";
    double unitFactor = 0.89;  // both parts
};

struct Outcome {
    HRESULT hr = E_FAIL;
    LONG id = -2;
    VARIANT_BOOL ok = VARIANT_FALSE;
};

class ValidatorsE2eTest : public rechnova::test::RequestTest {
protected:
    IGeneralInvoiceRequest* Request() const { return req_; }

    static std::string Library(const std::string& name) { return RECHNOVA_LIB_DIR "/lib" + name + ".so"; }
    bool Regsvr(const std::string& options, const std::string& name) {
        rechnova::test::ShellOutcome outcome = rechnova::test::Shell(
            rechnova::test::ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + options + " " +
            rechnova::test::ShellQuote(Library(name)));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
    }
    bool RegisterAll() {
        for (const char* name : kComponents)
            if (!Regsvr("", name)) return false;
        return true;
    }

    std::wstring Abort() const { return AbortText(Request()); }

    Outcome Add(const Line& l) {
        Bstr type(l.type), code(l.code), ref(L""), provider(kProviderGLN), responsible(kResponsibleGLN), text(l.text),
            remark(l.remark), section(L"");
        Outcome o;
        o.hr = Request()->AddService(type.get(), code.get(), ref.get(), l.quantity, 1, l.date, 0.0, provider.get(),
                                     responsible.get(), text.get(), l.unit, l.unitFactor, 1.0, 0.0, l.vatRate,
                                     enObligationAutomatic, remark.get(), section.get(), l.ignore, l.attributes, &o.id,
                                     &o.ok);
        return o;
    }

    // The service input as the physician's sample fills it once for all its rows.
    ComPtr<IServiceExInput> SampleInput() {
        ComPtr<IServiceExInput> input;
        Bstr type(L"001");
        EXPECT_EQ(S_OK, Request()->get_CreateServiceExInput(type.get(), input.put()));
        if (!input) return input;
        VARIANT_BOOL ok = VARIANT_FALSE;
        Bstr provider(kProviderGLN), responsible(kResponsibleGLN), section(kSectionGLN), dignity(L"0011"),
            sectionCode(L"0049");
        EXPECT_EQ(S_OK, input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, provider.get(),
                                            responsible.get(), &ok));
        EXPECT_EQ(S_OK, input->SetPatient(31471 /* 1986-02-28 */, enMale, &ok));
        EXPECT_EQ(S_OK, input->SetTreatment(enBS, enKVG, enAmbulatory, enSettlementElectronic, section.get(), &ok));
        EXPECT_EQ(S_OK, input->put_ExternalFactor_MT(1.0));
        EXPECT_EQ(S_OK, input->put_ExternalFactor_TT(1.0));
        EXPECT_EQ(S_OK, input->AddDignity(responsible.get(), dignity.get(), &ok));
        EXPECT_EQ(S_OK, input->AddSection(section.get(), sectionCode.get(), &ok));
        return input;
    }

    Outcome AddEx(IServiceExInput* input, const ExLine& l) {
        Bstr type(L"001"), code(l.code), ref(l.reference), text(L""), remark(l.remark), section(l.section);
        Outcome o;
        o.hr = Request()->AddServiceEx(input, type.get(), code.get(), ref.get(), l.quantity, 1, l.date, 0.0, l.side,
                                       text.get(), 0, l.unitFactor, 0, 0, 0, l.unitFactor, 0, 0, 0, 0,
                                       enObligationAutomatic, remark.get(), 0, section.get(), enNo, 0, &o.id, &o.ok);
        return o;
    }

    // The consultation rows of one day: first 5 minutes, `count` further ones, last 5 minutes.
    void AddConsultation(IServiceExInput* input, DATE date, double count, const wchar_t* remark) {
        ExLine first{L"00.0010"};
        first.date = date;
        first.remark = remark;
        first.section = L"S01";
        ExpectAccepted(AddEx(input, first));
        if (count != 0) {
            ExLine further{L"00.0020", L"00.0010", count, date};
            ExpectAccepted(AddEx(input, further));
        }
        ExpectAccepted(AddEx(input, ExLine{L"00.0030", L"00.0010", 1, date}));
    }

    // The ambulatory block of the physician's sample: consultations on the
    // first day, two procedures on the second, consultations on days 7 to 9.
    void AddAmbulatoryBlock(IServiceExInput* input) {
        AddConsultation(input, kBegin, 1, kFirstRemark);
        ExpectAccepted(AddEx(input, ExLine{L"24.2680", L"", 1, kBegin + 1, enSideLeft}));
        ExpectAccepted(AddEx(input, ExLine{L"35.0010", L"24.2680", 1, kBegin + 1, enSideLeft}));
        for (DATE day : {kBegin + 6, kBegin + 7, kBegin + 8}) AddConsultation(input, day, 1, L"");
    }

    void ExpectAccepted(const Outcome& o) {
        EXPECT_EQ(o.hr, S_OK) << Abort();
        EXPECT_EQ(o.ok, VARIANT_TRUE);
    }

    HRESULT RunFinalize() {
        double difference = 1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = Request()->Finalize(&difference, &ok);
        EXPECT_EQ(ok, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_LT(std::fabs(difference), 0.05);
        return hr;
    }

    const TariffCounter* Counter(LONG tariffCode) const {
        for (const TariffCounter& c : req_->tariffCounterList)
            if (c.lTariffCode == tariffCode) return &c;
        return nullptr;
    }
    size_t StoredServices() const {
        size_t n = static_cast<size_t>(req_->serviceExList.GetSize());
        for (const auto& list : req_->serviceLists) n += static_cast<size_t>(list.GetSize());
        return n;
    }
};

// What the ambulatory table gives a row billed with unit factors 0.89 and quantity 1.
struct AmbulantValues {
    const wchar_t* code;
    const wchar_t* text;
    double unitMT, unitTT;
    double amountMT, amountTT;
};
const AmbulantValues kAmbulant[] = {
    {L"00.0010", L"Konsultation, erste 5 Min. (Grundkonsultation)", 9.57, 8.19, 8.52, 7.29},
    {L"00.0020", L"+ Konsultation, jede weitere 5 Min. (Konsultationszuschlag)", 9.57, 8.19, 8.52, 7.29},
    {L"00.0030", L"+ Konsultation, letzte 5 Min. (Konsultationszuschlag)", 4.78, 4.10, 4.25, 3.65},
    {L"24.2680", L"Punktion/Infiltration eines grossen Gelenks, pro Seite", 38.40, 45.71, 34.18, 40.68},
    {L"35.0010", L"Operationssaal, Grundtaxe pro Eingriff", 0, 86.32, 0, 76.82},
};
const AmbulantValues* AmbulantRow(const std::wstring& code) {
    for (const AmbulantValues& v : kAmbulant)
        if (code == v.code) return &v;
    return nullptr;
}

// ---------------------------------------------------------------- the physician's sample invoice

TEST_F(ValidatorsE2eTest, AmbulatoryRowsOfThePhysicianSampleAreCompletedFromTheTable) {
    ASSERT_TRUE(RegisterAll());
    ComPtr<IServiceExInput> input = SampleInput();
    ASSERT_TRUE(input);
    AddAmbulatoryBlock(input.get());

    // Consultations of four days (3 rows each) and the two procedures, in the order given.
    const std::vector<std::wstring> order = {L"00.0010", L"00.0020", L"00.0030", L"24.2680", L"35.0010",
                                             L"00.0010", L"00.0020", L"00.0030", L"00.0010", L"00.0020",
                                             L"00.0030", L"00.0010", L"00.0020", L"00.0030"};
    ASSERT_EQ(req_->serviceExList.GetSize(), static_cast<LONG>(order.size()));
    for (LONG i = 0; i < req_->serviceExList.GetSize(); ++i) {
        const ServiceExRecord& s = req_->serviceExList[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " " << s.bstrCode.str().c_str());
        EXPECT_EQ(s.bstrCode.str(), order[i]);
        EXPECT_EQ(s.lID, i);
        const AmbulantValues* v = AmbulantRow(s.bstrCode.str());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(s.bstrText.str(), v->text);
        EXPECT_DOUBLE_EQ(s.dUnitMT, v->unitMT);
        EXPECT_DOUBLE_EQ(s.dUnitTT, v->unitTT);
        EXPECT_DOUBLE_EQ(s.dUnitFactorMT, 0.89);
        EXPECT_DOUBLE_EQ(s.dUnitFactorTT, 0.89);
        EXPECT_DOUBLE_EQ(s.dUnitInternalScalingFactorMT, 1.0);
        EXPECT_DOUBLE_EQ(s.dUnitInternalScalingFactorTT, 1.0);
        EXPECT_NEAR(s.dAmountMT, v->amountMT, kCents);
        EXPECT_NEAR(s.dAmountTT, v->amountTT, kCents);
        EXPECT_NEAR(s.dAmount, v->amountMT + v->amountTT, kCents);
        EXPECT_EQ(s.eIsObligatory, enObligationYes);  // the table's obligation for "automatic"
        EXPECT_EQ(s.eIgnoreValidate, enNo);
        // The input's data reach every row.
        EXPECT_EQ(s.eMedicalRole, enMedicalRoleSelfEmployed);
        EXPECT_EQ(s.eBillingRole, enBillingRoleBoth);
        EXPECT_EQ(s.eCanton, enBS);
        EXPECT_EQ(s.eSex, enMale);
    }
    EXPECT_EQ(req_->serviceExList[0].bstrRemark.str(), kFirstRemark);
    EXPECT_EQ(req_->serviceExList[0].bstrSectionCode.str(), L"S01");
    EXPECT_EQ(req_->serviceExList[3].eSide, enSideLeft);
    EXPECT_EQ(req_->serviceExList[4].bstrReferenceCode.str(), L"24.2680");

    EXPECT_EQ(req_->lServiceExCount, 14);
    EXPECT_EQ(req_->lServiceExIgnoredCount, 0);
    ASSERT_NE(Counter(1), nullptr);
    EXPECT_EQ(Counter(1)->lServiceCount, 14);
    EXPECT_EQ(Counter(1)->lValidatedCount, 14);
    EXPECT_TRUE(req_->HasDependsOn(L"ambulantchecker"));

    EXPECT_EQ(S_OK, RunFinalize()) << Abort();
    // 4 x (15.81 + 15.81 + 7.90) + 74.86 + 76.82
    EXPECT_NEAR(req_->balance.dAmount, 309.76, 0.05);
}

TEST_F(ValidatorsE2eTest, PhysicianSampleWithAllItsFamiliesIsCompletedAndFinalizes) {
    ASSERT_TRUE(RegisterAll());
    ComPtr<IServiceExInput> input = SampleInput();
    ASSERT_TRUE(input);
    AddAmbulatoryBlock(input.get());

    // Laboratory: a message to assayChecker first; it is accepted and not stored.
    const DATE lab = kEnd - 10;
    Outcome message = Add({L"317", L"setParameter(providerType=none)", 1, lab});
    ExpectAccepted(message);
    EXPECT_EQ(message.id, -1);
    EXPECT_EQ(req_->serviceLists[kServiceListLab].GetSize(), 0);
    ExpectAccepted(Add({L"317", L"1020.00", 1, lab}));
    ExpectAccepted(Add({L"317", L"3094.00", 1, lab}));

    // Drugs: texts given, prices left to the table; an end date and franchise key in the remarks.
    const DATE drugs = kEnd - 10;
    ExpectAccepted(Add({L"402", L"7680536680544", 1.5, drugs, L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", 0, 0, 8.1,
                        L"date_end='45358'", enNo, 1}));
    ExpectAccepted(Add({L"402", L"7680573380018", 1, drugs, L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk", 0, 0, 8.1,
                        L"FranchiseFree_Art12e_d\n", enNo, 1}));
    // Aids and devices; physiotherapy with the unit factor given.
    ExpectAccepted(Add({L"452", L"01.01.01.00.1", 1, kEnd - 9, L"", 0, 0, 2.6}));
    ExpectAccepted(Add({L"311", L"7320", 1, kEnd - 8, L"", 0, 1.0, 2.6}));

    struct Expected {
        ServiceListIndex list;
        LONG index;
        const wchar_t* code;
        const wchar_t* text;
        double quantity, unit, unitFactor;
    };
    const Expected expected[] = {
        {kServiceListLab, 0, L"1020.00", L"Alanin-Aminotransferase (ALAT)", 1, 2.5, 1},
        {kServiceListLab, 1, L"3094.00", L"Kreatinin", 1, 2.5, 1},
        {kServiceListDrug, 0, L"7680536680544", L"Acyclovir Mepha: Tabl 800 mg, 35 Stk", 1.5, 88.35, 1},
        {kServiceListDrug, 1, L"7680573380018", L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk", 1, 13.85, 1},
        {kServiceListMigel, 0, L"01.01.01.00.1", L"Inhalationsgerät, Kauf", 1, 315.00, 1},
        {kServiceListParamed, 0, L"7320", L"Sitzungspauschale für medizinische Trainingstherapie (MTT)", 1, 22, 1},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(testing::Message() << e.code);
        ASSERT_GT(req_->serviceLists[e.list].GetSize(), e.index);
        const ServiceRecord& s = req_->serviceLists[e.list][e.index];
        EXPECT_EQ(s.bstrCode.str(), e.code);
        EXPECT_EQ(s.bstrText.str(), e.text);
        EXPECT_DOUBLE_EQ(s.dQuantity, e.quantity);
        EXPECT_DOUBLE_EQ(s.dUnit, e.unit);
        EXPECT_DOUBLE_EQ(s.dUnitFactor, e.unitFactor);
        EXPECT_NEAR(s.dAmount, e.quantity * e.unit * e.unitFactor, kCents);
        EXPECT_EQ(s.eIgnoreValidate, enNo);
        EXPECT_EQ(s.lValidatorResult, 0);
    }
    EXPECT_DOUBLE_EQ(req_->serviceLists[kServiceListDrug][0].dDateEnd, 45358);
    EXPECT_EQ(req_->serviceLists[kServiceListDrug][1].lServiceAttributes, 3);
    EXPECT_EQ(req_->serviceLists[kServiceListDrug][1].bstrRemark.str(), L"");
    for (LONG tariff : {317, 402, 452, 311}) {
        SCOPED_TRACE(tariff);
        ASSERT_NE(Counter(tariff), nullptr);
        EXPECT_EQ(Counter(tariff)->lValidatedCount, Counter(tariff)->lServiceCount);
    }
    for (const wchar_t* name : {L"ambulantchecker", L"assaychecker", L"pharmachecker", L"devicechecker",
                                L"therapychecker"})
        EXPECT_TRUE(req_->HasDependsOn(name)) << name;

    EXPECT_EQ(S_OK, RunFinalize()) << Abort();
    // The ambulatory rows, 2.50 + 2.50 + 132.53 + 13.85 + 315.00 + 22.00
    EXPECT_NEAR(req_->balance.dAmount, 309.76 + 488.38, 0.05);
}

// ---------------------------------------------------------------- the naturopath's tariff 590 invoice

TEST_F(ValidatorsE2eTest, Tariff590SampleIsCheckedByOtherCheckerAndFinalizes) {
    ASSERT_TRUE(RegisterAll());
    req_->law.eLawType = enVVG;
    req_->patient.eSexType = enFemale;
    req_->patient.dBirthdate = 38019;  // 2004-02-02

    // As the sample bills them: texts, units and factors given, checks not waived.
    ExpectAccepted(Add({L"590", L"1213", 3, kEnd, L"1. Massagetechniken, pro 5 Minuten", 5.0, 1.0}));
    ExpectAccepted(Add({L"590", L"1255", 2, kEnd - 1, L"2. Blutegel, pro Stück", 1.0, 2.0}));
    for (int k = 1; k <= 10; ++k) {
        const std::wstring text = std::to_wstring(k + 2) + L". Massagetechniken, pro 5 Minuten";
        ExpectAccepted(Add({L"590", L"1213", 2, kEnd + k, text.c_str(), 5.0, 1.0}));
        ExpectAccepted(Add({L"590", L"1255", 3, kEnd + k, L"Blutegel, pro Stück", 1.0, 2.0}));
    }
    ASSERT_EQ(req_->serviceLists[kServiceListParamed].GetSize(), 22);
    EXPECT_EQ(req_->serviceLists[kServiceListParamed][1].bstrText.str(), L"2. Blutegel, pro Stück");
    EXPECT_NEAR(req_->serviceLists[kServiceListParamed][1].dAmount, 4.0, kCents);

    // Left out, the values come from the table.
    ExpectAccepted(Add({L"590", L"1213", 2, kEnd}));
    ExpectAccepted(Add({L"590", L"1255", 1, kEnd}));
    const ServiceRecord& massage = req_->serviceLists[kServiceListParamed][22];
    EXPECT_EQ(massage.bstrText.str(), L"Massagetechniken, pro 5 Minuten");
    EXPECT_DOUBLE_EQ(massage.dUnit, 5.0);
    EXPECT_DOUBLE_EQ(massage.dUnitFactor, 1.0);
    EXPECT_NEAR(massage.dAmount, 10.0, kCents);
    const ServiceRecord& leech = req_->serviceLists[kServiceListParamed][23];
    EXPECT_EQ(leech.bstrText.str(), L"Blutegel, pro Stück");
    EXPECT_DOUBLE_EQ(leech.dUnit, 1.0);
    EXPECT_DOUBLE_EQ(leech.dUnitFactor, 2.0);
    EXPECT_NEAR(leech.dAmount, 2.0, kCents);

    ASSERT_NE(Counter(590), nullptr);
    EXPECT_EQ(Counter(590)->lCheckerCode, 1009);
    EXPECT_EQ(Counter(590)->lServiceCount, 24);
    EXPECT_EQ(Counter(590)->lValidatedCount, 24);
    EXPECT_TRUE(req_->HasDependsOn(L"otherchecker"));

    EXPECT_EQ(S_OK, RunFinalize()) << Abort();
    // 15 + 4 + 10 x (10 + 6) + 10 + 2
    EXPECT_NEAR(req_->balance.dAmount, 191.0, 0.05);
}

// ---------------------------------------------------------------- one known code per family

TEST_F(ValidatorsE2eTest, KnownCodeOfEachFamilyIsCompletedFromItsTable) {
    struct Case {
        const char* family;
        Line line;
        ServiceListIndex list;
        const wchar_t* text;
        double unit, unitFactor;
        LONG tariff;
        const wchar_t* component;
    };
    const Case cases[] = {
        // A drug's text is the biller's own.
        {"drug", {L"402", L"7680573380018", 1, kBegin, L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk"}, kServiceListDrug, L"Co Amoxi Mepha, Disp Tabl 625 mg, 10 Stk", 13.85, 1,
         402, L"pharmachecker"},
        {"laboratory", {L"317", L"3094.00"}, kServiceListLab, L"Kreatinin", 2.5, 1, 317, L"assaychecker"},
        {"laboratory before July 2009", {L"317", L"9116.01", 1, 39994}, kServiceListLab, L"Urinstatus, Teststreifen",
         6, 1, 316, L"assaychecker"},
        {"device", {L"452", L"01.01.01.00.1"}, kServiceListMigel, L"Inhalationsgerät, Kauf", 315, 1, 452,
         L"devicechecker"},
        {"physiotherapy", {L"311", L"7311"}, kServiceListParamed, L"Sitzungspauschale für aufwändige Physiotherapie",
         77, 1, 311, L"therapychecker"},
        // The table's base rate when the biller gives none ...
        {"case group", {L"010", L"P67A"}, kServiceListDrg,
         L"Neugeborenes, Aufnahmegewicht > 2499 g ohne signifikante OR-Prozedur, ohne Beatmung > 95 Stunden, mit "
         L"mehreren schweren Problemen",
         1.938, 1, 10, L"casegroupchecker"},
        // ... and the biller's own when given.
        {"case group with base rate", {L"030", L"TP25B", 1, kBegin, L"", 0, 9650}, kServiceListDrg,
         L"Schizophrene oder akut psychotische Störungen, Alter > 17 Jahre mit komplizierender somatischer "
         L"Nebendiagnose",
         24.45, 9650, 30, L"casegroupchecker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        NewManager();
        ASSERT_TRUE(RegisterAll());
        req_->treatment.dDateBegin = kBegin;
        req_->treatment.dDateEnd = kEnd;
        const Outcome o = Add(c.line);
        ASSERT_EQ(o.hr, S_OK) << Abort();
        EXPECT_EQ(o.ok, VARIANT_TRUE);
        EXPECT_EQ(o.id, 0);
        ASSERT_EQ(req_->serviceLists[c.list].GetSize(), 1);
        EXPECT_EQ(StoredServices(), 1u);
        const ServiceRecord& s = req_->serviceLists[c.list][0];
        EXPECT_EQ(s.bstrText.str(), c.text);
        EXPECT_DOUBLE_EQ(s.dUnit, c.unit);
        EXPECT_DOUBLE_EQ(s.dUnitFactor, c.unitFactor);
        EXPECT_NEAR(s.dAmount, c.unit * c.unitFactor, kCents);
        EXPECT_EQ(s.lTariffCode, c.tariff);
        ASSERT_NE(Counter(c.tariff), nullptr);
        EXPECT_EQ(Counter(c.tariff)->lValidatedCount, 1);
        EXPECT_TRUE(req_->HasDependsOn(c.component));
        EXPECT_EQ(S_OK, RunFinalize()) << Abort();
    }
}

// A service whose tariff a component serves reaches it whenever a value the
// table fills (text, unit, unit factor) is missing, whatever eIgnoreValidate
// says: the waiver stops the check, not the filling. One that ends without a
// text is refused naming the argument and is never stored.
TEST_F(ValidatorsE2eTest, MissingValuesAreFilledByTheTableOrTheServiceIsRefused) {
    ASSERT_TRUE(RegisterAll());
    struct Case {
        const char* name;
        Line line;
        HRESULT hr;
        const wchar_t* text;  // stored, or the argument the refusal names
        double unit = 0, unitFactor = 0;
    };
    const Case cases[] = {
        {"waived, no text, no unit", {L"590", L"1213", 2, kBegin, L"", 0, 0, 0, L"", enYes}, S_OK,
         L"Massagetechniken, pro 5 Minuten", 5, 1},
        {"waived, the client's text, no unit", {L"590", L"1213", 2, kBegin, L"Massage", 0, 0, 0, L"", enYes}, S_OK,
         L"Massage", 5, 1},
        {"waived, no unit factor", {L"590", L"1255", 1, kBegin, L"Blutegel", 3, 0, 0, L"", enYes}, S_OK, L"Blutegel", 3,
         2},
        {"waived, all given", {L"590", L"9999", 1, kBegin, L"Eigene Position", 3, 2, 0, L"", enYes}, S_OK,
         L"Eigene Position", 3, 2},
        // A text of white space and zero-width characters alone is no text.
        {"waived, blank text", {L"590", L"1213", 2, kBegin, L" \u200B\u00A0", 0, 0, 0, L"", enYes}, S_OK,
         L"Massagetechniken, pro 5 Minuten", 5, 1},
        {"drug without a text", {L"402", L"7680573380018"}, StatusOf(128), L"AddService(bstrText)"},
        {"no component, no text", {L"312", L"A1", 1, kBegin, L"", 3, 1}, StatusOf(128), L"AddService(bstrText)"},
        {"no component, blank text", {L"312", L"A1", 1, kBegin, L" \t\u3000", 3, 1}, StatusOf(128),
         L"AddService(bstrText)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        ASSERT_TRUE(RegisterAll());
        const Outcome o = Add(c.line);
        EXPECT_EQ(o.hr, c.hr) << Abort();
        if (c.hr != S_OK) {
            EXPECT_EQ(Abort(), std::wstring(c.text) + L": Die Leistung [" + c.line.type + L"::" + c.line.code +
                                   L"] ist ohne diesen Wert nicht verrechenbar, und keine Tariftabelle liefert ihn; die "
                                   L"Leistung wird nicht gespeichert!");
            EXPECT_EQ(StoredServices(), 0u);
            EXPECT_EQ(req_->tariffCounterList.GetSize(), 0);
            continue;
        }
        ASSERT_EQ(StoredServices(), 1u);
        const ServiceRecord* s = nullptr;
        for (const auto& list : req_->serviceLists)
            if (list.GetSize() == 1) s = &list[0];
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->bstrText.str(), c.text);
        EXPECT_DOUBLE_EQ(s->dUnit, c.unit);
        EXPECT_DOUBLE_EQ(s->dUnitFactor, c.unitFactor);
        EXPECT_NEAR(s->dAmount, c.line.quantity * c.unit * c.unitFactor, kCents);
        // Waived: filled, not counted as checked.
        EXPECT_EQ(s->eIgnoreValidate, enYes);
        ASSERT_NE(Counter(590), nullptr);
        EXPECT_EQ(Counter(590)->lValidatedCount, 0);
    }
}

// ---------------------------------------------------------------- refusals

TEST_F(ValidatorsE2eTest, UnknownCodeIsRefusedWithTheComponentsText) {
    ASSERT_TRUE(RegisterAll());
    ComPtr<IServiceExInput> input = SampleInput();
    ASSERT_TRUE(input);

    struct Case {
        const char* family;
        Line line;  // a type of "001" goes through AddServiceEx
        const wchar_t* text;
        HRESULT code = enCheckerUnknownCode;
    };
    const Case cases[] = {
        {"ambulatory", {L"001", L"99.9999"}, L"ambulantChecker: Die Tarifziffer '99.9999' ist unbekannt."},
        {"laboratory", {L"317", L"9999.99"}, L"assayChecker: Die Tarifziffer '9999.99' ist unbekannt."},
        {"drug", {L"402", L"7680000000000"}, L"pharmaChecker: Die Tarifziffer '7680000000000' ist unbekannt."},
        {"device", {L"452", L"99.99.99.00.1"},
         L"deviceChecker: Die Tarifziffer '99.99.99.00.1' ist im Tarif 452 unbekannt."},
        // The table lists the code under 452 only.
        {"device of tariff 454", {L"454", L"01.01.01.00.1"},
         L"deviceChecker: Die Tarifziffer '01.01.01.00.1' ist im Tarif 454 unbekannt."},
        {"physiotherapy", {L"311", L"7399"}, L"therapyChecker: Die Tarifziffer '7399' ist unbekannt."},
        {"case group", {L"010", L"Z99Z"}, L"caseGroupChecker: Die Tarifziffer 'Z99Z' ist im Tarif 010 unbekannt."},
        {"other", {L"590", L"9999"}, L"otherChecker: Die Tarifziffer '9999' ist im Tarif 590 unbekannt."},
        // Known, but only in the list that ended on 30 June 2009.
        {"laboratory, old code", {L"317", L"8006.00", 1, kBegin},
         L"assayChecker: Die Tarifziffer '8006.00' ist am 01.03.2024 nicht gültig.", enCheckerCodeNotValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const bool ambulant = std::wstring(c.line.type) == L"001";
        const Outcome o = ambulant ? AddEx(input.get(), ExLine{c.line.code}) : Add(c.line);
        EXPECT_EQ(o.hr, c.code);
        EXPECT_EQ(o.ok, VARIANT_FALSE);
        EXPECT_EQ(o.id, 0);
        EXPECT_EQ(Abort(), c.text);
    }
    EXPECT_EQ(StoredServices(), 0u);
    EXPECT_EQ(req_->tariffCounterList.GetSize(), 0);

    // A refusal ends nothing: the next rows of the same input are accepted, and the invoice passes.
    ExpectAccepted(AddEx(input.get(), ExLine{L"00.0010"}));
    ExpectAccepted(Add({L"590", L"1213"}));
    EXPECT_EQ(StoredServices(), 2u);
    EXPECT_EQ(S_OK, RunFinalize()) << Abort();
}

TEST_F(ValidatorsE2eTest, UnregisteredComponentLeavesItsFamilyUnchecked) {
    struct Case {
        const char* component;
        Line line;  // a type of "001" goes through AddServiceEx
        const wchar_t* text;  // empty: stored unchecked instead
    };
    const Case cases[] = {
        {"ambulantChecker", {L"001", L"00.0010"},
         L"Der ambulantChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"assayChecker", {L"317", L"1020.00"},
         L"Der assayChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"pharmaChecker", {L"402", L"7680536680544", 1, kBegin, L"Acyclovir Mepha"},
         L"Der pharmaChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"deviceChecker", {L"452", L"01.01.01.00.1"},
         L"Der deviceChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"therapyChecker", {L"311", L"7301"},
         L"Der therapyChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        // Without their code lists, case groups and tariff 590 are no longer theirs to check.
        {"caseGroupChecker", {L"010", L"P67A", 1, kBegin, L"DRG", 1.938, 9650}, L""},
        {"otherChecker", {L"590", L"1213", 3, kBegin, L"Massagetechniken", 5, 1}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.component);
        NewManager();
        ASSERT_TRUE(RegisterAll());
        const bool ambulant = std::wstring(c.line.type) == L"001";
        ComPtr<IServiceExInput> input = ambulant ? SampleInput() : ComPtr<IServiceExInput>();
        auto add = [&] { return ambulant ? AddEx(input.get(), ExLine{c.line.code}) : Add(c.line); };

        // Registered, the service is checked ...
        ExpectAccepted(add());
        const LONG tariff = ambulant ? 1 : req_->tariffCounterList[0].lTariffCode;
        ASSERT_NE(Counter(tariff), nullptr);
        EXPECT_EQ(Counter(tariff)->lValidatedCount, 1);

        // ... unregistered, the next request cannot have it checked.
        ASSERT_TRUE(Regsvr(" -u", c.component));
        NewManager();
        input = ambulant ? SampleInput() : ComPtr<IServiceExInput>();
        const Outcome o = add();
        if (*c.text) {
            EXPECT_EQ(o.hr, StatusOf(105));
            EXPECT_EQ(o.ok, VARIANT_FALSE);
            EXPECT_EQ(Abort(), c.text);
            EXPECT_EQ(StoredServices(), 0u);
        } else {
            ExpectAccepted(o);
            EXPECT_EQ(StoredServices(), 1u);
            EXPECT_NE(Counter(tariff), nullptr);
            std::string name = c.component;
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_FALSE(req_->HasDependsOn(std::wstring(name.begin(), name.end()).c_str()));
        }
        // Registered again, the family is checked again.
        ASSERT_TRUE(Regsvr("", c.component));
        NewManager();
        input = ambulant ? SampleInput() : ComPtr<IServiceExInput>();
        ExpectAccepted(add());
        ASSERT_NE(Counter(tariff), nullptr);
        EXPECT_EQ(Counter(tariff)->lValidatedCount, 1);
    }
}

// ---------------------------------------------------------------- the whole invoice

TEST_F(ValidatorsE2eTest, FinalizeHoldsTheInvoiceToTheLimitsOfTheTables) {
    // Tables of their own, named in validators.ini in the data folder, with a
    // most quantity per invoice.
    const std::string tables = Root() + "/tables";
    std::filesystem::create_directory(tables);
    rechnova::test::WriteFileText(
        tables + "/ambulant.csv",
        "@version;limits\n"
        "@columns;tariff;code;unit;unit_tt;factor;max;name_de\n"
        "001;00.0010;9.57;8.19;1;1;Konsultation, erste 5 Min.\n");
    rechnova::test::WriteFileText(tables + "/assay.csv",
                                  "@version;limits\n"
                                  "@columns;tariff;code;unit;factor;max;from;name_de\n"
                                  "317;1020.00;2.5;1;2;2009-07-01;ALAT\n");
    rechnova::test::WriteFileText(tables + "/other.csv",
                                  "@version;limits\n"
                                  "@tariff;590;Tarif 590;2024;2024-01-01\n"
                                  "@columns;tariff;code;unit;factor;max;name_de\n"
                                  "590;1255;1.0;2.0;5;Blutegel, pro Stück\n");
    rechnova::test::WriteFileText(DataDir() + "/validators.ini",
                                  "[ambulantChecker]\nTable=" + tables + "/ambulant.csv\n"
                                  "[assayChecker]\nTable=../tables/assay.csv\n"
                                  "[otherChecker]\nTable=" + tables + "/other.csv\n");

    struct Case {
        const char* name;
        Line line;  // a type of "001" goes through AddServiceEx
        int withinLimit;  // services of quantity line.quantity that the limit allows
        const wchar_t* text;
    };
    const Case cases[] = {
        {"ambulatory", {L"001", L"00.0010"}, 1,
         L"ambulantChecker: Die Tarifziffer '00.0010' darf höchstens 1-mal pro Rechnung verrechnet werden, verrechnet "
         L"sind 2."},
        {"laboratory", {L"317", L"1020.00"}, 2,
         L"assayChecker: Die Tarifziffer '1020.00' darf höchstens 2-mal pro Rechnung verrechnet werden, verrechnet "
         L"sind 3."},
        {"other", {L"590", L"1255", 2.5}, 2,
         L"otherChecker: Die Tarifziffer '1255' darf höchstens 5-mal pro Rechnung verrechnet werden, verrechnet sind "
         L"7.5."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        ASSERT_TRUE(RegisterAll());
        const bool ambulant = std::wstring(c.line.type) == L"001";
        ComPtr<IServiceExInput> input = ambulant ? SampleInput() : ComPtr<IServiceExInput>();
        auto add = [&] { return ambulant ? AddEx(input.get(), ExLine{c.line.code}) : Add(c.line); };

        for (int i = 0; i < c.withinLimit; ++i) ExpectAccepted(add());
        EXPECT_EQ(S_OK, RunFinalize()) << Abort();
        // Each service alone is fine; the invoice as a whole is not.
        ExpectAccepted(add());
        EXPECT_EQ(RunFinalize(), HRESULT(enCheckerLimitExceeded));
        EXPECT_EQ(Abort(), c.text);
    }
}

}  // namespace
