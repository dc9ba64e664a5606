// Amount, number, date and payment-slip formats of the common object.
//
// Number texts are compared with the C library's printf (the process runs in
// the "C" locale); every IBAN, ESR reference and creditor reference used here,
// and the check digit of each coding line's first block, is also judged by
// python-stdnum (stdnum.iban, stdnum.ch.esr, stdnum.iso11649) in one peer run.

#include <rechnova/invoicechecks.h>

#include "stdnum_peer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Allocation that fails on request, so that a builder meets an exception.
// The replacement holds for the whole test program: every form of new and
// delete goes to malloc and free, so that all of them pair up.
namespace {
// The flag belongs to one thread, so setting it makes the throwing forms of new fail for the test
// that set it and not for another thread that allocates meanwhile. While it is set, googletest's
// own messages would fail too, so a test keeps it set around a single builder call and clears it
// before the next check.
thread_local bool failAllocation = false;
}
// Zero bytes are requested as one, because malloc(0) may return null while this form of new must
// give a usable pointer or throw. A real shortage ends in the same std::bad_alloc as the flag, so
// the code under test cannot tell the two apart.
void* operator new(std::size_t size) {
    if (failAllocation) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwarding keeps the flag in force for arrays as well.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms do not look at the flag. Their callers expect null instead of an exception,
// and they get it here when malloc itself fails.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
// The sized forms drop the size, since free needs nothing but the pointer.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using stdnum_peer::ExpectPeerAgrees;
using stdnum_peer::Narrow;
using stdnum_peer::PeerRow;

// ---------------------------------------------------------------- vectors shared with the peer

const wchar_t* const kReference27 = L"210000000003139471430009017";
// The nine digits are the two-digit prefix, the middle number filled with zeros to six digits, and
// the check digit: 01, 000162, 8. The recursive modulo 10 over 01000162 gives that 8.
const wchar_t* const kParticipant = L"010001628";  // 01-162-8
// Behind the country code and its two check digits stand the five-digit clearing number 00762 and
// the twelve-digit account 011623852957. The red slip cases rely on this split where they leave
// the clearing number or the account empty.
const wchar_t* const kIban = L"CH9300762011623852957";
const wchar_t* const kRedReference = L"1234567";

// ---------------------------------------------------------------- amounts

// A rounded amount is the one figure of its whole cents (the double nearest to the count / 100,
// no offset that a sum of many would add up), a half cent away from zero on either sign, as
// Python's Decimal rounds the written amount (ROUND_HALF_UP, then to five cents).
TEST(AmountFormats, RoundAmount) {
    // A named variable, because RoundAmount takes the address of its amount.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        // The amount stays text so that strtod and the Python peer both start from the written
        // decimal. As a double, 1.005 lies slightly below its written value, so rounding the bare
        // binary number would give 1.00; the expected 1.01 follows the text.
        const char* amount;
        bool fiveCents;
        double expected;
    } cases[] = {
        // to the cent, a half cent away from zero
        {"1.005", false, 1.01},
        {"-1.005", false, -1.01},
        {"2.675", false, 2.68},
        {"-2.675", false, -2.68},
        {"-0.005", false, -0.01},
        {"-12.344", false, -12.34},
        {"12.344999", false, 12.34},
        {"0.1", false, 0.1},
        {"-0.7", false, -0.7},
        {"0.004", false, 0.0},
        {"-0.004", false, 0.0},
        {"0.0", false, 0.0},
        // beyond 32-bit cents
        {"21474836.47", false, 21474836.47},
        {"21474837.00", false, 21474837.00},
        {"-21474837.00", false, -21474837.00},
        {"99999999.99", false, 99999999.99},
        // to five cents
        {"100.03", true, 100.05},
        {"100.02", true, 100.00},
        {"100.08", true, 100.10},
        {"100.025", true, 100.05},
        {"100.07", true, 100.05},
        {"-0.03", true, -0.05},
        {"-0.02", true, 0.0},
        {"-100.08", true, -100.10},
        {"-100.025", true, -100.05},
        {"21474837.03", true, 21474837.05},
        {"99999999.99", true, 100000000.00},
        // already whole cents beyond the range of 64-bit cents
        {"1e17", false, 1e17},
        {"-1e17", true, -1e17},
    };
    std::string rows;
    for (const auto& c : cases) {
        const double amount = std::strtod(c.amount, nullptr);
        const double rounded = CInvoiceChecks::RoundAmount(&amount, c.fiveCents);
        // The comparison is exact on purpose: a result that is merely close to the nearest double
        // of the whole cents fails here, and a tolerance would hide the small offsets that add up
        // in long sums.
        EXPECT_EQ(rounded, c.expected) << c.amount << (c.fiveCents ? " five cents" : "");
        // 0.0 and -0.0 compare equal, so the check above cannot see the sign. An amount such as
        // -0.004 would otherwise be free to come back as -0 and print as "-0.00".
        if (c.expected == 0.0) {
            EXPECT_FALSE(std::signbit(rounded)) << c.amount;  // a plain 0, never -0
        }
        char expected[64];
        // One row for the peer holds the written amount, the step and the expected figure, for
        // example "1.005 1 1.01" or "100.03 5 100.05". Two decimals lose nothing, because the
        // expected figures are whole cents. The -0.00 that Decimal makes of -0.004 equals the 0.00
        // sent here.
        std::snprintf(expected, sizeof expected, "%.2f", c.expected);
        rows += std::string(c.amount) + " " + (c.fiveCents ? "5" : "1") + " " + expected + "\n";
    }
    // The peer's reading of each written amount.
    const std::string script =
        "import sys\n"
        "from decimal import Decimal as D, ROUND_HALF_UP as H\n"
        "for t in sys.stdin:\n"
        "    a, step, want = t.split()\n"
        "    q = D(a).quantize(D('0.01'), rounding=H)\n"
        "    if step == '5': q = (q / D('0.05')).quantize(D(1), rounding=H) * D('0.05')\n"
        "    if q != D(want): print(a, step, q, want)\n";
    // The rows travel through a file because the stream that popen opens for reading carries the
    // peer's output and cannot feed its input as well.
    const std::string input = ::testing::TempDir() + "roundamount_rows.txt";
    if (FILE* f = std::fopen(input.c_str(), "w")) {
        std::fputs(rows.c_str(), f);
        std::fclose(f);
    }
    std::string disagreed;
    // The shell receives the script between double quotes, so the Python text uses single quotes
    // throughout and has no dollar sign or backquote that the shell would expand. Keep to that
    // when extending it.
    if (FILE* p = popen(("python3 -c \"" + script + "\" < " + input).c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) disagreed += buffer;
        // The script prints a row only when it disagrees, so silence alone could also mean that
        // Python failed to start or stopped early. The exit status of 0 rules that out before the
        // empty output is taken as agreement.
        EXPECT_EQ(pclose(p), 0);
    } else {
        ADD_FAILURE() << "python3 did not run";
    }
    EXPECT_EQ(disagreed, "");
    // A NaN amount comes back as NaN. It is unequal to itself, so it needs isnan and cannot stand
    // in the table above.
    EXPECT_TRUE(std::isnan(CInvoiceChecks::RoundAmount(&nan, false)));
}

