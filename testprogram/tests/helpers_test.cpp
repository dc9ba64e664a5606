// The helpers of the older sample invoices: VAT rate by date, time stamps,
// MIME types, file URLs and the validator probe.
#include "olderfixture.h"

#include "scenarios/oldercommon.h"

#include <rechnova/registry.h>

#include <cmath>

namespace rechnova::testprog::test {
namespace {

TEST(OlderHelpers, VatRateByDateAndKind) {
    struct Row {
        DATE date;
        LONG kind;
        double rate;
    } rows[] = {
        {40543.5, 1, 0.024},   {40543.5, 2, 0.076},   {40544.0, 1, 0.025}, {40544.0, 2, 0.08},
        {43100.9, 2, 0.08},    {43101.0, 2, 0.077},   {45291.5, 1, 0.025}, {45291.5, 2, 0.077},
        {45292.0, 1, 0.026},   {45292.0, 7, 0.081},   {45000.0, 0, 0.0},
        {45291.0 + 23.0 / 24 + 50.0 / 1440, 2, 0.081},  // 2023-12-31 23:50 counts as the next day
        {45291.99, 2, 0.081},                          // 23:45:36: the day plus 0.01 is the next day
        {45291.98, 2, 0.077},
    };
    for (const Row& row : rows) EXPECT_EQ(GetVatRate(row.date, row.kind), row.rate) << row.date << " " << row.kind;
}

TEST(OlderHelpers, TimestampsInLocalTime) {
    rechnova::test::ScopedEnv zone("TZ", "Europe/Zurich");
    tzset();
    EXPECT_EQ(DateToTimestamp(45000.5), 1678878000);   // 2023-03-15 12:00 CET
    EXPECT_EQ(DateToTimestamp(45123.5), 1689501600);   // 2023-07-16 12:00 CEST
    EXPECT_EQ(DateToTimestamp(25569.0), -1);           // 1970-01-01 00:00 CET is before 1970 UTC
    EXPECT_EQ(DateToTimestamp(std::nan("")), 0);
    EXPECT_EQ(DateToTimestamp(3.0e6), 0);              // no calendar date
    EXPECT_EQ(DateToTimestamp(ScenarioDate(2038, 1, 19, 4, 14)), 2147483640);
    EXPECT_EQ(DateToTimestamp(ScenarioDate(2040, 1, 1)), -1);  // beyond 32 bits: no time stamp
    tzset();
}

TEST(OlderHelpers, MimeTypeAndFileUrl) {
    struct Row {
        const wchar_t *name, *type;
    } rows[] = {{L"X.PDF", L"application/pdf"}, {L"a.b.png", L"image/png"}, {L"x", L"text/plain"},
                {L"x.", L"text/plain"},         {L"x.gif", L"text/plain"},  {L"Y.JPEG", L"image/jpeg"},
                {L"scan.jpg", L"image/jpeg"}};
    for (const Row& row : rows) EXPECT_EQ(GetMimeType(row.name), row.type) << sys::ToUtf8(row.name);
    EXPECT_EQ(FileUrl(L"/home/anna/Befund März #2.pdf"), L"file:///home/anna/Befund%20M%C3%A4rz%20%232.pdf");
}

TEST(OlderHelpers, ValidatorProbeReadsTheRegistry) {
    rechnova::test::TempEnvironment environment("rechnova-older-probe");
    HeadlessHost host;
    const std::wstring key = L"SOFTWARE\\Drevlan\\Kavrin\\pharmaChecker";
    EXPECT_FALSE(host.IsValidatorInstalled("pharmaChecker"));  // no key
    ASSERT_EQ(registry::CreateKey(key), S_OK);
    EXPECT_FALSE(host.IsValidatorInstalled("pharmaChecker"));  // no value
    ASSERT_EQ(registry::SetValue(key, L"root", L"/opt/validators"), S_OK);
    EXPECT_TRUE(host.IsValidatorInstalled("pharmaChecker"));
    ASSERT_EQ(registry::SetValue(key, L"root", std::wstring(260, L'x')), S_OK);
    EXPECT_FALSE(host.IsValidatorInstalled("pharmaChecker"));  // with its end does not fit 260 bytes
    ASSERT_EQ(registry::SetValue(key, L"root", std::wstring(259, L'x')), S_OK);
    EXPECT_TRUE(host.IsValidatorInstalled("pharmaChecker"));
}

}  // namespace
}  // namespace rechnova::testprog::test
