// The seven components end to end: registered with regsvr into a temporary
// registry, created by ProgID and class id, opened, and asked to check services
// against the tables installed beside them or named by the setting.
#include "testsupport.h"

#include "../common/tarifftable.h"

#include <rechnova/registry.h>
#include <rechnova/Validators.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

using namespace validators_test;
namespace reg = rechnova::registry;
namespace fs = std::filesystem;

namespace {

// RECHNOVA_BIN_DIR must be a macro that expands to a string literal, because it is joined to
// "/regsvr" by literal concatenation at compile time.
const std::string kRegsvr = RECHNOVA_BIN_DIR "/regsvr";

// Builds the path that regsvr gets: L"assayChecker" becomes <lib dir>/libassayChecker.so. The name
// is narrowed character by character, which is right for ASCII names like those in kComponents but
// would garble others.
std::string Library(const std::wstring& name) {
    return RECHNOVA_LIB_DIR "/lib" + std::string(name.begin(), name.end()) + ".so";
}

// Returns a value, so it can be used inside argument lists. That rules out ASSERT here, since a
// fatal gtest assertion needs a void function; a date that fails to parse is reported with its
// text and the test goes on.
DATE Date(const wchar_t* iso) {
    DATE d = 0.0;
    EXPECT_TRUE(rechnova::validators::ParseIsoDate(iso, &d)) << iso;
    return d;
}

// Shared steps for the component tests: register a library, create its object, fetch the error
// text. ValidatorTest supplies the surroundings, among them the folder m_data into which tests
// write settings and tables.
class ComponentsTest : public ValidatorTest {
protected:
    // Runs regsvr as a separate process and shows its output if the exit status is not 0. The
    // function is void because ASSERT_EQ needs that.
    void Register(const std::wstring& name) {
        Outcome out = Shell(kRegsvr + " -s " + Library(name));
        ASSERT_EQ(out.status, 0) << out.output;
    }

