// What the REST targets' requests told each object, read back: a value that a
// Put… or Set… on a handle was answered 200 for (a Set… with "pbStatus" true) must
// come back from the matching getter on that handle (Get… of the same name, its
// reply's key the setter's with "p" before it: "bstrFamilyname" as
// "pbstrFamilyname", "eModusType" as "peModusType"), each value as the same value
// of the setter's parameter type (Same), or as the setter's documented rule stores it (Stored); a
// date told as a day number comes back as its text (SameDate). Over REST a date comes back with
// its day alone (the dispatch writes every date it replies as "T00:00:00"), so there a date is
// compared by its day (`datesDayAlone`). A setter that is not answered so leaves what it set
// unknown; any setter forgets what the handle was told before (one group may clear
// another, as a company does a person); any other call that is not a getter (a
// Finalize, a LoadXML, an Add…, a GetXML) forgets all that was told. Handles
// ("pI…") are not compared: a getter hands out handles of its own.
#pragma once

#include "fuzzenv.h"
#include "fuzzrest.h"
#include "valuespace.h"

#include <rechnova/Rechnova450_typeinfo.h>

#include <cpprest/json.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rechnova::fuzz {

class ToldValues {
public:
    // `datesDayAlone`: the getters' replies carry a date with its day alone (REST).
    explicit ToldValues(bool datesDayAlone = false) : m_datesDayAlone(datesDayAlone) {}

    // A request of `method` on `handle` with `params` (as the server read them) answered
    // with `status` and the body `reply`; a getter that answers another value than its
    // handle was told ends the run (its message names the call with `where` after it).
    void Saw(long handle, const std::string& method, const web::json::value& params, int status,
             const web::json::value& reply, const char* where = "") {
        const std::string lower = Lower(method);
        const std::string verb = lower.substr(0, 3), group = lower.size() > 3 ? lower.substr(3) : std::string();
        if (verb == "set" || verb == "put") {
            for (auto at = m_told.begin(); at != m_told.end();)
                at = at->first.first == handle ? m_told.erase(at) : std::next(at);
            const bool put = verb == "put";
            if (status != 200 || (!put && !StatusTrue(reply)) || !params.is_object() || group.starts_with("destruct"))
                return;
            auto& told = m_told[{handle, group}];
            for (const auto& [name, value] : params.as_object())
                if (!name.starts_with("pI") && !value.is_object() && !value.is_array())
                    told[name] = {Stored(group, name, value), ParamType(method, name)};
            return;
        }
        if (verb != "get" || group == "xml") {
            if (status == 200) m_told.clear();
            return;
        }
        const auto told = m_told.find({handle, group});
        if (told == m_told.end() || status != 200 || !reply.is_object()) return;
        if (reply.has_field("pbStatus") && !StatusTrue(reply)) return;
        for (const auto& [name, toldValue] : told->second) {
            const auto& [value, type] = toldValue;
            const std::string key = "p" + name;
            if (!reply.has_field(key)) continue;
            if (Same(value, reply.at(key), type, m_datesDayAlone) || SameDate(name, value, reply.at(key), m_datesDayAlone)) {
                CountReply("values read back", method + " the same");
                continue;
            }
            std::fprintf(stderr, "%s%s on handle %ld answered %s = %s, where the handle was told %s = %s\n",
                         method.c_str(), where, handle, key.c_str(), reply.at(key).serialize().c_str(), name.c_str(), value.serialize().c_str());
            std::abort();
        }
    }

    // A request whose handle or parameters are not known (ReadToldRequest): unless it
    // calls a getter, nothing told before is known to stand.
    void SawUnknown(const std::string& method) {
        const std::string lower = Lower(method);
        if (!lower.starts_with("get") || lower == "getxml") m_told.clear();
    }

    // What the handles were told that still stands: each handle with the group of its setter
    // (the setter's name after "Set"/"Put", lower case).
    std::vector<std::pair<long, std::string>> Told() const {
        std::vector<std::pair<long, std::string>> told;
        for (const auto& entry : m_told) told.push_back(entry.first);
        return told;
    }

    // The type of the parameter `name` of the setter `method` (the type library's first
    // method of that name, either case, that has it); none where none has it.
    static std::optional<typeinfo::BaseType> ParamType(const std::string& method, const std::string& name) {
        for (const typeinfo::Interface& face : typeinfo::RECHNOVA450Lib::library.interfaces)
            for (const typeinfo::Slot& slot : face.slots)
                if (slot.kind == typeinfo::SlotKind::Method && Lower(std::string(slot.name)) == Lower(method))
                    for (const typeinfo::Param& param : slot.params)
                        if (Lower(std::string(param.name)) == Lower(name)) return param.base;
        return std::nullopt;
    }

    // Two values stand for the same by the type of the setter's parameter (`type`, ParamType):
    // a text told as a text answered exactly as told, a number (a long, a double, an
    // enumeration's value, a text told as a JSON number) as a number, a date as a point in
    // time (`dayAlone`: answered as its day at 00:00:00), a boolean as a number that is or is
    // not 0; a value of a parameter of no known type as a text with its white space collapsed
    // and the blanks at its ends as told.
    static bool Same(const web::json::value& told, const web::json::value& got,
                     std::optional<typeinfo::BaseType> type = std::nullopt, bool dayAlone = false) {
        using typeinfo::BaseType;
        const auto text = [](const web::json::value& v) { return v.is_string() ? v.as_string() : v.serialize(); };
        if (told.is_boolean() || got.is_boolean() || type == BaseType::VariantBool) {
            const auto truth = [&](const web::json::value& v) -> int {
                if (v.is_boolean()) return v.as_bool();
                const auto number = valuespace::Decimal(Collapsed(text(v)));
                return number ? int(*number != "0") : -1;
            };
            return truth(told) >= 0 && truth(told) == truth(got);
        }
        if (type == BaseType::Bstr && told.is_string()) return got.is_string() && told.as_string() == got.as_string();
        if (type == BaseType::Long || type == BaseType::Double || type == BaseType::Enum ||
            (type == BaseType::Bstr && told.is_number()))
            return SameValue(ValueKind::kNumber, text(told), text(got));
        if (type == BaseType::Date) return SameValue(ValueKind::kDateTime, text(told), text(got), dayAlone);
        if (told.is_string() && got.is_string() && !SameBlankEnds(told.as_string(), got.as_string())) return false;
        return SameValue(ValueKind::kToken, text(told), text(got));
    }

