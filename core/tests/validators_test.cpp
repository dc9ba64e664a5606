// The binding of the tariff validator components and the per-tariff input
// paths: creation on first need, the open trace and depends_on records, the
// session data, Reset and a new data language, the version and id texts, the
// checked families with their special answers, the ambulatory path with its
// service input, the whole-invoice checks, and, with the real components
// registered, a service checked end to end.
//
// The recording fakes (FakeValidators) stand in for the components inside the
// test process; a component that is not installed is one that neither a fake
// nor the test's registry offers.
#include "coretest.h"
#include "requesttest.h"
#include <rechnova/test/invoices.h>

#include "fakevalidators.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "objects/validators.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::validators::fake::Answers;
using rechnova::validators::fake::Component;
using rechnova::validators::fake::FakeValidators;

// The errors this program raises itself leave a request method as their number plus 513, so error
// 105 arrives as 618, 241 as 754 and 421 as 934. Codes handed on from a component are compared
// without this offset.
constexpr LONG StatusOf(LONG errorId) { return errorId + 513; }

// A DATE counts days from 1899-12-30, and the fakes write it into their call texts as a plain
// number. That is why 45078 turns up again in the expected CheckService texts below; changing this
// day means changing those texts too.
constexpr DATE kJune1st2023 = 45078;  // 2023-06-01
// The high bit is clear, so as an HRESULT this value passes SUCCEEDED although it reports a
// refusal. Tests must therefore compare the exact code and not rely on a success macro.
constexpr LONG kRefusal = 0x00040202;  // a component's refusal: enCheckerUnknownCode

// Group codes as the classification gives them.
constexpr LONG kLabList = 1007, kLabChecker = 1006;
// List codes and checker codes overlap: 1006 is the laboratory's checker and also the drug list,
// 1007 the laboratory list and also the device checker. Both are plain LONGs, so the compiler
// accepts swapped arguments; keep the order list first, checker second.
constexpr LONG kDrugList = 1006, kDrugChecker = 1005;
constexpr LONG kDeviceList = 1008, kDeviceChecker = 1007;
constexpr LONG kParamedList = 1000, kTherapyChecker = 1000;
constexpr LONG kDrgList = 1009, kCaseGroupChecker = 1008;
constexpr LONG kOtherChecker = 1009;

// Builds a record as a caller would hand it over, without text and without unit. Those two gaps
// matter: a waived service that lacks its unit still goes to the component, so a test that wants
// the check skipped has to fill in both. The quantity of 2 makes amounts differ from units, for
// example a unit of 10 gives 20.
ServiceRecord Service(const wchar_t* tariffType, LONG tariffCode, const wchar_t* code) {
    ServiceRecord s;
    s.bstrTariffType = tariffType;
    s.lTariffCode = tariffCode;
    s.bstrCode = code;
    s.dQuantity = 2;
    s.lSessionNumber = 1;
    s.dDateBegin = kJune1st2023;
    s.bstrProviderEAN = s.bstrResponsibleEAN = L"7601000000010";
    return s;
}

// The two unit factors differ on purpose, 0.9 for MT and 1.1 for TT, so that a mix-up of the two
// parts changes the amounts a test expects. No provider or responsible GLN is set here; the path
// reads those back from the service input.
ServiceExRecord AmbulantService(const wchar_t* code = L"00.0010") {
    ServiceExRecord s;
    s.bstrTariffType = L"001";
    s.lTariffCode = 1;
    s.bstrCode = code;
    s.dQuantity = 1;
    s.lSessionNumber = 1;
    s.dDateBegin = kJune1st2023;
    s.eSide = enSideNone;
    s.dUnitFactorMT = 0.9;
    s.dUnitFactorTT = 1.1;
    s.eIsObligatory = enObligationYes;
    return s;
}

// The calls of a list whose text begins with `prefix`.
std::vector<std::wstring> Matching(const std::vector<std::wstring>& calls, const std::wstring& prefix) {
    std::vector<std::wstring> found;
    // The matches keep the order of the calls and their repetitions, so a caller may index the
    // result or compare it with an exact list. A prefix ending in "(" pins the full method name,
    // while one without it would also match longer names.
    for (const std::wstring& call : calls)
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
}

