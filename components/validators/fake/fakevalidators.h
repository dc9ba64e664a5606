// Recording stand-ins for the seven tariff validator components, for tests of
// their callers. FakeValidators registers a fake class object under a
// component's real class id in this process (CoRegisterClassObject), so that
// CoCreateInstance(CLSID_assayChecker, ...) creates the fake and no library is
// loaded. Every call on a fake (main interface, validation interface,
// IAmbulantInput) is recorded in one list, in call order, with its in-arguments
// as text; each operation answers S_OK unless Answers says otherwise.
//
//   FakeValidators fakes;
//   fakes.Install(Component::Assay);
//   fakes.Answer(Component::Assay).results[L"IValidate.CheckService"] = 0x00040202;
//   fakes.Answer(Component::Assay).errorText = L"unknown code";
//   ... run the code under test ...
//   EXPECT_EQ(fakes.CallTexts()[0], L"assayChecker.Open(1)");
//
// Operation names: the member name for the main interface ("Open"),
// "IValidate.<member>" for the validation interface and
// "IAmbulantInput.<member>" for the input object; property accessors as
// "IAmbulantInput.get_ExternalFactor_MT". Configure answers while no call runs.
#pragma once

#include <rechnova/com.h>
#include <rechnova/Validators.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::validators::fake {

enum class Component { Ambulant, Assay, Pharma, Device, Therapy, CaseGroup, Other };
inline constexpr std::array<Component, 7> kAllComponents = {
    Component::Ambulant, Component::Assay, Component::Pharma, Component::Device,
    Component::Therapy, Component::CaseGroup, Component::Other};

const wchar_t* ComponentName(Component c);  // "assayChecker"
const CLSID& ComponentClsid(Component c);    // CLSID_assayChecker

// One entry of a code list (GetFirstCode / GetNextCode).
struct CodeEntry {
    std::wstring code;
    std::wstring name;
    std::wstring furtherText;
    DATE validFrom = 0.0;
    DATE validTo = 0.0;
};

// What one fake component answers.
struct Answers {
    // HRESULT by operation name; absent: S_OK. A failing GetValidate or GetInput hands out null.
    std::map<std::wstring, HRESULT> results;

    LONG language = 1;                   // GetLanguage; a successful SetLanguage changes it
    std::wstring versionText = L"4.50.034";
    std::wstring nameText;               // empty: "<name> Copyright \u00A9 by Example Ltd"
    std::wstring furtherText = L"fake tariff table";
    DATE buildDate = 45091.0;            // 2023-06-14
    std::wstring errorText;              // GetErrorText of every interface
    LONG errorCode = 0;                  // otherChecker's code beside the text
    std::vector<CodeEntry> codes;        // caseGroupChecker, otherChecker

    // The checked service.
    LONG validatorResult = 0;            // CheckService's plValidatorResult
    std::wstring text = L"Fake position";  // a stored service has a text
    double unit = 0.0;
    double unitFactor = 0.0;
    std::wstring anonymousCode;          // assayChecker

    // ambulantChecker
    std::optional<double> quantity;      // GetQuantity's answer; none: the quantity given
    LONG obligation = 1;
    std::wstring ruleCode;
    double unitMT = 0.0, unitTT = 0.0;
    double scalingFactorMT = 0.0, scalingFactorTT = 0.0;
    double unitFactorMT = 0.0, unitFactorTT = 0.0;
    double amountMT = 0.0, amountTT = 0.0;
};

struct Call {
    std::wstring component;          // "assayChecker"
    std::wstring operation;          // "Open", "IValidate.CheckService", "IAmbulantInput.SetPatient"
    std::vector<std::wstring> args;  // in-arguments: texts as given, numbers in their shortest form,
                                     // interface pointers as "input" or "null"
    // "assayChecker.IValidate.CheckService(AutomaticCodeTransformationOff, 0, 0, 0, 0, 0, 0)"
    std::wstring Text() const;
};

struct FakeState;

class FakeValidators {
public:
    FakeValidators();
    // Revokes every class object it installed; objects already created keep working.
    ~FakeValidators();
    FakeValidators(const FakeValidators&) = delete;
    FakeValidators& operator=(const FakeValidators&) = delete;

    // Makes the component creatable in this process (again after Remove).
    HRESULT Install(Component c);
    HRESULT InstallAll();
    // Takes the component away: creating it fails again as when it is not installed.
    void Remove(Component c);

    Answers& Answer(Component c);

    std::vector<Call> Calls() const;
    // The calls as Call::Text, of all components or of one.
    std::vector<std::wstring> CallTexts() const;
    std::vector<std::wstring> CallTexts(Component c) const;
    void ClearCalls();
    // The number of objects of the component created so far.
    LONG Created(Component c) const;

private:
    std::shared_ptr<FakeState> m_state;
    std::array<DWORD, 7> m_cookies{};
};

}  // namespace rechnova::validators::fake
