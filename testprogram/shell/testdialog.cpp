// The main dialog's state and handlers.
#include "shell/testdialog.h"

#include "shell/dialogchoices.h"
#include "shell/installcheck.h"
#include "shell/outputs.h"
#include "shell/runner.h"
#include "shell/xmlversion.h"
#include "scenarios/scenario.h"

#include <rechnova/asciicase.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/guard.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>

namespace rechnova::testprog {

namespace {

// The exception box handler is a plain function without a context argument, so it finds the dialog
// through this pointer. RouteExceptionBoxes sets and clears it; while it is null no box appears.
DialogUi* g_boxUi = nullptr;
// The lines of the exception list already shown: a box shows only what the
// current failure added.
thread_local size_t g_shownLines = 0;

// With two lines already shown and three in the list, the box holds just the third. The count is
// moved on before the box opens, so the next failure starts behind these lines.
void ShowExceptionBox(const std::string& /*all*/) {
    const std::vector<std::string>& list = ExceptionMessageList();
    std::string text;
    for (size_t i = std::min(g_shownLines, list.size()); i < list.size(); ++i) text += list[i] + "\n";
    g_shownLines = list.size();
    if (g_boxUi) g_boxUi->MessageBox(rechnova::WideFromUtf8(text), L"");
}

// Takes over the BSTR: the text is copied with its stored length, then freed, so the caller must
// not use or free it afterwards. Null gives an empty string.
std::wstring TakeText(BSTR text) {
    std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return out;
}

// The extension stays: "/in/a.xml" gives "a.xml", and the PDF printed from that file is named
// "a.xml.pdf".
std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}


std::wstring Format(const wchar_t* pattern, int32_t value) {
    wchar_t text[256];
    swprintf(text, 256, pattern, value);
    return text;
}

}  // namespace

// The pointer is set before the handler is installed, so the first box already has its dialog.
// Null switches the boxes off again. The state is global: the last dialog routed gets the boxes.
void RouteExceptionBoxes(DialogUi* ui) {
    g_boxUi = ui;
    ShowExceptionMessageBox.store(ui != nullptr);
    SetExceptionMessageBoxHandler(ui ? &ShowExceptionBox : nullptr);
}

// No core is touched here; Initialize probes the backends, creates the first manager and fills the
// lists. The boxes are routed already, so failures in that step can be shown.
TestDialogModel::TestDialogModel(DialogUi& ui) : m_ui(ui) {
    m_templateFolder = DefaultTemplateFolder();
    RouteExceptionBoxes(&m_ui);
}

TestDialogModel::~TestDialogModel() {
    // The boxes are switched off before the managers are released, so a release that fails calls
    // up no box on a dialog that is going away.
    RouteExceptionBoxes(nullptr);
    // Each manager in a guard of its own, quietly.
    for (int32_t code : {410, 430, -430, 440, -440, 450, -450}) {
        // The try sits inside the loop: one failing release does not keep the remaining managers
        // from being released, and the exception does not leave the destructor, which would end
        // the program.
        try {
            m_managers.ReleaseManager(code);
        } catch (...) {
            rechnova::core::RecordCurrentException("RechnovaTestDlg", RECHNOVA_FRAME_SITE, true);
        }
    }
}

// The frame around the handlers' work. An exception in the body ends here and is recorded with the
// handler's line. Bodies must not call another Guarded, since that would clear the messages of the
// action still running.
template <class Body>
void TestDialogModel::Guarded(int line, Body&& body) {
    // A new user action: the list holds only this action's failures.
    ResetExceptionMessages();
    // The count has to fall back together with the list. If it stayed at 2 while the new action
    // added one line, ShowExceptionBox would start at min(2, 1) = 1 and show nothing.
    g_shownLines = 0;
    try {
        body();
    } catch (...) {
        rechnova::core::RecordCurrentException("RechnovaTestDlg", rechnova::core::FrameSite{__TIMESTAMP__, line}, false);
    }
    // Reached after a normal end, an early return of the body and a caught exception alike, so the
    // bodies switch the wait cursor on and need not switch it off.
    m_ui.WaitCursor(false);
}