    // Registers the component and creates it by class id; its validation interface too.
    template <class IMain, class IValidate>
    void Create(const std::wstring& name, REFCLSID clsid, REFIID iidMain, IMain** main, IValidate** validate) {
        // Registration has to come first: CoCreateInstance finds the library through the entries
        // that regsvr writes.
        Register(name);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iidMain, reinterpret_cast<void**>(main)), S_OK);
        // The validation interface is taken from the main object just created, not by a second
        // CoCreateInstance. Tests rely on the two sharing one session: Open on main enables
        // CheckService on validate, and a refusal can be read from either.
        ASSERT_EQ((*main)->GetValidate(validate), S_OK);
        ASSERT_NE(*validate, nullptr);
    }

    // Fits interfaces whose GetErrorText takes a text and a status. IOtherValidate also hands out
    // an error code, so its test calls GetErrorText directly.
    template <class I>
    static std::wstring ErrorText(I* object) {
        OutText text;
        VARIANT_BOOL status = 0;
        EXPECT_EQ(object->GetErrorText(&text, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return text.str();
    }
};

// One row per component. Class and interface ids are held by pointer to the global constants, so
// the rows copy no GUIDs.
struct ComponentCase {
    const wchar_t* name;
    const wchar_t* progId;
    const CLSID* clsid;
    const IID* main;
    const IID* validate;
};

// The name does double duty: it forms the library file name and the last part of the installation
// key, so it must match both exactly. Note that the ProgID of otherChecker carries 200 where the
// other six carry 100.
const ComponentCase kComponents[] = {
    {L"ambulantChecker", L"ambulantChecker100.ambulantChecker", &CLSID_ambulantChecker, &IID_IAmbulantChecker,
     &IID_IAmbulantValidate},
    {L"assayChecker", L"assayChecker100.assayChecker", &CLSID_assayChecker, &IID_IAssayChecker, &IID_IAssayValidate},
    {L"pharmaChecker", L"pharmaChecker100.pharmaChecker", &CLSID_pharmaChecker, &IID_IPharmaChecker,
     &IID_IPharmaValidate},
    {L"deviceChecker", L"deviceChecker100.deviceChecker", &CLSID_deviceChecker, &IID_IDeviceChecker,
     &IID_IDeviceValidate},
    {L"therapyChecker", L"therapyChecker100.therapyChecker", &CLSID_therapyChecker, &IID_ITherapyChecker,
     &IID_ITherapyValidate},
    {L"caseGroupChecker", L"caseGroupChecker100.caseGroupChecker", &CLSID_caseGroupChecker, &IID_ICaseGroupChecker,
     &IID_ICaseGroupValidate},
    {L"otherChecker", L"otherChecker200.otherChecker", &CLSID_otherChecker, &IID_IOtherChecker, &IID_IOtherValidate},
};

// Takes each component through its whole life before the next one starts, so a round ends with
// that component unregistered again.
TEST_F(ComponentsTest, RegisterCreateByProgIdAndClassIdUnregister) {
    for (const ComponentCase& c : kComponents) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        Register(c.name);
        std::wstring clsidText = rechnova::GuidToString(*c.clsid);
        // value_or turns a missing entry into an empty text, so it shows up as a plain mismatch
        // and the remaining checks still run.
        EXPECT_EQ(reg::GetValue(std::wstring(c.progId) + L"\\CLSID").value_or(L""), clsidText);
        // The installation key that tells where the component lives.
        std::string folder = fs::canonical(RECHNOVA_LIB_DIR).string();
        // The value "root" holds the folder, not the library file. The expected folder is made
        // canonical first, so a build path with links or ".." in it still compares equal to the
        // resolved path.
        EXPECT_EQ(reg::GetValue(std::wstring(L"SOFTWARE\\Drevlan\\Kavrin\\") + c.name, L"root").value_or(L""),
                  std::wstring(folder.begin(), folder.end()));

        CLSID byProgId = GUID_NULL;
        ASSERT_EQ(CLSIDFromProgID(c.progId, &byProgId), S_OK);
        EXPECT_EQ(byProgId, *c.clsid);
        // Creates the object once with the id looked up from the ProgID and once with the
        // constant. The cast is needed because a braced list in a range-for must have elements of
        // one type, and &byProgId alone would be a pointer to non-const.
        for (const CLSID* clsid : {static_cast<const CLSID*>(&byProgId), c.clsid}) {
            Ptr<IUnknown> unknown;
            // Asks for IUnknown first and for the real interfaces later, so a failure tells
            // whether creation or an interface is at fault.
            ASSERT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
                      S_OK);
            EXPECT_EQ(OleRun(unknown.get()), S_OK);
            // Both pointers are typed IDispatch because the loop needs one static type for the
            // interfaces of all seven components; the ids in the row decide which interface is
            // really requested.
            Ptr<IDispatch> main, validate;
            EXPECT_EQ(unknown->QueryInterface(*c.main, reinterpret_cast<void**>(&main)), S_OK);
            EXPECT_EQ(unknown->QueryInterface(*c.validate, reinterpret_cast<void**>(&validate)), S_OK);
        }

        // The objects of the inner loop have gone out of scope here, so the component is
        // unregistered with none of the test's pointers still open.
        Outcome out = Shell(kRegsvr + " -s -u " + Library(c.name));
        ASSERT_EQ(out.status, 0) << out.output;
        EXPECT_FALSE(reg::KeyExists(std::wstring(c.progId)));
        EXPECT_FALSE(reg::KeyExists(std::wstring(L"SOFTWARE\\Drevlan\\Kavrin\\") + c.name));
        Ptr<IUnknown> gone;
        // Complements the two key checks: the class id itself must no longer lead to a library.
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&gone)),
                  REGDB_E_CLASSNOTREG);
    }
}

