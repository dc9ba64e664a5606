// The endpoint handler on a loopback port, talked to with curl: protocol errors,
// one reply per request, the manager's lock, uploads and downloads, log entries.
#include "endpointhandler.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "resterrors.h"
#include "resttest.h"
#include "tlsclient.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/locale.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace rechnova::rest {
namespace {

using test::Curl;
using test::HttpReply;
using test::WriteFileText;
using web::json::value;

// The method dispatch plus a few methods that the tests steer:
// Echo answers its parameters, NoContent answers 204, Hold keeps the manager busy
// until released, Throw fails before replying, ReplyThenThrow fails after it.
class TestDispatch : public CMethodDispatch {
public:
    int dispatch_get(CDispatchHost& host, std::string& iface, std::string& method, long handle, value& params,
                     const RestRequest& request) override {
        if (int status = Steered(method, params, request, host, handle)) return status;
        return CMethodDispatch::dispatch_get(host, iface, method, handle, params, request);
    }
    int dispatch_post(CDispatchHost& host, std::string& iface, std::string& method, long handle, value& params,
                      const RestRequest& request) override {
        if (method == "Echo") KeepUploads(host, handle, params);
        if (int status = Steered(method, params, request, host, handle)) return status;
        return CMethodDispatch::dispatch_post(host, iface, method, handle, params, request);
    }
    int dispatch_put(CDispatchHost& host, std::string& iface, std::string& method, long handle, value& params,
                     const RestRequest& request) override {
        if (int status = Steered(method, params, request, host, handle)) return status;
        return CMethodDispatch::dispatch_put(host, iface, method, handle, params, request);
    }

    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    // Echo keeps what was uploaded to it, as a method that reads its file later does.
    static void KeepUploads(CDispatchHost& host, long handle, const value& params) {
        const std::string folder = host.Files().GetWorkingFolder();
        for (const auto& member : params.as_object())
            if (!folder.empty() && member.second.is_string() && member.second.as_string().rfind(folder, 0) == 0)
                host.Objects().OutputFiles().Claim(host.Objects().ManagerOf(handle), member.second.as_string());
    }

    int Steered(const std::string& method, value& params, const RestRequest& request, CDispatchHost& host,
                long handle) {
        if (method == "Echo") {
            SendReply(request, web::http::status_codes::OK, params);
            return 200;
        }
        if (method == "Publish") {
            // A file the manager's call made (as a print or an XML copy): its name.
            const std::string path = host.Files().MakeUniqueFileName(".xml", 0);
            WriteFileText(path, params.at("text").as_string());
            host.Objects().OutputFiles().Claim(host.Objects().ManagerOf(handle), path);
            value reply = value::object();
            reply["file"] = value::string(CWorkingFolder::FileNameOf(path));
            SendReply(request, web::http::status_codes::OK, reply);
            return 200;
        }
        if (method == "NoContent") {
            SendReply(request, web::http::status_codes::NoContent);
            return 204;
        }
        if (method == "Throw") throw std::runtime_error("failed before replying");
        if (method == "ReplyThenThrow") {
            SendReply(request, web::http::status_codes::OK, value::object());
            throw std::runtime_error("failed after replying");
        }
        if (method == "Hold") {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            SendReply(request, web::http::status_codes::OK, value::object());
            return 200;
        }
        return 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

class EndpointTest : public test::RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        WriteFileText(IniFile(), "[Settings]\r\nMaxUploadBytes=100000\r\nMaxJsonBytes=20000\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                     WorkDir() + "\r\n");
        ModuleLog().Close();
        ModuleLog().Open(1, LogFile());
        ASSERT_TRUE(RegisterCore());
        Listen();
    }
    // A handler with a fresh dispatch on a free port (https with a certificate of the test's own).
    void Listen(bool tls = false, const ConnectionLimits* limits = nullptr) {
        if (tls && m_certificate.empty()) {
            std::string failure;
            ASSERT_TRUE(test::MakeCertificate(m_root, &m_certificate, &m_key, &failure)) << failure;
            ini::WriteString(IniFile(), L"Settings", L"TlsCertificateFile", sys::FromUtf8(m_certificate));
            ini::WriteString(IniFile(), L"Settings", L"TlsKeyFile", sys::FromUtf8(m_key));
        }
        const int port = test::FreePort();
        m_base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/rechnovaServer450";
        auto dispatch = std::make_unique<TestDispatch>();
        m_dispatch = dispatch.get();
        EndpointOptions options;
        options.now = [this] { return m_now.load(); };
        if (limits) options.connections = *limits;
        m_handler = std::make_unique<CEndpointHandler>(web::uri(m_base), IniFile(), std::move(dispatch), options);
        m_handler->open().wait();
    }
    int Port() const { return std::stoi(m_base.substr(m_base.rfind(':') + 1)); }
    void TearDown() override {
        if (m_handler) {
            m_handler->close().wait();
            m_handler->Shutdown();
            m_handler.reset();
        }
        ModuleLog().Close();
        RestTest::TearDown();
    }

    long CreateManager() {
        HttpReply reply = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return value::parse(reply.body).at("pIRechnova").as_number().to_int64();
    }
    std::string Body(const std::string& text) {
        const std::string path = m_root + "/body" + std::to_string(++m_bodies);
        WriteFileText(path, text);
        return path;
    }
    static void ExpectError(const HttpReply& reply, int id, const std::string& text) {
        EXPECT_EQ(reply.status, 400) << reply.headers;
        EXPECT_NE(reply.headers.find("Content-Type: application/json"), std::string::npos) << reply.headers << reply.body;
        const value body = value::parse(reply.body);
        EXPECT_EQ(body.at("abortCode").as_integer(), id) << reply.body;
        EXPECT_EQ(body.at("pbstrAbort").as_string(), text);
        EXPECT_EQ(body.as_object().size(), 2u);
    }
    // A file that a call of the manager made, by its download name.
    std::string Publish(const std::string& manager, const std::string& text) {
        const HttpReply reply = Curl("POST", m_base + "/IRechnova/Publish", "application/json",
                                     Body("{\"pIRechnova\":" + manager + ",\"text\":\"" + text + "\"}"));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? value::parse(reply.body).at("file").as_string() : std::string();
    }
    std::vector<std::string> Entries(size_t count) { return AwaitLines(LogFile(), "<RechnovaServer450:entry", count); }

    std::string m_base;
    std::string m_certificate;
    std::string m_key;
    std::atomic<int64_t> m_now{static_cast<int64_t>(time(nullptr))};  // the handler's clock
    TestDispatch* m_dispatch = nullptr;
    std::unique_ptr<CEndpointHandler> m_handler;
    int m_bodies = 0;
};

TEST_F(EndpointTest, ProtocolErrorsWithTheirTexts) {
    const long manager = CreateManager();
    const std::string h = std::to_string(manager);
    const std::string json = "application/json";
    ExpectError(Curl("GET", m_base + "/IRechnova"), 401, "The URI path [/IRechnova] is not valid");
    ExpectError(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=12345"), 402,
                "The given interface instance [IRechnova::12345] does not exist");
    ExpectError(Curl("GET", m_base + "/IRechnova/GetModus"), 402,
                "The given interface instance [IRechnova::0] does not exist");
    ExpectError(Curl("GET", m_base + "/IRechnova/NoSuchMethod?pIRechnova=" + h), 403,
                "The given interface method [IRechnova::NoSuchMethod] does not exist");
    ExpectError(Curl("POST", m_base + "/IRechnova/SetLogo", json, Body("[1,2]")), 405,
                "The <application/json> could not be read correctly");
    // SetLogo takes a file: the text names the upload's type too.
    ExpectError(Curl("POST", m_base + "/IRechnova/SetLogo", "text/plain", Body("{}")), 406,
                "The content-type <text/plain> is not allowed - it must be <application/octet-stream> (the file) or "
                "<application/json>");
    ExpectError(Curl("POST", m_base + "/IRechnova/SetLogo", "text/plain; application/json", Body("{}")), 406,
                "The content-type <text/plain; application/json> is not allowed - it must be "
                "<application/octet-stream> (the file) or <application/json>");
    ExpectError(Curl("PUT", m_base + "/IRechnova/PutModus", "Text/Plain", Body("{}")), 406,
                "The content-type <text/plain> is not allowed - it must be <application/json>");
    ExpectError(Curl("POST", m_base + "/IRechnova/SetLogo", json, Body("{\"pIRechnova\": ")), 409,
                "The <application/json> can not be decoded");
    // PUT lets this type pass its own check; the JSON reader then refuses it.
    ExpectError(Curl("PUT", m_base + "/IRechnova/PutModus", "text/plain; application/json",
                     Body("{\"pIRechnova\":" + h + "}")),
                409, "The <application/json> can not be decoded");
    ExpectError(Curl("GET", m_base + "/IRechnova/GetModus?x=1"), 410, "The interface address <IRechnova> is undefined or null");
    ExpectError(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=abc"), 407,
                "The given interface method [IRechnova::GetModus] produced a fatal, undefined error - pIRechnova: a "
                "handle (a whole number of 1 to 53 bits) expected, got 'abc'");
    // A fractional handle is quoted as sent, in the query and in a JSON body alike.
    for (const bool inBody : {false, true}) {
        const std::string sent = "12.00000000000000000001";
        ExpectError(inBody ? Curl("PUT", m_base + "/IRechnova/PutModus", json, Body("{\"pIRechnova\":" + sent + "}"))
                           : Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + sent),
                    407,
                    std::string("The given interface method [IRechnova::") + (inBody ? "PutModus" : "GetModus") +
                        "] produced a fatal, undefined error - pIRechnova: a handle (a whole number of 1 to 53 bits) "
                        "expected, got '" + sent + "'");
    }
    ExpectError(Curl("POST", m_base + "/IAddress/SetPostal", json, Body("{\"bstrZip\":\"8000\"}")), 410,
                "The interface address <IAddress> is undefined or null");
    ExpectError(Curl("POST", m_base + "/IAddress/SetPostal", "multipart/form-data; boundary=x", Body("--x--")), 406,
                "The content-type <multipart/form-data; boundary=x> is not allowed - it must be <application/json> - "
                "a form is not read: send the method's parameters as a JSON object");
    // A form for a method that takes a file, its handle given: refused by the form's type with the upload's form.
    ExpectError(Curl("POST", m_base + "/IRechnova/SetLogo?pIRechnova=" + h, "multipart/form-data; boundary=x",
                     Body("--x\r\nContent-Disposition: form-data; name=\"bstrLogoFile\"; filename=\"a.png\"\r\n\r\n"
                          "png\r\n--x--\r\n")),
                406,
                "The content-type <multipart/form-data; boundary=x> is not allowed - it must be "
                "<application/octet-stream> (the file) or <application/json> - a form is not read: send the file "
                "itself as the body with Content-Type: application/octet-stream and the method's parameters in the "
                "query");
    ExpectError(Curl("PUT", m_base + "/IRechnova/PutModus", json, Body("{\"eModusType\":1}")), 410,
                "The interface address <IRechnova> is undefined or null");
    // A GET on the result interface gets an answer too.
    ExpectError(Curl("GET", m_base + "/IGeneralInvoiceResult/GetEsrType?pIGeneralInvoiceResult=" + h), 402,
                "The given interface instance [IGeneralInvoiceResult::" + h + "] does not exist");

