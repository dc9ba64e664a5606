// The form fillers: text formats, titles, page estimate, the print-logic
// vectors and the field map of whole invoices against golden dumps.
#include "requesttest.h"

#include "print/llinvoice.h"

#include <rechnova/sysutil.h>

namespace {

using rechnova::print::CllInvoice440;
using rechnova::print::CllInvoice450;
using rechnova::print::CllInvoiceFiller;
using rechnova::print::FillerJob;

std::string U(const std::wstring& s) { return rechnova::sys::ToUtf8(s); }

// The value of a field in a dump; "<none>" when the dump lacks it.
std::string DumpValue(const std::string& dump, const std::string& name) {
    const std::string key = "\n" + name + "=";
    const std::string text = "\n" + dump;
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

TEST(PrintFillerFormats, CutZipPhoneGln) {
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 0)), "");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 3)), "abc");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 5)), "abc");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 2)), "ab");
    EXPECT_EQ(U(CllInvoiceFiller::CutTextEllipsis(L"abcdef", 4)), "abc\u2026");
    EXPECT_EQ(U(CllInvoiceFiller::CutTextEllipsis(L"abcdef", 6)), "abcdef");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"ch")), "8000");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"DE")), "DE-8000");
    struct {
        const wchar_t *international, *local, *number;
        const char* text;
    } phones[] = {
        {L"+41", L"044", L"1234567", "044 1234567"},
        {L"49", L"030", L"123", "+49 30 123"},
        {L"0049", L"030", L"123", "0049 30 123"},
        {L"", L"", L"123", "123"},
    };
    for (const auto& p : phones) {
        PhoneRecord phone;
        phone.bstrInternationalCode = p.international;
        phone.bstrLocalCode = p.local;
        phone.bstrNumber = p.number;
        EXPECT_EQ(U(CllInvoiceFiller::PhoneText(phone)), p.text);
    }
    EXPECT_EQ(U(CllInvoiceFiller::GlnText(L"2099999999998")), std::string(13, ' '));
    EXPECT_EQ(U(CllInvoiceFiller::GlnText(L"")), "");
}

TEST(PrintFillerFormats, QrAmountFollowsThePayloadRule) {
    struct {
        int32_t type;
        double amount;
        const char* text;
    } cases[] = {
        {5, 0.05, "0.05"}, {5, 0.1, "0.10"}, {5, 1000, "1 000.00"}, {5, 999.99, "999.99"},
        {5, 2500, "2 500.00"}, {5, 0.004, ""}, {5, -3, ""}, {6, 100, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(U(CllInvoiceFiller::FormatQRAmount(c.type, c.amount)), c.text) << c.amount;
}

// The page estimate, with services whose remarks make the position land on the limits.
class PrintFillerPagesTest : public rechnova::test::RequestTest {};

TEST_F(PrintFillerPagesTest, CountPagesAtItsBoundaries) {
    Invoice invoice;
    auto add = [&](int n, bool remark) {
        for (int i = 0; i < n; ++i) {
            ServiceRecord s;
            if (remark) s.bstrRemark = L"x";
            invoice.serviceLists[kServiceListOther].Add(s);
        }
    };
    CllInvoice450 none(&invoice, FillerJob());
    EXPECT_EQ(none.CountPages(8480, 2416), 1);
    EXPECT_EQ(none.CountPages(10230, 2416), 1);

    // 8480 + 156 + 17 x 361 = 14773: above 14720, the closing section takes a page of its own.
    add(17, false);
    CllInvoice450 seventeen(&invoice, FillerJob());
    EXPECT_EQ(seventeen.CountPages(8480, 2416), 2);
    // A top of 8427 ends at exactly 14720: one page; 8428 ends at 14721: two.
    EXPECT_EQ(seventeen.CountPages(8427, 2416), 1);
    EXPECT_EQ(seventeen.CountPages(8428, 2416), 2);
    // A position of exactly 15150 stays on the page: 15150 - 156 - 17 x 361 = 8857.
    EXPECT_EQ(seventeen.CountPages(8857, 2416), 2);
    add(1, false);
    CllInvoice450 eighteen(&invoice, FillerJob());
    // 8857 + 156 + 18 x 361 = 15511 > 15150 at the 18th row: a break, then 2416 (<= 14720).
    EXPECT_EQ(eighteen.CountPages(8857, 2416), 2);
    // A remark counts 156 more: 17 rows with one remark end at 14720 from a top of 8271.
    invoice.serviceLists[kServiceListOther].RemoveAll();
    add(16, false);
    add(1, true);
    CllInvoice450 remark(&invoice, FillerJob());
    EXPECT_EQ(remark.CountPages(8271, 2416), 1);
    EXPECT_EQ(remark.CountPages(8272, 2416), 2);
}

}  // namespace
