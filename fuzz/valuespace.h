// Values of a request compared as what they stand for, not as they are written: a
// date or date and time as a point in time (a zone read but not applied, a fraction
// of a second dropped, 24:00:00 the 00:00:00 of the next day; one written in the date
// form, at 00:00:00, as the day of the point read), a number as a number
// (any sign, leading and trailing zeros), a duration as whole days (a year of 365, a
// month of 30), a boolean as true or false, any other text with its white space
// collapsed. ChangedValues holds every attribute and element text of a file read
// against the same one of the file written from it.
#pragma once

#include "xmlmutator.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rechnova::fuzz {

// XML white space collapsed: runs of blanks as one space, none at the ends.
inline std::string Collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace valuespace {

inline bool Digits(const std::string& text, size_t& i, size_t count, long long& value) {
    value = 0;
    for (size_t end = i + count; i < end; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
inline long long DaysFromCivil(long long y, long long m, long long d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A date (YYYY-MM-DD) or date and time (…Thh:mm:ss[.f]) with an optional zone, as
// seconds since 1970-01-01 of the date and time written (the zone not applied, the
// fraction dropped); none for any other text.
inline std::optional<long long> PointInTime(const std::string& text) {
    size_t i = 0;
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, i, 4, year) || i >= text.size() || text[i++] != '-' || !Digits(text, i, 2, month) ||
        i >= text.size() || text[i++] != '-' || !Digits(text, i, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (i < text.size() && text[i] == 'T') {
        ++i;
        if (!Digits(text, i, 2, hour) || i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, minute) ||
            i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, second))
            return std::nullopt;
        bool fractionZero = true;
        if (i < text.size() && text[i] == '.')
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) fractionZero = fractionZero && text[i] == '0';
        if (hour == 24 && (minute != 0 || second != 0 || !fractionZero)) return std::nullopt;
    }
    if (i < text.size() && text[i] == 'Z') {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        long long zh = 0, zm = 0;
        ++i;
        if (!Digits(text, i, 2, zh) || i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, zm))
            return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// A decimal number (optional sign, digits, optional fraction) in one form: no plus
// sign, no leading zeros of the whole part, no trailing zeros of the fraction, no
// sign on zero; none for any other text.
inline std::optional<std::string> Decimal(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string whole, fraction;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) whole += text[i];
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) fraction += text[i];
    if (i != text.size() || (whole.empty() && fraction.empty())) return std::nullopt;
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (whole.empty()) whole = "0";
    std::string form = whole + (fraction.empty() ? "" : "." + fraction);
    return negative && form != "0" ? "-" + form : form;
}

// A duration of years, months, weeks and days (PnYnMnWnD, no time) as whole days, a
// year counted as 365 days and a month as 30; none for any other text.
inline std::optional<long long> Days(const std::string& text) {
    size_t i = 0;
    if (i < text.size() && text[i] == '-') return std::nullopt;
    if (i >= text.size() || text[i++] != 'P' || i == text.size()) return std::nullopt;
    long long days = 0;
    while (i < text.size()) {
        long long n = 0;
        const size_t from = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            n = n * 10 + (text[i] - '0');
            if (n > 100000000000LL) return std::nullopt;
        }
        if (i == from || i == text.size()) return std::nullopt;
        const char unit = text[i++];
        days += n * (unit == 'Y' ? 365 : unit == 'M' ? 30 : unit == 'W' ? 7 : unit == 'D' ? 1 : -1);
        if (unit != 'Y' && unit != 'M' && unit != 'W' && unit != 'D') return std::nullopt;
    }
    return days;
}

inline std::optional<bool> Boolean(const std::string& text) {
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

}  // namespace valuespace

// `written` stands for the same value as `read`, the kind taken from `read`'s form.
inline bool SameValue(const std::string& read, const std::string& written) {
    const std::string a = Collapsed(read), b = Collapsed(written);
    if (a == b) return true;
    if (const auto truth = valuespace::Boolean(a); truth && valuespace::Boolean(b)) return truth == valuespace::Boolean(b);
    if (const auto time = valuespace::PointInTime(a)) {
        const auto other = valuespace::PointInTime(b);
        if (!other) return false;
        if (*time == *other) return true;
        // A date written in the date form (at 00:00:00) stands for the day of the point read.
        const auto day = [](long long seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); };
        return *other % 86400 == 0 && day(*time) == day(*other);
    }
    if (const auto number = valuespace::Decimal(a)) return number == valuespace::Decimal(b);
    if (const auto days = valuespace::Days(a)) return days == valuespace::Days(b);
    return false;
}

