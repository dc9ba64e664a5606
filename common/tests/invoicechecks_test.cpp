// Identifier checks and check digits of the common object.
//
// Every IBAN, QR-IBAN, ESR reference, creditor reference and check value used
// here is also judged by python-stdnum (stdnum.iban, stdnum.ch.esr,
// stdnum.iso11649, stdnum.ch.uid) in one peer run, so that a wrong vector is
// caught by an implementation other than ours.

#include <rechnova/invoicechecks.h>

#include "stdnum_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stdnum_peer::ExpectPeerAgrees;
using stdnum_peer::Narrow;
using stdnum_peer::PeerRow;
using stdnum_peer::Verdict;

// ---------------------------------------------------------------- tables

struct Mod10Case {
    const wchar_t* text;
    LONG first, last;  // last -1: the whole text
    LONG expected;
    bool digitsOnly;  // the peer can compute it
};
const Mod10Case kMod10[] = {
    {L"00000000000000000000012345", 0, -1, 7, true},
    {L"12345678", 0, -1, 6, true},
    {L"21000000000313947143000901", 0, -1, 7, true},
    {L"010000394975", 0, -1, 3, true},  // amount block of a coding line
    {L"04", 0, -1, 2, true},
    {L"0+ 3", 0, -1, 4, false},  // "+" with carry 0 and the blank are passed over ...
    {L"03", 0, -1, 4, true},
    {L"12+ 3", 0, -1, 1, false},  // ... but after "12" the carry is 9 and "+" takes part
    {L"123", 0, -1, 6, true},
    {L">", 0, -1, 2, false},         // characters above "9" take part with their value
    {L"A", 0, -1, 9, false},
    {L"\u00E93", 0, -1, 4, false},   // a byte above 0x7F is negative and passed over
    {L"xx12345678yy", 2, 9, 6, false},  // a range inside the text
    {L"12345678", -5, 100, 6, false},   // indexes outside the text take no part
    {L"12345678", 5, 2, 0, false},      // an empty range
    {L"", 0, -1, 0, false},
};

struct Mod11Case {
    const wchar_t* text;
    LONG first, last;
    LONG weight;
    LONG expected;
    bool uidPeer;  // eight digits with the starting weight 4: the UID check value
};
const Mod11Case kMod11[] = {
    {L"12345678", 0, 7, 2, 5, false},
    {L"12345678", 0, 7, 4, 8, true},
    {L"10000016", 0, 7, 4, 10, true},  // 10 is a possible answer
    {L"12345679", 0, 7, 4, 4, true},
    {L"1-234 567.8", 0, 10, 4, 8, false},  // non-digits are skipped
    {L"0000", 0, 3, 2, 0, false},          // a sum divisible by 11 gives 0
    {L"xx12345678", 2, 50, 2, 5, false},
};

struct IdCase {
    const char* kind;  // iban, qriban or esr
    const wchar_t* text;
    bool valid;
};
const IdCase kIdentifiers[] = {
    {"iban", L"CH68 1234 5678 9012 3456 7", true},
    {"iban", L"ch68 1234 5678 9012 3456 7", true},
    {"iban", L"LI8112345678901234567", true},
    {"iban", L"CH9300762011623852957", true},
    {"iban", L"CH69 1234 5678 9012 3456 7", false},
    {"iban", L"CI6512345678901234567", false},     // modulo 97 is 1, but not CH or LI
    {"iban", L"DE89370400440532013000", false},    // a valid IBAN of another country
    {"iban", L"CH930076201162385295", false},      // 20 characters
    {"iban", L"CH68123456789012345.7", false},     // only letters and digits
    {"qriban", L"CH5730000123456789012", true},
    {"qriban", L"CH44 3199 9123 0008 8901 2", true},
    {"qriban", L"CH6812345678901234567", false},
    {"qriban", L"CH9300762011623852957", false},
    {"esr", L"210000000003139471430009017", true},
    {"esr", L"210000000003139471430009016", false},
    {"esr", L"3139471430009343", true},
    {"esr", L"010001628", true},    // participant number 01-162-8
    {"esr", L"010012345", false},   // 01-1234-5 with a wrong check digit
    {"esr", L"12347", true},
    {"esr", L"12345", false},
    {"esr", L"", false},
};

bool OurVerdict(const IdCase& c) {
    const std::string kind = c.kind;
    if (kind == "iban") return CInvoiceChecks::CheckIBAN(c.text);
    if (kind == "qriban") return CInvoiceChecks::IsQRIBAN(c.text);
    return CInvoiceChecks::IsCheckDigitValid(c.text);
}

