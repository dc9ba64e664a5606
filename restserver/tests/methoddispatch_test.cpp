// The method dispatch behind a live endpoint on a loopback port, talked to with
// curl: replies and their keys, the status rules of cursors and collections,
// object arguments and releases, paths on the server's machine, print jobs.
#include "endpointhandler.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "resttest.h"

#include <filesystem>

namespace rechnova::rest {
namespace {

using test::Curl;
using test::HttpReply;
using test::Shell;
using test::ShellQuote;
using test::ReadFileText;
using test::WriteFileText;
using web::json::value;

struct Reply {
    int status = 0;
    value body;
    std::string text;
};

class MethodDispatchTest : public test::RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        m_base = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/rechnovaServer450";
        WriteFileText(IniFile(), "[Settings]\r\nEndpoint=" + m_base + "\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\n");
        ModuleLog().Close();
        ModuleLog().Open(1, LogFile());
        ASSERT_TRUE(RegisterCore());
        m_handler = std::make_unique<CEndpointHandler>(web::uri(m_base), IniFile(), std::make_unique<CMethodDispatch>());
        m_handler->open().wait();
    }
    void TearDown() override {
        m_handler->close().wait();
        m_handler->Shutdown();
        m_handler.reset();
        ModuleLog().Close();
        RestTest::TearDown();
    }

    Reply Send(const std::string& verb, const std::string& path, const std::string& json = "") {
        std::string file;
        if (!json.empty()) {
            file = m_root + "/body" + std::to_string(++m_bodies);
            WriteFileText(file, json);
        }
        HttpReply http = Curl(verb, m_base + path, json.empty() ? "" : "application/json", file);
        Reply reply;
        reply.status = http.status;
        reply.text = http.body;
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    }
    Reply Post(const std::string& path, const std::string& json) { return Send("POST", path, json); }
    long Handle(const Reply& reply, const char* key) {
        EXPECT_EQ(reply.status, 200) << reply.text;
        return reply.body.has_field(key) ? reply.body.at(key).as_integer() : 0;
    }
    std::string H(long handle) { return std::to_string(handle); }

