// The recording fakes: created through CoCreateInstance without any library
// or registry entry, every call recorded in order with its arguments, answers
// as configured.
#include "testsupport.h"

#include "fakevalidators.h"

#include <gtest/gtest.h>

using namespace validators_test;
using namespace rechnova::validators::fake;

namespace {

// Adds nothing to ValidatorTest. TEST_F takes the suite name from the fixture class, so the
// subclass gives these tests a suite of their own.
class FakeTest : public ValidatorTest {};

template <class I>
HRESULT Create(REFCLSID clsid, REFIID iid, I** out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(out));
}

// Interleaves calls on two components and on their validation interfaces, so the expected list
// holds only if one common sequence is kept rather than one list per interface.
TEST_F(FakeTest, RecordsCallsOfAllComponentsInOrder) {
    FakeValidators fakes;
    ASSERT_EQ(fakes.InstallAll(), S_OK);
    VARIANT_BOOL status = 0;
    Ptr<IAssayChecker> assay;
    Ptr<IOtherChecker> other;
    ASSERT_EQ(Create(CLSID_assayChecker, IID_IAssayChecker, &assay), S_OK);
    ASSERT_EQ(Create(CLSID_otherChecker, IID_IOtherChecker, &other), S_OK);
    Ptr<IAssayValidate> assayCheck;
    Ptr<IOtherValidate> otherCheck;
    ASSERT_EQ(assay->GetValidate(&assayCheck), S_OK);
    ASSERT_EQ(other->GetValidate(&otherCheck), S_OK);

    // The empty text still takes its place in the record: it shows as nothing before the first
    // comma, "Reset(, 1, 1)".
    EXPECT_EQ(otherCheck->Reset(InText(L""), 1, 1, &status), S_OK);
    EXPECT_EQ(assay->Open(2, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    LONG result = 0;
    // The pointers for result and status are outputs and do not appear in the recorded text; only
    // the input values do.
    EXPECT_EQ(assayCheck->CheckService(&result, InText(L"AutomaticCodeTransformationOff"), 0, 0, 0, 0, 0, 0, &status),
              S_OK);
    EXPECT_EQ(assay->SetRole(1), S_OK);
    EXPECT_EQ(otherCheck->CheckService(InText(L"590"), InText(L"1213"), InText(L""), 3, 5, 1, 1, 1, 45424.5, 0, -1,
                                       &status),
              S_OK);
    double unit = 0;
    EXPECT_EQ(assayCheck->GetUnit(&unit), S_OK);

    // Compares the whole list, so a missing, extra or swapped call fails. CoCreateInstance leaves
    // no entry. Calls on the main interface follow the component name directly, while those on the
    // validation interface carry "IValidate." in between.
    EXPECT_EQ(fakes.CallTexts(), (std::vector<std::wstring>{
                                     L"assayChecker.GetValidate()",
                                     L"otherChecker.GetValidate()",
                                     L"otherChecker.IValidate.Reset(, 1, 1)",
                                     L"assayChecker.Open(2)",
                                     L"assayChecker.IValidate.CheckService(AutomaticCodeTransformationOff, 0, 0, 0, 0, 0, 0)",
                                     L"assayChecker.SetRole(1)",
                                     L"otherChecker.IValidate.CheckService(590, 1213, , 3, 5, 1, 1, 1, 45424.5, 0, -1)",
                                     L"assayChecker.IValidate.GetUnit()",
                                 }));
    // The filter by component leaves GetValidate, Reset and CheckService of otherChecker.
    EXPECT_EQ(fakes.CallTexts(Component::Other).size(), 3u);
    EXPECT_EQ(fakes.Created(Component::Assay), 1);
    fakes.ClearCalls();
    EXPECT_TRUE(fakes.Calls().empty());
}

TEST_F(FakeTest, AnswersAsConfigured) {
    FakeValidators fakes;
    ASSERT_EQ(fakes.Install(Component::CaseGroup), S_OK);
    // Bound as a reference, so that later changes through it, such as the refusal of GetValidate
    // further down, still reach the fake.
    Answers& answers = fakes.Answer(Component::CaseGroup);
    // The key is the recorded name without the component; a method of the main interface has no
    // prefix, as in "GetValidate" below. The severity bit of 0x00040202 is clear, so SUCCEEDED
    // would accept it although it is not S_OK.
    answers.results[L"IValidate.CheckService"] = 0x00040202;
    answers.errorText = L"unknown code";
    answers.validatorResult = -100;
    answers.unitFactor = 6000.0;
    answers.codes = {{L"010", L"SwissDRG", L"12.0", 44927.0}, {L"030", L"TARPSY", L"5.0", 45292.0}};

    Ptr<ICaseGroupChecker> main;
    ASSERT_EQ(Create(CLSID_caseGroupChecker, IID_ICaseGroupChecker, &main), S_OK);
    VARIANT_BOOL status = 0;
    OutText code, name, further, version, nameText;
    DATE from = 0;
    std::vector<std::wstring> codes;
    // The enumeration ends at the first answer other than S_OK. With two entries, GetFirstCode
    // yields 010, the first GetNextCode yields 030 and the second one ends the loop.
    for (HRESULT hr = main->GetFirstCode(&code, &name, &further, &from, &status); hr == S_OK;
         hr = main->GetNextCode(&code, &name, &further, &from, &status))
        codes.push_back(code.str());
    EXPECT_EQ(codes, (std::vector<std::wstring>{L"010", L"030"}));
    // status and from now hold what the ending call left behind: the start date must be 0.0 again,
    // not the 45292.0 of the last entry.
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_DOUBLE_EQ(from, 0.0);
    // The version and name texts were not configured above, so these are the fake's defaults.
    main->GetVersionText(&version);
    main->GetNameText(&nameText);
    EXPECT_EQ(version.str(), L"4.50.034");
    EXPECT_EQ(nameText.str(), L"caseGroupChecker Copyright \u00A9 by Example Ltd");

    LONG language = 0;
    // The fake keeps the language it is given: 3 goes in here and comes back through GetLanguage.
    EXPECT_EQ(main->SetLanguage(3), S_OK);
    main->GetLanguage(&language);
    EXPECT_EQ(language, 3);

    Ptr<ICaseGroupValidate> check;
    ASSERT_EQ(main->GetValidate(&check), S_OK);
    LONG result = 0;
    EXPECT_EQ(check->CheckService(&result, 1, 0, 0, InText(L"010"), InText(L"P67A"), 1, 0, 0, 0, 0, -1, &status),
              0x00040202);
    EXPECT_EQ(status, VARIANT_FALSE);
    // The -100 comes from validatorResult; it is delivered through the pointer even though the
    // call does not return S_OK.
    EXPECT_EQ(result, -100);
    OutText error;
    // Answers are configured per method: only CheckService was given another code, so GetErrorText
    // itself still returns S_OK while delivering the configured text.
    EXPECT_EQ(check->GetErrorText(&error, &status), S_OK);
    EXPECT_EQ(error.str(), L"unknown code");
    double factor = 0;
    check->GetUnitFactor(&factor);
    EXPECT_DOUBLE_EQ(factor, 6000.0);

    // A refused validation interface is handed out as null.
    answers.results[L"GetValidate"] = E_NOINTERFACE;
    // A second object is created after the answer was changed; the first one has already handed
    // out its validation interface.
    Ptr<ICaseGroupChecker> second;
    ASSERT_EQ(Create(CLSID_caseGroupChecker, IID_ICaseGroupChecker, &second), S_OK);
    Ptr<ICaseGroupValidate> none;
    EXPECT_EQ(second->GetValidate(&none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    // Counts both objects, including the one whose validation interface was refused.
    EXPECT_EQ(fakes.Created(Component::CaseGroup), 2);
}

TEST_F(FakeTest, AmbulantInputKeepsWhatIsSetAndRecordsFactors) {
    FakeValidators fakes;
    ASSERT_EQ(fakes.Install(Component::Ambulant), S_OK);
    fakes.Answer(Component::Ambulant).quantity = 2.0;
    Ptr<IAmbulantChecker> main;
    ASSERT_EQ(Create(CLSID_ambulantChecker, IID_IAmbulantChecker, &main), S_OK);
    Ptr<IAmbulantInput> input;
    Ptr<IAmbulantValidate> check;
    ASSERT_EQ(main->GetInput(&input), S_OK);
    ASSERT_EQ(main->GetValidate(&check), S_OK);
    VARIANT_BOOL status = 0;
    EXPECT_EQ(input->SetPatient(31105.0, 1, &status), S_OK);
    DATE birth = 0;
    LONG sex = 0;
    EXPECT_EQ(input->GetPatient(&birth, &sex, &status), S_OK);
    EXPECT_DOUBLE_EQ(birth, 31105.0);
    EXPECT_EQ(sex, 1);
    double factor = 0;
    // Reads the factor first so that it can be put back after the check. The local starts at 0,
    // and the later record put_ExternalFactor_MT(1) shows that the fake delivered 1.
    input->get_ExternalFactor_MT(&factor);
    input->put_ExternalFactor_MT(-0.89);
    LONG result = 0;
    // The input object is recorded as the word "input" instead of its address, which would differ
    // from run to run.
    EXPECT_EQ(check->CheckService(input.get(), InText(L"00.0010"), InText(L""), 1, 1, 45352.0, 0, 0, 0, &result,
                                  &status),
              S_OK);
    input->put_ExternalFactor_MT(factor);
    // The quantity travels both ways: 1.0 goes in and is recorded as GetQuantity(1), then the
    // configured 2.0 replaces it.
    double quantity = 1.0;
    check->GetQuantity(&quantity);
    EXPECT_DOUBLE_EQ(quantity, 2.0);
    // Whole doubles are written without a decimal part, 31105.0 as 31105, while -0.89 keeps its
    // fraction. GetPatient has outputs only, hence the empty parentheses.
    EXPECT_EQ(fakes.CallTexts(), (std::vector<std::wstring>{
                                     L"ambulantChecker.GetInput()",
                                     L"ambulantChecker.GetValidate()",
                                     L"ambulantChecker.IAmbulantInput.SetPatient(31105, 1)",
                                     L"ambulantChecker.IAmbulantInput.GetPatient()",
                                     L"ambulantChecker.IAmbulantInput.get_ExternalFactor_MT()",
                                     L"ambulantChecker.IAmbulantInput.put_ExternalFactor_MT(-0.89)",
                                     L"ambulantChecker.IValidate.CheckService(input, 00.0010, , 1, 1, 45352, 0, 0, 0)",
                                     L"ambulantChecker.IAmbulantInput.put_ExternalFactor_MT(1)",
                                     L"ambulantChecker.IValidate.GetQuantity(1)",
                                 }));
}

TEST_F(FakeTest, RemovedComponentIsNotCreatable) {
    FakeValidators fakes;
    ASSERT_EQ(fakes.Install(Component::Pharma), S_OK);
    Ptr<IPharmaChecker> kept;
    ASSERT_EQ(Create(CLSID_pharmaChecker, IID_IPharmaChecker, &kept), S_OK);
    // From here on creation fails with the code COM uses for a class that is not registered, while
    // the reference in kept stays valid.
    fakes.Remove(Component::Pharma);
    Ptr<IPharmaChecker> gone;
    EXPECT_EQ(Create(CLSID_pharmaChecker, IID_IPharmaChecker, &gone), REGDB_E_CLASSNOTREG);
    // An object created before keeps answering.
    VARIANT_BOOL status = 0;
    EXPECT_EQ(kept->Open(1, &status), S_OK);
    // Installing again after a removal must work even while an object from the first installation
    // is still alive.
    ASSERT_EQ(fakes.Install(Component::Pharma), S_OK);
    Ptr<IPharmaChecker> again;
    EXPECT_EQ(Create(CLSID_pharmaChecker, IID_IPharmaChecker, &again), S_OK);
}

}  // namespace
