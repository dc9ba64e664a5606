// fuzz_loadxml's judge of a written file against the file it was loaded from
// (fuzz/valuespace.h): values compared as what they stand for.
#include "valuespace.h"
#include "fuzzschemas.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <set>
#include <string>
#include <vector>

namespace {

using rechnova::fuzz::AttributeKinds;
using rechnova::fuzz::SameValue;
using rechnova::fuzz::ValueKind;

// The kinds of the published schemas' values, and of the few names of this file's own small
// documents ("d" a date, "q" and "sum" numbers).
const AttributeKinds& Kinds() {
    // The schemas are read once, at the first call, and the tests share the result: a local static
    // lives to the end of the program, so the reference returned stays valid.
    static const AttributeKinds kinds = [] {
        AttributeKinds read = AttributeKinds::FromSchemas(RECHNOVA_SCHEMA_DIR);
        // The assignment replaces whatever kinds the schemas gave these names. A name added for
        // the small documents must therefore not be one whose kind from the schemas another row
        // relies on.
        for (const char* name : {"d", "end"}) read.valueKinds[name] = {ValueKind::kDateTime};
        for (const char* name : {"q", "sum", "n"}) read.valueKinds[name] = {ValueKind::kNumber};
        return read;
    }();
    return kinds;
}

// The values of the text `read`, prepared by `expect` (when given), that the text `written`
// does not carry (ChangedValues, nothing skipped).
std::vector<std::string> ChangedOf(const std::string& read, const std::string& written, void (*expect)(xmlDoc*),
                                   rechnova::fuzz::Compared compared = rechnova::fuzz::Compared::kEvery,
                                   int olderVersion = 440) {
    // The text must be well formed, since xmlReadMemory gives no document otherwise. Without an
    // XML declaration it is read as UTF-8, which the row with "Zürich" needs.
    xmlDoc* a = xmlReadMemory(read.data(), static_cast<int>(read.size()), nullptr, nullptr, 0);
    xmlDoc* b = xmlReadMemory(written.data(), static_cast<int>(written.size()), nullptr, nullptr, 0);
    // Only the tree of the file read is changed, and before the comparison. A computed value thus
    // stands left of the bar in what is named: "P3D | P84D" means P3D expected and P84D written,
    // though the file read said P84D itself.
    if (expect != nullptr) expect(a);
    auto changed = rechnova::fuzz::ChangedValues(a, b, {}, Kinds(), compared, olderVersion);
    // The named values are strings of their own, so the trees can go before the list is returned.
    xmlFreeDoc(a);
    xmlFreeDoc(b);
    return changed;
}

// SameValue is given two bare values and a kind, with no document about them. Rules that hang on
// neighbouring elements or attributes are tried in the tests below that compare whole documents.
TEST(ValueSpaceTest, ValuesAreComparedInTheirKindsValueSpace) {
    struct Row {
        const char* element;
        const char* attribute;  // empty: the element's text
        const char* read;
        const char* written;
        bool same;
    };
    // 24:00:00 is the first moment of the next day, so 13 April at 24:00 equals 14 April at 00:00,
    // and the carry must go through month, year and the leading zeros of the year 0099. 4294967296
    // is 2^32 and 2147483648 is 2^31: the rows want them seen as changed when written clamped to
    // 2^31-1 or wrapped to -2^31. 1E3 equals 1000 and 10.50 equals 10.5, yet 0.005 is not 0.01:
    // rounding to cents is a change.
    const Row rows[] = {
        // Dates and times (xs:dateTime): a point in time; the zone read but not applied, the fraction dropped.
        {"service", "date_begin", "1957-04-13T24:00:00", "1957-04-14T00:00:00", true},
        {"service", "date_begin", "1957-04-13T24:00:00", "1957-04-13T00:00:00", false},  // a day early
        {"service", "date_begin", "2024-12-31T24:00:00.000", "2025-01-01T00:00:00", true},
        {"service", "date_begin", "0099-12-31T24:00:00", "0100-01-01T00:00:00", true},
        {"service", "date_begin", "2024-02-29T10:00:00+02:00", "2024-02-29T10:00:00", true},
        {"service", "date_begin", "2024-02-29T10:00:00Z", "2024-02-29T10:00:00", true},
        {"service", "date_begin", "2024-02-29T10:00:00.75", "2024-02-29T10:00:00", true},
        {"service", "date_begin", "2024-02-29T10:00:00", "2024-02-29T10:00:01", false},
        // A time of day dropped is another point, unless the date is one written with its day
        // alone (DayAloneDatesAreTheDocsList).
        {"stationary", "hospitalization_date", "1966-08-01T08:30:00", "1966-08-01T00:00:00", false},
        {"service", "date_begin", "1966-08-01T19:30:32", "1966-08-02T00:00:00", false},
        {"service", "date_begin", "9999-12-31T00:00:00", "9999-12-31T00:00:00", true},
        {"service", "date_begin", "0001-01-01T00:00:00", "0001-01-02T00:00:00", false},
        // Numbers (xs:double, xs:int, xs:unsignedInt …): as numbers, of any length.
        {"service", "session", "4294967296", "2147483647", false},  // clamped
        {"service", "session", "2147483648", "-2147483648", false},
        {"service", "session", "-2147483649", "-2147483648", false},
        {"service", "session", "+007", "7", true},
        {"service", "quantity", "10.50", "10.5", true},
        {"service", "quantity", "1.50", "1.5", true},
        {"service", "quantity", "-0.00", "0", true},
        {"service", "quantity", "0.005", "0.01", false},
        {"service", "quantity", "1E3", "1000", true},
        // Durations: whole days, a year of 365, a month of 30.
        {"stationary", "treatment_days", "P1Y", "P365D", true},
        {"stationary", "treatment_days", "P1M", "P30D", true},
        {"stationary", "treatment_days", "P0D", "P0D", true},
        {"stationary", "treatment_days", "P0D", "P1D", false},
        // Booleans.
        {"stationary", "has_expense_loading", "1", "true", true},
        {"stationary", "has_expense_loading", "0", "true", false},
        // Texts of a string type: exactly as read, whatever they look like.
        {"zip", "", "0800", "800", false},
        {"invoice", "request_id", "0001", "1", false},
        {"familyname", "", "1", "true", false},
        {"phone", "", "+41", "41", false},
        {"service", "code", "1.50", "1.5", false},
        {"service", "name", "P1Y", "P365D", false},
        {"service", "name", "2024-01-09T08:30:00", "2024-01-09T00:00:00", false},
        {"familyname", "", "  a  b ", "a b", false},  // doubled and trailing blanks
        {"familyname", "", "Muster ", "Muster", false},
        {"familyname", "", "a  b", "a b", false},
        {"familyname", "", "Muster", "Mustre", false},
        {"familyname", "", "Muster", "Muster", true},
        // Texts of a type that is no string (NMTOKEN): white space collapsed.
        {"stationary", "hospitalization_type", " emergency ", "emergency", true},
        {"stationary", "hospitalization_type", "emergency", "regular", false},
    };
    for (const Row& row : rows) {
        // An empty attribute asks for the kind of the element's own text, as with zip and
        // familyname. The kind hangs on the place and not on the look of the value: 1.50 and 1.5
        // are the same as a quantity and different as a service's code.
        const auto kind = Kinds().KindOf(row.element, row.attribute);
        // ASSERT, because the kind is dereferenced next. It also stops the test when a name of the
        // table has no kind, for instance after a change of the schemas.
        ASSERT_TRUE(kind) << row.element << "@" << row.attribute << " has no kind in the schemas";
        EXPECT_EQ(SameValue(*kind, row.read, row.written), row.same)
            << row.element << "@" << row.attribute << ": " << row.read << " | " << row.written;
    }
}

// A date is written with its day alone only where the docs' list says so (DayAloneDates): a
// time of day dropped elsewhere (a stationary stay's hospitalization date, a case detail's
// dates, a service's date with an end later the same day, a stay's treatment dates) is named.
TEST(ValueSpaceTest, DayAloneDatesAreTheDocsList) {
    // Whole documents and not pairs of values, since the same change of one date passes or fails
    // by what stands about it. A service's 08:00 may become 00:00 when it has no date_end, but not
    // when it ends at 09:00 the same day; a treatment's may, unless a stationary element stands
    // beside it.
    const struct {
        const char* name;
        // Even where the day alone is enough, the day itself is compared: a birthdate of 4 August
        // 1961 written as 3 August fails. With an end on another day both times may go: a record
        // from 9 January 08:00 to 11 January 09:00 passes with 00:00 for both.
        std::string read, written;
        bool same;
    } rows[] = {
        {"a stationary stay's time of day dropped",
         R"(<r><stationary hospitalization_date="2024-01-09T08:30:00"/></r>)",
         R"(<r><stationary hospitalization_date="2024-01-09T00:00:00"/></r>)", false},
        {"a case detail's time of day dropped", R"(<r><case_detail date_begin="2024-01-09T08:30:00"/></r>)",
         R"(<r><case_detail date_begin="2024-01-09T00:00:00"/></r>)", false},
        {"a card's birthdate", R"(<r><card birthdate="1961-08-04T08:30:15"/></r>)",
         R"(<r><card birthdate="1961-08-04T00:00:00"/></r>)", true},
        {"a birthdate a day early", R"(<r><card birthdate="1961-08-04T08:30:15"/></r>)",
         R"(<r><card birthdate="1961-08-03T00:00:00"/></r>)", false},
        {"a request date", R"(<r><invoice request_date="2024-01-09T13:36:45"/></r>)",
         R"(<r><invoice request_date="2024-01-09T00:00:00"/></r>)", true},
        {"a card's expiry date", R"(<r><card expiry_date="2024-01-09T13:36:45"/></r>)",
         R"(<r><card expiry_date="2024-01-09T00:00:00"/></r>)", true},
        {"a law's case date", R"(<r><kvg case_date="2024-01-09T13:36:45"/></r>)",
         R"(<r><kvg case_date="2024-01-09T00:00:00"/></r>)", true},
        {"the 13th week of gestation", R"(<r><xtra_hospital gestation_week13="2024-01-09T13:36:45"/></r>)",
         R"(<r><xtra_hospital gestation_week13="2024-01-09T00:00:00"/></r>)", true},
        {"an extended service's dates", R"(<r><service_ex date_begin="2024-01-09T08:00:00" date_end="2024-01-09T09:00:00"/></r>)",
         R"(<r><service_ex date_begin="2024-01-09T00:00:00" date_end="2024-01-09T00:00:00"/></r>)", true},
        {"a service without an end", R"(<r><service date_begin="2024-01-09T08:00:00"/></r>)",
         R"(<r><service date_begin="2024-01-09T00:00:00"/></r>)", true},
        {"a service with an end later the same day",
         R"(<r><service date_begin="2024-01-09T08:00:00" date_end="2024-01-09T09:00:00"/></r>)",
         R"(<r><service date_begin="2024-01-09T00:00:00" date_end="2024-01-09T09:00:00"/></r>)", false},
        {"an older record with an end on another day",
         R"(<r><record_lab date_begin="2024-01-09T08:00:00" date_end="2024-01-11T09:00:00"/></r>)",
         R"(<r><record_lab date_begin="2024-01-09T00:00:00" date_end="2024-01-11T00:00:00"/></r>)", true},
        {"an ambulatory treatment", R"(<r><treatment date_begin="2024-01-09T08:00:00"/></r>)",
         R"(<r><treatment date_begin="2024-01-09T00:00:00"/></r>)", true},
        {"a stay's treatment", R"(<r><treatment date_begin="2024-01-09T08:00:00"/><stationary/></r>)",
         R"(<r><treatment date_begin="2024-01-09T00:00:00"/><stationary/></r>)", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row tells whether something is named, not what, so a row with two dates passes or
        // fails as a whole.
        EXPECT_EQ(ChangedOf(row.read, row.written, nullptr).empty(), row.same);
    }
}

// A text told over a wire comes back with the blanks at its ends as told.
TEST(ValueSpaceTest, BlankEndsOfATextAreKept) {
    struct Row {
        const char* told;
        const char* got;
        bool same;
    };
    // The ends count and not the inside: "a  b" against "a b" passes although a blank is gone. A
    // text of blanks alone is all end, so an empty text in its place is a change.
    const Row rows[] = {
        {"Muster ", "Muster ", true},   {"Muster ", "Muster", false},  // a trailing blank dropped
        {" Muster", "Muster", false},   {"Muster", "Muster ", false},  {"a  b", "a b", true},
        {"   ", "   ", true},          {"   ", "", false},            {"", "", true},
    };
    // The quotes in the message make blank ends visible when a row fails.
    for (const Row& row : rows)
        EXPECT_EQ(rechnova::fuzz::SameBlankEnds(row.told, row.got), row.same) << '"' << row.told << "\" | \"" << row.got << '"';
}

// A military insurance's insured id is written in the dotted form of its digits: the
// same value when it is exactly that form (or as read, where Finalize leaves it); other
// attributes by their kind.
TEST(ValueSpaceTest, DottedDigitValuesAreComparedInTheirDottedForm) {
    struct Row {
        // Element and attribute joined by '@', the way SameValueOf is told the place of a value.
        // The loop splits it for KindOf, which takes the two apart, so each name here must hold an
        // '@'.
        const char* name;
        const char* read;
        const char* written;
        bool same;
    };
    const Row rows[] = {
        {"mvg@insured_id", "1760.48", "176.048", true},
        {"mvg@insured_id", "176048", "176.048", true},
        {"mvg@insured_id", "7561234567897", "756.1234.5678.97", true},
        {"mvg@insured_id", "4381234567897", "438.1234.5678.97", true},
        {"mvg@insured_id", "12345678901", "123.45.678.901", true},
        {"mvg@insured_id", "1234567890", "123.4567890", true},
        {"mvg@insured_id", "AB-1234", "123.4", true},    // Finalize keeps the digits alone
        {"mvg@insured_id", "1760.48", "1760.48", true},  // as read
        {"mvg@insured_id", "1760.48", "176.04", false},   // a digit lost
        {"mvg@insured_id", "1760.48", "176.084", false},  // digits swapped
        {"mvg@insured_id", "1760.48", "1.76048", false},  // the dots elsewhere
        {"mvg@insured_id", "7561234567897", "7561.234.567.897", false},
        {"mvg@insured_id", "75612345678979999", "756.1234.5678.97", false},  // digits beyond 13 lost
        {"mvg@insured_id", "1234567890123", "123.4567.8901.23", false},      // 13 digits, no 756 or 438
        {"mvg@insured_id", "123456789012", "123.456789012", false},          // 12 digits: left as read
        {"mvg@insured_id", "01234567890", "012.34.567.890", false},          // 11 beginning 0: left as read
        {"mvg@insured_id", "123", "12.3", false},
        {"mvg@insured_id", "1234", "123.4x", false},
        {"mvg@insured_id", "abc", "", false},
        {"uvg@insured_id", "1760.48", "176.048", false},  // written as read
        {"kvg@insured_id", "1760.48", "176.048", false},
        {"ivg@insured_id", "1760.48", "176.048", false},  // 4.50 has none: not written
        {"mvg@case_id", "1760.48", "176.048", false},
        {"mvg@ssn", "7561234567897", "756.1234.5678.97", false},
    };
    for (const Row& row : rows) {
        const std::string name = row.name;
        const size_t at = name.find('@');
        // A place without a kind in the schemas is compared as a token here, where the test of the
        // kinds would stop: the table also holds places a schema need not have, as ivg with an
        // insured id, and they are to be judged all the same.
        const auto kind = Kinds().KindOf(name.substr(0, at), name.substr(at + 1)).value_or(ValueKind::kToken);
        // The full name goes along with the kind, because the dotted form belongs to one place:
        // the change from 1760.48 to 176.048 passes for mvg@insured_id and fails for uvg, kvg and
        // ivg and for mvg@case_id.
        EXPECT_EQ(rechnova::fuzz::SameValueOf(row.name, kind, row.read, row.written), row.same)
            << row.name << ": " << row.read << " | " << row.written;
    }
}

// Every value of the file read is held against the same one (by path) of the written file,
// one the written file lacks named as not written (a last attribute, a last element, a
// text); what only the written file has and what the engine computes or makes anew (a
// whole element, as a signature) is not compared.
TEST(ValueSpaceTest, ChangedValuesNamesEachChangedOrDroppedValueByItsPath) {
    const std::string read =
        R"(<r a="1"><s d="2024-01-01T24:00:00">x</s><s d="2024-01-03">y</s><t sum="5" n="1" end="2024-02-01"/>)"
        R"(<u a="2" b="3"/><v>w</v><sig><k a="1">x</k></sig><treatment>&#10;  </treatment><zip> </zip></r>)";
    // What this text changes or lacks tries the rules one by one: d goes from 24:00 to 00:00 of
    // the same date and so a day back, "y" turns to "z", and the attribute end and the element v
    // are gone. The attribute extra is new and is not to be named.
    const std::string written =
        R"(<r a="1" extra="9"><s d="2024-01-01T00:00:00">x</s><s d="2024-01-03">z</s><t sum="6" n="1"/>)"
        R"(<u a="4"/></r>)";
    xmlDoc* a = xmlReadMemory(read.data(), static_cast<int>(read.size()), nullptr, nullptr, 0);
    xmlDoc* b = xmlReadMemory(written.data(), static_cast<int>(written.size()), nullptr, nullptr, 0);
    // Three forms of a name to skip: one attribute of an element, all attributes of an element,
    // and a whole element with what is in it. They cover the sum that went from 5 to 6, the two
    // attributes of u (one changed, one gone) and the missing sig with its k.
    const auto changed = rechnova::fuzz::ChangedValues(a, b, {"t@sum", "u@*", "sig/*"}, Kinds());
    xmlFreeDoc(a);
    xmlFreeDoc(b);
    // An entry is the path, the value read, a bar and the value written. The number in brackets
    // counts elements of the same name under one parent from 1; '@' leads an attribute, and a path
    // ending in '/' means the element's text. The zip entry has three blanks before the bar: the
    // value's own between the two of the layout. The treatment's line feed and blanks are not
    // listed.
    const std::vector<std::string> expected = {
        "r[1]/s[1]/@d: 2024-01-01T24:00:00 | 2024-01-01T00:00:00",
        "r[1]/s[2]/: y | z",
        "r[1]/t[1]/@end: 2024-02-01 | (not written)",
        "r[1]/v[1]/: w | (not written)",
        // (White space alone is a value only of an element the schemas give a text.)
        "r[1]/zip[1]/:   | (not written)",
    };
    EXPECT_EQ(changed, expected);
}

// The writer puts a file's services in the order of its lists, each in its list's record
// element: a service is found by its tariff type and code, the n-th of its kind, wherever it
// stands and whatever its element; one changed or missing is still named.
TEST(ValueSpaceTest, AServiceIsFoundByItsTariffAndCodeWhereverTheWriterPutsIt) {
    const std::string read =
        R"(<r><services><record_other tariff_type="010" code="A1" unit="2"/><record_other tariff_type="999" code="B2" unit="3"/>)"
        R"(<record_other tariff_type="999" code="B2" unit="4"/><record_other tariff_type="999" code="C3" unit="5"/></services></r>)";
    // The first service stands under another element name and still matches by 010 and A1. Two
    // services share 999 and B2, so they are paired in their order: the second one read, with unit
    // 4, meets unit 9. The service with code C3 is left out.
    const std::string written =
        R"(<r><services><record_drg tariff_type="010" code="A1" unit="2"/><record_other tariff_type="999" code="B2" unit="3"/>)"
        R"(<record_other tariff_type="999" code="B2" unit="9"/></services></r>)";
    // The key in the path is the tariff type, a middle part that is empty here, and the code; the
    // number counts services with the same key, so (999::B2)[2] is the second such. A missing
    // service is named with each attribute it had, those of its key too. The list goes by path and
    // not by the order in the file: code comes before tariff_type, though the element states
    // tariff_type first.
    const std::vector<std::string> expected = {
        "r[1]/services[1]/service(999::B2)[2]/@unit: 4 | 9",
        "r[1]/services[1]/service(999::C3)[1]/@code: C3 | (not written)",
        "r[1]/services[1]/service(999::C3)[1]/@tariff_type: 999 | (not written)",
        "r[1]/services[1]/service(999::C3)[1]/@unit: 5 | (not written)",
    };
    EXPECT_EQ(ChangedOf(read, written, nullptr), expected);
}

// A law element's social security number is written from the patient's: where the loaded
// patient element carries one, the written law elements must carry that one, else their own.
TEST(ValueSpaceTest, ALawElementsSsnIsThePatientsWhereThePatientCarriesOne) {
    const struct {
        const char* name;
        // The first two rows read the same kind of document, a law element with another number
        // than the patient's. Writing the patient's number there passes; writing the law element's
        // own number back unchanged is named, although that is what the file read said.
        std::string read, written;
        // Left of the bar stands the number expected: the patient's where the patient carries one,
        // else the law element's own, as in the row with tiers_payant.
        std::vector<std::string> changed;
    } rows[] = {
        {"the patient's number written in the law element",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg ssn="7561234567897"/><uvg ssn="7561234567897"/></body></r>)",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg ssn="7566034567897"/><uvg ssn="7566034567897"/></body></r>)",
         {}},
        {"the law element's own number written where the patient carries one",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg ssn="7561234567897"/></body></r>)",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg ssn="7561234567897"/></body></r>)",
         {"r[1]/body[1]/mvg[1]/@ssn: 7566034567897 | 7561234567897"}},
        {"a patient without a number: the law element's own",
         R"(<r><body><tiers_payant><patient/></tiers_payant><ivg ssn="7561234567897"/></body></r>)",
         R"(<r><body><tiers_payant><patient/></tiers_payant><ivg ssn="7566034567897"/></body></r>)",
         {"r[1]/body[1]/ivg[1]/@ssn: 7561234567897 | 7566034567897"}},
        {"a law element's number dropped",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg ssn="7561234567897"/></body></r>)",
         R"(<r><body><tiers_garant><patient ssn="7566034567897"/></tiers_garant><mvg/></body></r>)",
         {"r[1]/body[1]/mvg[1]/@ssn: 7566034567897 | (not written)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChangedOf(row.read, row.written, rechnova::fuzz::ExpectLawSsnOfPatient), row.changed);
    }
}

// Two files of two versions of one invoice: only what both carry is held against each
// other, a record found by its record id whatever its element is named and wherever it
// stands; a date a day late in one of them is named.
TEST(ValueSpaceTest, ChangedValuesOfTwoVersionsHoldsWhatBothCarry) {
    // Several differences between the two texts are not to be named: new and v stand in one of
    // them alone, a date stands with and without its time, 1.50 stands against 1.5, and the
    // services 2 and 3 have changed places.
    const std::string current =
        R"(<r a="1" new="x"><mvg insured_id="176.048"/><services><service_ex record_id="1" d="2024-01-01"/>)"
        R"(<service record_id="2" d="2024-01-02" q="1.50"/><service record_id="3" d="2024-01-03"/></services></r>)";
    const std::string older =
        R"(<r a="1"><mvg insured_id="1.76048"/><services><record_tarmed record_id="1" d="2024-01-01T00:00:00"/>)"
        R"(<record_drug record_id="3" d="2024-01-04"/><record_lab record_id="2" d="2024-01-02" q="1.5" v="1"/>)"
        R"(</services></r>)";
    xmlDoc* a = xmlReadMemory(current.data(), static_cast<int>(current.size()), nullptr, nullptr, 0);
    xmlDoc* b = xmlReadMemory(older.data(), static_cast<int>(older.size()), nullptr, nullptr, 0);
    // With kShared a value that one side lacks is passed over, while the default names a value
    // that the second text lacks as not written.
    const auto changed = rechnova::fuzz::ChangedValues(a, b, {}, Kinds(), rechnova::fuzz::Compared::kShared);
    xmlFreeDoc(a);
    xmlFreeDoc(b);
    // Both are written from one finalized invoice: an insured id in another dotted form is another value.
    const std::vector<std::string> expected = {"r[1]/mvg[1]/@insured_id: 176.048 | 1.76048",
                                               "r[1]/services[1]/#3/@d: 2024-01-03 | 2024-01-04"};
    // '#3' pairs the service element of the first text with the record_drug of the second by their
    // record id. Record 2 is absent from the list because it is found by its id as well; paired by
    // place it would meet record 3 and its date of 4 January. The two insured ids have the same
    // digits, 176048, and are named for the place of the dot alone.
    EXPECT_EQ(changed, expected);
}

// What the writer computes from other values is expected as it computes it, one row for each
// entry of WriterComputedValues: the written value passes, the value as read (where the
// writer computes another) is named.
TEST(ValueSpaceTest, ValuesTheWriterComputesAreExpectedAsComputed) {
    // Builds a document with what the treatment days hang on: the treatment's two dates, the days
    // stated on the stationary element, and the services. The services are XML text put in as it
    // is; an empty text leaves the services element without content.
    const auto stay = [](const std::string& begin, const std::string& end, const std::string& days,
                         const std::string& services) {
        // The treatment's begin counts for the services as well: with this layout, those of tariff
        // type 010, 020 or 030 are expected to begin on that date, whatever begin they were read
        // with.
        return R"(<r><body><treatment date_begin=")" + begin + R"(" date_end=")" + end +
               R"("/><xtra_hospital><stationary treatment_days=")" + days +
               R"("/></xtra_hospital><services>)" + services + "</services></body></r>";
    };
    // Treatment days are calendar days with both ends counted: 1 January 08:30 to 3 January gives
    // 3, so P84D read becomes P3D, and 1 to 10 January gives P10D where P0D was read. If the first
    // DRG service is of type 010, one day falls away: 1 to 3 January gives P2D, but a stay within
    // one day still gives P1D. A first one of type 020 keeps the P3D. With the end before the
    // begin, the days read stand.
    const struct {
        // In the rows that refit an external factor of 1, the new one is the amount divided by the
        // product rounded to cents. 13.02 over 9.57 gives 1.36050156739812. The technical amount
        // is what the total leaves: 17.76 less 13.02 is 4.74, and over 8.19 that gives
        // 0.578754578754579. The rounding shows in 0.5 times 9.95, which is 4.975 and taken as
        // 4.98: 4.97 over 4.98 gives 0.997991967871486. With a unit of 0 the factor stays.
        const char* name;
        // A negative unit is written without its sign, which goes to the quantity or, in a part of
        // an extended service, to the scale factor: quantity 2 with unit -0.5 becomes -2 with 0.5,
        // so the product stays. A red slip's account comes from its coding line: 010123556 gives
        // 01, then 012355 without its leading zero, then 6. For 4.30 the middle part keeps its
        // last four digits, 2355.
        std::string read, written;
        // Empty where the written value is the computed one. A QR slip creditor's city may have 25
        // characters: "Langnau am Albis bei" has 20 and would have 27 with the next word, so the
        // cut comes before it; a single word of 30 is cut inside after the 25th. With a VAT number
        // that fits, a rate of 0.5 is expected as 50 percent and -1 as 0; without one the rate is
        // expected as 0.
        std::vector<std::string> changed;
    } rows[] = {
        {"vias renumbered 1, 2 in their order",
         R"(<r><transport><via via="1" sequence_id="4"/><via via="2" sequence_id="7"/></transport></r>)",
         R"(<r><transport><via via="1" sequence_id="1"/><via via="2" sequence_id="2"/></transport></r>)", {}},
        {"vias written with their numbers as read",
         R"(<r><transport><via via="1" sequence_id="4"/><via via="2" sequence_id="7"/></transport></r>)",
         R"(<r><transport><via via="1" sequence_id="4"/><via via="2" sequence_id="7"/></transport></r>)",
         {"r[1]/transport[1]/via[1]/@sequence_id: 1 | 4", "r[1]/transport[1]/via[2]/@sequence_id: 2 | 7"}},
        {"treatment days: fewer from the dates than read",
         stay("2024-01-01T08:30:00", "2024-01-03T00:00:00", "P84D", ""),
         stay("2024-01-01T08:30:00", "2024-01-03T00:00:00", "P3D", ""), {}},
        {"treatment days: written as read where the dates give fewer",
         stay("2024-01-01T08:30:00", "2024-01-03T00:00:00", "P84D", ""),
         stay("2024-01-01T08:30:00", "2024-01-03T00:00:00", "P84D", ""),
         {"r[1]/body[1]/xtra_hospital[1]/stationary[1]/@treatment_days: P3D | P84D"}},
        {"treatment days: none read, the dates' days",
         stay("2024-01-01T00:00:00", "2024-01-10T23:00:00", "P0D", ""),
         stay("2024-01-01T00:00:00", "2024-01-10T23:00:00", "P10D", ""), {}},
        {"treatment days: the end before the begin, the days read",
         stay("2024-01-05T00:00:00", "2024-01-01T00:00:00", "P5D", ""),
         stay("2024-01-05T00:00:00", "2024-01-01T00:00:00", "P5D", ""), {}},
        {"treatment days: first DRG service of code 10, the days between without one",
         stay("2024-01-01T00:00:00", "2024-01-03T00:00:00", "P84D",
              R"(<service_ex tariff_type="001"/><service tariff_type="010" date_begin="2024-01-03T00:00:00"/>)"),
         stay("2024-01-01T00:00:00", "2024-01-03T00:00:00", "P2D",
              R"(<service_ex tariff_type="001"/><service tariff_type="010" date_begin="2024-01-01T00:00:00"/>)"), {}},
        {"treatment days: first DRG service of code 10 on one day, at least one",
         stay("2024-01-01T00:00:00", "2024-01-01T10:00:00", "P84D",
              R"(<record_drg tariff_type="010" date_begin="2024-01-01T10:00:00"/>)"),
         stay("2024-01-01T00:00:00", "2024-01-01T10:00:00", "P1D",
              R"(<record_drg tariff_type="010" date_begin="2024-01-01T00:00:00"/>)"), {}},
        {"treatment days: a first DRG service of another code counts the one",
         stay("2024-01-01T00:00:00", "2024-01-03T00:00:00", "P84D",
              R"(<service tariff_type="020" date_begin="2024-01-03T00:00:00"/><service tariff_type="010" date_begin="2024-01-03T00:00:00"/>)"),
         stay("2024-01-01T00:00:00", "2024-01-03T00:00:00", "P3D",
              R"(<service tariff_type="020" date_begin="2024-01-01T00:00:00"/><service tariff_type="010" date_begin="2024-01-01T00:00:00"/>)"), {}},
        {"a DRG service of code 10, 20 or 30 begins at the treatment's begin",
         stay("2024-01-01T00:00:00", "2024-01-09T00:00:00", "P9D",
              R"(<service tariff_type="030" date_begin="2024-01-02T00:00:00"/><record_drg tariff_type="020" date_begin="2024-01-02T00:00:00"/>)"),
         stay("2024-01-01T00:00:00", "2024-01-09T00:00:00", "P9D",
              R"(<service tariff_type="030" date_begin="2024-01-01T00:00:00"/><record_drg tariff_type="020" date_begin="2024-01-01T00:00:00"/>)"), {}},
        {"a DRG service of code 10 in 4.30 begins at the treatment's end",
         R"(<r xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="x generalInvoiceRequest_430.xsd"><body><treatment date_begin="2024-01-01T00:00:00" date_end="2024-01-09T00:00:00"/>)"
         R"(<services><record_drg tariff_type="010" date_begin="2024-01-05T00:00:00"/></services></body></r>)",
         R"(<r><body><treatment date_begin="2024-01-01T00:00:00" date_end="2024-01-09T00:00:00"/>)"
         R"(<services><record_drg tariff_type="010" date_begin="2024-01-09T00:00:00"/></services></body></r>)", {}},
        {"a DRG service of code 10 in 4.40 begins at the treatment's begin",
         R"(<r xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="x generalInvoiceRequest_440.xsd"><body><treatment date_begin="2024-01-01T00:00:00" date_end="2024-01-09T00:00:00"/>)"
         R"(<services><record_other tariff_type="010" date_begin="2024-01-05T00:00:00"/></services></body></r>)",
         R"(<r><body><treatment date_begin="2024-01-01T00:00:00" date_end="2024-01-09T00:00:00"/>)"
         R"(<services><record_drg tariff_type="010" date_begin="2024-01-01T00:00:00" date_end="2024-01-09T00:00:00"/></services></body></r>)", {}},
        {"a DRG service of code 10 written with its own begin",
         stay("2024-01-01T00:00:00", "2024-01-09T00:00:00", "P9D",
              R"(<service tariff_type="010" date_begin="2024-01-02T00:00:00"/><service tariff_type="311" date_begin="2024-01-02T00:00:00"/>)"),
         stay("2024-01-01T00:00:00", "2024-01-09T00:00:00", "P8D",
              R"(<service tariff_type="010" date_begin="2024-01-02T00:00:00"/><service tariff_type="311" date_begin="2024-01-02T00:00:00"/>)"),
         {"r[1]/body[1]/services[1]/service(010::)[1]/@date_begin: 2024-01-01T00:00:00 | 2024-01-02T00:00:00"}},
        {"a service's VAT rate without a VAT number: the default",
         R"(<r><vat vat="0"/><service_ex vat_rate="2.5"/><service vat_rate="8.1"/><record_other vat_rate="0.5"/></r>)",
         R"(<r><vat vat="0"/><service_ex vat_rate="0"/><service vat_rate="0"/><record_other vat_rate="0"/></r>)", {}},
        {"a service's VAT rate with a VAT number: in percent",
         R"(<r><vat vat="0" vat_number="CHE-123.456.789"/><service_ex vat_rate="2.5"/><service vat_rate="-1"/><record_other vat_rate="0.5"/></r>)",
         R"(<r><vat vat="0" vat_number="CHE-123.456.789"/><service_ex vat_rate="2.50"/><service vat_rate="0"/><record_other vat_rate="50"/></r>)", {}},
        {"a service's VAT rate with a VAT number of no form the engine charges VAT for: the default",
         R"(<r><vat vat="0" vat_number="CHE1161710"/><service_ex vat_rate="2.5"/><service vat_rate="8.1"/></r>)",
         R"(<r><vat vat="0" vat_number="CHE1161710"/><service_ex vat_rate="0"/><service vat_rate="0"/></r>)", {}},
        {"a slip's bank without its street or post office box; a creditor's kept",
         R"(<r><esr9><bank><company><postal><street>A 1</street><pobox>B</pobox><zip>1</zip></postal></company></bank>)"
         R"(<creditor><company><postal><street>C 2</street></postal></company></creditor></esr9></r>)",
         R"(<r><esr9><bank><company><postal><zip>1</zip></postal></company></bank><creditor/></esr9></r>)",
         {"r[1]/esr9[1]/creditor[1]/company[1]/postal[1]/street[1]/: C 2 | (not written)"}},
        {"an address with its first fax, e-mail and web address alone",
         R"(<r><person><telecom><phone>1</phone><phone>2</phone><fax>A</fax><fax>B</fax><fax>C</fax></telecom>)"
         R"(<online><email>a@b.ch</email><email>c@d.ch</email><url>u</url><url>v</url></online></person></r>)",
         R"(<r><person><telecom><phone>1</phone><phone>2</phone><fax>A</fax></telecom>)"
         R"(<online><email>a@b.ch</email><url>u</url></online></person></r>)",
         {}},
        {"an address whose first fax is dropped, a second phone too",
         R"(<r><person><telecom><phone>1</phone><phone>2</phone><fax>A</fax><fax>B</fax></telecom></person></r>)",
         R"(<r><person><telecom><phone>1</phone><fax>B</fax></telecom></person></r>)",
         {"r[1]/person[1]/telecom[1]/fax[1]/: A | B", "r[1]/person[1]/telecom[1]/phone[2]/: 2 | (not written)"}},
        {"an extended service's amounts that differ from their products: factors and split refitted",
         R"(<r><record_tarmed quantity="1" unit_mt="9.57" unit_factor_mt="1" scale_factor_mt="1" external_factor_mt="1" amount_mt="13.02" unit_tt="8.19" unit_factor_tt="1" scale_factor_tt="1" external_factor_tt="1" amount_tt="8.19" amount="17.76"/></r>)",
         R"(<r><record_tarmed quantity="1" unit_mt="9.57" unit_factor_mt="1" scale_factor_mt="1" external_factor_mt="1.36050156739812" amount_mt="13.02" unit_tt="8.19" unit_factor_tt="1" scale_factor_tt="1" external_factor_tt="0.578754578754579" amount_tt="4.74" amount="17.76"/></r>)",
         {}},
        {"an extended service whose total differs from its parts: the technical part refitted",
         R"(<r><service_ex quantity="1" unit_mt="6" unit_factor_mt="1" scale_factor_mt="1" external_factor_mt="1" amount_mt="6.00" unit_tt="3" unit_factor_tt="1" scale_factor_tt="1" external_factor_tt="1" amount_tt="3.00" amount="10.00"/></r>)",
         R"(<r><service_ex quantity="1" unit_mt="6" unit_factor_mt="1" scale_factor_mt="1" external_factor_mt="1" amount_mt="6.00" unit_tt="3" unit_factor_tt="1" scale_factor_tt="1" external_factor_tt="1" amount_tt="3.00" amount="10.00"/></r>)",
         {"r[1]/service_ex[1]/@amount_tt: 4.00 | 3.00", "r[1]/service_ex[1]/@external_factor_tt: 1.33333333333333 | 1"}},
        {"a service whose amount differs from its product: its external factor refitted; one that agrees kept",
         R"(<r><service tariff_type="590" quantity="1" unit="10" unit_factor="1" external_factor="1" amount="10.50"/><service tariff_type="590" quantity="2" unit="10" unit_factor="1" external_factor="1" amount="20.00"/></r>)",
         R"(<r><service tariff_type="590" quantity="1" unit="10" unit_factor="1" external_factor="1.05" amount="10.50"/><service tariff_type="590" quantity="2" unit="10" unit_factor="1" external_factor="1" amount="20.00"/></r>)",
         {}},
        {"a service whose product rounds a written half cent up: its external factor refitted",
         R"(<r><service tariff_type="999" quantity="0.5" unit="9.95" unit_factor="1" external_factor="1" amount="4.97"/></r>)",
         R"(<r><service tariff_type="999" quantity="0.5" unit="9.95" unit_factor="1" external_factor="0.997991967871486" amount="4.97"/></r>)",
         {}},
        {"a part or service whose other factors give 0: its external factor kept, as no factor gives its amount",
         R"(<r><service_ex quantity="1" unit_mt="0.00" unit_factor_mt="0.82" scale_factor_mt="1.0" external_factor_mt="1.0" amount_mt="5.13" unit_tt="69.62" unit_factor_tt="0.82" scale_factor_tt="1.0" external_factor_tt="1.0" amount_tt="57.09" amount="57.09"/>)"
         R"(<service tariff_type="590" quantity="1" unit="0" unit_factor="1" external_factor="1" amount="0.05"/></r>)",
         R"(<r><service_ex quantity="1" unit_mt="0.00" unit_factor_mt="0.82" scale_factor_mt="1.0" external_factor_mt="1" amount_mt="5.13" unit_tt="69.62" unit_factor_tt="0.82" scale_factor_tt="1.0" external_factor_tt="0.910141881240147" amount_tt="51.96" amount="57.09"/>)"
         R"(<service tariff_type="590" quantity="1" unit="0" unit_factor="1" external_factor="1" amount="0.05"/></r>)",
         {}},
        {"a credit advice where the total has the wrong sign, or read so",
         R"(<r><payload credit_advice="false"><service amount="-5.00"/></payload><payload storno="true" credit_advice="false"><service amount="5.00"/></payload><payload credit_advice="true"><service amount="5.00"/></payload></r>)",
         R"(<r><payload credit_advice="1"><service amount="-5.00"/></payload><payload storno="true" credit_advice="1"><service amount="5.00"/></payload><payload credit_advice="1"><service amount="5.00"/></payload></r>)",
         {}},
        {"no credit advice where the total has its kind's sign",
         R"(<r><payload credit_advice="false"><service amount="5.00"/></payload></r>)",
         R"(<r><payload credit_advice="1"><service amount="5.00"/></payload></r>)",
         {"r[1]/payload[1]/@credit_advice: false | 1"}},
        {"a service's VAT rate written as read without a VAT number",
         R"(<r><vat vat="0"/><service vat_rate="8.1"/></r>)", R"(<r><vat vat="0"/><service vat_rate="8.1"/></r>)",
         {"r[1]/service[1]/@vat_rate: 0 | 8.1"}},
        {"a document's file name written as its part after the last slash",
         R"(<r><document filename="scan:x></a\b/i.pdf"/><document filename="i.pdf"/></r>)",
         R"(<r><document filename="i.pdf"/><document filename="i.pdf"/></r>)", {}},
        {"a red slip's post account: the account of its second coding line",
         R"(<r><esrRed post_account="01-2345-6" coding_line2="010123556&gt;"/><esrRed post_account="01-162-8" coding_line2="010001628&gt;"/></r>)",
         R"(<r><esrRed post_account="01-12355-6" coding_line2="010123556&gt;"/><esrRed post_account="01-162-8" coding_line2="010001628&gt;"/></r>)", {}},
        {"a red slip's post account in 4.30: the middle part's last four digits",
         R"(<r xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="x generalInvoiceRequest_430.xsd"><esrRed post_account="01-2345-6" coding_line2="010123556&gt;"/></r>)",
         R"(<r><esrRed post_account="01-2355-6" coding_line2="010123556&gt;"/></r>)", {}},
        {"a red slip's post account written as stated",
         R"(<r><esrRed post_account="01-2345-6" coding_line2="010123556&gt;"/></r>)",
         R"(<r><esrRed post_account="01-2345-6" coding_line2="010123556&gt;"/></r>)",
         {"r[1]/esrRed[1]/@post_account: 01-12355-6 | 01-2345-6"}},
        {"a payload typed an invoice that carries a reminder: a reminder",
         R"(<r><payload type="invoice"><invoice/><reminder reminder_level="2"/></payload><payload type="invoice"><invoice/><reminder/></payload></r>)",
         R"(<r><payload type="reminder"><invoice/><reminder reminder_level="2"/></payload><payload type="invoice"><invoice/><reminder/></payload></r>)", {}},
        {"a payload that carries a reminder written as an invoice",
         R"(<r><payload type="invoice"><invoice/><reminder reminder_level="2"/></payload></r>)",
         R"(<r><payload type="invoice"><invoice/><reminder reminder_level="2"/></payload></r>)",
         {"r[1]/payload[1]/@type: reminder | invoice"}},
        {"a payload typed a reminder that carries none: an invoice",
         R"(<r><payload type="reminder"><invoice/></payload><payload type="reminder"><invoice/><reminder reminder_level="2"/></payload></r>)",
         R"(<r><payload type="invoice"><invoice/></payload><payload type="reminder"><invoice/><reminder reminder_level="2"/></payload></r>)", {}},
        {"a payload typed a reminder that carries none written as a reminder",
         R"(<r><payload type="reminder"><invoice/></payload></r>)",
         R"(<r><payload type="reminder"><invoice/></payload></r>)",
         {"r[1]/payload[1]/@type: invoice | reminder"}},
        {"a QR slip's creditor's city cut to 25 characters between words; a bank's and another slip's kept",
         R"(<r><esrQR><bank><company><postal><city>Langnau am Albis bei Zürich Sihltal</city></postal></company></bank>)"
         R"(<creditor><company><postal><city>Langnau am Albis bei Zürich Sihltal</city></postal></company></creditor></esrQR>)"
         R"(<esrQR><creditor><person><postal><city>Schwarzenbergerwaldhausenstadt</city></postal></person></creditor></esrQR>)"
         R"(<esrRed><creditor><person><postal><city>Langnau am Albis bei Zürich Sihltal</city></postal></person></creditor></esrRed></r>)",
         R"(<r><esrQR><bank><company><postal><city>Langnau am Albis bei Zürich Sihltal</city></postal></company></bank>)"
         R"(<creditor><company><postal><city>Langnau am Albis bei</city></postal></company></creditor></esrQR>)"
         R"(<esrQR><creditor><person><postal><city>Schwarzenbergerwaldhausen</city></postal></person></creditor></esrQR>)"
         R"(<esrRed><creditor><person><postal><city>Langnau am Albis bei Zürich Sihltal</city></postal></person></creditor></esrRed></r>)",
         {}},
        {"a QR slip's creditor's city written whole",
         R"(<r><esrQR><creditor><company><postal><city>Langnau am Albis bei Zurich Sihltal</city></postal></company></creditor></esrQR></r>)",
         R"(<r><esrQR><creditor><company><postal><city>Langnau am Albis bei Zurich Sihltal</city></postal></company></creditor></esrQR></r>)",
         {"r[1]/esrQR[1]/creditor[1]/company[1]/postal[1]/city[1]/: Langnau am Albis bei | Langnau am Albis bei Zurich Sihltal"}},
        {"a negative unit written as its magnitude, its sign turning the quantity's or the part's scale factor's",
         R"(<r><service tariff_type="999" quantity="-0.5" unit="-0.01" unit_factor="1" amount="0.01"/>)"
         R"(<service tariff_type="999" quantity="-2" unit="25.5" unit_factor="1" amount="-51.00"/>)"
         R"(<record_other quantity="2" unit="-5E-1" unit_factor="1" amount="-1.00"/>)"
         R"(<service_ex quantity="1" unit_mt="-6" scale_factor_mt="1.0" unit_tt="3" scale_factor_tt="-2"/>)"
         R"(<record_tarmed quantity="1" unit_mt="2" scale_factor_mt="1" unit_tt="-4" scale_factor_tt="0.5"/></r>)",
         R"(<r><service tariff_type="999" quantity="0.5" unit="0.01" unit_factor="1" amount="0.01"/>)"
         R"(<service tariff_type="999" quantity="-2" unit="25.5" unit_factor="1" amount="-51.00"/>)"
         R"(<record_other quantity="-2" unit="0.5" unit_factor="1" amount="-1.00"/>)"
         R"(<service_ex quantity="1" unit_mt="6" scale_factor_mt="-1" unit_tt="3" scale_factor_tt="-2"/>)"
         R"(<record_tarmed quantity="1" unit_mt="2" scale_factor_mt="1" unit_tt="4" scale_factor_tt="-0.5"/></r>)",
         {}},
        {"a negative unit written as read",
         R"(<r><service tariff_type="999" quantity="-0.5" unit="-0.01" unit_factor="1" amount="0.01"/></r>)",
         R"(<r><service tariff_type="999" quantity="-0.5" unit="-0.01" unit_factor="1" amount="0.01"/></r>)",
         {"r[1]/service[1]/@quantity: 0.5 | -0.5", "r[1]/service[1]/@unit: 0.01 | -0.01"}},
        {"a document's file name written whole",
         R"(<r><document filename="a/i.pdf"/></r>)", R"(<r><document filename="a/i.pdf"/></r>)",
         {"r[1]/document[1]/@filename: i.pdf | a/i.pdf"}},
    };
    // The rows for 4.30 and 4.40 name their schema in the text read, in its schemaLocation, and
    // not in the text written. On it hangs where a service of type 010 begins: at the treatment's
    // end, 9 January, for 4.30, and at its begin, 1 January, for 4.40.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole list must match, so a row also shows that nothing else is named. The credit
        // advice rows use this for a rule and its limits: a total of -5.00, or of 5.00 with
        // storno, expects a credit advice, one read as a credit advice stays so with 5.00, and a
        // plain 5.00 expects none.
        EXPECT_EQ(ChangedOf(row.read, row.written, rechnova::fuzz::ExpectComputed), row.changed);
    }
    // Each computed value has its rows above.
    std::set<std::string> tried = {"via@sequence_id",    "stationary@treatment_days", "service@date_begin",
                                   "record_*@date_begin", "service@vat_rate",          "service_ex@vat_rate",
                                   "record_*@vat_rate",   "service_ex@amount_mt",      "service_ex@amount_tt",
                                   "service_ex@external_factor_mt", "service_ex@external_factor_tt",
                                   "record_tarmed@amount_mt", "record_tarmed@amount_tt",
                                   "record_tarmed@external_factor_mt", "record_tarmed@external_factor_tt",
                                   "service@external_factor", "record_*@external_factor",
                                   "payload@credit_advice", "document@filename", "esrRed@post_account", "payload@type",
                                   "city/", "service@unit", "service@quantity", "record_*@unit", "record_*@quantity",
                                   "service_ex@unit_mt", "service_ex@scale_factor_mt", "service_ex@unit_tt",
                                   "service_ex@scale_factor_tt", "record_tarmed@unit_mt",
                                   "record_tarmed@scale_factor_mt", "record_tarmed@unit_tt",
                                   "record_tarmed@scale_factor_tt"};
    // The set is kept by hand and spells the names as WriterComputedValues does, with record_* for
    // a group of elements and "city/" for an element's text. A value added there fails here until
    // its name is in the set, which is the moment to write its rows above.
    for (const auto& value : rechnova::fuzz::WriterComputedValues()) EXPECT_EQ(tried.count(value.name), 1u) << value.name;
}