// The supported rows are also run through the C library's printf.
TEST(AmountFormats, FormatDouble) {
    const struct {
        double value;
        const wchar_t* format;
        const char* expected;
        // Marks the rows that may go to printf. A row such as "%.2f %.2f" names more arguments
        // than the single one passed, which is undefined behaviour in printf, so its text is
        // compared with the literal expectation alone.
        bool printfPeer;
    } cases[] = {
        {3949.75, L"%.2f", "3949.75", true},
        {0.125, L"%.2f", "0.13", true},   // a half cent goes away from zero
        {-0.125, L"%.2f", "-0.13", true},
        {2.5, L"%.0f", "3", true},
        {1.0005, L"%.3f", "1.001", true},
        {0.0, L"%.2f", "0.00", true},
        {-0.001, L"%.2f", "-0.00", true},
        {12.5, L"%010.2f", "0000012.50", true},
        {-12.5, L"%010.2f", "-000012.50", true},
        {3.14159, L"Wert: %.3f CHF", "Wert: 3.142 CHF", true},
        {2.0, L"%+.1f", "+2.0", true},
        {2.0, L"% .1f", " 2.0", true},
        {2.0, L"%-8.1f|", "2.0     |", true},
        {2.0, L"%8.1f", "     2.0", true},
        {50.0, L"%5.1f%%", " 50.0%", true},
        {1234.5, L"%e", "1.234500e+03", true},
        {1234.5, L"%.3E", "1.235E+03", true},
        {0.0001, L"%g", "0.0001001", true},
        {1234567.0, L"%G", "1.23457E+06", true},
        {1234.5, L"%lf", "1234.500000", true},
        {1e20, L"%.2f", "100000000000000000000.00", true},
        {std::numeric_limits<double>::infinity(), L"%08.2f", "     inf", true},
        // directives that a number does not fill are copied
        {1.0, L"%.2f %.2f", "1.00 %.2f", false},
        {1.0, L"%s", "%s", false},
        {1.0, L"%d", "%d", false},
        {1.0, L"%*.2f", "%*.2f", false},
        {1.0, L"%#.0f", "%#.0f", false},
        {1.0, L"%.2", "%.2", false},
    };
    for (const auto& c : cases) {
        const std::wstring text = CInvoiceChecks::FormatDouble(&c.value, c.format);
        EXPECT_EQ(Narrow(text), c.expected) << Narrow(c.format) << " " << c.value;
        if (c.printfPeer) {
            char buf[256];
            // printf rounds an exact binary half to the even digit and would print 0.125 as "0.12"
            // and 2.5 as "3" minus one, that is "2". Moving the value 1e-7 away from zero first
            // turns 0.125 into 0.1250001 and gives "0.13". FormatDouble shows the same offset in
            // its own output: 0.0001 under "%g" reads "0.0001001".
            const double adjusted = c.value + (c.value < 0 ? -1e-7 : 1e-7);
            std::snprintf(buf, sizeof buf, Narrow(c.format).c_str(), adjusted);
            EXPECT_EQ(Narrow(text), buf) << Narrow(c.format) << " " << c.value;
        }
    }
}

