// CRechnovaTestDlg without a toolkit: the state and the handlers of the main
// dialog (core choice, version handling, test data, print templates,
// language, installation check, preview/print/PDF/XML runs, print setup and
// adjust). A view (the GTK window, or a test) shows the state, forwards the
// user's choices and clicks, and gives the model what it needs of a window
// through DialogUi. The model is the scenarios' host.
//
// Every handler runs in a guard: an exception is recorded with the exception
// module and shown in one message box holding only the lines of this
// failure; the dialog stays usable.
#pragma once

#include "scenarios/scenariohost.h"
#include "shell/corechoice.h"

#include <rechnova/Rechnova450.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::testprog {

// What the model needs of a window.
class DialogUi {
public:
    virtual ~DialogUi() = default;
    // A modal box with an OK button.
    virtual void MessageBox(const std::wstring& text, const std::wstring& caption) = 0;
    virtual void Beep() {}
    virtual void WaitCursor(bool /*on*/) {}
    // A file chosen to open; nothing when cancelled. Filters: name and glob pattern.
    virtual std::optional<std::string> ChooseFile(const std::string& title,
                                                  const std::vector<std::pair<std::string, std::string>>& filters,
                                                  const std::string& startFolder) = 0;
};

// The enabled and shown state of the controls.
struct ControlState {
    bool pdfShown = false;             // 1013
    bool versionHandlingShown = true;  // 1028, 1029
    bool workingEnabled = false;       // 1031, 1028, 1021, 1022, 1017, 1012, 1018, 1000, 1019, 1020, 1001
};

class TestDialogModel : public ScenarioHost {
public:
    explicit TestDialogModel(DialogUi& ui);
    ~TestDialogModel() override;
    TestDialogModel(const TestDialogModel&) = delete;
    TestDialogModel& operator=(const TestDialogModel&) = delete;

    // OnInitDialog: status text, language, backend list with its first
    // manager, version handling, test data, templates, controls.
    void Initialize();

    // ---- lists: entries and the chosen index (-1: none)
    const std::vector<int32_t>& BackendCodes() const { return m_backendCodes; }
    std::vector<std::wstring> BackendLabels() const;
    int BackendIndex() const { return m_backendIndex; }
    const std::vector<std::wstring>& VersionHandlingEntries() const { return m_versionEntries; }
    int VersionHandlingIndex() const { return m_versionIndex; }
    const std::vector<std::wstring>& DataEntries() const { return m_dataEntries; }
    int DataIndex() const { return m_dataIndex; }
    const std::vector<std::wstring>& TemplateEntries() const { return m_templateEntries; }
    int TemplateIndex() const { return m_templateIndex; }
    int LanguageIndex() const { return m_languageIndex; }
    const std::string& TemplateFolder() const { return m_templateFolder; }
    const std::wstring& StatusText() const { return m_statusText; }
    const ControlState& Controls() const { return m_controls; }

    // ---- choices (selection changes)
    void OnSelchangeBackend(int index);
    void OnSelchangeData(int index);
    void SelectVersionHandling(int index) { m_versionIndex = index; }
    void SelectTemplate(int index) { m_templateIndex = index; }
    void SelectLanguage(int index) { m_languageIndex = index; }
    void OnBrowseTemplateFolder();

    // ---- buttons
    void OnRunTest();
    void OnPrintPreview();
    void OnPrintToPrinter();
    void OnPrintPdf();
    void OnXml();
    void OnPrintSetup();
    void OnPrintAdjust();

    // ---- the choices as the runs read them
    int32_t GetSelectedBackend() const;
    bool IsBackendListed(int32_t code) const;
    int32_t GetSelectedVersion(bool* isFile) const;
    std::string GetSelectedXmlFile() const;
    int32_t GetGenerationAttribute() const;
    std::wstring BuildTemplateName(int32_t version, bool withPrefix) const;
    IUnknown* Manager(int32_t code) const { return m_managers.Manager(code); }

    // ScenarioHost
    std::wstring GetLanguageName() const override;
    void ShowMessage(const std::wstring& text) override { m_ui.MessageBox(text, L""); }

    // The files the last runs handed to the desktop opener (newest last).
    const std::vector<std::string>& OpenedOutputs() const { return m_openedOutputs; }
    // Where outputs go; empty: OutputFolder().
    void SetOutputFolder(std::string folder) { m_outputFolder = std::move(folder); }
    std::string Output() const;

private:
    void FillBackendList();
    void FillVersionHandlingList();
    void FillDataList();
    void FillTemplateList();
    void UpdateControls();
    void SelectData(int index);
    // Runs a handler in the dialog's guard.
    template <class Body>
    void Guarded(int line, Body&& body);

    // The runs of this system's 4.50 core; the older versions' runs are not
    // built (their managers offer other interfaces).
    void PreviewXmlFile450(const std::string& path);
    void PreviewScenario450();
    void PrintXmlFile450(const std::string& path, bool pdf);
    void PrintTestInvoice450(bool pdf);
    void XmlFromFile450(const std::string& path);
    void XmlFromTestInvoice450();
    void PrintSetupOrAdjust(bool adjust);
    // Print on the chosen 4.50 manager, then its abort text; the sender
    // identifier is emptied.
    void Print450(const std::wstring& printTemplate, bool preview);
    // The file's version when the 4.50 runs take it (450, 440, 430); else the
    // refusal is shown ("can not decode version from [path]" for an
    // undecodable file when asked for, else "version %d not supported") and 0.
    int32_t AcceptedVersion450(const std::string& path, bool nameUndecodable);
    // LoadXML of the file; its abort text shown; true when loaded.
    bool Load450(const std::string& path);
    // The manager of the chosen code (IRechnova layout), or com_error E_POINTER.
    IRechnova* Manager450() const;
    void ShowAbortInfo450(const wchar_t* fallback = nullptr);
    void Open(const std::string& path);
    // The print template that writes the PDF, after the older PDF of that
    // name was removed; false, with a message, for a name that would change
    // the print template or when something other than a file stands there.
    bool PreparePdf(const std::string& pdfName, std::wstring& printTemplate);

    DialogUi& m_ui;
    ManagerSet m_managers;
    std::vector<int32_t> m_backendCodes;
    int m_backendIndex = -1;
    int32_t m_currentBackend = 0;
    std::vector<std::wstring> m_versionEntries;
    int m_versionIndex = -1;
    std::vector<std::wstring> m_dataEntries;
    int m_dataIndex = -1;
    std::vector<std::string> m_loadedFiles;
    std::string m_templateFolder;
    std::vector<std::wstring> m_templateEntries;
    int m_templateIndex = -1;
    std::vector<std::wstring> m_languageEntries{L"german", L"french", L"italian"};
    int m_languageIndex = 0;
    std::wstring m_statusText = L"not yet tested";
    ControlState m_controls;
    int32_t m_addressRight450 = 1;  // enYes for the life of the dialog
    std::string m_outputFolder;
    std::vector<std::string> m_openedOutputs;
};

// Shows the exception module's boxes through the dialog's window (only the
// lines of the current failure); null restores the default (stderr).
void RouteExceptionBoxes(DialogUi* ui);

}  // namespace rechnova::testprog
