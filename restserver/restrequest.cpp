// Requests and replies of the REST server's HTTP layer.
#include "restrequest.h"

#include <rechnova/asciicase.h>

#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace rechnova::rest {

// Compares names without regard to case and gives the first match. The pointer leads into the
// header list, so a later Set may invalidate it.
const std::string* RestHeaders::Find(std::string_view name) const {
    for (const auto& field : m_fields)
        if (AsciiEqualNoCase(field.first, name)) return &field.second;
    return nullptr;
}

std::string RestHeaders::content_type() const {
    const std::string* found = Find("Content-Type");
    return found ? *found : std::string();
}

void RestHeaders::Set(const std::string& name, const std::string& value) {
    // Drops every field of that name in any case, so exactly one remains, now last: setting
    // "content-type" replaces "Content-Type".
    std::erase_if(m_fields, [&](const auto& field) { return AsciiEqualNoCase(field.first, name); });
    m_fields.emplace_back(name, value);
}

// Takes ownership of `fd`: it is closed when the last copy of the reply lets go of `file`, and
// only then does `closed` run.
void RestReply::SetFile(int fd, int64_t size, std::function<void()> closed) {
    file = std::shared_ptr<int>(new int(fd), [closed = std::move(closed)](int* owned) {
        ::close(*owned);
        delete owned;
        if (closed) closed();
    });
    fileSize = size;
}

// Reached through a shared pointer, which is why the const methods can change it. The lock does
// not cover the method, target, headers and address.
struct RestRequest::State {
    std::string method;
    std::string target;
    RestHeaders headers;
    std::string remote;
    Sink sink;
    std::mutex lock;  // guards replied, kept, before, hold and held
    bool replied = false;
    std::optional<RestReply> kept;
    bool hold = false;
    std::optional<RestReply> held;
    std::vector<std::function<void()>> before;
};

RestRequest::RestRequest(std::string method, std::string target) : m_state(std::make_shared<State>()) {
    m_state->method = std::move(method);
    m_state->target = std::move(target);
}

RestRequest::RestRequest(std::string method, std::string target, RestHeaders headers, std::string remoteAddress,
                         Sink sink)
    : RestRequest(std::move(method), std::move(target)) {
    m_state->headers = std::move(headers);
    m_state->remote = std::move(remoteAddress);
    m_state->sink = std::move(sink);
}

const std::string& RestRequest::method() const { return m_state->method; }
const std::string& RestRequest::target() const { return m_state->target; }
RestHeaders& RestRequest::headers() { return m_state->headers; }
const RestHeaders& RestRequest::headers() const { return m_state->headers; }
const std::string& RestRequest::remote_address() const { return m_state->remote; }

// Answers once; a second call throws. The steps and the sink run outside the lock, so they may
// call back into this request.
void RestRequest::reply(RestReply reply) const {
    Sink sink;
    std::vector<std::function<void()>> before;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->replied) throw std::logic_error("the request was answered already");
        m_state->replied = true;
        before.swap(m_state->before);
        sink = std::move(m_state->sink);
    }
    // The reply goes out whatever a step does: one that fails turns it into 500
    // (what the reply would tell the client may not be done).
    for (const auto& step : before) {
        try {
            step();
        } catch (...) {
            // A 200 becomes 500, while a 503 stays as it is; the remaining steps still run.
            if (reply.status < 500) {
                RestReply failed(500);
                failed.close = reply.close;
                reply = std::move(failed);
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // A request built without a sink keeps its reply for Reply(), whether or not a hold is
        // set.
        if (!sink) {
            m_state->kept = std::move(reply);
            return;
        }
        // Looked at only after the steps, so a step may itself ask for the hold.
        if (m_state->hold) {
            m_state->held = std::move(reply);
            // ReleaseReply needs the sink back to send the held reply.
            m_state->sink = std::move(sink);
            return;
        }
    }
    sink(std::move(reply));
}

void RestRequest::HoldReply() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->hold = true;
}

// Sends a held reply, or, when none has come yet, lets the later reply() send directly. Both
// decide under the same lock, so the reply goes out once.
void RestRequest::ReleaseReply() const {
    std::optional<RestReply> held;
    Sink sink;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->hold = false;
        if (!m_state->held) return;
        held.swap(m_state->held);
        sink = std::move(m_state->sink);
    }
    sink(std::move(*held));
}

// Must come before reply(), which takes the list of steps only once.
void RestRequest::BeforeReply(std::function<void()> step) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->before.push_back(std::move(step));
}

bool RestRequest::replied() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->replied;
}

// Empty until answered, and also when a sink took the reply.
std::optional<RestReply> RestRequest::Reply() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->kept;
}

}  // namespace rechnova::rest
