// The report host: control, loading, building, printing and page output.
#include "print/viewprobase.h"

#include "print/controlcalls.h"

#include <rechnova/asciicase.h>
#include <rechnova/comobj.h>
#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>
#include <rechnova/version.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::print {

namespace {

std::string Utf8(const std::wstring& text) { return sys::ToUtf8(text); }

// The same path, or two names of one existing file.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    // Equal text settles it without a look at the disk, so two equal names match even when no such
    // file exists yet.
    if (a == b) return true;
    struct stat sa, sb;
    // Device and inode together identify a file, which also catches links and different spellings
    // of one path. If either stat fails, as for a profile not written yet, the two count as
    // different files.
    return stat(Utf8(a).c_str(), &sa) == 0 && stat(Utf8(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The arguments go straight to a C variadic call: strings must be passed as c_str(), wide text
// must go through Utf8 first, and each type must fit its format sign.
template <class... Args>
std::string Format(const char* format, Args... args) {
    // The first pass only measures: "[%d]" with 12 gives 4. A negative result, which is a
    // formatting error, becomes an empty text.
    int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(size_t(std::max(size, 0)), '\0');
    // The extra byte is for the terminator, which falls on the string's own closing null.
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

}  // namespace

// The Error event of the renderer, forwarded to its host while the host lives.
class CViewProBase::EventSink : public CComObjectRootEx<CComSingleThreadModel>,
                                public IDispatchImpl<IReportViewEvents> {
public:
    BEGIN_COM_MAP(EventSink)
        COM_INTERFACE_ENTRY(IReportViewEvents)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT Error(LONG lNumber, BSTR bstrText) override {
        // The length is taken from the BSTR and not from the first null character, and a null
        // pointer arrives as empty text. Once the host is detached, events are dropped here.
        if (m_host) m_host->OnErrorViewproctrl1(lNumber, bstrText ? std::wstring(bstrText, SysStringLen(bstrText)) : L"");
        return S_OK;
    }
    void Attach(CViewProBase* host) { m_host = host; }

private:
    // A plain pointer that owns nothing; DropControl sets it to null before the host goes away.
    CViewProBase* m_host = nullptr;
};

CViewProBase::CViewProBase() { ResetState(); }

// Without this, a renderer or sink that someone else still holds could call back into a destroyed
// host.
CViewProBase::~CViewProBase() { DropControl(); }

// Repeated calls are harmless, as an existing control is kept. m_control is set only once the sink
// is connected, so a method that finds it set can count on the renderer's error events.
bool CViewProBase::CreateControl() {
    if (m_control) return true;
    rechnova::ComPtr<IReportView> control;
    HRESULT hr = CoCreateInstance(CLSID_ReportView, nullptr, CLSCTX_INPROC_SERVER, IID_IReportView, control.put_void());
    if (FAILED(hr) || !control) {
        Trace(Format("report renderer cannot be created: result code=[%d]", int(hr)));
        // The print fails with a handle error; RendererFailure says which part is missing and how
        // to add it.
        m_rendererFailure = FAILED(hr) ? hr : E_FAIL;
        return false;
    }
    m_rendererFailure = S_OK;
    CComObject<EventSink>* sink = nullptr;
    if (FAILED(CComObject<EventSink>::CreateInstance(&sink))) return false;
    // The host keeps its own reference, so DropControl can still reach the sink to detach it,
    // whatever the renderer has done with its own.
    m_sink = rechnova::ComPtr<EventSink>::Retain(sink);
    sink->Attach(this);
    if (FAILED(control->Advise(sink))) {
        // m_control is still empty here, so this detaches and frees just the sink; the local
        // pointer releases the renderer.
        DropControl();
        return false;
    }
    m_control = std::move(control);
    m_control->put_Language(ModuleLanguage());
    return true;
}

// The renderer is told to forget the sink before it is released, and the sink loses its host last.
// Each half checks its own pointer, so the method may run twice or after a half-finished
// CreateControl.
void CViewProBase::DropControl() {
    if (m_control) {
        m_control->Advise(nullptr);
        m_control.reset();
    }
    if (m_sink) {
        m_sink->Attach(nullptr);
        m_sink.reset();
    }
}

// ---------------------------------------------------------------- state

void CViewProBase::ResetState() {
    // Back to the values of a new object for one job. The form path, the profile path and the job
    // name are not touched here; LoadDocument sets them.
    m_previewResult = 1;
    m_previewMode = 0;
    m_error.Clear();
    m_errorEvent = false;
    m_errorNumber = 0;
    m_errorText.clear();
    m_shownPage = m_pageCount = m_zoom = m_rangeFrom = m_rangeTo = 0;
    m_cancelled = false;
    m_setupKind = 1;
    m_userValue = 0;
    m_separators = L"|;";
    // The constructor comes through here before there is a control. The results of these calls are
    // not checked, so one that fails does not stop the rest of the reset.
    if (m_control) {
        m_control->ClearStore();
        m_control->CloseScript();
        m_control->ClearOutput();
        m_control->ResetViewer();
    }
    m_slots.fill(ImageSlot());
    m_noPrint = false;
    m_emfPrefix.clear();
    m_emfFiles.clear();
    m_outputFailedPage = 0;
    m_outputFailedError = 0;
    m_pageFilePrefix.clear();
    m_pageFiles.clear();
    m_keepPages = m_draftPdf = false;
    m_pngPrefix.clear();
    m_pngFiles.clear();
    m_boxed.clear();
}

// The error kept in m_error outlives the failing call: Preview takes it into account for its
// result and PreviewStatusText builds its text from it.
void CViewProBase::ReportError(int32_t code, int32_t subcode, int32_t line) {
    m_error.ReportError(code, subcode, line, [this](const std::string& text) { Trace(text); });
}

// The event is only recorded here. MSPrint, RunDialog and Preview look at m_errorEvent at their
// end and turn it into a reported error; the number and text stay after the flag is cleared.
void CViewProBase::OnErrorViewproctrl1(int32_t number, const std::wstring& text) {
    m_errorEvent = true;
    m_errorNumber = int16_t(number);
    m_errorText = text;
    Trace(Format("OnErrorViewproctrl1: [%d]/[%s]", number, Utf8(text).c_str()));
}

// ---------------------------------------------------------------- loading

bool CViewProBase::LoadDocument(const std::wstring& formPath, bool ask, long userValue,
                                const std::wstring& formExtension, const std::wstring& dataExtension,
                                const std::wstring& dataPath, const std::wstring& stamp, const std::wstring& jobTag) {
    // Only paths and names are settled here; the form itself is read later by LoadScript. The
    // members for the form, profile and job are set after all checks, so a refused or cancelled
    // load leaves the former ones in place.
    try {
        m_cancelled = false;
        std::wstring formExt = formExtension.empty() ? L"vps" : formExtension;
        std::wstring dataExt = dataExtension.empty() ? L"vpd" : dataExtension;
        std::wstring path = formPath;
        if (ask) {
            // This limit holds only on the way through the dialog, and is checked before the
            // dialog gets the path.
            if (path.size() >= 260) {
                ReportError(1001, kSubBufferOverflow, __LINE__);
                return false;
            }
            bool cancelled = false;
            std::wstring chosen;
            if (!m_dialogs || !m_dialogs->ChooseForm(*this, path, formExt, &chosen, &cancelled)) {
                ReportError(1003, kSubOpenFailed, __LINE__);
                return false;
            }
            if (cancelled) {
                // A cancelled choice is a success with m_cancelled set. The caller has to look at
                // that flag, since m_formPath is still the one from before.
                m_cancelled = true;
                return true;
            }
            path = chosen;
        } else if (path.empty()) {
            ReportError(1004, kSubInvalidParameter, __LINE__);
            return false;
        }
        // Split from the right: the last separator ('\' or '/'), then the last dot after it.
        size_t slash = path.find_last_of(L"\\/");
        size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
        size_t dot = path.find_last_of(L'.');
        std::wstring extension, withoutExtension = path;
        // A dot in a folder name is no extension: in "/forms/a.b/bill" the last dot is at 8 but
        // the name starts at 11, so the extension stays empty and the whole path is kept.
        if (dot != std::wstring::npos && dot >= nameStart) {
            extension = path.substr(dot + 1);
            withoutExtension = path.substr(0, dot);
        }
        std::wstring title = withoutExtension.substr(nameStart);
        // The extension of the chosen form replaces the default one, so that the comparison below
        // sees what was really picked.
        if (ask && !extension.empty()) formExt = extension;
        // The default profile is the form's path with the data extension, so a form "bill.vpd"
        // would be its own profile. Case is ignored, which refuses "bill.VPD" as well.
        if (AsciiEqualNoCase(ask ? formExt : extension, dataExt)) {
            ReportError(1005, kSubInvalidParameter, __LINE__);
            return false;
        }
        // The profile is written on every load: it must never be the form itself.
        if (!dataPath.empty() && SameFile(dataPath, path)) {
            ReportError(1005, kSubInvalidParameter, __LINE__);
            return false;
        }
        m_formPath = path;
        // With the defaults, "/forms/bill.vps" gets the profile "/forms/bill.vpd" beside it.
        m_dataPath = dataPath.empty() ? withoutExtension + L"." + dataExt : dataPath;
        std::wstring when = stamp.empty() ? std::to_wstring(long(std::time(nullptr))) : stamp;
        // Title "bill", tag "A7" and stamp "1700" give "bill_A7_1700", without a tag "bill_1700".
        // The name goes to the printer and into the names of the page files. Without a stamp it
        // holds whole seconds, so two loads within one second get the same one.
        m_jobName = jobTag.empty() ? title + L"_" + when : title + L"_" + jobTag + L"_" + when;
        m_userValue = userValue;
        return true;
    } catch (...) {
        ReportError(1006, kSubException, __LINE__);
        return false;
    }
}

// ---------------------------------------------------------------- building

bool CViewProBase::PreparePrint() {
    // Has to run before BuildDocument, as MSPrint and BuildPreview do: it clears what the last job
    // left in the renderer and in the error event.
    if (!m_control) {
        ReportError(1033, kSubInvalidHandle, __LINE__);
        return false;
    }
    try {
        // The end of the job judges by this flag, so an event from an earlier job must not be
        // counted against this one.
        m_errorEvent = false;
        m_errorNumber = 0;
        m_errorText.clear();
        static const wchar_t* const kOptions[8] = {L"0", L"0", L"1", L"1", L"0", L"0,0,0,0,0", L"0", L"1"};
        // The renderer counts its options from 1, the table from 0: kOptions[5] is option 6. All
        // eight are set each time, so no setting of an earlier job stays.
        for (int i = 0; i < 8; ++i) Check(m_control->SetPrintOption(i + 1, InText(kOptions[i])));
        Check(m_control->ResetViewer());
        if (!ReadMiscellaneous()) {
            ReportError(1034, kSubException, __LINE__);
            return false;
        }
        return true;
    } catch (...) {
        ReportError(1034, kSubException, __LINE__);
        return false;
    }
}

// Both output pointers may be null. The page count is written only on success, the printer name as
// soon as the printer is settled, even if a later step fails.
bool CViewProBase::BuildDocument(std::wstring* printerName, int32_t* pageCount, bool checkPrinter) {
    if (!m_control) {
        ReportError(1035, kSubInvalidHandle, __LINE__);
        return false;
    }
    if (m_formPath.empty()) {
        ReportError(1036, kSubInvalidName, __LINE__);
        return false;
    }
    try {
        PrinterSetup setup;
        if (!ReadPrinterSetup(&setup)) return false;
        // Pages that only go into files need no printer: A4 from the form stands.
        if (!m_noPrint) {
            // An empty name falls back to the default printer in any case, an unknown name only
            // with checkPrinter. BuildPreview asks for that check; MSPrint does not and takes the
            // profile's name as it is.
            if (setup.printerName.empty() || (checkPrinter && !PrinterExists(setup.printerName))) {
                // The default printer's settings, without a dialog.
                if (!SetupFromDefaultPrinter(&setup)) {
                    ReportError(1037, kSubInvalidPrinterName, __LINE__);
                    return false;
                }
            }
            if (!ApplyPrinterSetup(m_control, setup)) return false;
        }
        if (printerName) *printerName = setup.printerName;
        LoadScript(m_formPath);
        std::vector<AdjustmentRecord> adjustments;
        if (!ReadAdjustments(&adjustments)) return false;
        // The records concern objects of the form, so they can be applied only after LoadScript
        // and must be in place before RenderDocument draws.
        if (!adjustments.empty() && !ApplyAdjustments(m_control, adjustments, 1, 0)) return false;
        // Sent in both cases, so that a 1 from an earlier build does not stay. It takes both kept
        // pages and m_draftPdf to turn it on.
        Check(m_control->DraftPdf(KeepsPages() && m_draftPdf ? 1 : 0));
        if (!RenderDocument(m_control, m_userValue)) {
            ReportError(1038, kSubInvalidData, __LINE__);
            return false;
        }
        TakeBoxedCharacters();
        LONG pages = 0;
        Check(m_control->get_PageCount(&pages));
        if (pageCount) *pageCount = pages;
        return true;
    } catch (...) {
        ReportError(1039, kSubException, __LINE__);
        return false;
    }
}

// Adds the renderer's list to m_boxed and leaves out entries already there. Several builds
// therefore add up, until ResetState clears the list.
void CViewProBase::TakeBoxedCharacters() {
    BSTR list = nullptr;
    Check(m_control->TakeBoxedCharacters(&list));
    // The text is copied before the BSTR is freed, which is this method's duty. A null list counts
    // as an empty one.
    const std::string text = list ? Utf8FromWide(std::wstring_view(list, SysStringLen(list))) : std::string();
    SysFreeString(list);
    for (reportview::BoxedCharacter& entry : reportview::ReadBoxedList(text))
        if (std::find(m_boxed.begin(), m_boxed.end(), entry) == m_boxed.end()) m_boxed.push_back(std::move(entry));
}

// ---------------------------------------------------------------- printing and pages

namespace {

// The system's error number whose text ends a renderer's error text (its file failures end in
// ": " and the system's reason, in the module language or as the system gives it); 0 when none
// does.
int SystemErrorAtEnd(const std::wstring& text, int32_t language) {
    // The ": " belongs to the comparison, so a reason counts only as a part of its own at the end,
    // not as the tail of a longer phrase.
    auto endsWith = [&text](const std::wstring& reason) {
        const std::wstring tail = L": " + reason;
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The first match wins, so of two numbers with the same text the lower one is returned. On
    // Linux a text ending in ": File too large" gives 27, which is EFBIG.
    for (int error = 1; error < 256; ++error)
        if (endsWith(rechnova::SystemReasonText(language, error)) ||
            endsWith(rechnova::sys::FromUtf8(rechnova::sys::SystemErrorText(error))))
            return error;
    return 0;
}

}  // namespace

// Works on the pages that BuildDocument has rendered. A true result means that no call threw: a
// page that could not be written shows in the error event and, for EMF, in m_outputFailedPage,
// which callers have to check themselves.
bool CViewProBase::PrintDocument(const std::wstring& printerName, int32_t fromPage, int32_t toPage, int32_t copies,
                                 bool collate) {
    if (!m_control) {
        ReportError(1040, kSubInvalidHandle, __LINE__);
        return false;
    }
    // Cleared at the start, so both values speak of this run only.
    m_outputFailedPage = 0;
    m_outputFailedError = 0;
    try {
        LONG pages = 0;
        Check(m_control->get_PageCount(&pages));
        if (fromPage < 1) fromPage = 1;
        // A limit below 1 means no limit: with 3 pages, 0 to 0 becomes 1 to 3, and 2 to 9 becomes
        // 2 to 3.
        if (toPage < 1 || toPage > pages) toPage = pages;
        Check(m_control->put_DocumentName(InText(m_jobName)));
        // The profile's copies and collation stand unless the caller asks for more: direct
        // printing passes 1 copy without collation on every job.
        if (copies > 1) Check(m_control->put_Copies(copies));
        if (collate) Check(m_control->put_CollateCopies(VARIANT_TRUE));
        // The trace names the copies the job is sent with: the profile's unless raised above.
        LONG sent = 0;
        Check(m_control->get_Copies(&sent));
        copies = int32_t(sent);
        std::string job = Utf8(m_jobName), printer = Utf8(printerName);
        // m_noPrint leaves out the printer alone; the page files below are still written.
        if (!m_noPrint) {
            LONG status = 0;
            Check(m_control->PrintPages(fromPage, toPage, &status));
            Trace(Format("print: status[%d] name=[%s] page=[%d]-[%d] copies=[%d] printer=[%s]", int(status), job.c_str(),
                         fromPage, toPage, copies, printer.c_str()));
        } else {
            Trace(Format("NoPrint: status[%d] name=[%s] page=[%d]-[%d] copies=[%d] printer=[%s]", 0, job.c_str(),
                         fromPage, toPage, copies, printer.c_str()));
        }
        // Every page into the files asked for; a page that cannot be written raises the
        // renderer's error event and is not listed.
        auto save = [&](const std::wstring& prefix, const wchar_t* extension, std::vector<std::wstring>* list,
                        auto write) {
            // An empty prefix means that this kind of file was not asked for.
            if (prefix.empty()) return;
            // The page range is for the printer only; the files get all pages of the document.
            for (LONG page = 1; page <= pages; ++page) {
                // The prefix brings its own separator, and the page number follows the job name
                // directly: "/out/", "bill_1700" and page 2 give "/out/bill_17002.png".
                std::wstring file = prefix + m_jobName + std::to_wstring(page) + extension;
                // An EMF page goes beside the caller's output until it is moved onto its name:
                // under a short name reserved there, found and moved through the folder's
                // descriptor, never by a path longer than the caller's. Where no name can be
                // reserved, the renderer says why it cannot write the page.
                std::string reserved;
                // The address of the list tells the EMF run from the others. In the other branch
                // an old file of the same name goes first, so that a failed write cannot leave an
                // earlier job's page looking like a new one.
                if (list == &m_emfFiles &&
                    rechnova::sys::ReserveBeside(Utf8(prefix), Utf8(extension), &reserved) == 0)
                    file = rechnova::sys::FromUtf8(reserved);
                else
                    unlink(Utf8(file).c_str());
                LONG status = 0;
                Check(write(InText(file), page, &status));
                // Nonzero is success here. The list takes the name really used, which for an EMF
                // page can be the reserved one, still to be moved.
                if (status) {
                    list->push_back(file);
                    continue;
                }
                // The reserved name is given back, so a failed page leaves no empty file in the
                // caller's folder.
                if (!reserved.empty()) rechnova::sys::RemoveBeside(reserved);
                // Only the first EMF page that fails is kept. Its reason has to be read now, since
                // m_errorText is overwritten by the next error event.
                if (list == &m_emfFiles && m_outputFailedPage == 0) {
                    m_outputFailedPage = int32_t(page);
                    m_outputFailedError = SystemErrorAtEnd(m_errorText, m_language);
                }
            }
        };
        // EMF and PNG come before the kept pages, because KeepPages hands the pages over and they
        // can no longer be counted on afterwards.
        save(m_emfPrefix, L".emf", &m_emfFiles,
             [&](BSTR f, LONG p, LONG* s) { return m_control->SavePageAsEmf(f, p, s); });
        save(m_pngPrefix, L".png", &m_pngFiles,
             [&](BSTR f, LONG p, LONG* s) { return m_control->SavePageAsPng(f, p, m_pngDpi, s); });
        if (KeepsPages() && pages > 0) {
            // Last: the pages are handed over to the renderer's kept pages, without a copy.
            std::vector<std::wstring> names;
            std::wstring list;
            for (LONG page = 1; page <= pages; ++page) {
                names.push_back(m_pageFilePrefix + m_jobName + std::to_wstring(page) + L".page");
                // Every name ends in a line feed, the last one too.
                list += names.back() + L"\n";
            }
            LONG kept = 0;
            Check(m_control->KeepPages(InText(list), &kept));
            // All or nothing: if the renderer kept fewer pages than it was given, none is listed.
            if (kept == pages) m_pageFiles.insert(m_pageFiles.end(), names.begin(), names.end());
        } else {
            // Also reached by a document without pages, where the loop inside does nothing.
            save(m_pageFilePrefix, L".page", &m_pageFiles,
                 [&](BSTR f, LONG p, LONG* s) { return m_control->SavePageFile(f, p, s); });
        }
        return true;
    } catch (...) {
        ReportError(1041, kSubException, __LINE__);
        return false;
    }
}

// The whole direct print in one call: prepare, build, print, then release the script. The control
// is not dropped at the end, so a following job can use it again.
bool CViewProBase::MSPrint(int32_t fromPage, int32_t toPage, int32_t copies) {
    m_cancelled = false;
    if (!m_control && !CreateControl()) {
        // No window here: a renderer that cannot be created is the window without control.
        ReportError(1018, kSubInvalidHandle, __LINE__);
        return false;
    }
    if (!PreparePrint()) return false;
    Progress(L"Preparing...");
    std::wstring printer;
    int32_t pages = 0;
    bool ok = BuildDocument(&printer, &pages, false);
    // A document without pages is no error: nothing is sent or written, and the result stays true.
    if (ok && pages > 0) {
        Progress(L"Printing...");
        ok = PrintDocument(printer, fromPage, toPage, copies, false);
    }
    CloseProgress();
    // The renderer can raise an error although each call returned normally, so the flag is looked
    // at once more at the end. It is cleared so that the error is reported once.
    if (m_errorEvent) {
        m_errorEvent = false;
        ReportError(1019, kSubPrintCancelled, __LINE__);
        ok = false;
    }
    if (!ReleaseScript()) ok = false;
    return ok;
}

// Page numbers below 1 become 1 and a negative zoom becomes 100, while a zoom of 0 is passed on as
// it is.
bool CViewProBase::ShowPage(int32_t page, int32_t zoom) {
    if (!m_control) {
        ReportError(1042, kSubInvalidHandle, __LINE__);
        return false;
    }
    try {
        if (page < 1) page = 1;
        if (zoom < 0) zoom = 100;
        Check(m_control->put_ShownPage(page));
        Check(m_control->put_Zoom(zoom));
        Check(m_control->RefreshView());
        // Set only after all three calls went through, so the members keep describing the last
        // view that worked.
        m_shownPage = int16_t(page);
        m_zoom = int16_t(zoom);
        return true;
    } catch (...) {
        ReportError(1043, kSubException, __LINE__);
        return false;
    }
}

// The counterpart of LoadScript at the end of a job. Callers count its failure as a failure of the
// whole job, even when the work before it succeeded.
bool CViewProBase::ReleaseScript() {
    if (!m_control) {
        ReportError(1044, kSubInvalidHandle, __LINE__);
        return false;
    }
    try {
        Check(m_control->ClearStore());
        Check(m_control->CloseScript());
        return true;
    } catch (...) {
        ReportError(1045, kSubException, __LINE__);
        return false;
    }
}

// ---------------------------------------------------------------- dialogs

bool CViewProBase::Preview() {
    // The dialog works on this same host while it is open. A second call from inside it would drop
    // the control under the first, so it is refused.
    if (m_modal) {
        ReportError(1020, kSubInvalidFunction, __LINE__);
        return false;
    }
    int32_t code = 0;
    int result = 0;
    ReportDialogs* dialogs = Dialogs();
    // Without dialogs, or without a control, result stays 0 and the checks below turn that into an
    // error.
    if (!dialogs) {
        std::string why;
        InteractiveDialogs(&why);
        Trace("Preview: " + why);
    } else if (CreateControl()) {
        m_modal = true;
        try {
            result = dialogs->RunPreview(*this);
        } catch (...) {
            code = kSubException;
        }
        // The catch above does not leave the method, so the flag is cleared and the control
        // dropped after an exception too.
        m_modal = false;
    }
    if (result == 2) m_cancelled = true;
    // 1 and 2 are the two regular ends, 2 being the cancelled one. Anything else needs an error,
    // but one already recorded is not covered by this general one. CreateControl records none, so
    // its failure ends here.
    if (!code && result != 1 && result != 2 && !m_error.IsSet()) code = kSubWindowClassMissing;
    if (m_errorEvent) {
        m_errorEvent = false;
        // An error event outranks whatever code was found before.
        code = kSubPrintCancelled;
    }
    // An error recorded while the dialog was open, such as a failed build, makes the preview fail
    // even when the dialog ended regularly.
    bool ok = code == 0 && !m_error.IsSet();
    if (code) ReportError(1021, code, __LINE__);
    DropControl();
    return ok;
}

// Builds the document and shows its first page at 100 percent. The page, zoom, count and range
// members are set to match the outcome, so they never mix two builds.
bool CViewProBase::BuildPreview() {
    bool ok = PreparePrint();
    if (ok) Progress(L"Preparing...");
    std::wstring printer;
    int32_t pages = 0;
    if (ok) ok = BuildDocument(&printer, &pages, true);
    if (ok && pages > 0) {
        Progress(L"Previewing...");
        ok = ShowPage(1, 100);
    }
    CloseProgress();
    // ShowPage was not called for an empty document, so its values are set here: page 0 of 0, and
    // a range from 0 to 0.
    if (ok && pages == 0) {
        m_shownPage = 0;
        m_zoom = 100;
    }
    if (!ReleaseScript()) ok = false;
    if (ok) {
        m_pageCount = int16_t(pages);
        m_rangeFrom = m_shownPage;
        m_rangeTo = m_pageCount;
    } else {
        // -1 tells a failed build from a document without pages, which has 0.
        m_pageCount = -1;
        m_shownPage = m_zoom = m_rangeFrom = m_rangeTo = 0;
    }
    return ok;
}

// Says nothing unless m_progress is set and there are dialogs, so the same build code serves jobs
// with and without a window. CloseProgress has the same conditions.
void CViewProBase::Progress(const wchar_t* text) {
    if (!m_progress) return;
    if (ReportDialogs* dialogs = Dialogs()) dialogs->AppendProgress(text);
}

void CViewProBase::CloseProgress() {
    if (!m_progress) return;
    if (ReportDialogs* dialogs = Dialogs()) dialogs->CloseProgress();
}

// Unlike PrintDocument, it records no error of its own: the caller only gets false, be it for a
// missing control, an exception or a page that was not written.
bool CViewProBase::SavePagePng(const std::wstring& file, int32_t page, int32_t dpi) {
    if (!m_control) return false;
    try {
        LONG status = 0;
        Check(m_control->SavePageAsPng(InText(file), page, dpi, &status));
        return status != 0;
    } catch (...) {
        return false;
    }
}

std::wstring CViewProBase::PreviewStatusText() const {
    if (!m_error.IsSet()) return L"";
    std::string text;
    // The renderer's number and text are still there after the event flag was cleared, so they can
    // be shown beside the subcode.
    if (m_errorNumber != 0)
        text = Format("ERR(2): %d/(%d) - %s/", m_error.Subcode(), int(m_errorNumber), Utf8(m_errorText).c_str());
    else
        text = Format("ERR(2): %d - ", m_error.Subcode());
    text += Utf8(SubcodeMessage(m_error.Subcode(), m_language));
    static const int32_t kWithLine[] = {1, 6, 13, 14, 87, 111, 122, 1003, 1411};
    if (std::find(std::begin(kWithLine), std::end(kWithLine), m_error.Subcode()) != std::end(kWithLine))
        text += Format(" ( #%d)", m_error.Line());
    // The status is a single line: "a\r\nb" becomes "a b".
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return sys::FromUtf8(text);
}

std::wstring CViewProBase::RendererFailure(int32_t language) const {
    // Holds the result of the last attempt to create the renderer; a success sets it back to S_OK
    // and so empties this text.
    if (m_rendererFailure == S_OK) return L"";
    if (m_rendererFailure == REGDB_E_CLASSNOTREG)
        return LoadErrorText(language, ErrorNumber(ErrorId::RendererNotRegistered), nullptr);
    const std::wstring reason = HResultMessage(m_rendererFailure);
    // The first insert points into reason, which therefore has to be a variable that lives until
    // the text is loaded.
    const wchar_t* inserts[3] = {reason.c_str(), nullptr, nullptr};
    return LoadErrorText(language, ErrorNumber(ErrorId::RendererNotCreated), inserts);
}

// Like Preview, it has the control only while the dialog runs and drops it afterwards. A missing
// renderer is reported at once as 1013.
bool CViewProBase::RunDialog() {
    if (m_modal) {
        ReportError(1011, kSubInvalidFunction, __LINE__);
        return false;
    }
    ReportDialogs* dialogs = Dialogs();
    if (!dialogs) {
        std::string why;
        InteractiveDialogs(&why);
        Trace("RunDialog: " + why);
        ReportError(1012, kSubInvalidHandle, __LINE__);
        return false;
    }
    if (!CreateControl()) {
        ReportError(1013, kSubInvalidHandle, __LINE__);
        return false;
    }
    m_modal = true;
    // RunAdjustment turns exceptions from the renderer and the dialog into false, so the line that
    // clears m_modal is reached.
    bool ok = RunAdjustment(*dialogs);
    m_modal = false;
    if (m_errorEvent) {
        m_errorEvent = false;
        ReportError(1014, kSubPrintCancelled, __LINE__);
        ok = false;
    }
    if (!ReleaseScript()) ok = false;
    DropControl();
    return ok;
}

// The object adjustment: the form's object names, the profile's records, the dialog, and
// the records written back after OK.
bool CViewProBase::RunAdjustment(ReportDialogs& dialogs) {
    if (!m_control) {
        ReportError(1028, kSubInvalidHandle, __LINE__);
        return false;
    }
    if (m_formPath.empty()) {
        ReportError(1029, kSubInvalidName, __LINE__);
        return false;
    }
    bool ok = false;
    try {
        Check(m_control->ResetViewer());
        LoadScript(m_formPath);
        std::vector<AdjustmentRecord> records;
        std::vector<std::wstring> names;
        ok = ReadAdjustments(&records);
        LONG sections = 0;
        if (ok) Check(m_control->get_SectionCount(&sections));
        for (LONG section = 1; ok && section <= sections; ++section) {
            // ObjectCount and ObjectName answer for the current section, so it has to be chosen
            // first. Sections and objects both count from 1.
            Check(m_control->put_CurrentSection(section));
            LONG count = 0;
            Check(m_control->get_ObjectCount(&count));
            for (LONG i = 1; i <= count; ++i) {
                BSTR name = nullptr;
                Check(m_control->ObjectName(i, &name));
                // An object without a name still gets an empty entry, so the list has one entry
                // for each object.
                names.emplace_back(name ? std::wstring(name, SysStringLen(name)) : L"");
                SysFreeString(name);
            }
        }
        if (ok) {
            bool cancelled = false;
            ok = dialogs.EditAdjustments(*this, names, &records, &cancelled);
            // Cancel leaves ok true and the profile unwritten; only an accepted dialog writes the
            // records back.
            if (ok && cancelled) m_cancelled = true;
            else if (ok) ok = ReadWriteAdjustments(&records, m_dataPath, false);
        }
    } catch (...) {
        ReportError(1031, kSubException, __LINE__);
        ok = false;
    }
    // A block of its own, so that the viewer is reset after a failure above as well, and a failure
    // here is reported under its own code.
    try {
        Check(m_control->ResetViewer());
    } catch (...) {
        ReportError(1032, kSubException, __LINE__);
        ok = false;
    }
    return ok;
}

// Needs the profile path from LoadDocument, but no control. The profile is written only when the
// dialog was accepted; a cancel returns true with m_cancelled set.
bool CViewProBase::PageSetup(bool useDefaultPrinter) {
    m_cancelled = false;
    if (m_dataPath.empty()) {
        ReportError(1010, kSubInvalidName, __LINE__);
        return false;
    }
    PrinterSetup setup;
    if (!ReadPrinterSetup(&setup)) return false;
    bool cancelled = false;
    if (!RunSetupDialog(&setup, &cancelled, useDefaultPrinter, m_setupKind)) return false;
    if (cancelled) {
        m_cancelled = true;
        return true;
    }
    return WritePrinterSetup(setup);
}

// ---------------------------------------------------------------- hooks

int CViewProBase::TraceHook(const std::string&) { return 0; }
void CViewProBase::LogHook(const std::string&) {}

// The default drawing is one short text and ignores the user value. A RenderDocument that returns
// false makes BuildDocument fail with 1038.
bool CViewProBase::RenderDocument(IReportView* control, long) {
    Check(control->BeginDocument());
    Check(control->TextAt(0, 0, InText(L"ViewPro")));
    Check(control->EndDocument());
    return true;
}

// There are no rows by default, and the field map is left untouched.
bool CViewProBase::FetchRow(bool, int32_t, FieldMap*) { return false; }

// ---------------------------------------------------------------- PDF of page files

bool CViewProBase::WritePdfFile(const std::wstring& pdfFile, const std::vector<std::wstring>& pageFiles,
                                std::wstring* error, bool* drawing, int32_t language) {
    // The renderer's error number for a text that it could not draw.
    constexpr int16_t kRendererTextNotDrawn = 7;
    // The renderer's refusal text arrives through its event.
    struct Host : CViewProBase {
        using CViewProBase::CreateControl;
    } host;
    host.SetLanguage(language);
    // The error pointer must not be null, as each failure writes through it; drawing may be null.
    if (!host.CreateControl()) {
        *error = LoadErrorText(language, ErrorNumber(ErrorId::RendererUnavailable), nullptr);
        return false;
    }
    try {
        std::wstring files;
        for (const std::wstring& file : pageFiles) files += file + L"\n";
        const std::wstring description = L"Invoice, Rechnova version " RECHNOVA_VERSION
                                         " build " RECHNOVA_CORE_BUILD "\r\n\r\n"
                                         L"ATL Module: Rechnova450, the core library of Rechnova";
        Check(host.Control()->SetDocumentInfo(InText(L"PDF of a GeneralInvoiceRequest"),
                                              InText(L"Rechnova " RECHNOVA_VERSION),
                                              InText(L"PDF of a GeneralInvoiceRequest"), InText(L"GeneralInvoiceRequest"),
                                              InText(description)));
        LONG status = 0;
        Check(host.Control()->WritePdf(InText(pdfFile), InText(files), &status));
        if (!status) *error = host.ControlErrorText();
        // Written only when the renderer refuses the PDF. On success, and on the other failures,
        // it keeps the caller's value, so the caller should set it beforehand.
        if (!status && drawing) *drawing = host.ControlErrorNumber() == kRendererTextNotDrawn;
        return status != 0;
    } catch (...) {
        *error = LoadErrorText(language, ErrorNumber(ErrorId::RendererFailed), nullptr);
        return false;
    }
}

void CViewProBase::DropPages(const std::vector<std::wstring>& pageFiles) {
    if (pageFiles.empty()) return;
    // The files on disk go first, so they are removed even when no renderer can be created for the
    // second half.
    for (const std::wstring& file : pageFiles) rechnova::sys::RemoveBeside(Utf8(file));
    struct Host : CViewProBase {
        using CViewProBase::CreateControl;
    } host;
    // The pages were kept through another control, so a new one can ask for their removal by name.
    if (!host.CreateControl()) return;
    // There is no result to carry a failure, so an exception ends here and the caller's own work
    // goes on.
    try {
        std::wstring names;
        for (const std::wstring& file : pageFiles) names += file + L"\n";
        Check(host.Control()->DropPages(InText(names)));
    } catch (...) {
    }
}

}  // namespace rechnova::print
