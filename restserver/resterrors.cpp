// Protocol error texts and the error reply.
#include "resterrors.h"

#include "requestparams.h"

#include <rechnova/sysutil.h>

#include <cstdio>

namespace rechnova::rest {

namespace {

// Turns a protocol error id and its inserts into a text, wraps the text in a JSON object and sends
// it as an HTTP 400 reply. An error passes from ReplyRestError through GetRestErrorText, which
// looks up and fills the table entry, to RestErrorJson and then SendReply. The SendReply overloads
// also serve replies that are no errors, and all of them end in the one that takes a finished
// RestReply. The tables are constant and nothing else is shared, so the functions need no order of
// calls.
struct ErrorText {
    int id;
    const char* text;
};

// The string table. German, French and Italian tables hold these same texts.
constexpr ErrorText kErrorTexts[] = {
    {401, "The URI path [%1] is not valid"},
    {402, "The given interface instance [%1::%2] does not exist"},
    {403, "The given interface method [%1::%2] does not exist"},
    {404, "The main interface instance [%1] could not be created"},
    {405, "The <application/json> could not be read correctly"},
    {406, "The content-type <%1> is not allowed - it must be <application/json>"},
    {407, "The given interface method [%1::%2] produced a fatal, undefined error"},
    {408, "The variable [%3] could not be extracted from the JSON of [%1::%2]"},
    {409, "The <application/json> can not be decoded"},
    {410, "The interface address <%1> is undefined or null"},
    {411, "Exclusive access to the COM instance <%1(%2)> was not granted within %3 s "},
    {412, "The given interface method [%1::%2] is NOOP in the rest environment"},
    {413, "The uploaded file exceeds the size limit of %1 bytes"},
    {414, "The main interface instance [%1] could not be created: the limit of %2 instances %3 is reached - destroy unused instances first"},
    {415, "The files of the working folder exceed %1"},
    {416, "The request body came too slowly and was cut at its deadline: %1"},
};

// Added to the unknown-method text when the method exists over POST only.
constexpr const char* kPostOnlyHint = " - it is a POST method: send it with POST and its parameters as a JSON body";

constexpr size_t kMaxTextLength = 1023;

// A linear search by id; null tells GetRestErrorText to use its fallback text.
const char* FindText(int id) {
    for (const ErrorText& entry : kErrorTexts)
        if (entry.id == id) return entry.text;
    return nullptr;
}

// Places %1..%4 in one pass over the text; a '%' that introduces no insert stays.
std::string FormatInserts(const char* text, const char* const inserts[4]) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        // Only one digit is read: "%10" would give insert 1 followed by "0", while "%5" or a '%'
        // at the end is copied as it stands.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '4') {
            // "%3" reads inserts[2]. A null insert leaves nothing in its place, so "[%1::%2]" with
            // "A" and null becomes "[A::]".
            const char* insert = inserts[p[1] - '1'];
            if (insert) out += insert;
            // Steps over the digit, which would otherwise be copied behind the insert.
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

}  // namespace

std::wstring GetRestErrorText(const int& language, int id, const char* insert1, const char* insert2,
                              const char* insert3, const char* insert4) {
    (void)language;  // every language table holds the same text
    std::wstring text;
    if (const char* found = FindText(id)) {
        const char* const inserts[4] = {insert1, insert2, insert3, insert4};
        text = sys::FromUtf8(FormatInserts(found, inserts));
    } else {
        char fallback[128];
        std::snprintf(fallback, sizeof fallback,
                      "Error description not found in the string table!\n\n(resourceID = '%d')", id);
        text = sys::FromUtf8(fallback);
    }
    // Cut after the conversion, in wide characters, so that the cut cannot split a UTF-8 sequence
    // of an insert.
    if (text.size() > kMaxTextLength) text.resize(kMaxTextLength);
    return text;
}

// The hint begins with its own separator and is not part of the table text, so it has to be
// appended to the finished text of error 403.
std::wstring PostOnlyHint() { return sys::FromUtf8(kPostOnlyHint); }

web::json::value RestErrorJson(int id, const std::wstring& text) {
    web::json::value reply = web::json::value::object();
    reply["pbstrAbort"] = web::json::value::string(sys::ToUtf8(text));
    // The id travels as a number in the body because the HTTP status is 400 for every error sent
    // by ReplyRestError: a lock timeout arrives as status 400 with abortCode 411.
    reply["abortCode"] = web::json::value::number(id);
    return reply;
}

void SendReply(const RestRequest& request, RestReply response) { request.reply(std::move(response)); }

void SendReply(const RestRequest& request, web::http::status_code status) {
    SendReply(request, RestReply(status));
}

void SendReply(const RestRequest& request, web::http::status_code status,
               const web::json::value& body) {
    RestReply response(status);
    // Written by the server's own rule: no number that JSON cannot hold.
    response.SetBody(SerializeReply(body), "application/json");
    SendReply(request, std::move(response));
}

void ReplyRestError(const RestRequest& request, int id, const char* insert1, const char* insert2,
                    const char* insert3) {
    const int language = 1;
    // Only three inserts are passed on; the fourth stays null, so a "%4" in a table text would
    // vanish from the reply.
    SendReply(request, web::http::status_codes::BadRequest,
              RestErrorJson(id, GetRestErrorText(language, id, insert1, insert2, insert3)));
}

}  // namespace rechnova::rest