struct EsrRefCase {
    LONG type;
    const wchar_t* reference;
    bool accepted;
    const wchar_t* after;  // the reference after the check
    const char* peerKind;  // esr or rf: judges `after` when accepted, else the input
};
const EsrRefCase kEsrReferences[] = {
    // 16- or 27-digit system
    {0, L"12345678901234567890123456", true, L"123456789012345678901234567", "esr"},
    {0, L"210000000003139471430009017", true, L"210000000003139471430009017", "esr"},
    {0, L"210000000003139471430009016", false, L"210000000003139471430009016", "esr"},
    {0, L"1234567890123456789012345", false, L"1234567890123456789012345", "esr"},
    {1, L"3139471430009343", true, L"3139471430009343", "esr"},
    {1, L"313947143000934", true, L"3139471430009343", "esr"},
    {9, L"313947143000934", true, L"3139471430009343", "esr"},  // values above 7 as well
    // old 15-digit slips: no check
    {2, L"12347", true, L"12347", "esr"},
    {3, L"3139471430009343", true, L"3139471430009343", "esr"},
    // red slip and QR bill: 27 digits only
    {4, L"21000000000313947143000901", true, L"210000000003139471430009017", "esr"},
    {5, L"210000000003139471430009017", true, L"210000000003139471430009017", "esr"},
    {5, L"210000000003139471430009016", false, L"210000000003139471430009016", "esr"},
    {6, L"313947143000934", false, L"313947143000934", "esr"},  // type 0 would complete it
    {6, L"", false, L"", "esr"},
    // red QR slip: creditor references by their length and ISO 11649 check digits
    {7, L"RF18539007547034", true, L"RF18539007547034", "rf"},
    {7, L"RF17539007547034", false, L"RF17539007547034", "rf"},  // wrong check digits
    {7, L"RF18 5390 0754 7034", true, L"RF18 5390 0754 7034", "rf"},  // blanks stay
    {7, L"RF49N73GBST73AKL38ZX", true, L"RF49N73GBST73AKL38ZX", "rf"},
    {7, L"RF49N73GBST73AKL38ZY", false, L"RF49N73GBST73AKL38ZY", "rf"},
    {7, L"RF712348231", true, L"RF712348231", "rf"},
    {7, L"RF040", true, L"RF040", "rf"},  // the shortest
    {7, L"RF04", false, L"RF04", "rf"},
    {7, L"RF08 B370 0321", true, L"RF08 B370 0321", "rf"},
    {7, L"RFA8FN3DD938494", false, L"RFA8FN3DD938494", "rf"},  // a letter among the check digits
    {7, L"RF185390075470341234567890", false, L"RF185390075470341234567890", "rf"},  // 26
    {7, L"RF1", false, L"RF1", "rf"},
    {7, L"12347", true, L"12347", "esr"},
    {7, L"12345678901234567890123458", true, L"12345678901234567890123458", "esr"},  // no digit appended
};

// ---------------------------------------------------------------- tests

TEST(CheckDigits, Modulo10Recursive) {
    for (const auto& c : kMod10) {
        const std::wstring text = c.text;
        const LONG last = c.last < 0 ? LONG(text.size()) - 1 : c.last;
        EXPECT_EQ(CInvoiceChecks::Modulo10Recursive(c.first, last, text), c.expected)
            << Narrow(text) << " [" << c.first << ", " << last << "]";
    }
    // The single-byte overload agrees.
    EXPECT_EQ(CInvoiceChecks::Modulo10Recursive(0, 4, std::string("12+ 3")), 1);
    EXPECT_EQ(CInvoiceChecks::Modulo10Recursive(0, 1, std::string("\xE9" "3")), 4);
}

TEST(CheckDigits, Modulo11) {
    for (const auto& c : kMod11)
        EXPECT_EQ(CInvoiceChecks::Modulo11(c.first, c.last, c.text, c.weight), c.expected)
            << Narrow(c.text) << " weight " << c.weight;
}

TEST(CheckDigits, IdentifiersAgainstTheirRules) {
    for (const auto& c : kIdentifiers)
        EXPECT_EQ(OurVerdict(c), c.valid) << c.kind << " \"" << Narrow(c.text) << "\"";
}

TEST(CheckDigits, EsrReferenceBySlipType) {
    for (const auto& c : kEsrReferences) {
        std::wstring reference = c.reference;
        EXPECT_EQ(CInvoiceChecks::CheckESRReference(c.type, reference), c.accepted)
            << "type " << c.type << " \"" << Narrow(c.reference) << "\"";
        EXPECT_EQ(reference, c.after) << "type " << c.type;
    }
}

TEST(CheckDigits, PeerAgreesWithEveryVector) {
    std::vector<PeerRow> rows;
    for (const auto& c : kMod10)
        if (c.digitsOnly) rows.push_back({"esrcheck", c.text, std::to_string(c.expected)});
    for (const auto& c : kMod11)
        if (c.uidPeer) rows.push_back({"uidcheck", c.text, std::to_string(c.expected)});
    for (const auto& c : kIdentifiers) rows.push_back({c.kind, c.text, Verdict(c.valid)});
    for (const auto& c : kEsrReferences)
        rows.push_back({c.peerKind, c.accepted ? c.after : c.reference, Verdict(c.accepted)});
    ExpectPeerAgrees(rows);
}