    // Content types are compared without case; only the last two segments count;
    // a JSON body's object, array and null members are dropped.
    // Decimal numbers that are no whole number by their text ("n" a fraction, "f" one a double loses,
    // "g" beyond 53 bits) are marked inside the server; the reply copying the parameters answers
    // the client's members and nothing else.
    HttpReply echo = Curl("POST", m_base + "/a/b/IRechnova/Echo", "Application/JSON; charset=utf-8",
                          Body("{\"pIRechnova\":" + h +
                               ",\"n\":1.5,\"w\":2.0,\"f\":4503599627370496.5,\"g\":9007199254740993.0,"
                               "\"b\":true,\"o\":{},\"a\":[],\"z\":null}"));
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body.find("\\u0000"), std::string::npos) << echo.body;
    EXPECT_EQ(value::parse(echo.body), value::parse("{\"pIRechnova\":" + h +
                                                    ",\"n\":1.5,\"w\":2,\"f\":4.5035996273705e+15,"
                                                    "\"g\":9.00719925474099e+15,\"b\":true}"));

    // The array body is dumped into the log as a comment; the 401 is a comment, no entry.
    EXPECT_EQ(LinesWith(LogFile(), "JSONDump: [4] - [[1,2]]").size(), 1u);
    EXPECT_EQ(LinesWith(LogFile(), "handle_get01: {\"abortCode\":401,\"pbstrAbort\":\"The URI path [/IRechnova] is not valid\"}").size(), 1u);
    const auto entries = Entries(17);
    ASSERT_EQ(entries.size(), 20u);  // every request but the 401
    for (const std::string& entry : entries) EXPECT_EQ(entry.find("u0000"), std::string::npos) << entry;
    EXPECT_NE(entries[0].find("status=\"0\" method=\"handle_get\" argv1=\"IRechnova\" argv2=\"GetCreateRechnova\""),
              std::string::npos);
    EXPECT_NE(entries[1].find("status=\"402\" method=\"handle_get\" argv1=\"IRechnova\" argv2=\"GetModus\" "
                              "argv3=\"{&quot;pIRechnova&quot;:&quot;12345&quot;}\" argv4=\"12345\""),
              std::string::npos)
        << entries[1];
}

// A path is read as its non-empty segments: doubled and trailing slashes change
// nothing, on the road of a property answered at once, of a call on a worker and
// of a download; fewer than two segments are refused 401.
TEST_F(EndpointTest, EmptySegmentsOfAPathAreSkipped) {
    const std::string h = std::to_string(CreateManager());
    const std::string file = Publish(h, "<x/>");
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        std::string expected;  // the start of the reply
    };
    const std::string json = "Content-Type: application/json\r\nContent-Length: ";
    const std::string echo = "{\"pIRechnova\":" + h + "}";
    const Case cases[] = {
        {"at once", "GET", "/rechnovaServer450/IRechnova/GetModus?pIRechnova=" + h, "", "HTTP/1.1 200"},
        {"at once, doubled", "GET", "/rechnovaServer450//IRechnova//GetModus?pIRechnova=" + h, "", "HTTP/1.1 200"},
        {"at once, trailing", "GET", "/rechnovaServer450/IRechnova/GetModus/?pIRechnova=" + h, "", "HTTP/1.1 200"},
        {"worker, doubled", "POST", "/rechnovaServer450///IRechnova//Echo//", echo, "HTTP/1.1 200"},
        {"download, doubled", "GET", "/rechnovaServer450//files//" + file, "", "HTTP/1.1 200"},
        {"one segment", "GET", "/rechnovaServer450//IRechnova//?pIRechnova=" + h, "", "HTTP/1.1 400"},
        {"no segment", "GET", "/rechnovaServer450///", "", "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawClient client(Port());
        ASSERT_TRUE(client.Connected());
        std::string head = c.method + " " + c.path + " HTTP/1.1\r\nHost: a\r\n";
        if (!c.body.empty()) head += json + std::to_string(c.body.size()) + "\r\n";
        ASSERT_TRUE(client.Send(head + "\r\n" + c.body));
        const std::string reply = client.ReceiveReply(20);
        EXPECT_EQ(reply.rfind(c.expected, 0), 0u) << reply;
        const std::string what = c.what;
        if (c.expected == "HTTP/1.1 400") {
            EXPECT_NE(reply.find("\"abortCode\":401"), std::string::npos) << reply;
        } else if (what == "worker, doubled") {
            EXPECT_NE(reply.find(echo), std::string::npos) << reply;
        } else if (what == "download, doubled") {
            EXPECT_NE(reply.find("\r\n\r\n<x/>"), std::string::npos) << reply;
        }
    }
}

TEST_F(EndpointTest, ExactlyOneReplyForEveryOutcome) {
    const std::string h = std::to_string(CreateManager());
    HttpReply noContent = Curl("GET", m_base + "/IRechnova/NoContent?pIRechnova=" + h);
    EXPECT_EQ(noContent.status, 204);
    EXPECT_EQ(noContent.body, "");
    ExpectError(Curl("GET", m_base + "/IRechnova/Throw?pIRechnova=" + h), 407,
                "The given interface method [IRechnova::Throw] produced a fatal, undefined error");
    HttpReply replied = Curl("GET", m_base + "/IRechnova/ReplyThenThrow?pIRechnova=" + h);
    EXPECT_EQ(replied.status, 200);
    EXPECT_EQ(replied.body, "{}");
    // Two requests on one connection: a 204 leaves the framing intact.
    test::ShellOutcome both = test::Capture("curl -sS --noproxy '*' -o /dev/null -o /dev/null -w '%{http_code} ' " +
                                              test::ShellQuote(m_base + "/IRechnova/NoContent?pIRechnova=" + h) + " " +
                                              test::ShellQuote(m_base + "/IRechnova/Echo?pIRechnova=" + h),
                                          false);
    EXPECT_EQ(both.output, "204 200 ");
    const auto entries = Entries(6);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_NE(entries[1].find("status=\"1\" method=\"handle_get\""), std::string::npos);
    EXPECT_NE(entries[2].find("status=\"407\""), std::string::npos);
}

