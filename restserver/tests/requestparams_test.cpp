// Reading call parameters: the handle rule, the typed readers, date texts, the
// phone text of an address and the print template handed to the core.
#include "methoddispatch.h"
#include "requestparams.h"

#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace rechnova::rest {
namespace {

using web::json::value;

value Json(const std::string& text) {
    return value::parse(text);
}

// What a reader gave: a value, or the failure's kind and text.
template <class F>
std::string Outcome(F read) {
    try {
        return "=" + read();
    } catch (const std::invalid_argument& failure) {
        return std::string("invalid:") + failure.what();
    } catch (const std::out_of_range&) {
        return "range";
    }
}

TEST(RequestParams, HandleRuleTriesItsKeysInOrder) {
    const struct {
        const char* iface;
        const char* body;
        long handle;
    } cases[] = {
        {"IAddress", R"({"pIAddress":0,"lAddress":"1234"})", 1234},
        {"IAddress", R"({"lAddress":7,"addr":9})", 7},
        {"IAddress", R"({"addr":"42"})", 42},
        {"IAddress", R"({"addr":" 42"})", 0},
        {"IAddress", R"({"pIAddress":"abc","lAddress":1234})", 0},
        {"IAddress", R"({"pIAddress":null,"lAddress":5})", 5},
        {"IAddress", R"({"pIAddress":true})", 0},
        {"IAddress", R"({"pIAddress":-5,"lAddress":5})", 0},
        {"iaddress", R"({"pIAddress":8})", 0},
        {"iaddress", R"({"piaddress":8})", 8},
        // A handle is a whole number of 53 bits in every spelling: 2^53 + 1 is no
        // other way to write 1, and a fraction names no object.
        {"IAddress", R"({"pIAddress":4294967297})", 4294967297},
        {"IAddress", R"({"pIAddress":"4294967297"})", 4294967297},
        {"IAddress", R"({"pIAddress":4294967297.0})", 4294967297},
        {"IAddress", R"({"pIAddress":9007199254740991})", 9007199254740991},
        {"IAddress", R"({"pIAddress":9007199254740993})", 0},
        {"IAddress", R"({"pIAddress":"9007199254740993"})", 0},
        {"IAddress", R"({"pIAddress":3.9,"lAddress":5})", 0},
        {"IAddress", R"({"pIAddress":5.0})", 5},
        {"IAddress", R"({"pIAddress":"5e0"})", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(GetAddressFromJson(c.iface, Json(c.body)), c.handle) << c.body;
    // The key whose value is no handle is named, so that the refusal can say which.
    std::string bad;
    EXPECT_EQ(GetAddressFromJson("IAddress", Json(R"({"pIAddress":0,"lAddress":"x1","addr":3})"), &bad), 0);
    EXPECT_EQ(bad, "lAddress");
    EXPECT_EQ(GetAddressFromJson("IAddress", Json(R"({"pIAddress":0,"addr":3})"), &bad), 3);
    EXPECT_EQ(bad, "");
}

// What each reader makes of a value as a client may send it: the value, or the
// failure that becomes the reply (invalid:<text> is the id of the text before
// "#", 0 without one; range is 407).
TEST(RequestParams, TypedReadersByJsonKind) {
    auto asLong = [](const std::string& v) {
        return Outcome([&] { return std::to_string(GetJsonLong("v", Json("{\"v\":" + v + "}"))); });
    };
    auto asDouble = [](const std::string& v) {
        return Outcome([&] {
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", GetJsonDouble("v", Json("{\"v\":" + v + "}")));
            return std::string(text);
        });
    };
    auto asText = [](const std::string& v) {
        return Outcome([&] { return sys::ToUtf8(GetJsonBstr("v", Json("{\"v\":" + v + "}"))); });
    };
    const std::string invalid = "invalid:no ";  // the text of a value that is no number of its kind
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        // Whole numbers: one rule for every spelling.
        {asLong("7"), "=7"},
        {asLong("-2147483648"), "=-2147483648"},
        {asLong("2147483648"), "range"},
        {asLong("4294967297"), "range"},
        {asLong("1099511627776"), "range"},
        {asLong("1099511627776.0"), "range"},
        {asLong("1e12"), "range"},
        {asLong("1e308"), "range"},
        {asLong("1e999"), "range"},
        {asLong("18446744073709551621"), "range"},
        {asLong("\"99999999999\""), "range"},
        {asLong("\"1e12\""), "range"},
        {asLong("2.0"), "=2"},
        {asLong("\"12\""), "=12"},
        {asLong("\" 12 \"").substr(0, 11), invalid},
        {asLong("\"+12\""), "=12"},
        {asLong("2.9").substr(0, 11), invalid},
        {asLong("-2.9").substr(0, 11), invalid},
        {asLong("\"2.5\"").substr(0, 11), invalid},
        {asLong("\"12abc\"").substr(0, 11), invalid},
        {asLong("\"abc\"").substr(0, 11), invalid},
        {asLong("\"\"").substr(0, 11), invalid},
        {asLong("\"0x10\"").substr(0, 11), invalid},
        {asLong("true").substr(0, 11), invalid},
        // Decimal digits of any script are read as 0-9; the rest of the rule stays.
        {asLong("\"١٢\""), "=12"},
        {asLong("\"-４５\""), "=-45"},
        {asLong("\"१२\""), "=12"},
        {asLong("\" ١٢\"").substr(0, 11), invalid},
        {asLong("\"١٢abc\"").substr(0, 11), invalid},
        {asLong("\"٢.٥\"").substr(0, 11), invalid},
        {asLong("\"٩٩٩٩٩٩٩٩٩٩٩\""), "range"},
        {asLong("\"²\"").substr(0, 11), invalid},
        // null, objects and arrays are no value: as a missing member.
        {asLong("null"), "invalid:408#v"},
        {asLong("[1]"), "invalid:408#v"},
        {asLong("{}"), "invalid:408#v"},
        {Outcome([] { return std::to_string(GetJsonLong("v", Json(R"({"w":1})"))); }), "invalid:408#v"},
        // Numbers: finite only.
        {asDouble("\"2.5\""), "=2.5"},
        {asDouble("\"-1.25e1\""), "=-12.5"},
        {asDouble("\" -1.25e1\"").substr(0, 11), invalid},
        {asDouble("3000000000"), "=3000000000"},
        {asDouble("1e308"), "=1e+308"},
        {asDouble("1e999"), "range"},
        {asDouble("\"1e999\""), "range"},
        {asDouble("-1e999"), "range"},
        {asDouble("\"NaN\"").substr(0, 11), invalid},
        {asDouble("\"nan\"").substr(0, 11), invalid},
        {asDouble("\"inf\"").substr(0, 11), invalid},
        {asDouble("\"-Infinity\"").substr(0, 11), invalid},
        {asDouble("\"2.5xyz\"").substr(0, 11), invalid},
        {asDouble("\"x1\"").substr(0, 11), invalid},
        {asDouble("\"1e\"").substr(0, 11), invalid},
        {asDouble("false").substr(0, 11), invalid},
        {asDouble("\"٢.٥\""), "=2.5"},
        {asDouble("\"１e３\""), "=1000"},
        {asDouble("\"٢．٥\"").substr(0, 11), invalid},
        {asDouble("[]"), "invalid:408#v"},
        {asDouble("null"), "invalid:408#v"},
        // Texts: a number as its own text, exactly.
        {asText("20240000000001"), "=20240000000001"},
        {asText("80756000012345678"), "=80756000012345678"},
        {asText("7601000000019"), "=7601000000019"},
        {asText("18446744073709551615"), "=18446744073709551615"},
        {asText("-9223372036854775808"), "=-9223372036854775808"},
        {asText("18446744073709551621"), "range"},
        {asText("1e999"), "range"},
        {asText("0.1"), "=0.1"},
        {asText("0.30000000000000004"), "range"},  // 17 significant digits: lost when read
        {asText("1.23456789012345"), "=1.23456789012345"},
        {asText("1.2345678901234567"), "range"},
        {asText("1099511627776.0"), "=1099511627776"},
        {asText("2.5e-7"), "=2.5e-07"},
        {asText("true"), "=1"},
        {asText("42"), "=42"},
        {asText("\"Grüezi\""), "=Grüezi"},
        {asText("\"a\\u0000b\""), "=a"},
        {asText("\"\\ud83d\\ude00\""), "=\xF0\x9F\x98\x80"},
        // Texts that are no UTF-8: refused as undecodable (409).
        {asText("\"\\udc00\""), "invalid:409#v"},
        {asText("\"\xC3\""), "invalid:409#v"},
        {asText("\"\x80\""), "invalid:409#v"},
        {asText("\"\xC0\xAF\""), "invalid:409#v"},
        {asText("\"\xED\xA0\x80\xED\xB0\x80\""), "invalid:409#v"},
        {asText("\"\xF4\x90\x80\x80\""), "invalid:409#v"},
        {asLong("\"1\xC0\xAF\""), "invalid:409#v"},
        {asText("null"), "invalid:408#v"},
        {asText("{}"), "invalid:408#v"},
        {Outcome([] { return sys::ToUtf8(GetJsonBstr("v", Json("{}"))); }), "invalid:408#v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    // A text that is no number carries no "#": its code reads as 0.
    EXPECT_EQ(asLong("\"abc\"").find('#'), std::string::npos);
}

TEST(RequestParams, DateTextsBothWays) {
    const struct {
        const char* text;
        double date;
    } read[] = {
        {"2024-03-05", 45356.0},
        {"2024-03-05T00:00:00", 45356.0},
        {"2024-03-05T14:30:15.123Z", 45356.0 + (14 * 3600 + 30 * 60 + 15) / 86400.0},
        // The offset is checked for its form; the time stays as written.
        {"2024-03-05T14:30:15.5+01:30", 45356.0 + (14 * 3600 + 30 * 60 + 15) / 86400.0},
        {"2024-03-05T23:00:00+02:00", 45356.0 + 23 / 24.0},
        {"2024-03-05 14:30:15", 45356.0},
        {"2024-02-29", 45351.0},
        // Decimal digits of any script are read as 0-9.
        {"٢٠٢٤-٠٣-٠٥", 45356.0},
        {"２０２４-０３-０５T00:00:00", 45356.0},
    };
    for (const auto& c : read) {
        EXPECT_NEAR(JsonToDate(c.text), c.date, 1e-6) << c.text;
        EXPECT_NEAR(GetJsonDate("d", Json(std::string("{\"d\":\"") + c.text + "\"}")), c.date, 1e-6) << c.text;
    }
    // A text that is no date is refused (407), never taken as no date.
    for (const char* text : {"2024-03-05T10:00:00+0200", "2024-03-05T14:30", "2024-3-5", "2024-13-05", "2024-02-30",
                             "2023-02-29", "2024-03-05junk", "2024-03-05T14:30:15junk", "2024-03-05T25:00:00",
                             "2024-03-05T14:30:15.", " 2024-03-05", "+024-03-05", "0000-00-00", "2024-03-05T",
                             "٢٠٢٤-٠٢-٣٠", "2024－03-05"}) {
        EXPECT_EQ(JsonToDate(text), 0) << text;
        EXPECT_THROW(GetJsonDate("d", Json(std::string("{\"d\":\"") + text + "\"}")), std::out_of_range) << text;
    }
    EXPECT_DOUBLE_EQ(GetJsonDate("d", Json(R"({"d":""})")), 0.0);
    EXPECT_DOUBLE_EQ(GetJsonDate("d", Json(R"({"d":45000.5})")), 45000.5);
    EXPECT_THROW(GetJsonDate("d", Json(R"({"d":1e999})")), std::out_of_range);
    EXPECT_THROW(GetJsonDate("d", Json(R"({"d":1e308})")), std::out_of_range);
    EXPECT_THROW(GetJsonDate("d", Json(R"({"d":-700000})")), std::out_of_range);
    EXPECT_DOUBLE_EQ(GetJsonDate("d", Json(R"({"d":-1})")), -1.0);
    EXPECT_THROW(GetJsonDate("d", Json(R"({"d":{}})")), std::invalid_argument);
    EXPECT_THROW(GetJsonDate("d", Json("{}")), std::invalid_argument);

    const struct {
        double date;
        const wchar_t* text;
    } written[] = {
        {0, L""}, {0.05, L""}, {45356.75, L"2024-03-05T00:00:00"}, {-1.0, L"1899-12-29T00:00:00"},
    };
    for (const auto& c : written) EXPECT_EQ(DateToJson(c.date), c.text) << c.date;
}

// Replies never carry a number that JSON cannot hold, and doubles have at most 15 digits.
TEST(RequestParams, RepliesWriteNumbersAsJson) {
    value reply = value::object();
    reply["a"] = value::number(0.1);
    reply["b"] = value::number(std::nan(""));
    reply["c"] = value::number(-HUGE_VAL);
    reply["d"] = value::number(static_cast<int64_t>(20240000000001LL));
    reply["e"] = value::array({value::number(1.05), value::string("x\"")});
    reply["pbStatus"] = value::boolean(true);
    EXPECT_EQ(SerializeReply(reply), R"({"a":0.1,"b":null,"c":null,"d":20240000000001,"e":[1.05,"x\""],"pbStatus":true})");
    EXPECT_EQ(SerializeReply(value::null()), "null");
    EXPECT_EQ(value::parse(SerializeReply(reply)).at("d").as_number().to_int64(), 20240000000001LL);
}

