// The host's language number and validator probes.
#include "scenarios/scenariohost.h"

#include <rechnova/asciicase.h>
#include <rechnova/registry.h>
#include <rechnova/textconv.h>

namespace rechnova::testprog {

// Translates a language name into its number and answers, from the class registry, whether a
// validator can be used. The two probes are independent: one reads the installation's "root" value
// under the component's own name, the other maps a short tariff name to a ProgID key.
int32_t LanguageIdFromName(const std::wstring& name) {
    int32_t id = 1;
    if (rechnova::AsciiEqualNoCase(name, L"german")) id = 1;
    if (rechnova::AsciiEqualNoCase(name, L"french")) id = 2;
    if (rechnova::AsciiEqualNoCase(name, L"italian")) id = 3;
    return id;
}

bool ScenarioHost::IsValidatorInstalled(const std::string& name) const {
    // The length is counted in UTF-8 bytes, not characters, so a letter such as "ä" counts twice;
    // 259 bytes pass, 260 do not.
    auto root = registry::GetValue(L"SOFTWARE\\Drevlan\\Kavrin\\" + WideFromUtf8(name), L"root");
    // The value is read into 260 bytes: a longer one (with its end) cannot be read.
    return root && Utf8FromWide(*root).size() < 260;
}

bool ScenarioHost::IsValidatorRegistered(const std::string& shortName) const {
    static const struct {
        const wchar_t* name;
        const wchar_t* key;
    } kKeys[] = {{L"tarmed", L"ambulantChecker100.ambulantChecker\\CLSID"},
                 {L"drg", L"caseGroupChecker100.caseGroupChecker\\CLSID"},
                 {L"lab", L"assayChecker100.assayChecker\\CLSID"},
                 {L"drug", L"pharmaChecker100.pharmaChecker\\CLSID"},
                 {L"misc", L"otherChecker200.otherChecker\\CLSID"}};
    std::wstring wide = WideFromUtf8(shortName);
    // The first matching name decides, and only the presence of its CLSID value counts, not its
    // content.
    for (const auto& k : kKeys)
        if (rechnova::AsciiEqualNoCase(wide, k.name)) return registry::GetValue(k.key).has_value();
    return false;
}

}  // namespace rechnova::testprog