// A folder set in the model goes before the environment's choice. Without one, OutputFolder is
// asked anew at each call and may create the folder.
std::string TestDialogModel::Output() const { return m_outputFolder.empty() ? OutputFolder() : m_outputFolder; }

void TestDialogModel::Initialize() {
    Guarded(__LINE__, [&] {
        m_statusText = L"not yet tested";
        m_languageIndex = 0;
        // The backend list comes first: the next two lists and the control flags depend on the
        // selected backend.
        FillBackendList();
        FillVersionHandlingList();
        FillDataList();
        FillTemplateList();
        UpdateControls();
    });
}

// ---------------------------------------------------------------- core choice

std::vector<std::wstring> TestDialogModel::BackendLabels() const {
    std::vector<std::wstring> labels;
    for (int32_t code : m_backendCodes) labels.emplace_back(BackendLabel(code));
    return labels;
}

void TestDialogModel::FillBackendList() {
    m_backendCodes = m_managers.ProbeBackends();
    // The first backend found is preselected. With none, the index is -1 and GetSelectedBackend
    // answers 0.
    m_backendIndex = m_backendCodes.empty() ? -1 : 0;
    m_currentBackend = GetSelectedBackend();
    m_managers.CreateManager(m_currentBackend);
}

int32_t TestDialogModel::GetSelectedBackend() const {
    // 0 stands for no valid selection. It matches none of the version tests, so the handlers for
    // the 4.50 core do nothing with it.
    return m_backendIndex >= 0 && m_backendIndex < int(m_backendCodes.size()) ? m_backendCodes[m_backendIndex] : 0;
}

bool TestDialogModel::IsBackendListed(int32_t code) const {
    return std::find(m_backendCodes.begin(), m_backendCodes.end(), code) != m_backendCodes.end();
}

void TestDialogModel::OnSelchangeBackend(int index) {
    Guarded(__LINE__, [&] {
        m_backendIndex = index;
        int32_t code = GetSelectedBackend();
        // Choosing the same entry again keeps the manager, and with it the state it holds.
        if (code == m_currentBackend) return;
        // The old manager goes before the new one is created, so a change of backend does not hold
        // both at once.
        m_managers.ReleaseManager(m_currentBackend);
        m_managers.CreateManager(code);
        // The sign only tells in process from out of process. A change from 450 to -450 keeps the
        // lists and the chosen data; a change from 450 to 440 fills them anew.
        if (std::abs(code) != std::abs(m_currentBackend)) {
            m_currentBackend = code;
            FillVersionHandlingList();
            FillDataList();
            UpdateControls();
        }
        m_currentBackend = code;
    });
}

void TestDialogModel::UpdateControls() {
    int32_t v = std::abs(GetSelectedBackend());
    // For 450 all three flags are true; for 410 only workingEnabled; for 0, no backend, only
    // versionHandlingShown.
    m_controls.pdfShown = v > 410;
    m_controls.versionHandlingShown = v != 410;
    m_controls.workingEnabled = v >= 410;
}

// ---------------------------------------------------------------- lists

void TestDialogModel::FillVersionHandlingList() {
    m_versionEntries.clear();
    for (const VersionHandling& h : testprog::VersionHandlingEntries(std::abs(GetSelectedBackend())))
        m_versionEntries.emplace_back(h.entry);
    m_versionIndex = m_versionEntries.empty() ? -1 : 0;
}

int32_t TestDialogModel::GetGenerationAttribute() const {
    std::wstring entry = m_versionIndex >= 0 && m_versionIndex < int(m_versionEntries.size())
                             ? m_versionEntries[m_versionIndex]
                             : std::wstring();
    // The qualifier is needed: inside this class the bare name finds the member, which hides the
    // free function.
    return testprog::GetGenerationAttribute(entry, std::abs(GetSelectedBackend()));
}

