// The method dispatch behind a live endpoint on a loopback port, talked to with
// curl: replies and their keys, the status rules of cursors and collections,
// object arguments and releases, paths on the server's machine, print jobs.
#include "endpointhandler.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "heavyclients.h"
#include "resttest.h"
#include "workingfolder.h"
#include "../../core/tests/coretest.h"
#include "../../core/tests/keptrefusals.h"

#include <rechnova/Rechnova450_typeinfo.h>

#include <rechnova/kavrinlogfile.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <vector>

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
        ModuleLog().Close();
        ModuleLog().Open(1, LogFile());
        ASSERT_TRUE(RegisterCore());
        Serve("");
    }
    // A server on the test's port with these [Settings] lines besides the endpoint.
    void Serve(const std::string& settings) {
        WriteFileText(IniFile(), "[Settings]\r\nEndpoint=" + m_base + "\r\n" + settings + "[PARAMS]\r\nTMPDIR_CSIDL=" +
                                     WorkDir() + "\r\n");
        m_handler = std::make_unique<CEndpointHandler>(web::uri(m_base), IniFile(), std::make_unique<CMethodDispatch>());
        m_handler->open().wait();
    }
    void Restart(const std::string& settings) {
        m_handler->close().wait();
        m_handler->Shutdown();
        m_handler.reset();
        Serve(settings);
    }
    void TearDown() override {
        if (m_handler) {  // none when the set-up failed before the server started
            m_handler->close().wait();
            m_handler->Shutdown();
            m_handler.reset();
        }
        ModuleLog().Close();
        RestTest::TearDown();
    }

    Reply Send(const std::string& verb, const std::string& path, const std::string& json = "") {
        std::string file;
        if (!json.empty()) {
            file = m_root + "/body" + std::to_string(++m_bodies);
            WriteFileText(file, json);
        }
        HttpReply http = Curl(verb, m_base + path, json.empty() ? "" : "application/json", file, From());
        Reply reply;
        reply.status = http.status;
        reply.text = http.body;
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    }
    Reply Post(const std::string& path, const std::string& json) { return Send("POST", path, json); }
    // An upload: the file's bytes as the body, the parameters in the query.
    Reply Upload(const std::string& pathAndQuery, const std::string& file) {
        HttpReply http = Curl("POST", m_base + pathAndQuery, "application/octet-stream", file, From());
        Reply reply;
        reply.status = http.status;
        reply.text = http.body;
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    }
    // Downloads a published path into a file of the test's folder.
    std::string Download(const std::string& published, const std::string& name) {
        HttpReply http = Curl("GET", m_base + published.substr(std::string("/rechnovaServer450").size()), "", "", From());
        EXPECT_EQ(http.status, 200) << published;
        WriteFileText(m_root + "/" + name, http.body);
        return m_root + "/" + name;
    }
    long Handle(const Reply& reply, const char* key) {
        EXPECT_EQ(reply.status, 200) << reply.text;
        return reply.body.has_field(key) ? reply.body.at(key).as_number().to_int64() : 0;
    }
    std::string H(long handle) { return std::to_string(handle); }
    // The client address the calls come from (empty: 127.0.0.1).
    std::string From() const { return m_from.empty() ? std::string() : "--interface " + m_from; }
    std::string m_from;

    long NewManager() { return Handle(Send("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova"); }
    // A quiet client's calls from `from`: a new manager's LoadXML of `sample`,
    // Print and GetXML, each answered 200.
    void ExpectQuietCallsServed(const std::string& from, const std::string& sample) {
        m_from = from;
        const long quiet = NewManager();
        const std::string M = "{\"pIRechnova\":" + H(quiet);
        const Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(quiet) + "&bstrInputFile=in.xml", sample);
        EXPECT_EQ(loaded.status, 200) << loaded.text;
        const Reply printed = Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,"
                                                       "\"ePrintPreview\":0,\"eAddressRight\":0,\"eSortTimeTariff\":0,"
                                                       "\"bstrSenderID\":\"\",\"plTimestamp\":0}");
        EXPECT_EQ(printed.status, 200) << printed.text;
        const Reply xml = Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
        EXPECT_EQ(xml.status, 200) << xml.text;
        m_from.clear();
    }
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
    // A number that does not fit 32 bits is refused; an enumeration as a text that is no number as a missing one.
    ExpectAbort(Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":4294967297}"), 407);
    ExpectAbort(Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":\"x\"}"), 408);

    ExpectAbort(Post("/IAddress/NoSuch", A + "}"), 403, "The given interface method [IAddress::NoSuch] does not exist");
    ExpectAbort(Post("/IGeneralInvoiceRequest/AddServices", "{\"pIGeneralInvoiceRequest\":" + H(r) + "}"), 403);
    EXPECT_FALSE(LinesWith(LogFile(), "SetPostal(err=408 - The variable [bstrPoBox]").empty());
}

// An object parameter is 0 (no object) or a kept object of the target's own
// manager: any other handle is refused 402 naming the parameter, a negative or
// malformed one 407; nothing is stored.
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
    struct Case {
        std::string sent;
        int code;  // 0: accepted
    };
    const Case cases[] = {
        {H(own), 0},         {"\"" + H(own) + "\"", 0}, {"12345", 402},       {H(foreign), 402},
        {H(r1), 402},        {H(m1), 402},            {"-1", 407},          {"\"abc\"", 407},
        {"2.5", 407},        {"true", 407},           {"\" 7\"", 407},      {"9007199254740993", 407},
    };
    for (const char* method : {"SetGuarantor", "SetInsurance"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.sent);
            const std::string ean = std::string(method) == "SetInsurance" ? ",\"bstrEAN\":\"7601003000115\"" : "";
            const Reply reply = Post(std::string("/IGeneralInvoiceRequest/") + method, R + ean + ",\"pIAddress\":" + c.sent + "}");
            if (c.code == 0) {
                EXPECT_EQ(reply.status, 200) << reply.text;
                continue;
            }
            ExpectAbort(reply, c.code);
            if (c.code == 402)
                EXPECT_EQ(reply.body.at("pbstrAbort").as_string(),
                          "The given interface instance [IAddress::" + c.sent + "] does not exist - pIAddress");
            else
                EXPECT_NE(reply.body.at("pbstrAbort").as_string().find("pIAddress: a handle"), std::string::npos)
                    << reply.text;
        }
    }
    ExpectAbort(Post("/IGeneralInvoiceRequest/SetDebitor", R + ",\"bstrEAN\":\"7601003000115\"}"), 408);
}

TEST_F(MethodDispatchTest, ManagerMethodsFilesAndPaths) {
    const long m = NewManager();
    const std::string M = "{\"pIRechnova\":" + H(m);
    ExpectAbort(Post("/IRechnova/PrintAdjust", "{\"pIRechnova\":" + H(m) + "}"), 412,
                "The given interface method [IRechnova::PrintAdjust] is NOOP in the rest environment");
    ExpectAbort(Post("/IRechnova/printsetup", M + ",\"bstrPrintTemplate\":\"x\"}"), 412);
    EXPECT_EQ(LinesWith(LogFile(), "IRechnova::printsetup(err=412 - ").size(), 1u);
    // The session log is the process's: no client changes it, whatever it sends.
    for (const std::string& values : {std::string(",\"lLogLevel\":0,\"lMaxSizeKB\":10,\"eDoArchive\":0,\"bstrArchiveDir\":\"\"}"),
                                      std::string("}")})
        ExpectAbort(Post("/IRechnova/SetLogSettings", M + values), 412,
                    "The given interface method [IRechnova::SetLogSettings] is NOOP in the rest environment");

    Reply settings = Post("/IRechnova/GetLogSettings", M + "}");
    EXPECT_EQ(settings.status, 200) << settings.text;
    EXPECT_TRUE(settings.body.has_field("pbstrArchiveDir"));
    EXPECT_TRUE(settings.body.has_field("peDoArchive"));

    // Paths on the server's machine only inside the working folder.
    const std::string outside = m_root + "/outside.xml";
    std::filesystem::copy_file(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", outside);
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + outside + "\"}"), 408);
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + WorkingFolder() + "../../outside.xml\"}"), 408);
    ExpectAbort(Post("/IRechnova/SetLogo", M + ",\"bstrBMPLogoFile\":\"/etc/passwd\",\"lMMWidth\":1,\"lMMHeigth\":1}"),
                408);
    std::filesystem::create_directories(WorkingFolder());
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    std::filesystem::create_symlink(outside, WorkingFolder() + "link.xml");
    ExpectAbort(Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + WorkingFolder() + "link.xml\"}"), 408);

    Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample);
    ASSERT_EQ(loaded.status, 200) << loaded.text;
    const std::string inside = WorkingFolder() + loaded.body.at("pbstrUploadedFile").as_string();
    const long request = loaded.body.at("pIGeneralInvoiceRequest").as_number().to_int64();
    const long result = loaded.body.at("pIGeneralInvoiceResult").as_number().to_int64();
    Reply again = Post("/IRechnova/LoadXML", M + ",\"bstrInputFile\":\"" + inside + "\"}");
    EXPECT_EQ(again.body.at("pIGeneralInvoiceRequest").as_number().to_int64(), request);
    EXPECT_EQ(again.body.at("pIGeneralInvoiceResult").as_number().to_int64(), result);
    EXPECT_EQ(RequestOf(m), request);

    Reply xml1 = Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    Reply xml2 = Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(xml1.status, 200) << xml1.text;
    EXPECT_EQ(xml1.body.at("pIGeneralInvoiceResult").as_number().to_int64(), result);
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
    EXPECT_EQ(employer.body.at("pIAddress").as_number().to_int64(), 0) << employer.text;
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
    EXPECT_EQ(printed.body.at("pIGeneralInvoiceResult").as_number().to_int64(), result);
    const std::string pdfPath = printed.body.at("pbstrPDFFile").as_string();
    ASSERT_EQ(pdfPath.rfind("/rechnovaServer450/files/", 0), 0u) << pdfPath;
    HttpReply pdf = Curl("GET", m_base + pdfPath.substr(std::string("/rechnovaServer450").size()));
    ASSERT_EQ(pdf.status, 200);
    WriteFileText(m_root + "/served.pdf", pdf.body);
    auto text = Shell("pdftotext " + ShellQuote(m_root + "/served.pdf") + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Rechnungs"), std::string::npos) << text.output;
    EXPECT_FALSE(std::filesystem::exists(m_root + "/mine.pdf"));

    // A web stamp named with a path prints with its file name; an "=" after the
    // argument list or the parser's own marks are refused alike whether a file
    // exists there or not.
    auto print = [&](const std::string& printTemplate) {
        return Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":" + value::string(printTemplate).serialize() +
                                            ",\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                                            "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
    };
    EXPECT_EQ(print("summary4patient(WEBSTAMP=/etc/stamp.bmp;)").status, 200);
    const Reply existing = print("summary4debitor(A=1)=/etc/passwd");
    const Reply missing = print("summary4debitor(A=1)=/nonexistent");
    ExpectAbort(existing, 408);
    ExpectAbort(missing, 408);
    EXPECT_EQ(existing.text, missing.text);
    ExpectAbort(print("summary4patient(A=x@@@y;)"), 408);
}

// A server path names only a file the server holds for the caller: another
// client's upload or output, a file no call made and a missing name are refused
// alike on every parameter that names a file, and on the upload's choice of
// parameter; the owner's own names serve.
TEST_F(MethodDispatchTest, ServerPathsNameOnlyTheCallersOwnFiles) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const long a = NewManager();
    const Reply upload = Upload("/IRechnova/LoadXML?pIRechnova=" + H(a) + "&bstrInputFile=in.xml", sample);
    ASSERT_EQ(upload.status, 200) << upload.text;
    const std::string uploadA = upload.body.at("pbstrUploadedFile").as_string();
    const Reply xml = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(a) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(xml.status, 200) << xml.text;
    const std::string output = xml.body.at("pbstrOutputFile").as_string();
    const std::string outputA = output.substr(output.rfind('/') + 1);
    std::filesystem::copy_file(sample, WorkingFolder() + "placed.xml");  // in the folder, made by no call

    // Peer B (127.0.0.2) and its own manager.
    const std::string from2 = "--interface 127.0.0.2";
    auto send2 = [&](const std::string& verb, const std::string& path, const std::string& json,
                     const std::string& type = "application/json", const std::string& file = "") {
        std::string body = file;
        if (body.empty() && !json.empty()) {
            body = m_root + "/body" + std::to_string(++m_bodies);
            WriteFileText(body, json);
        }
        const HttpReply http = Curl(verb, m_base + path, json.empty() && file.empty() ? "" : type, body, from2);
        Reply reply{http.status, {}, http.body};
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    };
    const long b = Handle(send2("GET", "/IRechnova/GetCreateRechnova", ""), "pIRechnova");
    const long rb = Handle(send2("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + H(b), ""),
                           "pIGeneralInvoiceRequest");
    const std::string B = "{\"pIRechnova\":" + H(b);
    const std::string RB = "{\"pIGeneralInvoiceRequest\":" + H(rb);
    struct Road {
        const char* method;
        std::function<std::string(const std::string&)> json;
    };
    const Road roads[] = {
        {"IRechnova::LoadXML", [&](const std::string& f) { return B + ",\"bstrInputFile\":\"" + f + "\"}"; }},
        {"IGeneralInvoiceRequest::AddDocument",
         [&](const std::string& f) {
             return RB + ",\"eIsURL\":0,\"bstrSource\":\"" + f + "\",\"bstrTitle\":\"t\",\"bstrMimeType\":\"application/pdf\"}";
         }},
        {"IRechnova::SetLogo",
         [&](const std::string& f) { return B + ",\"bstrBMPLogoFile\":\"" + f + "\",\"lMMWidth\":1,\"lMMHeigth\":1}"; }},
        {"IGeneralInvoiceRequest::SetTransport",
         [&](const std::string& f) {
             return RB + ",\"bstrFromEAN\":\"7601000000016\",\"bstrFromPFXFile\":\"" + f +
                    "\",\"bstrFromPFXPassword\":\"\",\"bstrViaEAN\":\"\",\"bstrToEAN\":\"7601003000115\",\"bstrToBinDERFile\":\"\"}";
         }},
        {"IGeneralInvoiceRequest::SetTransport",
         [&](const std::string& f) {
             return RB + ",\"bstrFromEAN\":\"7601000000016\",\"bstrFromPFXFile\":\"\",\"bstrFromPFXPassword\":\"\","
                         "\"bstrViaEAN\":\"\",\"bstrToEAN\":\"7601003000115\",\"bstrToBinDERFile\":\"" + f + "\"}";
         }},
    };
    const std::string names[] = {uploadA, WorkingFolder() + uploadA, outputA, "placed.xml", "missing.xml"};
    for (const Road& road : roads) {
        const std::string method(road.method);
        const std::string path = "/" + method.substr(0, method.find(':')) + "/" + method.substr(method.find(':') + 2);
        std::string firstText;
        for (const std::string& name : names) {
            SCOPED_TRACE(method + " " + name);
            const Reply refused = send2("POST", path, road.json(name));
            ExpectAbort(refused, 408);
            const std::string text = refused.body.at("pbstrAbort").as_string();
            EXPECT_NE(text.find("is not valid: it must name a file uploaded to this server"), std::string::npos) << text;
            // The same answer whether the name is a file of someone else's or nothing.
            if (firstText.empty()) firstText = text;
            EXPECT_EQ(text, firstText);
        }
    }
    // An upload whose query names A's stored file takes that parameter as its own
    // (for B the name is no stored file), as for a name nobody has.
    for (const std::string& name : {uploadA, std::string("missing.xml")}) {
        const Reply taken = send2("POST", "/IRechnova/LoadXML?pIRechnova=" + H(b) + "&bstrInputFile=" + name, "",
                                  "application/octet-stream", sample);
        EXPECT_EQ(taken.status, 200) << name << taken.text;
    }
    // A's own names serve A.
    for (const std::string& name : {uploadA, outputA})
        EXPECT_EQ(Post("/IRechnova/LoadXML", "{\"pIRechnova\":" + H(a) + ",\"bstrInputFile\":\"" + name + "\"}").status,
                  200)
            << name;
}

