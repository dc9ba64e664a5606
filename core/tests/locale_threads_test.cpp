// Another thread of the client changes the process locale while this one is inside the engine.
//
// LocaleSwitchThreads: a client that starts in "C" while another of its threads puts de_DE.UTF-8
// in force once (what a GUI thread does as it starts its toolkit) during a GetXML, a LoadXML and
// a Print of a 3,000-service invoice: every call succeeds (the engine's numbers stay C, so the
// schema check reads "0.9" as a number). LocaleFlipTest: another thread flips the process locale
// between de_DE.UTF-8 and "C" over and over during 200 calls: no call fails and nothing crashes,
// since no engine call reads the global locale's name or copies the global locale, which the
// flipping thread frees as it goes.
#include "coretest.h"

#include <rechnova/test/invoices.h>
#include <rechnova/test/locale.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <thread>

namespace {

using namespace rechnova::test;

class LocaleSwitchFixture : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
        // The other thread names the locale; glibc finds it through LOCPATH, set before any thread starts.
        const std::string& folder = DecimalCommaLocaleFolder();
        ASSERT_FALSE(folder.empty());
        m_locpath = std::make_unique<ScopedEnv>("LOCPATH", folder);
        ASSERT_NE(std::setlocale(LC_ALL, kDecimalCommaLocale), nullptr);
        ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        m_locpath.reset();
        CoreTest::TearDown();
    }

    // A manager holding the invoice, and a copy of its file as GetXML writes it in "C".
    void Build(const InvoiceCase& c) {
        m_manager = CreateManager();
        ASSERT_TRUE(m_manager);
        ComPtr<IGeneralInvoiceRequest> request = GetRequest(m_manager.get());
        ASSERT_EQ(BuildInvoice(*request, c), "");
        const GetXmlAnswer written = GetXmlOf(m_manager.get(), 0);
        ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
        m_file = Root() + "/written.xml";
        WriteFileText(m_file, ReadFileText(U(written.file)));
        m_loader = CreateManager();
        ASSERT_TRUE(m_loader);
    }

public:
    // The three calls, each as "<call> hr=<hr> status=<status> <abort text when it failed>".
    std::string GetXml() {
        const GetXmlAnswer a = GetXmlOf(m_manager.get(), 0);
        return Answer("GetXML", a.hr, a.status, a.abort);
    }
    std::string LoadXml() {
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = m_loader->LoadXML(Arg(W(m_file)), schema.put(), request.put(), result.put(), &status);
        return Answer("LoadXML", hr, status, AbortText(m_loader.get()));
    }
    std::string Print() {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        // A new file each time: a print does not overwrite one.
        const std::string pdf = Root() + "/summary" + std::to_string(++m_prints) + ".pdf";
        const std::wstring printTemplate = L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)";
        const HRESULT hr =
            m_manager->Print(Arg(printTemplate), 0, enNo, enYes, enNo, Arg(L""), &ts, result.put(), &status);
        return Answer("Print", hr, status, AbortText(m_manager.get()));
    }
    static std::string Answer(const char* call, HRESULT hr, VARIANT_BOOL status, const std::wstring& abort) {
        return std::string(call) + " hr=" + std::to_string(hr) + " status=" + std::to_string(status) +
               (status == VARIANT_TRUE ? std::string() : " " + U(abort));
    }
    static std::string Ok(const char* call) { return Answer(call, S_OK, VARIANT_TRUE, L""); }

protected:
    ComPtr<IRechnova> m_manager, m_loader;
    std::string m_file;
    int m_prints = 0;

private:
    std::unique_ptr<ScopedEnv> m_locpath;
};

class LocaleSwitchThreads : public LocaleSwitchFixture {};

TEST_F(LocaleSwitchThreads, ADecimalCommaLocalePutInForceOnceDuringACallChangesNothingOfIt) {
    Build(LargeInvoice(3000));
    // Once before any switch: Pango reads the process locale's name (setlocale(LC_CTYPE, NULL)) for
    // its default language as the renderer makes its first text context, once per process.
    ASSERT_EQ(Print(), Ok("Print"));
    const struct Road {
        const char* name;
        std::function<std::string(LocaleSwitchThreads&)> call;
    } roads[] = {{"GetXML", &LocaleSwitchThreads::GetXml},
                 {"LoadXML", &LocaleSwitchThreads::LoadXml},
                 {"Print", &LocaleSwitchThreads::Print}};
    for (int run = 0; run < 3; ++run) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) + " run " + std::to_string(run));
            std::atomic<bool> started{false};
            // The toolkit's thread: a moment after the call began (or after it ended, on a fast machine).
            std::thread gui([&started] {
                while (!started.load()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::setlocale(LC_ALL, kDecimalCommaLocale);
            });
            started = true;
            const std::string answer = road.call(*this);
            gui.join();
            std::setlocale(LC_ALL, "C");
            EXPECT_EQ(answer, Ok(road.name));
        }
    }
}

class LocaleFlipTest : public LocaleSwitchFixture {};

TEST_F(LocaleFlipTest, CallsBesideAThreadThatFlipsTheProcessLocaleAllSucceed) {
    Build(Basic(Slip::EsrQR));
    // Once before the flipping: the first print loads the renderer and its font and text libraries
    // (Pango reads the process locale's name for its default language then, once per process).
    ASSERT_EQ(Print(), Ok("Print"));
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        while (!stop.load()) {
            std::setlocale(LC_ALL, kDecimalCommaLocale);
            std::setlocale(LC_ALL, "C");
            ++flips;
        }
    });
    std::vector<std::string> failures;
    for (int i = 0; i < 200; ++i) {
        const std::string answer = i % 3 == 0 ? GetXml() : i % 3 == 1 ? LoadXml() : Print();
        if (answer.find("hr=0 status=-1") == std::string::npos) failures.push_back(std::to_string(i) + ": " + answer);
    }
    stop = true;
    flipper.join();
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first: " << failures.front();
    EXPECT_GT(flips.load(), 0);
}

}  // namespace