// An attribute a file leaves out stands for its schema's default: both files read as the
// schema fills them in, a written file that leaves out a default it was given carries it,
// one that writes another value does not.
TEST(ValueSpaceTest, AnAttributeLeftOutStandsForItsDefault) {
    const rechnova::fuzz::RequestSchemas schemas(RECHNOVA_SCHEMA_DIR);
    const std::string sample = std::string(RECHNOVA_SAMPLE_DIR) + "/elexis_450_tg_mvg_qr.xml";
    // Parses the sample anew at each call, so the two sides are trees of their own and changing
    // one leaves the other alone. The parameters treat null differently: a null treatment takes
    // the attribute off each service_ex, while a null package id leaves the packages as the sample
    // has them. Rows with a null package therefore need a sample that states no package id other
    // than the default.
    const auto load = [&](const char* treatment, const char* packageId) {
        // XML_PARSE_NONET keeps the parser from fetching anything over the network, so the test
        // hangs on local files alone.
        xmlDoc* doc = xmlReadFile(sample.c_str(), nullptr, XML_PARSE_NONET);
        rechnova::fuzz::VisitElements(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            // libxml2 keeps the local name in node->name, so the elements match whatever namespace
            // prefix the sample gives them.
            if (xmlStrEqual(node->name, BAD_CAST "service_ex")) {
                // A null namespace means the plain attribute. xmlSetNsProp replaces the one that
                // is there or adds it, so the call works whether or not the sample states a
                // treatment.
                if (treatment != nullptr) xmlSetNsProp(node, nullptr, BAD_CAST "treatment", BAD_CAST treatment);
                else xmlUnsetNsProp(node, nullptr, BAD_CAST "treatment");
            }
            if (xmlStrEqual(node->name, BAD_CAST "package") && packageId != nullptr)
                xmlSetNsProp(node, nullptr, BAD_CAST "id", BAD_CAST packageId);
        });
        // The defaults are filled in after the changes: the other way round, a treatment taken off
        // would stay missing and could not stand for its default. EXPECT and not ASSERT, since
        // ASSERT returns without a value and this lambda must return the document.
        EXPECT_TRUE(schemas.FillDefaults(doc, 450).empty());
        // The caller owns the tree and must free it, as the loop below does once the two are
        // compared.
        return doc;
    };
    const struct {
        const char* name;
        // A default works in both directions: stated on one side and left out on the other, the
        // values are the same. A package id of 7 against one left out is a change, since the one
        // left out counts as 0.
        const char *readTreatment, *readPackage, *writtenTreatment, *writtenPackage;
        bool same;
    } rows[] = {
        {"defaults left out in the written file", "ambulatory", "0", nullptr, nullptr, true},
        {"defaults left out in the file read", nullptr, nullptr, "ambulatory", "0", true},
        {"another treatment written", "ambulatory", nullptr, "stationary", nullptr, false},
        {"another package id written", nullptr, "0", nullptr, "7", false},
        {"a package id dropped", nullptr, "7", nullptr, nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        xmlDoc* a = load(row.readTreatment, row.readPackage);
        xmlDoc* b = load(row.writtenTreatment, row.writtenPackage);
        EXPECT_EQ(rechnova::fuzz::ChangedValues(a, b, {}, Kinds()).empty(), row.same);
        xmlFreeDoc(a);
        xmlFreeDoc(b);
    }
}