// Whole numbers are read from the text sent, never through a double: a fraction
// that a double of a 53-bit handle would lose is refused naming the parameter,
// in a body and in a query; a whole number in any spelling serves.
TEST_F(MethodDispatchTest, WholeNumbersAreReadFromTheirText) {
    const long m = NewManager();
    const std::string h = H(m);
    struct Case {
        std::string json;   // a POST body of GetLogSettings, or empty
        std::string query;  // a GET of GetModus, or empty
        int status;
        const char* named;  // the parameter the refusal names
    };
    const Case cases[] = {
        {"{\"pIRechnova\":" + h + ".000000001}", "", 407, "pIRechnova"},
        {"{\"pIRechnova\":" + h + ".5}", "", 407, "pIRechnova"},
        {"{\"pIRechnova\":" + h + "0000001e-7}", "", 407, "pIRechnova"},
        {"{\"pIRechnova\":" + h + ".000e0}", "", 200, nullptr},
        {"{\"pIRechnova\":" + h + "0e-1}", "", 200, nullptr},
        {"{\"pIRechnova\":\"" + h + ".000000001\"}", "", 407, "pIRechnova"},
        {"", "pIRechnova=" + h + ".000000001", 407, "pIRechnova"},
        {"", "pIRechnova=" + h + ".0", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json + c.query);
        const Reply reply = c.json.empty() ? Send("GET", "/IRechnova/GetModus?" + c.query)
                                           : Post("/IRechnova/GetLogSettings", c.json);
        if (c.status == 200) {
            EXPECT_EQ(reply.status, 200) << reply.text;
            continue;
        }
        ExpectAbort(reply, c.status);
        EXPECT_NE(reply.text.find(std::string(c.named) + ": "), std::string::npos) << reply.text;
    }
    // A long and an enumeration of a method follow the same rule.
    for (const char* json : {",\"lGenerationAttributes\":0.0000000001,\"plTimestamp\":0}",
                             ",\"lGenerationAttributes\":0,\"plTimestamp\":1e-300}"}) {
        const Reply reply = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + h + json);
        ExpectAbort(reply, 407);
    }
}

// Values are taken as sent or refused naming the parameter and why: a print
// preview outside its enumeration, a print template as a number or one the
// parser refuses, a creation refused for its argument, a text that is no UTF-8.
TEST_F(MethodDispatchTest, RefusedValuesNameTheirParameterAndWhy) {
    const long m = NewManager();
    const long r = RequestOf(m);
    auto print = [&](const std::string& templateJson, const std::string& preview) {
        return Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) + ",\"bstrPrintTemplate\":" + templateJson +
                                            ",\"lGenerationAttributes\":0,\"ePrintPreview\":" + preview +
                                            ",\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
    };
    struct Case {
        const char* what;
        std::function<Reply()> send;
        int abortCode;
        std::string text;  // a part of the refusal's text
    };
    const Case cases[] = {
        {"a preview by its name", [&] { return print("\"summary\"", "\"enNo\""); }, 408,
         "The variable [ePrintPreview] of [IRechnova::Print] is not valid: a number of its enumeration expected, got "
         "'enNo'"},
        {"a preview outside the enumeration", [&] { return print("\"summary\"", "77"); }, 407,
         "ePrintPreview: 0 (enNo) or 1 (enYes) expected, got '77'"},
        {"a template as a number of too many digits", [&] { return print("0.12345678901234567", "0"); }, 407,
         "bstrPrintTemplate: a text"},
        {"a template the parser refuses", [&] { return print("\"summary=x\"", "0"); }, 408,
         "The variable [bstrPrintTemplate] of [IRechnova::Print] is not valid: an '=' stands outside its argument "
         "list"},
        {"a template with a refused argument", [&] { return print("\"summary(LOGO=/etc/x.bmp;)\"", "0"); }, 408,
         "is not valid: its argument LOGO is not taken here"},
        {"a creation refused for its argument",
         [&] {
             return Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?pIGeneralInvoiceRequest=" + H(r) +
                                    "&bstrTariffType=abc");
         },
         407, "bstrTariffType: refused, got 'abc'"},
        {"a query text that is no UTF-8",
         [&] {
             return Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?pIGeneralInvoiceRequest=" + H(r) +
                                    "&bstrTariffType=%FF");
         },
         409, "bstrTariffType (a text that is no well-formed UTF-8)"},
        {"a body text holding NUL",
         [&] { return Post("/IRechnova/GetLogSettings", "{\"pIRechnova\":" + H(m) + ",\"bstrX\":\"a\\u0000b\"}"); },
         409, "bstrX (a text that is no well-formed UTF-8, or holds NUL)"},
        // A query's names and texts as a body's: a NUL is refused, never cut nor taken for the server's own.
        {"a query text holding NUL",
         [&] {
             return Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?pIGeneralInvoiceRequest=" + H(r) +
                                    "&bstrTariffType=001%00x");
         },
         409, "bstrTariffType (a text that is no well-formed UTF-8, or holds NUL)"},
        {"a query name opening with NUL",
         [&] { return Send("GET", "/IRechnova/GetModuleLanguage?pIRechnova=" + H(m) + "&%00pIRechnova=1"); }, 409,
         "can not be decoded"},
        {"an upload's query name opening with NUL",
         [&] {
             WriteFileText(m_root + "/nul.xml", "<x/>");
             return Upload("/IGeneralInvoiceRequest/LoadXML?pIGeneralInvoiceRequest=" + H(r) +
                               "&bstrInputFile=a.xml&%00bstrInputFile=b.xml",
                           m_root + "/nul.xml");
         },
         409, "can not be decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = c.send();
        ExpectAbort(reply, c.abortCode);
        EXPECT_NE(reply.text.find(c.text), std::string::npos) << reply.text;
    }
}

// What the server keeps for its clients is bounded: managers in total and per
// client address, refused with a clear error while the server goes on.
TEST_F(MethodDispatchTest, ManagersAreBoundedInTotalAndPerClient) {
    Restart("MaxManagers=30\r\nMaxManagersPerClient=20\r\n");
    std::string config;
    for (int i = 0; i < 20000; ++i) config += "url = \"" + m_base + "/IRechnova/GetCreateRechnova\"\noutput = \"/dev/null\"\n";
    WriteFileText(m_root + "/many.curl", config);
    const auto codes = test::Capture("curl -s --noproxy '*' -w '%{http_code}\\n' -K " + ShellQuote(m_root + "/many.curl"), false);
    size_t created = 0, refused = 0;
    std::istringstream lines(codes.output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "200") ++created;
        if (line == "400") ++refused;
    }
    EXPECT_EQ(created, 20u);
    EXPECT_EQ(refused, 19980u);
    ExpectAbort(Send("GET", "/IRechnova/GetCreateRechnova"), 414,
                "The main interface instance [IRechnova] could not be created: the limit of 20 instances of this client "
                "is reached - destroy unused instances first");

    // Another client address has room until the server's bound.
    auto createFrom2 = [&] {
        const HttpReply http = Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", "--interface 127.0.0.2");
        Reply reply;
        reply.status = http.status;
        reply.text = http.body;
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    };
    std::vector<long> other;
    for (int i = 0; i < 10; ++i) other.push_back(Handle(createFrom2(), "pIRechnova"));
    ExpectAbort(createFrom2(), 414,
                "The main interface instance [IRechnova] could not be created: the limit of 30 instances of the server "
                "is reached - destroy unused instances first");
    // A release by its client makes room again; the server serves on.
    const std::string from2 = "--interface 127.0.0.2";
    const std::string destroy = m_root + "/destroy.json";
    WriteFileText(destroy, "{\"pIRechnova\":" + H(other[0]) + "}");
    EXPECT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json", destroy, from2).status, 200);
    EXPECT_NE(Handle(createFrom2(), "pIRechnova"), 0);
    ExpectAbort(Send("GET", "/IRechnova/GetCreateRechnova"), 414);
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + H(other[1]), "", "", from2).status, 200);
}

// Under a low open-file limit managers keep at most half the connection cap
// (MaxManagers is taken down at the start, with a log line): a client at that
// bound still has room for connections, uploads and downloads.
TEST_F(MethodDispatchTest, ManagersKeepHalfTheDescriptorsAtMost) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 256;  // a cap of 128 connections: 64 managers at most
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    Restart("MaxManagers=5000\r\nMaxManagersPerClient=5000\r\n");
    EXPECT_EQ(LinesWith(LogFile(), "**** MaxManagers=5000 and MaxManagersPerClient=5000 are taken as 64 and 32: half "
                                   "of the server's 128 connections (the open-file limit less 128) and of a client's 64")
                  .size(),
              1u);
    std::vector<long> managers;
    for (int i = 0; i < 32; ++i) {
        const Reply created = Send("GET", "/IRechnova/GetCreateRechnova");
        ASSERT_EQ(created.status, 200) << i << created.text;
        managers.push_back(created.body.at("pIRechnova").as_number().to_int64());
    }
    ExpectAbort(Send("GET", "/IRechnova/GetCreateRechnova"), 414,
                "The main interface instance [IRechnova] could not be created: the limit of 32 instances of this client "
                "is reached - destroy unused instances first");
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", "--interface 127.0.0.2").status, 200) << i;
    const HttpReply full = Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", "--interface 127.0.0.3");
    EXPECT_NE(full.body.find("the limit of 64 instances of the server"), std::string::npos) << full.body;
    // Connections, an upload and its download keep their room.
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(managers[0]) + "&bstrInputFile=in.xml", sample).status, 200);
    const Reply xml = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(managers[0]) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(xml.status, 200) << xml.text;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Send("GET", "/IRechnova/GetModus?pIRechnova=" + H(managers[static_cast<size_t>(i)])).status, 200);
    for (long m : managers) Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}");
}

// The regular files of the working folder.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
}

// A file that names a version older than 4.30 over a later version's transport is refused in the
// module language, as in process: the version it names, its transport's sender and the versions to
// name, by the client's own file name and no folder of the server.
TEST_F(MethodDispatchTest, AFileNamingAnOlderVersionIsRefusedInTheModuleLanguage) {
    std::string text = ReadFileText(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml");
    const size_t at = text.find("generalInvoiceRequest_450.xsd");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 29, "generalInvoiceRequest_410.xsd");
    const std::string file = m_root + "/old.xml";
    WriteFileText(file, text);
    const long m = NewManager();
    ASSERT_EQ(Send("PUT", "/IRechnova/PutModuleLanguage", "{\"pIRechnova\":" + H(m) + ",\"eLanguage\":3}").status, 200);
    const Reply refused = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=old.xml", file);
    ExpectAbort(refused, 501 + 513);
    ASSERT_TRUE(refused.body.is_object()) << refused.text;
    const std::string abort = refused.body.at("pbstrAbort").as_string();
    const std::string end =
        " non viene letto come file XML generalInvoiceRequest: Il file indica la versione 4.10, ma il suo mittente "
        "figura in <transport from=\"2000000000002\"> come dalla 4.30. Indicate in xsi:schemaLocation la versione "
        "del file: generalInvoiceRequest_450.xsd, _440 o _430.)!";
    ASSERT_GE(abort.size(), end.size()) << abort;
    EXPECT_EQ(abort.substr(abort.size() - end.size()), end);
    EXPECT_EQ(abort.find(WorkDir()), std::string::npos) << abort;
    // Asked for afterwards, the manager's abort text is the reply's, with no folder of the server.
    const Reply asked = Post("/IRechnova/GetAbortInfo", "{\"pIRechnova\":" + H(m) + "}");
    ASSERT_EQ(asked.status, 200) << asked.text;
    EXPECT_EQ(asked.body.at("pbstrAbort").as_string(), abort);
}

