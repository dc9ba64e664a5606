// The REST endpoint handler with sequences of any requests: each input is up to
// 32 requests, parted by a line "--next--"; of each, method, address, content
// type, body and its framing come from its bytes and go over loopback as one
// HTTP request. The requests go in pairs on one connection: the first kept alive,
// then an Echo of the harness's own on the input's manager with a number of its own
// (its reply must be the echo of that number: a reply that belongs to another
// request is told apart), then the second with "Connection: close". Every request
// gets exactly one whole HTTP/1.1 reply (a status of the server's, its body framed
// by Content-Length), a kept-alive connection stays open unless the reply says it
// ends, the last request's connection ends with its reply (a reset only after it),
// within its time; an Echo of the input's own whose parameters it tells, answered
// 200, carries exactly them (fuzzrest.h); the handler, its body limits (32
// KiB here; seeds at and beyond them, so that inputs may grow past them) and the
// module log take any bytes. Every input starts from the same state: a new
// manager under a handle of its own (kept as the server keeps the one a client
// makes; the input's requests come from that client's address) and an empty
// working folder; all the input made is released at its end, and the product's
// counts are checked to be back (no object kept, no more live objects, no
// manager's folder left). In the address or the body "$H" stands for the
// manager's handle and "$1"
// to "$9" for the n-th handle seen (0 the manager, then each handle in the order
// the replies of the input handed them out, modulo their number), so that a
// sequence builds an invoice on objects it made, writes and prints it and reads
// its result; a Print that answers true leaves a PDF that pdfinfo reads; what a setter
// told a handle comes back from its getter on that handle (toldvalues.h).
// The seeds (written by fuzz_seeds, laid out as FuzzedDataProvider reads them)
// upload the invoices of fuzzinvoices.h to LoadXML and run them.
// The method "Echo" answers the parameters it is given; GetCreateRechnova makes a
// further manager of the input's client (the core's manager class is served from the
// process, as a registered core is served), handed out as "$1" and on.
// With RECHNOVA_FUZZ_COUNTS set, it writes at its end how often each address
// answered each status, and the requests sent and answered (per input: see
// fuzzenv.h).
#include "fuzzenv.h"
#include "fuzzkept.h"
#include "fuzzrest.h"
#include "fuzzroads.h"
#include "toldvalues.h"

#include "comptr.h"
#include "endpointhandler.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "objects/rechnova.h"
#include "resterrors.h"

#include <rechnova/comobj.h>
#include <rechnova/test/freeport.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