    long NewManager() { return Handle(Send("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova"); }
    long RequestOf(long m) {
        return Handle(Send("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + H(m)), "pIGeneralInvoiceRequest");
    }
    long NewAddress(long r) {
        return Handle(Send("GET", "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" + H(r)),
                      "pIAddress");
    }
    static void ExpectAbort(const Reply& reply, int code, const std::string& text = "") {
        EXPECT_EQ(reply.status, 400) << reply.text;
        ASSERT_TRUE(reply.body.is_object()) << reply.text;
        EXPECT_EQ(reply.body.at("abortCode").as_integer(), code) << reply.text;
        if (!text.empty()) {
            EXPECT_EQ(reply.body.at("pbstrAbort").as_string(), text);
        }
    }

    std::string m_base;
    std::unique_ptr<CEndpointHandler> m_handler;
    int m_bodies = 0;
};

TEST_F(MethodDispatchTest, GetReadsPropertiesAndCreatesObjects) {
    const long m = NewManager();
    const long r = RequestOf(m);
    EXPECT_EQ(RequestOf(m), r);  // one request per manager, one handle
    Reply modus = Send("GET", "/irechnova/getmodus?lAddress=" + H(m));
    EXPECT_EQ(modus.status, 200);
    EXPECT_EQ(modus.text, "{\"peModusType\":0}");
    Reply version = Send("GET", "/IRechnova/GetModuleVersion?pIRechnova=" + H(m));
    EXPECT_TRUE(version.body.at("pbstrModuleVersion").is_string());

    const long a = NewAddress(r);
    EXPECT_NE(a, NewAddress(r));
    EXPECT_EQ(Send("GET", "/IAddress/GetType?pIAddress=" + H(a)).text, "{\"peAddressType\":0}");

    ExpectAbort(Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?pIGeneralInvoiceRequest=" + H(r)), 408,
                "The variable [bstrTariffType] could not be extracted from the JSON of "
                "[IGeneralInvoiceRequest::GetCreateServiceExInput]");
    const long s = Handle(
        Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=001&pIGeneralInvoiceRequest=" + H(r)),
        "pIServiceExInput");
    EXPECT_EQ(Send("PUT", "/IServiceExInput/PutExternalFactor_MT", "{\"pIServiceExInput\":" + H(s) +
                                                                       ",\"dExternalFactor_MT\":\"1.05\"}").status,
              200);
    EXPECT_EQ(Send("GET", "/IServiceExInput/GetExternalFactor_MT?pIServiceExInput=" + H(s)).text,
              "{\"pdExternalFactor_MT\":1.05}");

    ExpectAbort(Send("GET", "/IAddress/GetPerson?pIAddress=" + H(a)), 403);
    ExpectAbort(Send("GET", "/IGeneralInvoiceRequest/GetType?pIGeneralInvoiceRequest=" + H(r)), 403);
    ExpectAbort(Send("POST", "/IAddress/GetType", "{\"pIAddress\":" + H(a) + "}"), 403);
    // A handle of another interface names no object here.
    ExpectAbort(Send("GET", "/IAddress/GetType?pIAddress=" + H(r)), 407);
}

TEST_F(MethodDispatchTest, PostReadsTypedParametersAndRepliesOutParameters) {
    const long m = NewManager();
    const long r = RequestOf(m);
    const long a = NewAddress(r);
    const std::string A = "{\"pIAddress\":" + H(a);

    // A missing key stops before the call; the address stays as it was.
    ExpectAbort(Post("/IAddress/SetPostal", A + ",\"bstrStreet\":\"Weg 1\"}"), 408,
                "The variable [bstrPoBox] could not be extracted from the JSON of [IAddress::SetPostal]");
    Reply set = Post("/iaddress/setperson", "{\"lAddress\":" + H(a) + R"(,"bstrFamilyname":"Muster","bstrGivenname":"Anna",)"
                                               R"("bstrSalutation":"Frau","bstrTitle":"Dr.","bstrSubaddressing":""})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.text, "{\"pbStatus\":true}");
    Reply person = Post("/IAddress/GetPerson", A + "}");
    EXPECT_EQ(person.text, "{\"pbStatus\":true,\"pbstrFamilyname\":\"Muster\",\"pbstrGivenname\":\"Anna\","
                           "\"pbstrSalutation\":\"Frau\",\"pbstrSubaddressing\":\"\",\"pbstrTitle\":\"Dr.\"}");

    // Cursors and the phone collection.
    Reply none = Post("/IAddress/GetPhones", A + "}");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(Post("/IAddress/GetFirstPhone", A + "}").status, 204);
    for (const char* number : {"111", "222"})
        EXPECT_EQ(Post("/IAddress/AddPhone", A + ",\"bstrNumber\":\"" + number +
                                              "\",\"bstrLocalCode\":\"061\",\"bstrInternationalCode\":\"\",\"bstrExt\":\"\"}")
                      .status,
                  200);
    Reply phones = Post("/IAddress/GetPhones", A + "}");
    EXPECT_EQ(phones.status, 200);
    EXPECT_EQ(phones.text, "[{\"pbStatus\":true,\"pbstrExt\":\"\",\"pbstrInternationalCode\":\"\",\"pbstrLocalCode\":\"061\","
                           "\"pstrNumber\":\"111\"},{\"pbStatus\":true,\"pbstrExt\":\"\",\"pbstrInternationalCode\":\"\","
                           "\"pbstrLocalCode\":\"061\",\"pstrNumber\":\"222\"}]");
    EXPECT_EQ(Post("/IAddress/getnextphone", A + "}").status, 204);
    Reply first = Post("/IAddress/GetFirstPhone", A + "}");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.at("pbstrNumber").as_string(), "111");

    // A status other than S_OK outside a cursor is a failure with the object's text.
    const long s = Handle(
        Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=001&pIGeneralInvoiceRequest=" + H(r)),
        "pIServiceExInput");
    const std::string S = "{\"pIServiceExInput\":" + H(s);
    for (const char* token : {"a", "b"})
        EXPECT_EQ(Post("/IServiceExInput/AddToken", S + ",\"bstrToken\":\"" + token + "\",\"bstrValue\":\"1\"}").status, 200);
    Reply tokens = Post("/IServiceExInput/GETTOKENS", S + "}");
    EXPECT_EQ(tokens.status, 200);
    ASSERT_EQ(tokens.body.size(), 2u);
    EXPECT_EQ(tokens.body.at(1).at("pbstrToken").as_string(), "b");
    EXPECT_EQ(Post("/IServiceExInput/GetNextToken", S + "}").status, 204);
    ExpectAbort(Post("/IServiceExInput/GetDignities", S + ",\"bstrEanNumber\":\"\"}"), 408);
    EXPECT_EQ(Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":\"1980-02-03T14:00:00\",\"eSex\":1}").status, 200);
    EXPECT_EQ(Post("/IServiceExInput/GetPatient", S + "}").text,
              "{\"pbStatus\":true,\"pdBirthdate\":\"1980-02-03T00:00:00\",\"peSex\":1}");
    // A number that does not fit 32 bits is refused, a text that is no number has id 0.
    ExpectAbort(Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":4294967297}"), 407);
    ExpectAbort(Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":\"x\"}"), 0);

