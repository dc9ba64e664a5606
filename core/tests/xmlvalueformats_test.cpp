// The value forms of the request writers: the edge table of each form, the
// same texts under a locale that writes numbers with a comma, and the MIME
// check of the attached documents.

#include "coretest.h"

#include "xml/xmlvalueformats.h"

#include <rechnova/invoicebase.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

using namespace rechnova::xml;
using rechnova::test::CoreTest;
using rechnova::test::ScopedEnv;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

namespace {

// Copies character by character with no conversion, so the result is right for ASCII alone. That
// is enough for dates, numbers and phone texts; the CleanText cases hold umlauts and are therefore
// compared as wide strings.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Fills the extension in every record, so an implementation that wrote it would fail all the phone
// cases: no expected text contains 99.
PhoneRecord Phone(const wchar_t* international, const wchar_t* local, const wchar_t* number) {
    PhoneRecord phone;
    phone.bstrInternationalCode = international;
    phone.bstrLocalCode = local;
    phone.bstrNumber = number;
    phone.bstrExt = L"99";  // never written
    return phone;
}

// Every form that writes a number or a date, as one text per case, so that
// the same table can be checked in any locale.
struct FormCase {
    const char* what;
    // Held as a callable rather than a finished text, so the conversion runs when the case is
    // checked, under the numeric locale set at that moment.
    std::function<std::wstring()> form;
    const char* expected;
};

// The whole part of a date counts days from 1899-12-30 and the fraction is the time of day:
// .52425925926 * 86400 is 45296 seconds, 12:34:56. In a negative date the fraction still counts
// forward, so -1.25 is 06:00 on the day before. The timestamp 1709249400 is 23:30 UTC on 29
// February, and the UTC day is expected although Swiss clocks already show 1 March. Amounts round
// half away from zero on the decimal value, so 1.005 gives 1.01 although its binary value lies
// just below.
std::vector<FormCase> NumberAndDateCases() {
    return {
        {"date unset", [] { return DateToText(0.0, true); }, ""},
        {"date below 1e-7", [] { return DateToText(5e-8, false); }, ""},
        {"date below -1e-7", [] { return DateToText(-5e-8, true); }, ""},
        // 1899-12-30 00:00:00 is DATE 0, which reads back as no date: so it is none.
        {"date at 1e-7", [] { return DateToText(1e-7, true); }, ""},
        {"date within a second of 0", [] { return DateToText(5e-6, false); }, ""},
        // Another time on that day keeps its time in either form, so that it reads back as a date.
        {"date -0.5 without time", [] { return DateToText(-0.5, false); }, "1899-12-30T12:00:00"},
        {"date 0.75 without time", [] { return DateToText(0.75, false); }, "1899-12-30T18:00:00"},
        {"date with time", [] { return DateToText(45351.52425925926, true); }, "2024-02-29T12:34:56"},
        {"date without time", [] { return DateToText(45351.52425925926, false); }, "2024-02-29T00:00:00"},
        {"case detail date + 1e-6", [] { return DateToText(45000.000001, true); }, "2023-03-15T00:00:00"},
        {"negative date", [] { return DateToText(-1.25, true); }, "1899-12-29T06:00:00"},
        {"date beyond year 9999", [] { return DateToText(3000000.0, false); }, ""},
        {"timestamp 00:30 Swiss winter time", [] { return TimestampToDateText(1709249400); }, "2024-02-29T00:00:00"},
        {"timestamp 0", [] { return TimestampToDateText(0); }, "1970-01-01T00:00:00"},
        {"amount", [] { return AmountText(3949.75); }, "3949.75"},
        {"amount on a half cent", [] { return AmountText(0.125); }, "0.13"},
        {"negative amount on a half cent", [] { return AmountText(-0.125); }, "-0.13"},
        {"amount 0", [] { return AmountText(0.0); }, "0.00"},
        {"amount 1.005", [] { return AmountText(1.005); }, "1.01"},
        {"amount 2.675 (binary 2.67499...)", [] { return AmountText(2.675); }, "2.68"},
        {"number 1", [] { return NumberText(1.0); }, "1"},
        {"number 2.5", [] { return NumberText(2.5); }, "2.5"},
        {"number 7.7", [] { return NumberText(7.7); }, "7.7"},
        {"number 0.037 * 100", [] { return NumberText(0.037 * 100); }, "3.7"},
        {"number 0", [] { return NumberText(0.0); }, "0"},
        {"number -0", [] { return NumberText(-0.0); }, "0"},
        {"number -2.5", [] { return NumberText(-2.5); }, "-2.5"},
        {"number 1/3", [] { return NumberText(1.0 / 3.0); }, "0.333333333333333"},
        {"number 1e20", [] { return NumberText(1e20); }, "100000000000000000000"},
        {"number 1.5e-7", [] { return NumberText(1.5e-7); }, "0.00000015"},
        {"number of 18 digits", [] { return NumberText(123456789012345678.0); }, "123456789012346000"},
        {"number 0.1 + 0.2", [] { return NumberText(0.1 + 0.2); }, "0.3"},
        {"number not finite", [] { return NumberText(std::numeric_limits<double>::quiet_NaN()); }, "0"},
    };
}

// Uses EXPECT rather than ASSERT, so one wrong form does not hide the cases after it; the label
// tells which one failed.
void ExpectForms(const std::vector<FormCase>& cases) {
    for (const FormCase& c : cases) EXPECT_EQ(Narrow(c.form()), c.expected) << c.what;
}

// Restores the numeric locale of the process.
class NumericLocale {
public:
    // A null name queries the locale without changing it. The result is copied into a string
    // because a later setlocale call may overwrite the buffer it points to.
    NumericLocale() : m_saved(std::setlocale(LC_NUMERIC, nullptr)) {}
    ~NumericLocale() { std::setlocale(LC_NUMERIC, m_saved.c_str()); }
    // True when the locale could be set and writes "3,50" for 3.5.
    bool SetComma(const char* name) {
        // On failure setlocale returns null and leaves the locale as it was, so the caller can go
        // on to the next name.
        if (!std::setlocale(LC_NUMERIC, name)) return false;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.2f", 3.5);
        // The name proves nothing about the separator, so the printed text decides: a locale that
        // writes 3.50 counts as a failure too.
        return std::strcmp(buf, "3,50") == 0;
    }

private:
    std::string m_saved;
};

}  // namespace