TEST(RequestParams, TextsOfBstrs) {
    BSTR text = SysAllocStringLen(L"ab\0cd", 5);
    EXPECT_EQ(BstrToJson(text), L"ab");
    EXPECT_EQ(text, nullptr);
    BSTR none = nullptr;
    EXPECT_EQ(BstrToJson(none), L"");
}

TEST(RequestParams, PhoneTexts) {
    EXPECT_EQ(ComposePhone(L"012 99 00", L"061", L"", L""), L"061 012 99 00");
    EXPECT_EQ(ComposePhone(L"222 33 10", L"061", L"+41", L""), L"+41 061 222 33 10");
    EXPECT_EQ(ComposePhone(L"222 33 10", L"061", L"", L"12"), L"061 222 33 10 12");
    EXPECT_EQ(ComposePhone(L"", L"", L"", L""), L"");
}

// A client's template read as the core reads it, rebuilt to print into the server's PDF only.
TEST(RequestParams, PrintTemplateForServerPrintsOnlyIntoTheServersFile) {
    const std::string pdf = "/w/kavrin/Fakturo450Rest/a.pdf";
    const std::string clause = "PDF_NOPRINT=" + pdf + ";";
    const struct {
        const char* client;
        std::string server;  // empty: refused
        std::string refused = "";  // the argument named in the refusal
    } cases[] = {
        {"", "(" + clause + ")"},
        {"summary4patient", "summary4patient(" + clause + ")"},
        {"Detail4HC(COPIES=2;DOCUMENT_MODE=Kopie)", "detail4hc(" + clause + "COPIES=2;DOCUMENT_MODE=Kopie;)"},
        // The client's own outputs, form files and paths are dropped.
        {"summary4patient(PDF_NOPRINT=/tmp/mine.pdf;)", "summary4patient(" + clause + ")"},
        {"summary(pdf=/tmp/x.pdf;emf_noprint=/tmp/e;EMF=x;A=1;)", "summary(" + clause + "A=1;)"},
        {"summary(WEBSTAMP=/etc/stamp.bmp;LOGO=..\\x;B=2;)", "", "LOGO"},
        // A web stamp with a path prints with its file name.
        {"summary(WEBSTAMP=/etc/stamp.bmp;WEBSTAMP_2=C:\\s\\b.bmp;)",
         "summary(" + clause + "WEBSTAMP=stamp.bmp;WEBSTAMP_2=b.bmp;)"},
        {"summary(WEBSTAMP=/etc/;)", "", "WEBSTAMP"},
        // An "=" outside the argument list, and the parser's own marks, are refused
        // before the core looks for a file there.
        {"summary4debitor(A=1)=/etc/passwd", ""},
        {"summary4debitor(A=1)=/nonexistent", ""},
        {"summary=/etc/passwd", ""},
        {"summary(A=x@@@;)", ""},
        {"summary(A=###;)", ""},
        {"summary(A=&&&;)", ""},
        {"summary(A=1~~~B;)", ""},
        {"summary(B=2;logo=..\\x;)", "", "logo"},
        {"summary(ESR_GEOMETRY=/etc/g;)", "", "ESR_GEOMETRY"},
        {"summary(=1;)", ""},
        // Plain arguments stay whatever their text; an image file without a path too.
        {"summary(REMARK=Termin 12/2024;my-key=a\\b;WEBSTAMP=stamp.bmp;)",
         "summary(" + clause + "REMARK=Termin 12/2024;my-key=a\\b;WEBSTAMP=stamp.bmp;)"},
        // A form file path is cut: the default form prints.
        {"summary4patient=C:\\forms\\own.vps", "summary4patient(" + clause + ")"},
        {"Summary=/forms/Form450_R_Summary_dt.VPS", "summary(" + clause + ")"},
        {"summary4patient(PDF_NOPRINT=/T/out.pdf;A=1;)=/T/f.vps", "summary4patient(" + clause + "A=1;)"},
        {"summary(X=a#INIPATH=/etc;Y=1;)", ""},
        {"summary(X=a;INIPATH=etc;)", ""},
        {"summary(A\\;B=1;k y=2;C=x\\(1\\)\\;z;)", "summary(" + clause + "A~~~B=1;k y=2;C=x\\(1\\)\\;z;)"},
        // The language stays, ahead of the server's clause.
        {"summary(PRINTLANGUAGE=FR;A=1;)", "summary(PRINTLANGUAGE=FR;" + clause + "A=1;)"},
        {"PRINTLANGUAGE=it;feedetail4debitor", "feedetail4debitor(PRINTLANGUAGE=IT;" + clause + ")"},
        // The escape that dropped the server's clause: the core's parser reads it as no form.
        {"PRINTLANGUAGE(summary(ok=1;)", ""},
        {"summary(ok=1;", ""},
        {"summary4patient,detail4hc", ""},
        {"../etc/x,summary", ""},
        {"nosuchform", ""},
        {"summary4nobody", ""},
    };
    for (const auto& c : cases) {
        std::string refused = "-";
        EXPECT_EQ(PrintTemplateForServer(c.client, pdf, &refused), c.server) << c.client;
        EXPECT_EQ(refused, c.refused) << c.client;
    }
}

}  // namespace
}  // namespace rechnova::rest