// The digits of a text, in their order.
inline std::string DigitsOf(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// The dotted form Finalize gives a military insurance's insured id: its digits (all else
// dropped) as 3.4.4.2 when they are 13 that begin 756 or 438, as 3.2.3.3 when 11 that do
// not begin 0, as 3 and the rest when 4 to 10; any other text as read. Digits beyond 13 are
// never dropped here: a written value that lost them is another value.
inline std::string DottedInsuredId(const std::string& read) {
    const std::string d = DigitsOf(read);
    const size_t n = d.size();
    if (n == 13 && (d.starts_with("756") || d.starts_with("438")))
        return d.substr(0, 3) + "." + d.substr(3, 4) + "." + d.substr(7, 4) + "." + d.substr(11, 2);
    if (n == 11 && d[0] != '0') return d.substr(0, 3) + "." + d.substr(3, 2) + "." + d.substr(5, 3) + "." + d.substr(8, 3);
    if (n >= 4 && n <= 10) return d.substr(0, 3) + "." + d.substr(3);
    return read;
}

// Values that Finalize writes in a form of its own ("element@attribute"): a military
// insurance's insured id in its dotted form ("1760.48" as "176.048").
inline const std::set<std::string>& DottedDigitValues() {
    static const std::set<std::string> values = {"mvg@insured_id"};
    return values;
}

// `written` stands for the same value as `read` of "element@attribute" `name` in a file
// written from the one read: one of DottedDigitValues when it is the value read or exactly
// its dotted form, any other by its kind (SameValue).
inline bool SameValueOf(const std::string& name, const std::string& read, const std::string& written) {
    if (SameValue(read, written)) return true;
    return DottedDigitValues().count(name) != 0 && written == DottedInsuredId(read);
}

// The values a loaded file's law elements are written with: a law element's "ssn" is the
// patient's number (the engine holds one, and LoadXML takes a law element's only when the
// patient element has none), so where the patient element of `read` (in the tiers garant or
// tiers payant of its body) carries "ssn", each
// law element's "ssn" of `read` is set to it before the written file is held against it.
// A written law "ssn" that is neither the patient's nor, without one, the law's own is
// still named.
inline void ExpectLawSsnOfPatient(xmlDoc* read) {
    const auto named = [](const xmlNode* node, const char* name) {
        return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
    };
    xmlChar* patientSsn = nullptr;
    VisitElements(xmlDocGetRootElement(read), [&](xmlNode* node) {
        if (patientSsn == nullptr && named(node, "patient") && node->parent != nullptr &&
            (named(node->parent, "tiers_garant") || named(node->parent, "tiers_payant")) &&
            named(node->parent->parent, "body"))
            patientSsn = xmlGetNoNsProp(node, BAD_CAST "ssn");
    });
    if (patientSsn == nullptr) return;
    VisitElements(xmlDocGetRootElement(read), [&](xmlNode* node) {
        if (!named(node->parent, "body")) return;
        for (const char* law : {"kvg", "uvg", "ivg", "mvg", "vvg", "org"})
            if (named(node, law) && xmlHasNsProp(node, BAD_CAST "ssn", nullptr) != nullptr)
                xmlSetNsProp(node, nullptr, BAD_CAST "ssn", patientSsn);
    });
    xmlFree(patientSsn);
}

// How two files' values are held against each other: `kEvery` value of the file read
// by its path, one the written file lacks named as not written; or (two files of two
// versions, each carrying what its schema has room for) only the values `kShared` by
// both, an element that carries a "record_id" keyed by that id ("services[1]/#3/@code")
// whatever the version names it and wherever it stands (both written from one finalized
// invoice, so a value Finalize rewrites is compared as it stands).
enum class Compared { kEvery, kShared };

// `got` has as many blanks (U+0020) at each end as `told`: a setter keeps a text's blanks as
// given, so a getter that answers one fewer or more answers another text, though the two
// are the same value once collapsed (SameValue).
inline bool SameBlankEnds(const std::string& told, const std::string& got) {
    const auto ends = [](const std::string& text) {
        const size_t lead = std::min(text.find_first_not_of(' '), text.size());
        const size_t last = text.find_last_not_of(' ');
        return std::make_pair(lead, last == std::string::npos ? 0 : text.size() - 1 - last);
    };
    return ends(told) == ends(got);
}

// The attributes (".../name") and element texts (".../") in no namespace of the elements
// at and below `root`, each keyed by its path of element names, each with its place
// among its siblings of that name ("request[1]/payload[1]/@type").
inline std::map<std::string, std::string> ValuesByPath(xmlNode* root, Compared compared = Compared::kEvery) {
    std::map<std::string, std::string> values;
    std::map<const xmlNode*, std::string> paths;
    VisitElements(root, [&](xmlNode* node) {
        size_t place = 1;
        for (const xmlNode* before = node->prev; before != nullptr; before = before->prev)
            if (before->type == XML_ELEMENT_NODE && xmlStrEqual(before->name, node->name)) ++place;
        const auto parent = paths.find(node->parent);
        xmlChar* id = compared == Compared::kShared ? xmlGetNoNsProp(node, BAD_CAST "record_id") : nullptr;
        const std::string name = id != nullptr ? "#" + std::string(reinterpret_cast<const char*>(id))
                                               : reinterpret_cast<const char*>(node->name) + ("[" + std::to_string(place) + "]");
        xmlFree(id);
        const std::string path = (parent != paths.end() ? parent->second + "/" : std::string()) + name;
        paths[node] = path;
        for (xmlAttr* a = node->properties; a != nullptr; a = a->next)
            if (a->ns == nullptr) values[path + "/@" + reinterpret_cast<const char*>(a->name)] = ValueOf(a);
        if (const char* text = TextOf(node)) values[path + "/"] = text;
    });
    return values;
}

// The values of `read` that `written` does not carry as the same value (path: read |
// written, "(not written)" for one that `written` lacks), each looked up by its path; a
// value that only `written` has is not compared, nor one that `skipped` names:
// "element@attribute", "element@*" for each attribute of the element, "element/" for its text,
// "element/*" for every value at and below the element.
inline std::vector<std::string> ChangedValues(xmlDoc* read, xmlDoc* written, const std::set<std::string>& skipped,
                                              Compared compared = Compared::kEvery) {
    const auto after = ValuesByPath(xmlDocGetRootElement(written), compared);
    const auto below = [&](const std::string& path) {
        for (size_t from = 0; from < path.size(); from = path.find('/', from) + 1) {
            const size_t name = path.find('[', from);
            if (name == std::string::npos) return false;
            if (skipped.count(path.substr(from, name - from) + "/*") != 0) return true;
            if (path.find('/', from) == std::string::npos) return false;
        }
        return false;
    };
    std::vector<std::string> changed;
    for (const auto& [path, value] : ValuesByPath(xmlDocGetRootElement(read), compared)) {
        const bool text = path.back() == '/';
        const size_t end = text ? path.size() - 1 : path.rfind("/@");
        const size_t from = path.rfind('/', end - 1) + 1;  // 0 when there is none
        const std::string element = path.substr(from, path.find('[', from) - from);
        const std::string attribute = text ? std::string() : path.substr(end + 2);
        if (text ? skipped.count(element + "/") != 0
                 : skipped.count(element + "@" + attribute) != 0 || skipped.count(element + "@*") != 0)
            continue;
        if (below(path)) continue;
        const auto now = after.find(path);
        if (now == after.end()) {
            if (compared == Compared::kEvery) changed.push_back(path + ": " + value + " | (not written)");
        } else if (compared == Compared::kEvery ? !SameValueOf(element + "@" + attribute, value, now->second)
                                                : !SameValue(value, now->second)) {
            changed.push_back(path + ": " + value + " | " + now->second);
        }
    }
    return changed;
}

}  // namespace rechnova::fuzz
