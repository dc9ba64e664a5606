// Values of a request compared as what they stand for in the kind of their schema type
// (ValueKind): a text exactly as written, a text of a type that is no string with its
// white space collapsed, a date or date and time as a point in time (a zone read but not
// applied, a fraction of a second dropped, 24:00:00 the 00:00:00 of the next day; one that
// the written file carries with its day alone, DayAloneDates, as its day at 00:00:00),
// a number as a number (any sign, leading and trailing zeros), a duration as whole days
// (a year of 365, a month of 30), a boolean as true or false. ChangedValues holds every
// attribute and element text of a file read against the same one of the file written from it.
#pragma once

#include "xmlmutator.h"
#include "model/amounts.h"
#include "model/invoice.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/textconv.h>

#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// `written` stands for the same value as `read` of a type of `kind` (ValueKind, from the
// schema): a text exactly as read, one of a type that is no string with its white space
// collapsed; a number, a duration (whole days), a boolean, a date and time (a point in time)
// as what it stands for, a value that is none of its kind as its collapsed text. Where the
// written file carries a date's day alone (`dayAlone`: DayAloneDates), a point read stands
// for its day at 00:00:00 too.
inline bool SameValue(ValueKind kind, const std::string& read, const std::string& written, bool dayAlone = false) {
    if (kind == ValueKind::kText) return read == written;
    const std::string a = Collapsed(read), b = Collapsed(written);
    if (a == b) return true;
    switch (kind) {
        case ValueKind::kText:
        case ValueKind::kToken: return false;
        case ValueKind::kBoolean: {
            const auto truth = valuespace::Boolean(a);
            return truth && truth == valuespace::Boolean(b);
        }
        case ValueKind::kDateTime: {
            const auto time = valuespace::PointInTime(a), other = valuespace::PointInTime(b);
            if (!time || !other) return false;
            if (*time == *other) return true;
            const auto day = [](long long seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); };
            return dayAlone && *other % 86400 == 0 && day(*time) == day(*other);
        }
        case ValueKind::kNumber: {
            const auto number = valuespace::Decimal(a);
            if (number && number == valuespace::Decimal(b)) return true;
            // A number in the exponent form (a double's "1E3") as the double it stands for.
            char* endA = nullptr;
            char* endB = nullptr;
            const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
            return !number && !a.empty() && !b.empty() && *endA == '\0' && *endB == '\0' && x == y;
        }
        case ValueKind::kDuration: {
            const auto days = valuespace::Days(a);
            return days && days == valuespace::Days(b);
        }
    }
    return false;
}

// A service's date (4.50 "service", the older per-tariff records): its time of day is
// written only with an end later the same day.
inline bool ServiceDayAlone(const xmlNode* service) {
    xmlChar* begin = xmlGetNoNsProp(service, BAD_CAST "date_begin");
    xmlChar* end = xmlGetNoNsProp(service, BAD_CAST "date_end");
    const auto point = [](const xmlChar* text) {
        return text != nullptr ? valuespace::PointInTime(Collapsed(reinterpret_cast<const char*>(text))) : std::nullopt;
    };
    const auto from = point(begin), to = point(end);
    xmlFree(begin);
    xmlFree(end);
    const auto day = [](long long seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); };
    return !(from && to && *to > *from && day(*to) == day(*from));
}

// A treatment's date: its time of day is written only for a hospital stay other than an
// ambulatory one (a "stationary" element in the file).
inline bool TreatmentDayAlone(const xmlNode* treatment) {
    bool stay = false;
    VisitElements(xmlDocGetRootElement(treatment->doc), [&](xmlNode* node) {
        stay = stay || xmlStrEqual(node->name, BAD_CAST "stationary");
    });
    return !stay;
}

// The dates that the written file carries with their day alone, as docs/reference.md lists
// them ("element@attribute"; "*@attribute" of any element; "record_*@…" of the older
// versions' per-tariff records), each with when it does (null: always). Any other date
// is written with its time of day.
struct DayAloneDate {
    const char* name;
    bool (*dayAlone)(const xmlNode* element);
};
inline const std::vector<DayAloneDate>& DayAloneDates() {
    static const std::vector<DayAloneDate> dates = {
        {"service@date_begin", ServiceDayAlone},    {"service@date_end", ServiceDayAlone},
        {"service_ex@date_begin", nullptr},         {"service_ex@date_end", nullptr},
        {"record_tarmed@date_begin", nullptr},      {"record_tarmed@date_end", nullptr},
        {"record_*@date_begin", ServiceDayAlone},   {"record_*@date_end", ServiceDayAlone},
        {"*@birthdate", nullptr},                   {"*@request_date", nullptr},
        {"card@expiry_date", nullptr},              {"card@validation_date", nullptr},
        {"*@gestation_week13", nullptr},            {"*@case_date", nullptr},
        {"treatment@date_begin", TreatmentDayAlone}, {"treatment@date_end", TreatmentDayAlone},
    };
    return dates;
}