TEST(IdentifierChecks, Gln) {
    const struct {
        const wchar_t* text;
        bool valid;
    } cases[] = {
        {L"7600000000000", true},  {L"2000000000000", true}, {L"2100000000000", true},
        {L"2200000000000", true},  {L"2300000000000", true},
        {L"7601000000001", true},   // the GLN check digit is not tested
        {L"7500000000000", false}, {L"2400000000000", false},
        {L"760000000000", false},   // 12 characters
        {L"76000000000000", false}, // 14 characters
        {L"76000000000AB", false},  {L"76 0000000000", false}, {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CInvoiceChecks::CheckEAN(c.text), c.valid) << Narrow(c.text);
}

enum class Check { ZSR, ShortDigits, SSN, SSNStrict, DigitCount };

struct NormalisingCase {
    Check check;
    const wchar_t* input;
    bool accepted;
    const wchar_t* output;  // on refusal the input itself
};
const NormalisingCase kNormalising[] = {
    {Check::ZSR, L"a 123.456", true, L"A123456"},
    {Check::ZSR, L"Z-999 999", true, L"Z999999"},
    {Check::ZSR, L"123456A", false, L"123456A"},   // a digit before the letter
    {Check::ZSR, L"AB12345", false, L"AB12345"},   // a second letter
    {Check::ZSR, L"A1234567", false, L"A1234567"}, // a seventh digit
    {Check::ZSR, L"A12345", false, L"A12345"},
    {Check::ZSR, L"A123456B", false, L"A123456B"},
    {Check::ZSR, L"", false, L""},
    {Check::ShortDigits, L"12-34", true, L"1234"},
    {Check::ShortDigits, L"1234567", true, L"1234567"},
    {Check::ShortDigits, L"12345678", true, L"1234567"},  // digits after the seventh are not kept
    {Check::ShortDigits, L"abc", false, L"abc"},
    {Check::ShortDigits, L"", false, L""},
    {Check::SSN, L"756.1234.5678.97", true, L"7561234567897"},
    {Check::SSNStrict, L"756.1234.5678.97", true, L"7561234567897"},
    {Check::SSNStrict, L"438 1234 5678 90", true, L"4381234567890"},
    {Check::SSN, L"123.4567.8901.23", false, L"123.4567.8901.23"},  // 13 digits need 756 or 438
    {Check::SSN, L"12345", true, L"12345"},
    {Check::SSNStrict, L"12345", false, L"12345"},
    {Check::SSN, L"123", false, L"123"},
    {Check::SSN, L"123.45.678.901", true, L"12345678901"},
    {Check::SSNStrict, L"123.45.678.901", false, L"123.45.678.901"},
    {Check::SSN, L"01234567890", false, L"01234567890"},  // 11 digits must not begin with 0
    {Check::SSN, L"123456789012", false, L"123456789012"},
    {Check::DigitCount, L"123-456", true, L"123456"},
    {Check::DigitCount, L"1234567", false, L"1234567"},
    {Check::DigitCount, L"123 456 789", true, L"123456789"},
    {Check::DigitCount, L"12345.67890", true, L"1234567890"},
    {Check::DigitCount, L"1234567890123-4", true, L"12345678901234"},
    {Check::DigitCount, L"1234567890123", false, L"1234567890123"},
};

bool RunCheck(CInvoiceChecks& checks, Check check, const std::wstring& input, std::wstring& output) {
    switch (check) {
    case Check::ZSR: return checks.CheckZSR(input, output);
    case Check::ShortDigits: return checks.CheckShortDigits(input, output);
    case Check::SSN: return checks.CheckSSN(input, output, false);
    case Check::SSNStrict: return checks.CheckSSN(input, output, true);
    case Check::DigitCount: return CInvoiceChecks::CheckDigitCount(input, output);
    }
    return false;
}

TEST(IdentifierChecks, NormalisingChecksWriteTheirOutput) {
    CInvoiceChecks checks;
    for (const auto& c : kNormalising) {
        std::wstring output = L"previous";
        EXPECT_EQ(RunCheck(checks, c.check, c.input, output), c.accepted) << Narrow(c.input);
        EXPECT_EQ(output, c.output) << Narrow(c.input);
        // The same string may be both input and output.
        std::wstring inPlace = c.input;
        EXPECT_EQ(RunCheck(checks, c.check, inPlace, inPlace), c.accepted) << Narrow(c.input);
        EXPECT_EQ(inPlace, c.output) << Narrow(c.input) << " in place";
    }
}

// A common object whose check switches are off.
struct SwitchedOff : CInvoiceChecks {
    SwitchedOff() { bCheckZSR = bCheckSSN = bCheckShortDigits = false; }
};

TEST(IdentifierChecks, SwitchedOffChecksAcceptAndLeaveTheOutput) {
    SwitchedOff checks;
    for (const auto& c : kNormalising) {
        std::wstring output = L"previous";
        const bool answer = RunCheck(checks, c.check, c.input, output);
        if (c.check == Check::DigitCount) {  // has no switch
            EXPECT_EQ(answer, c.accepted) << Narrow(c.input);
            EXPECT_EQ(output, c.output) << Narrow(c.input);
        } else {
            EXPECT_TRUE(answer) << Narrow(c.input);
            EXPECT_EQ(output, L"previous") << Narrow(c.input);
        }
    }
}

}  // namespace
