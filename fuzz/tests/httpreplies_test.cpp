// The REST targets' judge of a connection's bytes (fuzz/httpreplies.h): the replies the
// server frames pass and are counted; every misframing ends the run, among them those a
// reader would take for a second reply or read past (two Content-Length fields, a length
// that is no number, a 204 with a length, an interim reply after the reply).
#include "httpreplies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using rechnova::fuzz::CheckReplies;
using rechnova::fuzz::CheckRepliesAnswerRequests;
using rechnova::fuzz::EchoParameters;
using rechnova::fuzz::EchoParams;
using rechnova::fuzz::RequestsIn;

// The reply most rows build on: two body bytes, Content-Length 2, and no "Connection: close", so
// further replies may follow it. Rows expect its body as "{}", so a new body needs a new length
// and a change in those rows.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// CheckReplies runs here in the test's own process: should it take one of these replies for
// misframed, the whole test program ends at that row instead of reporting the row as failed.
TEST(HttpRepliesTest, RepliesFramedAsTheServerFramesThemPass) {
    struct Case {
        const char* what;
        std::string received;
        // Interim replies do not count: the row with a "100 Continue" before each of two replies
        // has four header blocks and expects 2.
        size_t replies;
        int firstStatus;
        std::string firstBody;
    };
    const Case cases[] = {
        {"nothing", "", 0, 0, ""},
        {"one reply", kOk, 1, 200, "{}"},
        {"a 204 without body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 1, 204, ""},
        {"an interim reply before the reply", "HTTP/1.1 100 Continue\r\n\r\n" + kOk, 1, 200, "{}"},
        {"two replies, an interim one before each", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "HTTP/1.1 100 Continue\r\n\r\n" + kOk,
         2, 200, "{}"},
        {"a length with spaces about it", "HTTP/1.1 413 Payload Too Large\r\ncontent-length:  3 \r\n\r\nabc", 1, 413, "abc"},
        {"an empty body", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 1, 400, ""},
    };
    for (const Case& c : cases) {
        const auto replies = CheckReplies("", c.received);
        // ASSERT and not EXPECT: with another number of replies the list may be empty, and front()
        // below must not be called on an empty list.
        ASSERT_EQ(replies.size(), c.replies) << c.what;
        if (c.replies == 0) continue;
        EXPECT_EQ(replies.front().status, c.firstStatus) << c.what;
        EXPECT_EQ(std::string(replies.front().body), c.firstBody) << c.what;
    }
}

TEST(HttpRepliesTest, MisframedRepliesEndTheRun) {
    // The threadsafe style starts the test program anew for each death statement and runs this
    // test again up to it. What stands before the statement must therefore give the same result
    // each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::string received;
        // gtest searches for this as a regular expression in what the dying process writes to
        // stderr, so a part of the message is enough. A death for another reason fails the row.
        const char* message;
    };
    // Most rows are one step away from a good reply. "2000" begins with the known status 200, so
    // the digit after it must be seen. 18446744073709551615 is the largest unsigned 64-bit number:
    // added to the header's end it would wrap round to a small offset, so the row wants the number
    // itself refused and not a cut body reported. Of the two lengths, 2 fits the body and 5 does
    // not.
    const Case cases[] = {
        {"bytes after the reply", kOk + "x", "bytes that begin no HTTP/1.1 reply"},
        {"a longer status code", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "bytes that begin no HTTP/1.1 reply"},
        {"a status of no server", "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", "a status the server does not answer"},
        {"a cut header", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "a reply cut within its header"},
        {"a cut body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}", "a reply cut within its body"},
        {"a length beyond every size", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n{}",
         "a Content-Length that is no number"},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n{}", "a reply without Content-Length"},
        {"a chunked reply", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "a reply with a transfer coding"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n{}",
         "a reply with two Content-Length fields"},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "a Content-Length that is no number"},
        {"a length with a tail", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}", "a Content-Length that is no number"},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}", "a Content-Length that is no number"},
        {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "a 204 reply with Content-Length"},
        {"bytes after a 204", "HTTP/1.1 204 No Content\r\n\r\n{}", "bytes that begin no HTTP/1.1 reply"},
        {"an interim reply after the reply", kOk + "HTTP/1.1 100 Continue\r\n\r\n", "an interim reply without its reply"},
        {"two interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + kOk,
         "a second interim reply before the reply"},
        {"an interim reply with fields", "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + kOk, "an odd interim reply"},
    };
    for (const Case& c : cases) EXPECT_DEATH(CheckReplies("", c.received), c.message) << c.what;
}