// The written file carries the date `attribute` of `element` with its day alone (DayAloneDates;
// the first entry that names it decides).
inline bool DayAlone(const xmlNode* element, const std::string& attribute) {
    const std::string name = reinterpret_cast<const char*>(element->name);
    for (const DayAloneDate& date : DayAloneDates()) {
        const std::string key = date.name;
        const size_t at = key.find('@');
        if (key.substr(at + 1) != attribute) continue;
        const std::string owner = key.substr(0, at);
        const bool matches = owner == "*" || (owner.ends_with("*") ? name.starts_with(owner.substr(0, owner.size() - 1))
                                                                   : name == owner);
        if (matches) return date.dayAlone == nullptr || date.dayAlone(element);
    }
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
inline bool SameValueOf(const std::string& name, ValueKind kind, const std::string& read, const std::string& written,
                        bool dayAlone = false) {
    if (SameValue(kind, read, written, dayAlone)) return true;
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

// The tariff of a service element as the reader classifies it: the numeric code of the
// first three characters of its "tariff_type"; none for an element that is no service of
// the per-tariff lists (4.50 "service", the older "record_*" but "record_tarmed").
inline std::optional<long> TariffCodeOf(const xmlNode* element) {
    const std::string name = reinterpret_cast<const char*>(element->name);
    if (name != "service" && (!name.starts_with("record_") || name == "record_tarmed")) return std::nullopt;
    xmlChar* type = xmlGetNoNsProp(element, BAD_CAST "tariff_type");
    if (type == nullptr) return std::nullopt;
    const std::string code = std::string(reinterpret_cast<const char*>(type)).substr(0, 3);
    xmlFree(type);
    if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stol(code);
}

// A service of the DRG list: one whose tariff code is 010, 011, 012, 020, 030, 031, 800,
// 804, 805 or 806.
inline bool DrgService(const xmlNode* element) {
    static const std::set<long> kDrg = {10, 11, 12, 20, 30, 31, 800, 804, 805, 806};
    const auto code = TariffCodeOf(element);
    return code && kDrg.count(*code) != 0;
}

// An attribute of an element in no namespace; none when it has none.
inline std::optional<std::string> AttributeOf(const xmlNode* element, const char* name) {
    xmlChar* value = xmlGetNoNsProp(element, BAD_CAST name);
    if (value == nullptr) return std::nullopt;
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// The body's "treatment" element of the document `element` lies in; null when none.
inline xmlNode* TreatmentOf(const xmlNode* element) {
    xmlNode* found = nullptr;
    VisitElements(xmlDocGetRootElement(element->doc), [&](xmlNode* node) {
        if (found == nullptr && xmlStrEqual(node->name, BAD_CAST "treatment") && node->parent != nullptr &&
            xmlStrEqual(node->parent->name, BAD_CAST "body"))
            found = node;
    });
    return found;
}

// What the writer writes for a value it computes from others rather than carries as read.
// A via's "sequence_id": its place among the vias (the reader keeps their order, the writer
// numbers them 1, 2, 3, …).
inline std::optional<std::string> WrittenViaSequence(xmlNode* via) {
    size_t place = 1;
    for (const xmlNode* before = via->prev; before != nullptr; before = before->prev)
        if (before->type == XML_ELEMENT_NODE && xmlStrEqual(before->name, via->name)) ++place;
    return std::to_string(place);
}

// A stationary stay's "treatment_days": the days of the treatment's dates (none when the
// begin is not after 1899-12-30 or the end lies before it; else the whole days between
// them plus one, or, when the first service of the DRG list has tariff code 10, without the
// one but at least one), the smaller of those and the days read when these are above 0
// (those alone when the dates give none); written "P<days>D". None where the days read are
// no duration of days.
inline std::optional<std::string> WrittenTreatmentDays(xmlNode* stationary) {
    const auto read = AttributeOf(stationary, "treatment_days");
    const auto readDays = read ? valuespace::Days(*read) : std::nullopt;
    if (!readDays) return std::nullopt;
    long long fromDates = 0;
    if (const xmlNode* treatment = TreatmentOf(stationary)) {
        const auto begin = AttributeOf(treatment, "date_begin"), end = AttributeOf(treatment, "date_end");
        const auto from = begin ? valuespace::PointInTime(*begin) : std::nullopt;
        const auto to = end ? valuespace::PointInTime(*end) : std::nullopt;
        // Seconds since 1970; 1899-12-30 is 25569 days before.
        constexpr long long kEpoch = 25569LL * 86400;
        if (from && to && *from > -kEpoch && *to >= *from) {
            const long long difference = (*to + kEpoch) / 86400 - (*from + kEpoch) / 86400;
            bool drg10 = false, first = true;
            VisitElements(xmlDocGetRootElement(stationary->doc), [&](xmlNode* node) {
                if (first && DrgService(node)) {
                    drg10 = TariffCodeOf(node) == 10;
                    first = false;
                }
            });
            fromDates = drg10 ? std::max(difference, 1LL) : difference + 1;
        }
    }
    long long days = fromDates;
    if (*readDays > 0) days = fromDates == 0 ? *readDays : std::min(*readDays, fromDates);
    return "P" + std::to_string(days) + "D";
}

// A DRG-list service of tariff code 10, 20 or 30: the reader dates it at the treatment's end,
// which 4.30 writes as its "date_begin"; 4.50 and 4.40 write the stay's dates, the
// treatment's begin as its "date_begin" (and the service's date as its "date_end").
inline std::optional<std::string> WrittenDrgBegin(xmlNode* service) {
    const auto code = TariffCodeOf(service);
    if (!code || (*code != 10 && *code != 20 && *code != 30)) return std::nullopt;
    const xmlNode* treatment = TreatmentOf(service);
    if (treatment == nullptr) return std::nullopt;
    return AttributeOf(treatment, VersionOf(service->doc) == 430 ? "date_end" : "date_begin");
}

// A service's "vat_rate": none (its default, 0) without a VAT number (a "vat" element's
// "vat_number" of a form the engine charges VAT for, judged by its own function) or for a rate within 1e-7 of 0; else the rate as the reader
// keeps it (a negative one 0, one of 1 or more a percentage, one below 1 a fraction) written
// in percent.
inline std::optional<std::string> WrittenServiceVatRate(xmlNode* service) {
    const auto read = AttributeOf(service, "vat_rate");
    const auto number = read ? valuespace::Decimal(Collapsed(*read)) : std::nullopt;
    if (!number) return std::nullopt;
    bool vatNumber = false;
    VisitElements(xmlDocGetRootElement(service->doc), [&](xmlNode* node) {
        if (xmlStrEqual(node->name, BAD_CAST "vat"))
            vatNumber = vatNumber || rechnova::core::ChargesVat(rechnova::WideFromUtf8(
                                                      Collapsed(AttributeOf(node, "vat_number").value_or(""))));
    });
    double rate = std::strtod(number->c_str(), nullptr);
    rate = rate < 0 ? 0 : rate >= 1 ? rate / 100 : rate;
    if (!vatNumber || rate < 1e-7) return "0";
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", rate * 100);
    return text;
}

// A number attribute of a service; `absent` where it has none or it is no number.
inline double NumberOf(const xmlNode* element, const char* name, double absent) {
    const auto text = AttributeOf(element, name);
    const auto number = text ? valuespace::Decimal(Collapsed(*text)) : std::nullopt;
    return number ? std::strtod(number->c_str(), nullptr) : absent;
}

// An amount rounded to the cent as the engine rounds it: halves away from zero, a half cent
// whose double lies just below it (4.975 is 4.97499999...) taken as the half it is written as.
inline double Cents(double amount) {
    if (!(std::fabs(amount) < 9.0e16)) return amount;
    return std::trunc(amount * 100.0 + (amount > 0 ? 0.5000001 : -0.5000001)) / 100.0;
}

// The amounts and factors of a service as the reader makes them agree before it keeps them
// (the writer writes them so): a part amount of an extended service ("service_ex",
// "record_tarmed") that is missing is its product; an amount that differs from the product of
// its factors by more than a cent refits the external factor, and a total that differs from
// the sum of its parts refits the technical part (the medical one where the technical is 0)
// and its factor. A service of the per-tariff lists refits its external factor alike; one of
// the DRG list (its factor split with a cost fraction) is left as read. The attributes by
// name; none where nothing is refitted.
inline std::map<std::string, std::string> RefittedAmounts(const xmlNode* service) {
    std::map<std::string, std::string> refitted;
    const std::string name = reinterpret_cast<const char*>(service->name);
    char text[64];
    const auto factor = [&](const char* attribute, double value) {
        std::snprintf(text, sizeof text, "%.15g", value);
        refitted[attribute] = text;
    };
    const auto amount = [&](const char* attribute, double value) {
        std::snprintf(text, sizeof text, "%.2f", value);
        refitted[attribute] = text;
    };
    const double q = NumberOf(service, "quantity", 0);
    if (name == "service_ex" || name == "record_tarmed") {
        double u[2], f[2], sc[2], e[2], a[2];
        const char* const parts[2] = {"_mt", "_tt"};
        for (int p = 0; p < 2; ++p) {
            const std::string part = parts[p];
            u[p] = NumberOf(service, ("unit" + part).c_str(), 0);
            f[p] = NumberOf(service, ("unit_factor" + part).c_str(), 1);
            sc[p] = NumberOf(service, ("scale_factor" + part).c_str(), 1);
            e[p] = NumberOf(service, ("external_factor" + part).c_str(), 1);
            a[p] = NumberOf(service, ("amount" + part).c_str(), 0);
            if (std::fabs(a[p]) < 1e-7) a[p] = Cents(e[p] * sc[p] * f[p] * u[p] * q);
            a[p] = Cents(a[p]);
        }
        const double total = Cents(NumberOf(service, "amount", 0));
        bool changed[2] = {false, false};
        for (int p = 0; p < 2; ++p)
            if (std::fabs(a[p] - Cents(f[p] * u[p] * q * sc[p] * e[p])) > 0.01) {
                e[p] = rechnova::xml::RefitFactor(e[p], a[p], Cents(f[p] * u[p] * q * sc[p]));
                changed[p] = true;
            }
        if (std::fabs(total - (a[1] + a[0])) > 0.01) {
            const int p = std::fabs(a[1]) > 1e-7 ? 1 : 0;
            a[p] = total - a[1 - p];
            e[p] = rechnova::xml::RefitFactor(e[p], a[p], Cents(f[p] * u[p] * q * sc[p]));
            changed[p] = true;
        }
        for (int p = 0; p < 2; ++p) {
            amount(p == 0 ? "amount_mt" : "amount_tt", a[p]);
            if (changed[p]) factor(p == 0 ? "external_factor_mt" : "external_factor_tt", e[p]);
        }
        return refitted;
    }
    if (DrgService(service)) return refitted;
    const double u = NumberOf(service, "unit", 0), f = NumberOf(service, "unit_factor", 1);
    const double a = Cents(NumberOf(service, "amount", 0));
    if (std::fabs(a - Cents(f * NumberOf(service, "external_factor", 1) * u * q)) > 0.01)
        factor("external_factor", rechnova::xml::RefitFactor(NumberOf(service, "external_factor", 1), a, Cents(f * u * q)));
    return refitted;
}

inline std::optional<std::string> Refitted(xmlNode* service, const char* attribute) {
    const auto refitted = RefittedAmounts(service);
    const auto found = refitted.find(attribute);
    return found != refitted.end() ? std::optional<std::string>(found->second) : std::nullopt;
}
inline std::optional<std::string> RefittedAmountMt(xmlNode* service) { return Refitted(service, "amount_mt"); }
inline std::optional<std::string> RefittedAmountTt(xmlNode* service) { return Refitted(service, "amount_tt"); }
inline std::optional<std::string> RefittedFactorMt(xmlNode* service) { return Refitted(service, "external_factor_mt"); }
inline std::optional<std::string> RefittedFactorTt(xmlNode* service) { return Refitted(service, "external_factor_tt"); }
inline std::optional<std::string> RefittedFactor(xmlNode* service) { return Refitted(service, "external_factor"); }

// An older payload's "credit_advice": true where it was read true, or where the invoice's
// total (the sum of its services' amounts) has the wrong sign for its kind (below 0, above 0
// for a storno), which Finalize takes for a credit advice.
inline std::optional<std::string> WrittenCreditAdvice(xmlNode* payload) {
    const auto read = AttributeOf(payload, "credit_advice");
    if (read && valuespace::Boolean(Collapsed(*read)).value_or(false)) return "true";
    const bool storno = valuespace::Boolean(Collapsed(AttributeOf(payload, "storno").value_or("false"))).value_or(false);
    double total = 0;
    VisitElements(payload, [&](xmlNode* node) {
        const std::string name = reinterpret_cast<const char*>(node->name);
        if (name == "service" || name == "service_ex" || name.starts_with("record_"))
            total += Cents(NumberOf(node, "amount", 0));
    });
    return (storno ? total > 1e-7 : total < -1e-7) ? "true" : "false";
}

// A document's "filename": the part after its last '/' or '\' (the reader stages the copy
// in the working folder under that name, and the writer names that copy).
inline std::optional<std::string> WrittenDocumentName(xmlNode* document) {
    const auto read = AttributeOf(document, "filename");
    if (!read) return std::nullopt;
    const size_t cut = read->find_last_of("/\\");
    return cut == std::string::npos ? *read : read->substr(cut + 1);
}

// A payload's "type": "reminder" where a reminder element with attributes lies below it (the
// reader takes the file for the reminder it carries), "invoice" where none does (a payload typed
// as a reminder without one is written as the invoice it carries).
inline std::optional<std::string> WrittenPayloadType(xmlNode* payload) {
    for (const xmlNode* child = payload->children; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST "reminder") && child->properties != nullptr)
            return "reminder";
    return AttributeOf(payload, "type") ? std::optional<std::string>("invoice") : std::nullopt;
}

// A red slip's "post_account": the reader takes the account of "coding_line2" ("010001628>":
// two digits, the middle part's digits after them to the eighth character as a number, the
// check digit at the ninth; "01-162-8"); the 4.30 writer keeps the middle part's last four
// digits (PostAccount430). None where no account is read.
inline std::optional<std::string> WrittenRedPostAccount(xmlNode* slip) {
    const auto read = AttributeOf(slip, "post_account");
    if (!read || read->empty()) return std::nullopt;
    std::string rest = AttributeOf(slip, "coding_line2").value_or("");
    const std::string head = rest.substr(0, 2);
    const std::string check = rest.size() > 8 ? rest.substr(8, 1) : std::string();
    if (rest.size() > 8) rest.erase(8, 2);
    rest.erase(0, std::min<size_t>(2, rest.size()));
    long long middle = 0;
    for (size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && middle <= INT32_MAX; ++i)
        middle = middle * 10 + (rest[i] - '0');
    std::string account = head + "-" + std::to_string(std::min<long long>(middle, INT32_MAX)) + "-" + check;
    if (VersionOf(slip->doc) == 430) {
        if (account.size() == 11) account.erase(3, 1);
        if (account.size() == 10) account.erase(3, 1);
    }
    return account;
}

// A number's text with its sign turned ("-0.5" is "0.5", "2" and "+2" are "-2").
inline std::string TurnedSign(const std::string& text) {
    if (!text.empty() && text[0] == '-') return text.substr(1);
    return "-" + (!text.empty() && text[0] == '+' ? text.substr(1) : text);
}

// A unit and its partner (a service's quantity, an extended service's part's scale factor) as
// the writer writes them: the engine's MoveSign writes a negative unit as its magnitude and
// turns the partner's sign. The one of the two named `name`, its text as read with its sign
// turned; none where the writer keeps it.
inline std::optional<std::string> SignMoved(xmlNode* service, const char* unit, const char* partner, const char* name) {
    const auto unitText = AttributeOf(service, unit);
    const auto partnerText = AttributeOf(service, partner);
    // A double's text in any of its forms ("-0.5", "-5E-1"), as the reader takes it.
    const auto number = [](const std::string& text, double& value) {
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0';
    };
    double u = 0, p = 0;
    if (!unitText || !partnerText || !number(Collapsed(*unitText), u) || !number(Collapsed(*partnerText), p))
        return std::nullopt;
    const bool isUnit = std::string_view(name) == unit;
    const double before = isUnit ? u : p;
    rechnova::xml::MoveSign(u, p);
    if (std::signbit(before) == std::signbit(isUnit ? u : p)) return std::nullopt;
    return TurnedSign(Collapsed(isUnit ? *unitText : *partnerText));
}
inline std::optional<std::string> SignMovedUnit(xmlNode* s) { return SignMoved(s, "unit", "quantity", "unit"); }
inline std::optional<std::string> SignMovedQuantity(xmlNode* s) { return SignMoved(s, "unit", "quantity", "quantity"); }
inline std::optional<std::string> SignMovedUnitMt(xmlNode* s) { return SignMoved(s, "unit_mt", "scale_factor_mt", "unit_mt"); }
inline std::optional<std::string> SignMovedScaleMt(xmlNode* s) {
    return SignMoved(s, "unit_mt", "scale_factor_mt", "scale_factor_mt");
}
inline std::optional<std::string> SignMovedUnitTt(xmlNode* s) { return SignMoved(s, "unit_tt", "scale_factor_tt", "unit_tt"); }
inline std::optional<std::string> SignMovedScaleTt(xmlNode* s) {
    return SignMoved(s, "unit_tt", "scale_factor_tt", "scale_factor_tt");
}

// A 4.50 QR slip's creditor's "city" (esrQR/creditor/…/city): Finalize cuts a longer one for
// the QR-bill, with the engine's own cut (Invoice::QrCreditorCity). None for any other city.
inline std::optional<std::string> WrittenQrCreditorCity(xmlNode* city) {
    const char* text = TextOf(city);
    const xmlNode* creditor = city->parent;
    while (creditor != nullptr && creditor->type == XML_ELEMENT_NODE && !xmlStrEqual(creditor->name, BAD_CAST "creditor"))
        creditor = creditor->parent;
    if (text == nullptr || creditor == nullptr || creditor->type != XML_ELEMENT_NODE || creditor->parent == nullptr ||
        !xmlStrEqual(creditor->parent->name, BAD_CAST "esrQR"))
        return std::nullopt;
    return rechnova::Utf8FromWide(::Invoice::QrCreditorCity(CBstr(rechnova::WideFromUtf8(text))).str());
}

// The values the writer computes from others ("element@attribute", "record_*@…" for each
// per-tariff record of the older versions; "element/" for an element's text), each with what
// it is written as (none: as read).
struct ComputedValue {
    const char* name;
    std::optional<std::string> (*written)(xmlNode* element);
};
inline const std::vector<ComputedValue>& WriterComputedValues() {
    static const std::vector<ComputedValue> values = {
        {"via@sequence_id", WrittenViaSequence},
        {"stationary@treatment_days", WrittenTreatmentDays},
        {"service@date_begin", WrittenDrgBegin},
        {"record_*@date_begin", WrittenDrgBegin},
        {"service@vat_rate", WrittenServiceVatRate},
        {"service_ex@vat_rate", WrittenServiceVatRate},
        {"record_*@vat_rate", WrittenServiceVatRate},
        {"service_ex@amount_mt", RefittedAmountMt},
        {"service_ex@amount_tt", RefittedAmountTt},
        {"service_ex@external_factor_mt", RefittedFactorMt},
        {"service_ex@external_factor_tt", RefittedFactorTt},
        {"record_tarmed@amount_mt", RefittedAmountMt},
        {"record_tarmed@amount_tt", RefittedAmountTt},
        {"record_tarmed@external_factor_mt", RefittedFactorMt},
        {"record_tarmed@external_factor_tt", RefittedFactorTt},
        {"service@external_factor", RefittedFactor},
        {"record_*@external_factor", RefittedFactor},
        {"payload@credit_advice", WrittenCreditAdvice},
        {"document@filename", WrittenDocumentName},
        {"esrRed@post_account", WrittenRedPostAccount},
        {"payload@type", WrittenPayloadType},
        {"city/", WrittenQrCreditorCity},
        {"service@unit", SignMovedUnit},
        {"service@quantity", SignMovedQuantity},
        {"record_*@unit", SignMovedUnit},
        {"record_*@quantity", SignMovedQuantity},
        {"service_ex@unit_mt", SignMovedUnitMt},
        {"service_ex@scale_factor_mt", SignMovedScaleMt},
        {"service_ex@unit_tt", SignMovedUnitTt},
        {"service_ex@scale_factor_tt", SignMovedScaleTt},
        {"record_tarmed@unit_mt", SignMovedUnitMt},
        {"record_tarmed@scale_factor_mt", SignMovedScaleMt},
        {"record_tarmed@unit_tt", SignMovedUnitTt},
        {"record_tarmed@scale_factor_tt", SignMovedScaleTt},
    };
    return values;
}

// What the writer never writes of what a file can carry: an element below another (every one,
// or each after the first of its name beside it): a payment slip's bank is written without a
// street or a post office box, an address with its first fax, e-mail and web address alone.
struct OmittedElement {
    const char* element;
    const char* below;
    bool furtherOnly;
};
inline const std::vector<OmittedElement>& WriterOmittedElements() {
    static const std::vector<OmittedElement> omitted = {{"street", "bank", false},
                                                        {"pobox", "bank", false},
                                                        {"fax", "telecom", true},
                                                        {"email", "online", true},
                                                        {"url", "online", true}};
    return omitted;
}

// Each value of `read` that the writer computes (WriterComputedValues) set to what the
// writer writes for it, and what it never writes (WriterOmittedElements) taken out, so that
// the file written from `read` is held against that.
inline void ExpectComputed(xmlDoc* read) {
    // Each change: the element, the attribute (null: the element's text) and the value.
    std::vector<std::pair<xmlNode*, std::pair<const char*, std::string>>> changes;
    VisitElements(xmlDocGetRootElement(read), [&](xmlNode* node) {
        const std::string name = reinterpret_cast<const char*>(node->name);
        for (const ComputedValue& value : WriterComputedValues()) {
            const std::string key = value.name;
            const size_t at = key.find('@');
            const bool text = at == std::string::npos;
            const std::string element = text ? key.substr(0, key.size() - 1) : key.substr(0, at);
            const bool matches = element.ends_with("*") ? name.starts_with(element.substr(0, element.size() - 1))
                                                        : name == element;
            if (!matches || (text ? TextOf(node) == nullptr
                                  : xmlHasNsProp(node, BAD_CAST(key.c_str() + at + 1), nullptr) == nullptr))
                continue;
            if (const auto written = value.written(node))
                changes.push_back({node, {text ? nullptr : value.name + at + 1, *written}});
        }
    });
    // Set after all are computed: one computed value can be read by another.
    for (const auto& [node, change] : changes) {
        if (change.first == nullptr)
            SetText(node, change.second);
        else
            xmlSetNsProp(node, nullptr, BAD_CAST change.first, BAD_CAST change.second.c_str());
    }
    // What the writer never writes (WriterOmittedElements) taken out.
    std::vector<xmlNode*> omitted;
    VisitElements(xmlDocGetRootElement(read), [&](xmlNode* node) {
        for (const auto& [element, below, furtherOnly] : WriterOmittedElements()) {
            if (!xmlStrEqual(node->name, BAD_CAST element)) continue;
            if (furtherOnly) {
                bool first = true;
                for (const xmlNode* before = node->prev; before != nullptr && first; before = before->prev)
                    first = !(before->type == XML_ELEMENT_NODE && xmlStrEqual(before->name, node->name));
                if (first) continue;
            }
            for (const xmlNode* up = node->parent; up != nullptr && up->type == XML_ELEMENT_NODE; up = up->parent)
                if (xmlStrEqual(up->name, BAD_CAST below)) {
                    omitted.push_back(node);
                    break;
                }
        }
    });
    for (xmlNode* node : omitted) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
}

// How two files' values are held against each other: `kEvery` value of the file read
// by its path, one the written file lacks named as not written; or (two files of two
// versions, each carrying what its schema has room for) only the values `kShared` by
// both, an element that carries a "record_id" keyed by that id ("services[1]/#3/@code")
// whatever the version names it and wherever it stands, an element that stands elsewhere in
// the older versions at that place (OlderPlaces; the first file is the 4.50 one); both are
// written from one finalized invoice, so a value Finalize rewrites is compared as it stands.
// `kOlder`: the first file is a 4.40 or 4.30 one, the second the 4.50 one written of the same
// invoice; each value of the first that the 4.50 file lacks at its place is named (its values
// are compared by `kShared`).
enum class Compared { kEvery, kShared, kOlder };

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
inline std::map<std::string, std::string> ValuesByPath(xmlNode* root, Compared compared = Compared::kEvery,
                                                       std::map<std::string, xmlNode*>* owners = nullptr) {
    std::map<std::string, std::string> values;
    std::map<const xmlNode*, std::string> paths;
    // A service of a loaded file and of the file written from it: the writer puts the services
    // in the order of its lists, each in the record element of its list (a 4.40 "record_other"
    // of a DRG tariff is written as a "record_drg"), so a service is found by its tariff type
    // and code, the n-th of its kind: "service(001::00.0010)[1]".
    const auto serviceKey = [](const xmlNode* service) {
        return "service(" + AttributeOf(service, "tariff_type").value_or("") + "::" +
               AttributeOf(service, "code").value_or("") + ")";
    };
    VisitElements(root, [&](xmlNode* node) {
        const bool service = compared == Compared::kEvery && node->parent != nullptr &&
                             node->parent->type == XML_ELEMENT_NODE && xmlStrEqual(node->parent->name, BAD_CAST "services");
        const std::string key = service ? serviceKey(node) : std::string();
        size_t place = 1;
        for (const xmlNode* before = node->prev; before != nullptr; before = before->prev)
            if (before->type == XML_ELEMENT_NODE &&
                (service ? serviceKey(before) == key : xmlStrEqual(before->name, node->name) != 0))
                ++place;
        const auto parent = paths.find(node->parent);
        xmlChar* id = compared != Compared::kEvery ? xmlGetNoNsProp(node, BAD_CAST "record_id") : nullptr;
        const std::string own = service ? key : reinterpret_cast<const char*>(node->name);
        const std::string name = id != nullptr ? "#" + std::string(reinterpret_cast<const char*>(id))
                                               : own + ("[" + std::to_string(place) + "]");
        xmlFree(id);
        const std::string path = (parent != paths.end() ? parent->second + "/" : std::string()) + name;
        paths[node] = path;
        for (xmlAttr* a = node->properties; a != nullptr; a = a->next)
            if (a->ns == nullptr) {
                values[path + "/@" + reinterpret_cast<const char*>(a->name)] = ValueOf(a);
                if (owners != nullptr) (*owners)[path + "/@" + reinterpret_cast<const char*>(a->name)] = node;
            }
        if (const char* text = TextOf(node)) {
            values[path + "/"] = text;
            if (owners != nullptr) (*owners)[path + "/"] = node;
        }
    });
    return values;
}

// Where the older versions (4.40, 4.30) put what a 4.50 element or attribute stands for,
// where it stands elsewhere (read from the three schemas and the writers' orders): the 4.50
// place (a run of path steps), the older one, and the one older version it holds for (0:
// both). The balance, with its VAT and VAT rates, is one of the body in the older versions,
// of the tiers garant or tiers payant in 4.50; the processing's copy for the guarantor is
// the older versions' "print_patient_copy"; the treatment's APID is the 4.30 invoice's
// "request_patient_id" (4.30 has no "apid").
struct OlderPlaceOf {
    const char* current;
    const char* older;
    int version;
};
inline const std::vector<OlderPlaceOf>& OlderPlaces() {
    static const std::vector<OlderPlaceOf> places = {
        {"/body[1]/tiers_garant[1]/balance[1]/", "/body[1]/balance[1]/", 0},
        {"/body[1]/tiers_payant[1]/balance[1]/", "/body[1]/balance[1]/", 0},
        {"/processing[1]/@print_copy_to_guarantor", "/processing[1]/@print_patient_copy", 0},
        {"/body[1]/treatment[1]/@apid", "/invoice[1]/@request_patient_id", 430},
    };
    return places;
}

// A 4.50 path (of ValuesByPath) at the place the older version `version` gives it (OlderPlaces).
inline std::string OlderPlace(std::string path, int version) {
    for (const auto& [current, older, of] : OlderPlaces())
        if (const size_t at = path.find(current); (of == 0 || of == version) && at != std::string::npos)
            path.replace(at, std::string_view(current).size(), older);
    return path;
}

// The value of `values` (of a 4.50 file) at the 4.50 place of the path of an older file of
// `version`: one that OlderPlaces gives for it, or the path itself.
inline std::map<std::string, std::string>::const_iterator CurrentPlace(const std::map<std::string, std::string>& values,
                                                                       const std::string& path, int version) {
    for (const auto& [current, older, of] : OlderPlaces())
        if (const size_t at = path.find(older); (of == 0 || of == version) && at != std::string::npos) {
            std::string moved = path;
            moved.replace(at, std::string_view(older).size(), current);
            if (const auto found = values.find(moved); found != values.end()) return found;
        }
    return values.find(path);
}

// The values of `read` that `written` does not carry as the same value of the kind its schema
// type gives it (`kinds`; a value of no declared kind as a text of a type that is no string)
// (path: read | written, "(not written)" for one that `written` lacks), each looked up by its path; a
// value that only `written` has is not compared, nor one that `skipped` names:
// "element@attribute", "element@*" for each attribute of the element, "element/" for its text,
// "element/*" for every value at and below the element (the element by its own name, a
// service keyed by its record id too). Two versions' files (`kShared`, `kOlder`) are held
// against each other by the places of the older one's version `olderVersion` (OlderPlaces).
inline std::vector<std::string> ChangedValues(xmlDoc* read, xmlDoc* written, const std::set<std::string>& skipped,
                                              const AttributeKinds& kinds, Compared compared = Compared::kEvery,
                                              int olderVersion = 440) {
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
    std::map<std::string, xmlNode*> owners;
    for (const auto& [path, value] : ValuesByPath(xmlDocGetRootElement(read), compared, &owners)) {
        const bool text = path.back() == '/';
        const size_t end = text ? path.size() - 1 : path.rfind("/@");
        // The element's own name (a service keyed by its record id, "#3", too).
        const xmlNode* owner = owners.at(path);
        const std::string element = reinterpret_cast<const char*>(owner->name);
        const std::string attribute = text ? std::string() : path.substr(end + 2);
        if (text ? skipped.count(element + "/") != 0
                 : skipped.count(element + "@" + attribute) != 0 || skipped.count(element + "@*") != 0)
            continue;
        if (below(path)) continue;
        // White space alone in an element the schemas give no text (one whose children were
        // all taken out) is no value: the schema ignores it, and the writer writes none.
        if (text && !kinds.HasText(element) && value.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        const auto now = compared == Compared::kShared  ? after.find(OlderPlace(path, olderVersion))
                         : compared == Compared::kOlder ? CurrentPlace(after, path, olderVersion)
                                                        : after.find(path);
        if (now == after.end()) {
            if (compared == Compared::kEvery) changed.push_back(path + ": " + value + " | (not written)");
            if (compared == Compared::kOlder) changed.push_back(path + ": " + value + " | (not in the 4.50 file)");
            continue;
        }
        if (compared == Compared::kOlder) continue;
        const ValueKind kind =
            kinds.KindOf(reinterpret_cast<const char*>(owner->name), attribute).value_or(ValueKind::kToken);
        const bool dayAlone = !text && DayAlone(owner, attribute);
        if (compared == Compared::kEvery ? !SameValueOf(element + "@" + attribute, kind, value, now->second, dayAlone)
                                         : !SameValue(kind, value, now->second, dayAlone)) {
            changed.push_back(path + ": " + value + " | " + now->second);
        }
    }
    return changed;
}

// The largest amount a double holds to the cent (2^53 cents).
inline constexpr double kCentsExact = 9007199254740992.0 / 100;

// Two amounts beyond kCentsExact that are the same to the double's precision: sums of such
// amounts depend on the order in which they are added.
inline bool SameBeyondCents(double x, double y) {
    const double larger = std::max(std::fabs(x), std::fabs(y));
    return larger >= kCentsExact && std::fabs(x - y) <= larger * 1e-12;
}

// Two amounts are the same to the cent, or beyond it the same to the double's precision.
inline bool SameToTheCent(double x, double y) {
    return rechnova::core::RoundCents(x) == rechnova::core::RoundCents(y) || SameBeyondCents(x, y);
}

// The VAT lines of a written file (its "vat" element's "vat_rate" lines, schema defaults filled
// in) against the services of the same file (the children of "services"), as Finalize computes
// them: a service counts at the line whose rate lies within the engine's VAT rate tolerance of
// its own (each at rate 0 where the file's VAT number is none the engine charges VAT for, as
// WrittenServiceVatRate judges it); a line's amount is the sum of its services' amounts in
// cents, its VAT the VAT that those amounts hold at their rates, rounded once (half a cent per
// service and a cent allowed, and a millionth of the amounts for the rates' written digits and
// a rate below 1e-7 written as 0), and the "vat" element's VAT the sum of the lines' VAT. Each
// fault found, named; none for a file whose services do not fall to one line each (a rate
// about the tolerance away from a line's, or near two lines), which is not judged.
inline std::vector<std::string> VatLinesUnlikeServices(xmlDoc* written) {
    xmlNode* vat = nullptr;
    int vats = 0;
    std::vector<xmlNode*> services;
    VisitElements(xmlDocGetRootElement(written), [&](xmlNode* node) {
        if (xmlStrEqual(node->name, BAD_CAST "vat") && ++vats == 1) vat = node;
        if (node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE &&
            xmlStrEqual(node->parent->name, BAD_CAST "services"))
            services.push_back(node);
    });
    if (vats != 1) return {};
    struct Line {
        double rate, amount, vat;
        rechnova::core::CentSum sum;
        double vatOfServices = 0, magnitude = 0;
        int services = 0;
    };
    std::vector<Line> lines;
    for (xmlNode* node = vat->children; node != nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST "vat_rate"))
            lines.push_back({NumberOf(node, "vat_rate", NAN), NumberOf(node, "amount", NAN), NumberOf(node, "vat", NAN),
                             {}});
    const bool chargesVat = rechnova::core::ChargesVat(
        rechnova::WideFromUtf8(Collapsed(AttributeOf(vat, "vat_number").value_or(""))));
    const double tolerance = rechnova::core::kVatRateTolerance * 100;  // in percent
    for (xmlNode* service : services) {
        const double amount = NumberOf(service, "amount", NAN);
        const double rate = chargesVat ? NumberOf(service, "vat_rate", 0) : 0;
        if (!std::isfinite(amount) || !std::isfinite(rate)) return {};
        Line* at = nullptr;
        for (Line& line : lines) {
            const double apart = std::fabs(line.rate - rate);
            if (!(apart < tolerance * 1.05)) continue;
            if (at != nullptr || apart > tolerance * 0.95) return {};
            at = &line;
        }
        if (at == nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "a service at the rate %.15g has no VAT line", rate);
            return {text};
        }
        const double cents = rechnova::core::RoundCents(amount);
        at->sum.Add(cents);
        at->vatOfServices += rechnova::core::VatIncluded(cents, rechnova::core::VatRateFromPercent(rate));
        at->magnitude += std::fabs(cents);
        ++at->services;
    }
    std::vector<std::string> faults;
    rechnova::core::CentSum vatOfLines;
    const auto fault = [&](const std::string& what, double found, double expected) {
        char text[96];
        std::snprintf(text, sizeof text, ": %.2f | services %.2f", found, expected);
        faults.push_back(what + text);
    };
    const auto atRate = [](const char* what, double rate) {
        char text[96];
        std::snprintf(text, sizeof text, "%s at the rate %.15g", what, rate);
        return std::string(text);
    };
    for (const Line& line : lines) {
        if (!std::isfinite(line.amount) || !std::isfinite(line.vat)) return {};
        vatOfLines.Add(line.vat);
        if (!SameToTheCent(line.amount, line.sum.Value())) fault(atRate("the VAT line's amount", line.rate), line.amount, line.sum.Value());
        const double allowed = 0.005 * line.services + 0.01 + line.magnitude * 1e-6;
        if (!(std::fabs(line.vat - line.vatOfServices) <= allowed))
            fault(atRate("the VAT line's vat", line.rate), line.vat, line.vatOfServices);
    }
    const double total = NumberOf(vat, "vat", NAN);
    if (!std::isfinite(total)) return {};
    if (!SameToTheCent(total, vatOfLines.Value())) fault("the balance's vat", total, vatOfLines.Value());
    return faults;
}

}  // namespace rechnova::fuzz
