// The renderer as a component: registered by regsvr in a temporary registry,
// created by class id and ProgID, its Error event delivered to the sink;
// unregistered, it cannot be created.
#include <rechnova/ReportView.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

namespace {

int Shell(const std::string& command) { return rechnova::test::Shell(command).status; }

class Sink : public rechnova::IDispatchImpl<IReportViewEvents> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, IID_IReportViewEvents))
            return *ppv = nullptr, E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Error(LONG number, BSTR text) override {
        numbers.push_back(number);
        texts.push_back(text ? text : L"");
        return S_OK;
    }
    ULONG refs = 1;
    std::vector<LONG> numbers;
    std::vector<std::wstring> texts;
};

class ComponentTest : public ::testing::Test {
protected:
    static std::string Regsvr(const char* flags) {
        return std::string(RECHNOVA_BIN_DIR "/regsvr ") + flags + RECHNOVA_LIB_DIR "/libReportView.so";
    }
    // The renderer registered in the test's registry and created; null when either fails.
    static IReportView* RegisteredView() {
        IReportView* view = nullptr;
        if (Shell(Regsvr("")) != 0 || CoCreateInstance(CLSID_ReportView, nullptr, CLSCTX_INPROC_SERVER, IID_IReportView,
                                                       reinterpret_cast<void**>(&view)) != S_OK)
            return nullptr;
        return view;
    }
    rechnova::test::TempEnvironment m_environment{"rechnova-reportview"};  // its own registry
};

TEST_F(ComponentTest, RegisteredCreatedAndUnregistered) {
    IReportView* view = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ReportView, nullptr, CLSCTX_INPROC_SERVER, IID_IReportView,
                               reinterpret_cast<void**>(&view)),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(Shell(Regsvr("")), 0);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Rechnova.ReportView", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_ReportView));
    ASSERT_EQ(CoCreateInstance(CLSID_ReportView, nullptr, CLSCTX_INPROC_SERVER, IID_IReportView,
                               reinterpret_cast<void**>(&view)),
              S_OK);

    // A refusal reaches the sink with its number and text.
    Sink sink;
    ASSERT_EQ(view->Advise(&sink), S_OK);
    BSTR path = SysAllocString(L"/no/such/form.vps");
    LONG status = -1;
    EXPECT_EQ(view->OpenScript(path, &status), S_OK);
    SysFreeString(path);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(sink.numbers.size(), 1u);
    EXPECT_EQ(sink.numbers[0], enReportViewScriptError);
    EXPECT_NE(sink.texts[0].find(L"/no/such/form.vps"), std::wstring::npos);
    // Its text is wholly in the module language the caller gives (German until it gives one, and for
    // a value without texts of its own), the system's reason included; a folder is named as one.
    const std::string folder = m_environment.Root();
    const struct {
        LONG language;
        std::string form;
        const wchar_t* text;  // %1: the form's path
    } languages[] = {
        {0, "/no/such/form.vps",
         L"das Berichtsformular %1 kann nicht gelesen werden: die Datei oder der Ordner besteht nicht; nennen Sie "
         L"einen bestehenden Ordner"},
        {2, "/no/such/form.vps",
         L"le formulaire de rapport %1 ne peut pas être lu: le fichier ou le dossier n'existe pas; indiquez un "
         L"dossier existant"},
        {3, "/no/such/form.vps",
         L"il modulo di rapporto %1 non può essere letto: il file o la cartella non esiste; indicate una cartella "
         L"esistente"},
        {3, folder, L"il modulo di rapporto %1 non può essere letto: il percorso è una cartella; indicate un file"},
        {2, folder, L"le formulaire de rapport %1 ne peut pas être lu: le chemin est un dossier; indiquez un fichier"},
        {4, "/no/such/form.vps",
         L"das Berichtsformular %1 kann nicht gelesen werden: die Datei oder der Ordner besteht nicht; nennen Sie "
         L"einen bestehenden Ordner"},
        {1, folder, L"das Berichtsformular %1 kann nicht gelesen werden: der Pfad ist ein Ordner; nennen Sie eine Datei"},
    };
    for (const auto& l : languages) {
        if (l.language) {
            EXPECT_EQ(view->put_Language(l.language), S_OK);
        }
        sink.texts.clear();
        const std::wstring form(l.form.begin(), l.form.end());  // the paths are ASCII
        path = SysAllocString(form.c_str());
        EXPECT_EQ(view->OpenScript(path, &status), S_OK);
        SysFreeString(path);
        ASSERT_EQ(sink.texts.size(), 1u);
        std::wstring text = l.text;
        text.replace(text.find(L"%1"), 2, form);
        EXPECT_EQ(sink.texts[0], text) << l.language;
    }
    EXPECT_EQ(view->Advise(nullptr), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    view->Release();

    ASSERT_EQ(Shell(Regsvr("-u ")), 0);
    view = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ReportView, nullptr, CLSCTX_INPROC_SERVER, IID_IReportView,
                               reinterpret_cast<void**>(&view)),
              REGDB_E_CLASSNOTREG);
}