void TestDialogModel::FillDataList() {
    // Opened files lose their entries here, but their paths stay in m_loadedFiles and the
    // numbering goes on: after two files the next one is number 3, also with another core.
    m_dataEntries.clear();
    int32_t v = std::abs(GetSelectedBackend());
    if (v == 450 || v == 440 || v == 430 || v == 410) m_dataEntries = TestDataTitles(v);
    if (v >= 410) {
        // The empty entry is the separator between the sample invoices and the entry that opens a
        // file; SelectData does not let it stay selected.
        m_dataEntries.emplace_back();
        m_dataEntries.emplace_back(kOpenXmlFileEntry);
    }
    m_dataIndex = m_dataEntries.empty() ? -1 : 0;
    if (!m_dataEntries.empty()) SelectData(0);
}

void TestDialogModel::OnSelchangeData(int index) {
    Guarded(__LINE__, [&] { SelectData(index); });
}

// Shared by the list handler and FillDataList. Both call it from inside a Guarded body, so it has
// no frame of its own.
void TestDialogModel::SelectData(int index) {
    {
        m_dataIndex = index;
        // The separator entry snaps to the entry above it.
        while (m_dataIndex > 0 && m_dataEntries[m_dataIndex].empty()) --m_dataIndex;
        if (m_dataIndex < 0 || m_dataIndex >= int(m_dataEntries.size())) return;
        // Any other entry is done once its index is stored; only the open entry goes on to ask for
        // a file.
        if (rechnova::AsciiLower(m_dataEntries[m_dataIndex]) != rechnova::AsciiLower(kOpenXmlFileEntry)) return;
        std::optional<std::string> path =
            m_ui.ChooseFile("Open XML file", {{"XML files (*.xml)", "*.xml"}, {"All Files (*.*)", "*"}}, "");
        // After a cancelled choice the open entry itself stays selected and no entry is added.
        if (!path) return;
        std::wstring kindVersion;
        bool missing = false;
        (void)ReadXmlFile(*path, &missing);
        // The read above only finds out whether the file is missing; its text is dropped. The beep
        // does not end the step: the version test still follows and decides.
        if (missing) m_ui.Beep();
        if (DetectXmlVersion(*path, std::abs(GetSelectedBackend()), &kindVersion) > 0) {
            // The path is stored before the entry is built, so the size is the file's number,
            // counted from 1: the first file is number 1 and lies at index 0.
            m_loadedFiles.push_back(*path);
            m_dataEntries.push_back(OpenedFileEntry(kindVersion, m_loadedFiles.size(), WideFromUtf8(BaseName(*path))));
            m_dataIndex = int(m_dataEntries.size()) - 1;
        } else {
            m_ui.MessageBox(L"can not decode version from [" + WideFromUtf8(*path) + L"]", L"");
            // The first entry is selected directly, without another pass through this method.
            m_dataIndex = 0;
        }
    }
}

int32_t TestDialogModel::GetSelectedVersion(bool* isFile) const {
    std::wstring entry =
        m_dataIndex >= 0 && m_dataIndex < int(m_dataEntries.size()) ? m_dataEntries[m_dataIndex] : std::wstring();
    return testprog::GetSelectedVersion(entry, isFile);
}

std::string TestDialogModel::GetSelectedXmlFile() const {
    if (m_dataIndex < 0 || m_dataIndex >= int(m_dataEntries.size())) return std::string();
    size_t n = OpenedFileNumber(m_dataEntries[m_dataIndex]);
    // The number in the entry's text leads back to the path: number 2 is m_loadedFiles[1]. 0 means
    // that the entry is no opened file and gives an empty path.
    return n > 0 && n <= m_loadedFiles.size() ? m_loadedFiles[n - 1] : std::string();
}

