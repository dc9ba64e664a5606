// QR-bill payloads: the public worked payloads and the vectors of the invoice
// data built byte for byte, house-number splitting, version choice and the
// amount rule shared by payload and print.
#include "print/symbols/qrbill.h"
#include "print/tests/printtest.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>

namespace {

using namespace rechnova::print;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
    return out;
}

std::vector<std::string> Lines(const std::string& payload) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(payload);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// An address at the street, zip, city and country.
QrAddress Postal(std::wstring street, std::wstring zip, std::wstring city, std::wstring country) {
    QrAddress a;
    a.street = std::move(street);
    a.zip = std::move(zip);
    a.city = std::move(city);
    a.countryCode = std::move(country);
    return a;
}

QrAddress Company(std::wstring name, std::wstring street, std::wstring zip, std::wstring city,
                  std::wstring country = L"CH") {
    QrAddress a = Postal(std::move(street), std::move(zip), std::move(city), std::move(country));
    a.isCompany = true;
    a.companyName = std::move(name);
    return a;
}

QrAddress Person(std::wstring first, std::wstring last, std::wstring street, std::wstring zip, std::wstring city,
                 std::wstring country = L"CH") {
    QrAddress a = Postal(std::move(street), std::move(zip), std::move(city), std::move(country));
    a.firstName = std::move(first);
    a.lastName = std::move(last);
    return a;
}

QrBillData Bill(int32_t type, std::wstring iban, std::wstring reference, std::wstring note, std::wstring remarks,
                QrAddress creditor, QrAddress debtor, double amount) {
    QrBillData d;
    d.esrType = type;
    d.iban = std::move(iban);
    d.referenceNumber = std::move(reference);
    d.customerNote = std::move(note);
    d.remarks = std::move(remarks);
    d.creditor = std::move(creditor);
    d.debtor = std::move(debtor);
    d.amountDue = amount;
    return d;
}

const QrAddress kSchneider = Company(L"Robert Schneider AG", L"Rue du Lac 1268", L"2501", L"Biel");
const QrAddress kRutschmann =
    Person(L"Pia-Maria", L"Rutschmann-Schnyder", L"Grosse Marktgasse 28", L"9400", L"Rorschach");
// A combined debtor address (type K) of the public examples in the
// structured form that this payload always writes.
const std::map<int, std::string> kStructuredRutschmann = {
    {21, "S"}, {23, "Grosse Marktgasse"}, {24, "28"}, {25, "9400"}, {26, "Rorschach"}};

struct WorkedPayload {
    const char* file;
    QrBillData data;
    // Lines (1-based) where the public payload uses what this payload does not
    // build: a combined address or no debtor at all. Lines after 31 (billing
    // information, alternative schemes) are not built either.
    std::map<int, std::string> differences;
};

std::string ReferenceDir() { return RECHNOVA_SAMPLE_DIR "/../reference/qrbill/"; }