size_t Count(const std::vector<std::wstring>& calls, const std::wstring& prefix) {
    return Matching(calls, prefix).size();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The part must not be empty, as an empty string is found at each position.
size_t CountText(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// Fixture shared by the tests here. It pairs the request under test with the fake components: a
// test installs fakes, scripts their answers, drives the request, and then compares the recorded
// calls, the abort information and the stored lists. A fake has to be installed before the manager
// first looks for that component, since a failed lookup is kept for the manager's life.
class ValidatorTest : public rechnova::test::RequestTest {
protected:
    // Each new manager's request (it starts without any component) and its common object.
    void OnNewRequest() override {
        // Has to be fetched anew for each request, because NewManager replaces the request in the
        // middle of a test and the common object of the old one must not be used afterwards.
        common_ = req_->m_pCommon;
        ASSERT_NE(common_, nullptr);
    }

    // Abort texts are kept per key, and the request's own address is the key here. The
    // whole-invoice checks can record under another key, which this helper would not see.
    std::wstring Abort() const { return common_->GetAbortInfo(req_).str(); }
    // The code is handed back through the out parameter beside the text; it starts at 0, so a
    // missing entry does not leave it undefined.
    LONG AbortCode() const {
        LONG code = 0;
        common_->GetAbortInfoAndCode(req_, &code);
        return code;
    }

    // A failure to create the input is reported but does not end the calling test, which may then
    // hold a null pointer. Tests that call NewManager fetch a new input from the new request
    // afterwards.
    ComPtr<IServiceExInput> NewServiceInput() {
        ComPtr<IServiceExInput> input;
        Bstr type(L"001");
        EXPECT_EQ(S_OK, req_->get_CreateServiceExInput(type.get(), input.put()));
        return input;
    }

    // Reads the file again at each call, so a count taken after a second service covers the lines
    // written since the first. This is what lets a test show that reopening added no further
    // "open" line.
    std::string Log() const { return rechnova::test::ReadFileText(SessionLogFile()); }

    // AddService through the interface, with the arguments that the tests vary.
    HRESULT AddService(const wchar_t* tariffType, const wchar_t* code, const wchar_t* text, double unit,
                       YesNoType ignore, LONG* plID, VARIANT_BOOL* pbStatus, DATE begin = kJune1st2023) {
        // The strings are locals so that they outlive the call that borrows their pointers. A null
        // text is passed on as a null BSTR and not as an empty string; tests use it to let the
        // component supply the text. Quantity and session number are both 1, so a stored amount
        // equals the unit when the factors are 1.
        Bstr type(tariffType), c(code), ref(L""), gln(L"7601000000010"), t(text), remark(L""), section(L"");
        return static_cast<IGeneralInvoiceRequest*>(req_)->AddService(
            type.get(), c.get(), ref.get(), 1.0, 1, begin, 0.0, gln.get(), gln.get(), text ? t.get() : nullptr, unit,
            1.0, 1.0, 0.0, 0.0, enObligationYes, remark.get(), section.get(), ignore, 0, plID, pbStatus);
    }
    // Null means that no counter exists yet for the tariff, so tests assert on the pointer before
    // reading it. They also look it up again after each added service instead of keeping the
    // pointer.
    const TariffCounter* Counter(LONG tariffCode) const {
        for (const TariffCounter& c : req_->tariffCounterList)
            if (c.lTariffCode == tariffCode) return &c;
        return nullptr;
    }

    // Held by the fixture, which gtest builds anew for each test. It stays the same across
    // NewManager, so answers scripted for one manager still apply to the next until a test changes
    // them.
    FakeValidators fakes_;
    CInvoiceBase* common_ = nullptr;
};

// ---------------------------------------------------------------- opening and depends_on

TEST_F(ValidatorTest, TwoLaboratoryServicesOpenAssayCheckerOnce) {
    // The two services that follow go to one component, and the test shows which calls belong to
    // opening it and which are repeated per service. Role, place, canton and law are chosen so
    // that each needs mapping before the component sees it.
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    req_->request.eRoleType = enRoleDentist;        // handed over as physician
    req_->request.ePlaceType = enPlaceCompany;       // as practice
    req_->treatment.eTreatmentCanton = enLiechtenstein;  // the validators' canton 30
    req_->law.eLawType = enVVG;                      // as KVG

    ServiceRecord first = Service(L"317", 317, L"1020.00");
    ServiceRecord second = Service(L"317", 317, L"3094.00");
    ASSERT_EQ(0, req_->AddAssayService(first, kLabList, kLabChecker));
    ASSERT_EQ(0, req_->AddAssayService(second, kLabList, kLabChecker));

    EXPECT_EQ(fakes_.Created(Component::Assay), 1);
    // The whole trace is compared, so an additional, missing or moved call fails the test. The
    // first seven calls open the component, ending with a CheckService that carries a command in
    // place of a code. Then each service takes seven calls: language, role, place, case data, the
    // check, and the text and unit read back. In the check, 2 is the quantity, the 1 after the
    // next value the session number and 45078 the date.
    const std::vector<std::wstring> expected = {
        L"assayChecker.GetValidate()",
        L"assayChecker.Open(1)",
        L"assayChecker.GetVersionText()",
        L"assayChecker.GetFurtherText()",
        L"assayChecker.GetBuildDate()",
        L"assayChecker.GetNameText()",
        L"assayChecker.IValidate.CheckService(AutomaticCodeTransformationOff, 0, 0, 0, 0, 0, 0)",
        L"assayChecker.GetLanguage()",
        L"assayChecker.SetRole(1)",
        L"assayChecker.SetPlace(1)",
        L"assayChecker.SetCaseData(30, 0, 0)",
        L"assayChecker.IValidate.CheckService(1020.00, 2, 0, 1, 45078, 0, -1)",
        L"assayChecker.IValidate.GetText()",
        L"assayChecker.IValidate.GetUnit()",
        L"assayChecker.GetLanguage()",
        L"assayChecker.SetRole(1)",
        L"assayChecker.SetPlace(1)",
        L"assayChecker.SetCaseData(30, 0, 0)",
        L"assayChecker.IValidate.CheckService(3094.00, 2, 0, 1, 45078, 0, -1)",
        L"assayChecker.IValidate.GetText()",
        L"assayChecker.IValidate.GetUnit()",
    };
    EXPECT_EQ(fakes_.CallTexts(), expected);
    // Two services were checked but the component was opened once, so the log holds one trace
    // line, made of its version and its further text.
    EXPECT_EQ(CountText(Log(), "open assayChecker    4.50.034/fake tariff table"), 1u);

    ASSERT_EQ(req_->dependsOnList.GetSize(), 1);
    const DependsOnRecord& record = req_->dependsOnList[0];
    EXPECT_TRUE(record.bPresent);
    EXPECT_EQ(record.bstrName.str(), L"assayChecker");
    EXPECT_EQ(record.bstrCopyright.str(), L"Example Ltd");
    EXPECT_EQ(record.bstrDescription.str(), L"");
    // Derived from the version text 4.50.034, which parses to 450034: divided by 1000 it gives the
    // version 450, and the remainder 34 goes into the id below.
    EXPECT_EQ(record.lVersion, 450);
    // The id is 1,000,000,000 plus the minor version times 1,000,000 plus the build date as
    // yymmdd. With minor 34 and 14 June 2023 that is 1034230614.
    EXPECT_EQ(record.lID, 1034230614);

    // Both stored in the laboratory list under their index.
    ASSERT_EQ(req_->serviceLists[kServiceListLab].GetSize(), 2);
    // AddAssayService takes the record by reference and writes the index of the stored entry back
    // into it, counting from 0. The caller's copy thus ends up changed, which is why other tests
    // build a new record before adding again.
    EXPECT_EQ(first.lID, 0);
    EXPECT_EQ(second.lID, 1);
    EXPECT_EQ(req_->serviceLists[kServiceListLab][1].bstrCode.str(), L"3094.00");
}

TEST_F(ValidatorTest, ResetEmptiesDependsOnWhichTheNextServiceRecordsAgainWithoutTrace) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    ServiceRecord s = Service(L"317", 317, L"1020.00");
    ASSERT_EQ(0, req_->AddAssayService(s, kLabList, kLabChecker));
    // Reset empties the list of records but leaves the component open. The next service must
    // therefore make the record again from what was kept, without passing through Open.
    ASSERT_EQ(req_->Reset(), 0);
    EXPECT_EQ(req_->dependsOnList.GetSize(), 0);
    fakes_.ClearCalls();

    // Rebuilt from the start, because the first call wrote its results into the record and the
    // second service should begin as the first one did.
    s = Service(L"317", 317, L"1020.00");
    ASSERT_EQ(0, req_->AddAssayService(s, kLabList, kLabChecker));
    ASSERT_EQ(req_->dependsOnList.GetSize(), 1);
    EXPECT_EQ(req_->dependsOnList[0].bstrName.str(), L"assayChecker");
    EXPECT_EQ(req_->dependsOnList[0].lID, 1034230614);
    EXPECT_EQ(CountText(Log(), "open assayChecker"), 1u);
    const std::vector<std::wstring> calls = fakes_.CallTexts();
    // Neither the opening nor the command check that ends it is repeated; together with the
    // creation count of 1 this shows that the same open component served both invoices.
    EXPECT_EQ(Count(calls, L"assayChecker.Open("), 0u);
    EXPECT_EQ(Count(calls, L"assayChecker.IValidate.CheckService(AutomaticCodeTransformationOff"), 0u);
    EXPECT_EQ(fakes_.Created(Component::Assay), 1);
}

// The same invoice built twice by one manager, with Reset (and a new data
// language, which reopens the components) between, is written twice to the
// same bytes: each component's depends_on record, made again after Reset,
// keeps the further text and date of its first, which for the two list
// components come from the last list entry and not from the component.
TEST_F(ValidatorTest, TheSameInvoiceIsWrittenAlikeAfterResetRecordsEachComponentAgain) {
    // The first row repeats the invoice directly. The second builds a French one in between, so
    // that the components are reopened twice, to French and back to German, before the comparison.
    const struct {
        const char* name;
        std::vector<LanguageType> between;  // the languages of the invoices built and dropped between the two
    } rows[] = {
        {"Reset", {}},
        {"Reset with another data language and back", {enFrench}},
    };
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    ASSERT_EQ(S_OK, fakes_.Install(Component::CaseGroup));
    ASSERT_EQ(S_OK, fakes_.Install(Component::Other));
    // The two entries have different dates, 1 January 2023 and 1 January 2024, so the id in the
    // written file tells which entry the record was made from. The later one stands last and is
    // the one expected.
    fakes_.Answer(Component::CaseGroup).codes = {{L"010", L"SwissDRG", L"13.0", 44927.0},
                                                {L"020", L"TARPSY", L"5.0", 45292.0}};
    fakes_.Answer(Component::Other).codes = {{L"590", L"Tarif 590", L"2024", 45292.0, 0.0}};
    // The invoice with every component opened, written in 4.50: the file's text.
    auto written = [&](LanguageType language) {
        // BuildInvoice answers with an empty string on success, otherwise with text that then
        // shows in the failure message. The components are opened by hand afterwards, so the
        // records do not depend on which services the basic invoice contains.
        EXPECT_EQ(rechnova::test::BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(req_),
                                               rechnova::test::Basic(rechnova::test::Slip::Esr, language)),
                  "");
        EXPECT_EQ(req_->OpenAssayChecker(), 0);
        EXPECT_EQ(req_->OpenCaseGroupChecker(), 0);
        EXPECT_EQ(req_->OpenOtherChecker(), 0);
        // Exactly three on every pass: a larger number would mean that records of the previous
        // invoice had survived, a smaller one that an already open component had not been recorded
        // again.
        EXPECT_EQ(req_->dependsOnList.GetSize(), 3);
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.hr, S_OK) << rechnova::test::U(answer.abort);
        if (answer.hr != S_OK) return std::string();
        // Without the request's timestamp, the second of the build.
        const std::string text = rechnova::test::ReadFileText(rechnova::test::U(answer.file));
        // The searched text is 20 characters long, so at + 20 is the first character of the
        // attribute's value. Searching for the next quote from there finds its end, and the
        // attribute is cut out whole. Without this, two builds in different seconds would differ.
        const size_t at = text.find(" request_timestamp=\"");
        EXPECT_NE(at, std::string::npos);
        return at == std::string::npos ? text : text.substr(0, at) + text.substr(text.find('"', at + 20) + 1);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives each row components that have not been opened yet; otherwise the second row's
        // first invoice would already come from the reopen path and there would be nothing to
        // compare it with.
        NewManager();
        const LONG created = fakes_.Created(Component::CaseGroup) + fakes_.Created(Component::Other);
        const std::string first = written(enGerman);
        ASSERT_FALSE(first.empty());
        // The list components' records carry the date of their last entry (2024-01-01).
        EXPECT_EQ(CountText(first, "id=\"1034240101\""), 2u) << first;
        for (LanguageType language : row.between) written(language);
        EXPECT_EQ(written(enGerman), first);
        // One component of each, opened once: the second records came from the reopen path.
        EXPECT_EQ(fakes_.Created(Component::CaseGroup) + fakes_.Created(Component::Other), created + 2);
    }
}

TEST_F(ValidatorTest, CodeListsOfCaseGroupAndOtherChecker) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::CaseGroup));
    ASSERT_EQ(S_OK, fakes_.Install(Component::Other));
    // The code "020x" is there to show how list codes are read: the leading digits count and the
    // rest is dropped, so the lookup for 20 below succeeds.
    fakes_.Answer(Component::CaseGroup).codes = {{L"010", L"SwissDRG", L"13.0", 44927.0},
                                                {L"020x", L"TARPSY", L"5.0", 45292.0}};
    fakes_.Answer(Component::Other).codes = {{L"590", L"Tarif 590", L"2024", 45292.0, 0.0}};

    // No Open call comes before this. The lookup itself opens the component on first need and
    // reads its code list, and that is also what puts the depends_on record and the log line in
    // place.
    EXPECT_TRUE(req_->IsCaseGroupCode(10));
    EXPECT_TRUE(req_->IsCaseGroupCode(20));
    EXPECT_FALSE(req_->IsCaseGroupCode(30));
    EXPECT_TRUE(req_->IsOtherTariffCode(590));
    EXPECT_FALSE(req_->IsOtherTariffCode(591));

    // The further text and date of the last entry make the depends_on record.
    ASSERT_EQ(req_->dependsOnList.GetSize(), 2);
    EXPECT_EQ(req_->dependsOnList[0].bstrName.str(), L"caseGroupChecker");
    // Made from the last entry's date, 45292 or 1 January 2024. Had the first entry been used, the
    // id would end in 230101.
    EXPECT_EQ(req_->dependsOnList[0].lID, 1034240101);
    EXPECT_EQ(req_->dependsOnList[1].bstrName.str(), L"otherChecker");
    const std::string log = Log();
    // For the case groups the further text is put together from the version of each entry, every
    // one followed by a slash, which gives "13.0/5.0/" for the two entries.
    EXPECT_EQ(CountText(log, "open caseGroupChecker 4.50.034/13.0/5.0/"), 1u);
    EXPECT_EQ(CountText(log, "open otherChecker 4.50.034 "), 1u);
    // otherChecker's session starts with a reset as soon as its validation interface is there.
    const std::vector<std::wstring> other = fakes_.CallTexts(Component::Other);
    // An assertion and not an expectation, since the three lines after it index the list and must
    // not run on a shorter one.
    ASSERT_GE(other.size(), 3u);
    EXPECT_EQ(other[0], L"otherChecker.GetValidate()");
    EXPECT_EQ(other[1], L"otherChecker.IValidate.Reset(, 1, 1)");
    EXPECT_EQ(other[2], L"otherChecker.Open(1)");
}

