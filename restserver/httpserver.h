// The REST server's HTTP layer, on Boost.Beast over Boost.Asio (plain HTTP or
// TLS): its own accept loop with a connection cap, a limit per peer and a
// descriptor shortage met without spinning; deadlines for a header, between
// requests, for a body and for a reply the client does not read; a strict parser
// with size limits; handlers run on a bounded pool of workers, never on the I/O
// threads (but for calls that cannot block); and a stop that lets running calls
// end within a bound.
#pragma once

#include "restrequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rechnova::rest {

struct ConnectionLimits {
    // Open connections at most; 0: the descriptor limit less kReservedDescriptors.
    // A connection over it (or over the limit of its peer) is answered
    // "503 Service Unavailable" and closed at once (a TLS one is closed).
    int maxConnections = 0;
    // Open connections of one peer address at most; 0: half the cap (the whole cap up to 64).
    int maxPerPeer = 0;
    // A request header (and a TLS handshake) must arrive within this from its first byte.
    std::chrono::milliseconds headerTimeout{20000};
    // Between requests, and the longest stall within a body or a reply.
    std::chrono::milliseconds idleTimeout{60000};
    // A body must arrive within bodyTimeout plus one second for every
    // bodyMinRate bytes received: after its first minute a body keeps that rate
    // on average or is cut, so an upload's hold on the working folder ends
    // within minutes; a trickle is cut.
    std::chrono::milliseconds bodyTimeout{60000};
    int64_t bodyMinRate = 64 * 1024;
    // Each piece (64 KiB) of a reply must be taken by the client within this.
    std::chrono::milliseconds sendTimeout{60000};
    // The size of a request header at most (request line included).
    uint32_t headerLimit = 64 * 1024;
    // Workers that run the handlers (0: one per core), and the jobs that may
    // wait for one (0: 64 per worker); beyond, a call is answered 503.
    int workers = 0;
    int queueLimit = 0;
};

// How long after its first byte a body that has brought `received` bytes may
// still come: bodyTimeout plus one second for every bodyMinRate bytes.
std::chrono::milliseconds BodyAllowance(const ConnectionLimits& limits, int64_t received);

// Descriptors kept for the server's own files when the cap follows the limit.
constexpr int kReservedDescriptors = 128;

// How the reading of a body ended: in full, over what is kept (read to its end),
// cut off far over it, broken off, or with framing that broke the rules (to be
// answered 400); after the last three the connection ends with the reply.
// kStopped: the sink refused a piece; answered, then the connection ends.
// kRefused: every worker was busy and the queue full; the HTTP layer answered
// "503 Service Unavailable" itself, and `done` only releases what the call holds.
// kLate: its deadline passed (the floor rate, or a pause) before it was in; the
// request is answered, then the connection ends.
enum class BodyEnd { kComplete, kTooLarge, kCut, kFailed, kMalformed, kRefused, kStopped, kLate };

// Each chunk of a body counts at least this many bytes toward its limit (its
// extension with it), so that a body of tiny chunks costs no more work than its
// limit allows.
constexpr uint64_t kMinChunkCharge = 512;

// What the body of a request is read into: the handler's answer to its header.
struct BodyPlan {
    int64_t keep = 0;   // bytes handed to the sink at most; more are read and dropped
    int64_t cutAt = 0;  // beyond this many bytes the reading stops (kCut) and the connection ends
    // Takes each piece as it comes; false stops the reading (kStopped).
    std::function<bool(const char*, size_t)> sink;
    // Runs on a worker once the body is in (or not); answers the request. With
    // kRefused it runs on the connection's I/O thread instead, the request answered.
    std::function<void(BodyEnd)> done;
};

class IHttpHandler {
public:
    virtual ~IHttpHandler() = default;
    // Runs on a worker once a request's header is in: answers the request (now
    // or later, from any thread), or returns the plan for its body (whose `done`
    // then answers it).
    virtual std::optional<BodyPlan> OnRequest(const RestRequest& request) = 0;
    // Runs on the connection's I/O thread once a request's header is in, before
    // it goes to a worker: answers a call that cannot block (true), or does
    // nothing that needs undoing and returns false (then OnRequest runs on a worker).
    virtual bool AnswerAtOnce(const RestRequest&) { return false; }
};

// The certificate and key (PEM files) of a TLS listener.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

class CHttpServer {
public:
    CHttpServer(IHttpHandler& handler, ConnectionLimits limits);
    // Closes every connection, then waits for the calls still running.
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Binds `host`:`port` and listens (TLS when `tls` is given); throws when it cannot.
    void Open(const std::string& host, uint16_t port, const TlsFiles* tls);
    // Stops accepting and closes the connections that wait for a request; waits
    // at most `bound` for the running calls, whose connections close after their
    // replies; then closes every connection (a later reply is dropped). true
    // when every call had ended.
    bool Close(std::chrono::milliseconds bound);

    // Runs `job` on a worker within the queue's bound; false (the job dropped)
    // when the queue is full or the workers ended.
    bool RunOnWorker(std::function<void()> job);
    // Runs `job` on an I/O thread after `delay` (no wait on a worker), or at once
    // when the server closes (no timer outlives the stop).
    void After(std::chrono::milliseconds delay, std::function<void()> job);

    // Counts a descriptor that a call holds besides its connection (an upload's
    // or a download's file) under the connection cap and its peer's limit, so
    // that one peer at its share cannot take the process's descriptors. The
    // function given back ends the count (call it once, when the file is
    // closed); an empty one when the cap or the peer's limit is reached.
    std::function<void()> HoldDescriptor(const std::string& peer);

    // The limits the connections are held to (as given).
    const ConnectionLimits& Limits() const;
    // The cap in force, and the limit of one peer.
    int MaxConnections() const;
    int MaxPerPeer() const;
    // The connection objects alive in the process, of every server (0 once each
    // server was destroyed: nothing a stop left behind holds one).
    static int LiveConnections();

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// A client's address as the server counts it as one peer (its limits, the
// managers it made): an IPv4 address mapped into IPv6 as that IPv4 address, and
// ::1 as 127.0.0.1, the two forms of localhost. A text that is no address stays.
std::string PeerName(const std::string& address);

// The one client identity that every per-client bound counts against
// (connections and the files they hold, managers, strikes): an IPv4 address
// (also one written IPv4-mapped) itself, an IPv6 address its /64 prefix
// ("2001:db8:1:2::/64"), the block one host normally owns; anything that is no
// address as it stands. A link-local address keeps its zone ("fe80::%eth0/64"):
// each link is a network of its own. Ownership of a manager stays with the exact address.
std::string ClientIdentity(const std::string& peer);

}  // namespace rechnova::rest