TEST(QrBillPayload, WorkedPayloadsComeOutByteForByte) {
    const std::vector<WorkedPayload> cases = {
        {"ex1_iban_non_ref_structured",
         Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"",
              L"Bill no. 3139 for gardening work and disposal of waste material", L"", kSchneider,
              Person(L"Pia", L"Rutschmann", L"Marktgasse 28", L"9400", L" Rorschach"), 3949.75),
         {}},
        {"ex2_qriban_qrr_billinfo_altschemes",
         Bill(kEsrQR, L"CH4431999123000889012", L"210000000003139471430009017", L"Order dated 18.06.2020", L"",
              kSchneider, kRutschmann, 1949.75),
         {}},
        {"ex3_no_amount_no_debtor",
         Bill(kRedPayinSlipQR, L"CH3709000000304442225", L"", L"Donnation to the Winterfest campaign", L"",
              Company(L"Salvation Army Foundation Switzerland", L"", L"3000", L"Bern"), QrAddress{}, 0),
         {}},
        {"ex4_scor_combined_debtor_K",
         Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"RF18 5390 0754 7034", L"", L"", kSchneider, kRutschmann,
              199.95),
         kStructuredRutschmann},
        {"ex5_scor_amount_0_50",
         Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"RF18539007547034", L"", L"", kSchneider, kRutschmann,
              0.5),
         kStructuredRutschmann},
        {"ex6_py_minimal_crlf",
         Bill(kRedPayinSlipQR, L"CH5380005000010283664", L"", L"", L"", Company(L"Jane", L"", L"1000", L"Lausanne"),
              QrAddress{}, 0),
         {}},
        {"ex7_py_spec_example1_qrr",
         Bill(kEsrQR, L"CH4431999123000889012", L"210000000003139471430009017",
              L"Order of 15.09.2019//S1/01/20170309/11/10201409/20/14000000/22/36958/30/CH106017086/40/1020/41/3010",
              L"", kSchneider, kRutschmann, 1949.70),
         {}},
        {"ex8_py_billing_information",
         Bill(kRedPayinSlipQR, L"CH5380005000010283664", L"", L"", L"", Company(L"Jane", L"", L"1000", L"Lausanne"),
              QrAddress{}, -12.0),
         {}},
    };
    for (const WorkedPayload& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string reference = rechnova::print::test::ReadAll(ReferenceDir() + c.file + ".payload");
        ASSERT_FALSE(reference.empty()) << "missing worked payload " << c.file;
        std::vector<std::string> expected = Lines(reference);
        ASSERT_GE(expected.size(), 31u);
        expected.resize(31);
        for (const auto& [line, value] : c.differences) expected[line - 1] = value;
        QrBillData data = c.data;
        EXPECT_EQ(BuildQrBillPayload(data), Joined(expected));
    }
}

TEST(QrBillPayload, InvoiceVectors) {
    // V1: QR-IBAN and QR reference as SetEsrQR stores them, 262 bytes.
    QrBillData v1 = Bill(kEsrQR, L"CH4431999123000889012", L"210000000003139471430009017",
                         L"Auftrag vom 15.06.2020", L"", kSchneider, kRutschmann, 1949.75);
    const std::string p1 = BuildQrBillPayload(v1);
    EXPECT_EQ(p1, Joined({"SPC", "0200", "1", "CH4431999123000889012", "S", "Robert Schneider AG", "Rue du Lac",
                          "1268", "2501", "Biel", "CH", "", "", "", "", "", "", "", "1949.75", "CHF", "S",
                          "Pia-Maria Rutschmann-Schnyder", "Grosse Marktgasse", "28", "9400", "Rorschach", "CH",
                          "QRR", "210000000003139471430009017", "Auftrag vom 15.06.2020", "EPD"}));
    EXPECT_EQ(p1.size(), 262u);
    EXPECT_EQ(GetQRVersion(true, p1.size() + 1), 12);
    EXPECT_EQ(GetQRVersion(false, p1.size() + 1), 10);

    // V2: a red-slip QR-bill with a creditor reference; note and remarks form the message.
    QrBillData v2 = Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"RF18539007547034", L"Rechnung 123",
                         L"Danke", kSchneider, kRutschmann, 1949.75);
    const std::string p2 = BuildQrBillPayload(v2);
    const std::vector<std::string> l2 = Lines(p2);
    EXPECT_EQ(std::vector<std::string>(l2.begin() + 27, l2.end()),
              (std::vector<std::string>{"SCOR", "RF18539007547034", "Rechnung 123 Danke", "EPD"}));
    EXPECT_EQ(p2.size(), 248u);
    EXPECT_EQ(GetQRVersion(true, p2.size() + 1), 11);

    // V3: no amount for the type without amount nor for an amount not above
    // zero; a creditor with only a PO box.
    QrAddress poBoxOnly = Company(L"Praxis Muster", L"", L"8000", L"Zürich");
    poBoxOnly.poBox = L"Postfach";
    for (auto [type, amount] : {std::pair{kEsrQRplus, 100.0}, std::pair{kEsrQR, 0.0}, std::pair{kEsrQR, -5.0}}) {
        QrBillData v3 = Bill(type, L"CH4431999123000889012", L"210000000003139471430009017", L"", L"", poBoxOnly,
                             kRutschmann, amount);
        const std::vector<std::string> l3 = Lines(BuildQrBillPayload(v3));
        ASSERT_EQ(l3.size(), 31u);
        EXPECT_EQ(l3[6], "Postfach");
        EXPECT_EQ(l3[7], "");
        EXPECT_EQ(l3[9], "Zürich");  // UTF-8
        EXPECT_EQ(l3[18], "") << type << " " << amount;
    }
}

