// Reading call parameters: the handle rule, the typed readers, date texts, the
// phone text of an address and the print template handed to the core.
#include "methoddispatch.h"
#include "requestparams.h"

#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <climits>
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
        {"IAddress", R"({"addr":" 42"})", 42},
        {"IAddress", R"({"pIAddress":"abc","lAddress":1234})", 0},
        {"IAddress", R"({"pIAddress":null,"lAddress":5})", 5},
        {"IAddress", R"({"pIAddress":3.9})", 3},
        {"IAddress", R"({"pIAddress":true})", 1},
        {"iaddress", R"({"pIAddress":8})", 0},
        {"iaddress", R"({"piaddress":8})", 8},
    };
    for (const auto& c : cases) EXPECT_EQ(GetAddressFromJson(c.iface, Json(c.body)), c.handle) << c.body;
}

TEST(RequestParams, TypedReadersByJsonKind) {
    auto asLong = [](const char* body) {
        return Outcome([&] { return std::to_string(GetJsonLong("v", Json(body))); });
    };
    auto asDouble = [](const char* body) {
        return Outcome([&] { return std::to_string(GetJsonDouble("v", Json(body))); });
    };
    auto asText = [](const char* body) {
        return Outcome([&] { return sys::ToUtf8(GetJsonBstr("v", Json(body))); });
    };
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {asLong(R"({"v":"12abc"})"), "=12"},
        {asLong(R"({"v":2.9})"), "=2"},
        {asLong(R"({"v":-2.9})"), "=-2"},
        {asLong(R"({"v":1e12})"), "=" + std::to_string(INT32_MIN)},
        {asLong(R"({"v":true})"), "=1"},
        {asLong(R"({"v":[1]})"), "=0"},
        {asLong(R"({"v":null})"), "=0"},
        {asLong(R"({"v":"99999999999"})"), "range"},
        // A whole number beyond 32 bits is refused, not wrapped.
        {asLong(R"({"v":4294967297})"), "range"},
        {asLong(R"({"v":"abc"})").substr(0, 8), "invalid:"},
        {asLong(R"({"w":1})"), "invalid:408#v"},
        {asDouble(R"({"v":"2.5xyz"})"), "=2.500000"},
        {asDouble(R"({"v":" -1.25e1"})"), "=-12.500000"},
        {asDouble(R"({"v":"1e999"})"), "range"},
        {asDouble(R"({"v":[]})"), "=0.000000"},
        {asDouble(R"({"v":false})"), "=0.000000"},
        // An amount beyond 32 bits keeps its full value.
        {asDouble(R"({"v":3000000000})"), "=3000000000.000000"},
        {asDouble(R"({"v":"x1"})").substr(0, 8), "invalid:"},
        {asDouble(R"({})"), "invalid:408#v"},
        {asText(R"({"v":true})"), "=1"},
        {asText(R"({"v":42})"), "=42"},
        {asText(R"({"v":null})"), "="},
        {asText(R"({"v":"Grüezi"})"), "=Grüezi"},
        {asText(R"({})"), "invalid:408#v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    // A text that is no number carries no "#": its code reads as 0.
    EXPECT_EQ(asLong(R"({"v":"abc"})").find('#'), std::string::npos);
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
        {"2024-03-05T10:00:00+0200", 0},
        {"2024-03-05T14:30", 0},
        {"2024-3-5", 0},
        {"2024-03-05 14:30:15", 45356.0},
        {"2024-13-05", 0},
        {"", 0},
    };
    for (const auto& c : read) EXPECT_NEAR(JsonToDate(c.text), c.date, 1e-6) << c.text;
    EXPECT_DOUBLE_EQ(GetJsonDate("d", Json(R"({"d":45000.5})")), 45000.5);
    EXPECT_NEAR(GetJsonDate("d", Json(R"({"d":"2024-03-05"})")), 45356.0, 1e-9);
    EXPECT_DOUBLE_EQ(GetJsonDate("d", Json(R"({"d":{}})")), 0.0);
    EXPECT_THROW(GetJsonDate("d", Json("{}")), std::invalid_argument);

    const struct {
        double date;
        const wchar_t* text;
    } written[] = {
        {0, L""}, {0.05, L""}, {45356.75, L"2024-03-05T00:00:00"}, {-1.0, L"1899-12-29T00:00:00"},
    };
    for (const auto& c : written) EXPECT_EQ(DateToJson(c.date), c.text) << c.date;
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

TEST(RequestParams, PrintTemplateKeepsPlainFormNamesAndTheServersClause) {
    const std::string clause = "(PDF_NOPRINT=/w/x.pdf;)";
    EXPECT_EQ(RebuildPrintTemplate("summary4patient" + clause), "summary4patient" + clause);
    EXPECT_EQ(RebuildPrintTemplate("summary4patient,detail4hc" + clause), "summary4patient,detail4hc" + clause);
    // Names with path or ini characters and anything after the clauses are dropped.
    EXPECT_EQ(RebuildPrintTemplate("../etc/x,summary(PDF_NOPRINT=/w/x.pdf;COPIES=2;)=/tmp/f"),
              "summary(PDF_NOPRINT=/w/x.pdf;COPIES=2;)");
    EXPECT_EQ(RebuildPrintTemplate(clause), clause);
}

}  // namespace
}  // namespace rechnova::rest