// Uploads and outputs belong to the manager whose call made them: bounded in
// total and, once their client destroyed the manager, removed when fetched; an
// upload that no call took is removed.
TEST_F(MethodDispatchTest, ManagersFilesAreBoundedAndGoWithTheirManager) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const std::string printBody = ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,"
                                  "\"ePrintPreview\":0,\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\","
                                  "\"plTimestamp\":0}";
    const long m = NewManager();
    const std::string M = "{\"pIRechnova\":" + H(m);
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
    ASSERT_EQ(Post("/IRechnova/Print", M + printBody).status, 200);
    ASSERT_EQ(Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}").status, 200);
    EXPECT_EQ(FilesIn(WorkingFolder()).size(), 3u);
    // A junk upload's error names no folder of the server.
    const std::string junk = m_root + "/junk.xml";
    WriteFileText(junk, "no XML at all");
    const long other = NewManager();
    const Reply refused = Upload("/IRechnova/LoadXML?pIRechnova=" + H(other) + "&bstrInputFile=junk.xml", junk);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.text.find(WorkDir()), std::string::npos) << refused.text;
    // An upload to an unknown manager is not kept.
    EXPECT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=12345&bstrInputFile=in.xml", sample).status, 400);
    EXPECT_EQ(FilesIn(WorkingFolder()).size(), 4u);
    EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}").status, 200);
    EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(other) + "}").status, 200);
    // Destroyed by their client, the managers' uploads go at once; the files
    // their calls made (the PDF, the XML copy) stay until fetched, once each.
    const std::vector<std::string> left = FilesIn(WorkingFolder());
    EXPECT_EQ(left.size(), 2u);
    for (const std::string& name : left) EXPECT_EQ(Curl("GET", m_base + "/files/" + name).status, 200) << name;
    EXPECT_TRUE(FilesIn(WorkingFolder()).empty());

    // A client's share (half the bound) has room for one upload and its LoadXML's
    // hold (the file's size) only: the print's PDF and a second upload are
    // refused and removed, and the refusal names what holds the share.
    const auto size = std::filesystem::file_size(sample);
    Restart("MaxWorkingFolderBytes=" + std::to_string(4 * size) + "\r\n");
    const long small = NewManager();
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(small) + "&bstrInputFile=in.xml", sample).status, 200);
    const int64_t core = m_handler->Objects().OutputFiles().CoreBytesOf(small);
    // A call that the whole limit cannot take: the refusal begins with the
    // limit, names the call and its need, and does not advise destroying
    // instances, which would not make it fit.
    ExpectAbort(Post("/IRechnova/Print", "{\"pIRechnova\":" + H(small) + printBody), 415,
                "The files of the working folder exceed the limit of " + std::to_string(4 * size) +
                    " bytes: [IRechnova::Print] needs 2097152 bytes, this client holds " + std::to_string(size + core) +
                    " bytes (1 file of its live instances, " + std::to_string(size) + " bytes" +
                    (core ? "; " + std::to_string(core) + " bytes in its instances' core folders" : "") +
                    ") and other clients hold 0 bytes");
    ExpectAbort(Upload("/IRechnova/LoadXML?pIRechnova=" + H(small) + "&bstrInputFile=in.xml", sample), 415);
    EXPECT_EQ(FilesIn(WorkingFolder()).size(), 1u);

    // A stop releases every manager with its files.
    m_handler->Shutdown();
    EXPECT_TRUE(FilesIn(WorkingFolder()).empty());
}

// GetXML again and again past a small bound: the core's copy of each goes once
// its download copy is made or refused, so the manager's files on disk (the
// REST folder and its core folder) stay within the bound, and a 415 adds no file.
TEST_F(MethodDispatchTest, RepeatedGetXmlLeavesNoCopyInTheCoreFolder) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const auto bytesIn = [](const std::string& folder) {
        uintmax_t total = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += entry.file_size();
        return total;
    };
    const auto filesIn = [](const std::string& folder) {
        return std::distance(std::filesystem::recursive_directory_iterator(folder), {});
    };
    const auto size = std::filesystem::file_size(sample);
    const uintmax_t bound = size * 4;
    Restart("MaxWorkingFolderBytes=" + std::to_string(bound) + "\r\n");
    const long m = NewManager();
    const std::string core = m_handler->Objects().CoreFolderOf(m);
    ASSERT_FALSE(core.empty());
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
    const auto coreFiles = filesIn(core);
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Reply reply = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
        if (reply.status == 400) {
            ExpectAbort(reply, 415);
            ++refused;
        } else {
            EXPECT_EQ(reply.status, 200) << reply.text;
        }
        EXPECT_EQ(filesIn(core), coreFiles);
        EXPECT_LE(bytesIn(WorkingFolder()) + bytesIn(core), bound);
    }
    EXPECT_GT(refused, 0);
}

// The bound covers everything a manager's calls leave on disk: the documents
// AddDocument stages in the core's folder (measured after each call, the next
// call refused while over) and a GetXML output (charged by its size before it
// lands in the working folder: refused 415 with no copy left).
TEST_F(MethodDispatchTest, EverythingAManagersCallsLeaveCountsTowardTheBound) {
    const auto bytesIn = [](const std::string& folder) {
        uintmax_t total = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += entry.file_size();
        return total;
    };
    const auto namesIn = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) names.push_back(entry.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string scan = m_root + "/scan.pdf";
    WriteFileText(scan, "%PDF-1.4\n" + std::string(10000, 'x'));
    // The client's share: half the bound.
    const uintmax_t share = 50000;
    Restart("MaxWorkingFolderBytes=" + std::to_string(2 * share) + "\r\n");
    long m = NewManager();
    std::string core = m_handler->Objects().CoreFolderOf(m);
    ASSERT_FALSE(core.empty());
    const auto addDocument = [&](long manager) {
        return Upload("/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + H(RequestOf(manager)) +
                          "&eIsURL=0&bstrSource=scan.pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
                      scan);
    };
    uintmax_t oneCall = 0;
    int added = 0;
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const uintmax_t before = bytesIn(WorkingFolder()) + bytesIn(core);
        const Reply reply = addDocument(m);
        const uintmax_t after = bytesIn(WorkingFolder()) + bytesIn(core);
        if (reply.status == 200) {
            EXPECT_EQ(refused, 0) << "a call served after one was refused";
            ++added;
            oneCall = std::max(oneCall, after - before);
        } else {
            ExpectAbort(reply, 415);
            ++refused;
            EXPECT_EQ(after, before);  // a refused call leaves nothing
        }
        EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(), static_cast<int64_t>(after));
    }
    EXPECT_GT(added, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(oneCall, 2 * std::filesystem::file_size(scan));  // the staged copy and its base64 text
    EXPECT_LE(bytesIn(WorkingFolder()) + bytesIn(core), share + oneCall);
    // Destroyed, the manager's charge goes with its folder: a new one is served.
    EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}").status, 200);
    EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(), 0);
    EXPECT_EQ(addDocument(NewManager()).status, 200);

    // GetXML: its output's size learnt under a wide bound, then a share that
    // leaves room for half of it.
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const std::string getXml = ",\"lGenerationAttributes\":0,\"plTimestamp\":0}";
    int64_t loaded = 0;
    int64_t output = 0;
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "fits" : "does not fit");
        // Not fitting: a share with room for half the output, and for the upload and
        // LoadXML's hold (its file's size).
        const int64_t tight = std::max<int64_t>(loaded + output / 2, static_cast<int64_t>(std::filesystem::file_size(sample) * 2));
        Restart("MaxWorkingFolderBytes=" + std::to_string(fits ? 100000000 : 2 * tight) + "\r\n");
        m = NewManager();
        core = m_handler->Objects().CoreFolderOf(m);
        ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
        EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(),
                  static_cast<int64_t>(bytesIn(WorkingFolder()) + bytesIn(core)));
        const std::vector<std::string> files = namesIn(WorkingFolder());
        const std::vector<std::string> coreFiles = namesIn(core);
        if (fits) loaded = m_handler->Objects().OutputFiles().TotalBytes();
        EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(), loaded);
        const Reply reply = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + getXml);
        if (fits) {
            ASSERT_EQ(reply.status, 200) << reply.text;
            output = m_handler->Objects().OutputFiles().TotalBytes() - loaded;
            EXPECT_GT(output, 1000);
            EXPECT_EQ(namesIn(WorkingFolder()).size(), files.size() + 1);  // the output moved in, no copy beside it
        } else {
            ExpectAbort(reply, 415);
            EXPECT_EQ(namesIn(WorkingFolder()), files);  // no partial copy
            EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(), loaded);
        }
        EXPECT_EQ(namesIn(core), coreFiles);  // the core's own output does not stay
    }
}

// A call that lets the core write holds an estimate of its growth against the
// bound before it runs: one that does not fit is refused 415 before the core
// writes a byte (the working folder and the core's folder as they were), though
// the files were under the bound when it came.
TEST_F(MethodDispatchTest, CoreWritingCallsHoldTheirGrowthBeforeTheyRun) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(sample));
    const std::string scan = m_root + "/scan.pdf";
    WriteFileText(scan, "%PDF-1.4\n" + std::string(10000, 'x'));
    const auto bytesIn = [](const std::string& folder) {
        uintmax_t total = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += entry.file_size();
        return total;
    };
    // The client's share (half the bound) is the loaded invoice's files and
    // `room` more (LoadXML: the upload's size and `room` more, the invoice not
    // loaded before).
    struct Case {
        const char* what;
        int64_t room;
        std::function<Reply(long, const std::string&)> call;  // the manager, its upload's stored name
    };
    const std::string print = ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,"
                              "\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}";
    const Case cases[] = {
        {"LoadXML (its file's size)", size - 1,
         [&](long m, const std::string&) {
             return Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample);
         }},
        {"AddDocument (three times the document)", 10100 + 10000,
         [&](long m, const std::string&) {
             return Upload("/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + H(RequestOf(m)) +
                               "&eIsURL=0&bstrSource=scan.pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
                           scan);
         }},
        {"Print (its page budget)", 1024 * 1024,
         [&](long m, const std::string&) { return Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) + print); }},
        {"GetXML (its output)", 15 * 1024 + 512,
         [&](long m, const std::string&) {
             return Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
         }},
    };
    int64_t loaded = 0;
    {
        // What a loaded invoice holds, under a wide bound.
        const long m = NewManager();
        ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
        loaded = m_handler->Objects().OutputFiles().TotalBytes();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool loads = std::string(c.what).rfind("LoadXML", 0) == 0;
        Restart("MaxWorkingFolderBytes=" + std::to_string(2 * ((loads ? size : loaded) + c.room)) + "\r\n");
        const long m = NewManager();
        if (!loads) {
            const Reply stored = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample);
            ASSERT_EQ(stored.status, 200) << stored.text;
        }
        const std::string core = m_handler->Objects().CoreFolderOf(m);
        const uintmax_t before = bytesIn(core);
        const std::vector<std::string> files = FilesIn(WorkingFolder());
        ExpectAbort(c.call(m, ""), 415);
        EXPECT_EQ(bytesIn(core), before);
        EXPECT_EQ(FilesIn(WorkingFolder()), files);
    }
}

// Every byte a client's calls leave counts against its share, half the
// bound, until the client has it: one that runs the usual flow (upload,
// LoadXML, GetXML, download, destroy) is served every time, however far its
// outputs together pass its share, and holds nothing after each round; one
// that destroys its managers without downloading holds the files kept for
// it, until its share is used up; it is then told what holds it (no instance
// to destroy), while another client is still served within its own share.
TEST_F(MethodDispatchTest, EachClientHoldsAtMostHalfTheFolderBound) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const int64_t bound = 160000;
    Restart("MaxWorkingFolderBytes=" + std::to_string(bound) + "\r\n");
    const std::string getXml = ",\"lGenerationAttributes\":0,\"plTimestamp\":0}";
    auto& files = m_handler->Objects().OutputFiles();
    // One round of the usual flow: upload, GetXML, download (or not), destroy.
    int64_t outputs = 0;  // the bytes of the outputs served so far
    const auto round = [&](const std::string& from, bool downloads) {
        m_from = from;
        const long m = NewManager();
        Reply reply = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample);
        if (reply.status == 200) reply = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + getXml);
        if (reply.status == 200 && downloads)
            outputs += static_cast<int64_t>(
                std::filesystem::file_size(Download(reply.body.at("pbstrOutputFile").as_string(), "out.xml")));
        EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}").status, 200);
        m_from.clear();
        return reply;
    };
    struct Case {
        const char* client;
        const char* from;
        bool downloads;
        int rounds;  // served before the refusal (-1: any number, at least one; 0: every one)
    };
    const Case cases[] = {
        {"a client that downloads its outputs, past twice its share", "", true, 0},
        {"a client that leaves them, until its share is used up", "127.0.0.3", false, -1},
        {"another client, within its own share", "127.0.0.2", true, 1},
    };
    Reply refused;
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        served = 0;
        outputs = 0;
        for (int i = 0; c.rounds == 0 ? outputs <= bound && i < 100 : i < (c.rounds < 0 ? 40 : c.rounds); ++i) {
            const Reply reply = round(c.from, c.downloads);
            if (reply.status != 200) {
                refused = reply;
                break;
            }
            ++served;
            if (c.rounds < 0) {
                EXPECT_LE(files.TotalBytes(), bound / 2) << "past the client's share";
            }
            if (c.downloads) {
                EXPECT_NE(files.Refusal(c.from).find("this client holds 0 bytes (nothing)"), std::string::npos)
                    << files.Refusal(c.from);
            }
        }
        if (c.rounds == 0) {
            EXPECT_GT(outputs, bound) << "the outputs served never passed twice the share";
        }
        if (c.rounds < 0) {
            EXPECT_GT(served, 1);
            ExpectAbort(refused, 415);
            const std::string text = refused.text;
            EXPECT_NE(text.find("exceed this client's share of " + std::to_string(bound / 2) +
                                " bytes (half of what other clients leave free of the limit of " +
                                std::to_string(bound) + " bytes; they hold 0 bytes): [IRechnova::"),
                      std::string::npos)
                << text;
            const std::string kept = std::to_string(served) + " files of destroyed instances not yet downloaded, kept until downloaded or ";
            EXPECT_NE(text.find(kept), std::string::npos) << text;
            // Its last manager destroyed, it has no instance: a new one's upload
            // (as large as the share) is refused at its header, and no instance
            // is named to destroy.
            const std::string large = m_root + "/large.xml";
            WriteFileText(large, std::string(bound / 2, 'x'));
            m_from = c.from;
            const Reply upload = Upload("/IRechnova/LoadXML?pIRechnova=" + H(NewManager()) + "&bstrInputFile=in.xml", large);
            m_from.clear();
            ExpectAbort(upload, 415);
            EXPECT_NE(upload.text.find(kept), std::string::npos) << upload.text;
            EXPECT_EQ(upload.text.find("destroy unused instances"), std::string::npos) << upload.text;
        } else {
            EXPECT_EQ(refused.status, 0) << refused.text;  // no refusal
        }
        refused = Reply{};
    }
}

// Noisy clients never deny a quiet one: each client holds at most half of
// what the others leave free, so with k noisy identities that take what they
// may (round after round, 1 MiB uploads) a fresh identity's LoadXML, Print and
// GetXML are served; every row ends with nothing held.
TEST_F(MethodDispatchTest, NoisyClientsLeaveAQuietOneItsCalls) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const std::string junk = m_root + "/junk.xml";
    WriteFileText(junk, std::string(1024 * 1024, 'x'));
    const int64_t bound = 24LL * 1024 * 1024;
    Restart("MaxWorkingFolderBytes=" + std::to_string(bound) + "\r\n");
    CRestFiles& files = m_handler->Objects().OutputFiles();
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(std::to_string(k) + " noisy identities");
        std::vector<std::string> noisy;
        std::vector<long> managers;
        for (int c = 0; c < k; ++c) {
            noisy.push_back("127.0.0." + std::to_string(2 + c));
            m_from = noisy.back();
            managers.push_back(NewManager());
        }
        // Round after round each noisy client uploads what its share takes.
        for (bool grew = true; grew;) {
            grew = false;
            for (int c = 0; c < k; ++c) {
                m_from = noisy[c];
                const Reply up = Upload("/IRechnova/LoadXML?pIRechnova=" + H(managers[c]) + "&bstrInputFile=in.xml", junk);
                if (up.body.is_object() && up.body.has_field("abortCode") && up.body.at("abortCode").as_integer() == 415)
                    continue;
                grew = true;
            }
        }
        // Each took its share but for the hold of its last call (1 MiB).
        EXPECT_GE(files.TotalBytes(), bound / (k + 1) * k - k * 1024 * 1024) << "the noisy clients took their shares";
        // A fresh identity is served.
        ExpectQuietCallsServed("127.0.0.9", sample);
        // Nothing held once every manager is released.
        m_handler->Objects().ReleaseIdle(true);
        EXPECT_EQ(files.TotalBytes(), 0);
        EXPECT_EQ(files.Count(), 0u);
    }
}