TEST(AmountFormats, FormatLong) {
    const struct {
        // As with the doubles, a fitting directive is filled and the text around it is kept, while
        // "%f" and "%x" are copied unchanged. An empty result is legitimate: a precision of 0
        // prints no digit for the value 0.
        LONG value;
        const wchar_t* format;
        const char* expected;
        bool printfPeer;
    } cases[] = {
        {42, L"%d", "42", true},
        {-7, L"%05d", "-0007", true},
        {INT32_MIN, L"%d", "-2147483648", true},
        {INT32_MAX, L"%i", "2147483647", true},
        {5, L"Nr. %d.", "Nr. 5.", true},
        {0, L"%.0d", "", true},
        {7, L"%.3d", "007", true},
        {7, L"%06.3d", "   007", true},  // a precision turns the zero flag off
        {3, L"%+d", "+3", true},
        {12, L"%-4d|", "12  |", true},
        {12, L"%4d", "  12", true},
        {100, L"%d%%", "100%", true},
        {1, L"%f", "%f", false},
        {1, L"%x", "%x", false},
    };
    for (const auto& c : cases) {
        const std::wstring text = CInvoiceChecks::FormatLong(&c.value, c.format);
        EXPECT_EQ(Narrow(text), c.expected) << Narrow(c.format) << " " << c.value;
        if (c.printfPeer) {
            char buf[256];
            // The cast gives the variable argument list the int that "%d" reads, whatever type
            // LONG stands for on the platform.
            std::snprintf(buf, sizeof buf, Narrow(c.format).c_str(), int(c.value));
            EXPECT_EQ(Narrow(text), buf) << Narrow(c.format);
        }
    }
    // An enumeration field can be passed as it is.
    enum Language : int32_t { enGerman = 1 };
    // The enumeration has int32_t as its underlying type, so the pointer leads to a full 32-bit
    // value; the text "1" shows that it is read as that number.
    const Language language = enGerman;
    EXPECT_EQ(CInvoiceChecks::FormatLong(&language, L"%d"), L"1");
}