// The versions are held against each other by what an element stands for: the 4.50 balance of
// the tiers garant or tiers payant against the older versions' balance of the body, each VAT
// line against the line at its place.
TEST(ValueSpaceTest, TheOlderVersionsBalanceIsHeldAgainstTheTiersBalance) {
    // The balance stands inside the tiers element, with three VAT lines whose amounts 10.00, 5.00
    // and 15.00 add up to the balance's 30.00. The parameter is that element's name and is put
    // into both its opening and its closing tag.
    const auto current = [](const char* tiers) {
        return std::string(R"(<r><body><)") + tiers +
               R"(><balance amount="30.00" amount_due="30.00"><vat vat="0.70"><vat_rate vat_rate="0" amount="10.00" vat="0"/>)"
               R"(<vat_rate vat_rate="2.6" amount="5.00" vat="0.13"/><vat_rate vat_rate="8.1" amount="15.00" vat="0.57"/>)"
               R"(</vat></balance></)" + tiers + "></body></r>";
    };
    // The same balance directly under the body. The four parameters are the values a row may
    // change; the other values are fixed to those of the current text, so that nothing else can be
    // named.
    const auto older = [](const char* due, const char* first, const char* second, const char* third) {
        return std::string(R"(<r><body><balance amount="30.00" amount_due=")") + due + R"("><vat vat="0.70">)" +
               R"(<vat_rate vat_rate="0" amount=")" + first + R"(" vat="0"/><vat_rate vat_rate="2.6" amount=")" + second +
               R"(" vat="0.13"/><vat_rate vat_rate="8.1" amount=")" + third + R"(" vat="0.57"/></vat></balance></body></r>)";
    };
    const struct {
        const char* name;
        // In the last row the amounts are shifted to 15.00, 10.00 and 5.00. Their sum is still
        // 30.00, so the balance's amount does not betray it, and only comparing the lines one by
        // one does.
        std::string current, older;
        // The paths are those of the first text, so they lead through the tiers element although
        // the older text has none.
        std::vector<std::string> changed;
    } rows[] = {
        {"tiers garant, the same", current("tiers_garant"), older("30.00", "10.00", "5.00", "15.00"), {}},
        {"tiers payant, the same", current("tiers_payant"), older("30", "10", "5", "15"), {}},
        {"the amount due changed", current("tiers_garant"), older("31.00", "10.00", "5.00", "15.00"),
         {"r[1]/body[1]/tiers_garant[1]/balance[1]/@amount_due: 30.00 | 31.00"}},
        {"each VAT line's amount in the next line", current("tiers_payant"), older("30.00", "15.00", "10.00", "5.00"),
         {"r[1]/body[1]/tiers_payant[1]/balance[1]/vat[1]/vat_rate[1]/@amount: 10.00 | 15.00",
          "r[1]/body[1]/tiers_payant[1]/balance[1]/vat[1]/vat_rate[2]/@amount: 5.00 | 10.00",
          "r[1]/body[1]/tiers_payant[1]/balance[1]/vat[1]/vat_rate[3]/@amount: 15.00 | 5.00"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The current text goes first and is the one whose values stand left of the bar. The row
        // for tiers_payant gives 30, 10, 5 and 15 without decimals and still passes, as amounts
        // are compared as numbers.
        EXPECT_EQ(ChangedOf(row.current, row.older, nullptr, rechnova::fuzz::Compared::kShared), row.changed);
    }
}

// Each value of an older file is compared or named: one that the 4.50 file has at its place
// (the body's balance at the tiers' balance, the older copy flag at the guarantor's, the 4.30
// invoice's patient id at the treatment's APID) is found there, one that it has nowhere is named.
TEST(ValueSpaceTest, AnOlderFilesValueThatThe450FileHasNowhereIsNamed) {
    // The 4.50 text is the same for each row, and the rows change the older one. It holds the
    // values that older places are led to: the balance in tiers_garant, the copy flag on
    // processing, the APID on the treatment, and one service with the record id 1.
    const std::string current =
        R"(<r><processing print_copy_to_guarantor="true"/><payload><invoice request_id="7"/><body>)"
        R"(<tiers_garant><balance amount="30.00"><vat vat="0"/></balance></tiers_garant>)"
        R"(<treatment apid="A1"/><services><s record_id="1" code="a"/></services></body></payload></r>)";
    const struct {
        const char* name;
        std::string older;
        // The version decides which older places are known: request_patient_id is led to the
        // treatment's APID for 430, while the same text taken as 440 has it named.
        int version;
        // A service the 4.50 text lacks is named by each of its attributes, the record id among
        // them, under '#' and that id. Right of the bar such entries say that the 4.50 file does
        // not have the value, not that it was not written.
        std::vector<std::string> named;
    } rows[] = {
        {"every value at its place",
         R"(<r><processing print_patient_copy="true"/><payload><body><balance amount="30.00"><vat vat="0"/></balance>)"
         R"(<services><t record_id="1" code="a"/></services></body></payload></r>)",
         440,
         {}},
        {"a value the 4.50 file has at its place but as another",
         R"(<r><payload><body><balance amount="31.00"/></body></payload></r>)", 440, {}},
        {"the 4.30 invoice's patient id at the treatment's APID",
         R"(<r><payload><invoice request_id="7" request_patient_id="A1"/></payload></r>)", 430, {}},
        {"a 4.40 invoice has no patient id",
         R"(<r><payload><invoice request_id="7" request_patient_id="A1"/></payload></r>)", 440,
         {"r[1]/payload[1]/invoice[1]/@request_patient_id: A1 | (not in the 4.50 file)"}},
        {"an attribute of the older file's own",
         R"(<r><payload><body><balance amount="30.00" status="x"/></body></payload></r>)", 440,
         {"r[1]/payload[1]/body[1]/balance[1]/@status: x | (not in the 4.50 file)"}},
        {"an element of the older file's own",
         R"(<r><payload><body><validations><v n="2"/></validations></body></payload></r>)", 440,
         {"r[1]/payload[1]/body[1]/validations[1]/v[1]/@n: 2 | (not in the 4.50 file)"}},
        {"a service that the 4.50 file lacks",
         R"(<r><payload><body><services><t record_id="2" code="a"/></services></body></payload></r>)", 440,
         {"r[1]/payload[1]/body[1]/services[1]/#2/@code: a | (not in the 4.50 file)",
          "r[1]/payload[1]/body[1]/services[1]/#2/@record_id: 2 | (not in the 4.50 file)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The older text goes first here, since its values are the ones looked up in the other.
        // With kOlder the question is whether a value has a place, not whether it is equal: a
        // balance of 31.00 against 30.00 is not named, whereas kShared names such a difference.
        EXPECT_EQ(ChangedOf(row.older, current, nullptr, rechnova::fuzz::Compared::kOlder, row.version), row.named);
    }
}

// A written file's VAT lines are those of its services: each line's amount the sum of its
// services' amounts, its VAT the VAT they hold at their rates, the balance's VAT the lines'.
TEST(ValueSpaceTest, AFilesVatLinesAreThoseOfItsServices) {
    // The services are fixed: 100.00 and 50.00 at 8.1 percent, 20.00 at 2.6 and 30.00 at 0,
    // together 200.00. The VAT is contained in the amounts: 150.00 times 8.1 over 108.1 is 11.24
    // and 20.00 times 2.6 over 102.6 is 0.51, which makes 11.75 for the balance. A change to these
    // services changes the numbers in the rows.
    const auto file = [](const char* number, const char* total, const char* lines) {
        return std::string(R"(<r><body><services><service amount="100.00" vat_rate="8.1"/>)"
                           R"(<service amount="20.00" vat_rate="2.6"/><service_ex amount="50.00" vat_rate="8.1"/>)"
                           R"(<service amount="30.00" vat_rate="0"/></services><tiers_garant><balance amount="200.00">)"
                           R"(<vat vat=")") +
               total + "\"" + number + ">" + lines + "</vat></balance></tiers_garant></body></r>";
    };
    // A whole attribute and not the number alone. Its leading blank is needed, as the text is put
    // right behind the closing quote of the vat attribute; an empty text in its place leaves the
    // attribute out.
    const std::string charged = R"( vat_number="CHE116281710")";
    const struct {
        const char* name;
        // Without a VAT number one line at the rate 0 carries the whole 200.00 of the services. In
        // the last row the line's 2.59 is 0.01 from the 2.6 of a service, and the row expects no
        // judgement there: neither that line's amount of 1 nor the balance's VAT of 0 is named.
        std::string file;
        // The balance's VAT is held against the sum of the lines as written: with the second
        // line's 0.51 set to 0.00 the entry gives 11.24, the sum of those lines, and not 11.75. A
        // line's VAT may be a cent off, as 11.25 for 11.24 is not named, but its amount may not,
        // as 150.01 for 150.00 is.
        std::vector<std::string> faults;
    } rows[] = {
        {"the lines of the services", file(charged.c_str(), "11.75",
              R"(<vat_rate vat_rate="0" amount="30.00" vat="0.00"/><vat_rate vat_rate="2.6" amount="20.00" vat="0.51"/>)"
              R"(<vat_rate vat_rate="8.1" amount="150.00" vat="11.24"/>)"),
         {}},
        {"the second line's vat that of the first", file(charged.c_str(), "11.75",
              R"(<vat_rate vat_rate="0" amount="30.00" vat="0.00"/><vat_rate vat_rate="2.6" amount="20.00" vat="0.00"/>)"
              R"(<vat_rate vat_rate="8.1" amount="150.00" vat="11.24"/>)"),
         {"the VAT line's vat at the rate 2.6: 0.00 | services 0.51", "the balance's vat: 11.75 | services 11.24"}},
        {"each line's amount in the next line", file(charged.c_str(), "11.75",
              R"(<vat_rate vat_rate="0" amount="150.00" vat="0.00"/><vat_rate vat_rate="2.6" amount="30.00" vat="0.51"/>)"
              R"(<vat_rate vat_rate="8.1" amount="20.00" vat="11.24"/>)"),
         {"the VAT line's amount at the rate 0: 150.00 | services 30.00",
          "the VAT line's amount at the rate 2.6: 30.00 | services 20.00",
          "the VAT line's amount at the rate 8.1: 20.00 | services 150.00"}},
        {"a line a cent off", file(charged.c_str(), "11.76",
              R"(<vat_rate vat_rate="0" amount="30.00" vat="0.00"/><vat_rate vat_rate="2.6" amount="20.00" vat="0.51"/>)"
              R"(<vat_rate vat_rate="8.1" amount="150.01" vat="11.25"/>)"),
         {"the VAT line's amount at the rate 8.1: 150.01 | services 150.00"}},
        {"a service's rate without its line", file(charged.c_str(), "0.51",
              R"(<vat_rate vat_rate="0" amount="30.00" vat="0.00"/><vat_rate vat_rate="2.6" amount="20.00" vat="0.51"/>)"),
         {"a service at the rate 8.1 has no VAT line"}},
        {"no VAT number: one line without VAT", file("", "0", R"(<vat_rate vat_rate="0" amount="200.00" vat="0"/>)"), {}},
        {"a rate the tolerance away from a line's is not judged", file(charged.c_str(), "0",
              R"(<vat_rate vat_rate="0" amount="30.00" vat="0.00"/><vat_rate vat_rate="2.59" amount="1" vat="0"/>)"
              R"(<vat_rate vat_rate="8.1" amount="150.00" vat="11.24"/>)"),
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        xmlDoc* doc = xmlReadMemory(row.file.data(), static_cast<int>(row.file.size()), nullptr, nullptr, 0);
        // Stops at a text that does not parse, for which there would be no document to judge.
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(rechnova::fuzz::VatLinesUnlikeServices(doc), row.faults);
        xmlFreeDoc(doc);
    }
}

}  // namespace