// Operations out of order, called through the interface, are refused in the module language the
// caller gives, named by the operation as it is; the folder is left as it was.
TEST_F(ComponentTest, OperationsOutOfOrderAreRefusedInTheModuleLanguage) {
    IReportView* view = RegisteredView();
    ASSERT_NE(view, nullptr);
    Sink sink;
    ASSERT_EQ(view->Advise(&sink), S_OK);
    const std::string pdf = m_environment.Root() + "/none.pdf";
    const struct {
        LONG language;
        const wchar_t* newPage;
        const wchar_t* savePdf;
    } languages[] = {
        {1, L"NewPage: es ist kein Dokument geöffnet", L"SaveDocumentAsPdf: das Dokument hat keine Seiten"},
        {2, L"NewPage: aucun document n'est ouvert", L"SaveDocumentAsPdf: le document n'a aucune page"},
        {3, L"NewPage: nessun documento è aperto", L"SaveDocumentAsPdf: il documento non ha pagine"},
    };
    for (const auto& l : languages) {
        SCOPED_TRACE(l.language);
        EXPECT_EQ(view->put_Language(l.language), S_OK);
        const std::string before = rechnova::test::Snapshot(m_environment.Root());
        sink.numbers.clear();
        sink.texts.clear();
        EXPECT_EQ(view->NewPage(), S_OK);
        BSTR file = SysAllocString(std::wstring(pdf.begin(), pdf.end()).c_str());
        LONG status = -1;
        EXPECT_EQ(view->SaveDocumentAsPdf(file, 1, 1, &status), S_OK);
        SysFreeString(file);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(sink.texts.size(), 2u);
        EXPECT_EQ(sink.numbers[0], enReportViewDocumentError);
        EXPECT_EQ(sink.texts[0], l.newPage);
        EXPECT_EQ(sink.texts[1], l.savePdf);
        EXPECT_EQ(rechnova::test::Snapshot(m_environment.Root()), before);
    }
    EXPECT_EQ(view->Advise(nullptr), S_OK);
    view->Release();
}

// Texts drawn through the component reach the page as they were given: ASCII ones, others with
// letters beyond it, an empty and a null text, as pdftotext reads them back.
TEST_F(ComponentTest, DrawnTextsReadBackAsGiven) {
    IReportView* view = RegisteredView();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->BeginDocument(), S_OK);
    const wchar_t* const texts[] = {L"1234.50", L"Zürich", L"", nullptr, L"Grüße 5 €", L"A1.25"};
    LONG y = 1000;
    for (const wchar_t* text : texts) {
        BSTR b = text ? SysAllocString(text) : nullptr;
        view->put_OutputX(1000);
        view->put_OutputY(y);
        view->put_OutputWidth(6000);
        view->put_OutputHeight(300);
        EXPECT_EQ(view->OutputText(b), S_OK);
        SysFreeString(b);
        y += 400;
    }
    ASSERT_EQ(view->EndDocument(), S_OK);
    const std::string pdf = m_environment.Root() + "/texts.pdf";
    BSTR file = SysAllocString(std::wstring(pdf.begin(), pdf.end()).c_str());
    LONG status = 0;
    EXPECT_EQ(view->SaveDocumentAsPdf(file, 1, 1, &status), S_OK);
    SysFreeString(file);
    EXPECT_NE(status, 0);
    view->Release();
    EXPECT_EQ(rechnova::test::Shell("pdftotext " + rechnova::test::ShellQuote(pdf) + " - | tr -d '\\f' | grep .").output,
              "1234.50\nZürich\nGrüße 5 €\nA1.25\n");
}

}  // namespace