// What a reply tells is done before it goes out: the steps added with BeforeReply run, in their
// order, before the connection's sink (or the kept reply of a request on its own) sees the reply,
// and only once (a second reply is refused).
TEST(RestRequestTest, StepsBeforeTheReplyRunBeforeItGoesOut) {
    std::vector<std::string> seen;
    RestRequest request("GET", "/x", RestHeaders(), "127.0.0.1", [&](RestReply&&) { seen.push_back("sent"); });
    RestRequest alone("GET", "/y");
    for (const RestRequest* r : {&request, &alone}) {
        r->BeforeReply([&] { seen.push_back("first"); });
        r->BeforeReply([&] { seen.push_back("second " + std::to_string(r->Reply().has_value())); });
        r->reply(RestReply(web::http::status_codes::OK));
        EXPECT_THROW(r->reply(RestReply(web::http::status_codes::OK)), std::logic_error);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second 0", "sent", "first", "second 0"}));
    EXPECT_TRUE(alone.Reply().has_value());
}

// A step that fails does not cost the reply: exactly one goes out, as 500.
TEST(RestRequestTest, AStepThatThrowsStillGivesOneReply) {
    std::vector<int> sent;
    RestRequest request("GET", "/x", RestHeaders(), "127.0.0.1", [&](RestReply&& reply) { sent.push_back(reply.status); });
    request.BeforeReply([] { throw std::runtime_error("a step failed"); });
    request.reply(RestReply(web::http::status_codes::OK));
    EXPECT_EQ(sent, std::vector<int>{500});
    EXPECT_TRUE(request.replied());
}

// Chunk framing that breaks the rules is answered 400 (and logged as 400),
// then the connection ends; the server goes on serving.
TEST_F(EndpointTest, BadChunkFramingIsAnswered400) {
    const std::string h = std::to_string(CreateManager());
    const std::string head = "POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "{\"pIRechnova\":" + h + "}";
    const struct {
        const char* name;
        std::string chunks;
    } cases[] = {
        {"size with a plus", "+10\r\n" + body},
        {"size after a blank", " 10\r\n" + body},
        {"17 hex digits", "00000000000000010\r\n" + body},
        {"17 hex digits, leading zeros, the size right",
         [&] {
             char size[32];
             std::snprintf(size, sizeof size, "%017zx", body.size());
             return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
         }()},
        {"bare LF after the data", "3\r\n{}x\n0\r\n\r\n"},
        {"a 2 MB extension", "3;" + std::string(2 * 1024 * 1024, 'e') + "\r\n{}x\r\n0\r\n\r\n"},
    };
    size_t entries = 1;  // the manager's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawClient client(Port());
        client.Send(head + c.chunks);
        const std::string answer = client.ReceiveReply(20);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(client.ClosedByPeer(20));
        const auto logged = Entries(++entries);
        ASSERT_EQ(logged.size(), entries);
        EXPECT_NE(logged.back().find("status=\"400\""), std::string::npos) << logged.back();
    }
    EXPECT_EQ(Curl("POST", m_base + "/IRechnova/Echo", "application/json", Body(body)).status, 200);
}

// A reload reads the settings file and nothing else: a file that is empty,
// garbage, cut off or a folder keeps the limits in force and is never written.
TEST_F(EndpointTest, SettingsReloadKeepsTheValuesInForceAndNeverWrites) {
    const std::string h = std::to_string(CreateManager());
    // 20000 bytes are in force; a body of 25000 is over it, one of 15000 fits.
    const auto fits = [&](size_t size) {
        std::string text = "{\"pIRechnova\":" + h + "}";
        text += std::string(size - text.size(), ' ');
        return Curl("PUT", m_base + "/IRechnova/Echo", "application/json", Body(text)).status == 200;
    };
    const struct {
        const char* name;
        std::string content;  // empty with `folder`: the path becomes a folder
        bool folder;
        const char* refused;  // a number the grammar refuses: its CAUTION line names it
    } cases[] = {
        {"empty", "", false, nullptr},
        {"garbage", "\x01\xff garbage [[[ = =\n", false, nullptr},
        {"cut off", "[Settings]\r\nMaxUploa", false, nullptr},
        {"a folder", "", true, nullptr},
        {"a size with its unit", "[Settings]\r\nMaxJsonBytes=5 MB\r\n", false, "MaxJsonBytes=5 MB"},
        {"an exponent", "[Settings]\r\nMaxJsonBytes=2e6\r\n", false, "MaxJsonBytes=2e6"},
        {"hexadecimal", "[Settings]\r\nMaxJsonBytes=0x10\r\n", false, "MaxJsonBytes=0x10"},
        {"beyond 64 bits", "[Settings]\r\nMaxJsonBytes=99999999999999999999\r\n", false,
         "MaxJsonBytes=99999999999999999999"},
        {"negative", "[Settings]\r\nMaxJsonBytes=-1\r\n", false, "MaxJsonBytes=-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(IniFile());
        if (c.folder) std::filesystem::create_directory(IniFile());
        else WriteFileText(IniFile(), c.content);
        m_handler->ReloadSettings();
        EXPECT_TRUE(fits(15000));
        EXPECT_FALSE(fits(25000));
        if (!c.folder) {
            EXPECT_EQ(test::ReadFileText(IniFile()), c.content);
        }
        if (c.refused) {
            EXPECT_FALSE(LinesWith(LogFile(), "**** CAUTION " + IniFile() + ": [Settings] " + c.refused +
                                                  " is refused: ")
                             .empty());
        }
    }
    // A good file takes effect.
    std::filesystem::remove_all(IniFile());
    WriteFileText(IniFile(), "[Settings]\r\nMaxJsonBytes=30000\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\n");
    m_handler->ReloadSettings();
    EXPECT_TRUE(fits(25000));
}

TEST_F(EndpointTest, BusyManagerAnswers411AndDestroyNeedsNoLock) {
    const long manager = CreateManager();
    const std::string h = std::to_string(manager);
    auto held = std::async(std::launch::async, [&] { return Curl("GET", m_base + "/IRechnova/Hold?pIRechnova=" + h); });
    m_dispatch->WaitUntilHeld();
    ExpectError(Curl("GET", m_base + "/IRechnova/Echo?pIRechnova=" + h), 411,
                "Exclusive access to the COM instance <IRechnova(" + h + ")> was not granted within 10 s ");
    // A new manager is not held up by the busy one.
    EXPECT_GT(CreateManager(), 0);
    m_dispatch->Release();
    EXPECT_EQ(held.get().status, 200);

    HttpReply request = Curl("GET", m_base + "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + h);
    ASSERT_EQ(request.status, 200);
    const long requestHandle = value::parse(request.body).at("pIGeneralInvoiceRequest").as_number().to_int64();
    HttpReply again = Curl("GET", m_base + "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + h);
    EXPECT_EQ(value::parse(again.body).at("pIGeneralInvoiceRequest").as_number().to_int64(), requestHandle);
    HttpReply address = Curl("GET", m_base + "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" +
                                        std::to_string(requestHandle));
    ASSERT_EQ(address.status, 200);

    HttpReply destroyed = Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                               Body("{\"pIRechnova\":" + h + "}"));
    EXPECT_EQ(destroyed.status, 200);
    EXPECT_EQ(destroyed.body, "null");
    EXPECT_EQ(LinesWith(LogFile(), "location=[destruct]").size(), 3u);
    ExpectError(Curl("GET", m_base + "/IRechnova/Echo?pIRechnova=" + h), 402,
                "The given interface instance [IRechnova::" + h + "] does not exist");
}

TEST_F(EndpointTest, UploadThenDownloadGivesTheSameBytes) {
    const std::string h = std::to_string(CreateManager());
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
    const std::string file = Body(bytes);

    HttpReply upload = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=C:%5Cin%5Cinvoice.XML",
                            "application/octet-stream", file);
    ASSERT_EQ(upload.status, 200) << upload.body;
    const std::string stored = value::parse(upload.body).at("bstrInputFile").as_string();
    ASSERT_EQ(stored.rfind(WorkingFolder(), 0), 0u) << stored;
    EXPECT_EQ(stored.substr(stored.size() - 4), ".XML");
    EXPECT_EQ(test::ReadFileText(stored), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(stored.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string name = stored.substr(WorkingFolder().size());
    HttpReply download = Curl("GET", m_base + "/files/" + name);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    EXPECT_NE(download.headers.find("Content-Type: application/octet-stream"), std::string::npos);
    EXPECT_NE(download.headers.find("Cache-Control: no-cache"), std::string::npos);
    // The disposition names the file only, never the server's folder.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(download.headers.find("Content-Disposition: attachment; filename=\"" + lower + "\""), std::string::npos)
        << download.headers;
    EXPECT_EQ(download.headers.find(WorkingFolder()), std::string::npos);

    // Extensions: none gives .xml, a leading dot gives .xml, a path in it gives .xml.
    struct Case {
        std::string query;
        std::string extension;
    };
    for (const Case& c : {Case{"bstrSource=noext", ".xml"}, Case{"bstrFile=.hidden", ".xml"},
                          Case{"bstrFile=a.b%2F..%2F..%2Fx", ".xml"}, Case{"bstrSource=x.PDF", ".PDF"}}) {
        HttpReply reply = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + h + "&" + c.query,
                               "application/octet-stream", file);
        ASSERT_EQ(reply.status, 200) << c.query;
        const std::string path = value::parse(reply.body).as_object().begin()->second.as_string();
        const std::string storedAs = value::parse(reply.body).has_field("bstrSource")
                                         ? value::parse(reply.body).at("bstrSource").as_string()
                                         : value::parse(reply.body).at("bstrFile").as_string();
        EXPECT_EQ(storedAs.rfind(WorkingFolder(), 0), 0u) << c.query;
        EXPECT_EQ(storedAs.substr(storedAs.size() - c.extension.size()), c.extension) << c.query;
        (void)path;
    }
    // An upload that names no file parameter is answered all the same.
    ExpectError(Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + h, "application/octet-stream", file), 408,
                "The variable [bstrFile] could not be extracted from the JSON of [IRechnova::Echo]");
    ExpectError(Curl("POST", m_base + "/IRechnova/Echo", "application/octet-stream", file), 410,
                "The interface address <IRechnova> is undefined or null");
}

TEST_F(EndpointTest, OversizedUploadIsRefusedAndLeavesNoFile) {
    const std::string h = std::to_string(CreateManager());
    const std::string big = Body(std::string(100001, 'x'));
    ASSERT_EQ(m_handler->Files().GetWorkingFolder(), WorkingFolder());
    const auto filesBefore = std::distance(std::filesystem::directory_iterator(WorkingFolder()), {});
    const std::string url = m_base + "/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=big.xml";
    ExpectError(Curl("POST", url, "application/octet-stream", big), 413,
                "The uploaded file exceeds the size limit of 100000 bytes");
    // Without a declared length the copy stops at the limit.
    ExpectError(Curl("POST", url, "application/octet-stream", big, "-H 'Transfer-Encoding: chunked'"), 413,
                "The uploaded file exceeds the size limit of 100000 bytes");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(WorkingFolder()), {}), filesBefore);
    EXPECT_EQ(Curl("POST", url, "application/octet-stream", Body(std::string(100000, 'x'))).status, 200);
}

// Only a file this server entered for the asking client is served: one dropped
// into the folder (another server's, a leftover) is missing, as is one entered
// for another client.
TEST_F(EndpointTest, DownloadOnlyServesPlainFilesOfTheWorkingFolder) {
    const long manager = CreateManager();
    const std::string folder = m_handler->Files().GetWorkingFolder();
    WriteFileText(folder + "report.pdf", "%PDF-1.4");
    ASSERT_TRUE(m_handler->Objects().OutputFiles().Claim(manager, folder + "report.pdf"));
    WriteFileText(folder + "dropped.pdf", "%PDF-1.4 of no call");
    WriteFileText(m_root + "/secret.txt", "secret");
    std::filesystem::create_symlink(m_root + "/secret.txt", folder + "link.pdf");
    std::filesystem::create_directory(folder + "sub.pdf");
    EXPECT_EQ(Curl("GET", m_base + "/FILES/Report.PDF").body, "%PDF-1.4");
    {
        // Names compare as ASCII without case, whatever the process's locale (a Turkish "I" is no "i" there).
        WriteFileText(folder + "INVOICE.PDF", "%PDF-1.7");
        ASSERT_TRUE(m_handler->Objects().OutputFiles().Claim(manager, folder + "INVOICE.PDF"));
        rechnova::test::ScopedTurkishLocale turkish;
        ASSERT_TRUE(turkish.Ok()) << "no Turkish locale";
        EXPECT_EQ(Curl("GET", m_base + "/files/invoice.pdf").body, "%PDF-1.7");
    }
    for (const char* name : {"../secret.txt", "%2e%2e/secret.txt", "%2E%2E%2Fsecret.txt", "..%2F..%2Fsecret.txt",
                             "%2Fetc%2Fpasswd", "/etc/passwd", "link.pdf", "sub.pdf", "missing.pdf", "..", "dropped.pdf"}) {
        HttpReply reply = Curl("GET", m_base + "/files/" + name, "", "", "--path-as-is");
        EXPECT_EQ(reply.status, 404) << name;
        EXPECT_EQ(reply.body, "") << name;
    }
    EXPECT_EQ(Curl("GET", m_base + "/files/report.pdf", "", "", "--interface 127.0.0.2").status, 404);
    const auto entries = AwaitLines(LogFile(), "method=\"handle_files\"", 14);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().find("status=\"404\" method=\"handle_files\" argv1=\"files\""), std::string::npos);
    EXPECT_NE(entries.back().find("argv4=\"99999\""), std::string::npos);
}

TEST_F(EndpointTest, PasswordsAreMaskedInTheLog) {
    const std::string h = std::to_string(CreateManager());
    HttpReply reply = Curl("POST", m_base + "/IGeneralInvoiceRequest/Echo", "application/json",
                           Body("{\"lAddress\":" + h + ",\"bstrFromPFXPassword\":\"geheim\",\"bstrZip\":\"8000\"}"));
    EXPECT_EQ(value::parse(reply.body).at("abortCode").as_integer(), 402);  // a manager's handle as a request
    // A body refused unread is logged as sent; a key names a password once its escapes are read, as the parser reads them.
    Curl("POST", m_base + "/IRechnova/SetLogo", "application/json",
         Body(R"([{"bstrPassword":"geheim"},{"bstrPass\u0077ord":"geheim","X\u0050ASSWORD":"geheim"}])"));
    // A path without interface and method: the comment shows the address with the password masked.
    ExpectError(Curl("POST", m_base + "/IGeneralInvoiceRequest?bstrFromPFXPassword=geheim&x=1", "application/json",
                     Body("{}")),
                401, "The URI path [/IGeneralInvoiceRequest?bstrFromPFXPassword=geheim&x=1] is not valid");
    // The query is split as sent, then each key and value decoded: an encoded '&',
    // ';' or '=' stays inside the password, and ';' or '#' end none early.
    const struct {
        std::string query;
        std::string password;  // as the method receives it
    } queries[] = {
        {"pIRechnova=" + h + "&bstrPassword=geheim%26B", "geheim&B"},
        {"x=1;bstrPassword=geheim%3B%3Dx;pIRechnova=" + h, "geheim;=x"},
        {"pIRechnova=" + h + "&bstrPassword=geheim%23x", "geheim#x"},
    };
    for (const auto& q : queries) {
        HttpReply echo = Curl("GET", m_base + "/IRechnova/Echo?" + q.query);
        ASSERT_EQ(echo.status, 200) << q.query;
        EXPECT_EQ(value::parse(echo.body).at("bstrPassword").as_string(), q.password) << q.query;
    }
    // An upload's query likewise: the password reaches the method whole.
    HttpReply upload = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=a.xml&bstrPassword=geheim%26q%3Dr",
                            "application/octet-stream", Body("<a/>"));
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(value::parse(upload.body).at("bstrPassword").as_string(), "geheim&q=r");
    ExpectError(Curl("GET", m_base + "/IRechnova?bstrPassword=geheim%26B;x=1#bstrPassword=geheim"), 401,
                "The URI path [/IRechnova?bstrPassword=geheim&B;x=1] is not valid");
    AwaitLines(LogFile(), "handle_post01: ", 1);
    AwaitLines(LogFile(), "handle_get01: ", 1);
    AwaitLines(LogFile(), "<RechnovaServer450:entry", 7);
    const std::string log = test::ReadFileText(LogFile());
    EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
    EXPECT_NE(log.find("&quot;bstrFromPFXPassword&quot;:&quot;####&quot;"), std::string::npos);
    EXPECT_NE(log.find("{\"bstrPassword\":\"####\"}"), std::string::npos);
    EXPECT_NE(log.find("[/IGeneralInvoiceRequest?bstrFromPFXPassword=####&x=1]"), std::string::npos);
    EXPECT_NE(log.find("[/IRechnova?bstrPassword=####;x=1]"), std::string::npos) << log;
}