TEST_F(ValidatorTest, MissingComponentAnswers710AndCodeLookupsAreFalse) {
    // Here 710 is the bare number without the 513 offset, and no abort text is recorded. Opening
    // only reports that the component is missing; whether that is an error is for the caller to
    // decide, as the code lookups below simply answer false.
    EXPECT_EQ(req_->OpenAssayChecker(), 710);
    EXPECT_EQ(Abort(), L"");
    EXPECT_FALSE(req_->IsCaseGroupCode(10));
    EXPECT_FALSE(req_->IsOtherTariffCode(590));
    EXPECT_EQ(req_->dependsOnList.GetSize(), 0);
}

// A component that could not be created is not looked up again by the same
// manager (every AddService classification asks for otherChecker); one
// registered meanwhile is found by the next manager.
TEST_F(ValidatorTest, MissingComponentIsRememberedForTheManagersLife) {
    // One row per component, because each open method keeps its own memory of a failed lookup. The
    // methods are wrapped in functions so that the same steps can run for all seven.
    const struct {
        Component component;
        std::function<LONG(CGeneralInvoiceRequest&)> open;
    } cases[] = {
        {Component::Ambulant, [](auto& r) { return r.OpenAmbulantChecker(); }},
        {Component::Assay, [](auto& r) { return r.OpenAssayChecker(); }},
        {Component::Pharma, [](auto& r) { return r.OpenPharmaChecker(); }},
        {Component::Device, [](auto& r) { return r.OpenDeviceChecker(); }},
        {Component::Therapy, [](auto& r) { return r.OpenTherapyChecker(); }},
        {Component::CaseGroup, [](auto& r) { return r.OpenCaseGroupChecker(); }},
        {Component::Other, [](auto& r) { return r.OpenOtherChecker(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.component));
        NewManager();
        EXPECT_EQ(c.open(*req_), 710);
        ASSERT_EQ(S_OK, fakes_.Install(c.component));
        // The component is installed by now, yet the answer stays 710 and no object is created:
        // the manager relies on its first lookup. Anything that installs a component must
        // therefore do so before the manager needs it, or make a new manager.
        EXPECT_EQ(c.open(*req_), 710);
        EXPECT_EQ(fakes_.Created(c.component), 0);
        NewManager();
        EXPECT_EQ(c.open(*req_), 0);
        EXPECT_EQ(fakes_.Created(c.component), 1);
        // Taken out again so that the fake does not stay installed for the rows and steps that
        // follow, which need to start without it.
        fakes_.Remove(c.component);
    }

    // AddService's classification asks for otherChecker: a service added
    // before its registration keeps the manager from finding it later.
    NewManager();
    // The loop above has already created this component, so the steps below compare with the count
    // at this point instead of with a fixed number.
    const LONG created = fakes_.Created(Component::Other);
    LONG id = -1;
    VARIANT_BOOL status = VARIANT_FALSE;
    // The call succeeds although otherChecker is missing: the classification merely gets no answer
    // for tariff 590. The visible effect is that the failed lookup is now remembered.
    ASSERT_EQ(S_OK, AddService(L"590", L"1234", L"Leistung", 10.0, enNo, &id, &status));
    ASSERT_EQ(S_OK, fakes_.Install(Component::Other));
    ASSERT_EQ(S_OK, AddService(L"590", L"1234", L"Leistung", 10.0, enNo, &id, &status));
    EXPECT_EQ(fakes_.Created(Component::Other), created);
    NewManager();
    ASSERT_EQ(S_OK, AddService(L"590", L"1234", L"Leistung", 10.0, enNo, &id, &status));
    EXPECT_EQ(fakes_.Created(Component::Other), created + 1);
}

TEST_F(ValidatorTest, FailingOpenRecordsTheComponentsTextAndCode) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Pharma));
    ASSERT_EQ(S_OK, fakes_.Install(Component::Other));
    // Answers are scripted by the call's name as it appears in the trace, so "Open" fails here
    // while the other calls of the fake still succeed.
    fakes_.Answer(Component::Pharma).results[L"Open"] = 0x00040206;
    fakes_.Answer(Component::Pharma).errorText = L"pharmaChecker: table unreadable";
    // The pharmaChecker's status is handed on unchanged and stored beside its text. No depends_on
    // record is made, because a component that did not open took no part in the invoice.
    EXPECT_EQ(req_->OpenPharmaChecker(), 0x00040206);
    EXPECT_EQ(Abort(), L"pharmaChecker: table unreadable");
    EXPECT_EQ(AbortCode(), 0x00040206);
    EXPECT_EQ(req_->dependsOnList.GetSize(), 0);

    // otherChecker's code replaces the status.
    fakes_.Answer(Component::Other).results[L"Open"] = E_FAIL;
    fakes_.Answer(Component::Other).errorText = L"other refused";
    fakes_.Answer(Component::Other).errorCode = 4711;
    // E_FAIL does not reach the caller: otherChecker reports an error code of its own beside the
    // text, and that code, 4711, is both returned and recorded.
    EXPECT_EQ(req_->OpenOtherChecker(), 4711);
    EXPECT_EQ(Abort(), L"other refused");
    EXPECT_EQ(AbortCode(), 4711);
}

// A class object that fails the first creation as on a thread without COM,
// then hands the creation to the fake's class object.
class NotInitializedOnceFactory final : public rechnova::ClassFactoryBase {
public:
    // Keeps its own reference to the inner class object, so that the test can release its pointer
    // and the fake's registration can go while creations are still passed on.
    explicit NotInitializedOnceFactory(IClassFactory* inner) : m_inner(rechnova::ComPtr<IClassFactory>::Retain(inner)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // The increment after the comparison makes just the first call fail; from the second on
        // the calls go to the inner object. The counter therefore also records failed attempts.
        if (m_calls++ == 0) return CO_E_NOTINITIALIZED;
        return m_inner->CreateInstance(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    int m_calls = 0;

private:
    rechnova::ComPtr<IClassFactory> m_inner;
};

TEST_F(ValidatorTest, CreationRetriedOnceAfterCoNotInitialized) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    rechnova::ComPtr<IClassFactory> fake;
    // The fake's class object has to be fetched while the fake is still registered. Removing the
    // fake next leaves the wrapper as the only one registered for this class id, so the creation
    // cannot pass it by.
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_assayChecker, CLSCTX_ALL, nullptr, IID_IClassFactory, fake.put_void()));
    fakes_.Remove(Component::Assay);
    auto* factory = new NotInitializedOnceFactory(fake);  // owned through its references below
    // A further reference for the length of the test, so that the call counter can still be read
    // no matter when COM releases its own reference.
    const auto held = rechnova::ComPtr<IClassFactory>::Retain(factory);
    fake.reset();
    DWORD cookie = 0;
    // REGCLS_MULTIPLEUSE lets one registration serve several creations. The retry needs this, as
    // it has to come to the same class object that just refused.
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_assayChecker, factory, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie));

    EXPECT_EQ(req_->OpenAssayChecker(), 0);
    // One failed creation and one retry. More calls would mean repeated retries, and a count of 1
    // would mean that the first failure was taken as final.
    EXPECT_EQ(factory->m_calls, 2);
    EXPECT_EQ(fakes_.Created(Component::Assay), 1);

    // The registration belongs to the process and not to the fixture, so it has to be taken back
    // here or a later test would find this class object. The checks before it are expectations, so
    // a failing one does not skip this line.
    CoRevokeClassObject(cookie);
}

// ---------------------------------------------------------------- Reset and the data language

TEST_F(ValidatorTest, ResetResetsEveryValidationSessionInFamilyOrder) {
    ASSERT_EQ(S_OK, fakes_.InstallAll());
    ASSERT_EQ(req_->OpenOtherChecker(), 0);  // opened in another order than they are reset
    ASSERT_EQ(req_->OpenTherapyChecker(), 0);
    ASSERT_EQ(req_->OpenAmbulantChecker(), 0);
    ASSERT_EQ(req_->OpenCaseGroupChecker(), 0);
    ASSERT_EQ(req_->OpenDeviceChecker(), 0);
    ASSERT_EQ(req_->OpenPharmaChecker(), 0);
    ASSERT_EQ(req_->OpenAssayChecker(), 0);
    // Drops the calls made while opening, so that the exact comparison below covers Reset alone.
    fakes_.ClearCalls();

    EXPECT_EQ(req_->Reset(), 0);
    // The order is that of the families and not that of opening. otherChecker is the one whose
    // Reset takes arguments, the same ones as when its session starts.
    const std::vector<std::wstring> expected = {
        L"ambulantChecker.IValidate.Reset()", L"assayChecker.IValidate.Reset()",
        L"pharmaChecker.IValidate.Reset()",   L"deviceChecker.IValidate.Reset()",
        L"therapyChecker.IValidate.Reset()",  L"caseGroupChecker.IValidate.Reset()",
        L"otherChecker.IValidate.Reset(, 1, 1)"};
    EXPECT_EQ(fakes_.CallTexts(), expected);

    // The first failure ends the resets; its text is recorded, and Reset still clears the invoice.
    fakes_.ClearCalls();
    fakes_.Answer(Component::Pharma).results[L"IValidate.Reset"] = 0x00040201;
    fakes_.Answer(Component::Pharma).errorText = L"not open";
    req_->invoice.bstrRequestInvoiceID = L"R-1";
    EXPECT_EQ(req_->Reset(), 0x00040201);
    EXPECT_EQ(Abort(), L"not open");
    EXPECT_TRUE(req_->invoice.bstrRequestInvoiceID.IsEmpty());
    // The trace stops after the failing component: its error text is fetched, and device, therapy,
    // case group and other get no call. Their sessions are left as they were, which a caller that
    // ignores the status would not notice.
    const std::vector<std::wstring> stopped = {L"ambulantChecker.IValidate.Reset()",
                                               L"assayChecker.IValidate.Reset()",
                                               L"pharmaChecker.IValidate.Reset()",
                                               L"pharmaChecker.IValidate.GetErrorText()"};
    EXPECT_EQ(fakes_.CallTexts(), stopped);
}

