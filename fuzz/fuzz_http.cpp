// Raw bytes into one connection of the REST server's HTTP layer, in the process:
// byte 0 chooses the transport (0 plain HTTP; 1 TLS, the bytes sent as data of
// the client's TLS stream, made in memory BIOs; 2 the bytes themselves to the TLS
// port, handshake records and all), byte 1 seeds where the rest is split into
// pieces (1 to 512 bytes), each sent by itself: several requests, pipelined,
// broken at any point. The client then ends its side (a TLS client first sends
// its close_notify) and reads until the server closes. Checked: the server ends
// the connection within a bound (no hang, however the bytes ended); what it sent
// back is a run of whole HTTP/1.1 replies and nothing else (a "100 Continue"
// before one besides), each with a status of the server's and a Content-Length
// that frames its body; the replies answer the requests the server took, in
// order (fuzz/httpreplies.h: one reply to each whole request until one that says the
// connection ends; a refusal of the last, unfinished one besides).
// Over the TLS transport a reply is read through the client's TLS stream. The
// HTTP layer's own invariants are asserted in its classes, which this tree builds
// with their assertions on. Behind it the method dispatch ("Echo" answers its
// parameters) and a live manager: over plain HTTP and TLS an input that names it gets
// a new one, made for the input's client address and released at its end; "$H" in the
// bytes stands for its handle, "$J" for the handle in 16 characters (blanks, then its
// digits: a JSON body keeps the length its Content-Length says). The replies are
// matched to their requests: an Echo whose parameters the bytes tell (fuzzrest.h's
// CheckEchoes) answered 200 must carry exactly its own. With RECHNOVA_FUZZ_SCRIPTED
// set (the seeds that call Echo) each such request must be answered 200 so, and an
// input without one ends the run; with RECHNOVA_FUZZ_COUNTS it writes at its end how
// the Echo requests were answered.
#include "fuzzcheck.h"
#include "fuzzenv.h"
#include "fuzzkept.h"
#include "fuzzrest.h"

#include "endpointhandler.h"
#include "modulelogfile.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/shell.h>

#include <netinet/tcp.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the server to answer and close after the client ended its side.
constexpr auto kBound = std::chrono::seconds(20);

struct Servers {
    rechnova::fuzz::FuzzFolders folders;
    std::string tlsWork;  // each server takes a working folder of its own
    int plainPort = 0;
    int tlsPort = 0;
    std::unique_ptr<rechnova::rest::CEndpointHandler> plain;
    std::unique_ptr<rechnova::rest::CEndpointHandler> tls;
    SSL_CTX* client = nullptr;