TEST(QrBillPayload, FieldRules) {
    // A missing zip or city stays missing (no stand-in: the setters and the
    // payment check refuse such an address); only a missing country is CH. A
    // red-slip QR-bill without reference is NON; a country code in lower case
    // is upper-cased.
    QrAddress creditor = Company(L"Praxis", L"Am Rain", L"", L"", L"");
    creditor.department = L" Dr. Muster";
    QrAddress debtor = Person(L"", L"Muster", L"Am Rain 3", L"3000", L"Bern", L"ch");
    QrBillData d = Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"  ", L" Note", L"Remark ", creditor, debtor, 10);
    const std::vector<std::string> l = Lines(BuildQrBillPayload(d));
    ASSERT_EQ(l.size(), 31u);
    EXPECT_EQ(l[5], "Praxis Dr. Muster");  // department beginning with a blank follows directly
    EXPECT_EQ(l[6], "Am Rain");
    EXPECT_EQ(l[7], "");
    EXPECT_EQ(l[8], "");
    EXPECT_EQ(l[9], "");
    EXPECT_EQ(l[10], "CH");
    EXPECT_EQ(d.creditor.zip, L"");
    EXPECT_EQ(d.creditor.city, L"");
    EXPECT_EQ(d.creditor.countryCode, L"CH");
    EXPECT_EQ(l[18], "10.00");
    EXPECT_EQ(l[21], "Muster");  // no leading blank for a missing first name
    EXPECT_EQ(l[22], "Am Rain");
    EXPECT_EQ(l[23], "3");
    EXPECT_EQ(l[26], "CH");
    EXPECT_EQ(l[27], "NON");
    EXPECT_EQ(l[28], "");
    EXPECT_EQ(l[29], "Note Remark");

    // Cuts: a 30-character QR reference to 27, a creditor reference with
    // blanks to 25 characters without them, the message to 140, the name to 70;
    // line breaks inside a field become blanks instead of new elements.
    QrBillData qrr = Bill(kEsrQR, L"CH4431999123000889012", L"210000000003139471430009017999",
                          std::wstring(150, L'x') + L"\nend", L"", kSchneider, kRutschmann, 1);
    qrr.creditor.companyName = std::wstring(80, L'N');
    qrr.debtor.street = L"Line one\r\nLine two 5";
    const std::vector<std::string> lq = Lines(BuildQrBillPayload(qrr));
    ASSERT_EQ(lq.size(), 31u);
    EXPECT_EQ(lq[5], std::string(70, 'N'));
    EXPECT_EQ(lq[22], "Line one  Line two");
    EXPECT_EQ(lq[23], "5");
    EXPECT_EQ(lq[28], "210000000003139471430009017");
    EXPECT_EQ(lq[29], std::string(140, 'x'));

    QrBillData scor = Bill(kRedPayinSlipQR, L"CH5800791123000889012", L"RF48 5000 0567 8901 2345 6789 0123",
                           L"", L"", kSchneider, kRutschmann, 1);
    EXPECT_EQ(Lines(BuildQrBillPayload(scor))[28], "RF48500005678901234567890");

    // The QR-bill's character set: Latin Extended-A kept; a payload built on its own (no print
    // judged its texts first) carries a character outside the set as a full stop, never a
    // stand-in of another text.
    const struct {
        const wchar_t* note;
        const char* carried;
    } texts[] = {
        {L"Zahlung \u0141\u00f3d\u017a", "Zahlung \xc5\x81\xc3\xb3" "d\xc5\xba"},
        {L"\u201ES\u00e4ule\u201C \u2013 \u20ac 5 \u2026", ".S\xc3\xa4ule. . \xe2\x82\xac 5 ."},
        {L"Ro\u0219u \u2018n\u2019 \u05D0 \u2122", "Ro\xc8\x99u .n. . ."},
        {L"Mu\u0308ller", "M\xc3\xbcller"},
    };
    for (const auto& t : texts) {
        QrBillData bill = Bill(kEsrQR, L"CH4431999123000889012", L"", t.note, L"", kSchneider, kRutschmann, 1);
        EXPECT_EQ(Lines(BuildQrBillPayload(bill))[29], t.carried);
    }
}