TEST(ValueForms, NumbersAndDates) { ExpectForms(NumberAndDateCases()); }

// A host whose locale writes numbers with a comma must still write the
// schema's decimal point.
class ValueFormsLocale : public CoreTest {};

TEST_F(ValueFormsLocale, SameTextsUnderACommaLocale) {
    // The numeric locale belongs to the whole process. This object puts it back on every way out,
    // including the skip below; other tests, such as the one that reads numbers with strtod, rely
    // on that.
    NumericLocale locale;
    bool set = false;
    for (const char* name : {"de_DE.UTF-8", "de_CH.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "de_DE.utf8", "de_DE"}) {
        if ((set = locale.SetComma(name))) break;
    }
    // Declared outside the block below so that the variable stays set until the test ends, not
    // just until the block closes.
    std::unique_ptr<ScopedEnv> locPath;
    if (!set) {
        // No such locale on this host: compile one into this test's folder.
        const std::string folder = Root() + "/locale";
        std::filesystem::create_directory(folder);
        const auto made = Shell("localedef -i de_DE -f UTF-8 " + ShellQuote(folder + "/de_DE.UTF-8"));
        // The numeric part of the compiled locale is what this test needs, so its presence decides
        // whether the attempt is worth making.
        if (std::filesystem::exists(folder + "/de_DE.UTF-8/LC_NUMERIC")) {
            // The C library looks up LOCPATH when setlocale loads a locale, so it must be set
            // before the next call.
            locPath = std::make_unique<ScopedEnv>("LOCPATH", folder);
            set = locale.SetComma("de_DE.UTF-8");
        }
    }
    // Without the skip the table would run under a locale with a decimal point and pass without
    // having tested the comma.
    if (!set) GTEST_SKIP() << "no locale with a decimal comma on this host (and localedef could not make one)";
    ExpectForms(NumberAndDateCases());
}

// The number form against the value it stands for: plain decimal text that
// reads back within 15 significant digits.
TEST(ValueForms, NumberTextReadsBack) {
    // The fixed seed repeats the same values on each run with the same library, so a failure can
    // be reproduced.
    std::mt19937_64 random(450);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 15);
    for (int i = 0; i < 2000; ++i) {
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        const std::string text = Narrow(NumberText(value));
        // Rules out an exponent such as 1e-7, a decimal comma and texts such as nan or inf.
        ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        ASSERT_NE(text.back(), '.') << text;
        // Trailing zeros are forbidden after a decimal point only; in a whole number such as 100
        // they carry value.
        if (text.find('.') != std::string::npos) {
            ASSERT_NE(text.back(), '0') << text;
        }
        // Rounding to 15 significant digits shifts a value by at most 5e-15 of its size, reached
        // near a leading digit of 1, so 1e-14 leaves room for twice that. strtod follows the
        // numeric locale and needs the decimal point here.
        EXPECT_NEAR(std::strtod(text.c_str(), nullptr), value, std::fabs(value) * 1e-14) << text;
    }
}