TEST(AmountFormats, FormatDate) {
    const struct {
        // Days are counted from 30 December 1899, so 45000 is 15 March 2023 and the fraction .5 is
        // noon. Below zero the whole part counts backwards but the fraction still runs forwards
        // through the day: -1.25 is 29 December at 06:00. A value as small as 5e-8, about four
        // thousandths of a second, counts as no date, which is why midnight of day 0 has no text.
        DATE date;
        bool withTime, twoDigitYear;
        const wchar_t* expected;
    } cases[] = {
        {0.0, false, false, L""},  // no date set
        {0.0, true, false, L""},
        {5e-8, true, true, L""},
        {45000.0, false, false, L"15.03.2023"},
        {45000.5, true, false, L"15.03.2023 12:00:00"},
        {45000.0, false, true, L"15.03.23"},
        {45000.5, true, true, L"15.03.23 12:00:00"},
        {44927.0, false, false, L"01.01.2023"},
        {-1.25, true, false, L"29.12.1899 06:00:00"},
        {2958466.0, false, false, L""},  // 1 January 10000: the conversion refuses
    };
    for (const auto& c : cases)
        EXPECT_EQ(CInvoiceChecks::FormatDate(&c.date, c.withTime, c.twoDigitYear), c.expected)
            << c.date << " time " << c.withTime << " two-digit " << c.twoDigitYear;
}

// ---------------------------------------------------------------- identifiers for display

