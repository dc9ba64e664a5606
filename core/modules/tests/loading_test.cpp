// The shared core loads its print, signing and routing modules at the first
// call that needs them: a client that only writes and reads XML maps none of
// cairo, pango, CUPS, curl, qrencode, dmtx, xmlsec or OpenSSL. Each test is a
// client process of its own (the program links no part of the core) that
// reads its own /proc/self/maps before and after the call.
#include "coretest.h"
#include "testkeys.h"

#include <rechnova/ini.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/invoices.h>

#include <fstream>
#include <set>

namespace {

using namespace rechnova::test;

// The files mapped into this process.
std::set<std::string> MappedFiles() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos) files.insert(line.substr(slash));
    }
    return files;
}

// The mapped files whose base name starts with one of `prefixes`.
std::set<std::string> Mapped(std::initializer_list<const char*> prefixes) {
    std::set<std::string> found;
    for (const std::string& file : MappedFiles()) {
        const std::string base = file.substr(file.rfind('/') + 1);
        for (const char* prefix : prefixes)
            if (base.rfind(prefix, 0) == 0) found.insert(file);
    }
    return found;
}

const std::initializer_list<const char*> kPrintLibraries = {"libcairo", "libpango", "libcups", "libqrencode",
                                                            "libdmtx", "libRechnova450Print"};
const std::initializer_list<const char*> kCryptoLibraries = {"libxmlsec1", "libssl", "libcrypto",
                                                             "libRechnova450Security"};
const std::initializer_list<const char*> kNetworkLibraries = {"libcurl", "libRechnova450Routing"};

std::string Join(const std::set<std::string>& files) {
    std::string text;
    for (const std::string& file : files) text += file + "\n";
    return text;
}

class LoadingOnDemand : public CoreTest {
protected:
    static void SetUpTestSuite() { TestKeys::Get(); }

    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
    }

    // GetXML with `attributes`; the file written, empty when it failed.
    std::string GetXml(LONG attributes = 0) {
        Bstr file, schema;
        LONG validation = 0, timestamp = 0;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(manager_->GetXML(attributes, file.put(), &validation, &timestamp, schema.put(), result.put(),
                                   &status),
                  S_OK);
        return status == VARIANT_TRUE && file.get() ? U(file.str()) : std::string();
    }

    // The library of the core's module `name`, as the core's folder holds it.
    static std::string ModuleFile(const std::string& name) { return RECHNOVA_LIB_DIR "/" + name; }

    // Expects no library of `groups` mapped.
    static void ExpectNoneMapped(std::initializer_list<std::initializer_list<const char*>> groups,
                                 const char* when) {
        for (const auto& group : groups) EXPECT_EQ(Join(Mapped(group)), "") << when;
    }

    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