// Both bounds are inclusive: each stays as it is, while one second outside moves to the bound.
// Zero and negative input go to the lower bound, not to a separate "unset" value.
TEST(ValueForms, ClampTimestamp) {
    const struct {
        LONG in, out;
    } cases[] = {
        {1420066799, 1420066800}, {1420066800, 1420066800}, {1924902000, 1924902000},
        {1924902001, 1924902000}, {0, 1420066800},          {-5, 1420066800},
        {1709249400, 1709249400}, {INT32_MAX, 1924902000},
    };
    for (const auto& c : cases) EXPECT_EQ(ClampTimestamp(c.in), c.out) << c.in;
}

// Parts after the first are filled with zeros on the right, like decimals: "4.5" gives 450, and
// the 34 in "4.50.34" becomes 340, whereas "034" stays 34. With a third part the number is version
// * 1000 + id, so 450034 splits into 450 and 34; without one it is the version itself and the id
// is 0. Empty text counts as version 1, and overflow stops at INT32_MAX, which is then split the
// same way into 2147483 and 647.
TEST(ValueForms, SplitVersion) {
    const struct {
        const char* text;
        LONG number, version, id;
    } cases[] = {
        {"4.50.034", 450034, 450, 34}, {"4.50.34", 450340, 450, 340}, {"4.5", 450, 450, 0},
        {"4", 400, 400, 0},            {"", 100, 100, 0},             {"4.50", 450, 450, 0},
        {"v4.50.034 beta", 450034, 450, 34}, {"4.50.1", 450100, 450, 100},
        {"99999999999.1.1", INT32_MAX, INT32_MAX / 1000, INT32_MAX % 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionToNumber(c.text), c.number) << c.text;
        // Preset to a value that no case expects, so an output left unwritten shows up as a
        // failure.
        LONG version = -1, id = -1;
        SplitVersion(std::string_view(c.text), version, id);
        EXPECT_EQ(version, c.version) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

// Code 41, in any of its three spellings, is dropped and the local code keeps its leading zero.
// Another country code makes the local code lose that zero: 49 and 030 become "+49 30". A plus is
// put before a bare code, but a code written with 00 stays as it is. Empty parts leave no stray
// space.
TEST(ValueForms, PhoneToText) {
    const struct {
        PhoneRecord phone;
        const char* expected;
    } cases[] = {
        {Phone(L"41", L"044", L"123 45 67"), "044 123 45 67"},
        {Phone(L"+41", L"044", L"123 45 67"), "044 123 45 67"},
        {Phone(L"0041", L"044", L"123 45 67"), "044 123 45 67"},
        {Phone(L"49", L"030", L"1234"), "+49 30 1234"},
        {Phone(L"+49", L"030", L"1234"), "+49 30 1234"},
        {Phone(L"0049", L"030", L"1234"), "0049 30 1234"},
        {Phone(L"49", L"", L"1234"), "+49 1234"},
        {Phone(L"", L"", L"1234"), "1234"},
        {Phone(L"", L"044", L"1234"), "044 1234"},
    };
    for (const auto& c : cases) EXPECT_EQ(Narrow(PhoneToText(c.phone)), c.expected) << c.expected;
}

// The line breaks are counted over the text before the cut, a CR LF pair as one, and taken off the
// maximum. For "ab\ncd\ref" with 6 that leaves 6 - 2 = 4 characters, "ab\nc", although the second
// break is itself cut away. When the breaks use up the whole maximum, the text comes back uncut.
TEST(ValueForms, CleanText) {
    const std::wstring forty(40, L'a');
    const std::wstring seventy(70, L'b');
    const std::wstring withBreaks = L"0123456789\r\n0123456789\r\n01234567890123456";  // 40 characters
    const struct {
        const char* what;
        std::wstring text;
        LONG max;
        std::wstring expected;
    } cases[] = {
        {"cut to the maximum", forty, 35, forty.substr(0, 35)},
        {"shorter than the maximum", forty, 64, forty},
        {"maximum above 64 keeps one less", seventy, 70, seventy.substr(0, 69)},
        {"two CR LF count against the maximum", withBreaks, 35, withBreaks.substr(0, 33)},
        {"lone LF and lone CR count once each", L"ab\ncd\ref", 6, L"ab\nc"},
        {"CR LF within the maximum", L"a\r\nb", 35, L"a\r\nb"},
        {"as many breaks as the maximum: whole", L"\n\n\nabc", 3, L"\n\n\nabc"},
        {"empty", L"", 35, L""},
        {"non-ASCII characters count once", L"Zürich Straße 12 Genève", 10, L"Zürich Str"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanText(c.text, c.max), c.expected) << c.what;
}

TEST(ValueForms, EnumerationTexts) {
    EXPECT_EQ(LowerFirst(std::string_view("GeneralInvoiceRequest_450.xsd")), "generalInvoiceRequest_450.xsd");
    EXPECT_EQ(LowerFirst(std::wstring_view(L"ABC")), L"aBC");
    EXPECT_EQ(LowerFirst(std::string_view("")), "");

    // The position in the array is the code passed in, so the order must match the enumeration.
    // Codes outside it, on either side, give "unknown".
    const wchar_t* reasons[] = {L"disease", L"accident", L"maternity", L"prevention", L"birthdefect"};
    for (LONG i = 0; i < 5; ++i) EXPECT_EQ(TreatmentReasonText(i), reasons[i]);
    EXPECT_EQ(TreatmentReasonText(5), L"unknown");
    EXPECT_EQ(TreatmentReasonText(-1), L"unknown");

    // Both lists run over the same codes, but 2 and 3 have a text for discharges alone; an
    // admission with those codes is "unknown".
    const wchar_t* admissions[] = {L"normal", L"relocated", L"unknown", L"unknown", L"unknown"};
    const wchar_t* discharges[] = {L"normal", L"relocated", L"deceased", L"aborted", L"unknown"};
    for (LONG i = 0; i < 5; ++i) {
        EXPECT_EQ(AdmissionTypeText(i), admissions[i]) << i;
        EXPECT_EQ(DischargeTypeText(i), discharges[i]) << i;
    }
    EXPECT_EQ(DischargeTypeText(-1), L"unknown");
}

class MimeCheck : public CoreTest {};

TEST_F(MimeCheck, RefusedTypesRaise412AndTheLastOneIsReported) {
    CInvoiceBase common;
    // The address serves as the key: the same pointer goes to the check and to GetAbortInfo, which
    // returns the text stored by the check.
    const int key = 0;
    // Keeps the order of the types, which matters because the message names a document by its
    // position, counted from 0.
    auto documents = [](std::initializer_list<const wchar_t*> types) {
        RecordList<DocumentRecord> list;
        for (const wchar_t* type : types) {
            DocumentRecord document;
            document.bstrMimeType = type;
            list.Add(document);
        }
        return list;
    };

    EXPECT_EQ(CheckMimeTypes(common, &key, documents({})), 0);
    // Upper and lower case are treated alike, so IMAGE/JPEG passes.
    EXPECT_EQ(CheckMimeTypes(common, &key, documents({L"application/pdf", L"IMAGE/JPEG", L"image/png"})), 0);

    // Both types are refused and the message names the second, at position 1. The return value is
    // the error 412 plus an offset of 513, the same 925 as below.
    EXPECT_EQ(CheckMimeTypes(common, &key, documents({L"IMAGE/GIF", L"text/plain"})), 412 + 513);
    EXPECT_EQ(common.GetAbortInfo(&key).str(), L"Der MIME-Type [text/plain] von Dokument 1 ist nicht erlaubt.");

    // image/jpg is refused although image/jpeg is accepted, and the valid document after it does
    // not clear the error. The new message replaces the one from the check before under the same
    // key.
    EXPECT_EQ(CheckMimeTypes(common, &key, documents({L"application/pdf", L"image/jpg", L"image/png"})), 925);
    EXPECT_EQ(common.GetAbortInfo(&key).str(), L"Der MIME-Type [image/jpg] von Dokument 1 ist nicht erlaubt.");
}