// The log's text of a call's parameters writes each name and value as the JSON
// writer does (then flattened: no line breaks; its quotes stay), whichever
// way a value takes to it.
TEST(LogTextTest, MembersAreWrittenAsTheJsonWriterWritesThem) {
    const value kinds[] = {
        value::string("plain text 8000 / a:b"), value::string(""), value::string("quote \" in"),
        value::string("back\\slash"), value::string("tab\tline\nfeed\x01"), value::string("Z\xC3\xBCrich \xE2\x82\xAC"),
        value::string("\x7F del"), value::number(12345), value::number(-7), value::number(int64_t{9007199254740991}),
        value::number(uint64_t{18446744073709551615ull}), value::number(2.5), value::number(1e300), value::boolean(true),
        value::null(), value::parse("[1,\"a\"]"), value::parse("{\"k\":\"v\"}"),
        // as a body brings them: texts written with escapes, numbers past int64 or with an exponent
        value::parse(R"("A\u0041\/ \u00e9")"), value::parse(R"("tab\tand \u0001")"), value::parse("-0"),
        value::parse("9223372036854775808"), value::parse("1e2")};
    for (const value& given : kinds) {
        for (const char* name : {"pIRechnova", "na\"me", "\xC3\xA9"}) {
            value params = value::object();
            params[name] = given;
            std::string expected = "{" + value::string(name).serialize() + ":" + given.serialize() + "}";
            std::string flat;
            for (char c : expected)
                if (c != '\r' && c != '\n') flat += c;
            EXPECT_EQ(rest::LogText(params), flat) << given.serialize();
        }
    }
}

// Client-given bytes reach the log escaped: a NUL from the path, bytes that are no UTF-8.
TEST_F(EndpointTest, ClientBytesAreEscapedInTheLog) {
    const std::string h = std::to_string(CreateManager());
    Curl("GET", m_base + "/files/%00x.xml");
    Curl("GET", m_base + "/IRechnova/Echo?pIRechnova=" + h + "&bstrText=a%FFb%C3%A4");
    AwaitLines(LogFile(), "<RechnovaServer450:entry", 3);
    const std::string log = test::ReadFileText(LogFile());
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.find('\xff'), std::string::npos);
    EXPECT_NE(log.find("argv2=\"\\x00x.xml\""), std::string::npos) << log;
    EXPECT_NE(log.find("a\\xffb\xc3\xa4"), std::string::npos) << log;
}

// Uploads whose bodies trickle in take no thread of the listener's pool: with
// more of them than the pool has threads, other requests are still answered.
// A body that misses its deadline (the floor rate after its first seconds) is
// answered before the connection ends, with an error of its own that names the
// floor and the bytes that came, and logged so; an upload leaves no file.
TEST_F(EndpointTest, ALateBodyIsAnsweredBeforeTheClose) {
    m_handler->close().wait();
    m_handler->Shutdown();
    m_handler.reset();
    ConnectionLimits limits;
    limits.bodyTimeout = std::chrono::seconds(1);
    Listen(false, &limits);
    const std::string h = std::to_string(CreateManager());
    const struct {
        const char* what;
        std::string head;
        std::string part;  // what comes of the body
    } cases[] = {
        {"a JSON body", "PUT /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                        "Content-Length: 40\r\n\r\n", "{\"pIRechnova\":" + h},
        {"an upload", "POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=slow.xml HTTP/1.1\r\n"
                      "Host: a\r\nContent-Type: application/octet-stream\r\nContent-Length: 80\r\n\r\n", "<?xml"},
    };
    size_t entries = 1;  // the manager's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawClient client(Port());
        ASSERT_TRUE(client.Send(c.head + c.part));
        const std::string answer = client.ReceiveReply(20);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        EXPECT_NE(answer.find("{\"abortCode\":416,\"pbstrAbort\":\"The request body came too slowly and was cut at its "
                              "deadline: a body must come within 1 s plus one second per 65536 bytes received (after its "
                              "first 1 s, 65536 bytes/s on average), with no pause over 60 s; " +
                              std::to_string(c.part.size()) + " bytes came\"}"),
                  std::string::npos)
            << answer;
        EXPECT_TRUE(client.ClosedByPeer(20));
        const auto logged = Entries(++entries);
        ASSERT_EQ(logged.size(), entries);
        EXPECT_NE(logged.back().find("status=\"416\""), std::string::npos) << logged.back();
        EXPECT_EQ(LinesWith(LogFile(), "fatal, undefined error").size(), 0u);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(WorkingFolder()), {}), 0);
}