    Servers() {
        const std::string root = folders.root();
        const std::string certificate = root + "/cert.pem", key = root + "/key.pem";
        const rechnova::test::ShellOutcome made = rechnova::test::Shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-keyout " + rechnova::test::ShellQuote(key) + " -out " + rechnova::test::ShellQuote(certificate));
        rechnova::fuzz::Check(made.status == 0, "no certificate for the TLS server");
        const std::string settings = "[Settings]\r\nMaxJsonBytes=32768\r\nMaxUploadBytes=32768\r\n";
        const std::string folder = "[PARAMS]\r\nTMPDIR_CSIDL=" + folders.Work() + "\r\n";
        rechnova::fuzz::WriteFile(root + "/plain.ini", settings + folder);
        tlsWork = root + "/work-tls";
        rechnova::fuzz::Check(::mkdir(tlsWork.c_str(), 0700) == 0, "no working folder for the TLS server");
        rechnova::fuzz::WriteFile(root + "/tls.ini", settings + "TlsCertificateFile=" + certificate +
                                                         "\r\nTlsKeyFile=" + key + "\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                                         tlsWork + "\r\n");
        rechnova::rest::ModuleLog().Open(1, root + "/RechnovaServer450.log.txt");
        plainPort = rechnova::test::FreePort();
        plain = std::make_unique<rechnova::rest::CEndpointHandler>(
            web::uri("http://127.0.0.1:" + std::to_string(plainPort) + "/rechnovaServer450"), root + "/plain.ini",
            std::make_unique<rechnova::fuzz::FuzzDispatch>());
        plain->open().wait();
        tlsPort = rechnova::test::FreePort();
        tls = std::make_unique<rechnova::rest::CEndpointHandler>(
            web::uri("https://127.0.0.1:" + std::to_string(tlsPort) + "/rechnovaServer450"), root + "/tls.ini",
            std::make_unique<rechnova::fuzz::FuzzDispatch>());
        tls->open().wait();
        client = SSL_CTX_new(TLS_client_method());
        rechnova::fuzz::Check(client != nullptr, "no TLS client context");
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }
};

Servers& TheServers() {
    static Servers* servers = new Servers();  // serve until the process ends
    return *servers;
}

// The socket of one connection with a deadline for every wait.
class Connection {
public:
    Connection(int port, uint32_t from) : m_fd(rechnova::fuzz::ConnectLoopback(port, from)) {
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends all of `bytes`; false once the server no longer takes them.
    bool Send(std::string_view bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void EndSending() { ::shutdown(m_fd, SHUT_WR); }
    // Waits until bytes arrive or the connection ends (true, with them in `out`,
    // empty at the end), or the deadline passes (false).
    bool Receive(std::string& out, Clock::time_point deadline, bool* reset) {
        out.clear();
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd ready{m_fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) continue;
            char buffer[16384];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) *reset = true;
            if (n > 0) out.assign(buffer, static_cast<size_t>(n));
            return true;
        }
    }

private:
    int m_fd;
};

// A TLS client whose records are made and read in a memory BIO pair and travel over the connection.
class TlsClient {
public:
    TlsClient(SSL_CTX* context, Connection& connection) : m_connection(connection) {
        m_ssl = SSL_new(context);
        BIO* inner = nullptr;
        BIO_new_bio_pair(&inner, 0, &m_network, 0);
        SSL_set_bio(m_ssl, inner, inner);
        SSL_set_connect_state(m_ssl);
    }
    ~TlsClient() {
        SSL_free(m_ssl);
        BIO_free(m_network);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The handshake; false when the server refused it or did not answer in time.
    bool Handshake(Clock::time_point deadline) {
        for (;;) {
            const int done = SSL_do_handshake(m_ssl);
            if (!Flush()) return false;
            if (done == 1) return true;
            if (SSL_get_error(m_ssl, done) != SSL_ERROR_WANT_READ || !Pull(deadline)) return false;
        }
    }
    // Writes `bytes` as data of the TLS stream (records cut where the bytes are) and sends them.
    bool Write(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
        return Flush();
    }
    void Close() {
        SSL_shutdown(m_ssl);
        Flush();
        m_connection.EndSending();
    }
    // The data of the stream until the server closes (true) or the deadline passes (false).
    bool ReadToEnd(std::string& data, Clock::time_point deadline) {
        for (;;) {
            char buffer[16384];
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0) {
                data.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error != SSL_ERROR_WANT_READ) return true;  // closed, with or without its close_notify
            if (!Pull(deadline)) return !m_late;
        }
    }

private:
    // Sends what the TLS client wrote into its side of the pair.
    bool Flush() {
        char buffer[16384];
        for (int n; (n = BIO_read(m_network, buffer, sizeof buffer)) > 0;)
            if (!m_connection.Send(std::string_view(buffer, static_cast<size_t>(n)))) return false;
        return true;
    }
    // Hands what arrives to the TLS client; false at the end of the connection or the deadline.
    bool Pull(Clock::time_point deadline) {
        std::string bytes;
        bool reset = false;
        if (!m_connection.Receive(bytes, deadline, &reset)) {
            m_late = true;
            return false;
        }
        if (bytes.empty()) return false;
        BIO_write(m_network, bytes.data(), static_cast<int>(bytes.size()));
        return true;
    }