struct Server {
    Server() {
        const std::string ini = folders.root() + "/RechnovaServer450.ini";
        // Limits that let the invoices of the seeds through (the largest public sample
        // has 19,288 bytes) and still refuse what the fuzzer grows beyond them.
        rechnova::fuzz::WriteFile(ini, "[Settings]\r\nMaxJsonBytes=32768\r\nMaxUploadBytes=32768\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                           folders.Work() + "\r\n");
        rechnova::rest::ModuleLog().Open(1, folders.root() + "/RechnovaServer450.log.txt");
        port = rechnova::test::FreePort();
        handler = std::make_unique<rechnova::rest::CEndpointHandler>(
            web::uri("http://127.0.0.1:" + std::to_string(port) + "/rechnovaServer450"), ini,
            std::make_unique<rechnova::fuzz::FuzzDispatch>(rechnova::fuzz::FuzzDispatch::Managers::kMade));
        handler->open().wait();
        rechnova::fuzz::RegisterRenderer();
        rechnova::fuzz::ServeManagerClass();
    }
    rechnova::fuzz::FuzzFolders folders;
    int port = 0;
    std::unique_ptr<rechnova::rest::CEndpointHandler> handler;
};


// "$H" and "$1" to "$9" replaced by the handles they stand for.
std::string WithHandles(const std::string& text, const std::vector<long>& handles) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '$' && (next == 'H' || (next >= '1' && next <= '9'))) {
            out += std::to_string(handles[next == 'H' ? 0 : size_t(next - '0') % handles.size()]);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Server& TheServer() {
    static Server* server = new Server();  // serves until the process ends
    return *server;
}

// Bytes that cannot stand in a request line are sent percent-encoded; '%'
// itself stays, so broken escapes reach the handler.
std::string Target(const std::string& raw) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "/rechnovaServer450/";
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A header value of printable ASCII: the library's reading of the header
// block stops at other bytes, before the handler is reached.
std::string HeaderValue(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

// What a request's one reply said: the method addressed, the status, the body as JSON.
struct Answer {
    std::string method;
    int status = 0;
    web::json::value json;
};

// One request made of an input's bytes: the request as sent and the address it names.
struct Request {
    std::string text, target;
};

Request MakeRequest(std::string_view bytes, const std::vector<long>& handles, bool keepAlive) {
    FuzzedDataProvider input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    static const char* const kMethods[] = {"GET", "POST", "PUT"};
    const char* method = kMethods[input.ConsumeIntegralInRange<int>(0, 2)];
    const bool chunked = input.ConsumeBool();
    static const char* const kTypes[] = {"application/json", "application/octet-stream", "multipart/form-data",
                                         "application/json; charset=utf-16", ""};
    std::string type = input.ConsumeBool() ? kTypes[input.ConsumeIntegralInRange<int>(0, 4)]
                                           : HeaderValue(input.ConsumeRandomLengthString(64));
    const std::string target = Target(WithHandles(input.ConsumeRandomLengthString(256), handles));
    const std::string body = WithHandles(input.ConsumeRemainingBytesAsString(), handles);

    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          (keepAlive ? "" : "Connection: close\r\n");
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    if (chunked) {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 1000) {
            const std::string piece = body.substr(at, 1000);
            char head[32];
            std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
            request += head + piece + "\r\n";
        }
        request += "0\r\n\r\n";
    } else {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return {std::move(request), target};
}

// Whether `bytes` hold a whole reply after any "100 Continue" (framed as CheckReplies reads it).
bool HoldsWholeReply(std::string_view bytes) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    while (bytes.starts_with(kContinue)) bytes.remove_prefix(kContinue.size());
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || bytes.size() < 13) return false;
    if (bytes.substr(9, 3) == "204") return true;
    std::string head(bytes.substr(0, end + 2));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) return true;  // CheckReplies finds the fault
    return bytes.size() - (end + 4) >= std::strtoull(head.c_str() + length + 17, nullptr, 10);
}