TEST_F(EndpointTest, TricklingUploadsLeaveTheServerAnswering) {
    const std::string h = std::to_string(CreateManager());
    const int port = Port();
    const std::string head = "POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + h +
                             "&bstrInputFile=slow.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: 8\r\n\r\n";
    std::vector<std::unique_ptr<test::RawClient>> uploads;
    for (int i = 0; i < 41; ++i) {
        uploads.push_back(std::make_unique<test::RawClient>(port));
        ASSERT_TRUE(uploads.back()->Send(head + "<")) << i;
    }
    // A slow client with half a JSON body as well.
    test::RawClient json(port);
    ASSERT_TRUE(json.Send("PUT /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 30\r\n\r\n{\"pIRechnova\":"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Answered at once; the bound only tells a stall from a slow machine.
    const auto start = std::chrono::steady_clock::now();
    HttpReply reply = Curl("GET", m_base + "/IRechnova/Echo?pIRechnova=" + h, "", "", "--max-time 20");
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The bodies complete: each upload is stored and answered.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(uploads[i]->Send("?xml/>\n"));
        const std::string answer = uploads[i]->ReceiveReply(20);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        const std::string stored = value::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("bstrInputFile").as_string();
        EXPECT_EQ(test::ReadFileText(stored), "<?xml/>\n");
    }
    // Clients that go away mid-body leave no file behind.
    uploads.clear();
    const auto files = [this] { return std::distance(std::filesystem::directory_iterator(WorkingFolder()), {}); };
    for (int i = 0; i < 100 && files() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(files(), 3);
}

// A JSON body over [Settings] MaxJsonBytes is refused with 413 naming the limit,
// whether its length is declared or not; one at the limit is taken.
TEST_F(EndpointTest, JsonBodyOverItsLimitIsRefused) {
    const std::string h = std::to_string(CreateManager());
    const std::string padding(20000, ' ');
    const std::string over = Body("{\"pIRechnova\":" + h + "}" + padding);
    const std::string text = "The JSON body exceeds the size limit of 20000 bytes";
    ExpectError(Curl("PUT", m_base + "/IRechnova/Echo", "application/json", over), 413, text);
    ExpectError(Curl("POST", m_base + "/IRechnova/Echo", "application/json", over, "-H 'Transfer-Encoding: chunked'"),
                413, text);
    // One chunk that alone passes every limit is not taken in: the connection ends at its size line.
    test::RawClient chunk(Port());
    ASSERT_TRUE(chunk.Send("POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n20000000\r\n{"));
    EXPECT_TRUE(chunk.ClosedByPeer(30));
    std::string fits = "{\"pIRechnova\":" + h + "}";
    fits += std::string(20000 - fits.size(), ' ');
    HttpReply taken = Curl("POST", m_base + "/IRechnova/Echo", "application/json", Body(fits));
    EXPECT_EQ(taken.status, 200) << taken.body;
    // Far over the limit: refused without being read, the connection closed with the reply.
    test::RawClient client(Port());
    ASSERT_TRUE(client.Send("POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nContent-Length: 1000000000\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    const std::string answer = client.ReceiveReply(20);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"abortCode\":413"), std::string::npos) << answer;
}

// A JSON body is looked at before its values are built: one of many tiny
// values, or nested too deep, is refused with 405 naming the budget; one whose
// top level is no object is refused as before, its dump in the log taken from
// the text as sent (cut to a log line, a password masked).
TEST_F(EndpointTest, JsonBodiesOverTheirValueBudgetOrNotObjectsAreRefusedUnparsed) {
    // Room for more values than the budget (a changed settings file is read again).
    WriteFileText(IniFile(), "[Settings]\r\nMaxUploadBytes=100000\r\nMaxJsonBytes=100000\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                 WorkDir() + "\r\n");
    const std::string h = std::to_string(CreateManager());
    std::string tiny = "{\"pIRechnova\":" + h + ",\"a\":[0";
    while (tiny.size() < 40000) tiny += ",0";
    tiny += "]}";
    const std::string budget = "The <application/json> could not be read correctly - it holds more than 10000 values "
                               "or is nested deeper than 64 levels";
    const std::string plain = "The <application/json> could not be read correctly";
    std::string longArray = "[ {\"bstrPassword\" : \"geheim\"}";
    while (longArray.size() < 5000) longArray += ", 1";
    longArray += "]";
    const struct {
        const char* what;
        std::string body;
        int id;
        std::string text;
    } cases[] = {
        {"tiny values", tiny, 405, budget},
        {"deep nesting", "{\"pIRechnova\":" + h + ",\"a\":" + std::string(70, '[') + std::string(70, ']') + "}", 405, budget},
        {"an array of one object", longArray, 405, plain},
        {"a number", "17", 405, plain},
        {"broken within its budget", "[1, 2", 409, "The <application/json> can not be decoded"},
        {"an object at the budget", "{\"pIRechnova\":" + h + ",\"a\":" + std::string(60, '[') + std::string(60, ']') + "}",
         200, ""},
    };
    for (const auto& c : cases) {
        HttpReply reply = Curl("PUT", m_base + "/IRechnova/Echo", "application/json", Body(c.body));
        if (c.id == 200) EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        else ExpectError(reply, c.id, c.text);
    }
    AwaitLines(LogFile(), "JSONDump: [0] - [17]", 1);
    const auto dumps = LinesWith(LogFile(), "JSONDump: [4] - [[ {\"bstrPassword\" : \"####\"}, 1, 1");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_LT(dumps[0].size(), 1200u);
    EXPECT_EQ(test::ReadFileText(LogFile()).find("geheim"), std::string::npos);
}

// A request that does not end (here a call held in the dispatcher) keeps a
// bounded close waiting no longer than its bound.
TEST_F(EndpointTest, CloseWithinDoesNotWaitForARequestThatHangs) {
    const std::string h = std::to_string(CreateManager());
    auto held = std::async(std::launch::async, [&] { return Curl("GET", m_base + "/IRechnova/Hold?pIRechnova=" + h); });
    m_dispatch->WaitUntilHeld();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_handler->CloseWithin(std::chrono::milliseconds(500)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    m_dispatch->Release();
    held.get();  // its connection was closed by the close
    EXPECT_TRUE(m_handler->CloseWithin(std::chrono::seconds(60)));
}

// The core's folders of managers (Fakturo450_<id>) in the test's working base.
size_t CoreFolders(const std::string& workDir) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(rechnova::test::CoreProductFolder(workDir), error))
        if (entry.is_directory() && entry.path().filename().string().rfind("Fakturo450_", 0) == 0) ++count;
    return count;
}

// A stop with a slow peer: a transfer (an upload, a JSON body, a download the
// client does not read) is cut at its start, a call that waits for its manager
// or comes during the stop is answered 503, and the stop ends within its bound
// once the one running call ends; then every kept object is released and no
// upload is left in the working folder, nor a core folder of a manager. A call
// that hangs in the core past the bound keeps its manager (and what is its);
// every other object is released at once with its files and core folder.
class EndpointStopTest : public EndpointTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndpointStopTest, StopWithASlowPeerEndsWithinItsBoundAndReleasesEverything) {
    const bool tls = GetParam();
    std::optional<boost::asio::ssl::context> clientTls;
    if (tls) clientTls.emplace(test::AnyCertificate());
    const std::string planted = WorkingFolder() + "big.bin";
    enum class Peer { kSlowUpload, kUnreadDownload, kSlowJsonBody, kParkedCall, kCallDuringStop, kCallHanging };
    for (Peer peer : {Peer::kSlowUpload, Peer::kUnreadDownload, Peer::kSlowJsonBody, Peer::kParkedCall,
                      Peer::kCallDuringStop, Peer::kCallHanging}) {
        SCOPED_TRACE(static_cast<int>(peer));
        if (peer != Peer::kSlowUpload || tls) {
            m_handler->close().wait();
            m_handler->Shutdown();
            m_handler.reset();
            Listen(tls);
        }
        // A file of the folder's own (a server's start removes what an earlier one left).
        WriteFileText(planted, std::string(32 * 1024 * 1024, 'b'));
        const long manager = CreateManager();
        const std::string h = std::to_string(manager);
        // The download's file, entered for the manager's client as a print's output is.
        if (peer == Peer::kUnreadDownload) {
            ASSERT_TRUE(m_handler->Objects().OutputFiles().Claim(manager, planted));
        }
        // Another manager with a file of its own, which no running call uses.
        const std::string other = std::to_string(CreateManager());
        const HttpReply stored = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + other + "&bstrInputFile=in.xml",
                                      "application/octet-stream", Body("<other/>"));
        ASSERT_EQ(stored.status, 200) << stored.body;
        const std::string otherFile = value::parse(stored.body).at("bstrInputFile").as_string();
        EXPECT_EQ(CoreFolders(WorkDir()), 2u);
        const std::string path = "/rechnovaServer450/IRechnova/";
        test::Client slow(Port(), clientTls ? &*clientTls : nullptr);
        std::future<HttpReply> held;
        const bool hangs = peer == Peer::kCallHanging;
        const bool holds = peer == Peer::kParkedCall || peer == Peer::kCallDuringStop || hangs;
        if (holds) {
            held = std::async(std::launch::async, [&] { return Curl("GET", m_base + "/IRechnova/Hold?pIRechnova=" + h); });
            m_dispatch->WaitUntilHeld();
        }
        const std::string echo = "GET " + path + "Echo?pIRechnova=" + h + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        switch (peer) {
            case Peer::kSlowUpload:
                slow.Send("POST " + path + "LoadXML?pIRechnova=" + h + "&bstrInputFile=in.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Length: 90000\r\n\r\n<?xml");
                break;
            case Peer::kUnreadDownload:
                slow.Send("GET /rechnovaServer450/files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                break;
            case Peer::kSlowJsonBody:
                slow.Send("PUT " + path + "Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 10000\r\n\r\n{\"pIRechnova\":" + h);
                break;
            case Peer::kParkedCall: slow.Send(echo); break;
            case Peer::kCallDuringStop: break;
            case Peer::kCallHanging: slow.Send(echo); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::thread during([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (peer == Peer::kCallDuringStop) slow.Send(echo);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (holds && !hangs) m_dispatch->Release();
        });
        // Every transfer has a minute before its time-out: a stop that waited for one would miss its bound.
        EXPECT_EQ(m_handler->CloseWithin(std::chrono::seconds(hangs ? 2 : 20)), !hangs);
        during.join();
        const std::string answer = slow.Reply();
        if (peer == Peer::kParkedCall || hangs) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
        } else if (peer != Peer::kUnreadDownload) {
            EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503", 0) == 0) << answer;
        }
        if (hangs) {
            // What the hanging call uses stays; the rest goes now.
            EXPECT_EQ(m_handler->ReleaseUnused(), std::vector<long>{manager});
            EXPECT_EQ(m_handler->Objects().Count(), 1u);
            EXPECT_FALSE(std::filesystem::exists(otherFile));
            EXPECT_EQ(CoreFolders(WorkDir()), 1u);
            EXPECT_EQ(LinesWith(LogFile(), "left in use by calls still running: IRechnova[" + h + "]").size(), 1u);
            m_dispatch->Release();
            held.get();  // its connection was closed by the stop
            EXPECT_TRUE(m_handler->CloseWithin(std::chrono::seconds(60)));
        } else if (holds) {
            EXPECT_EQ(held.get().status, 200);
        }
        m_handler->Shutdown();
        EXPECT_EQ(m_handler->Objects().Count(), 0u);
        for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder()))
            EXPECT_EQ(entry.path().string(), planted);
        EXPECT_EQ(CoreFolders(WorkDir()), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EndpointStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// A manager's core folder (its copies of the invoice, with the patient's data)
// goes when the server releases the manager: at the client's destroy, at a
// release of the server's own (the sweep's way), at the stop. No client can
// reach it any more.
TEST_F(EndpointTest, ReleasedManagersTakeTheirCoreFoldersAlong) {
    const std::string destroyed = std::to_string(CreateManager());
    const std::string released = std::to_string(CreateManager());
    CreateManager();
    ASSERT_EQ(CoreFolders(WorkDir()), 3u);
    for (const auto& entry : std::filesystem::directory_iterator(rechnova::test::CoreProductFolder(WorkDir())))
        WriteFileText(entry.path().string() + "/invoice.xml", "<patient/>");
    EXPECT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                   Body("{\"pIRechnova\":" + destroyed + "}"))
                  .status,
              200);
    EXPECT_EQ(CoreFolders(WorkDir()), 2u);
    EXPECT_EQ(m_handler->Objects().DestructInstance("IRechnova", std::stol(released)), 1);
    EXPECT_EQ(CoreFolders(WorkDir()), 1u);
    m_handler->close().wait();
    m_handler->Shutdown();
    EXPECT_EQ(CoreFolders(WorkDir()), 0u);
}

// Uploads of one client that together would bring twice its share of the
// working folder's bound (half the bound): each holds its declared length
// before a byte of it arrives, so the client stays at or under its share, and
// those that do not fit are refused at their header (415). Meanwhile another
// client's upload is served: what the slow bodies hold is the first client's.
TEST_F(EndpointTest, UploadsInProgressStayWithinTheFolderBound) {
    m_handler->close().wait();
    m_handler->Shutdown();
    m_handler.reset();
    WriteFileText(IniFile(), "[Settings]\r\nMaxUploadBytes=100000\r\nMaxJsonBytes=20000\r\nMaxWorkingFolderBytes=600000"
                             "\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\n");
    Listen();
    const std::string h = std::to_string(CreateManager());
    const auto folderBytes = [&] {
        int64_t total = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder(), error))
            total += static_cast<int64_t>(entry.file_size(error));
        return total;
    };
    std::vector<std::unique_ptr<test::RawClient>> uploads;
    for (int i = 0; i < 6; ++i) {
        uploads.push_back(std::make_unique<test::RawClient>(Port()));
        ASSERT_TRUE(uploads.back()->Send("POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + h +
                                         "&bstrInputFile=in.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n" +
                                         std::string(90000, 'u')));
    }
    // Three fit: wait until their first 90000 bytes each are on disk.
    for (int i = 0; i < 100 && folderBytes() < 270000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(folderBytes(), 300000);
    {
        const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", "--interface 127.0.0.2");
        ASSERT_EQ(created.status, 200) << created.body;
        const std::string own = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
        const std::string body = m_root + "/quiet.xml";
        WriteFileText(body, std::string(100000, 'q'));
        const HttpReply quiet = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + own + "&bstrInputFile=in.xml",
                                     "application/octet-stream", body, "--interface 127.0.0.2");
        EXPECT_EQ(quiet.status, 200) << quiet.body;
    }
    int kept = 0;
    int refused = 0;
    for (auto& upload : uploads) {
        upload->Send(std::string(10000, 'u'));
        const std::string answer = upload->ReceiveReply(20);
        if (answer.rfind("HTTP/1.1 200", 0) == 0) ++kept;
        else if (answer.find("\"abortCode\":415") != std::string::npos) ++refused;
        else ADD_FAILURE() << answer;
    }
    EXPECT_EQ(kept, 3);
    EXPECT_EQ(refused, 3);
    EXPECT_LE(folderBytes(), 300000 + 100000);  // the first client's share and the quiet client's upload
}