TEST_F(ValidatorTest, NewDataLanguageReopensOnlyOpenedComponents) {
    ASSERT_EQ(S_OK, fakes_.InstallAll());
    // Nothing opened: a new language calls nothing and creates nothing.
    EXPECT_EQ(req_->SetDataLanguage(enFrench), 0);
    EXPECT_TRUE(fakes_.CallTexts().empty());
    for (Component c : rechnova::validators::fake::kAllComponents) EXPECT_EQ(fakes_.Created(c), 0);

    // Opened device first and assay second, so that the expected list can show that reopening
    // follows the family order, assay before device.
    ASSERT_EQ(req_->OpenDeviceChecker(), 0);
    ASSERT_EQ(req_->OpenAssayChecker(), 0);
    EXPECT_EQ(Count(fakes_.CallTexts(), L"deviceChecker.Open(2)"), 1u);
    fakes_.ClearCalls();
    EXPECT_EQ(req_->SetDataLanguage(enItalian), 0);
    // Each opened component is closed before it is opened in the new language, one after the
    // other. Those that were installed but never opened do not appear.
    const std::vector<std::wstring> expected = {L"assayChecker.Close()", L"assayChecker.Open(3)",
                                                L"deviceChecker.Close()", L"deviceChecker.Open(3)"};
    EXPECT_EQ(fakes_.CallTexts(), expected);

    // A failing open ends the reopening with the component's text; the later ones keep their language.
    fakes_.ClearCalls();
    fakes_.Answer(Component::Assay).results[L"Open"] = 0x00040207;
    fakes_.Answer(Component::Assay).errorText = L"language not served";
    EXPECT_EQ(req_->SetDataLanguage(enGerman), 0x00040207);
    EXPECT_EQ(Abort(), L"language not served");
    // The assayChecker comes first and fails, so the deviceChecker is neither closed nor opened
    // and goes on in Italian. After such a failure the components can differ in language.
    EXPECT_EQ(Count(fakes_.CallTexts(), L"deviceChecker."), 0u);
}

TEST_F(ValidatorTest, ModuleLanguageIsSetOnlyWhenItDiffers) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Therapy));
    // This is the language of the common object, set directly; it is separate from the data
    // language that Open receives.
    common_->language = 3;
    ServiceRecord s = Service(L"311", 311, L"7301");
    ASSERT_EQ(0, req_->AddTherapyService(s, kParamedList, kTherapyChecker));
    s = Service(L"311", 311, L"7311");
    ASSERT_EQ(0, req_->AddTherapyService(s, kParamedList, kTherapyChecker));
    const std::vector<std::wstring> calls = fakes_.CallTexts();
    // The language is asked for with each service, but set once: after SetLanguage(3) the
    // component answers 3 and the second service finds nothing to change.
    EXPECT_EQ(Count(calls, L"therapyChecker.GetLanguage()"), 2u);
    EXPECT_EQ(Matching(calls, L"therapyChecker.SetLanguage("), std::vector<std::wstring>{L"therapyChecker.SetLanguage(3)"});
}

// ---------------------------------------------------------------- versions and names

TEST(DependsOnTexts, VersionTextsAndIds) {
    struct Case {
        const char* text;
        LONG value;
        LONG version;
        LONG minor;
    };
    // The first part counts hundreds, and later parts are read like decimals, filled up on the
    // right: in "4.5.1" the 5 stands for 50 and the 1 for 100, which gives 450100. Without a third
    // part the number stays short, so "2.1" is 210 and not 210000, and splitting it gives version
    // 210 with minor 0. An empty text counts as version 1, and letters around the number are
    // skipped.
    const Case cases[] = {
        {"4.50.034", 450034, 450, 34},
        {"4.5.1", 450100, 450, 100},
        {"2.1", 210, 210, 0},
        {"7", 700, 700, 0},
        {"", 100, 100, 0},
        {"v4.50.034 beta", 450034, 450, 34},
        // A long run of digits is limited instead of overflowing.
        {"123456789012345678901234", INT32_MAX, INT32_MAX / 1000, INT32_MAX % 1000},
        {"9.99999999999.1", INT32_MAX, INT32_MAX / 1000, INT32_MAX % 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CGeneralInvoiceRequest::ParseVersionText(c.text), c.value);
        // Started at -1, a value no row expects, so an output that is left unwritten shows up as a
        // failure.
        LONG version = -1, minor = -1;
        CGeneralInvoiceRequest::SplitVersion(CBstr(c.text), &version, &minor);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(minor, c.minor);
    }
    // Day 45091 is 14 June 2023, giving 230614 below the minor version 34. The next line shows the
    // lowest date: day 0 lies in 1899 and just its last two digits, 99, are kept.
    EXPECT_EQ(CGeneralInvoiceRequest::BuildDependsOnId(45091.0, 34), 1034230614);
    EXPECT_EQ(CGeneralInvoiceRequest::BuildDependsOnId(0.0, 0), 1000991230);  // 1899-12-30
}

TEST_F(ValidatorTest, DependsOnNamesAndCopyrights) {
    struct Case {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* copyright;
    };
    const Case cases[] = {
        {L"assayChecker Copyright \u00A9 by Example Ltd", L"assayChecker", L"Example Ltd"},
        {L"Lab Checker \u00A9 by Drevlan AG", L"Lab Checker", L"Drevlan AG"},
        {L"\u00A9 by Drevlan AG", L"\u00A9 by Drevlan AG", L""},
        {L"plainChecker", L"plainChecker", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        req_->dependsOnList.RemoveAll();
        ASSERT_TRUE(req_->AddDependsOn(CBstr(c.text), CBstr(L""), CBstr(L"further"), 0.0));
        ASSERT_EQ(req_->dependsOnList.GetSize(), 1);
        EXPECT_EQ(req_->dependsOnList[0].bstrName.str(), c.name);
        EXPECT_EQ(req_->dependsOnList[0].bstrCopyright.str(), c.copyright);
        // The version text passed in was empty, which reads as version 100.
        EXPECT_EQ(req_->dependsOnList[0].lVersion, 100);
    }
    req_->dependsOnList.RemoveAll();
    // A record without a name is refused and the list stays as it was, even though a valid version
    // was given.
    EXPECT_FALSE(req_->AddDependsOn(CBstr(L""), CBstr(L"1.0"), CBstr(L""), 0.0));
    EXPECT_EQ(req_->dependsOnList.GetSize(), 0);
    ASSERT_TRUE(req_->AddDependsOn(CBstr(L"AssayChecker Copyright \u00A9 by X"), CBstr(L""), CBstr(L""), 0.0));
    EXPECT_TRUE(req_->HasDependsOn(L"assaychecker"));
    EXPECT_FALSE(req_->HasDependsOn(L"pharmachecker"));
}

TEST(CheckerMappings, RolePlaceAndLaw) {
    // The components get a narrower set of values than the invoice allows. Roles and places
    // outside that set fall back to physician and practice, and the laws VVG and ORG to KVG, while
    // hospital and UVG pass through unchanged. otherChecker is an exception for the law, which it
    // receives unmapped.
    EXPECT_EQ(CGeneralInvoiceRequest::MapRoleForChecker(enRoleDentist), enRolePhysician);
    EXPECT_EQ(CGeneralInvoiceRequest::MapRoleForChecker(enRoleOther), enRolePhysician);
    EXPECT_EQ(CGeneralInvoiceRequest::MapRoleForChecker(enRoleHospital), enRoleHospital);
    EXPECT_EQ(CGeneralInvoiceRequest::MapPlaceForChecker(enPlaceAssociation), enPlacePractice);
    EXPECT_EQ(CGeneralInvoiceRequest::MapPlaceForChecker(enPlaceCompany), enPlacePractice);
    EXPECT_EQ(CGeneralInvoiceRequest::MapPlaceForChecker(enPlaceHospital), enPlaceHospital);
    EXPECT_EQ(CGeneralInvoiceRequest::MapLawForChecker(enVVG), enKVG);
    EXPECT_EQ(CGeneralInvoiceRequest::MapLawForChecker(enORG), enKVG);
    EXPECT_EQ(CGeneralInvoiceRequest::MapLawForChecker(enUVG), enUVG);
}

// ---------------------------------------------------------------- the checked families

struct MissingCase {
    const char* name;
    // Wraps the family's add method together with its list and checker codes, so that methods of
    // different names can share one loop.
    std::function<LONG(CGeneralInvoiceRequest&, ServiceRecord&)> add;
    const wchar_t* tariffType;
    LONG tariffCode;
    ServiceListIndex list;
    const wchar_t* message;  // empty: stored unchecked
};

TEST_F(ValidatorTest, FamilyWithoutItsComponentFailsWith105) {
    // Five families refuse a service they cannot check. The case group row differs: whether a
    // tariff is checked at all depends on the component's code list, and without the component
    // nothing is listed, so the service is stored as given.
    const MissingCase cases[] = {
        {"therapy", [](auto& r, auto& s) { return r.AddTherapyService(s, kParamedList, kTherapyChecker); }, L"311", 311,
         kServiceListParamed, L"Der therapyChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"pharma", [](auto& r, auto& s) { return r.AddPharmaService(s, kDrugList, kDrugChecker); }, L"402", 402,
         kServiceListDrug, L"Der pharmaChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"assay", [](auto& r, auto& s) { return r.AddAssayService(s, kLabList, kLabChecker); }, L"317", 317,
         kServiceListLab, L"Der assayChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"device", [](auto& r, auto& s) { return r.AddDeviceService(s, kDeviceList, kDeviceChecker); }, L"452", 452,
         kServiceListMigel, L"Der deviceChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"other", [](auto& r, auto& s) { return r.AddOtherService(s, 999, kOtherChecker); }, L"590", 590,
         kServiceListOther, L"Der otherChecker ist nicht installiert, die Leistung kann nicht geprüft werden!"},
        {"caseGroup", [](auto& r, auto& s) { return r.AddCaseGroupService(s, kDrgList, kCaseGroupChecker); }, L"010",
         10, kServiceListDrg, L""},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        ServiceRecord s = Service(c.tariffType, c.tariffCode, L"A1");
        // A text alone does not avoid the check. The service is not waived, so the missing
        // component still counts as an error.
        s.bstrText = L"Position";
        const LONG status = c.add(*req_, s);
        if (*c.message) {
            EXPECT_EQ(status, StatusOf(105));
            EXPECT_EQ(Abort(), c.message);
            // The refusal comes before anything is stored, so a caller may correct the record and
            // add it again without leaving a double entry.
            EXPECT_EQ(req_->serviceLists[c.list].GetSize(), 0);
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(req_->serviceLists[c.list].GetSize(), 1);
        }
    }
}

TEST_F(ValidatorTest, WaivedCheckWithTextIsStoredWithoutTheComponent) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Pharma));
    // Nothing in this record asks for a waiver; the tariff 400 itself brings it. With text and
    // unit both given there is nothing left to ask the component, so it is not even created.
    ServiceRecord s = Service(L"400", 400, L"1234567");
    s.bstrText = L"Eigene Position";
    s.dUnit = 10;
    ASSERT_EQ(0, req_->AddPharmaService(s, kDrugList, kDrugChecker));
    EXPECT_EQ(fakes_.Created(Component::Pharma), 0);
    EXPECT_EQ(s.eIgnoreValidate, enYes);  // tariff 400 is not checked
    EXPECT_EQ(s.lListIndex, 0);
    // Unit 10 times quantity 2.
    EXPECT_NEAR(req_->serviceLists[kServiceListDrug][0].dAmount, 20.0, 1e-6);

    // Without a unit the component is asked all the same, with the waiver passed on.
    s = Service(L"400", 400, L"1234567");
    s.bstrText = L"Eigene Position";
    ASSERT_EQ(0, req_->AddPharmaService(s, kDrugList, kDrugChecker));
    // The sixth argument is 1 here, where the other traces show 0: it carries the waiver, so that
    // the component supplies its values without insisting on a valid code.
    EXPECT_EQ(Count(fakes_.CallTexts(), L"pharmaChecker.IValidate.CheckService(1234567, 2, 0, 1, 45078, 1, -1)"), 1u);
    EXPECT_EQ(s.lID, 1);
}