    ExpectAbort(Post("/IAddress/NoSuch", A + "}"), 403, "The given interface method [IAddress::NoSuch] does not exist");
    ExpectAbort(Post("/IGeneralInvoiceRequest/AddServices", "{\"pIGeneralInvoiceRequest\":" + H(r) + "}"), 403);
    EXPECT_FALSE(LinesWith(LogFile(), "SetPostal(err=408 - The variable [bstrPoBox]").empty());
}

TEST_F(MethodDispatchTest, ObjectArgumentsOnlyFromTheSameManager) {
    const long m1 = NewManager();
    const long r1 = RequestOf(m1);
    const long r2 = RequestOf(NewManager());
    const long own = NewAddress(r1);
    const long foreign = NewAddress(r2);
    const std::string R = "{\"pIGeneralInvoiceRequest\":" + H(r1);
    EXPECT_EQ(Post("/IAddress/SetCompany", "{\"pIAddress\":" + H(own) +
                                               R"(,"bstrCompanyName":"Kasse AG","bstrDepartment":"","bstrSubaddressing":""})")
                  .status,
              200);
    Post("/IAddress/SetPostal", "{\"pIAddress\":" + H(own) +
                                    R"(,"bstrStreet":"Weg 1","bstrPoBox":"","bstrZip":"3000","bstrCity":"Bern","bstrStateCode":"","bstrCountryCode":"CH"})");
    EXPECT_EQ(Post("/IGeneralInvoiceRequest/SetGuarantor", R + ",\"pIAddress\":" + H(own) + "}").status, 200);
    // Another manager's address is no address here: the request gets none.
    Reply foreignSet = Post("/IGeneralInvoiceRequest/SetInsurance", R + ",\"bstrEAN\":\"7601003000115\",\"pIAddress\":" +
                                                                         H(foreign) + "}");
    Reply nullSet = Post("/IGeneralInvoiceRequest/SetInsurance", R + ",\"bstrEAN\":\"7601003000115\",\"pIAddress\":0}");
    EXPECT_EQ(foreignSet.text, nullSet.text);
    ExpectAbort(Post("/IGeneralInvoiceRequest/SetDebitor", R + ",\"bstrEAN\":\"7601003000115\"}"), 408);
}