// The room of a fresh identity does not depend on the order in which heavy
// ones came: k = 1 to 8 heavy identities take what they may, one after the
// other or round after round (1 MiB held for an upload in progress each
// time, as a body that comes slowly holds it), and the fresh identity's
// LoadXML, Print and GetXML through the server are answered 200; every row
// ends with nothing held.
TEST_F(MethodDispatchTest, AFreshClientsRoomDoesNotDependOnTheOrderOfHeavyOnes) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const int64_t bound = 256LL * 1024 * 1024;
    Restart("MaxWorkingFolderBytes=" + std::to_string(bound) + "\r\n");
    CRestFiles& files = m_handler->Objects().OutputFiles();
    const std::string folder = WorkingFolder();
    for (const bool inTurn : {true, false}) {
        for (int k = 1; k <= 8; ++k) {
            SCOPED_TRACE(std::to_string(k) + (inTurn ? " heavy identities in turn" : " heavy identities at once"));
            int serial = 0;
            const auto take = [&](int c) {
                return files.Reserve(folder + "heavy" + std::to_string(++serial) + ".xml", 1024 * 1024,
                                     "127.0.1." + std::to_string(c));
            };
            test::FillHeavyClients(k, inTurn, take);
            ExpectQuietCallsServed("127.0.2.1", sample);
            files.RemoveReserved();
            m_handler->Objects().ReleaseIdle(true);
            EXPECT_EQ(files.TotalBytes(), 0);
            EXPECT_EQ(files.Count(), 0u);
            EXPECT_EQ(files.ShareBytes("127.0.2.1"), bound / 2);
        }
    }
}

// Download paths are the path of the endpoint the listener serves, taken at
// the start: a settings file moved away, or its Endpoint edited for the next
// start, changes no path a call answers, and each path downloads.
TEST_F(MethodDispatchTest, DownloadPathsAreTheListenersEndpoint) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const long m = NewManager();
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
    const std::string M = "{\"pIRechnova\":" + H(m);
    const struct {
        const char* what;
        std::function<void()> change;
    } settings[] = {
        {"the settings file moved away", [&] { std::filesystem::rename(IniFile(), m_root + "/moved.ini"); }},
        {"its Endpoint edited for the next start", [&] {
             WriteFileText(IniFile(), "[Settings]\r\nEndpoint=http://127.0.0.1:1/elsewhere\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                          WorkDir() + "\r\n");
         }},
    };
    const struct {
        const char* method;
        std::string json;
        const char* key;
    } calls[] = {
        {"/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}", "pbstrOutputFile"},
        {"/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,"
                                 "\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}",
         "pbstrPDFFile"},
    };
    for (const auto& setting : settings) {
        setting.change();
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(setting.what) + ", " + call.method);
            const Reply reply = Post(call.method, call.json);
            ASSERT_EQ(reply.status, 200) << reply.text;
            const std::string path = reply.body.at(call.key).as_string();
            EXPECT_EQ(path.rfind("/rechnovaServer450/files/", 0), 0u) << path;
            Download(path, "out");
        }
    }
}

// A call whose core folder grew beyond what it held is logged with the call,
// its manager and both sizes (here a file lay in the folder unmeasured), and
// its hold ends: the client then holds what is on disk, nothing more.
TEST_F(MethodDispatchTest, AGrowthBeyondTheHoldIsLogged) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(sample));
    const long m = NewManager();
    const std::string core = m_handler->Objects().CoreFolderOf(m);
    ASSERT_FALSE(core.empty());
    WriteFileText(core + "/left.bin", std::string(static_cast<size_t>(2 * size), 'x'));
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
    const int64_t grown = m_handler->Objects().OutputFiles().CoreBytesOf(m);
    EXPECT_GE(grown, 2 * size);
    EXPECT_EQ(LinesWith(LogFile(), "**** CAUTION IRechnova::LoadXML of manager " + H(m) + " added " + std::to_string(grown) +
                                       " bytes to its core folder, more than the " + std::to_string(size) +
                                       " bytes held for it")
                  .size(),
              1u);
    EXPECT_EQ(m_handler->Objects().OutputFiles().TotalBytes(), size + grown);
    const std::string held = m_handler->Objects().OutputFiles().Refusal("127.0.0.1");
    EXPECT_EQ(held.find("held for its uploads and calls running"), std::string::npos) << held;
}

// Every road a client's bytes take ends with nothing held: a cut upload (a
// declared length or chunks), one refused at its header, one whose call is
// refused, and the usual flow, whose downloaded outputs go with their manager.
// Each road from a peer of its own; the limit and every client's share are
// back to nothing after each.
TEST_F(MethodDispatchTest, EveryRoadEndsWithNothingHeld) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const int64_t share = 3 * 1024 * 1024;  // room for an upload, its LoadXML and a print's page budget
    Restart("MaxWorkingFolderBytes=" + std::to_string(2 * share) + "\r\nMaxUploadBytes=" + std::to_string(4 * share) +
            "\r\n");
    const int port = std::stoi(m_base.substr(m_base.rfind(':') + 1));
    const std::string big = m_root + "/big.xml";
    WriteFileText(big, std::string(static_cast<size_t>(share / 2 + 1), 'x'));
    const std::string getXml = ",\"lGenerationAttributes\":0,\"plTimestamp\":0}";
    const std::string print = ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,"
                              "\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}";
    // A body that stops halfway: the header, part of the body, then the connection ends.
    const auto cut = [&](long m, const char* from, const std::string& framing, const std::string& part) {
        test::RawClient client(port, from);
        EXPECT_TRUE(client.Send("POST /rechnovaServer450/IRechnova/LoadXML?pIRechnova=" + H(m) +
                                "&bstrInputFile=in.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/octet-stream\r\n" +
                                framing + "\r\n" + part));
        // Wait until the server holds what came (its file is there), then cut.
        for (int i = 0; i < 200 && FilesIn(WorkingFolder()).empty(); ++i) ::usleep(10000);
    };
    struct Road {
        const char* what;
        const char* from;
        std::function<void(long)> take;  // on a new manager of `from`
        bool destroys = false;           // the road destroys the manager itself
    };
    const Road roads[] = {
        {"an upload cut before its declared length", "127.0.0.2",
         [&](long m) { cut(m, "127.0.0.2", "Content-Length: " + std::to_string(share) + "\r\n", std::string(1000, 'x')); }},
        {"a chunked upload cut after a chunk", "127.0.0.3",
         [&](long m) { cut(m, "127.0.0.3", "Transfer-Encoding: chunked\r\n", "3e8\r\n" + std::string(1000, 'x') + "\r\n"); }},
        {"an upload past the share, refused at its header", "127.0.0.4",
         [&](long m) {
             const std::string over = m_root + "/over.xml";
             WriteFileText(over, std::string(static_cast<size_t>(share + 1), 'x'));
             ExpectAbort(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", over), 415);
         }},
        {"an upload whose LoadXML does not fit its hold", "127.0.0.5",
         [&](long m) { ExpectAbort(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", big), 415); }},
        {"upload, Print, GetXML, both downloaded, destroyed, then missing", "127.0.0.6",
         [&](long m) {
             ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
             const Reply printed = Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) + print);
             ASSERT_EQ(printed.status, 200) << printed.text;
             const Reply xml = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + getXml);
             ASSERT_EQ(xml.status, 200) << xml.text;
             const std::string outputs[] = {printed.body.at("pbstrPDFFile").as_string(),
                                            xml.body.at("pbstrOutputFile").as_string()};
             for (const std::string& output : outputs) Download(output, "out");
             EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}").status, 200);
             // Downloaded, they went with their manager.
             for (const std::string& output : outputs)
                 EXPECT_EQ(Curl("GET", m_base + output.substr(std::string("/rechnovaServer450").size()), "", "", From()).status,
                           404);
         },
         true},
    };
    auto& files = m_handler->Objects().OutputFiles();
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        m_from = road.from;
        const long m = NewManager();
        road.take(m);
        // A cut body ends on the server's side a little later.
        for (int i = 0; i < 500 && (files.TotalBytes() != 0 || files.Refusal(road.from).find("nothing)") == std::string::npos); ++i)
            ::usleep(10000);
        if (!road.destroys) {
            EXPECT_EQ(Send("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + H(m) + "}").status, 200);
        }
        m_from.clear();
        EXPECT_EQ(files.TotalBytes(), 0);
        EXPECT_TRUE(FilesIn(WorkingFolder()).empty());
        const std::string held = files.Refusal(road.from);
        EXPECT_NE(held.find("this client holds 0 bytes (nothing)"), std::string::npos) << held;
        // The limit is whole again: a share's worth fits.
        uint64_t ticket = 0;
        EXPECT_TRUE(files.ReserveForCall(2 * share, &ticket, ""));
        files.Settle(ticket);
    }
}

// An output a call wrote beyond what it held is logged as a growth of its
// core folder is: a GetXML of an invoice that carries a document writes the
// document's text again, beside what its core folder holds.
TEST_F(MethodDispatchTest, AnOutputBeyondTheHoldIsLogged) {
    const std::string scan = m_root + "/scan.pdf";
    WriteFileText(scan, "%PDF-1.4\n" + std::string(60000, 'x'));
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const std::string getXml = ",\"lGenerationAttributes\":0,\"plTimestamp\":0}";
    const long a = NewManager();
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(a) + "&bstrInputFile=in.xml", sample).status, 200);
    ASSERT_EQ(Upload("/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + H(RequestOf(a)) +
                         "&eIsURL=0&bstrSource=scan.pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
                     scan)
                  .status,
              200);
    const Reply first = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(a) + getXml);
    ASSERT_EQ(first.status, 200) << first.text;
    const std::string withDocument = Download(first.body.at("pbstrOutputFile").as_string(), "doc.xml");
    const long b = NewManager();
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(b) + "&bstrInputFile=doc.xml", withDocument).status, 200);
    const int64_t held = m_handler->Objects().OutputFiles().CoreBytesOf(b);
    const Reply second = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(b) + getXml);
    ASSERT_EQ(second.status, 200) << second.text;
    const std::string output = Download(second.body.at("pbstrOutputFile").as_string(), "out.xml");
    const int64_t written = static_cast<int64_t>(std::filesystem::file_size(output));
    // GetXML holds what the core folder holds (at least 16 KiB): the document's text, not the rest.
    ASSERT_GT(written, std::max<int64_t>(held, 16 * 1024));
    EXPECT_EQ(LinesWith(LogFile(), "**** CAUTION IRechnova::GetXML of manager " + H(b) +
                                       " added 0 bytes to its core folder and an output of " + std::to_string(written) +
                                       " bytes, more than the " + std::to_string(std::max<int64_t>(held, 16 * 1024)) +
                                       " bytes held for it")
                  .size(),
              1u);
}

// A list answers 204 only when its first getter says "none": a first getter that
// fails is answered as that failure (the core's code and text), and leaves no
// download copy; the cause gone, the same list is answered 200.
TEST_F(MethodDispatchTest, AListAnswersNoContentOnlyForNone) {
    const std::string scan = m_root + "/scan.pdf";
    WriteFileText(scan, "%PDF-1.4\n" + std::string(6000, 'x'));
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const long a = NewManager();
    const Reply plain = Upload("/IRechnova/LoadXML?pIRechnova=" + H(a) + "&bstrInputFile=in.xml", sample);
    ASSERT_EQ(plain.status, 200) << plain.text;
    // No document: "none", 204 with no body.
    const Reply none = Post("/IGeneralInvoiceResult/GetDocuments",
                            "{\"pIGeneralInvoiceResult\":" + H(plain.body.at("pIGeneralInvoiceResult").as_number().to_int64()) + "}");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.text, "");
    ASSERT_EQ(Upload("/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + H(RequestOf(a)) +
                         "&eIsURL=0&bstrSource=scan.pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
                     scan)
                  .status,
              200);
    const Reply written = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(a) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(written.status, 200) << written.text;
    const std::string withDocument = Download(written.body.at("pbstrOutputFile").as_string(), "doc.xml");
    const long b = NewManager();
    const Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(b) + "&bstrInputFile=doc.xml", withDocument);
    ASSERT_EQ(loaded.status, 200) << loaded.text;
    const std::string x = "{\"pIGeneralInvoiceResult\":" + H(loaded.body.at("pIGeneralInvoiceResult").as_number().to_int64()) + "}";
    // The loaded document is decoded into the manager's core folder at its first
    // getter: a file in the folder's place makes the core refuse it.
    const std::string core = m_handler->Objects().CoreFolderOf(b);
    ASSERT_FALSE(core.empty());
    const std::string aside = m_root + "/core-aside";
    std::filesystem::rename(core, aside);
    WriteFileText(core, "not a folder");
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    const Reply refused = Post("/IGeneralInvoiceResult/GetDocuments", x);
    EXPECT_EQ(refused.status, 400) << refused.text;
    ASSERT_TRUE(refused.body.is_object()) << refused.text;
    EXPECT_NE(refused.body.at("abortCode").as_integer(), 0) << refused.text;
    EXPECT_FALSE(refused.body.at("pbstrAbort").as_string().empty()) << refused.text;
    EXPECT_EQ(listing(), before);
    std::filesystem::remove(core);
    std::filesystem::rename(aside, core);
    const Reply served = Post("/IGeneralInvoiceResult/GetDocuments", x);
    ASSERT_EQ(served.status, 200) << served.text;
    ASSERT_EQ(served.body.size(), 1u) << served.text;
    EXPECT_EQ(ReadFileText(Download(served.body.at(0).at("pbstrSource").as_string(), "got.pdf")), ReadFileText(scan));
}