TEST_F(ValidatorTest, LaboratoryListFollowsTheDateAndOldAnalysesMayBeAnonymous) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    // Both records carry the wrong tariff for their day on purpose. The date decides: up to 30
    // June 2009 the service goes to 316, from 1 July 2009 to 317, and type and code are both
    // rewritten in the caller's record.
    ServiceRecord june = Service(L"317", 317, L"8006.00");
    june.dDateBegin = 39994.0;  // 30 June 2009
    ServiceRecord july = Service(L"316", 316, L"1020.00");
    july.dDateBegin = 39995.0;  // 1 July 2009
    july.bstrText = L"ALAT";
    ASSERT_EQ(0, req_->AddAssayService(june, kLabList, kLabChecker));
    ASSERT_EQ(0, req_->AddAssayService(july, kLabList, kLabChecker));
    EXPECT_EQ(june.bstrTariffType.str(), L"316");
    EXPECT_EQ(june.lTariffCode, 316);
    EXPECT_EQ(july.bstrTariffType.str(), L"317");
    EXPECT_EQ(july.lTariffCode, 317);

    struct Case {
        LanguageType language;
        const wchar_t* text;
    };
    fakes_.Answer(Component::Assay).anonymousCode = L"9999.99";
    for (const Case& c : {Case{enGerman, L"Anonyme Position"}, Case{enFrench, L"Position anonyme"},
                          Case{enItalian, L"Posizione anonima"}}) {
        // Set directly on the request and not through SetDataLanguage, so the open component is
        // not reopened; what changes is just the wording of the anonymous text.
        req_->eDataLanguage = c.language;
        ServiceRecord s = Service(L"316", 316, L"8006.00");
        // Any day before 1 July 2009 would do. The component's anonymous code then replaces the
        // code given, and the text is set to match, so the stored service no longer shows the
        // original analysis.
        s.dDateBegin = 39000.0;
        ASSERT_EQ(0, req_->AddAssayService(s, kLabList, kLabChecker));
        EXPECT_EQ(s.bstrCode.str(), L"9999.99");
        EXPECT_EQ(s.bstrText.str(), c.text);
    }
    // The new list has no anonymous codes.
    ServiceRecord s = Service(L"317", 317, L"1020.00");
    ASSERT_EQ(0, req_->AddAssayService(s, kLabList, kLabChecker));
    EXPECT_EQ(s.bstrCode.str(), L"1020.00");
}

TEST_F(ValidatorTest, RefusedServiceKeepsTheComponentsTextOrItsFallback) {
    struct Case {
        const char* name;
        Component component;
        // The service is kept as a value in the row and copied before each use, because the add
        // methods write into the record they are given.
        std::function<LONG(CGeneralInvoiceRequest&, ServiceRecord&)> add;
        ServiceRecord service;
        const wchar_t* fallback;
    };
    const Case cases[] = {
        {"assay", Component::Assay, [](auto& r, auto& s) { return r.AddAssayService(s, kLabList, kLabChecker); },
         Service(L"317", 317, L"X"), L"delegated unspecified error from assayChecker100::IValidate"},
        {"pharma", Component::Pharma, [](auto& r, auto& s) { return r.AddPharmaService(s, kDrugList, kDrugChecker); },
         Service(L"402", 402, L"X"), L"delegated unspecified error from pharmaChecker100::IValidate"},
        {"device", Component::Device,
         [](auto& r, auto& s) { return r.AddDeviceService(s, kDeviceList, kDeviceChecker); },
         Service(L"454", 454, L"X"), L"delegated unspecified error from deviceChecker100::IValidate"},
        {"therapy", Component::Therapy,
         [](auto& r, auto& s) { return r.AddTherapyService(s, kParamedList, kTherapyChecker); },
         Service(L"311", 311, L"X"), L"delegated unspecified error from therapyChecker100::IValidate"},
        {"other", Component::Other, [](auto& r, auto& s) { return r.AddOtherService(s, 999, kOtherChecker); },
         Service(L"590", 590, L"X"), L"delegated unspecified error from otherChecker200::IValidate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        ASSERT_EQ(S_OK, fakes_.Install(c.component));
        Answers& answers = fakes_.Answer(c.component);
        answers.results[L"IValidate.CheckService"] = kRefusal;
        // An empty error text stands for a component that refuses without saying why. The fallback
        // then names the interface, so the abort information is not left blank; the code stays the
        // component's in both cases.
        answers.errorText = L"";
        ServiceRecord s = c.service;
        EXPECT_EQ(c.add(*req_, s), kRefusal);
        EXPECT_EQ(Abort(), c.fallback);
        EXPECT_EQ(AbortCode(), kRefusal);

        answers.errorText = L"Die Tarifziffer 'X' ist unbekannt.";
        s = c.service;
        EXPECT_EQ(c.add(*req_, s), kRefusal);
        EXPECT_EQ(Abort(), L"Die Tarifziffer 'X' ist unbekannt.");
        // Checks the lists of every family and not just the one addressed, so a service stored in
        // the wrong list would be noticed as well.
        for (const auto& list : req_->serviceLists) EXPECT_EQ(list.GetSize(), 0);
        fakes_.Remove(c.component);
    }
}

TEST_F(ValidatorTest, OtherTariffsCodeAndSignOfTheComponentsValues) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Other));
    Answers& other = fakes_.Answer(Component::Other);
    req_->law.eLawType = enVVG;  // otherChecker gets the law unmapped
    req_->patient.eSexType = enFemale;
    req_->patient.dBirthdate = 30000;

    // The code beside the refusal's text becomes the validation result; the status stays the component's.
    other.results[L"IValidate.CheckService"] = kRefusal;
    other.errorText = L"unknown";
    other.errorCode = 77;
    ServiceRecord s = Service(L"590", 590, L"1200");
    EXPECT_EQ(req_->AddOtherService(s, 999, kOtherChecker), kRefusal);
    EXPECT_EQ(s.lValidatorResult, 77);
    // The arguments show the law still as VVG, followed by the sex and the birthdate, so
    // otherChecker can apply rules that depend on the patient.
    EXPECT_EQ(Count(fakes_.CallTexts(), L"otherChecker.IValidate.SetCaseData(-1, 4, 1, 30000)"), 1u);

    // A negative unit of the component is stored positive and turns the quantity.
    other.results.clear();
    other.unit = -5;
    other.unitFactor = 1;
    other.text = L"Sitzung";
    s = Service(L"590", 590, L"1200");
    ASSERT_EQ(req_->AddOtherService(s, 999, kOtherChecker), 0);
    // Unit -5 with quantity 2 becomes unit 5 with quantity -2. The product stays -10, so the
    // amount keeps its sign while the stored unit is positive.
    EXPECT_DOUBLE_EQ(s.dUnit, 5);
    EXPECT_DOUBLE_EQ(s.dQuantity, -2);
    EXPECT_EQ(s.bstrText.str(), L"Sitzung");
    EXPECT_EQ(s.lListIndex, 0);
    EXPECT_EQ(req_->serviceLists[kServiceListOther].GetSize(), 1);

    // A failing session answers otherChecker's code with its text.
    other.results[L"IValidate.SetCaseData"] = E_FAIL;
    other.errorText = L"no case data";
    other.errorCode = 55;
    s = Service(L"590", 590, L"1200");
    // Unlike the refused check above, a failure while preparing the session returns otherChecker's
    // own code, 55, and not E_FAIL.
    EXPECT_EQ(req_->AddOtherService(s, 999, kOtherChecker), 55);
    EXPECT_EQ(Abort(), L"no case data");
}