    Connection& m_connection;
    SSL* m_ssl = nullptr;
    BIO* m_network = nullptr;
    bool m_late = false;
};

// The pieces of `bytes`, cut where a small generator seeded with `seed` says.
std::vector<std::string_view> Pieces(std::string_view bytes, uint8_t seed) {
    std::vector<std::string_view> pieces;
    uint32_t state = 0x9e3779b9u ^ seed;
    for (size_t at = 0; at < bytes.size();) {
        state = state * 1664525u + 1013904223u;
        const size_t length = std::min<size_t>(bytes.size() - at, 1 + (state >> 16) % 512);
        pieces.push_back(bytes.substr(at, length));
        at += length;
    }
    return pieces;
}

// "$H" and "$J" replaced by the manager's handle (see above).
std::string WithManager(std::string_view bytes, long handle) {
    std::string out, digits = std::to_string(handle);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char next = i + 1 < bytes.size() ? bytes[i + 1] : '\0';
        if (bytes[i] == '$' && (next == 'H' || next == 'J')) {
            if (next == 'J') out.append(16 - std::min<size_t>(16, digits.size()), ' ');
            out += digits;
            ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

// The input's manager: made when the bytes name it, released with all the input made.
class InputManager {
public:
    InputManager(rechnova::rest::CEndpointHandler* handler, const std::string& work, std::string_view bytes,
                 uint32_t from)
        : m_handler(handler), m_work(work) {
        if (handler == nullptr || (bytes.find("$H") == std::string_view::npos && bytes.find("$J") == std::string_view::npos))
            return;
        rechnova::fuzz::EmptyFolderOfManagers(work);
        std::string coreFolder;
        m_handle = rechnova::fuzz::KeepNewManager(handler->Objects(), coreFolder, rechnova::fuzz::LoopbackText(from));
    }
    ~InputManager() {
        if (m_handle == 0) return;
        m_handler->Objects().DestructInstance("IRechnova", m_handle);
        m_handler->Objects().ReleaseRemaining();
        rechnova::fuzz::EmptyFolderOfManagers(m_work);
    }
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;
    long Handle() const { return m_handle; }

private:
    rechnova::rest::CEndpointHandler* m_handler;
    std::string m_work;
    long m_handle = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    rechnova::fuzz::LastInputs::KeepBesideArtifacts(argc, argv);
    rechnova::fuzz::WriteCountsAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    rechnova::fuzz::BeginInput(data, size);
    rechnova::fuzz::LastInputs::Keep(data, size);
    static const bool scripted = std::getenv("RECHNOVA_FUZZ_SCRIPTED") != nullptr;
    Servers& servers = TheServers();
    const int transport = data[0] % 3;
    const std::string_view raw(reinterpret_cast<const char*>(data) + 2, size - 2);
    // The input's requests come from one address, the client its manager serves.
    const uint32_t from = rechnova::fuzz::NextLoopbackSource();
    const InputManager manager(transport == 0 ? servers.plain.get() : transport == 1 ? servers.tls.get() : nullptr,
                               transport == 1 ? servers.tlsWork : servers.folders.Work(), raw, from);
    const std::string substituted = manager.Handle() != 0 ? WithManager(raw, manager.Handle()) : std::string(raw);
    const std::string_view bytes = substituted;
    Connection connection(transport == 0 ? servers.plainPort : servers.tlsPort, from);
    const auto deadline = Clock::now() + kBound;
    std::string received;

    if (transport == 1) {
        TlsClient tls(servers.client, connection);
        if (!tls.Handshake(deadline)) rechnova::fuzz::FailExchange("the TLS handshake failed", "", "");
        for (std::string_view piece : Pieces(bytes, data[1]))
            if (!tls.Write(piece)) break;  // the server closed: the rest goes unsent
        tls.Close();
        if (!tls.ReadToEnd(received, deadline)) rechnova::fuzz::FailExchange("the server did not close within the bound", bytes, received);
    } else {
        for (std::string_view piece : Pieces(bytes, data[1]))
            if (!connection.Send(piece)) break;
        connection.EndSending();
        for (std::string more;;) {
            bool reset = false;
            if (!connection.Receive(more, deadline, &reset)) rechnova::fuzz::FailExchange("the server did not close within the bound", bytes, received);
            if (more.empty()) break;
            received += more;
        }
    }
    // Raw bytes to the TLS port are answered in TLS records, if at all: only the end is checked.
    if (transport == 2) return 0;
    const std::vector<rechnova::fuzz::HttpReply> replies = rechnova::fuzz::CheckReplies(bytes, received);
    rechnova::fuzz::CheckRepliesAnswerRequests(bytes, received, replies);
    const size_t echoes = rechnova::fuzz::CheckEchoes(bytes, received, replies, scripted);
    if (scripted && echoes == 0) rechnova::fuzz::FailExchange("a scripted seed holds no Echo request that is judged", bytes, received);
    const rechnova::fuzz::SentRequests requests = rechnova::fuzz::RequestsIn(bytes);
    for (size_t i = 0; i < requests.requests.size() && i < replies.size(); ++i)
        if (rechnova::fuzz::EchoParameters(requests.requests[i]))
            rechnova::fuzz::CountReply("Echo requests (parameters judged)", std::to_string(replies[i].status) +
                                                                              (manager.Handle() != 0 ? " (a live manager)" : ""));
    return 0;
}