// A GetXML whose core cannot write its output (a file-size limit refuses its
// bytes, as a full disk would) answers the core's error with the file's name,
// never the server's folders.
TEST_F(MethodDispatchTest, ACoreWriteFailureNamesNoServerFolder) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const long m = NewManager();
    ASSERT_EQ(Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml", sample).status, 200);
    const std::string core = m_handler->Objects().CoreFolderOf(m);
    ASSERT_FALSE(core.empty());
    const std::string body = m_root + "/getxml.json";
    WriteFileText(body, "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 2048;
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const HttpReply reply = Curl("POST", m_base + "/IRechnova/GetXML", "application/json", body);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.body.find(m_root), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(core), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"abortCode\":1020"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(".xml]"), std::string::npos) << reply.body;  // the file, by its name
}

// Uploads and their texts: a small chunked upload is stored under a bound far
// below the upload limit (it holds what came, not the limit) and one that does
// not fit is refused 415 naming it; a file method sent the wrong content type,
// a server path elsewhere and a JSON body over its limit are told what to send.
TEST_F(MethodDispatchTest, UploadsHoldWhatCameAndRefusalsSayWhatToSend) {
    const std::string sample = m_root + "/in.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const auto size = std::filesystem::file_size(sample);
    // A client's share (half the bound): one upload and its LoadXML's hold (its file's size).
    Restart("MaxWorkingFolderBytes=" + std::to_string(size * 4) + "\r\nMaxJsonBytes=1000\r\n");
    const long m = NewManager();
    const std::string query = "/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=in.xml";
    // A second file twice the first's size: with the first upload it passes the share.
    const std::string twice = m_root + "/twice.xml";
    WriteFileText(twice, std::string(2 * size, 'x'));
    const auto chunked = [&](const std::string& file) {
        const HttpReply http = Curl("POST", m_base + query, "application/octet-stream", file, "-H 'Transfer-Encoding: chunked'");
        Reply reply;
        reply.status = http.status;
        reply.text = http.body;
        if (!http.body.empty()) reply.body = value::parse(http.body);
        return reply;
    };
    EXPECT_EQ(chunked(sample).status, 200);
    EXPECT_EQ(FilesIn(WorkingFolder()).size(), 1u);
    // The refusal names the share, the stored upload that holds it (and what
    // came of the refused one so far) and what to do.
    const Reply over = chunked(twice);
    ExpectAbort(over, 415);
    const std::string text = over.body.at("pbstrAbort").as_string();
    EXPECT_EQ(text.rfind("The files of the working folder exceed this client's share of " + std::to_string(size * 2) +
                             " bytes (half of what other clients leave free of the limit of " +
                             std::to_string(size * 4) + " bytes; they hold 0 bytes): the upload [in.xml] needs ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(", this client holds "), std::string::npos) << text;
    EXPECT_NE(text.find("(1 file of its live instances, " + std::to_string(size) + " bytes"), std::string::npos) << text;
    EXPECT_EQ(FilesIn(WorkingFolder()).size(), 1u);

    const Reply xml = Upload(query, sample);  // as application/octet-stream, for the reply's shape
    ExpectAbort(xml, 415);
    const HttpReply typed = Curl("POST", m_base + query, "application/xml", sample);
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(value::parse(typed.body).at("pbstrAbort").as_string(),
              "The content-type <application/xml> is not allowed - it must be <application/octet-stream> (the file) "
              "or <application/json>");
    const HttpReply plain = Curl("POST", m_base + "/IRechnova/GetXML", "text/plain", sample);
    EXPECT_EQ(value::parse(plain.body).at("pbstrAbort").as_string(),
              "The content-type <text/plain> is not allowed - it must be <application/json>");
    ExpectAbort(Post("/IRechnova/LoadXML", "{\"pIRechnova\":" + H(m) + ",\"bstrInputFile\":\"/etc/passwd\"}"), 408,
                "The variable [bstrInputFile] of [IRechnova::LoadXML] is not valid: it must name a file uploaded to "
                "this server");
    ExpectAbort(Post("/IRechnova/LoadXML", "{\"pIRechnova\":" + H(m) + ",\"x\":\"" + std::string(2000, 'x') + "\"}"),
                413, "The JSON body exceeds the size limit of 1000 bytes");
}

// Values as a hostile or careless client sends them, and the reply each gets: a
// value arrives as sent or is refused; nothing is wrapped, cut or turned into "?".
TEST_F(MethodDispatchTest, HostileValuesAreReadAsSentOrRefused) {
    const long m = NewManager();
    const long r = RequestOf(m);
    const long a = NewAddress(r);
    const long s = Handle(
        Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=001&pIGeneralInvoiceRequest=" + H(r)),
        "pIServiceExInput");
    const std::string A = "{\"pIAddress\":" + H(a);
    const std::string S = "{\"pIServiceExInput\":" + H(s);
    const std::string M = "{\"pIRechnova\":" + H(m);
    auto person = [&](const std::string& family) {
        return Post("/IAddress/SetPerson", A + ",\"bstrFamilyname\":" + family +
                                               R"(,"bstrGivenname":"Anna","bstrSalutation":"","bstrTitle":"","bstrSubaddressing":""})");
    };
    const struct {
        const char* what;
        std::function<Reply()> send;
        int status;
        int abortCode;       // for status 400
        const char* family;  // for 200: the family name read back, when not null
    } cases[] = {
        {"a text sent as a number beyond 32 bits", [&] { return person("20240000000001"); }, 200, 0, "20240000000001"},
        {"a text sent as a 57-bit number", [&] { return person("80756000012345678"); }, 200, 0, "80756000012345678"},
        {"a text sent as a decimal number", [&] { return person("0.1"); }, 200, 0, "0.1"},
        {"a text sent as a whole number no double holds", [&] { return person("18446744073709551621"); }, 400, 407,
         nullptr},
        {"a text sent as a decimal number of 15 significant digits", [&] { return person("1.23456789012345"); }, 200,
         0, "1.23456789012345"},
        {"a text sent as a decimal number of 17 significant digits", [&] { return person("1.2345678901234567"); }, 400,
         407, nullptr},
        {"a text sent as a boolean", [&] { return person("true"); }, 200, 0, "1"},
        {"an escaped lone low surrogate", [&] { return person(R"("\udc00")"); }, 400, 409, nullptr},
        {"an overlong '/'", [&] { return person("\"\xC0\xAF\""); }, 400, 409, nullptr},
        {"surrogates encoded as CESU-8", [&] { return person("\"\xED\xA0\xBD\xED\xB8\x80\""); }, 400, 409, nullptr},
        {"a code point beyond U+10FFFF", [&] { return person("\"\xF4\x90\x80\x80\""); }, 400, 409, nullptr},
        {"bytes that are no UTF-8", [&] { return person("\"\xFF\xFE\""); }, 400, 409, nullptr},
        {"a raw control character", [&] { return person("\"a\x01\""); }, 400, 409, nullptr},
        {"null for a text", [&] { return person("null"); }, 400, 408, nullptr},
        {"an object for a text", [&] { return person("{}"); }, 400, 408, nullptr},
        {"an array for a text", [&] { return person("[\"x\"]"); }, 400, 408, nullptr},
        {"an unused member that is no UTF-8",
         [&] { return Post("/IAddress/GetPerson", A + ",\"x\":\"\xC0\xAF\"}"); }, 400, 409, nullptr},
        {"a key that is no UTF-8", [&] { return Post("/IAddress/GetPerson", A + ",\"\xC0\xAF\":1}"); }, 400, 409,
         nullptr},
        // Whole numbers: one rule for every spelling.
        {"a long of 2^40", [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":1099511627776}"); },
         400, 407, nullptr},
        {"a long of 2^40 with a fraction 0",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":1099511627776.0}"); }, 400,
         407, nullptr},
        {"a long as 1e12", [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":1e12}"); },
         400, 407, nullptr},
        {"a long as 1e308", [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":1e308}"); },
         400, 407, nullptr},
        {"a long beyond 64 bits",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":18446744073709551621}"); },
         400, 407, nullptr},
        {"a long as the text 1e12",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":\"1e12\"}"); }, 400, 407,
         nullptr},
        // An enumeration given as a fraction or a name is refused naming it.
        {"an enumeration with a fraction",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":2.9}"); }, 400, 408, nullptr},
        {"an enumeration as the text 12abc",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":\"12abc\"}"); }, 400, 408,
         nullptr},
        {"an enumeration given as its name",
         [&] { return Send("PUT", "/IRechnova/PutModus", M + ",\"eModusType\":\"enProduction\"}"); }, 400, 408, nullptr},
        {"a whole number that is no enumeration as the text 12abc",
         [&] { return Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":\"12abc\",\"plTimestamp\":0}"); }, 400, 407, nullptr},
        // A boolean is a value of a text only; a number as text is the number alone.
        {"a long as true", [&] { return Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":true,\"plTimestamp\":0}"); }, 400, 407,
         nullptr},
        {"a long as the text ' 7'", [&] { return Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":\" 7\",\"plTimestamp\":0}"); }, 400,
         407, nullptr},
        {"an enumeration as true",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":true}"); }, 400, 408, nullptr},
        {"a date as true",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":true,\"eSex\":1}"); }, 400, 407, nullptr},
        {"a number as true",
         [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", S + ",\"dExternalFactor_MT\":true}"); }, 400,
         407, nullptr},
        // The target's handle: one whole-number rule of 53 bits; 410 only for none.
        {"a target handle abc", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":"abc","eModusType":1})"); },
         400, 407, nullptr},
        {"a target handle 2.5", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":2.5,"eModusType":1})"); },
         400, 407, nullptr},
        {"a target handle -1", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":-1,"eModusType":1})"); },
         400, 407, nullptr},
        {"a target handle true", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":true,"eModusType":1})"); },
         400, 407, nullptr},
        {"a target handle beyond 53 bits",
         [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":9007199254740993,"eModusType":1})"); }, 400, 407,
         nullptr},
        {"a target handle abc in a query", [&] { return Send("GET", "/IRechnova/GetModus?pIRechnova=abc"); }, 400, 407,
         nullptr},
        {"a target handle of no object",
         [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":99999999999,"eModusType":1})"); }, 400, 402,
         nullptr},
        {"a target handle 0", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"pIRechnova":0,"eModusType":1})"); }, 400,
         410, nullptr},
        {"no target handle", [&] { return Send("PUT", "/IRechnova/PutModus", R"({"eModusType":1})"); }, 400, 410, nullptr},
        {"a long as 2.0", [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":0,\"eSex\":2.0}"); },
         200, 0, nullptr},
        // Dates: a text that is no date is refused, never taken as no date.
        {"the 30th of February",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":\"2024-02-30\",\"eSex\":1}"); }, 400,
         407, nullptr},
        {"a date without leading zeros",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":\"2024-3-5\",\"eSex\":1}"); }, 400, 407,
         nullptr},
        {"a time without seconds",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":\"2024-03-05T14:30\",\"eSex\":1}"); },
         400, 407, nullptr},
        {"a date with junk after it",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":\"2024-03-05junk\",\"eSex\":1}"); },
         400, 407, nullptr},
        {"a date number beyond any double",
         [&] { return Post("/IServiceExInput/SetPatient", S + ",\"dBirthdate\":1e999,\"eSex\":1}"); }, 400, 407,
         nullptr},
        // Numbers: finite only.
        {"NaN as text", [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", S + ",\"dExternalFactor_MT\":\"NaN\"}"); },
         400, 407, nullptr},
        {"nan as text", [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", S + ",\"dExternalFactor_MT\":\"nan\"}"); },
         400, 407, nullptr},
        {"inf as text", [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_TT", S + ",\"dExternalFactor_TT\":\"inf\"}"); },
         400, 407, nullptr},
        {"-Infinity as text",
         [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_TT", S + ",\"dExternalFactor_TT\":\"-Infinity\"}"); },
         400, 407, nullptr},
        {"1e999", [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", S + ",\"dExternalFactor_MT\":1e999}"); },
         400, 407, nullptr},
        {"null for a number",
         [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", S + ",\"dExternalFactor_MT\":null}"); }, 400,
         408, nullptr},
        // Names of the path: a NUL or bytes that are no UTF-8 are refused, never cut.
        {"a NUL in the method name", [&] { return Post("/IAddress/Get%00Person", A + "}"); }, 400, 409, nullptr},
        {"a method name that is no UTF-8", [&] { return Post("/IAddress/Get%C0%AFPerson", A + "}"); }, 400, 409, nullptr},
        {"a NUL in a GET method name", [&] { return Send("GET", "/IAddress/GetType%00x?pIAddress=" + H(a)); }, 400, 409,
         nullptr},
        {"a query text that is no UTF-8",
         [&] { return Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=%C0%AF&pIGeneralInvoiceRequest=" + H(r)); },
         400, 409, nullptr},
        // The core takes a module language outside the enumeration for German.
        {"a module language outside the enumeration",
         [&] { return Send("PUT", "/IRechnova/PutModuleLanguage", M + ",\"eLanguage\":7}"); }, 200, 0, nullptr},
        {"a JSON text holding \\u0000", [&] { return Post("/IAddress/GetPerson", A + ",\"x\":\"a\\u0000b\"}"); }, 400,
         409, nullptr},
        {"a %5B in a GET method name", [&] { return Send("GET", "/IAddress/Get%5BPerson?pIAddress=" + H(a)); }, 400, 403,
         nullptr},
        {"a %5B%5D in a POST method name", [&] { return Post("/IAddress/Get%5B%5DPerson", A + "}"); }, 400, 403, nullptr},
        {"a print template naming an image file by a path",
         [&] {
             return Post("/IRechnova/Print", M + R"x(,"bstrPrintTemplate":"summary(LOGO=/etc/x.bmp;)","lGenerationAttributes":0,)x"
                                                 R"("ePrintPreview":0,"eAddressRight":0,"eSortTimeTariff":0,"bstrSenderID":"","plTimestamp":0})");
         },
         400, 408, nullptr},
        {"a print template over its length limit",
         [&] {
             std::string many;
             for (int i = 0; i < 50000; ++i) many += "A=1;";
             return Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4patient(" + many +
                                                 ")\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                                                 "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
         },
         400, 408, nullptr},
        {"a print template that escapes the server's clause",
         [&] {
             return Post("/IRechnova/Print", M + R"x(,"bstrPrintTemplate":"PRINTLANGUAGE(summary(ok=1;)","lGenerationAttributes":0,)x"
                                                 R"("ePrintPreview":0,"eAddressRight":0,"eSortTimeTariff":0,"bstrSenderID":"","plTimestamp":0})");
         },
         400, 408, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = c.send();
        EXPECT_EQ(reply.status, c.status) << reply.text;
        if (c.status == 400) {
            ExpectAbort(reply, c.abortCode);
        } else if (c.family) {
            EXPECT_EQ(Post("/IAddress/GetPerson", A + "}").body.at("pbstrFamilyname").as_string(), c.family);
        }
    }
    // The refused values changed nothing; the language is German.
    EXPECT_EQ(Send("GET", "/IServiceExInput/GetExternalFactor_MT?pIServiceExInput=" + H(s)).text,
              "{\"pdExternalFactor_MT\":1}");
    EXPECT_EQ(Send("GET", "/IRechnova/GetModuleLanguage?pIRechnova=" + H(m)).text, "{\"peLanguage\":1}");
    ExpectAbort(Send("PUT", "/IRechnova/PutModus", M + ",\"eModusType\":\"enProduction\"}"), 408,
                "The variable [eModusType] of [IRechnova::PutModus] is not valid: a number of its enumeration "
                "expected, got 'enProduction'");
    // A method that exists over POST only, asked for with GET: the text says so.
    ExpectAbort(Send("GET", "/IRechnova/GetAbortInfo?pIRechnova=" + H(m)), 403,
                "The given interface method [IRechnova::GetAbortInfo] does not exist - it is a POST method: send it "
                "with POST and its parameters as a JSON body");
    ExpectAbort(Send("GET", "/IRechnova/GetNothing?pIRechnova=" + H(m)), 403,
                "The given interface method [IRechnova::GetNothing] does not exist");
    // The error text names the method as sent, never a part of it.
    const Reply cut = Post("/IAddress/Get%00Person", A + "}");
    EXPECT_EQ(cut.body.at("pbstrAbort").as_string(), "The <application/json> can not be decoded");
    EXPECT_FALSE(LinesWith(LogFile(), "Get%00Person(err=409 - ").empty());

    // Documents: MIME types are taken as the core takes them, compared without case
    // (the 4.50 writer checks them against the schema).
    const long r2 = RequestOf(m);
    for (const char* mime : {"image/jpg", "Application/PDF"}) {
        SCOPED_TRACE(mime);
        const Reply added = Post("/IGeneralInvoiceRequest/AddDocument",
                                 "{\"pIGeneralInvoiceRequest\":" + H(r2) +
                                     R"(,"eIsURL":1,"bstrSource":"https://example.org/a.pdf",)"
                                     R"("bstrTitle":"Befund","bstrMimeType":")" + mime + "\"}");
        EXPECT_EQ(added.status, 200) << added.text;
        EXPECT_EQ(added.text, "{\"pbStatus\":true}");
    }
}

// The engine's text intake on the REST road, as on the others: a decomposed name is stored
// composed (NFC); a letter without a single-byte form, or a character XML cannot carry, is
// refused (never stored as "?"), by the setter with 130 (answered 643) naming the argument and
// the character; a service text beyond the schema's 350 characters with 131 (644).
TEST_F(MethodDispatchTest, TextsTakeTheEngineIntakeOverRest) {
    const long m = NewManager();
    const long r = RequestOf(m);
    const long a = NewAddress(r);
    const std::string A = "{\"pIAddress\":" + H(a);
    auto person = [&](const std::string& family) {
        return Post("/IAddress/SetPerson", A + ",\"bstrFamilyname\":\"" + family +
                                               R"(","bstrGivenname":"Anna","bstrSalutation":"","bstrTitle":"","bstrSubaddressing":""})");
    };
    auto service = [&](const std::string& text) {
        return Post("/IGeneralInvoiceRequest/AddService",
                    "{\"pIGeneralInvoiceRequest\":" + H(r) +
                        R"(,"bstrTariffType":"999","bstrCode":"X9","bstrReferenceCode":"","dQuantity":1,)"
                        R"("lSessionNumber":1,"dDateBegin":45000,"dDateEnd":0,"bstrProviderEAN":"7601000000016",)"
                        R"("bstrResponsibleEAN":"7601000000016","bstrText":")" + text +
                        R"(","dUnit":10,"dUnitFactor":1,"dExternalFactor":1,"dAmount":0,"dVatRate":0,)"
                        R"("eIsObligatory":1,"bstrRemark":"","bstrSectionCode":"","eIgnoreValidate":1,"lServiceAttributes":0})");
    };
    const struct {
        const char* what;
        std::function<Reply()> send;
        const char* stored;   // the family name read back; null: refused
        const char* named;    // in the refusal's text
    } cases[] = {
        {"a decomposed name", [&] { return person("Mu\\u0308ller"); }, "M\u00FCller", nullptr},
        {"a Hebrew letter", [&] { return person("\\u05d0"); }, nullptr, "SetPerson(bstrFamilyname)"},
        {"BEL", [&] { return person("a\\u0007b"); }, nullptr, nullptr},
        {"a service text of 351 characters", [&] { return service(std::string(351, 'x')); }, nullptr,
         "AddService(bstrText)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = c.send();
        if (c.stored) {
            EXPECT_EQ(reply.status, 200) << reply.text;
            EXPECT_EQ(Post("/IAddress/GetPerson", A + "}").body.at("pbstrFamilyname").as_string(), c.stored);
            continue;
        }
        EXPECT_EQ(reply.status, 400) << reply.text;
        if (c.named) {
            EXPECT_NE(reply.text.find(c.named), std::string::npos) << reply.text;
        }
        // Nothing of the refused call was stored.
        EXPECT_EQ(Post("/IAddress/GetPerson", A + "}").body.at("pbstrFamilyname").as_string(), "M\u00FCller");
    }
}