TEST(IdentifierFormats, FormatSSN) {
    const CInvoiceChecks checks;
    const struct {
        // Blanks are dropped before grouping. Thirteen digits are cut 3-4-4-2 and eleven digits
        // 3-2-3-3; five digits get one dot behind the third, and so do ten. A leading zero or a
        // hyphen makes the method return the input unchanged, so a caller cannot take the result
        // as proof of a well-formed number.
        const wchar_t* number;
        const wchar_t* expected;
    } cases[] = {
        {L"7561234567897", L"756.1234.5678.97"},
        {L"756 1234 5678 97", L"756.1234.5678.97"},
        {L"12345678901", L"123.45.678.901"},
        {L"12345", L"123.45"},
        {L"1234567890", L"123.4567890"},
        {L"01234567890", L"01234567890"},  // refused: returned as given
        {L"12-3", L"12-3"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(checks.FormatSSN(c.number), c.expected) << Narrow(c.number);
}

TEST(IdentifierFormats, FormatVATNumber) {
    const struct {
        // Zero and positive modes give the dotted form with a suffix: 2 is TVA, 3 is IVA, the
        // others tested are MWST. Mode -10 gives bare digits, while -1 and -2 put CHE in front.
        // For eight digits the check value comes from the weights 5, 4, 3, 2, 7, 6, 5, 4: 12345678
        // sums to 168, 168 mod 11 is 3, and 11 - 3 is 8. For 10000016 the sum 34 leaves 1, hence
        // the two-digit value 10.
        LONG mode;
        const wchar_t* number;
        const wchar_t* expected;
    } cases[] = {
        {1, L"CHE-123.456.789", L"CHE-123.456.789 MWST"},
        {2, L"CHE-123.456.789", L"CHE-123.456.789 TVA"},
        {3, L"CHE-123.456.789", L"CHE-123.456.789 IVA"},
        {4, L"CHE-123.456.789", L"CHE-123.456.789 MWST"},
        {0, L"CHE-123.456.789", L"CHE-123.456.789 MWST"},
        {-1, L"CHE-123.456.789", L"CHE123456789"},
        {-10, L"CHE-123.456.789", L"123456789"},
        {-2, L"123456789", L"CHE123456789"},
        {1, L"12345678", L"CHE-123.456.788 MWST"},  // eight digits get their check value
        {-1, L"12345678", L"CHE123456788"},
        {1, L"123456", L"123.456"},
        {-1, L"123456", L"123456"},
        {1, L"1234567", L""},
        {1, L"1234567890", L""},
        {1, L"", L""},
        {1, L"CHE", L""},
        // check value 10 gives ten characters
        {1, L"10000016", L"100.610"},
        {-1, L"10000016", L"1000001610"},
        {-10, L"10000016", L"1000001610"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CInvoiceChecks::FormatVATNumber(&c.mode, c.number), c.expected)
            << "mode " << c.mode << " " << Narrow(c.number);
}

// ---------------------------------------------------------------- payment slips

struct CodingLineCase {
    // The type selects the layout of the first block. Type 0 carries the amount, types 1 and 4 to
    // 7 have the fixed "042", type 2 puts the amount in angle brackets, and type 3 starts directly
    // with the reference.
    LONG type;
    double amount;
    // Replaces the leading "01" of a type 0 line; an empty text keeps "01". The check digit covers
    // the code, so for 3949.75 it changes from 3 to 1 when the code becomes "21". Type 3 gives the
    // same line with and without a code.
    const wchar_t* typeCode;
    // In a type 0 line the amount is ten digits of cents: "01", "0000394975" and the check digit 3
    // form the first block. Behind it follow the reference, "+ " and the participant number.
    const wchar_t* expected;
};
const CodingLineCase kCodingLines[] = {
    {0, 3949.75, L"", L"0100003949753>210000000003139471430009017+ 010001628>"},
    {0, 3949.75, L"21", L"2100003949751>210000000003139471430009017+ 010001628>"},
    {0, 0.0, L"", L"0100000000005>210000000003139471430009017+ 010001628>"},
    {1, 3949.75, L"", L"042>210000000003139471430009017+ 010001628>"},
    {4, 3949.75, L"", L"042>210000000003139471430009017+ 010001628>"},
    {5, 3949.75, L"", L"042>210000000003139471430009017+ 010001628>"},
    {6, 3949.75, L"", L"042>210000000003139471430009017+ 010001628>"},
    {7, 3949.75, L"", L"042>210000000003139471430009017+ 010001628>"},
    {2, 3949.75, L"", L"<010001000394975> 210000000003139471430009017+ 010001628>"},
    {3, 3949.75, L"", L"210000000003139471430009017+ 010001628>"},
    {3, 3949.75, L"01", L"210000000003139471430009017+ 010001628>"},
};

TEST(SlipFormats, BuildESRCodingLine) {
    CInvoiceChecks checks;
    for (const auto& c : kCodingLines) {
        // The old text in the line shows that the builder replaces its output and does not append
        // to it.
        std::wstring line = L"previous", copy;
        EXPECT_TRUE(checks.BuildESRCodingLine(&c.type, &c.amount, kReference27, kParticipant,
                                              c.typeCode, line, copy));
        EXPECT_EQ(line, c.expected) << "type " << c.type << " code " << Narrow(c.typeCode);
        EXPECT_EQ(copy, kReference27);
    }
    // A negative amount gives an empty line, for every type.
    for (LONG type : {0, 1, 2, 3, 4, 5, 6, 7}) {
        // A negative amount is not reported as an error: the result is still true and the
        // reference copy is still filled. A caller recognises the case by the empty line, even for
        // types whose line shows no amount.
        const double amount = -1.0;
        std::wstring line = L"previous", copy;
        EXPECT_TRUE(checks.BuildESRCodingLine(&type, &amount, kReference27, kParticipant, L"",
                                              line, copy));
        EXPECT_EQ(line, L"") << "type " << type;
        EXPECT_EQ(copy, kReference27);
    }
}

// The way a slip record is finished: its own reference is both the input and
// the reference copy.
TEST(SlipFormats, CodingLineIntoTheRecordThatHoldsTheReference) {
    CInvoiceChecks checks;
    enum EsrType : int32_t { en9to16or27 = 0 };
    const EsrType type = en9to16or27;
    const double amount = 3949.75;
    std::wstring reference = kReference27, participant = kParticipant, line;
    // The same string is passed as input and as output copy. A builder that cleared or wrote the
    // copy before it had read the reference would lose the reference block, so the order of its
    // reads and writes matters.
    EXPECT_TRUE(checks.BuildESRCodingLine(&type, &amount, reference, participant, L"", line, reference));
    EXPECT_EQ(reference, kReference27);
    EXPECT_EQ(line, kCodingLines[0].expected);
}

TEST(SlipFormats, BuildESRRedCodingLine) {
    CInvoiceChecks checks;
    const struct {
        // When false, both lines show just the post account, and any IBAN, clearing number,
        // account or reference is ignored. When true, the first line carries reference, account
        // and clearing number, and the post account moves to the second line.
        bool toBank;
        // The first block is ten digits of reference, sixteen of account and a check digit:
        // 0001234567, 0000001234567890, 4. The second is 07, the clearing number, a digit over
        // that number and one over the whole block: 07, 00762, 4, 7. An empty clearing number or
        // account is taken from the IBAN, but a clearing number that is given wins, as 8390 does.
        const wchar_t *postAccount, *iban, *clearing, *account, *reference;
        const wchar_t *line1, *line2;
    } cases[] = {
        {false, L"01-12345-6", L"", L"", L"", L"", L"010123456>", L"010123456>"},
        {false, L"01-12345-6", kIban, L"00762", L"123", kRedReference, L"010123456>", L"010123456>"},
        {true, L"30-38151-2", L"", L"00762", L"1234567890", kRedReference,
         L"000123456700000012345678904+ 070076247>", L"300381512>"},
        {true, L"01-12345-6", kIban, L"", L"", kRedReference,
         L"000123456700000116238529572+ 070076247>", L"010123456>"},
        // a longer reference keeps its last ten characters, a longer account stays
        // whole, a short clearing number has its digit over what it holds
        {true, L"01-12345-6", L"", L"762", L"12345678901234567", L"123456789012",
         L"3456789012123456789012345676+ 0776248>", L"010123456>"},
        {true, L"01-12345-6", kIban, L"8390", L"", L"",
         L"000000000000000116238529579+ 07839099>", L"010123456>"},
        // the digits of the account fill the template from the right
        {false, L"01-162-8", L"", L"", L"", L"", L"010001628>", L"010001628>"},
        {false, L"01-1234567890-1", L"", L"", L"", L"", L"015678901>", L"015678901>"},
    };
    for (const auto& c : cases) {
        std::wstring line1 = L"previous", line2 = L"previous";
        EXPECT_TRUE(checks.BuildESRRedCodingLine(c.toBank, c.postAccount, c.iban, c.clearing,
                                                 c.account, c.reference, line1, line2));
        EXPECT_EQ(line1, c.line1) << Narrow(c.postAccount) << " " << Narrow(c.reference);
        EXPECT_EQ(line2, c.line2) << Narrow(c.postAccount);
    }
}

// A common object that hands caught exceptions on, as the writers expect them.
struct Recording : CInvoiceChecks {
    std::string caught;
    // Must be called from inside a catch block: the bare throw raises the exception being handled
    // again so that its type can be told apart, and without one it would end the program.
    void RecordException(const char* file, int line) override {
        // Allocation has to work again before anything else here, because the string made from the
        // file name and a failing check's message both need memory.
        failAllocation = false;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            caught = "bad_alloc";
        } catch (...) {
            caught = "other";
        }
        EXPECT_NE(std::string(file).find("invoiceformats"), std::string::npos);
        EXPECT_GT(line, 0);
    }
};

TEST(SlipFormats, BuildersAnswerFalseOnAnException) {
    const LONG type = 0;
    const double amount = 3949.75;
    // The arguments are ready-made strings, built while allocation still works. Passing the
    // literals directly would allocate in the test itself, and the exception would fly past the
    // builder's own handling.
    const std::wstring reference = kReference27, participant = kParticipant;
    const std::wstring postAccount = L"01-12345-6", iban = kIban, empty;
    std::wstring line1, line2;
    Recording checks;
    failAllocation = true;
    const bool esr = checks.BuildESRCodingLine(&type, &amount, reference, participant, empty, line1, line2);
    // Cleared here as well as in RecordException, since a builder that never reports an exception
    // would otherwise leave the flag set for the checks below.
    failAllocation = false;
    EXPECT_FALSE(esr);
    EXPECT_EQ(checks.caught, "bad_alloc");

    // Without this, the text left by the first builder would satisfy the check on the second.
    checks.caught.clear();
    failAllocation = true;
    const bool red = checks.BuildESRRedCodingLine(true, postAccount, iban, empty, empty, reference, line1, line2);
    failAllocation = false;
    EXPECT_FALSE(red);
    EXPECT_EQ(checks.caught, "bad_alloc");
}

TEST(SlipFormats, IbanAndReferenceBlocks) {
    const struct {
        bool reference;  // FormatReference, else FormatIBAN
        const wchar_t* input;
        // An IBAN gets a blank behind each full group of four, so 20 characters end in a blank and
        // 21 end in the single last one. Numeric references are grouped in fives from the right
        // and have no blank at the end: 16 digits become 1, 5, 5, 5. References starting with RF
        // follow the IBAN's pattern. Blanks in the input are dropped and letters become capitals.
        const wchar_t* expected;
    } cases[] = {
        {false, L"ch93 0076 2011 6238 5295 7", L"CH93 0076 2011 6238 5295 7"},
        {false, kIban, L"CH93 0076 2011 6238 5295 7"},
        {false, L"CH930076201162385295", L"CH93 0076 2011 6238 5295 "},  // 20 characters
        {false, L"CH9", L"CH9"},
        {false, L"", L""},
        {true, kReference27, L"21 00000 00003 13947 14300 09017"},
        {true, L"21 00000 00003 13947 14300 09017", L"21 00000 00003 13947 14300 09017"},
        {true, L"1234567890", L"12345 67890"},
        {true, L"3139471430009343", L"3 13947 14300 09343"},
        {true, L"RF49N73GBST73AKL38ZX", L"RF49 N73G BST7 3AKL 38ZX "},
        {true, L"rf18539007547034", L"RF18 5390 0754 7034 "},
        {true, L"RF18 5390 0754 7034", L"RF18 5390 0754 7034 "},
        {true, L"", L""},
    };
    for (const auto& c : cases) {
        const std::wstring out = c.reference ? CInvoiceChecks::FormatReference(c.input)
                                             : CInvoiceChecks::FormatIBAN(c.input);
        EXPECT_EQ(out, c.expected) << Narrow(c.input);
    }
}

TEST(SlipFormats, SplitReferenceBlocks) {
    const struct {
        // Texts of 19 and 20 characters stay whole in the first part; those of 25 and 32 are cut
        // behind their third block. The blank at the cut disappears, while a blank at the very end
        // is kept.
        const wchar_t* formatted;
        const wchar_t *first, *second;
    } cases[] = {
        {L"21 00000 00003 13947 14300 09017", L"21 00000 00003", L"13947 14300 09017"},
        {L"RF18 5390 0754 7034 ", L"RF18 5390 0754 7034 ", L""},  // 20 characters
        {L"RF49 N73G BST7 3AKL 38ZX ", L"RF49 N73G BST7", L"3AKL 38ZX "},
        {L"3 13947 14300 09343", L"3 13947 14300 09343", L""},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring first = L"previous", second = L"previous";
        CInvoiceChecks::SplitReferenceBlocks(c.formatted, first, second);
        EXPECT_EQ(first, c.first) << Narrow(c.formatted);
        EXPECT_EQ(second, c.second) << Narrow(c.formatted);
        // The formatted text may also be the first output.
        std::wstring inPlace = c.formatted;
        // Here the input is overwritten by the first part, so the second part has to be taken from
        // the text before that happens.
        CInvoiceChecks::SplitReferenceBlocks(inPlace, inPlace, second);
        EXPECT_EQ(inPlace, c.first);
        EXPECT_EQ(second, c.second);
    }
}

TEST(SlipFormats, PeerAgreesWithEveryIdentifier) {
    // Each row names the kind of number, the text and the verdict expected from the peer. The
    // negative rows show that it really checks: the IBAN has 20 characters instead of 21, and
    // 1234567890 would need the check digit 4 where it has 0.
    std::vector<PeerRow> rows = {
        {"iban", kIban, true},
        {"iban", L"ch93 0076 2011 6238 5295 7", true},
        {"iban", L"CH930076201162385295", false},
        {"esr", kReference27, true},
        {"esr", kParticipant, true},
        {"esr", L"3139471430009343", true},
        {"esr", L"1234567890", false},
        {"esr", kRedReference, false},  // a red-slip reference has no check digit
        {"rf", L"rf18539007547034", true},
        {"rf", L"RF18 5390 0754 7034", true},
        {"rf", L"RF49N73GBST73AKL38ZX", true},
    };
    // The block before the first ">" of the ESR lines ends with its check digit.
    for (const auto& c : kCodingLines) {
        // For type 0 this cuts out "0100003949753", for type 1 "042". The type has to be tested
        // because a type 3 line also contains ">", but there it stands at the end, behind
        // reference and participant number. The bracketed block of type 2 is not a bare number the
        // peer could judge.
        const std::wstring line = c.expected;
        if ((c.type == 0 || c.type == 1) && line.find(L'>') != std::wstring::npos)
            rows.push_back({"esr", line.substr(0, line.find(L'>')), true});
    }
    ExpectPeerAgrees(rows);
}

}  // namespace