TEST_F(ValidatorTest, DeviceCodeOfTariff454NamesTheTariff) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Device));
    ServiceRecord s = Service(L"454", 454, L"01.01.01.00.1");
    ASSERT_EQ(0, req_->AddDeviceService(s, kDeviceList, kDeviceChecker));
    ServiceRecord t = Service(L"452", 452, L"01.01.01.00.1");
    ASSERT_EQ(0, req_->AddDeviceService(t, kDeviceList, kDeviceChecker));
    const std::vector<std::wstring> checks = Matching(fakes_.CallTexts(), L"deviceChecker.IValidate.CheckService(");
    ASSERT_EQ(checks.size(), 2u);
    // The opening bracket is part of the searched text, so it shows what the code starts with: the
    // tariff and two colons for 454, nothing in front for 452. Both services still end up in the
    // same list.
    EXPECT_NE(checks[0].find(L"(454::01.01.01.00.1, "), std::wstring::npos);
    EXPECT_NE(checks[1].find(L"(01.01.01.00.1, "), std::wstring::npos);
    EXPECT_EQ(req_->serviceLists[kServiceListMigel].GetSize(), 2);
}

TEST_F(ValidatorTest, CaseGroupServiceIsCheckedOnlyWhenListed) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::CaseGroup));
    fakes_.Answer(Component::CaseGroup).codes = {{L"010", L"SwissDRG", L"13.0", 44927.0}};
    fakes_.Answer(Component::CaseGroup).unitFactor = 9800;
    fakes_.Answer(Component::CaseGroup).unit = 1.2;
    req_->patient.eSexType = enMale;
    req_->patient.dBirthdate = 20000;
    // The stay from day 44986 to day 44995 makes 9 nights, the third argument of the check below.
    // The dates come from the treatment and not from the service's own date.
    req_->treatment.dDateBegin = 44986;  // 1 to 10 March 2023
    req_->treatment.dDateEnd = 44995;

    ServiceRecord drg = Service(L"010", 10, L"A01A");
    drg.dUnitFactor = 10000;  // the biller's base rate is replaced by the component's
    ASSERT_EQ(0, req_->AddCaseGroupService(drg, kDrgList, kCaseGroupChecker));
    EXPECT_DOUBLE_EQ(drg.dUnitFactor, 9800);
    EXPECT_DOUBLE_EQ(drg.dUnit, 1.2);
    EXPECT_EQ(drg.lListIndex, 0);
    // Nights of the stay under the DRG rule, the quantity passed as 1.
    EXPECT_EQ(Count(fakes_.CallTexts(), L"caseGroupChecker.IValidate.CheckService(0, 20000, 9, 010, A01A, 1, 0, 10000,"), 1u);

    // Tariff 030 is not in the component's code list, so the service is stored without a check
    // although the component is open.
    ServiceRecord unlisted = Service(L"030", 30, L"TP01");
    unlisted.bstrText = L"Tagespauschale";  // stored as given: the biller's text
    fakes_.ClearCalls();
    ASSERT_EQ(0, req_->AddCaseGroupService(unlisted, kDrgList, kCaseGroupChecker));
    EXPECT_EQ(Count(fakes_.CallTexts(), L"caseGroupChecker.IValidate.CheckService"), 0u);
    EXPECT_EQ(unlisted.lID, 1);
}

TEST_F(ValidatorTest, UnknownServiceIsStoredUnchecked) {
    // No component is installed here, and the call succeeds all the same: this path does not ask
    // for one. The amount is the unit 3 times the quantity 2, and the waiver is set by the method,
    // not by the caller.
    ServiceRecord s = Service(L"ABC", 4276803, L"X1");
    s.dUnit = 3;
    s.bstrText = L"Eigene Position";
    ASSERT_EQ(0, req_->AddUnknownService(s, 999, 999));
    const ServiceRecord& stored = req_->serviceLists[kServiceListOther][0];
    EXPECT_EQ(stored.eIgnoreValidate, enYes);
    EXPECT_EQ(stored.bstrText.str(), L"Eigene Position");
    EXPECT_EQ(stored.lListIndex, 0);
    EXPECT_NEAR(stored.dAmount, 6.0, 1e-6);
    EXPECT_DOUBLE_EQ(stored.dQuantityEntered, 2);
}

// ---------------------------------------------------------------- the ambulatory path

TEST_F(ValidatorTest, AmbulantCheckSeesTheCallersFactorsAndRestoresTheInputs) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Ambulant));
    Answers& a = fakes_.Answer(Component::Ambulant);
    a.text = L"Konsultation";
    a.unitMT = 9.57;
    a.unitTT = 8.19;
    ComPtr<IServiceExInput> input = NewServiceInput();
    ASSERT_TRUE(input);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The responsible GLN is left empty to show what takes its place when the values are read
    // back.
    Bstr provider(L"7601000000010"), responsible(L"");
    ASSERT_EQ(S_OK, input->SetPhysician(enMedicalRoleEmployee, enBillingRoleBoth, provider.get(), responsible.get(), &ok));
    // Just the MT factor is set; TT keeps its default of 1, which is the value that the last
    // expected call puts back.
    ASSERT_EQ(S_OK, input->put_ExternalFactor_MT(0.5));

    ServiceExRecord s = AmbulantService();
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));

    const std::vector<std::wstring> calls = fakes_.CallTexts();
    auto check = std::find_if(calls.begin(), calls.end(), [](const std::wstring& c) {
        return c.rfind(L"ambulantChecker.IValidate.CheckService(", 0) == 0;
    });
    ASSERT_NE(check, calls.end());
    // Guards the step back by four calls, which would otherwise leave the range of the vector.
    ASSERT_GE(check - calls.begin(), 4);
    const std::vector<std::wstring> around(check - 4, check + 3);
    // Before the check both external factors are read, and each is replaced by the negative
    // product of unit factor and external factor: 0.9 x 0.5 gives -0.45, 1.1 x 1 gives -1.1.
    // Afterwards 0.5 and 1 are written back. Without this the next service, for which an unchanged
    // input is not copied again, would be checked with the factors of this one.
    const std::vector<std::wstring> expected = {
        L"ambulantChecker.IAmbulantInput.get_ExternalFactor_MT()",
        L"ambulantChecker.IAmbulantInput.get_ExternalFactor_TT()",
        L"ambulantChecker.IAmbulantInput.put_ExternalFactor_MT(-0.45)",
        L"ambulantChecker.IAmbulantInput.put_ExternalFactor_TT(-1.1)",
        L"ambulantChecker.IValidate.CheckService(input, 00.0010, , 1, 1, 45078, 0, 0, 0)",
        L"ambulantChecker.IAmbulantInput.put_ExternalFactor_MT(0.5)",
        L"ambulantChecker.IAmbulantInput.put_ExternalFactor_TT(1)",
    };
    EXPECT_EQ(around, expected);

    // Values read back from the input and taken from the component.
    EXPECT_EQ(s.bstrResponsibleEAN.str(), L"7601000000010");  // the valid provider GLN stands in
    EXPECT_EQ(s.eMedicalRole, enMedicalRoleEmployee);
    EXPECT_DOUBLE_EQ(s.dExternalFactorMT, 0.5);
    EXPECT_DOUBLE_EQ(s.dExternalFactorTT, 1.0);
    EXPECT_EQ(s.bstrText.str(), L"Konsultation");
    EXPECT_DOUBLE_EQ(s.dUnitMT, 9.57);
    EXPECT_DOUBLE_EQ(s.dUnitTT, 8.19);
    EXPECT_NEAR(s.dAmountMT, 4.31, 1e-6);  // 9.57 x 0.9 x 0.5
    EXPECT_NEAR(s.dAmountTT, 9.01, 1e-6);  // 8.19 x 1.1
    // The sum of the two parts after each was rounded to two decimals, 4.31 + 9.01.
    EXPECT_NEAR(s.dAmount, 13.32, 1e-6);
    ASSERT_EQ(req_->serviceExList.GetSize(), 1);
    EXPECT_EQ(s.lID, 0);
    EXPECT_EQ(req_->lServiceExCount, 1);
    EXPECT_EQ(req_->lServiceExIgnoredCount, 0);
}