// A service's tariff type over REST answers as in process, judged as the classification stores it
// (upper case, its first three characters): one of blanks and no-break spaces is refused (650)
// naming the argument, a longer one is taken as its first three, a valid one is taken.
TEST_F(MethodDispatchTest, ATariffTypeOverRestAnswersAsInProcess) {
    namespace rt = rechnova::test;
    using rt::Arg;
    const long r = RequestOf(NewManager());
    ComPtr<IRechnova> core = CreateManager();
    ASSERT_TRUE(core);
    ComPtr<IGeneralInvoiceRequest> request = test::RestTest::RequestOf(core.get());
    ASSERT_TRUE(request);
    const struct {
        const char* what;
        const char* sent;  // as the JSON body writes it
        const wchar_t* given;
        HRESULT status;
    } cases[] = {
        {"blank-made", "\\u00a0 \\t", L"\u00A0 \t", 137 + 513},
        {"longer", "5901", L"5901", S_OK},
        {"valid", "590", L"590", S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Post("/IGeneralInvoiceRequest/AddService",
                                 "{\"pIGeneralInvoiceRequest\":" + H(r) + R"(,"bstrTariffType":")" + c.sent +
                                     R"(","bstrCode":"X9","bstrReferenceCode":"","dQuantity":1,)"
                                     R"("lSessionNumber":1,"dDateBegin":45000,"dDateEnd":0,"bstrProviderEAN":"7601000000016",)"
                                     R"("bstrResponsibleEAN":"7601000000016","bstrText":"Leistung",)"
                                     R"("dUnit":10,"dUnitFactor":1,"dExternalFactor":1,"dAmount":0,"dVatRate":0,)"
                                     R"("eIsObligatory":1,"bstrRemark":"","bstrSectionCode":"","eIgnoreValidate":1,"lServiceAttributes":0})");
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = request->AddService(Arg(c.given), Arg(L"X9"), Arg(L""), 1.0, 1, 45000.0, 0.0,
                                               Arg(L"7601000000016"), Arg(L"7601000000016"), Arg(L"Leistung"), 10.0, 1.0,
                                               1.0, 0.0, 0.0, enObligationYes, Arg(L""), Arg(L""), enYes, 0, &id, &ok);
        EXPECT_EQ(hr, c.status) << rt::RequestAbortText(*request);
        if (c.status == S_OK) {
            EXPECT_EQ(reply.status, 200) << reply.text;
            continue;
        }
        ExpectAbort(reply, c.status);
        for (const std::string& text : {reply.text, rt::RequestAbortText(*request)})
            EXPECT_NE(text.find("AddService(bstrTariffType)"), std::string::npos) << text;
    }
}