// (The renderer component draws the pages with cairo and pango; the QR-bill's symbol and
// payment part are what need the print module. CUPS, which maps GnuTLS, is loaded only when a
// printer is asked for, libUEMF only for EMF pages: a print to a PDF file maps none of them.)
TEST_F(LoadingOnDemand, AnXmlClientMapsNoPrintCryptoOrNetworkLibraryUntilItPrints) {
    ASSERT_TRUE(RegisterRenderer());
    ASSERT_EQ(BuildInvoice(*request_, Basic(Slip::EsrQR)), "");
    ExpectNoneMapped({kPrintLibraries, kCryptoLibraries, kNetworkLibraries, {"libgnutls"}}, "after the invoice");
    const std::string file = GetXml();
    ASSERT_FALSE(file.empty()) << RequestAbortText(*request_);
    Bstr schema;
    ComPtr<IGeneralInvoiceRequest> loaded;
    ComPtr<IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(manager_->LoadXML(Arg(W(file)), schema.put(), loaded.put(), result.put(), &status), S_OK);
    ASSERT_EQ(status, VARIANT_TRUE);
    ExpectNoneMapped({kPrintLibraries, kCryptoLibraries, kNetworkLibraries, {"libgnutls"}},
                     "after GetXML and LoadXML");

    // The session start described the print engine all the same.
    EXPECT_NE(ReadFileText(SessionLogFile()).find("**** print engine info: #/"), std::string::npos);

    const std::string pdf = WorkDir() + "/printed.pdf";
    LONG ts = 0;
    ComPtr<IGeneralInvoiceResult> printed;
    status = VARIANT_FALSE;
    ASSERT_EQ(manager_->Print(Arg(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"), 0, enNo, enYes, enNo, Arg(L""),
                              &ts, printed.put(), &status),
              S_OK);
    EXPECT_EQ(status, VARIANT_TRUE) << RequestAbortText(*request_);
    EXPECT_TRUE(Shell("pdftotext " + ShellQuote(pdf) + " - | grep -q .").status == 0) << pdf;
    // The print module came from the core's own folder, with the libraries it draws with.
    EXPECT_EQ(Mapped({"libRechnova450Print"}), std::set<std::string>{ModuleFile("libRechnova450Print.so")});
    for (const char* library : {"libcairo", "libqrencode", "libdmtx"})
        EXPECT_FALSE(Mapped({library}).empty()) << library;
    ExpectNoneMapped({kCryptoLibraries, kNetworkLibraries, {"libcups", "libgnutls", "libuemf"}}, "after Print");
}

TEST_F(LoadingOnDemand, SigningAndEncryptionLoadTheSecurityModule) {
    const TestKeys& keys = TestKeys::Get();
    ASSERT_TRUE(keys.ok()) << keys.error();
    ASSERT_EQ(BuildInvoice(*request_, Basic()), "");
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(request_->SetTransport(Arg(L"2011234567890"), Arg(W(keys.Path("sender.p12"))), Arg(kTestKeyPassword),
                                     Arg(L""), Arg(L"7601003000115"), Arg(W(keys.Path("A.der"))), &status),
              S_OK);
    ASSERT_EQ(status, VARIANT_TRUE) << RequestAbortText(*request_);
    ExpectNoneMapped({kCryptoLibraries}, "before GetXML");

    const std::string file = GetXml();
    ASSERT_FALSE(file.empty()) << RequestAbortText(*request_);
    const std::string xml = ReadFileText(file);
    EXPECT_NE(xml.find("SignatureValue"), std::string::npos);
    EXPECT_NE(xml.find("EncryptedData"), std::string::npos);
    EXPECT_EQ(Mapped({"libRechnova450Security"}), std::set<std::string>{ModuleFile("libRechnova450Security.so")});
    EXPECT_FALSE(Mapped({"libxmlsec1"}).empty());
    ExpectNoneMapped({kPrintLibraries, kNetworkLibraries}, "after a signed GetXML");
}

TEST_F(LoadingOnDemand, ARoutingQueryLoadsTheRoutingModule) {
    // Nobody listens on the port: the query finds no connection.
    ASSERT_TRUE(rechnova::ini::WriteString(IniFile(), L"PARAMS", L"routingHost", L"127.0.0.1"));
    ASSERT_TRUE(rechnova::ini::WriteString(IniFile(), L"PARAMS", L"routingPort", std::to_wstring(FreePort())));
    ASSERT_EQ(BuildInvoice(*request_, Basic()), "");
    ExpectNoneMapped({kNetworkLibraries}, "before the query");
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(request_->SetTransport(Arg(L"2099999999998"), Arg(L""), Arg(L""), Arg(L"7601001304307"),
                                     Arg(L"queryRHS(7601000000010,7601003000115)"), Arg(L""), &status),
              S_OK);
    EXPECT_EQ(Mapped({"libRechnova450Routing"}), std::set<std::string>{ModuleFile("libRechnova450Routing.so")});
    EXPECT_FALSE(Mapped({"libcurl"}).empty());
    ExpectNoneMapped({kPrintLibraries}, "after the query");
}

}  // namespace