// The steps build on one another within one session: the closed state, Open, accepted and refused
// services, the invoice total, Reset and Close. Adding or moving a successful CheckService before
// CheckInvoice changes the expected total.
TEST_F(ComponentsTest, AssayCompletesKnownCodesAndRefusesOthers) {
    Ptr<IAssayChecker> main;
    Ptr<IAssayValidate> check;
    Create(L"assayChecker", CLSID_assayChecker, IID_IAssayChecker, &main, &check);
    VARIANT_BOOL status = 0;
    // Starts at a value that no check here answers, so the 0 expected after the first accepted
    // service must have been written by CheckService.
    LONG result = 7;

    EXPECT_EQ(check->CheckService(&result, InText(L"1020.00"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
              enCheckerNotOpen);
    EXPECT_EQ(status, VARIANT_FALSE);
    // Language 0 is refused with an error text, which comes in German although no language has
    // been chosen yet.
    EXPECT_EQ(main->Open(0, &status), enCheckerBadArgument);
    EXPECT_EQ(ErrorText(main.get()), L"assayChecker: Die Sprache 0 wird nicht unterstützt.");
    // Opening with 2 selects French for the texts from the table. Messages are governed
    // separately: they stay German below until SetLanguage(4) switches them to English.
    ASSERT_EQ(main->Open(2, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);

    // Known codes: the values come from the table, texts in the data language; the
    // old list is valid up to 30 June 2009, the new one from 1 July 2009.
    struct Known {
        const wchar_t* code;
        const wchar_t* date;
        double unit;
        const wchar_t* text;
    } known[] = {
        {L"1020.00", L"2024-03-01", 2.5, L"Alanine aminotransférase (ALAT)"},
        {L"8006.00", L"2009-06-30", 9.0, L"Formule sanguine, automatisée"},
    };
    // The getters describe the service checked last, so they are read before the next
    // CheckService. Each accepted service also joins the invoice with quantity 1 and factor 1.0,
    // which matters for the total further down.
    for (const Known& k : known) {
        ASSERT_EQ(check->CheckService(&result, InText(k.code), 1, 0, 0, Date(k.date), 0, -1, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        EXPECT_EQ(result, 0);
        double unit = 0, factor = 0;
        OutText text, anonymous;
        EXPECT_EQ(check->GetUnit(&unit), S_OK);
        EXPECT_EQ(check->GetUnitFactor(&factor), S_OK);
        EXPECT_EQ(check->GetText(&text), S_OK);
        EXPECT_EQ(check->GetAnonymousCode(&anonymous), S_OK);
        EXPECT_DOUBLE_EQ(unit, k.unit);
        EXPECT_DOUBLE_EQ(factor, 1.0);
        EXPECT_EQ(text.str(), k.text);
        EXPECT_EQ(anonymous.str(), L"");
    }

    // Refusals, with their text on both interfaces in the module language.
    struct Refused {
        const wchar_t* code;
        const wchar_t* date;
        HRESULT hr;
        const wchar_t* text;
    } refused[] = {
        {L"9999.99", L"2024-03-01", enCheckerUnknownCode, L"assayChecker: Die Tarifziffer '9999.99' ist unbekannt."},
        {L"8006.00", L"2024-03-01", enCheckerCodeNotValid,
         L"assayChecker: Die Tarifziffer '8006.00' ist am 01.03.2024 nicht gültig."},
        {L"1020.00", L"2009-06-30", enCheckerCodeNotValid,
         L"assayChecker: Die Tarifziffer '1020.00' ist am 30.06.2009 nicht gültig."},
    };
    // 8006.00 passes on 2009-06-30 above but is refused for 2024, and 1020.00 the other way round,
    // so an existing code outside its dates gets enCheckerCodeNotValid and not
    // enCheckerUnknownCode. The refused services add nothing to the invoice.
    for (const Refused& r : refused) {
        EXPECT_EQ(check->CheckService(&result, InText(r.code), 1, 0, 0, Date(r.date), 0, -1, &status), r.hr);
        EXPECT_EQ(status, VARIANT_FALSE);
        EXPECT_EQ(ErrorText(check.get()), r.text);
        EXPECT_EQ(ErrorText(main.get()), r.text);
    }
    EXPECT_EQ(main->SetLanguage(4), S_OK);
    EXPECT_EQ(check->CheckService(&result, InText(L"X"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
              enCheckerUnknownCode);
    EXPECT_EQ(ErrorText(check.get()), L"assayChecker: The tariff code 'X' is unknown.");
    // A refused language must leave the current one alone, hence the 4 read back below.
    EXPECT_EQ(main->SetLanguage(5), enCheckerBadArgument);
    LONG language = 0;
    EXPECT_EQ(main->GetLanguage(&language), S_OK);
    EXPECT_EQ(language, 4);

    // Messages to the component are accepted and count nothing.
    for (const wchar_t* message : {L"setParameter(providerType=none)", L"AutomaticCodeTransformationOff"}) {
        // Messages travel in the code argument, with quantity and date 0. They must succeed even
        // though neither text is a code of the table.
        EXPECT_EQ(check->CheckService(&result, InText(message), 0, 0, 0, 0, 0, 0, &status), S_OK);
        EXPECT_EQ(result, 0);
    }

    // The whole invoice: the two checked services, 2.50 + 9.00.
    double amount = -1;
    EXPECT_EQ(check->CheckInvoice(&amount, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_DOUBLE_EQ(amount, 11.5);
    // Reset empties the invoice but does not close the component: the next CheckInvoice still
    // succeeds and answers 0.0.
    EXPECT_EQ(check->Reset(&status), S_OK);
    EXPECT_EQ(check->CheckInvoice(&amount, &status), S_OK);
    EXPECT_DOUBLE_EQ(amount, 0.0);

    // Identification as recorded for the written invoice.
    OutText version, name, further;
    DATE built = 0;
    EXPECT_EQ(main->GetVersionText(&version), S_OK);
    EXPECT_EQ(main->GetNameText(&name), S_OK);
    EXPECT_EQ(main->GetFurtherText(&further), S_OK);
    EXPECT_EQ(main->GetBuildDate(&built), S_OK);
    EXPECT_EQ(version.str(), L"1.00.001");
    EXPECT_EQ(name.str(), L"assayChecker Copyright \u00A9 by Rechnova");
    EXPECT_EQ(further.str(), L"Analysenliste 2024-01 (Beispieltabelle)");
    EXPECT_DOUBLE_EQ(built, Date(L"2024-06-14"));
    // After Close the same call that succeeded earlier is refused exactly as it was before Open.
    EXPECT_EQ(main->Close(&status), S_OK);
    EXPECT_EQ(check->CheckService(&result, InText(L"1020.00"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
              enCheckerNotOpen);
}

// Each component has its own block, so its pointers are released before the next one is created.
// The result variables are shared, and the expected values differ from one check to the next, so a
// value left over would be noticed.
TEST_F(ComponentsTest, PharmaDeviceTherapyCompleteUnitsAndTexts) {
    VARIANT_BOOL status = 0;
    LONG result = 0;
    double unit = 0, factor = 0;
    {
        Ptr<IPharmaChecker> main;
        Ptr<IPharmaValidate> check;
        Create(L"pharmaChecker", CLSID_pharmaChecker, IID_IPharmaChecker, &main, &check);
        ASSERT_EQ(main->Open(1, &status), S_OK);
        EXPECT_EQ(main->SetOption(1), S_OK);
        EXPECT_EQ(main->SetPlace(1), S_OK);
        EXPECT_EQ(main->SetCaseData(6, 0, 0, &status), S_OK);
        // A waived check still delivers the values, answered as "not checked".
        EXPECT_EQ(check->CheckService(&result, InText(L"7680536680544"), 1.5, 0, 0, Date(L"2024-03-01"), 1, -1, &status),
                  S_OK);
        EXPECT_EQ(result, -100);
        check->GetUnit(&unit);
        check->GetUnitFactor(&factor);
        EXPECT_DOUBLE_EQ(unit, 88.35);
        EXPECT_DOUBLE_EQ(factor, 1.0);
        EXPECT_EQ(check->CheckService(&result, InText(L"7680573380018"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
                  S_OK);
        EXPECT_EQ(result, 0);
        check->GetUnit(&unit);
        EXPECT_DOUBLE_EQ(unit, 13.85);
    }
    {
        Ptr<IDeviceChecker> main;
        Ptr<IDeviceValidate> check;
        Create(L"deviceChecker", CLSID_deviceChecker, IID_IDeviceChecker, &main, &check);
        ASSERT_EQ(main->Open(1, &status), S_OK);
        EXPECT_EQ(check->CheckService(&result, InText(L"01.01.01.00.1"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
                  S_OK);
        OutText text;
        check->GetUnit(&unit);
        check->GetText(&text);
        EXPECT_DOUBLE_EQ(unit, 315.0);
        EXPECT_EQ(text.str(), L"Inhalationsgerät, Kauf");
        // "454::" chooses tariff 454, which the table does not hold.
        EXPECT_EQ(
            check->CheckService(&result, InText(L"454::01.01.01.00.1"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
            enCheckerUnknownCode);
        // The prefix is split off before the lookup: the message names the bare code and gives 454
        // separately.
        EXPECT_EQ(ErrorText(check.get()), L"deviceChecker: Die Tarifziffer '01.01.01.00.1' ist im Tarif 454 unbekannt.");
    }
    {
        Ptr<ITherapyChecker> main;
        Ptr<ITherapyValidate> check;
        Create(L"therapyChecker", CLSID_therapyChecker, IID_ITherapyChecker, &main, &check);
        // Opening with 3 gives the Italian text expected below.
        ASSERT_EQ(main->Open(3, &status), S_OK);
        EXPECT_EQ(main->SetRole(1), S_OK);
        // This CheckService takes one more number than those of pharmaChecker and deviceChecker,
        // so their argument lists cannot be copied here.
        EXPECT_EQ(check->CheckService(&result, InText(L"7320"), 1, 0, 1.0, 1, Date(L"2024-03-01"), 0, -1, &status),
                  S_OK);
        OutText text;
        check->GetUnit(&unit);
        check->GetText(&text);
        EXPECT_DOUBLE_EQ(unit, 22.0);
        EXPECT_EQ(text.str(), L"Forfait per seduta di terapia medica d'allenamento (MTT)");
    }
}

TEST_F(ComponentsTest, CaseGroupListsItsTariffsAndKeepsTheBillersBaseRate) {
    Ptr<ICaseGroupChecker> main;
    Ptr<ICaseGroupValidate> check;
    Create(L"caseGroupChecker", CLSID_caseGroupChecker, IID_ICaseGroupChecker, &main, &check);
    VARIANT_BOOL status = 0;
    OutText code, name, further;
    DATE from = 0;
    // Listing the tariffs needs an open component, just as checking does.
    EXPECT_EQ(main->GetFirstCode(&code, &name, &further, &from, &status), enCheckerNotOpen);
    ASSERT_EQ(main->Open(1, &status), S_OK);

    std::vector<std::wstring> codes;
    HRESULT hr = main->GetFirstCode(&code, &name, &further, &from, &status);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(name.str(), L"SwissDRG");
    EXPECT_EQ(further.str(), L"12.0");
    EXPECT_DOUBLE_EQ(from, Date(L"2023-01-01"));
    // GetFirstCode starts the list and GetNextCode moves on, overwriting the same variables, so
    // each code is stored before the next call. The loop compares with S_OK because the end is
    // reported as S_FALSE, which SUCCEEDED would take for success and so never stop.
    while (hr == S_OK) {
        EXPECT_EQ(status, VARIANT_TRUE);
        codes.push_back(code.str());
        hr = main->GetNextCode(&code, &name, &further, &from, &status);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_EQ(codes, (std::vector<std::wstring>{L"010", L"011", L"012", L"020", L"030", L"031"}));

    // The cost weight from the table; the unit factor is the biller's base rate when given.
    struct Case {
        double givenFactor;
        double factor;
    } cases[] = {{6000.0, 6000.0}, {0.0, 1.0}};
    // A given factor of 6000.0 comes back unchanged, while 0.0 counts as not given and yields 1.0.
    // The unit stays 1.938 in both cases, so the factor is not multiplied into it.
    for (const Case& c : cases) {
        LONG result = 7;
        ASSERT_EQ(check->CheckService(&result, 0, Date(L"2016-01-07"), 8, InText(L"010"), InText(L"P67A"), 1.0, 0.0,
                                      c.givenFactor, Date(L"2016-01-15"), 0, -1, &status),
                  S_OK);
        EXPECT_EQ(result, 0);
        double unit = 0, factor = 0;
        check->GetUnit(&unit);
        check->GetUnitFactor(&factor);
        EXPECT_DOUBLE_EQ(unit, 1.938);
        EXPECT_DOUBLE_EQ(factor, c.factor);
    }
    LONG result = 0;
    // P67A was accepted under tariff 010, so the refusal is due to tariff 999 alone, and it has
    // its own error code, distinct from that for an unknown code.
    EXPECT_EQ(check->CheckService(&result, 0, 0, 0, InText(L"999"), InText(L"P67A"), 1, 0, 0, Date(L"2016-01-15"), 0,
                                  -1, &status),
              enCheckerTariffNotServed);
    EXPECT_EQ(ErrorText(main.get()), L"caseGroupChecker: Der Tarif '999' wird von dieser Komponente nicht geprüft.");
}

TEST_F(ComponentsTest, OtherChecksItsTariffsAndAnswersCodes) {
    Ptr<IOtherChecker> main;
    Ptr<IOtherValidate> check;
    Create(L"otherChecker", CLSID_otherChecker, IID_IOtherChecker, &main, &check);
    VARIANT_BOOL status = 0;
    // The caller resets the session before it opens the component.
    EXPECT_EQ(check->Reset(InText(L""), 1, 1, &status), S_OK);
    ASSERT_EQ(main->Open(1, &status), S_OK);
    OutText code, name, further;
    DATE from = 0, to = 0;
    ASSERT_EQ(main->GetFirstCode(&code, &name, &further, &from, &to, &status), S_OK);
    EXPECT_EQ(code.str(), L"590");
    EXPECT_DOUBLE_EQ(from, Date(L"2024-01-01"));
    EXPECT_DOUBLE_EQ(to, 0.0);
    // The table lists a single tariff, 590, so the list ends right after the first entry.
    EXPECT_EQ(main->GetNextCode(&code, &name, &further, &from, &to, &status), S_FALSE);

    EXPECT_EQ(check->SetCaseData(6, 4, 1, Date(L"2004-02-02"), &status), S_OK);
    // Unlike the other components, this one has no result argument; the tariff is passed as a text
    // of its own. The quantity 3.0 counts towards the invoice total below.
    ASSERT_EQ(check->CheckService(InText(L"590"), InText(L"1213"), InText(L""), 3.0, 0, 0, 1.0, 1, Date(L"2024-05-12"),
                                  0, -1, &status),
              S_OK);
    double unit = 0, factor = 0;
    OutText text;
    check->GetUnit(&unit);
    check->GetUnitFactor(&factor);
    check->GetText(&text);
    EXPECT_DOUBLE_EQ(unit, 5.0);
    EXPECT_DOUBLE_EQ(factor, 1.0);
    EXPECT_EQ(text.str(), L"Massagetechniken, pro 5 Minuten");

    EXPECT_EQ(check->CheckService(InText(L"590"), InText(L"0.1"), InText(L""), 1, 0, 0, 1, 1, Date(L"2024-05-12"), 0,
                                  -1, &status),
              enCheckerUnknownCode);
    OutText error;
    LONG errorCode = 0;
    // The error code handed out beside the text repeats the HRESULT of the refused check.
    EXPECT_EQ(check->GetErrorText(&error, &errorCode, &status), S_OK);
    EXPECT_EQ(errorCode, enCheckerUnknownCode);
    EXPECT_EQ(error.str(), L"otherChecker: Die Tarifziffer '0.1' ist im Tarif 590 unbekannt.");

    double amount = 0;
    // The total is asked for per tariff: 3.0 x 5.0 x 1.0 = 15.0. The refused code 0.1 adds
    // nothing.
    EXPECT_EQ(check->CheckInvoice(InText(L"590"), &amount, &status), S_OK);
    EXPECT_DOUBLE_EQ(amount, 15.0);
    OutText version;
    main->GetVersionText(&version);
    EXPECT_EQ(version.str(), L"2.00.001");
}

TEST_F(ComponentsTest, AmbulantValuesServicesWithItsInput) {
    Ptr<IAmbulantChecker> main;
    Ptr<IAmbulantValidate> check;
    Create(L"ambulantChecker", CLSID_ambulantChecker, IID_IAmbulantChecker, &main, &check);
    Ptr<IAmbulantInput> input;
    // The input object is available, and can be initialized and filled, before the component is
    // opened.
    ASSERT_EQ(main->GetInput(&input), S_OK);
    VARIANT_BOOL status = 0;
    ASSERT_EQ(input->Initialize(&status), S_OK);

    // Data read back before it was set is refused with a text.
    DATE birth = 0;
    LONG sex = 0;
    EXPECT_EQ(input->GetPatient(&birth, &sex, &status), enCheckerNoData);
    OutText inputError;
    // The input object reports its own errors, so the text is read from it and not from main or
    // check.
    input->GetErrorText(&inputError, &status);
    EXPECT_EQ(inputError.str(), L"ambulantChecker: SetPatient wurde seit Initialize nicht aufgerufen.");
    EXPECT_EQ(input->SetPhysician(0, 0, InText(L"7634567890111"), InText(L"7634567890333"), &status), S_OK);
    LONG medical = -1, billing = -1;
    OutText provider, responsible;
    EXPECT_EQ(input->GetPhysician(&medical, &billing, &provider, &responsible, &status), S_OK);
    EXPECT_EQ(provider.str(), L"7634567890111");
    EXPECT_EQ(responsible.str(), L"7634567890333");

    ASSERT_EQ(main->Open(1, &status), S_OK);
    // The caller passes its unit factor x external factor as a negative external
    // factor for the check and restores the plain one afterwards.
    struct Case {
        double plain;
        double amountMT, amountTT;
    } cases[] = {
        {1.0, 8.52, 7.29},  // 9.57 x 0.89, 8.19 x 0.89
        {0.5, 4.26, 3.64},  // 9.57 x 0.445, 8.19 x 0.445
    };
    // The expected amounts are rounded to two decimals: 9.57 x 0.89 = 8.5173 gives 8.52, and 8.19
    // x 0.445 = 3.64455 gives 3.64.
    for (const Case& c : cases) {
        input->put_ExternalFactor_MT(c.plain);
        input->put_ExternalFactor_TT(c.plain);
        // The plain factor must be put before the negative one. For 0.5 the negative value is
        // -0.445, and the unit factor 0.89 expected below can be recovered from it only by
        // dividing by the plain factor: 0.445 / 0.5 = 0.89.
        input->put_ExternalFactor_MT(-(0.89 * c.plain));
        input->put_ExternalFactor_TT(-(0.89 * c.plain));
        LONG result = 7;
        ASSERT_EQ(check->CheckService(input.get(), InText(L"00.0010"), InText(L""), 1.0, 1, Date(L"2024-03-01"), 0, 0, 0,
                                      &result, &status),
                  S_OK);
        EXPECT_EQ(result, 0);
        double v = 0;
        check->GetUnitMT(&v);
        EXPECT_DOUBLE_EQ(v, 9.57);
        check->GetUnitTT(&v);
        EXPECT_DOUBLE_EQ(v, 8.19);
        check->GetScalingFactorMT(&v);
        EXPECT_DOUBLE_EQ(v, 1.0);
        check->GetUnitFactorMT(&v);
        EXPECT_DOUBLE_EQ(v, 0.89);
        check->GetAmountMT(&v);
        EXPECT_DOUBLE_EQ(v, c.amountMT);
        check->GetAmountTT(&v);
        EXPECT_DOUBLE_EQ(v, c.amountTT);
        // Starts at 5.0, so the 1.0 expected below must come from GetQuantity.
        double quantity = 5.0;
        EXPECT_EQ(check->GetQuantity(&quantity), S_OK);
        EXPECT_DOUBLE_EQ(quantity, 1.0);
        LONG obligation = 0;
        check->GetObligation(&obligation);
        EXPECT_EQ(obligation, 1);
        OutText text, rule;
        check->GetText(&text);
        check->GetRuleCode(&rule);
        EXPECT_EQ(text.str(), L"Konsultation, erste 5 Min. (Grundkonsultation)");
        EXPECT_EQ(rule.str(), L"");
    }
    LONG result = 0;
    // A null input is answered with an error code. Neither this call nor the one with the unknown
    // code counts towards the invoice.
    EXPECT_EQ(check->CheckService(nullptr, InText(L"00.0010"), InText(L""), 1.0, 1, Date(L"2024-03-01"), 0, 0, 0, &result,
                                  &status),
              enCheckerBadArgument);
    EXPECT_EQ(check->CheckService(input.get(), InText(L"00.9999"), InText(L""), 1.0, 1, Date(L"2024-03-01"), 0, 0, 0,
                                  &result, &status),
              enCheckerUnknownCode);

    double mt = 0, tt = 0, amount = 0;
    LONG count = 0;
    // Adds up the two accepted services of the loop: MT 8.52 + 4.26 = 12.78, TT 7.29 + 3.64 =
    // 10.93, together 23.71.
    EXPECT_EQ(check->CheckInvoice(&mt, &tt, &amount, &count, &status), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(mt, 12.78);
    EXPECT_DOUBLE_EQ(tt, 10.93);
    EXPECT_DOUBLE_EQ(amount, 23.71);
}

// The setting names another table: here one with a limit per invoice.
TEST_F(ComponentsTest, SettingNamesTheTableAndItsLimitsRefuseTheWholeInvoice) {
    fs::create_directory(m_data / "tables");
    // The relative table path is resolved against m_data, the folder that holds validators.ini.
    // Both files are in place before the component is created and opened.
    WriteFile(m_data / "validators.ini", "[assayChecker]\nTable=tables/limits.csv\n");
    // The @columns line gives the order of the fields, so the data row reads as tariff 317, code
    // 1020.00, unit 2.5 and at most 2 per invoice.
    WriteFile(m_data / "tables" / "limits.csv",
              "@version;limits\n@columns;tariff;code;unit;max;name_de\n317;1020.00;2.5;2;Test\n");
    Ptr<IAssayChecker> main;
    Ptr<IAssayValidate> check;
    Create(L"assayChecker", CLSID_assayChecker, IID_IAssayChecker, &main, &check);
    VARIANT_BOOL status = 0;
    ASSERT_EQ(main->Open(1, &status), S_OK);
    LONG result = 0;
    double amount = 0;
    EXPECT_EQ(check->CheckService(&result, InText(L"3094.00"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status),
              enCheckerUnknownCode);
    // Quantity 2 reaches the limit exactly, which is still allowed: the total is 2 x 2.5 = 5.0.
    ASSERT_EQ(check->CheckService(&result, InText(L"1020.00"), 2, 0, 0, Date(L"2024-03-01"), 0, -1, &status), S_OK);
    EXPECT_EQ(check->CheckInvoice(&amount, &status), S_OK);
    EXPECT_DOUBLE_EQ(amount, 5.0);
    // A waived check is not counted.
    ASSERT_EQ(check->CheckService(&result, InText(L"1020.00"), 1, 0, 0, Date(L"2024-03-01"), 1, -1, &status), S_OK);
    EXPECT_EQ(check->CheckInvoice(&amount, &status), S_OK);
    // The third counted unit is accepted here, because the limit applies to the invoice as a
    // whole; CheckInvoice is what refuses it, with 2 + 1 = 3 against 2. The waived unit before it
    // is left out, or the message would say 4.
    ASSERT_EQ(check->CheckService(&result, InText(L"1020.00"), 1, 0, 0, Date(L"2024-03-01"), 0, -1, &status), S_OK);
    EXPECT_EQ(check->CheckInvoice(&amount, &status), enCheckerLimitExceeded);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_EQ(ErrorText(check.get()),
              L"assayChecker: Die Tarifziffer '1020.00' darf höchstens 2-mal pro Rechnung verrechnet werden, "
              L"verrechnet sind 3.");
    // Reset also clears the counted quantities, so the limit no longer stands in the way.
    EXPECT_EQ(check->Reset(&status), S_OK);
    EXPECT_EQ(check->CheckInvoice(&amount, &status), S_OK);
}

TEST_F(ComponentsTest, TableThatCannotBeUsedFailsOpenWithItsReason) {
    struct Case {
        const char* setting;
        const char* content;  // null: no file
        std::wstring text;
    } cases[] = {
        {"missing.csv", nullptr, L"kann nicht gelesen werden"},
        {"bad.csv", "@columns;tariff;code;unit;name_de\n\n317;1020.00;1,5;Test\n",
         L"ist fehlerhaft (Zeile 3: unit: '1,5' ist keine Zahl)."},
        {"nocolumns.csv", "# nothing\n", L"ist fehlerhaft (keine Zeile @columns)."},
    };
    // Once is enough: the registration does not depend on the table, and each round creates a new
    // object that meets the newly written setting.
    Register(L"pharmaChecker");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WriteFile(m_data / "validators.ini", std::string("[pharmaChecker]\nTable=") + c.setting + "\n");
        if (c.content) WriteFile(m_data / c.setting, c.content);
        Ptr<IPharmaChecker> main;
        // Creating the object must succeed even with an unusable table; the problem is reported by
        // Open, where the caller can fetch its text.
        ASSERT_EQ(CoCreateInstance(CLSID_pharmaChecker, nullptr, CLSCTX_ALL, IID_IPharmaChecker,
                                   reinterpret_cast<void**>(&main)),
                  S_OK);
        VARIANT_BOOL status = 0;
        EXPECT_EQ(main->Open(1, &status), enCheckerTableError);
        std::wstring text = ErrorText(main.get());
        // The message is searched in parts because the full path depends on the test's folder.
        // Widening it byte by byte assumes an ASCII path.
        std::string file = (m_data / c.setting).string();
        EXPECT_NE(text.find(std::wstring(file.begin(), file.end())), std::wstring::npos) << text;
        EXPECT_NE(text.find(c.text), std::wstring::npos) << text;
    }
}

}  // namespace