// A file a manager's call left for its client stays downloadable after the
// client destroyed the manager, once: fetched, it is gone; the stop removes
// whatever is left.
// What a destroyed manager's calls made stays for one download by its client;
// its uploads (the client's own files) go at once.
TEST_F(EndpointTest, FilesOfADestroyedManagerAreFetchedOnce) {
    const std::string h = std::to_string(CreateManager());
    const std::string name = Publish(h, "<kept/>");
    const std::string left = WorkingFolder() + Publish(h, "<left/>");
    HttpReply upload = Curl("POST", m_base + "/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=in.xml",
                            "application/octet-stream", Body("<uploaded/>"));
    ASSERT_EQ(upload.status, 200) << upload.body;
    const std::string uploaded = value::parse(upload.body).at("bstrInputFile").as_string();
    ASSERT_TRUE(std::filesystem::exists(uploaded));
    EXPECT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                   Body("{\"pIRechnova\":" + h + "}"))
                  .status,
              200);
    EXPECT_FALSE(std::filesystem::exists(uploaded));
    const HttpReply fetched = Curl("GET", m_base + "/files/" + name);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "<kept/>");
    EXPECT_EQ(Curl("GET", m_base + "/files/" + name).status, 404);
    EXPECT_TRUE(std::filesystem::exists(left));
    EXPECT_EQ(m_handler->Objects().OutputFiles().Count(), 1u);
    m_handler->close().wait();
    m_handler->Shutdown();
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(m_handler->Objects().OutputFiles().Count(), 0u);
}

// The idle sweep releases another manager and its request: a file that a
// destroyed manager left for its client stays downloadable all the same.
TEST_F(EndpointTest, IdleSweepLeavesTheFilesKeptForADownload) {
    const std::string destroyed = std::to_string(CreateManager());
    const std::string name = Publish(destroyed, "<kept/>");
    ASSERT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                   Body("{\"pIRechnova\":" + destroyed + "}"))
                  .status,
              200);
    const std::string idle = std::to_string(CreateManager());
    ASSERT_EQ(Curl("GET", m_base + "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + idle).status, 200);
    m_now += 4000;  // past the idle limit (3600 s), within the day the files are kept
    m_handler->RunSanityChecks(false);
    EXPECT_EQ(m_handler->Objects().Count(), 0u);
    const HttpReply fetched = Curl("GET", m_base + "/files/" + name);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "<kept/>");
}

// A manager, its objects and its files serve only the client address that made
// the manager: to another (127.0.0.2) its handles are unknown (402) and its
// files missing (404), before and after the manager is destroyed; its own
// client is served throughout.
TEST_F(EndpointTest, ManagersServeOnlyTheClientThatMadeThem) {
    const std::string h = std::to_string(CreateManager());
    const HttpReply request = Curl("GET", m_base + "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + h);
    ASSERT_EQ(request.status, 200) << request.body;
    const std::string r = std::to_string(value::parse(request.body).at("pIGeneralInvoiceRequest").as_number().to_int64());
    const std::string file = Publish(h, "<the patient's invoice/>");
    const std::string other = "--interface 127.0.0.2";
    const std::string manager = "The given interface instance [IRechnova::" + h + "] does not exist";
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        const char* type;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"property at once", "GET", "/IRechnova/GetModus?pIRechnova=" + h, "", "", manager},
        {"a child's call", "POST", "/IGeneralInvoiceRequest/Echo", "application/json",
         "{\"pIGeneralInvoiceRequest\":" + r + "}",
         "The given interface instance [IGeneralInvoiceRequest::" + r + "] does not exist"},
        {"a call with a body", "POST", "/IRechnova/Echo", "application/json", "{\"pIRechnova\":" + h + "}", manager},
        {"an upload", "POST", "/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=in.xml", "application/octet-stream",
         "<x/>", manager},
        {"a property put", "PUT", "/IRechnova/PutModus", "application/json", "{\"pIRechnova\":" + h + ",\"eModusType\":1}",
         manager},
        {"the destruction", "PUT", "/IRechnova/PutDestructRechnova", "application/json", "{\"pIRechnova\":" + h + "}",
         manager},
        // The name of the create method on another interface is no way past the check.
        {"a child named with the create method", "GET",
         "/IGeneralInvoiceRequest/GetCreateRechnova?pIGeneralInvoiceRequest=" + r, "", "",
         "The given interface instance [IGeneralInvoiceRequest::" + r + "] does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = Curl(c.method, m_base + c.path, c.type, c.body.empty() ? "" : Body(c.body), other);
        ExpectError(reply, 402, c.text);
    }
    EXPECT_EQ(Curl("GET", m_base + "/files/" + file, "", "", other).status, 404);
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + h).status, 200);
    EXPECT_EQ(Curl("POST", m_base + "/IGeneralInvoiceRequest/Echo", "application/json",
                   Body("{\"pIGeneralInvoiceRequest\":" + r + "}"))
                  .status,
              200);
    // Destroyed by its client, the manager's file waits for that client only.
    ASSERT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json", Body("{\"pIRechnova\":" + h + "}"))
                  .status,
              200);
    EXPECT_EQ(Curl("GET", m_base + "/files/" + file, "", "", other).status, 404);
    const HttpReply fetched = Curl("GET", m_base + "/files/" + file);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "<the patient's invoice/>");
}

// Handles are drawn from the 53 bits a JSON number carries exactly, and read
// back in every spelling of a whole number.
TEST_F(EndpointTest, HandlesTakeFiftyThreeBits) {
    constexpr int64_t kLimit = int64_t{1} << 53;
    bool beyond32 = false;
    for (int i = 0; i < 4; ++i) {
        const int64_t handle = CreateManager();
        EXPECT_GT(handle, 0);
        EXPECT_LT(handle, kLimit);
        beyond32 = beyond32 || handle > (int64_t{1} << 32);
        const std::string h = std::to_string(handle);
        for (const std::string& spelled : {h, "\"" + h + "\""}) {
            const HttpReply reply = Curl("PUT", m_base + "/IRechnova/PutModus", "application/json",
                                         Body("{\"pIRechnova\":" + spelled + ",\"eModusType\":1}"));
            EXPECT_EQ(reply.status, 200) << spelled << reply.body;
        }
    }
    EXPECT_TRUE(beyond32);  // each one misses by chance 1 in 2^21
}