void TestDialogModel::FillTemplateList() {
    m_templateEntries.clear();
    // A folder that cannot be opened is no error: the list then holds just the empty entry.
    if (DIR* dir = ::opendir(m_templateFolder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            // The length test keeps out a file named just ".vps", and the entries "." and "..".
            // Capitals do not matter: "A.VPS" is listed.
            if (name.size() > 4 && rechnova::AsciiLower(WideFromUtf8(name.substr(name.size() - 4))) == L".vps")
                m_templateEntries.push_back(WideFromUtf8(name));
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order, hence the sort. The empty entry is put in afterwards, at index
    // 0, and means that no form is chosen.
    std::sort(m_templateEntries.begin(), m_templateEntries.end());
    m_templateEntries.insert(m_templateEntries.begin(), std::wstring());
    m_templateIndex = 0;
}

void TestDialogModel::OnBrowseTemplateFolder() {
    Guarded(__LINE__, [&] {
        std::optional<std::string> path = m_ui.ChooseFile("Print templates", {{"*.vps", "*.vps"}}, m_templateFolder);
        if (!path) return;
        size_t slash = path->rfind('/');
        if (slash == std::string::npos) return;
        // Only the folder of the chosen file counts, with its closing slash: "/a/b/x.vps" gives
        // "/a/b/". The form itself is not selected; the refilled list starts at its empty entry.
        std::string folder = path->substr(0, slash + 1);
        if (!PathExists(folder)) {
            m_ui.Beep();
            return;
        }
        m_templateFolder = folder;
        FillTemplateList();
    });
}

std::wstring TestDialogModel::BuildTemplateName(int32_t version, bool withPrefix) const {
    std::wstring chosen = m_templateIndex >= 0 && m_templateIndex < int(m_templateEntries.size())
                              ? m_templateEntries[m_templateIndex]
                              : std::wstring();
    return testprog::BuildTemplateName(m_templateFolder, chosen, version, withPrefix);
}

std::wstring TestDialogModel::GetLanguageName() const {
    std::wstring name = m_languageIndex >= 0 && m_languageIndex < int(m_languageEntries.size())
                            ? m_languageEntries[m_languageIndex]
                            : std::wstring();
    return name.empty() ? L"german" : name;
}

// ---------------------------------------------------------------- installation check

void TestDialogModel::OnRunTest() {
    Guarded(__LINE__, [&] {
        std::vector<int32_t> versions;
        // Only the positive codes are asked for, so out-of-process servers add no version. The
        // loop also fixes the order the check expects.
        for (int32_t v : {430, 440, 450})
            if (IsBackendListed(v)) versions.push_back(v);
        std::string program = ProgramFolder();
        std::string manifestFile = program + "RechnovaTest.manifest";
        std::vector<ManifestRow> manifest = ReadManifest(manifestFile);
        // Without an in-process core an empty manifest is not reported as unreadable. The check
        // runs and fails by its own rule, because no row was checked.
        if (manifest.empty() && !versions.empty()) {
            m_statusText = L"Status NOK - [dumpConfig.ini]";
            m_ui.MessageBox(L"The installation manifest cannot be read: " + WideFromUtf8(manifestFile),
                            L"check installation/configuration");
            return;
        }
        InstallCheckResult check = RunInstallCheck(versions, program, manifest, Output() + "dumpConfig.ini");
        m_statusText = check.status;
        m_ui.MessageBox(check.boxText, L"check installation/configuration");
    });
}

// ---------------------------------------------------------------- runs of the 4.50 core

IRechnova* TestDialogModel::Manager450() const {
    IUnknown* manager = m_managers.Manager(GetSelectedBackend());
    // The exception ends the action in Guarded, so callers need no test for null.
    if (!manager) throw com_error(E_POINTER);
    // The cast does not ask the object for the interface. Callers must first make sure that the
    // selected backend is 450 or -450, as the handlers do. No reference is added, so the result
    // must not be released.
    return reinterpret_cast<IRechnova*>(manager);
}

void TestDialogModel::ShowAbortInfo450(const wchar_t* fallback) {
    BSTR text = nullptr;
    VARIANT_BOOL ignored = VARIANT_FALSE;
    com_check(Manager450()->GetAbortInfo(&text, &ignored));
    std::wstring abort = TakeText(text);
    if (abort.empty() && fallback) abort = fallback;
    // An empty text without a fallback shows nothing, so this can also be called after a run that
    // went well.
    if (!abort.empty()) m_ui.MessageBox(abort, L"");
}

bool TestDialogModel::PreparePdf(const std::string& pdfName, std::wstring& printTemplate) {
    if (!UsableInPrintTemplate(pdfName)) {
        m_ui.MessageBox(
            L"The PDF name cannot stand in a print template (it must not hold " + WideFromUtf8(kPrintTemplateMarks) +
                L" and must be UTF-8 text): " + WideFromUtf8(pdfName),
            L"");
        return false;
    }
    std::string why;
    // The old file goes only after the name has passed, so a refused name leaves it in place. Its
    // removal also gives the later PathExists its meaning: a PDF found after printing is the new
    // one.
    if (!RemoveOldPdf(pdfName, why)) {
        m_ui.MessageBox(WideFromUtf8(why), L"");
        return false;
    }
    // For "/out/G450_03.pdf" the template is "(PDF_NOPRINT=/out/G450_03.pdf;)". It is set only on
    // success; for a run to the printer the callers leave it empty.
    printTemplate = L"(PDF_NOPRINT=" + WideFromUtf8(pdfName) + L";)";
    return true;
}

void TestDialogModel::Open(const std::string& path) {
    // The path is noted even when $RECHNOVA_NO_OPEN keeps the desktop program from starting.
    m_openedOutputs.push_back(path);
    (void)OpenWithDesktop(path);
}

int32_t TestDialogModel::AcceptedVersion450(const std::string& path, bool nameUndecodable) {
    int32_t version = DetectXmlVersion(path, 450);
    // The 4.50 core is given files of these three versions. Anything else is answered with a box
    // and 0, on which the callers stop.
    if (version == 450 || version == 440 || version == 430) return version;
    // A negative version means undecodable. Only callers that pass true get the text with the
    // path; the preview passes false and shows the number, such as "version -1 not supported".
    m_ui.MessageBox(nameUndecodable && version < 0 ? L"can not decode version from [" + WideFromUtf8(path) + L"]"
                                                   : Format(L"version %d not supported", version),
                    L"");
    return 0;
}

bool TestDialogModel::Load450(const std::string& path) {
    IRechnova* manager = Manager450();
    BSTR usedSchema = nullptr;
    IGeneralInvoiceRequest* request = nullptr;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    HRESULT hr = manager->LoadXML(CallText(WideFromUtf8(path)), &usedSchema, &request, &result, &status);
    // The schema text and both interfaces are given back before com_check, which may throw; after
    // it they would leak on a failed call.
    SysFreeString(usedSchema);
    if (request) request->Release();
    if (result) result->Release();
    com_check(hr);
    ShowAbortInfo450();
    // A call can succeed as a COM call and still report a false status. The abort text has been
    // shown by then, and the caller only has to stop.
    return status == VARIANT_TRUE;
}

void TestDialogModel::Print450(const std::wstring& printTemplate, bool preview) {
    LONG timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    HRESULT hr = Manager450()->Print(CallText(printTemplate), GetGenerationAttribute(), preview ? enYes : enNo,
                                     static_cast<YesNoType>(m_addressRight450),
                                     static_cast<YesNoType>(Members().sortFlag450), CallText(Members().senderId),
                                     &timestamp, &result, &status);
    if (result) result->Release();
    com_check(hr);
    ShowAbortInfo450();
    // The sender counts for one print. Printing a file does not go through RunScenario and its
    // reset, so a value left here would pass into that print.
    Members().senderId.clear();
}

void TestDialogModel::OnPrintPreview() {
    Guarded(__LINE__, [&] {
        bool isFile = false;
        GetSelectedVersion(&isFile);
        // The sign is ignored, so the in-process core and its out-of-process server take the same
        // path. With an older core the button does nothing.
        if (std::abs(GetSelectedBackend()) != 450) return;
        if (isFile)
            PreviewXmlFile450(GetSelectedXmlFile());
        else
            PreviewScenario450();
    });
}

void TestDialogModel::PreviewXmlFile450(const std::string& path) {
    // Also ends the action when the entry has no file behind it, since an empty path does not
    // exist, or when the file was deleted after it was opened.
    if (!PathExists(path)) return;
    m_ui.WaitCursor(true);
    int32_t version = AcceptedVersion450(path, false);
    if (version == 0) return;
    if (!Load450(path)) return;
    // The version handed over is the file's own, 440 for a 4.40 file, although the 4.50 manager
    // prints it.
    Print450(BuildTemplateName(version, true), true);
}

void TestDialogModel::PreviewScenario450() {
    m_ui.WaitCursor(true);
    // at() throws when nothing is selected, and Guarded records that. The last argument is the
    // scenario's run value: 0 for preview and print, 1 for XML.
    ScenarioRunOutcome run = RunScenario(*this, m_managers, GetSelectedBackend(), m_dataEntries.at(m_dataIndex), 0);
    if (!run.success) return;
    if (run.version != 450) {
        m_ui.MessageBox(Format(L"version %d not supported", run.version), L"");
        return;
    }
    Print450(BuildTemplateName(run.version, true), true);
}

void TestDialogModel::OnPrintToPrinter() {
    Guarded(__LINE__, [&] {
        bool isFile = false;
        GetSelectedVersion(&isFile);
        if (std::abs(GetSelectedBackend()) != 450) return;
        if (isFile)
            PrintXmlFile450(GetSelectedXmlFile(), false);
        else
            PrintTestInvoice450(false);
    });
}

void TestDialogModel::OnPrintPdf() {
    Guarded(__LINE__, [&] {
        bool isFile = false;
        GetSelectedVersion(&isFile);
        if (std::abs(GetSelectedBackend()) != 450) return;
        if (isFile)
            PrintXmlFile450(GetSelectedXmlFile(), true);
        else
            PrintTestInvoice450(true);
    });
}

void TestDialogModel::PrintXmlFile450(const std::string& path, bool pdf) {
    if (!PathExists(path)) return;
    m_ui.WaitCursor(true);
    int32_t version = AcceptedVersion450(path, true);
    if (version == 0) return;
    // The PDF goes to the output folder; an older one is removed only now,
    // after the version gate.
    std::string pdfName = Output() + BaseName(path) + ".pdf";
    std::wstring printTemplate;
    // A refused PDF name or an old file that cannot be removed stops the run before anything is
    // loaded into the manager.
    if (pdf && !PreparePdf(pdfName, printTemplate)) return;
    if (!Load450(path)) return;
    Print450(printTemplate, false);
    if (pdf && PathExists(pdfName)) Open(pdfName);
}

void TestDialogModel::PrintTestInvoice450(bool pdf) {
    m_ui.WaitCursor(true);
    ScenarioRunOutcome run = RunScenario(*this, m_managers, GetSelectedBackend(), m_dataEntries.at(m_dataIndex), 0);
    // The PDF takes its name from the test identifier, so it cannot do without one; a run to the
    // printer can.
    if (!run.success || (pdf && run.testId.empty())) return;
    if (run.version != 450) {
        m_ui.MessageBox(Format(L"version %d not supported", run.version), L"");
        return;
    }
    std::string pdfName = Output() + Utf8FromWide(run.testId) + ".pdf";
    std::wstring printTemplate;
    // Placed after the scenario and the version test, so a run that fails there leaves the earlier
    // PDF of the same name untouched.
    if (pdf && !PreparePdf(pdfName, printTemplate)) return;
    Print450(printTemplate, false);
    if (pdf && PathExists(pdfName)) Open(pdfName);
}

void TestDialogModel::OnXml() {
    Guarded(__LINE__, [&] {
        bool isFile = false;
        GetSelectedVersion(&isFile);
        if (std::abs(GetSelectedBackend()) != 450) return;
        if (isFile)
            XmlFromFile450(GetSelectedXmlFile());
        else
            XmlFromTestInvoice450();
    });
}

namespace {

// GetXML on the manager: the written file, or empty after a failure.
std::string GenerateXml(IRechnova* manager, LONG attributes) {
    BSTR output = nullptr;
    BSTR usedSchema = nullptr;
    LONG validation = 0;
    LONG timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    HRESULT hr = manager->GetXML(attributes, &output, &validation, &timestamp, &usedSchema, &result, &status);
    SysFreeString(usedSchema);
    if (result) result->Release();
    // Taking the text before com_check frees the BSTR even when the call failed and the check
    // throws.
    std::wstring file = TakeText(output);
    com_check(hr);
    // Both must hold: no validation finding and a true status. Otherwise the name is dropped, even
    // if the core gave one, and the callers show the abort text.
    return validation == 0 && status == VARIANT_TRUE ? Utf8FromWide(file) : std::string();
}

}  // namespace

void TestDialogModel::XmlFromFile450(const std::string& path) {
    if (!PathExists(path)) return;
    m_ui.WaitCursor(true);
    int32_t version = AcceptedVersion450(path, true);
    if (version == 0) return;
    if (!Load450(path)) return;
    // The attribute comes from the chosen version handling entry and the selected core; the print
    // path passes the same value.
    std::string file = GenerateXml(Manager450(), GetGenerationAttribute());
    if (file.empty())
        ShowAbortInfo450(L"XML content empty due to unknown error");
    else
        Open(file);
}

void TestDialogModel::XmlFromTestInvoice450() {
    m_ui.WaitCursor(true);
    ScenarioRunOutcome run = RunScenario(*this, m_managers, GetSelectedBackend(), m_dataEntries.at(m_dataIndex), 1);
    if (!run.success) return;
    std::string file = GenerateXml(Manager450(), GetGenerationAttribute());
    if (file.empty())
        ShowAbortInfo450(L"XML content empty due to unknown error");
    else
        Open(file);
}

// ---------------------------------------------------------------- print setup and adjust

void TestDialogModel::OnPrintSetup() {
    Guarded(__LINE__, [&] { PrintSetupOrAdjust(false); });
}

void TestDialogModel::OnPrintAdjust() {
    Guarded(__LINE__, [&] { PrintSetupOrAdjust(true); });
}

void TestDialogModel::PrintSetupOrAdjust(bool adjust) {
    std::wstring form = BuildTemplateName(450, false);
    if (form.empty()) return;
    // The path goes to the core as the user chose it: file names are case
    // sensitive here, and the shipped forms' names hold capitals. Only the
    // test for a form file ignores case.
    if (rechnova::AsciiLower(form).find(L".vps") == std::wstring::npos) return;
    if (std::abs(GetSelectedBackend()) != 450) return;
    IRechnova* manager = Manager450();
    VARIANT_BOOL status = VARIANT_FALSE;
    HRESULT hr = adjust ? manager->PrintAdjust(CallText(form), CallText(L""), &status)
                        : manager->PrintSetup(CallText(form), CallText(L""), &status);
    com_check(hr);
    // A failed call has already thrown in com_check; this is the false status. Unlike
    // ShowAbortInfo450, the box appears here even when the text is empty, and the text is not
    // fetched after a success.
    if (status != VARIANT_TRUE) {
        BSTR text = nullptr;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        com_check(manager->GetAbortInfo(&text, &ignored));
        m_ui.MessageBox(TakeText(text), L"");
    }
}

}  // namespace rechnova::testprog