TEST_F(ValidatorTest, AmbulantUnitAboveTheComponentsIsKeptWith242ButAnAmountAboveFails) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Ambulant));
    Answers& a = fakes_.Answer(Component::Ambulant);
    a.unitMT = 9.0;
    ComPtr<IServiceExInput> input = NewServiceInput();

    ServiceExRecord s = AmbulantService();
    // Above the component's 9. The biller's unit is kept and the call returns 0, so the abort text
    // here is a notice; a caller that took any text for a failure would be wrong.
    s.dUnitMT = 10.0;
    s.dUnitFactorMT = 1;
    s.dUnitFactorTT = 1;
    EXPECT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_DOUBLE_EQ(req_->serviceExList[0].dUnitMT, 10.0);
    EXPECT_EQ(Abort(), L"Der Taxpunkt für Leistung '00.0010' muss '9' statt '10' sein!");

    // The component's amounts for both parts are added, 60 + 30 = 90, and compared with the 100
    // given. Here the difference is an error: the status is 754 and the list keeps its one earlier
    // entry.
    a.amountMT = 60;
    a.amountTT = 30;
    s = AmbulantService();
    s.dAmount = 100;
    EXPECT_EQ(StatusOf(241), req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(Abort(), L"Der Betrag für Leistung '00.0010' muss '90.00' statt '100' sein!");
    EXPECT_EQ(req_->serviceExList.GetSize(), 1);
}

TEST_F(ValidatorTest, AmbulantQuantityRuleAndObligation) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Ambulant));
    Answers& a = fakes_.Answer(Component::Ambulant);
    ComPtr<IServiceExInput> input = NewServiceInput();
    struct Case {
        LONG obligation;
        ObligationType expected;
    };
    // The record leaves the obligation to be decided automatically, and the component's number
    // settles it: 1 gives yes, while 2 and 17 both give no.
    for (const Case& c : {Case{2, enObligationNo}, Case{17, enObligationNo}, Case{1, enObligationYes}}) {
        a.obligation = c.obligation;
        ServiceExRecord s = AmbulantService();
        s.eIsObligatory = enObligationAutomatic;
        ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
        EXPECT_EQ(s.eIsObligatory, c.expected);
    }

    // A quantity changed under rule 17 takes the component's values of both parts.
    a.quantity = 3.0;
    a.ruleCode = L"17 Mengenregel";
    a.unitMT = 5;
    a.scalingFactorMT = 1.0;
    a.scalingFactorTT = 1.0;
    a.unitFactorMT = 1.0;
    a.amountMT = 15;
    a.unitTT = 2;
    a.unitFactorTT = 1.0;
    a.amountTT = 6;
    ServiceExRecord s = AmbulantService();
    s.dUnitMT = 4;
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_DOUBLE_EQ(s.dQuantity, 3);
    EXPECT_DOUBLE_EQ(s.dUnitMT, 5);
    EXPECT_DOUBLE_EQ(s.dUnitFactorMT, 1.0);
    EXPECT_NEAR(s.dAmount, 21, 1e-6);
}

TEST_F(ValidatorTest, ServiceInputIsCopiedOnlyWhenItChanged) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Ambulant));
    ComPtr<IServiceExInput> input = NewServiceInput();
    ComPtr<IServiceExInput> otherInput = NewServiceInput();
    // SetPhysician serves as the sign that an input was copied to the component. The calls are not
    // cleared in this test, so the counts below add up: 1, still 1, then 2, then 3.
    auto setPhysicianCalls = [&] {
        return Count(fakes_.CallTexts(), L"ambulantChecker.IAmbulantInput.SetPhysician(");
    };
    ServiceExRecord s = AmbulantService();
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(setPhysicianCalls(), 1u);
    s = AmbulantService();
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(setPhysicianCalls(), 1u);

    VARIANT_BOOL ok = VARIANT_FALSE;
    // Changing the patient alone is enough for the input to be copied again, physician included;
    // the copy is not limited to the changed values.
    ASSERT_EQ(S_OK, input->SetPatient(25000, enFemale, &ok));
    s = AmbulantService();
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(setPhysicianCalls(), 2u);
    EXPECT_EQ(Count(fakes_.CallTexts(), L"ambulantChecker.IAmbulantInput.SetPatient(25000, 1)"), 1u);

    s = AmbulantService();
    // This input was not changed since it was made, but the component last received another one,
    // so it has to be copied too.
    ASSERT_EQ(0, req_->AddAmbulantService(otherInput.get(), s));
    EXPECT_EQ(setPhysicianCalls(), 3u);
    // Dignities and sections of the input are handed on; a refused one is recorded with its fallback.
    Bstr gln(L"7601000000010"), code(L"FMH05");
    ASSERT_EQ(S_OK, otherInput->AddDignity(gln.get(), code.get(), &ok));
    ASSERT_EQ(S_OK, otherInput->AddSection(gln.get(), code.get(), &ok));
    // Unlike a refused SetPhysician, a refused section does not stop the service: the call below
    // returns 0 and the fallback text is the only trace of it.
    fakes_.Answer(Component::Ambulant).results[L"IAmbulantInput.AddSection"] = kRefusal;
    s = AmbulantService();
    ASSERT_EQ(0, req_->AddAmbulantService(otherInput.get(), s));
    EXPECT_EQ(Count(fakes_.CallTexts(), L"ambulantChecker.IAmbulantInput.AddDignity(7601000000010, FMH05)"), 1u);
    EXPECT_EQ(Abort(), L"delegated05 unspecified error from ambulantChecker100::IAmbulantInput::AddSection");
}

TEST_F(ValidatorTest, AmbulantPathFailures) {
    // Not installed.
    ComPtr<IServiceExInput> input = NewServiceInput();
    ServiceExRecord s = AmbulantService();
    EXPECT_EQ(StatusOf(105), req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(Abort(), L"Der ambulantChecker ist nicht installiert, die Leistung kann nicht geprüft werden!");

    // Without a service input. (A component found missing is not looked up
    // again by the same manager: a new one finds it installed.)
    ASSERT_EQ(S_OK, fakes_.Install(Component::Ambulant));
    NewManager();
    input = NewServiceInput();
    s = AmbulantService();
    // The component is there by now, so it is the null input that fails, with 421 + 513 = 934. The
    // input is checked before anything is read from it.
    EXPECT_EQ(StatusOf(421), req_->AddAmbulantService(nullptr, s));
    EXPECT_EQ(Abort(), L"Das Hilfsdaten-Interface IServiceExInput ist für Tarif '001' undefiniert!");

    // A refused SetPhysician with no text of its own.
    fakes_.Answer(Component::Ambulant).results[L"IAmbulantInput.SetPhysician"] = kRefusal;
    s = AmbulantService();
    EXPECT_EQ(kRefusal, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(Abort(), L"delegated01 unspecified error from ambulantChecker100::IAmbulantInput::SetPhysician");

    // A refused check.
    NewManager();
    input = NewServiceInput();
    // Assigning the whole map also removes the refusal of SetPhysician scripted above, so the path
    // now gets as far as the check. The number in the fallback text tells the two steps apart.
    fakes_.Answer(Component::Ambulant).results = {{L"IValidate.CheckService", kRefusal}};
    s = AmbulantService();
    EXPECT_EQ(kRefusal, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(Abort(), L"delegated06 unspecified error from ambulantChecker100::IValidate");
    EXPECT_EQ(req_->serviceExList.GetSize(), 0);

    // A waived check with a text needs no validation, but the input is still synchronised.
    s = AmbulantService();
    // CheckService is still scripted to refuse, so the result 0 shows that it was not asked. The
    // service is stored and counted as ignored.
    s.eIgnoreValidate = enYes;
    s.bstrText = L"Eigene Leistung";
    s.dUnitMT = 10;
    ASSERT_EQ(0, req_->AddAmbulantService(input.get(), s));
    EXPECT_EQ(req_->lServiceExIgnoredCount, 1);
}

// ---------------------------------------------------------------- the checks of the whole invoice

TEST_F(ValidatorTest, WholeInvoiceChecksAskEachFamilyOnce) {
    ASSERT_EQ(S_OK, fakes_.InstallAll());
    ASSERT_EQ(req_->OpenAmbulantChecker(), 0);
    ASSERT_EQ(req_->OpenAssayChecker(), 0);
    ASSERT_EQ(req_->OpenOtherChecker(), 0);
    fakes_.ClearCalls();

    // The flags name the families that have services in the invoice. otherChecker takes a list
    // instead, because it is asked once for each tariff.
    CGeneralInvoiceRequest::ValidatorInvoiceChecks checks;
    checks.bAmbulant = true;
    checks.bAssay = true;
    checks.otherTariffs = {CBstr(L"590"), CBstr(L"999")};
    EXPECT_EQ(req_->RunValidatorInvoiceChecks(checks, req_), 0);
    const std::vector<std::wstring> expected = {
        L"ambulantChecker.IValidate.CheckInvoice()", L"assayChecker.IValidate.CheckInvoice()",
        L"otherChecker.IValidate.CheckInvoice(590)", L"otherChecker.IValidate.CheckInvoice(999)"};
    EXPECT_EQ(fakes_.CallTexts(), expected);

    // otherChecker refuses: its code replaces the status, code and text go under the caller's key.
    fakes_.ClearCalls();
    Answers& other = fakes_.Answer(Component::Other);
    other.errorText = L"Tarif 999: zu oft verrechnet";
    other.errorCode = 0x00040205;
    // Any address can serve as a key for abort information; this local one shows that text and
    // code go to the key passed in and not to the request.
    int keyOfCaller = 0;
    fakes_.Answer(Component::Other).results[L"IValidate.CheckInvoice"] = E_FAIL;
    // The status is otherChecker's own code, not the E_FAIL of the call.
    EXPECT_EQ(req_->RunValidatorInvoiceChecks(checks, &keyOfCaller), 0x00040205);
    LONG code = 0;
    EXPECT_EQ(common_->GetAbortInfoAndCode(&keyOfCaller, &code).str(), L"Tarif 999: zu oft verrechnet");
    EXPECT_EQ(code, 0x00040205);
    // The entry has to go before the variable does: another object could later get the same
    // address and would then seem to have this abort text.
    CInvoiceBase::DropAbortInfo(&keyOfCaller);
}

TEST_F(ValidatorTest, UncheckedLaboratoryServicesDoNotFailTheWholeInvoiceCheck) {
    // Waived with a text while assayChecker is not installed: there is no
    // validation interface to ask for the invoice as a whole.
    LONG id = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Waiver, text and unit are all given, so the service is stored without the component. The
    // counter still names the laboratory's checker, which is what brings the family into the check
    // of the whole invoice.
    ASSERT_EQ(S_OK, AddService(L"317", L"1020.00", L"ALAT", 2.5, enYes, &id, &ok));
    ASSERT_NE(Counter(317), nullptr);
    EXPECT_EQ(Counter(317)->lCheckerCode, kLabChecker);
    // The family is due to be asked but has no validation interface. That counts as passed,
    // otherwise an invoice with waived services could not be finished.
    EXPECT_EQ(req_->CheckInvoiceWithValidators(req_), 0);
}

TEST_F(ValidatorTest, RefusalOfTheWholeInvoiceReachesFinalizesCaller) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Assay));
    LONG id = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Added without a waiver, so that the assayChecker is open and has a session when Finalize
    // asks it about the whole invoice.
    ASSERT_EQ(S_OK, AddService(L"317", L"1020.00", nullptr, 2.5, enNo, &id, &ok));
    struct Case {
        LONG code;
        const wchar_t* text;
    };
    // A positive refusal and a negative one: both keep the component's text.
    for (const Case& c : {Case{0x00040205, L"1020.00: zu oft verrechnet"},
                          Case{static_cast<LONG>(0x80040205), L"1020.00: Grenze überschritten"}}) {
        fakes_.Answer(Component::Assay).results[L"IValidate.CheckInvoice"] = c.code;
        fakes_.Answer(Component::Assay).errorText = c.text;
        // Difference and status start with the opposite of what is expected, so the checks below
        // prove that Finalize writes both even when it refuses.
        double difference = 1;
        ok = VARIANT_TRUE;
        EXPECT_EQ(req_->Finalize(&difference, &ok), c.code);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(difference, 0.0);
        EXPECT_EQ(AbortText(static_cast<IGeneralInvoiceRequest*>(req_)), c.text);
    }
    // Read after the loop, so it holds the description of the second refusal, the one with the
    // negative code.
    const auto info = rechnova::test::TakeErrorInfo();
    ASSERT_NE(info, nullptr);
    rechnova::test::Bstr description;
    info->GetDescription(description.put());
    EXPECT_EQ(description.str(), L"1020.00: Grenze überschritten");
}