// Over REST, as in process and out of process (each road takes the same classification of the
// setters and the same rows): on an uploaded invoice each setter whose refusal stays is called
// with what the result's getter answers, its row's argument given the row's plain text, then its
// refused text. The refused call leaves the result's getters (its own too, whatever check refused
// it) and the working folder as they were;
// GetXML, Print and GetAbortInfo answer its refusal (naming the argument) again and again, and
// another setter's success does not lift it; the setter's success does, and the file is written
// as before.
TEST_F(MethodDispatchTest, EveryKeptRefusalOverRestLeavesTheInvoiceAsItWasUntilItsSetterSucceeds) {
    namespace rt = rechnova::test;
    using typeinfo::BaseType;
    using typeinfo::Direction;
    const typeinfo::Interface* requestInfo = nullptr;
    for (const typeinfo::Interface& i : typeinfo::RECHNOVA450Lib::interfaces)
        if (i.name == "IGeneralInvoiceRequest") requestInfo = &i;
    ASSERT_TRUE(requestInfo);
    const auto slotOf = [&](const std::string& name) -> const typeinfo::Slot* {
        for (const typeinfo::Slot& slot : requestInfo->slots)
            if (slot.name == name) return &slot;
        return nullptr;
    };
    std::vector<std::string> kept;
    for (const auto& [name, kind] : rt::SetterKinds())
        if (kind == rt::SetterKind::KeptRefusal) kept.push_back(name);

    int n = 0;
    for (const auto& row : rt::KeptRefusalRows()) {
        SCOPED_TRACE(row.setter);
        const std::string setter = row.setter;
        ASSERT_NE(std::find(kept.begin(), kept.end(), setter), kept.end());
        // The argument the row refuses: the setter's own, or its address's ("(bstrFamilyname)").
        const std::string named = row.named;
        const std::string argument =
            row.argument ? row.argument : named.substr(named.find('(') + 1, named.find(')') - named.find('(') - 1);

        // The invoice the other roads start from, with the setter's plain call, written in process.
        const std::string file = m_root + "/kept" + std::to_string(++n) + ".xml";
        {
            ComPtr<IRechnova> core = CreateManager();
            ASSERT_TRUE(core);
            ComPtr<IGeneralInvoiceRequest> request = test::RestTest::RequestOf(core.get());
            ASSERT_EQ(rt::BuildInvoice(*request, rt::Basic(rt::Slip::EsrRed)), "");
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(row.call(*request, row.plain, &ok), S_OK) << rt::RequestAbortText(*request);
            const std::string written = rt::WrittenInvoice(core.get());
            ASSERT_FALSE(written.empty());
            WriteFileText(file, written);
        }
        const long m = NewManager();
        const Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=kept.xml", file);
        ASSERT_EQ(loaded.status, 200) << loaded.text;
        const long r = Handle(loaded, "pIGeneralInvoiceRequest");
        const std::string result = "{\"pIGeneralInvoiceResult\":" + H(Handle(loaded, "pIGeneralInvoiceResult")) + "}";
        const std::string M = "{\"pIRechnova\":" + H(m);

        // A new address of the request holding the address's answer, `text` in its part `part`; a
        // party the file does not carry (the insured of this law, say) answers no name and is
        // given the person the in-process call gave.
        const auto addressOf = [&](const value& answer, const std::string& part, const std::wstring* text) {
            const auto named = [&](const char* key) {
                return answer.has_field(key) && answer.at(key).is_string() && !answer.at(key).as_string().empty();
            };
            value json = answer;
            if (!named("pbstrFamilyname") && !named("pbstrCompanyName")) {
                json = value::object();
                json["pbIsPrivateAddress"] = value::boolean(true);
                json["pbstrFamilyname"] = value::string("Beispiel");
                json["pbstrGivenname"] = value::string("Anna");
                json["pbstrStreet"] = value::string("Bahnhofstrasse 1");
                json["pbstrZip"] = value::string("8001");
                json["pbstrCity"] = value::string("Zürich");
                json["pbstrCountryCode"] = value::string("CH");
            }
            const long a = NewAddress(r);
            const auto member = [&](const std::string& key) {
                if (text && key == part) return value::string(rt::U(*text));
                return json.has_field("p" + key) ? json.at("p" + key) : value::string("");
            };
            value person = value::object(), postal = value::object(), online = value::object();
            const bool isPerson = json.has_field("pbIsPrivateAddress") && json.at("pbIsPrivateAddress").as_bool();
            for (const char* key : isPerson ? std::vector<const char*>{"bstrFamilyname", "bstrGivenname", "bstrSalutation",
                                                                      "bstrTitle", "bstrSubaddressing"}
                                            : std::vector<const char*>{"bstrCompanyName", "bstrDepartment",
                                                                      "bstrSubaddressing"})
                person[key] = member(key);
            for (const char* key : {"bstrStreet", "bstrPoBox", "bstrZip", "bstrCity", "bstrStateCode", "bstrCountryCode"})
                postal[key] = member(key);
            for (const char* key : {"bstrEMail", "bstrUrl"}) online[key] = member(key);
            for (value* body : {&person, &postal, &online}) (*body)["pIAddress"] = value::number(static_cast<int64_t>(a));
            Post(isPerson ? "/IAddress/SetPerson" : "/IAddress/SetCompany", person.serialize());
            Post("/IAddress/SetPostal", postal.serialize());
            Post("/IAddress/SetOnline", online.serialize());
            return a;
        };
        // The setter's call with what the result's getter answers, `text` (when given) in `part`.
        const auto call = [&](const std::string& name, const std::string& part, const std::wstring* text) {
            const Reply got = Post("/IGeneralInvoiceResult/Get" + name.substr(3), result);
            EXPECT_EQ(got.status, 200) << got.text;
            const typeinfo::Slot* slot = slotOf(name);
            EXPECT_TRUE(slot) << name;
            value body = value::object();
            body["pIGeneralInvoiceRequest"] = value::number(static_cast<int64_t>(r));
            for (const typeinfo::Param& p : slot ? slot->params : std::span<const typeinfo::Param>()) {
                if (p.direction != Direction::In) continue;
                const std::string key(p.name);
                // The getter's [out] name: "p" before the setter's (one IDL name lacks it).
                const std::string answered = p.base == BaseType::Interface ? key
                                             : got.body.has_field("p" + key) ? "p" + key
                                                                             : key;
                if (!got.body.has_field(answered)) {
                    ADD_FAILURE() << name << " has no getter answer for " << key << ": " << got.text;
                    continue;
                }
                if (p.base == BaseType::Interface)
                    body[key] = value::number(static_cast<int64_t>(addressOf(got.body.at(answered), part, text)));
                else
                    body[key] = text && key == part ? value::string(rt::U(*text)) : got.body.at(answered);
            }
            return Post("/IGeneralInvoiceRequest/" + name, body.serialize());
        };
        // What every getter of the setters whose refusal stays answers.
        const auto getters = [&]() {
            std::string answers;
            for (const std::string& name : kept) {
                const Reply got = Post("/IGeneralInvoiceResult/Get" + name.substr(3), result);
                answers += name + " " + std::to_string(got.status) + " " + got.text + "\n";
            }
            return answers;
        };
        const auto getXml = [&] { return Post("/IRechnova/GetXML", M + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}"); };
        const auto print = [&] {
            return Post("/IRechnova/Print", M + ",\"bstrPrintTemplate\":\"summary4debitor\",\"lGenerationAttributes\":0,"
                                                "\"ePrintPreview\":0,\"eAddressRight\":0,\"eSortTimeTariff\":0,"
                                                "\"bstrSenderID\":\"\",\"plTimestamp\":0}");
        };
        const std::wstring plain = row.plain, refusedText = row.refused;

        const Reply first = call(setter, argument, &plain);
        ASSERT_EQ(first.status, 200) << first.text;
        const Reply written = getXml();
        ASSERT_EQ(written.status, 200) << written.text;
        const std::string before = ReadFileText(Download(written.body.at("pbstrOutputFile").as_string(), "before.xml"));
        const std::string gettersBefore = getters();
        const std::string folderBefore = test::Snapshot(WorkingFolder());

        const Reply refused = call(setter, argument, &refusedText);
        ASSERT_EQ(refused.status, 400) << refused.text;
        const int code = refused.body.at("abortCode").as_integer();
        const std::string text = refused.body.at("pbstrAbort").as_string();
        EXPECT_NE(text.find(row.named), std::string::npos) << text;
        EXPECT_EQ(getters(), gettersBefore);
        // Print renders slowly over REST: once is enough to see it answer the refusal.
        ExpectAbort(print(), code, text);
        for (int again = 0; again < 2; ++again) {
            ExpectAbort(getXml(), code, text);
            const Reply abort = Post("/IRechnova/GetAbortInfo", M + "}");
            EXPECT_EQ(abort.status, 200) << abort.text;
            EXPECT_EQ(abort.body.at("pbstrAbort").as_string(), text);
        }
        // Another setter's success, with what its getter answers, does not lift it.
        const std::string other = setter == "SetProcessing" ? "SetPackage" : "SetProcessing";
        EXPECT_EQ(call(other, "", nullptr).status, 200);
        ExpectAbort(getXml(), code, text);
        EXPECT_EQ(getters(), gettersBefore);
        EXPECT_EQ(test::Snapshot(WorkingFolder()), folderBefore);

        const Reply mended = call(setter, argument, &plain);
        ASSERT_EQ(mended.status, 200) << mended.text;
        const Reply again = getXml();
        ASSERT_EQ(again.status, 200) << again.text;
        EXPECT_EQ(ReadFileText(Download(again.body.at("pbstrOutputFile").as_string(), "mended.xml")), before);
        EXPECT_EQ(print().status, 200);
        EXPECT_EQ(getters(), gettersBefore);
        Send("PUT", "/IRechnova/PutDestructRechnova", M + "}");
    }
}

// The session log's call entry of a call over REST reads back to the caller's text, as
// in process: tabs, codes, a caller's own "U+" and escapes, the five XML characters,
// controls and letters the log's code page lacks.
TEST_F(MethodDispatchTest, SessionLogEntriesOfCallsOverRestReadBackToTheCallersText) {
    const std::wstring texts[] = {
        L"Kreuz\tschmerz",
        L"\t\tvorne und hinten\t",
        L"\u05E21",
        L"Dosis \u22645 mg",
        L"A\uE002brechnung",
        L"U+05E2 wie getippt",
        L"U+{05E2} und U+{",
        L"UU+U+{0055}+{",
        L"C:\\x09\\tmp\\",
        L"Zeile\r\nzwei\u2028drei\u0085vier",
        L"x\U0001F600\u0081\u009D",
        L"&lt;\"'<>&",
        L"\x01\x1B[0m\x7F\v\f",
        L"Ende U+",
        L"U+{05E2",
        L"\\x0a\\\\",
    };
    const long m = NewManager();
    const std::string r = H(RequestOf(m));
    for (const std::wstring& text : texts) {
        const std::string sent = value::string(sys::ToUtf8(text)).serialize();
        SCOPED_TRACE(sent);
        Post("/IGeneralInvoiceRequest/AddDiagnosis", "{\"pIGeneralInvoiceRequest\":" + r +
                                                         ",\"eDiagnosisType\":1,\"bstrCode\":\"M54.5\",\"bstrText\":" +
                                                         sent + "}");
        rechnova::test::LogEntry entry;
        for (const rechnova::test::LogEntry& e : rechnova::test::ParseLogEntries(ReadFileText(SessionLogFile())))
            if (e.count("methode") && e.at("methode") == "AddDiagnosis") entry = e;
        ASSERT_TRUE(entry.count("argv3")) << ReadFileText(SessionLogFile());
        EXPECT_EQ(entry["argn"], "3");
        EXPECT_EQ(rechnova::test::LogTextReadBack(entry["argv3"]), text);
    }
}

// Over REST, as in process and out of process (each road's own test takes the same rows): a Print
// whose sender argument is the row's text, of an uploaded invoice whose remark holds it beside a
// private-use and a plane-15 character, leaves the server's session log with a box line and a
// Print entry that read back to the caller's texts.
TEST_F(MethodDispatchTest, ThePrintsBoxLineAndCallEntryOverRestReadBackFromTheSessionLog) {
    int n = 0;
    for (const rechnova::test::LogRoadText& row : rechnova::test::LogRoadTexts()) {
        SCOPED_TRACE(row.name);
        const std::string name = "road" + std::to_string(++n) + ".xml";
        WriteFileText(m_root + "/" + name, rechnova::test::InvoiceWithRemark(RECHNOVA_SAMPLE_DIR, rechnova::test::BoxedRemark(row.text)));
        const long m = NewManager();
        const Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=" + name, m_root + "/" + name);
        ASSERT_EQ(loaded.status, 200) << loaded.text;
        const Reply printed =
            Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) +
                                         ",\"bstrPrintTemplate\":\"detail4patient\",\"lGenerationAttributes\":0,"
                                         "\"ePrintPreview\":0,\"eAddressRight\":1,\"eSortTimeTariff\":0,\"bstrSenderID\":" +
                                         value::string(sys::ToUtf8(row.text)).serialize() + ",\"plTimestamp\":0}");
        ASSERT_EQ(printed.status, 200) << printed.text;
        rechnova::test::ExpectPrintReadsBack(ReadFileText(SessionLogFile()), row.text);
    }
}

// Over REST, as in process, out of process and in RechnovaTest (each road's own test takes the
// same rows): an uploaded UTF-16 file loads and is written as its UTF-8 twin, a UTF-32 one is
// refused with the code and text of the other roads, a storno follow-up flag stated false is
// written as loaded, and the server's session log names a value not written and a prepaid amount
// with a part of a cent as stated.
TEST_F(MethodDispatchTest, TheFilesEveryRoadLoadsAnswerOverRestAsOnEveryRoad) {
    int n = 0;
    // An upload of the bytes to LoadXML of a new manager, and GetXML (downloaded) after a load.
    const auto loadAndWrite = [&](const std::string& bytes) {
        rechnova::test::LoadRoadAnswer answer;
        const std::string name = "road" + std::to_string(++n) + ".xml";
        WriteFileText(m_root + "/" + name, bytes);
        const size_t logBefore = ReadFileText(SessionLogFile()).size();
        const long m = NewManager();
        const Reply loaded = Upload("/IRechnova/LoadXML?pIRechnova=" + H(m) + "&bstrInputFile=" + name, m_root + "/" + name);
        answer.log = ReadFileText(SessionLogFile()).substr(logBefore);
        if (loaded.status != 200) {
            EXPECT_EQ(loaded.status, 400) << loaded.text;
            if (!loaded.body.is_object() || !loaded.body.has_field("abortCode")) {
                ADD_FAILURE() << loaded.text;
                answer.code = -1;
                return answer;
            }
            answer.code = loaded.body.at("abortCode").as_integer();
            answer.abort = loaded.body.at("pbstrAbort").as_string();
            return answer;
        }
        const Reply xml = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
        EXPECT_EQ(xml.status, 200) << xml.text;
        if (xml.status == 200) answer.writtenFile = Download(xml.body.at("pbstrOutputFile").as_string(), "written_" + name);
        return answer;
    };
    const rechnova::test::LoadRoadAnswer twin = loadAndWrite(rechnova::test::LoadRoadTwin(RECHNOVA_SAMPLE_DIR));
    ASSERT_EQ(twin.code, 0) << twin.abort;
    ASSERT_FALSE(twin.writtenFile.empty());
    const std::string twinWritten = ReadFileText(twin.writtenFile);
    for (const rechnova::test::LoadRoadFile& row : rechnova::test::LoadRoadFiles(RECHNOVA_SAMPLE_DIR))
        rechnova::test::ExpectLoadRoadAnswer(row, loadAndWrite(row.bytes), twinWritten);
}

// Over REST, as in process and out of process (each road's own test takes the same rows): no
// client sets the session log's settings over REST, so the head is written beforehand, as a
// process of the core writes it; the server's core reads it when its session starts, and
// GetLogSettings answers the folder as it was set.
TEST_F(MethodDispatchTest, ArchiveFoldersAreReadBackFromTheHeadOverRest) {
    for (const rechnova::test::LogArchiveFolder& row : rechnova::test::LogArchiveFolders()) {
        SCOPED_TRACE(row.name);
        // No object of the last row is left: the next manager starts a session of its own.
        Restart("");
        const std::wstring folder = rechnova::test::ArchiveFolderOf(m_root, row);
        {
            CKavrinLogFile log(SessionLogFile(), 1);
            ASSERT_EQ(log.SetLogSettings(1, 1000, false, sys::ToUtf8(folder)), 0);
        }
        rechnova::test::ExpectHeadHoldsArchiveFolder(ReadFileText(SessionLogFile()), m_root, row);
        const long m = NewManager();
        const Reply settings = Post("/IRechnova/GetLogSettings", "{\"pIRechnova\":" + H(m) + "}");
        ASSERT_EQ(settings.status, 200) << settings.text;
        EXPECT_EQ(settings.body.at("plLogLevel").as_integer(), 1) << settings.text;
        EXPECT_EQ(settings.body.at("plMaxSizeKB").as_integer(), 1000) << settings.text;
        EXPECT_EQ(settings.body.at("peDoArchive").as_integer(), 0) << settings.text;
        ASSERT_TRUE(settings.body.at("pbstrArchiveDir").is_string()) << settings.text;
        EXPECT_EQ(settings.body.at("pbstrArchiveDir").as_string(), sys::ToUtf8(folder)) << settings.text;
    }
}