TEST(QrBillPayload, SplitHouseNumber) {
    struct Case {
        const wchar_t* street;
        const wchar_t* rest;
        const wchar_t* number;
    };
    const Case cases[] = {
        {L"Hauptstrasse 12a", L"Hauptstrasse", L"12a"},
        {L"Bahnhofstrasse 3-5", L"Bahnhofstrasse", L"3-5"},
        {L"Strasse12", L"Strasse", L"12"},
        {L"Rue du 1er Mars", L"Rue du 1er Mars", L""},
        {L"Hauptstrasse 12 a", L"Hauptstrasse 12 a", L""},
        {L"Postfach", L"Postfach", L""},
        {L"Am Rain", L"Am Rain", L""},
        {L"  Am Rain 3 ", L"Am Rain", L"3"},
        {L"Seeweg\u00A03", L"Seeweg", L"3"},  // a no-break space parts them as a blank does
        {L"\u00A0Seeweg 3a\u00A0", L"Seeweg", L"3a"},
        {L"7", L"7", L""},  // index 0 is never a split point
        {L"Weg 1234567890abcd", L"Weg", L"1234567890abcd"},     // 15 characters from the blank on
        {L"Weg 1234567890abcde", L"Weg 1234567890abcde", L""},  // 16 or more: no split
    };
    for (const Case& c : cases) {
        std::wstring number = L"old";
        EXPECT_EQ(SplitHouseNumber(c.street, number), c.rest) << c.street;
        EXPECT_EQ(number, c.number) << c.street;
    }
}

TEST(QrBillPayload, VersionChoice) {
    struct Case {
        bool levelM;
        size_t payloadBytes;
        int version;
    };
    const Case cases[] = {
        {false, 0, 8},   {false, 191, 8},  {false, 192, 9},  {false, 928, 21},
        {false, 929, 22}, {false, 5000, 22}, {true, 0, 9},   {true, 179, 9},
        {true, 180, 10}, {true, 910, 24},  {true, 911, 25},  {true, 5000, 25},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetQRVersion(c.levelM, c.payloadBytes + 1), c.version) << c.levelM << " " << c.payloadBytes;
}

TEST(QrBillPayload, OneAmountRuleForPayloadAndPrint) {
    struct Case {
        int32_t type;
        double amount;
        const char* payload;  // null: no amount
        const wchar_t* printed;
    };
    const Case cases[] = {
        {kEsrQR, 1949.75, "1949.75", L"1 949.75"},
        {kEsrQR, 0.05, "0.05", L"0.05"},
        {kEsrQR, 0.1, "0.10", L"0.10"},
        {kEsrQR, 950, "950.00", L"950.00"},
        {kEsrQR, 1000, "1000.00", L"1 000.00"},
        {kEsrQR, 999.995, "1000.00", L"1 000.00"},
        {kEsrQR, 1234567.891, "1234567.89", L"1 234 567.89"},
        {kEsrQR, 0.004, nullptr, nullptr},
        {kEsrQR, 0, nullptr, nullptr},
        {kEsrQR, -3, nullptr, nullptr},
        {kEsrQR, std::numeric_limits<double>::quiet_NaN(), nullptr, nullptr},
        {kEsrQRplus, 100, nullptr, nullptr},
        {kRedPayinSlipQR, 12.5, "12.50", L"12.50"},
    };
    for (const Case& c : cases) {
        const auto cents = QrAmountCents(c.type, c.amount);
        if (!c.payload) {
            EXPECT_FALSE(cents.has_value()) << c.amount;
            continue;
        }
        ASSERT_TRUE(cents.has_value()) << c.amount;
        EXPECT_EQ(QrPayloadAmountText(*cents), c.payload);
        EXPECT_EQ(QrPrintedAmountText(*cents), c.printed);
    }
}

}  // namespace
