// What a sample invoice sees of the test program that runs it: the language
// chosen in the dialog, the validator probes, the message box and the per-run
// members that the runner resets before each run.
//
// The dialog is one host; headless runs (batch, tests) use HeadlessHost,
// which collects the message-box texts instead of showing them. Every sample
// invoice of every version reaches the program only through this class.
#pragma once

#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::testprog {

// Members of the dialog that a run resets first and that the older sample
// invoices write for the output run that follows (sender identifier, the 4.10
// sender address and print option, the sort flags of 4.30/4.40/4.50).
struct RunMembers {
    std::wstring senderId;
    ComPtr<IUnknown> senderAddress410;  // an address object of the 4.10 core, or null
    int32_t printOption410 = 0;
    int32_t sortFlag430 = 0;  // YesNoType: enNo = 0, enYes = 1
    int32_t sortFlag440 = 0;
    int32_t sortFlag450 = 0;

    void Reset() { *this = RunMembers(); }
};

// 1 German, 2 French, 3 Italian from a language name compared without case;
// 1 for any other name (LanguageType numbers).
int32_t LanguageIdFromName(const std::wstring& name);

class ScenarioHost {
public:
    virtual ~ScenarioHost() = default;

    // The text of the chosen language entry ("german", "french", "italian");
    // "german" when none is chosen.
    virtual std::wstring GetLanguageName() const = 0;
    // LanguageIdFromName of the language name.
    int32_t GetLanguageId() const { return LanguageIdFromName(GetLanguageName()); }

    // True when the validator component is installed: the class registry
    // holds "SOFTWARE\Drevlan\Kavrin\<name>" with a value "root" (what the
    // validators' registration writes). Names: "ambulantChecker",
    // "regionChecker", "assayChecker", "pharmaChecker", "deviceChecker",
    // "therapyChecker", "otherChecker", "caseGroupChecker".
    virtual bool IsValidatorInstalled(const std::string& name) const;
    // True when the short tariff name ("tarmed", "drg", "lab", "drug",
    // "misc", compared without case) names a registered validator class: its
    // ProgID key holds a CLSID default value. False for any other name.
    virtual bool IsValidatorRegistered(const std::string& shortName) const;

    // A modal box with an OK button only.
    virtual void ShowMessage(const std::wstring& text) = 0;

    // The document request of the 4.40 and 4.30 request preparation
    // (lDocumentRequest): 100 adds the chosen files as embedded documents,
    // 101 as "file://" URLs; the preparation sets any value above 0 back to 0.
    // 0 at start; no control of the dialog changes it.
    LONG lDocumentRequest = 0;
    // The open-file dialog of the document step (filter "All Files (*.*)|*.*||"):
    // the chosen file's full path; empty when the user cancels (always without a window).
    virtual std::wstring ChooseFile() { return {}; }

    RunMembers& Members() { return m_members; }
    const RunMembers& Members() const { return m_members; }

private:
    RunMembers m_members;
};

// A host without a window: a fixed language, the registry's validator
// answers unless overridden, and every message kept in order.
class HeadlessHost : public ScenarioHost {
public:
    explicit HeadlessHost(std::wstring languageName = L"german") : m_language(std::move(languageName)) {}

    std::wstring GetLanguageName() const override { return m_language.empty() ? L"german" : m_language; }
    void SetLanguageName(std::wstring name) { m_language = std::move(name); }
    void ShowMessage(const std::wstring& text) override { m_messages.push_back(text); }

    const std::vector<std::wstring>& Messages() const { return m_messages; }
    void ClearMessages() { m_messages.clear(); }

private:
    std::wstring m_language;
    std::vector<std::wstring> m_messages;
};

}  // namespace rechnova::testprog