    // A date parameter ("dBirthdate") told as the engine's day number (days since
    // 1899-12-30, a fraction the time of day; 0 no date) and answered as its text: the same
    // point in time within a second (`dayAlone`: its day at 00:00:00, the day the number's
    // whole part names), or no date answered as the empty text.
    static bool SameDate(const std::string& name, const web::json::value& told, const web::json::value& got,
                         bool dayAlone = false) {
        if (name.size() < 2 || name[0] != 'd' || !std::isupper(static_cast<unsigned char>(name[1])) || !got.is_string())
            return false;
        const auto number = valuespace::Decimal(Collapsed(told.is_string() ? told.as_string() : told.serialize()));
        if (!number) return false;
        if (*number == "0") return got.as_string().empty();
        const auto point = valuespace::PointInTime(got.as_string());
        const double day = std::strtod(number->c_str(), nullptr);
        if (dayAlone) return point && (std::trunc(day) - 25569.0) * 86400.0 == double(*point);
        return point && std::fabs((day - 25569.0) * 86400.0 - double(*point)) <= 1.0;
    }

    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

private:
    // What a setter of `group` stores of a value told under `name`: as told, but for a
    // manager's module language, which stores German (1) for any value but French (2) and
    // Italian (3), and still answers success; a service input's law (its SetTreatment), which
    // stores ORG (5) as KVG (0); and an address's e-mail and URL (SetOnline),
    // which are stored without their characters below U+0020, the e-mail only with at least
    // one character before its first at sign and three after it (else empty).
    static web::json::value Stored(const std::string& group, const std::string& name, const web::json::value& told) {
        if (group == "online" && (name == "bstrEMail" || name == "bstrUrl") && told.is_string()) {
            std::string kept;
            for (char c : told.as_string())
                if (static_cast<unsigned char>(c) >= 0x20) kept += c;
            if (name == "bstrUrl") return web::json::value::string(kept);
            // Lengths in characters: the UTF-8 bytes that begin one.
            long length = 0, at = -1;
            for (char c : kept) {
                if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
                if (c == '@' && at < 0) at = length;
                ++length;
            }
            return web::json::value::string(length > 3 && at > 0 && at < length - 3 ? kept : std::string());
        }
        const auto number = valuespace::Decimal(Collapsed(told.is_string() ? told.as_string() : told.serialize()));
        if (group == "treatment" && name == "eLaw") return number == "5" ? web::json::value::number(0) : told;
        if (group != "modulelanguage" || name != "eLanguage") return told;
        return number && (*number == "2" || *number == "3") ? told : web::json::value::number(1);
    }

    std::map<std::pair<long, std::string>,
             std::map<std::string, std::pair<web::json::value, std::optional<typeinfo::BaseType>>>>
        m_told;
    bool m_datesDayAlone = false;
};

// A request as the server reads its target: the handle it names ("p" and the interface of
// its path: "pIAddress") and its parameters (a query of plain pairs, as texts, and a JSON object as the
// body of type application/json). None for one whose reading this does not tell apart
// from the server's: escapes or other separators in the query, a chunked body, no handle.
struct ToldRequest {
    long handle = 0;
    web::json::value params = web::json::value::object();
};
inline std::optional<ToldRequest> ReadToldRequest(std::string_view request) {
    static constexpr std::string_view kBase = "/rechnovaServer450/";
    const std::optional<RequestLine> read = ReadRequestLine(request);
    if (!read || !read->target.starts_with(kBase)) return std::nullopt;
    const size_t headEnd = read->headEnd;
    std::string_view target = read->target;
    target.remove_prefix(kBase.size());
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || !detail::PlainText(query, "_.-=&")) return std::nullopt;
    ToldRequest told;
    for (size_t at = 0; !query.empty() && at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view part = query.substr(at, end - at);
        const size_t equals = part.find('=');
        if (equals != std::string_view::npos)
            told.params[std::string(part.substr(0, equals))] = web::json::value::string(std::string(part.substr(equals + 1)));
        at = end + 1;
    }
    std::string head(request.substr(0, headEnd));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\ntransfer-encoding:") != std::string::npos) return std::nullopt;
    const std::string_view body = request.substr(headEnd + 4);
    if (!body.empty()) {
        if (head.find("\r\ncontent-type: application/json\r\n") == std::string::npos &&
            !head.ends_with("\r\ncontent-type: application/json"))
            return std::nullopt;
        const web::json::value json = ReadJson(body);
        if (!json.is_object()) return std::nullopt;
        for (const auto& [name, value] : json.as_object()) told.params[name] = value;
    }
    const std::string key = "p" + std::string(path.substr(0, slash));
    if (!told.params.has_field(key)) return std::nullopt;
    const web::json::value& handle = told.params.at(key);
    const std::string text = handle.is_string() ? handle.as_string() : handle.serialize();
    char* end = nullptr;
    told.handle = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return std::nullopt;
    return told;
}

}  // namespace rechnova::fuzz