TEST_F(MethodDispatchTest, ManagerMethodsFilesAndPaths) {
    const long m = NewManager();
    const std::string M = "{\"pIRechnova\":" + H(m);
    ExpectAbort(Post("/IRechnova/PrintAdjust", "{\"pIRechnova\":" + H(m) + "}"), 412,
                "The given interface method [IRechnova::PrintAdjust] is NOOP in the rest environment");
    ExpectAbort(Post("/IRechnova/printsetup", M + ",\"bstrPrintTemplate\":\"x\"}"), 412);
    EXPECT_EQ(LinesWith(LogFile(), "IRechnova::printsetup(err=412 - ").size(), 1u);

    Reply settings = Post("/IRechnova/GetLogSettings", M + "}");
    EXPECT_EQ(settings.status, 200) << settings.text;
    EXPECT_TRUE(settings.body.has_field("pbstrArchiveDir"));
    EXPECT_TRUE(settings.body.has_field("peDoArchive"));

    // Paths on the server's machine only inside the working folder.
    const std::string outside = m_root + "/outside.xml";
    std::filesystem::copy_file(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", outside);
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + outside + "\"}"), 408);
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + WorkingFolder() + "../../outside.xml\"}"), 408);
    ExpectAbort(Post("/IRechnova/SetLogSettings", M + ",\"lLogLevel\":1,\"lMaxSizeKB\":10,\"eDoArchive\":1,"
                                                      "\"bstrArchiveDir\":\"/tmp\"}"),
                408);
    ExpectAbort(Post("/IRechnova/SetLogo", M + ",\"bstrBMPLogoFile\":\"/etc/passwd\",\"lMMWidth\":1,\"lMMHeigth\":1}"),
                408);
    std::filesystem::create_directories(WorkingFolder());
    const std::string inside = WorkingFolder() + "in.xml";
    // The sample pays a QR reference to an ordinary IBAN, which Print refuses: its QR-IBAN twin.
    std::string sample = ReadFileText(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml");
    sample.replace(sample.find("CH5800791123000889012"), 21, "CH4431999123000889012");
    WriteFileText(inside, sample);
    std::filesystem::create_symlink(outside, WorkingFolder() + "link.xml");
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + WorkingFolder() + "link.xml\"}"), 408);

    Reply loaded = Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + inside + "\"}");
    ASSERT_EQ(loaded.status, 200) << loaded.text;
    const long request = loaded.body.at("pIGeneralInvoiceRequest").as_integer();
    const long result = loaded.body.at("pIGeneralInvoiceResult").as_integer();
    Reply again = Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + inside + "\"}");
    EXPECT_EQ(again.body.at("pIGeneralInvoiceRequest").as_integer(), request);
    EXPECT_EQ(again.body.at("pIGeneralInvoiceResult").as_integer(), result);
    EXPECT_EQ(RequestOf(m), request);

    Reply xml1 = Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    Reply xml2 = Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(xml1.status, 200) << xml1.text;
    EXPECT_EQ(xml1.body.at("pIGeneralInvoiceResult").as_integer(), result);
    const std::string path1 = xml1.body.at("pbstrOutputFile").as_string();
    EXPECT_EQ(path1.rfind("/rechnovaServer450/files/", 0), 0u) << path1;
    EXPECT_NE(path1, xml2.body.at("pbstrOutputFile").as_string());

    // The party getters embed the address; a missing party is 0.
    const std::string X = "{\"pIGeneralInvoiceResult\":" + H(result) + "}";
    Reply patient = Post("/IGeneralInvoiceResult/GetPatient", X);
    ASSERT_EQ(patient.status, 200) << patient.text;
    EXPECT_TRUE(patient.body.at("pIAddress").at("pbIsPrivateAddress").as_bool());
    EXPECT_EQ(patient.body.at("pIAddress").at("pbstrFax").as_string(), "");
    Reply employer = Post("/IGeneralInvoiceResult/GetEmployer", X);
    EXPECT_EQ(employer.body.at("pIAddress").as_integer(), 0) << employer.text;
    EXPECT_EQ(Post("/IGeneralInvoiceResult/GetDiagnoses", X).status, 200);
    EXPECT_EQ(Post("/IGeneralInvoiceResult/GetNextDiagnosis", X).status, 204);
    ExpectAbort(Send("GET", "/IGeneralInvoiceResult/GetBalance?pIGeneralInvoiceResult=" + H(result)), 403);

    // Print: the client's template never names the file; the server's PDF is published.
    Reply printed = Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4patient(PDF_NOPRINT=" + m_root +
                                                 "/mine.pdf;)\",\"lGenerationAttributes\":0,\"ePrintPreview\":1,"
                                                 "\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\"}");
    ExpectAbort(printed, 408, "The variable [plTimestamp] could not be extracted from the JSON of [IRechnova::Print]");
    printed = Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4patient(PDF_NOPRINT=" + m_root +
                                           "/mine.pdf;)\",\"lGenerationAttributes\":0,\"ePrintPreview\":1,"
                                           "\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\","
                                           "\"plTimestamp\":0}");
    ASSERT_EQ(printed.status, 200) << printed.text;
    EXPECT_EQ(printed.body.at("pIGeneralInvoiceResult").as_integer(), result);
    const std::string pdfPath = printed.body.at("pbstrPDFFile").as_string();
    ASSERT_EQ(pdfPath.rfind("/rechnovaServer450/files/", 0), 0u) << pdfPath;
    HttpReply pdf = Curl("GET", m_base + pdfPath.substr(std::string("/rechnovaServer450").size()));
    ASSERT_EQ(pdf.status, 200);
    WriteFileText(m_root + "/served.pdf", pdf.body);
    auto text = Shell("pdftotext " + ShellQuote(m_root + "/served.pdf") + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Rechnungs"), std::string::npos) << text.output;
    EXPECT_FALSE(std::filesystem::exists(m_root + "/mine.pdf"));
}