// A "100 Continue" last, without its reply, is the server's leave for a body that never came
// whole: it passes where the bytes end inside that request, and only there.
TEST(HttpRepliesTest, AnInterimReplyLastPassesOnlyForABodyCutShort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The head announces three body bytes, and what is appended decides the case: "ab" or "a"
    // leaves the body cut, "abc" makes the request whole.
    const std::string head = "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_TRUE(CheckReplies(head + "ab", interim).empty());
    // The first request is whole and has kOk as its reply; the interim reply belongs to the
    // second, of whose three body bytes one came. It adds nothing to the count.
    EXPECT_EQ(CheckReplies(head + "abc" + head + "a", kOk + interim).size(), 1u);
    EXPECT_DEATH(CheckReplies(head + "abc", interim), "an interim reply without its reply");
}

// The requests a client's bytes hold, as HTTP/1.1 frames them.
TEST(HttpRepliesTest, RequestsAreCountedAsTheirFramingSays) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const struct {
        const char* what;
        std::string sent;
        // The version rows turn on how many characters stand between the space after the target
        // and the end of the head, line ends included. "b", CR LF, "X", CR LF CR LF are eight, as
        // many as in HTTP/1.1, and the request counts; without the "b" they are seven and it does
        // not. "HTTP/1" with CR LF CR LF makes ten and counts.
        size_t whole;
        // True when bytes are left after the last whole request, be they cut short or of a framing
        // that cannot be followed, as with both a length and a coding.
        bool tail;
    } cases[] = {
        {"nothing", "", 0, false},
        {"two requests", get + get, 2, false},
        {"a body by its length", "POST /a HTTP/1.1\r\ncontent-length: 5\r\n\r\nabcde" + get, 2, false},
        {"a chunked body with a trailer", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nT: 1\r\n\r\n" + get, 2,
         false},
        {"a cut head", get + "GET /a HTTP/1.1\r\n", 1, true},
        {"a cut body", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", 0, true},
        {"a length and a coding", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0,
         true},
        {"a bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, true},
        {"a bare line feed", "GET /a HTTP/1.1\nHost: h\r\n\r\n", 0, true},
        {"a request line without its version", get + "PUT /a: 2\r\n\r\n{}", 1, true},
        {"a version cut short", "GET /a HTTP/1\r\n\r\n" + get, 2, false},
        {"a version in lowercase", "GET /a http/1.1\r\n\r\n" + get, 2, false},
        {"a version cut within the fields", get + "GET /a \r\nX\r\n\r\n", 1, true},
        {"a version's characters filled by the fields", "PUT /a b\r\nX\r\n\r\n", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestsIn(c.sent).whole, c.whole) << c.what;
        EXPECT_EQ(RequestsIn(c.sent).tail, c.tail) << c.what;
        // The list and the count come from one reading and must agree, also where a tail is left
        // out of both.
        EXPECT_EQ(RequestsIn(c.sent).requests.size(), c.whole) << c.what;
    }
    // The whole requests themselves, head and body, in order.
    const std::string sent = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" + get + "GET /b";
    const auto two = RequestsIn(sent);
    ASSERT_EQ(two.requests.size(), 2u);
    EXPECT_EQ(two.requests[0], "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(two.requests[1], get);
}

// The parameters an Echo request hands the method, as the server reads them; none for a
// request whose parameters the judge cannot tell from its bytes alone.
TEST(HttpRepliesTest, EchoParametersAreThoseTheServerReads) {
    const std::string echo = "/rechnovaServer450/IRechnova/Echo";
    // The length is taken from the body, so a row cannot be refused for its framing by mistake:
    // where a request built here expects no parameters, its content type or its JSON text is the
    // reason.
    const auto json = [&](const char* verb, const std::string& body, const std::string& type = "application/json") {
        return std::string(verb) + " " + echo + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        const char* what;
        std::string request;
        // nullopt says the judge cannot tell, an empty EchoParams that there are no parameters.
        // Values are JSON texts: a query's 12 becomes a quoted "12", while a body's number stays
        // bare. In ?n=4&x&n=5=6 the last pair is split at its first '=' and replaces the earlier
        // n, which gives "5=6".
        std::optional<EchoParams> params;
    } cases[] = {
        {"a query", "GET " + echo + "?pIRechnova=12&a=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         EchoParams{{"pIRechnova", "\"12\""}, {"a", "\"1\""}}},
        {"a later pair wins, a part without '=' is none", "GET " + echo + "?n=4&x&n=5=6 HTTP/1.0\r\n\r\n",
         EchoParams{{"n", "\"5=6\""}}},
        {"no query", "GET " + echo + " HTTP/1.1\r\n\r\n", EchoParams{}},
        {"a JSON body", json("POST", R"({"pIRechnova":   4851617435389480, "a":"b-1.5", "t":true, "n":-3})"),
         EchoParams{{"pIRechnova", "4851617435389480"}, {"a", "\"b-1.5\""}, {"t", "true"}, {"n", "-3"}}},
        {"PUT too", json("PUT", "{}"), EchoParams{}},
        {"an escape in the query", "GET " + echo + "?a=%41 HTTP/1.1\r\n\r\n", std::nullopt},
        {"a ';' in the query", "GET " + echo + "?a=1;b=2 HTTP/1.1\r\n\r\n", std::nullopt},
        {"another method", "GET /rechnovaServer450/IRechnova/GetModus?a=1 HTTP/1.1\r\n\r\n", std::nullopt},
        {"a GET with a body", "GET " + echo + "?a=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
        {"a chunked body", "POST " + echo + " HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         std::nullopt},
        {"a charset", json("POST", "{}", "application/json; charset=utf-8"), std::nullopt},
        {"a nested value", json("POST", R"({"a":{"b":1}})"), std::nullopt},
        {"a name twice", json("POST", R"({"a":1,"a":2})"), std::nullopt},
        {"a number of 19 digits", json("POST", R"({"a":1234567890123456789})"), std::nullopt},
        {"a number with a leading zero", json("POST", R"({"a":01})"), std::nullopt},
        {"a fraction", json("POST", R"({"a":1.5})"), std::nullopt},
        {"an escape in a text", json("POST", R"({"a":"\u0041"})"), std::nullopt},
        {"bytes after the object", json("POST", R"({"a":1}x)"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EchoParameters(c.request), c.params) << c.what;
}

// The replies answer the requests the server took, in order: one each until one that ends
// the connection, and one refusal at most beyond the whole requests.
TEST(HttpRepliesTest, RepliesAnswerTheRequestsTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
    // "Connection: close" matters here: after this reply the remaining requests need no answer,
    // and a further reply is a finding. The 404 below has no such field and leaves the connection
    // open.
    const std::string refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    // Three requests answered by one refusal pass, since it closes the connection; two requests
    // answered by one kOk do not, since that one leaves it open. A cut request may go unanswered
    // or be refused, but a 200 for it is a finding.
    const struct {
        const char* what;
        std::string sent, received;
        const char* finding;  // null: it passes
    } cases[] = {
        {"one reply a request", get + get, kOk + noContent, nullptr},
        {"a refusal of a cut request", get + "GET /a", kOk + refused, nullptr},
        {"a refusal that ends the connection early", get + get + get, refused, nullptr},
        {"no reply to a cut request", get + "GET /a", kOk, nullptr},
        {"no reply to a request line without its version", get + "PUT /a b\r\n\r\n", kOk, nullptr},
        {"no reply to a version in lowercase", get + "GET /a http/1.1\r\n\r\n", kOk, "a request left unanswered"},
        {"two replies to one request", get, noContent + notFound, "more replies than requests"},
        {"a success beyond the whole requests", get + "GET /a", kOk + kOk, "no refusal"},
        {"a reply after the connection ended", get + get, refused + kOk, "a reply after one that ended the connection"},
        {"a request left unanswered", get + get, kOk, "a request left unanswered"},
    };
    for (const auto& c : cases) {
        // The inner call judges the framing first and ends the run itself on a misframing, so a
        // row's replies must be well framed for the finding to come from the outer check.
        auto check = [&] { CheckRepliesAnswerRequests(c.sent, c.received, CheckReplies(c.sent, c.received)); };
        if (c.finding)
            EXPECT_DEATH(check(), c.finding) << c.what;
        else
            check();
    }
}

}  // namespace