// A client that draws many unknown handles is answered 503 with Retry-After
// before its handles are looked at, until it has waited; other clients are
// served meanwhile.
TEST_F(EndpointTest, ClientsDrawingUnknownHandlesAreSlowed) {
    const std::string mine = std::to_string(CreateManager());
    const std::string other = "--interface 127.0.0.2";
    const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", other);
    ASSERT_EQ(created.status, 200);
    const std::string theirs = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    // A scanner on one kept connection, as fast as the server answers.
    test::RawClient scanner(Port(), "127.0.0.2");
    ASSERT_TRUE(scanner.Connected());
    std::string reply;
    int drawn = 0;
    for (; drawn < 1000; ++drawn) {
        ASSERT_TRUE(scanner.Send("GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=" + std::to_string(1000 + drawn) +
                                 " HTTP/1.1\r\nHost: a\r\n\r\n"));
        reply = scanner.ReceiveReply(20);
        if (reply.rfind("HTTP/1.1 400", 0) != 0) break;
        EXPECT_NE(reply.find("\"abortCode\":402"), std::string::npos) << reply;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_GE(drawn, static_cast<int>(CKeptObjects::kStrikeLimit));
    const size_t at = reply.find("Retry-After: ");
    ASSERT_NE(at, std::string::npos) << reply;
    const int wait = std::atoi(reply.c_str() + at + 13);
    EXPECT_GE(wait, 1);
    // Its own manager waits too (asked at once: the strikes fade by the second); another client's does not.
    test::RawClient again(Port(), "127.0.0.2");
    ASSERT_TRUE(again.Send("GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=" + theirs + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(again.ReceiveReply(20).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + mine).status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + theirs, "", "", other).status, 200);
}

// What the server keeps per handle is bounded by what is alive: objects made and
// released far past the count of recently released handles leave at most that
// count behind, and every live handle stays distinct.
TEST_F(EndpointTest, HandlesKeptAreBoundedByWhatIsAlive) {
    const size_t recent = 1000;
    CKeptObjects objects([] { return int64_t(1000000); }, [] { return int64_t(300); }, recent);
    ComPtr<IRechnova> manager = test::RestTest::CreateManager();
    ASSERT_TRUE(manager);
    long m = 0, r = 0;
    ASSERT_EQ(objects.RegisterInstance(0, manager, &m), 0);
    ComPtr<IGeneralInvoiceRequest> request = RequestOf(manager.get());
    ASSERT_EQ(objects.RegisterInstance(m, request, &r), 0);
    const size_t cycles = recent * 6;
    std::set<long> live;
    for (size_t i = 0; i < cycles; ++i) {
        long a = 0;
        ASSERT_EQ(objects.RegisterInstance(r, NewAddress(request.get()), &a), 0);
        if (i % 500 == 0) {
            EXPECT_TRUE(live.insert(a).second) << a;  // a few stay alive
            continue;
        }
        ASSERT_EQ(objects.DestructInstance("IAddress", a), 1);
    }
    EXPECT_EQ(objects.RecentlyReleasedCount(), recent);
    EXPECT_EQ(objects.Count(), 2 + live.size());
    objects.ReleaseRemaining();
}

// Managers per client count one client identity: the addresses of one IPv6 /64
// share a client's bound, as an IPv4 address and its mapped form do; another
// /64 or IPv4 address has its own. Ownership stays with the exact address.
TEST_F(EndpointTest, ManagersPerClientCountOneClientIdentity) {
    CKeptObjects objects([] { return int64_t(1000000); }, [] { return int64_t(300); });
    KeptLimits limits;
    limits.maxManagers = 100;
    limits.maxManagersPerPeer = 2;
    objects.Configure(limits, [] { return std::string(); });
    const struct {
        const char* peer;
        ManagerRoom room;
    } cases[] = {
        {"2001:db8:1:2::5", ManagerRoom::kFree},    {"2001:db8:1:2:ffff::1", ManagerRoom::kFree},
        {"2001:db8:1:2::9", ManagerRoom::kPeerFull}, {"2001:db8:1:3::5", ManagerRoom::kFree},
        {"192.0.2.7", ManagerRoom::kFree},          {"::ffff:192.0.2.7", ManagerRoom::kFree},
        {"192.0.2.7", ManagerRoom::kPeerFull},      {"192.0.2.8", ManagerRoom::kFree},
    };
    std::vector<long> kept;
    for (const auto& c : cases) {
        EXPECT_EQ(objects.RoomForManager(c.peer), c.room) << c.peer;
        long handle = 0;
        ManagerRoom room = ManagerRoom::kFree;
        objects.RegisterManager(c.peer, test::RestTest::CreateManager(), &handle, &room);
        EXPECT_EQ(room, c.room) << c.peer;
        EXPECT_EQ(handle != 0, c.room == ManagerRoom::kFree) << c.peer;
        if (handle != 0) kept.push_back(handle);
    }
    // A manager serves its exact address only, though its /64 shares the bound.
    EXPECT_EQ(objects.Validate("IRechnova", "GetModus", kept[0], "2001:db8:1:2::5"), 0);
    EXPECT_EQ(objects.Validate("IRechnova", "GetModus", kept[0], "2001:db8:1:2:ffff::1"), 402);
    // A release gives its client's identity room again.
    objects.DestructInstance("IRechnova", kept[1]);
    EXPECT_EQ(objects.RoomForManager("2001:db8:1:2::9"), ManagerRoom::kFree);
    objects.ReleaseRemaining();
}

// Strikes count per IPv4 address and per IPv6 /64 (what one host normally owns):
// the key of each form, and a client slowed on one address of its /64 is slowed
// on the others, not in another /64 nor on another IPv4 address.
TEST(SlowingTest, StrikesCountPerIPv4AddressAndPerIPv6Prefix) {
    const struct {
        const char* peer;
        const char* key;
    } keys[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        // Other spellings of one address, and a link-local peer with its zone
        // (each link its own /64).
        {"2001:DB8:1:2:AAAA::1", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0005", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::%eth0/64"},
        {"fe80::abcd:1%eth0", "fe80::%eth0/64"},
        {"fe80::1%eth1", "fe80::%eth1/64"},
        {"fe80::1%2", "fe80::%2/64"},
        {"not an address", "not an address"},
    };
    for (const auto& k : keys) EXPECT_EQ(ClientIdentity(k.peer), k.key) << k.peer;

    CKeptObjects objects([] { return int64_t(1000000); }, [] { return int64_t(300); });
    for (int i = 0; i <= static_cast<int>(CKeptObjects::kStrikeLimit); ++i) {
        objects.Strike("2001:db8:1:2::5");
        objects.Strike("192.0.2.7");
        objects.Strike("fe80::" + std::to_string(i) + "%eth0");  // a new address for each draw
    }
    const struct {
        const char* peer;
        bool slowed;
    } peers[] = {
        {"2001:db8:1:2::5", true},       {"2001:db8:1:2:ffff::1", true}, {"2001:db8:1:3::5", false},
        {"192.0.2.7", true},             {"::ffff:192.0.2.7", true},     {"192.0.2.8", false},
        {"fe80::9%eth0", true},          {"fe80::1:2:3:4%eth0", true},   {"fe80::9%eth1", false},
    };
    for (const auto& p : peers) {
        int wait = 0;
        EXPECT_EQ(objects.Slowed(p.peer, &wait), p.slowed) << p.peer;
        if (p.slowed) {
            EXPECT_GE(wait, 1) << p.peer;
        }
    }
}

// An upload that names another client's manager or no kept object is refused
// (402) before a byte of the file is read or held against the folder's bound;
// so is any upload of a slowed client (503).
TEST_F(EndpointTest, UploadsNamingNoManagerOfTheClientAreRefusedBeforeTheFile) {
    const std::string h = std::to_string(CreateManager());
    const struct {
        const char* what;
        std::string handle;
        const char* source;
    } cases[] = {
        {"another client's manager", h, "127.0.0.2"},
        {"no kept object", "12345", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawClient client(Port(), c.source);
        ASSERT_TRUE(client.Send("POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + c.handle +
                                "&bstrInputFile=in.xml HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: 90000\r\n\r\n"));
        const std::string reply = client.ReceiveReply(5);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
        EXPECT_NE(reply.find("\"abortCode\":402"), std::string::npos) << reply;
    }
    // A slowed client's upload, even to its own manager, is answered 503 with
    // Retry-After before the file's first byte.
    const HttpReply created =
        Curl("GET", m_base + "/IRechnova/GetCreateRechnova", "", "", "--interface 127.0.0.3");
    ASSERT_EQ(created.status, 200);
    const std::string own = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    test::RawClient scanner(Port(), "127.0.0.3");
    ASSERT_TRUE(scanner.Connected());
    for (int drawn = 0; drawn <= static_cast<int>(CKeptObjects::kStrikeLimit); ++drawn) {
        ASSERT_TRUE(scanner.Send("GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=" + std::to_string(1000 + drawn) +
                                 " HTTP/1.1\r\nHost: a\r\n\r\n"));
        if (scanner.ReceiveReply(20).rfind("HTTP/1.1 503", 0) == 0) break;
    }
    const std::string folder = m_handler->Files().GetWorkingFolder();
    const auto filesBefore = std::distance(std::filesystem::directory_iterator(folder), {});
    test::RawClient slowed(Port(), "127.0.0.3");
    ASSERT_TRUE(slowed.Send("POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + own +
                            "&bstrInputFile=in.xml HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: 90000\r\n\r\n"));
    const std::string reply = slowed.ReceiveReply(5);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
    EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
    // No file was made for it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), filesBefore);
}

// A request header of 64 KiB (request line to the empty line) is read; one byte
// more is answered 431. A chunked body's trailer is held to the same limit.
TEST_F(EndpointTest, HeadersOver64KiBAreAnswered431) {
    const std::string h = std::to_string(CreateManager());
    for (const size_t size : {size_t{65536}, size_t{65537}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const std::string head = "GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=" + h + " HTTP/1.1\r\nHost: a\r\nX-Pad: ";
        const std::string tail = "\r\n\r\n";
        const std::string request = head + std::string(size - head.size() - tail.size(), 'p') + tail;
        ASSERT_EQ(request.size(), size);
        test::RawClient client(Port());
        ASSERT_TRUE(client.Send(request));
        const std::string reply = client.ReceiveReply(20);
        EXPECT_EQ(reply.substr(0, 12), size <= 65536 ? "HTTP/1.1 200" : "HTTP/1.1 431") << reply.substr(0, 200);
    }
    // Trailer fields after a chunked body are held to the header's limit: past
    // it the body is malformed (400), and the server goes on.
    for (const size_t size : {size_t{1000}, size_t{70000}}) {
        SCOPED_TRACE("a trailer of " + std::to_string(size) + " bytes");
        const std::string body = "{\"pIRechnova\":" + h + "}";
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", body.size());
        test::RawClient client(Port());
        ASSERT_TRUE(client.Send("PUT /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: a\r\nContent-Type: "
                                "application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(line) + body + "\r\n0\r\nX-Pad: " + std::string(size, 'p') + "\r\n\r\n"));
        const std::string reply = client.ReceiveReply(20);
        EXPECT_EQ(reply.substr(0, 12), size < 65536 ? "HTTP/1.1 200" : "HTTP/1.1 400") << reply.substr(0, 200);
    }
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + h).status, 200);
}

// One depth rule for objects and arrays: at most 64 levels, the top object the first.
TEST_F(EndpointTest, ObjectsAndArraysNestAtMost64Levels) {
    const std::string h = std::to_string(CreateManager());
    const auto nested = [](char open, char close, int levels) {
        return std::string(levels, open) + std::string(levels, close);
    };
    auto objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"o\":";
        text += "1";
        for (int i = 0; i < levels; ++i) text += "}";
        return text;
    };
    const struct {
        const char* what;
        std::string member;  // the value of "a" in the top object (level 1)
        bool refused;
    } cases[] = {
        {"63 arrays under the top object", nested('[', ']', 63), false},
        {"64 arrays under the top object", nested('[', ']', 64), true},
        {"62 objects and a number under the top object", objects(62), false},
        {"63 objects and a number under the top object", objects(63), true},
        {"63 objects under the top object", objects(62).replace(objects(62).find('1'), 1, "{}"), false},
        {"64 objects under the top object", objects(63).replace(objects(63).find('1'), 1, "{}"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = Curl("PUT", m_base + "/IRechnova/Echo", "application/json",
                                     Body("{\"pIRechnova\":" + h + ",\"a\":" + c.member + "}"));
        if (!c.refused) {
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            ExpectError(reply, 405,
                        "The <application/json> could not be read correctly - it holds more than 10000 values or is "
                        "nested deeper than 64 levels");
        }
    }
}

// Each chunk counts at least 512 bytes toward the body's limit (MaxJsonBytes
// 20000 here), its extension with it: a body of many tiny chunks, or of chunks
// with long extensions, is refused (413) as a larger one is.
TEST_F(EndpointTest, TinyChunksCountAtLeast512BytesEach) {
    const std::string h = std::to_string(CreateManager());
    const std::string body = "{\"pIRechnova\":" + h + ",\"pad\":\"" + std::string(40, 'x') + "\"}";
    const auto chunked = [](const std::string& text, size_t size, size_t extension) {
        std::string out;
        char line[32];
        const std::string ext = extension == 0 ? std::string() : ";x=" + std::string(extension - 3, 'e');
        for (size_t at = 0; at < text.size(); at += size) {
            const std::string piece = text.substr(at, size);
            std::snprintf(line, sizeof line, "%zx", piece.size());
            out += line + ext + "\r\n" + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const struct {
        const char* what;
        size_t chunk;
        size_t extension;
        bool refused;
    } cases[] = {
        {"one chunk", body.size(), 0, false},
        {"chunks of 4 bytes (charged 512 each, within the limit)", 4, 0, false},
        {"chunks of 1 byte (charged 512 each, past the limit)", 1, 0, true},
        {"one chunk with an extension of 400 bytes (within the limit)", body.size(), 400, false},
        {"chunks of 8 bytes with extensions of 4000 bytes (past the limit)", 8, 4000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RawClient client(Port());
        ASSERT_TRUE(client.Send("PUT /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: a\r\nContent-Type: "
                                "application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                chunked(body, c.chunk, c.extension)));
        const std::string reply = client.ReceiveReply(20);
        EXPECT_EQ(reply.substr(0, 12), c.refused ? "HTTP/1.1 400" : "HTTP/1.1 200") << reply.substr(0, 600);
        if (c.refused) {
            // Within the limit by its bytes, past it by the count of its chunks: said so.
            EXPECT_NE(reply.find("{\"abortCode\":413,\"pbstrAbort\":\"The JSON body exceeds the size limit of 20000 bytes - "
                                 "each chunk counts at least 512 bytes toward it: " + std::to_string(body.size()) +
                                 " bytes came in chunks that count more; send larger chunks\"}"),
                      std::string::npos)
                << reply;
        }
    }
}

// A FIFO in the working folder is never opened in a way that waits for a writer.
TEST_F(EndpointTest, DownloadOfAFifoIsRefusedAtOnce) {
    CreateManager();
    const std::string folder = m_handler->Files().GetWorkingFolder();
    ASSERT_EQ(::mkfifo((folder + "pipe.xml").c_str(), 0600), 0);
    HttpReply reply = Curl("GET", m_base + "/files/pipe.xml", "", "", "--max-time 20");
    EXPECT_EQ(reply.status, 404);
}

// A JSON body that does not decode is refused (409) and logged with its refusal, which names the
// member to blame, and the body as sent up to where its reading stopped, passwords "####".
TEST_F(EndpointTest, UndecodableBodiesAreLoggedWithTheirRefusal) {
    const std::string h = std::to_string(CreateManager());
    const struct {
        const char* label;
        std::string body;
        std::string reply;    // the reply's text
        std::string refusal;  // what the log's comment says after "refused: "
        std::string shown;    // the body as the comment shows it
    } cases[] = {
        {"lone surrogate", R"({"pIRechnova":)" + h + R"(,"bstrName":"a\ud800b"})",
         "The <application/json> can not be decoded - bstrName (a text that is no well-formed UTF-8, or holds NUL)",
         "The <application/json> can not be decoded - bstrName (a text that is no well-formed UTF-8, or holds NUL)",
         R"({"pIRechnova":)" + h + R"(,"bstrName":"a\ud800b"})"},
        {"NUL", R"({"pIRechnova":)" + h + R"(,"bstrCity":"a\u0000b"})",
         "The <application/json> can not be decoded - bstrCity (a text that is no well-formed UTF-8, or holds NUL)",
         "The <application/json> can not be decoded - bstrCity (a text that is no well-formed UTF-8, or holds NUL)",
         R"({"pIRechnova":)" + h + R"(,"bstrCity":"a\u0000b"})"},
        {"trailing comma", R"({"pIRechnova":)" + h + R"(,"bstrStreet":"x",})",
         "The <application/json> can not be decoded",
         "The <application/json> can not be decoded - the body is no well-formed JSON after its member "
         "\"bstrStreet\" (at byte ",
         R"({"pIRechnova":)" + h + R"(,"bstrStreet":"x",)"},
        {"password", R"({"pIRechnova":)" + h + R"(,"bstrPassword":"se\u0000cret"})",
         "The <application/json> can not be decoded - bstrPassword (a text that is no well-formed UTF-8, or holds "
         "NUL)",
         "The <application/json> can not be decoded - bstrPassword (a text that is no well-formed UTF-8, or holds "
         "NUL)",
         R"({"pIRechnova":)" + h + R"(,"bstrPassword":"####"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = m_handler->Files().GetWorkingFolder();
        const std::string before = test::Shell("ls -la " + test::ShellQuote(folder)).output;
        ExpectError(Curl("POST", m_base + "/IAddress/SetPostal", "application/json", Body(c.body)), 409, c.reply);
        EXPECT_EQ(test::Shell("ls -la " + test::ShellQuote(folder)).output, before);
        const auto comments = AwaitLines(LogFile(), "handle_post: IAddress::SetPostal refused: " + c.refusal, 1);
        ASSERT_EQ(comments.size(), 1u);
        // The comment writes a backslash as "\\".
        std::string shown;
        for (const char ch : c.shown) shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        EXPECT_NE(comments[0].find(" - body [" + shown), std::string::npos) << comments[0];
    }
    EXPECT_TRUE(LinesWith(LogFile(), "cret").empty());
}

// JSON bodies in Latin-1 or UTF-16 are read as UTF-8; other charsets and texts
// that do not decode are refused with 409.
TEST_F(EndpointTest, JsonBodiesInLatin1AndUtf16AreRead) {
    const std::string h = std::to_string(CreateManager());
    const std::string utf8 = "{\"pIRechnova\":" + h + ",\"bstrName\":\"M\xc3\xbcller \xf0\x9f\x98\x80\"}";
    auto utf16 = [](const std::string& ascii, bool big, bool mark) {
        std::string out = mark ? (big ? std::string("\xfe\xff") : std::string("\xff\xfe")) : std::string();
        for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    const std::string head = "{\"pIRechnova\":" + h + ",\"bstrName\":\"M";
    const std::string le = utf16(head, false, false) + std::string("\xfc\0 \0\x3d\xd8\x00\xde", 8) + utf16("\"}", false, false);
    const std::string be = utf16(head, true, true) + std::string("\0\xfc\0 \xd8\x3d\xde\x00", 8) + utf16("\"}", true, false);
    const std::string mueller = "M\xc3\xbcller";
    const std::string smile = "M\xc3\xbc \xf0\x9f\x98\x80";
    const struct {
        std::string contentType;
        std::string body;
        std::string name;  // as read; empty: refused
    } cases[] = {
        {"application/json; charset=utf-8", utf8, mueller + " \xf0\x9f\x98\x80"},
        {"application/json; charset=ISO-8859-1", "{\"pIRechnova\":" + h + ",\"bstrName\":\"M\xfcller\"}", mueller},
        // The label as the web reads it: 0x80-0x9F are windows-1252's "€", "–", "’"; the undefined 0x81 a C1 control.
        {"application/json; charset=latin1", "{\"pIRechnova\":" + h + ",\"bstrName\":\"\x80 \x96 \x92 \x81\"}",
         "\xe2\x82\xac \xe2\x80\x93 \xe2\x80\x99 \xc2\x81"},
        {"application/json; charset=utf-16", le, smile},
        {"application/json; charset=utf-16le", le, smile},
        {"application/json; charset=\"UTF-16\"", be, smile},
        {"application/json; charset=utf-16be", be.substr(2), smile},
        {"application/json; charset=utf-16le", le.substr(1), ""},  // an odd length
        {"application/json; charset=utf-16le",
         utf16(head, false, false) + std::string("\x3d\xd8", 2) + utf16("\"}", false, false), ""},  // a lone surrogate
        {"application/json; charset=windows-1252", "{\"pIRechnova\":" + h + "}", ""},
        {"application/json", "{\"pIRechnova\":" + h + ",\"bstrName\":\"M\xfcller\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        HttpReply reply = Curl("POST", m_base + "/IRechnova/Echo", c.contentType, Body(c.body));
        if (c.name.empty()) {
            // The text names the member when its name can be read.
            EXPECT_EQ(reply.status, 400) << reply.body;
            const value body = value::parse(reply.body);
            EXPECT_EQ(body.at("abortCode").as_integer(), 409) << reply.body;
            EXPECT_EQ(body.at("pbstrAbort").as_string().rfind("The <application/json> can not be decoded", 0), 0u)
                << reply.body;
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(value::parse(reply.body).at("bstrName").as_string(), c.name);
    }
}

// Connections that stay idle or never finish their header are closed after
// their time-outs; over the cap a client is answered 503 at once; the server
// goes on answering others throughout.
TEST_F(EndpointTest, IdleAndHalfHeaderConnectionsAreClosed) {
    EndpointOptions options;
    options.connections.maxConnections = 3;
    options.connections.idleTimeout = std::chrono::milliseconds(1500);
    options.connections.headerTimeout = std::chrono::milliseconds(1500);
    const int port = test::FreePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/rechnovaServer450";
    // The working folder is one handler's at a time: the fixture's lets go of it.
    m_handler->close().wait();
    m_handler->Shutdown();
    m_handler.reset();
    CEndpointHandler handler(web::uri(base), IniFile(), std::make_unique<CMethodDispatch>(), options);
    handler.open().wait();
    const std::string create = "GET /rechnovaServer450/IRechnova/GetCreateRechnova HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    test::RawClient idle(port);
    test::RawClient half(port);
    test::RawClient trickle(port);
    ASSERT_TRUE(half.Send(create));
    // Over the cap: answered and closed at once.
    test::RawClient over(port);
    EXPECT_EQ(over.ReceiveReply(20).rfind("HTTP/1.1 503", 0), 0u);
    // A header that trickles in is cut all the same; a connection that answered
    // a request and then idles is closed too.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(trickle.Send("X"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(idle.ClosedByPeer(30));
    EXPECT_TRUE(half.ClosedByPeer(30));
    EXPECT_TRUE(trickle.ClosedByPeer(30));
    // Room again: a whole request is served, and its connection kept for the next. The
    // server closes the cut connections a moment after their clients saw their end, so
    // a client may still be over the cap for a while.
    std::unique_ptr<test::RawClient> client;
    std::string first;
    for (int attempt = 0; attempt < 100; ++attempt) {
        client = std::make_unique<test::RawClient>(port);
        first = client->Send(create + "\r\n") ? client->ReceiveReply(20) : std::string();
        if (first.rfind("HTTP/1.1 200", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    // Under a cap of 3 one manager at most (half the cap): the next is refused, on the kept connection.
    ASSERT_TRUE(client->Send(create + "\r\n"));
    const std::string second = client->ReceiveReply(20);
    EXPECT_EQ(second.rfind("HTTP/1.1 400", 0), 0u) << second;
    EXPECT_NE(second.find("\"abortCode\":414"), std::string::npos) << second;
    EXPECT_TRUE(client->ClosedByPeer(30));
    handler.close().wait();
    handler.Shutdown();
}

// Calls on a busy manager wait for its lock without a thread: with 50 of them
// parked, a new manager is made at once; all 50 are served once the manager is
// free, and a stop answers the ones still waiting.
TEST_F(EndpointTest, CallsWaitingForABusyManagerHoldNoThread) {
    const std::string h = std::to_string(CreateManager());
    auto held = std::async(std::launch::async, [&] { return Curl("GET", m_base + "/IRechnova/Hold?pIRechnova=" + h); });
    m_dispatch->WaitUntilHeld();
    const std::string echo = "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=" + h + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<test::RawClient>> waiting;
    for (int i = 0; i < 50; ++i) {
        waiting.push_back(std::make_unique<test::RawClient>(Port()));
        ASSERT_TRUE(waiting.back()->Send(echo));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    CreateManager();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    m_dispatch->Release();
    EXPECT_EQ(held.get().status, 200);
    for (auto& client : waiting) EXPECT_EQ(client->ReceiveReply(20).rfind("HTTP/1.1 200", 0), 0u);
}

// An upload's file name is a text as every other: one that is not well-formed UTF-8, or holds a
// NUL, is refused with 409 naming it before a byte of the file is taken; a name in Cyrillic is taken.
TEST_F(EndpointTest, UploadNamesThatAreNoUtf8AreRefused) {
    const std::string h = std::to_string(CreateManager());
    const std::string folder = m_handler->Files().GetWorkingFolder();
    const struct {
        const char* name;  // as the query sends it, or as the JSON body's text (with `json`)
        bool refused;
        bool json = false;
    } cases[] = {
        {"in%FF.xml", true},
        {"in%00.xml", true},
        {"%C0%AF.xml", true},
        {"%D0%9E%D1%82%D1%87%D1%91%D1%82.xml", false},
        {R"(in\udcff.xml)", true, true},  // a lone surrogate
        {R"(in\ud800\u0041.xml)", true, true},
        {R"(in\u0000.xml)", true, true},
        {R"(\u041e\u0442\u0447\u0451\u0442.xml)", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filesBefore = std::distance(std::filesystem::directory_iterator(folder), {});
        test::RawClient client(Port());
        const std::string json = "{\"pIRechnova\":" + h + ",\"bstrInputFile\":\"" + c.name + "\"}";
        ASSERT_TRUE(client.Send(c.json ? "POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: a\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(json.size()) + "\r\n\r\n" + json
                                       : "POST /rechnovaServer450/IRechnova/Echo?pIRechnova=" + h + "&bstrInputFile=" +
                                             c.name +
                                             " HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                                             "Content-Length: 3\r\n\r\nabc"));
        const std::string reply = client.ReceiveReply(5);
        EXPECT_EQ(reply.find("\"abortCode\":409") != std::string::npos, c.refused) << reply;
        // The refusal names the parameter that failed, as a body's would.
        EXPECT_EQ(reply.find("can not be decoded - bstrInputFile (a text that is no well-formed UTF-8, or holds NUL)") !=
                      std::string::npos,
                  c.refused)
            << reply;
        if (c.refused) {
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), filesBefore);
        }
    }
}

}  // namespace
}  // namespace rechnova::rest