TEST_F(MethodDispatchTest, PutSettersAndReleases) {
    const long m = NewManager();
    Reply set = Send("PUT", "/iRechNova/putmodus", "{\"lAddress\":" + H(m) + ",\"eModusType\":1}");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.text, "null");
    EXPECT_EQ(Send("GET", "/IRechnova/GetModus?pIRechnova=" + H(m)).text, "{\"peModusType\":1}");
    ExpectAbort(Send("PUT", "/iRechNova/putmodus", "{\"lAddress\":" + H(m) + "}"), 408,
                "The variable [eModusType] could not be extracted from the JSON of [iRechNova::putmodus]");
    EXPECT_EQ(Send("PUT", "/IRechnova/PutModuleLanguage", "{\"pIRechnova\":" + H(m) + ",\"eLanguage\":\"2\"}").status, 200);
    EXPECT_EQ(Send("GET", "/IRechnova/GetModuleLanguage?pIRechnova=" + H(m)).text, "{\"peLanguage\":2}");

    const long r = RequestOf(m);
    const long a1 = NewAddress(r);
    const long a2 = NewAddress(r);
    ExpectAbort(Send("PUT", "/IAddress/PutTitle", "{\"pIAddress\":" + H(a1) + "}"), 403,
                "The given interface method [IAddress::PutTitle] does not exist");
    // A release names its kind: a handle of another kind releases nothing.
    EXPECT_EQ(Send("PUT", "/IGeneralInvoiceRequest/PutDestructAddress",
                   "{\"pIGeneralInvoiceRequest\":" + H(r) + ",\"lAddress\":" + H(a1) + "}")
                  .status,
              200);
    EXPECT_EQ(Send("PUT", "/IAddress/PutDestructAddress", "{\"pIAddress\":" + H(r) + "}").status, 200);
    EXPECT_EQ(RequestOf(m), r);
    EXPECT_EQ(Send("GET", "/IAddress/GetType?pIAddress=" + H(a1)).status, 200);
    EXPECT_TRUE(LinesWith(LogFile(), "location=[destruct]").empty());
    // A manager's release of a child needs its key and only releases its own children.
    ExpectAbort(Send("PUT", "/IRechnova/PutDestructGeneralInvoiceResult", "{\"pIRechnova\":" + H(m) + "}"), 408);
    const long other = NewManager();
    const long otherRequest = RequestOf(other);
    EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructGeneralInvoiceRequest",
                   "{\"pIRechnova\":" + H(m) + ",\"pIGeneralInvoiceRequest\":" + H(otherRequest) + "}")
                  .status,
              200);
    EXPECT_EQ(RequestOf(other), otherRequest);

    // Releasing the manager releases its objects (addresses first), then the handles are unknown.
    Reply released = Send("PUT", "/IRechnova/putdestructrechnova", "{\"pIRechnova\":" + H(m) + "}");
    EXPECT_EQ(released.status, 200);
    EXPECT_EQ(released.text, "null");
    const auto lines = AwaitLines(LogFile(), "location=[destruct]", 4);
    ASSERT_EQ(lines.size(), 4u);
    // The addresses first, in the table's order.
    const bool a1First = lines[0].find("address=[" + H(a1) + "]") != std::string::npos;
    EXPECT_NE(lines[0].find("interface=[IAddress] address=[" + H(a1First ? a1 : a2) + "]"), std::string::npos);
    EXPECT_NE(lines[1].find("interface=[IAddress] address=[" + H(a1First ? a2 : a1) + "]"), std::string::npos);
    EXPECT_NE(lines[2].find("interface=[IGeneralInvoiceRequest] address=[" + H(r) + "]"), std::string::npos);
    EXPECT_NE(lines[3].find("interface=[IRechnova] address=[" + H(m) + "]"), std::string::npos);
    ExpectAbort(Send("GET", "/IRechnova/GetModus?pIRechnova=" + H(m)), 402);
    ExpectAbort(Send("GET", "/IAddress/GetType?pIAddress=" + H(a2)), 402);
    ExpectAbort(Send("GET", "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" + H(r)), 402);
    EXPECT_EQ(Send("GET", "/IRechnova/GetModus?pIRechnova=" + H(other)).status, 200);
}

}  // namespace
}  // namespace rechnova::rest