// A value that cannot be converted to its parameter's type is answered 407 with
// a text naming the parameter, the form expected and what came; no exception
// reaches a reply as code 0.
TEST_F(MethodDispatchTest, UnconvertibleValuesAreRefusedNamingTheParameter) {
    const long m = NewManager();
    const long r = RequestOf(m);
    const long s = Handle(
        Send("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=001&pIGeneralInvoiceRequest=" + H(r)),
        "pIServiceExInput");
    const std::string R = "{\"pIGeneralInvoiceRequest\":" + H(r);
    const auto tiers = [&](const std::string& amount) {
        return Post("/IGeneralInvoiceRequest/SetTiers", R + ",\"eTiersMode\":1,\"bstrVatNumber\":\"\",\"dAmountPrepaid\":" + amount + "}");
    };
    const auto invoice = [&](const std::string& date, const std::string& timestamp) {
        return Post("/IGeneralInvoiceRequest/SetInvoice", R + ",\"bstrRequestInvoiceID\":\"1\",\"dRequestInvoiceDate\":" + date +
                                                             ",\"lRequestInvoiceTimestamp\":" + timestamp + "}");
    };
    const std::string number = "a finite number expected, got '";
    const std::string whole = "a whole number of 32 bits expected, got '";
    const std::string date = "YYYY-MM-DD (optionally Thh:mm:ss) or a date number expected, got '";
    const struct {
        const char* what;
        std::function<Reply()> send;
        std::string named;  // what the text says after the method's
    } cases[] = {
        {"an amount as letters", [&] { return tiers("\"abc\""); }, "dAmountPrepaid: " + number + "abc'"},
        {"an amount with a decimal comma", [&] { return tiers("\"1,5\""); }, "dAmountPrepaid: " + number + "1,5'"},
        {"an amount NaN", [&] { return tiers("\"NaN\""); }, "dAmountPrepaid: " + number + "NaN'"},
        {"a timestamp 12abc", [&] { return invoice("\"2024-02-18\"", "\"12abc\""); },
         "lRequestInvoiceTimestamp: " + whole + "12abc'"},
        {"a timestamp 2.9", [&] { return invoice("\"2024-02-18\"", "2.9"); }, "lRequestInvoiceTimestamp: " + whole + "2.9'"},
        {"a timestamp beyond 32 bits", [&] { return invoice("\"2024-02-18\"", "4294967297"); },
         "lRequestInvoiceTimestamp: " + whole + "4294967297'"},
        {"a Swiss date", [&] { return invoice("\"18.02.2024\"", "0"); }, "dRequestInvoiceDate: " + date + "18.02.2024'"},
        {"the 30th of February", [&] { return invoice("\"2024-02-30\"", "0"); },
         "dRequestInvoiceDate: " + date + "2024-02-30'"},
        {"a text as a decimal number of 17 significant digits",
         [&] { return Post("/IGeneralInvoiceRequest/SetTiers", R + ",\"eTiersMode\":1,\"bstrVatNumber\":1.2345678901234567,\"dAmountPrepaid\":0}"); },
         "bstrVatNumber: a text (a string, a whole number, or a decimal number of at most 15 significant digits: send "
         "such texts as strings) expected, got '1.2345678901234567'"},
        {"a target handle 2.5",
         [&] { return Post("/IGeneralInvoiceRequest/SetTiers", "{\"pIGeneralInvoiceRequest\":2.5,\"eTiersMode\":1}"); },
         "pIGeneralInvoiceRequest: a handle (a whole number of 1 to 53 bits) expected, got '2.5'"},
        {"a factor as text inf",
         [&] { return Send("PUT", "/IServiceExInput/PutExternalFactor_MT", "{\"pIServiceExInput\":" + H(s) + ",\"dExternalFactor_MT\":\"inf\"}"); },
         "dExternalFactor_MT: " + number + "inf'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = c.send();
        ExpectAbort(reply, 407);
        const std::string text = reply.body.has_field("pbstrAbort") ? reply.body.at("pbstrAbort").as_string() : "";
        EXPECT_EQ(text.rfind("The given interface method [", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.find("undefined error - ") + 18), c.named) << text;
    }
}

// A BMP of w x h pixels in one colour (24 bits, bottom-up rows padded to 4 bytes).
void WriteBmp(const std::string& path, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    const int row = (w * 3 + 3) / 4 * 4;
    const uint32_t size = 54 + static_cast<uint32_t>(row * h);
    std::string bytes(size, '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, size, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(w), 4);
    put(22, static_cast<uint32_t>(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, static_cast<uint32_t>(row * h), 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t at = 54 + static_cast<size_t>(y * row + x * 3);
            bytes[at] = static_cast<char>(b);
            bytes[at + 1] = static_cast<char>(g);
            bytes[at + 2] = static_cast<char>(r);
        }
    WriteFileText(path, bytes);
}

// Signing keys, a recipient's certificate and a logo reach the server as uploads
// only: the invoice is loaded, signed and encrypted, and printed with the logo,
// all over REST; xmlsec1 opens and verifies the file, pdftotext reads the print.
// A key that cannot sign is named by the client's file name, with the reason.
TEST_F(MethodDispatchTest, SignedEncryptedXmlAndLogoPrintOverRestOnly) {
    const std::string keys = m_root + "/keys";
    std::filesystem::create_directory(keys);
    auto openssl = [&](const std::string& arguments) {
        const auto run = Shell("cd " + ShellQuote(keys) + " && openssl " + arguments);
        EXPECT_EQ(run.status, 0) << arguments << "\n" << run.output;
    };
    for (const char* key : {"ca", "sender", "recipient"}) openssl(std::string("genrsa -out ") + key + ".key 2048");
    openssl("req -x509 -key ca.key -out ca.pem -days 30 -subj '/C=CH/O=Test Insurer AG/CN=Recipient CA'");
    for (const char* name : {"sender", "recipient"}) {
        openssl(std::string("req -new -key ") + name + ".key -out " + name + ".csr -subj '/C=CH/O=Test/CN=" + name + "'");
        openssl(std::string("x509 -req -in ") + name + ".csr -CA ca.pem -CAkey ca.key -days 30 -set_serial 0x" +
                (name[0] == 's' ? "1001" : "0A1B2C") + " -out " + name + ".pem");
    }
    openssl("pkcs12 -export -inkey sender.key -in sender.pem -certfile ca.pem -passout 'pass:s3cret pass' -out sender.p12");
    openssl("x509 -in recipient.pem -outform DER -out recipient.der");
    // A sender's key whose certificate expired on 2024-02-01 (openssl ca takes any dates).
    WriteFileText(keys + "/ca.cnf", "[ca]\ndefault_ca = c\n[c]\ndatabase = " + keys + "/index.txt\nnew_certs_dir = " +
                                        keys + "\nserial = " + keys + "/serial\ndefault_md = sha256\npolicy = p\n"
                                        "unique_subject = no\n[p]\ncommonName = supplied\n");
    WriteFileText(keys + "/index.txt", "");
    WriteFileText(keys + "/serial", "01\n");
    openssl("genrsa -out expired.key 2048");
    openssl("req -new -key expired.key -out expired.csr -subj '/CN=expired'");
    openssl("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -startdate 20240101000000Z "
            "-enddate 20240201000000Z -out expired.pem");
    openssl("pkcs12 -export -inkey expired.key -in expired.pem -certfile ca.pem -passout 'pass:s3cret pass' "
            "-out expired.p12");
    // The sender's key with the CA's certificate alone (none of its own).
    openssl("pkcs12 -export -inkey sender.key -nocerts -certfile ca.pem -passout 'pass:s3cret pass' -out foreign.p12");
    WriteBmp(m_root + "/logo.bmp", 120, 60, 0xE0, 0x10, 0xC0);

    const std::string payable = m_root + "/payable.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", payable);

    const long m = NewManager();
    const std::string M = "pIRechnova=" + H(m);
    // The invoice: an upload standing for bstrInputFile; its stored name comes back.
    Reply loaded = Upload("/IRechnova/LoadXML?" + M + "&bstrInputFile=sample.xml", payable);
    ASSERT_EQ(loaded.status, 200) << loaded.text;
    const std::string storedXml = loaded.body.at("pbstrUploadedFile").as_string();
    EXPECT_TRUE(IsPlainFileName(storedXml)) << storedXml;
    EXPECT_TRUE(std::filesystem::exists(WorkingFolder() + storedXml));
    // A client's name that is no UTF-8 (an overlong "/") is refused before any byte is taken.
    Reply oddName = Upload("/IRechnova/LoadXML?" + M + "&bstrInputFile=%C0%AF.xml", payable);
    ExpectAbort(oddName, 409);
    const long r = RequestOf(m);
    const std::string R = "pIGeneralInvoiceRequest=" + H(r);

    // The recipient's certificate first, then the sender's keys with the stored
    // certificate's name: every path stays in the working folder.
    const std::string transport = "/IGeneralInvoiceRequest/SetTransport?" + R +
                                  "&bstrFromEAN=7601000000016&bstrViaEAN=&bstrToEAN=7601003000115";
    Reply der = Upload(transport + "&bstrFromPFXFile=&bstrFromPFXPassword=&bstrToBinDERFile=recipient.der",
                       keys + "/recipient.der");
    ASSERT_EQ(der.status, 200) << der.text;
    const std::string storedDer = der.body.at("pbstrUploadedFile").as_string();
    EXPECT_EQ(storedDer.substr(storedDer.size() - 4), ".der");
    Reply pfx = Upload(transport + "&bstrFromPFXFile=sender.p12&bstrFromPFXPassword=s3cret%20pass&bstrToBinDERFile=" +
                           storedDer,
                       keys + "/sender.p12");
    ASSERT_EQ(pfx.status, 200) << pfx.text;
    EXPECT_NE(pfx.body.at("pbstrUploadedFile").as_string(), storedDer);
    // A stored name still confines: nothing outside the working folder by name or path.
    ExpectAbort(Upload(transport + "&bstrFromPFXFile=x.p12&bstrFromPFXPassword=&bstrToBinDERFile=" + keys +
                           "/recipient.der",
                       keys + "/sender.p12"),
                408);
    ExpectAbort(Post("/IGeneralInvoiceRequest/SetTransport",
                     "{\"pIGeneralInvoiceRequest\":" + H(r) +
                         R"(,"bstrFromEAN":"7601000000016","bstrFromPFXFile":"..","bstrFromPFXPassword":"",)"
                         R"("bstrViaEAN":"","bstrToEAN":"7601003000115","bstrToBinDERFile":""})"),
                408);

    Reply xml = Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
    ASSERT_EQ(xml.status, 200) << xml.text;
    const std::string file = Download(xml.body.at("pbstrOutputFile").as_string(), "signed.xml");
    const auto keyName = Shell("xmllint --xpath \"string(//*[local-name()='EncryptedKey']//*[local-name()='KeyName'])\" " +
                               ShellQuote(file));
    const auto decrypted = Shell("xmlsec1 --decrypt --privkey-pem:" + ShellQuote(keyName.output) + " " +
                                 ShellQuote(keys + "/recipient.key") + " --output " + ShellQuote(m_root + "/plain.xml") +
                                 " " + ShellQuote(file));
    ASSERT_EQ(decrypted.status, 0) << decrypted.output;
    const auto verified = Shell("xmlsec1 --verify --trusted-pem " + ShellQuote(keys + "/ca.pem") + " " +
                                ShellQuote(m_root + "/plain.xml"));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("OK"), std::string::npos) << verified.output;
    const auto valid = Shell("xmllint --noout --nonet --schema " +
                             ShellQuote(std::string(RECHNOVA_SCHEMA_DIR) + "/generalInvoiceRequest_450.xsd") + " " +
                             ShellQuote(m_root + "/plain.xml"));
    EXPECT_EQ(valid.status, 0) << valid.output;

    // The logo, an upload standing for bstrBMPLogoFile, is printed into the server's PDF.
    const std::string print = ",\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                              "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}";
    auto printed = [&](const std::string& name) {
        Reply reply = Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) + ",\"bstrPrintTemplate\":\"summary4patient\"" + print);
        EXPECT_EQ(reply.status, 200) << reply.text;
        return Download(reply.body.at("pbstrPDFFile").as_string(), name);
    };
    auto images = [&](const std::string& pdf) {
        const auto list = Shell("pdfimages -list " + ShellQuote(pdf) + " | tail -n +3 | wc -l");
        return std::atoi(list.output.c_str());
    };
    const int without = images(printed("plain.pdf"));
    Reply logo = Upload("/IRechnova/SetLogo?" + M + "&bstrBMPLogoFile=logo.bmp&lMMWidth=40&lMMHeigth=20",
                        m_root + "/logo.bmp");
    ASSERT_EQ(logo.status, 200) << logo.text;
    const std::string withLogo = printed("logo.pdf");
    EXPECT_EQ(images(withLogo), without + 1);
    const auto text = Shell("pdftotext " + ShellQuote(withLogo) + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Rechnungs"), std::string::npos) << text.output;

    // A template whose form name is unknown is refused by the core as in process (301, HRESULT
    // 814) in the module language, naming the form as the client wrote it (its case and escapes,
    // none of the core's own marks) and ending with the names there are; the reply names no
    // folder of the server, and no file is offered.
    ASSERT_EQ(Send("PUT", "/IRechnova/PutModuleLanguage", "{\"pIRechnova\":" + H(m) + ",\"eLanguage\":2}").status, 200);
    const struct {
        const char* json;
        const char* form;
    } unknown[] = {
        {"\"450_Summary_dt(PDF_NOPRINT=/tmp/x.pdf;)\"", "450_Summary_dt"},
        {"\"summary4nobody\"", "summary4nobody"},
        {"\"Summary4Nobody\"", "Summary4Nobody"},
        {"\"summary4nobody\\\\(x\\\\)\"", "summary4nobody\\(x\\)"},
        {"12", "12"},
    };
    for (const auto& u : unknown) {
        SCOPED_TRACE(u.json);
        Reply refused = Post("/IRechnova/Print", "{\"pIRechnova\":" + H(m) + ",\"bstrPrintTemplate\":" + u.json + print);
        ExpectAbort(refused, 814,
                    std::string("Le paramètre 'printTemplate=[") + u.form +
                        "]' de la fonction d'impression/aperçu n'a pas pu être décodé/validé - l'impression/aperçu a "
                        "été interrompu! Noms valides: summary, detail, feesummary ou feedetail, seul ou avec "
                        "4debitor, 4patient, 4hc ou 4guarantor, par exemple summary4debitor.");
        EXPECT_EQ(refused.text.find(WorkingFolder()), std::string::npos);
        EXPECT_FALSE(refused.body.has_field("pbstrPDFFile")) << refused.text;
    }
    ASSERT_EQ(Send("PUT", "/IRechnova/PutModuleLanguage", "{\"pIRechnova\":" + H(m) + ",\"eLanguage\":1}").status, 200);

    // A key that cannot sign: the abort text names the client's own file and
    // says why, as it does in process.
    const struct {
        const char* query;  // the sender's file as the client names it, and the password
        std::string upload;
        std::string abortEnd;
    } unusable[] = {
        {"bstrFromPFXFile=sender.p12&bstrFromPFXPassword=falsch", keys + "/sender.p12",
         "[sender.p12]]: falsches Passwort: die PKCS#12-Datei öffnet sich mit dem angegebenen Passwort nicht"},
        {"bstrFromPFXFile=recipient.der&bstrFromPFXPassword=s3cret", keys + "/recipient.der",
         "[recipient.der]]: keine PKCS#12-Datei (erwartet wird DER, .p12 oder .pfx)"},
        {"bstrFromPFXFile=expired.p12&bstrFromPFXPassword=s3cret%20pass", keys + "/expired.p12",
         "[expired.p12]]: das Zertifikat ist am 2024-02-01 abgelaufen; erneuern Sie es"},
        // Refused before the signing library sees it (which would take the server down); the rows after it
        // show the server answering.
        {"bstrFromPFXFile=foreign.p12&bstrFromPFXPassword=s3cret%20pass", keys + "/foreign.p12",
         "[foreign.p12]]: die PKCS#12-Datei enthält kein Zertifikat ihres Schlüssels; exportieren Sie den Schlüssel "
         "mit seinem eigenen Zertifikat (openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile ca.pem)"},
    };
    for (const auto& u : unusable) {
        SCOPED_TRACE(u.query);
        Reply key = Upload(transport + "&" + u.query + "&bstrToBinDERFile=" + storedDer, u.upload);
        ASSERT_EQ(key.status, 200) << key.text;
        Reply failed =
            Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
        ExpectAbort(failed, 10048);
        const std::string abort = failed.body.at("pbstrAbort").as_string();
        EXPECT_EQ(abort.rfind("XMLSecLibrary-Fehler beim Signierungs-Prozess!", 0), 0u) << abort;
        EXPECT_TRUE(abort.ends_with(u.abortEnd)) << abort;
    }

    // A PKCS#12 file that is no file of this client's (here: none at all) is refused
    // by the server before the core sees it; the keys set before stay in force (GetXML
    // refuses with the expired one rather than write the body unsigned); the attribute
    // 131072 leaves the signature out and writes.
    const std::string gone = "{\"pIGeneralInvoiceRequest\":" + H(r) +
                             R"(,"bstrFromEAN":"7601000000016","bstrFromPFXFile":"gone.p12","bstrFromPFXPassword":"x",)"
                             R"("bstrViaEAN":"","bstrToEAN":"7601003000115","bstrToBinDERFile":""})";
    ExpectAbort(Post("/IGeneralInvoiceRequest/SetTransport", gone), 408,
                "The variable [bstrFromPFXFile] of [IGeneralInvoiceRequest::SetTransport] is not valid: it must name "
                "a file uploaded to this server");
    ExpectAbort(Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}"),
                10048);
    Reply unsigned_ =
        Post("/IRechnova/GetXML", "{\"pIRechnova\":" + H(m) + ",\"lGenerationAttributes\":131072,\"plTimestamp\":0}");
    ASSERT_EQ(unsigned_.status, 200) << unsigned_.text;
    const std::string clear = Download(unsigned_.body.at("pbstrOutputFile").as_string(), "unsigned.xml");
    EXPECT_EQ(Shell("xmllint --xpath \"count(//*[local-name()='Signature'])\" " + ShellQuote(clear)).output, "0\n");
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