// A connection of the input's client, each wait within 20 s.
class Link {
public:
    explicit Link(uint32_t from) : m_fd(rechnova::fuzz::ConnectLoopback(TheServer().port, from)) {
        timeval wait{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    ~Link() { ::close(m_fd); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends the request; a refused body may end the connection early: the rest is then not sent.
    void Send(const std::string& request) {
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    // Reads until the connection ends (`toEnd`) or a whole reply is there; 0 when it
    // ended, ECONNRESET when it was reset, -1 when it is open; no end within 20 s ends the run.
    int Read(const std::string& request, std::string& reply, bool toEnd) {
        reply.clear();
        char buffer[4096];
        for (;;) {
            if (!toEnd && HoldsWholeReply(reply)) return -1;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                reply.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const int ended = n < 0 ? errno : 0;
            if (ended == EAGAIN || ended == EWOULDBLOCK)
                rechnova::fuzz::FailExchange(toEnd ? "no end of the reply within 20 s" : "no whole reply within 20 s",
                                             request, reply);
            if (ended != 0 && ended != ECONNRESET) rechnova::fuzz::FailExchange("the connection failed", request, reply);
            return ended;
        }
    }

private:
    int m_fd;
};

// Sends one request over `link` and checks its one reply: exactly one whole reply; with
// `keepAlive` the connection stays open unless the reply says it ends (then `open` turns
// false), else it ends with the reply (a reset counts as the end only after it: a refused
// body may reset the connection). An Echo whose parameters the request tells, answered
// 200, must carry exactly them.
Answer SendOne(Link& link, const Request& r, bool keepAlive, bool& open) {
    Server& server = TheServer();
    rechnova::fuzz::CountReply("requests", "sent");
    link.Send(r.text);
    std::string reply;
    const int ended = link.Read(r.text, reply, !keepAlive);
    const std::vector<rechnova::fuzz::HttpReply> replies = rechnova::fuzz::CheckReplies(r.text, reply);
    if (replies.size() != 1)
        rechnova::fuzz::FailExchange(replies.empty() ? "no reply to a request" : "more than one reply to a request",
                                     r.text, reply);
    open = keepAlive && !replies.front().close;
    if (keepAlive && ended >= 0 && !replies.front().close)
        rechnova::fuzz::FailExchange("a kept-alive connection ended after a reply that did not say so", r.text, reply);
    rechnova::fuzz::CountReply("requests", !keepAlive ? (ended == 0 ? "answered, then closed" : "answered, then reset")
                                           : open      ? "answered, kept alive"
                                                       : "answered, ended as its reply said");
    if (const auto params = rechnova::fuzz::EchoParameters(r.text);
        params && replies.front().status == 200 && !rechnova::fuzz::EchoesParams(replies.front().body, *params))
        rechnova::fuzz::FailExchange("the reply to an Echo is not the echo of its parameters", r.text, reply);
    // The reply read as JSON, as a client reads it. A Print that answered true left a PDF
    // that pdfinfo reads ("Echo" may answer anything).
    const size_t query = r.target.find_first_of("?;");
    const std::string path = r.target.substr(0, query);
    Answer answer{path.substr(path.rfind('/') + 1), replies.front().status, rechnova::fuzz::ReadJson(replies.front().body)};
    const web::json::value& json = answer.json;
    const bool succeeded = rechnova::fuzz::StatusTrue(json);
    if (answer.method == "Print" && succeeded && json.has_field("pbstrPDFFile") && json.at("pbstrPDFFile").is_string()) {
        const std::string published = json.at("pbstrPDFFile").as_string();
        const std::string pdf = rechnova::fuzz::PublishedFile(server.folders.Work(), published);
        if (pdf.empty()) rechnova::fuzz::Fail("Print answered true without its PDF file", published);
        rechnova::fuzz::CheckPdf(pdf, "Print answered true without a PDF");
    }
    // An error reply says its abort code beside the status (413: a body beyond its limit).
    std::string status = std::to_string(answer.status);
    if (answer.status != 200 && json.is_object() && json.has_field("abortCode") && json.at("abortCode").is_integer())
        status += " (" + json.at("abortCode").serialize() + ")";
    rechnova::fuzz::CountReply(r.target.substr(0, std::min<size_t>(query, 64)), status + (succeeded ? " true" : ""));
    return answer;
}

// Between two requests of an input on a kept-alive connection, an Echo of the harness on the
// input's manager with a number of its own: its reply must be the echo of exactly that
// number (the reply of the request before would not be). It must be answered 200 while the
// manager lives and its client is not slowed (the server's refusals before the dispatch).
void SendEcho(Link& link, long manager, uint32_t from, bool& open) {
    static unsigned long long counter = 0;
    Server& server = TheServer();
    const std::string peer = rechnova::fuzz::LoopbackText(from);
    int wait = 0;
    const bool answerable = server.handler->Objects().Validate("IRechnova", "Echo", manager, peer) == 0 &&
                            !server.handler->Objects().Slowed(peer, &wait);
    const std::string request = "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=" + std::to_string(manager) +
                                "&n=" + std::to_string(++counter) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    link.Send(request);
    std::string reply;
    const int ended = link.Read(request, reply, false);
    const std::vector<rechnova::fuzz::HttpReply> replies = rechnova::fuzz::CheckReplies(request, reply);
    if (replies.size() != 1)
        rechnova::fuzz::FailExchange(replies.empty() ? "no reply to an Echo on a kept-alive connection"
                                                     : "more than one reply to an Echo on a kept-alive connection",
                                     request, reply);
    const rechnova::fuzz::HttpReply& answer = replies.front();
    if (ended >= 0 && !answer.close)
        rechnova::fuzz::FailExchange("a kept-alive connection ended after a reply that did not say so", request, reply);
    open = !answer.close;
    const auto params = rechnova::fuzz::EchoParameters(request);
    if (answer.status == 200 && !rechnova::fuzz::EchoesParams(answer.body, *params))
        rechnova::fuzz::FailExchange("the reply to the Echo between two requests is not the echo of its number", request, reply);
    if (answerable && answer.status != 200)
        rechnova::fuzz::FailExchange("the Echo between two requests on the live manager was not answered 200", request, reply);
    rechnova::fuzz::CountReply("Echo between two requests", std::to_string(answer.status));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    rechnova::fuzz::LastInputs::KeepBesideArtifacts(argc, argv);
    rechnova::fuzz::WriteCountsAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    rechnova::fuzz::LastInputs::Keep(data, size);
    Server& server = TheServer();
    // Every input starts from the same state: a new manager under a handle of its own and an
    // empty working folder; at its end all it made is released, and the counts are back.
    rechnova::fuzz::EmptyFolderOfManagers(server.folders.Work());
    // The input's requests come from one address, the client the manager serves.
    const uint32_t from = rechnova::fuzz::NextLoopbackSource();
    const LONG liveBefore = rechnova::LiveObjectCount();
    std::string coreFolder;
    const long root = rechnova::fuzz::KeepNewManager(server.handler->Objects(), coreFolder, rechnova::fuzz::LoopbackText(from));
    std::vector<long> handles{root};
    rechnova::fuzz::ScriptedInput scripted;
    rechnova::fuzz::ToldValues told(true);  // REST replies carry a date with its day alone

    static constexpr std::string_view kNext = "\n--next--\n";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (size_t start = 0; parts.size() < 32 && start <= input.size();) {
        size_t end = input.find(kNext, start);
        if (end == std::string_view::npos) end = input.size();
        parts.push_back(input.substr(start, end - start));
        start = end + kNext.size();
    }
    // The requests go in pairs on one connection: the first kept alive, then an Echo of the
    // harness's own, then the second, which ends the connection; a pair's second goes on a
    // new connection when the server ended the first's (a last request alone goes on its own).
    std::optional<Link> link;
    bool open = false;
    for (size_t n = 0; n < parts.size(); ++n) {
        const bool keepAlive = n % 2 == 0 && n + 1 < parts.size();
        if (!open) link.emplace(from);
        const Request request = MakeRequest(parts[n], handles, keepAlive);
        const Answer answer = SendOne(*link, request, keepAlive, open);
        if (open) SendEcho(*link, root, from, open);
        if (const auto read = rechnova::fuzz::ReadToldRequest(request.text))
            told.Saw(read->handle, answer.method, read->params, answer.status, answer.json);
        else
            told.SawUnknown(answer.method);
        rechnova::fuzz::CollectHandles(answer.json, handles);
        scripted.Saw(answer.method, answer.status, rechnova::fuzz::StatusTrue(answer.json));
    }
    link.reset();

    server.handler->Objects().DestructInstance("IRechnova", root);
    server.handler->Objects().ReleaseRemaining();
    rechnova::fuzz::CheckReleased(server.handler->Objects(), liveBefore, coreFolder, server.folders.Work());
    rechnova::fuzz::EmptyFolderOfManagers(server.folders.Work());
    return 0;
}
