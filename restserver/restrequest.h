// One HTTP request as the REST server's handlers see it, and its reply. A
// request is a shared handle (copies name the same request) and is answered
// exactly once: a second reply throws. A request made on its own (tests, the
// dispatch fuzzer) keeps its reply to be read back; one that the HTTP layer made
// hands its reply to the connection it came on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rechnova::rest {

// Header fields in the order sent; names compare without case.
class RestHeaders {
public:
    // The value of the first field of that name; null when none.
    const std::string* Find(std::string_view name) const;
    // The Content-Type field; empty when none.
    std::string content_type() const;
    void set_content_type(const std::string& type) { Set("Content-Type", type); }
    void Add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name by one.
    void Set(const std::string& name, const std::string& value);
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

// A reply: status, header fields, and a body from a text or from an open file.
struct RestReply {
    int status = 200;
    RestHeaders headers;
    std::string body;
    // A body read from this descriptor (closed with the last copy of the reply), `fileSize` bytes.
    std::shared_ptr<int> file;
    int64_t fileSize = 0;
    // The connection ends after this reply.
    bool close = false;

    explicit RestReply(int code = 200) : status(code) {}
    void SetBody(std::string text, const std::string& contentType) {
        body = std::move(text);
        headers.set_content_type(contentType);
    }
    // Takes ownership of `fd`; `closed` runs once it is closed.
    void SetFile(int fd, int64_t size, std::function<void()> closed = {});
    int64_t BodySize() const { return file ? fileSize : static_cast<int64_t>(body.size()); }
};

class RestRequest {
public:
    using Sink = std::function<void(RestReply&&)>;

    // A request on its own: its reply is kept (Reply()).
    explicit RestRequest(std::string method = "GET", std::string target = "/");
    // A request of a connection: its reply goes to `sink`, once.
    RestRequest(std::string method, std::string target, RestHeaders headers, std::string remoteAddress, Sink sink);

    const std::string& method() const;
    // The request target as sent ("/path?query#fragment").
    const std::string& target() const;
    RestHeaders& headers();
    const RestHeaders& headers() const;
    // The peer's IP address; empty for a request on its own.
    const std::string& remote_address() const;

    // Answers the request; throws std::logic_error when it was answered before.
    void reply(RestReply reply) const;
    // A step that the answer waits for: run by reply() just before the reply goes out (what the
    // reply tells the client is done by then). Steps run in the order they were added.
    void BeforeReply(std::function<void()> step) const;
    bool replied() const;
    // Holds the reply back: reply() keeps it (its steps run) until ReleaseReply() sends it, so that
    // what must be written before a client sees the answer (the call's log lines) is written first.
    void HoldReply() const;
    // Sends a reply held back by HoldReply(), if one was given; later replies go out at once.
    void ReleaseReply() const;
    // The reply of a request on its own; empty before it was answered.
    std::optional<RestReply> Reply() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace rechnova::rest