// ---------------------------------------------------------------- through AddService

TEST_F(ValidatorTest, AddServiceAnswersOfTheDrugFamily) {
    ASSERT_EQ(S_OK, fakes_.Install(Component::Pharma));
    // Starts at a value that no answer below uses, so an id left unwritten would be noticed.
    LONG id = -5;
    VARIANT_BOOL ok = VARIANT_FALSE;

    // The first drug and its unchecked answer: counted, but not as checked.
    fakes_.Answer(Component::Pharma).validatorResult = -100;
    ASSERT_EQ(S_OK, AddService(L"402", L"7680573380018", L"Co Amoxi Mepha", 13.85, enNo, &id, &ok));
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(id, 0);
    ASSERT_NE(Counter(402), nullptr);
    EXPECT_EQ(Counter(402)->lServiceCount, 1);
    EXPECT_EQ(Counter(402)->lValidatedCount, 0);
    EXPECT_EQ(req_->serviceLists[kServiceListDrug][0].eIgnoreValidate, enYes);
    EXPECT_EQ(req_->serviceLists[kServiceListDrug][0].lValidatorResult, -100);
    // The option is set while the component is being used for the first service; the second
    // service below goes through the same open component.
    EXPECT_EQ(Count(fakes_.CallTexts(), L"pharmaChecker.SetOption(1)"), 1u);

    // A checked one counts as checked.
    fakes_.Answer(Component::Pharma).validatorResult = 0;
    ASSERT_EQ(S_OK, AddService(L"402", L"7680536680544", L"Co Amoxi Mepha", 88.35, enNo, &id, &ok));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(Counter(402)->lServiceCount, 2);
    EXPECT_EQ(Counter(402)->lValidatedCount, 1);

    // A message to the component: it reaches the component, and the call
    // succeeds with the unset id; no value is taken, nothing stored or counted.
    fakes_.ClearCalls();
    ASSERT_EQ(S_OK, AddService(L"402", L"set Parameter(expandChapter4Services=on)", nullptr, 0, enNo, &id, &ok));
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(id, -1);
    const std::vector<std::wstring> calls = fakes_.CallTexts();
    ASSERT_FALSE(calls.empty());
    // The check is the last call recorded, so neither text nor unit was read back afterwards. A
    // normal service would end with those calls.
    EXPECT_EQ(calls.back().rfind(L"pharmaChecker.IValidate.CheckService(set Parameter(", 0), 0u);
    EXPECT_EQ(req_->serviceLists[kServiceListDrug].GetSize(), 2);
    EXPECT_EQ(Counter(402)->lServiceCount, 2);

    // A refusal: the component's code and text.
    fakes_.Answer(Component::Pharma).results[L"IValidate.CheckService"] = kRefusal;
    fakes_.Answer(Component::Pharma).errorText = L"GTIN unbekannt";
    EXPECT_EQ(kRefusal, AddService(L"402", L"1", L"Co Amoxi Mepha", 0, enNo, &id, &ok));
    EXPECT_EQ(ok, VARIANT_FALSE);
    // On a refusal the id is written as 0, which is also a valid index. A caller must look at the
    // status and not at the id to know whether the service was stored.
    EXPECT_EQ(id, 0);
    EXPECT_EQ(AbortText(static_cast<IGeneralInvoiceRequest*>(req_)), L"GTIN unbekannt");
}

// ---------------------------------------------------------------- the real components

class RealValidatorTest : public ValidatorTest {
protected:
    // Gives the path of the built shared library, with the "lib" prefix and ".so" added to the
    // component's name.
    static std::string Library(const char* name) { return std::string(RECHNOVA_LIB_DIR "/lib") + name + ".so"; }
    // The options are put into the command line unquoted and directly after the program, so they
    // must be empty or begin with a space, as " -u" does. A failure is reported with the program's
    // output, and the result lets the caller stop there.
    bool Regsvr(const std::string& options, const char* name) {
        rechnova::test::ShellOutcome outcome = rechnova::test::Shell(
            rechnova::test::ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + options + " " +
            rechnova::test::ShellQuote(Library(name)));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
    }
};

TEST_F(RealValidatorTest, RegisteredAssayCheckerCompletesAndRefusesServices) {
    // The request already exists at this point. That works because it has not looked for the
    // assayChecker yet; an earlier lookup would have been remembered as missing.
    ASSERT_TRUE(Regsvr("", "assayChecker"));
    IGeneralInvoiceRequest* request = req_;
    LONG id = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;

    // Day 45301 is 10 January 2024. Text and unit are left out, so the values checked below must
    // come from the component: with quantity 1 the amount equals the unit of 2.5.
    ASSERT_EQ(S_OK, AddService(L"317", L"1020.00", nullptr, 0, enNo, &id, &ok, 45301)) << AbortText(request);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(id, 0);
    const ServiceRecord& stored = req_->serviceLists[kServiceListLab][0];
    EXPECT_EQ(stored.bstrText.str(), L"Alanin-Aminotransferase (ALAT)");
    EXPECT_DOUBLE_EQ(stored.dUnit, 2.5);
    EXPECT_NEAR(stored.dAmount, 2.5, 1e-6);
    ASSERT_NE(Counter(317), nullptr);
    EXPECT_EQ(Counter(317)->lValidatedCount, 1);
    EXPECT_TRUE(req_->HasDependsOn(L"assaychecker"));
    EXPECT_EQ(CountText(Log(), "open assayChecker    "), 1u);

    // An unknown code: the component's refusal code and text.
    EXPECT_EQ(0x00040202, AddService(L"317", L"9999.99", nullptr, 0, enNo, &id, &ok, 45301));
    EXPECT_EQ(ok, VARIANT_FALSE);
    // Looks for the code within the text and leaves the component's wording open, so a rephrased
    // message does not break the test.
    EXPECT_NE(AbortText(request).find(L"9999.99"), std::wstring::npos) << AbortText(request);
    EXPECT_EQ(req_->serviceLists[kServiceListLab].GetSize(), 1);

    // The invoice as a whole passes.
    EXPECT_EQ(req_->CheckInvoiceWithValidators(req_), 0) << AbortText(request);

    // Unregistered, the component is no longer there for the next request.
    ASSERT_TRUE(Regsvr(" -u", "assayChecker"));
    // Needed because the present manager holds the component open and would go on using it after
    // it is unregistered.
    NewManager();
    EXPECT_EQ(StatusOf(105), AddService(L"317", L"1020.00", nullptr, 0, enNo, &id, &ok, 45301));
    EXPECT_EQ(AbortText(static_cast<IGeneralInvoiceRequest*>(req_)),
              L"Der assayChecker ist nicht installiert, die Leistung kann nicht geprüft werden!");
}

}  // namespace
