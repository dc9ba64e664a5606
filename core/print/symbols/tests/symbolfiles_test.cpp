// Symbol files made from an invoice: the QR-bill symbol with the defaults
// written back and its trace lines, the refusal of a payload that no symbol
// holds, and the DataMatrix conditions.
#include "print/symbols/bitmap.h"
#include "print/symbols/symbolfiles.h"
#include "print/tests/printtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <cstring>

#include <rechnova/test/filesizelimit.h>

namespace {

using namespace rechnova::print;
using rechnova::print::test::Quote;
using rechnova::print::test::Output;
using rechnova::print::test::Shell;
using rechnova::print::test::ZbarDecode;

class SymbolFilesTest : public rechnova::print::test::TempFolderTest {
protected:
    TraceSink Sink() {
        return [this](const std::string& line) { m_trace.push_back(line); };
    }
    // The BMP framed by white, as the page around it would be, as a file for a peer.
    std::string Framed(const std::string& bmp) {
        Bitmap placed;
        EXPECT_TRUE(ReadBmp(bmp, placed));
        Bitmap page(placed.width + 40, placed.height + 40);
        page.DrawScaled(placed, 20, 20, placed.width, placed.height);
        const std::string framed = Path("framed.bmp");
        EXPECT_TRUE(WriteBmp(page, framed));
        return framed;
    }
    std::vector<std::string> m_trace;
};

Invoice QrInvoice() {
    Invoice inv;
    inv.esrQR.bPresent = true;
    inv.esrQR.eEsrType = enEsrQR;
    inv.esrQR.bstrIBAN = L"CH4431999123000889012";
    inv.esrQR.bstrReferenceNumber = L"210000000003139471430009017";
    inv.esrQR.bstrCustomerNote = L"Rechnung 2024-17";
    AddressRecord& c = inv.esrQR.creditorAddress;
    c.eAddressType = enAddressCompany;
    c.bstrCompanyName = L"Praxis am See";
    c.bstrStreet = L"Seestrasse 4";
    AddressRecord& d = inv.debitor.address;
    d.eAddressType = enAddressPerson;
    d.bstrFamilyname = d.bstrPersonFamilyname = L"Muster";
    d.bstrGivenname = d.bstrPersonGivenname = L"Erika";
    d.bstrZip = L"3000";
    d.bstrCity = L"Bern";
    d.bstrCountryCode = L"ch";
    inv.balance.dAmountDue = 245.3;
    return inv;
}

TEST_F(SymbolFilesTest, QrBitmapCarriesThePayloadAndCompletesTheAddresses) {
    Invoice inv = QrInvoice();
    const std::string bmp = Path("qr.bmp");
    std::string error;
    ASSERT_TRUE(GetEsrQRBMP(inv, true, bmp, 0, Sink(), &error)) << error;
    ASSERT_EQ(m_trace.size(), 1u);
    EXPECT_EQ(m_trace[0], "getEsrQRBMP: OK generation QRCode file=[" + bmp + "],bStatus[TRUE],exist[TRUE]");
    // The creditor had no place: no stand-in is made for it (the print refuses such a creditor
    // before it asks for a symbol); only its empty country is "CH", in the invoice too, and the
    // debitor's lower-case country is upper case in the payload only.
    EXPECT_EQ(std::wstring(inv.esrQR.creditorAddress.bstrZip), L"");
    EXPECT_EQ(std::wstring(inv.esrQR.creditorAddress.bstrCity), L"");
    EXPECT_EQ(std::wstring(inv.esrQR.creditorAddress.bstrCountryCode), L"CH");
    EXPECT_EQ(std::wstring(inv.debitor.address.bstrCountryCode), L"ch");

    QrBillData again = QrBillDataFromInvoice(inv);
    std::string payload = BuildQrBillPayload(again);
    EXPECT_NE(payload.find("\r\nPraxis am See\r\nSeestrasse\r\n4\r\n\r\n\r\nCH\r\n"), std::string::npos);
    EXPECT_NE(payload.find("\r\n245.30\r\nCHF\r\nS\r\nErika Muster\r\n\r\n\r\n3000\r\nBern\r\nCH\r\nQRR\r\n"),
              std::string::npos);
    EXPECT_EQ(ZbarDecode(Framed(bmp)), payload);

    // An extra height adds white rows below the symbol.
    Bitmap plain;
    ASSERT_TRUE(ReadBmp(bmp, plain));
    ASSERT_TRUE(GetEsrQRBMP(inv, false, Path("tall.bmp"), 30, Sink()));
    Bitmap tall;
    ASSERT_TRUE(ReadBmp(Path("tall.bmp"), tall));
    EXPECT_EQ(tall.height, tall.width + 30);
}

TEST_F(SymbolFilesTest, PayloadBeyondTheLargestSymbolFailsAndLeavesNoFile) {
    // Every text at its limit with characters of two UTF-8 bytes: more than
    // the 997 bytes of a version-25 symbol at level M.
    Invoice inv = QrInvoice();
    inv.esrQR.bstrCustomerNote = CBstr(std::wstring(140, L'\u00e9'));
    for (AddressRecord* a : {&inv.esrQR.creditorAddress, &inv.debitor.address}) {
        a->bstrCompanyName = a->bstrPersonFamilyname = CBstr(std::wstring(70, L'\u00e4'));
        a->bstrStreet = CBstr(std::wstring(70, L'\u00f6'));
        a->bstrZip = CBstr(std::wstring(16, L'\u00fc'));
        a->bstrCity = CBstr(std::wstring(35, L'\u00e8'));
    }
    const std::string bmp = Path("qr.bmp");
    { std::ofstream(bmp) << "old"; }
    std::string error;
    EXPECT_FALSE(GetEsrQRBMP(inv, true, bmp, 0, Sink(), &error));
    EXPECT_NE(error.find("needs more than version 25 at level M"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(bmp));
    ASSERT_EQ(m_trace.size(), 1u);
    EXPECT_EQ(m_trace[0], "getEsrQRBMP: error generation QRCode file=[" + bmp + "],bStatus[FALSE],exist[FALSE]");
}

// An invoice whose detail form shows the DataMatrix symbol.
Invoice DataMatrixInvoice() {
    Invoice inv;
    inv.law.eLawType = enVVG;
    inv.tiers.eTiersMode = enTiersGarant;
    EXPECT_TRUE(inv.CountTariffService(590, CBstr(L"590"), enNo, 999, 0));
    inv.esr.bPresent = true;
    inv.esr.bstrCodingLine = L"0100000123455>210000000003139471430009017+ 010001628>";
    inv.biller.bstrEAN = L"7601000000000";
    inv.provider.bstrEAN = L"7601000000017";
    inv.treatment.dDateBegin = 45352;
    inv.patient.bstrSSN = L"7561234567897";
    inv.patient.dBirthdate = 29351;
    inv.balance.dAmountDue = 123.45;
    return inv;
}

// Both symbol files under a file-size limit (a full disk alike): the write fails, the system's
// error number comes back as a write failure, the QR symbol's text names the file and the
// system's reason, and no file is left.
TEST_F(SymbolFilesTest, ASymbolFileThatCannotBeWrittenSaysWhy) {
    constexpr rlim_t kLimit = 200;  // below every symbol file
    const struct {
        const char* name;
        std::function<bool(const std::string&, std::string*, int*)> write;
    } cases[] = {
        {"QR", [&](const std::string& path, std::string* error, int* writeError) {
             Invoice inv = QrInvoice();
             return GetEsrQRBMP(inv, true, path, 0, Sink(), error, nullptr, nullptr, writeError);
         }},
        {"DataMatrix", [&](const std::string& path, std::string*, int* writeError) {
             return CreateDataMatrixBitmap(DataMatrixInvoice(), 450, path, Sink(), nullptr, writeError);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".bmp");
        std::string error;
        int writeError = -1;
        bool written = true;
        {
            rechnova::test::FileSizeLimit limited(kLimit);
            ASSERT_TRUE(limited.Active());
            written = c.write(path, &error, &writeError);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(writeError, EFBIG);
        EXPECT_FALSE(std::filesystem::exists(path));
        if (std::string(c.name) == "QR") {
            EXPECT_EQ(error, "the QR symbol file could not be written (" + path + "): " + std::strerror(EFBIG));
        }
        // Without the limit the same call writes the file and names no write error.
        EXPECT_TRUE(c.write(path, &error, &writeError)) << error;
        EXPECT_EQ(writeError, 0);
    }
}

TEST_F(SymbolFilesTest, DataMatrixOnlyUnderItsConditions) {
    auto base = [] { return DataMatrixInvoice(); };
    struct Case {
        const char* name;
        void (*change)(Invoice&);
    };
    const Case refused[] = {
        {"tiers payant", [](Invoice& i) { i.tiers.eTiersMode = enTiersPayant; }},
        {"KVG", [](Invoice& i) { i.law.eLawType = enKVG; }},
        {"ORG", [](Invoice& i) { i.law.eLawType = enORG; }},
        {"no tariff 590", [](Invoice& i) { i.tariffCounterList.RemoveAll(); }},
    };
    for (const Case& c : refused) {
        Invoice inv = base();
        c.change(inv);
        EXPECT_FALSE(CreateDataMatrixBitmap(inv, 450, Path("dm.bmp"), Sink())) << c.name;
    }
    EXPECT_TRUE(m_trace.empty());
    EXPECT_FALSE(std::filesystem::exists(Path("dm.bmp")));

    Invoice inv = base();
    EXPECT_FALSE(CreateDataMatrixBitmap(inv, 430, Path("dm.bmp"), Sink()));
    ASSERT_EQ(m_trace.size(), 1u);
    EXPECT_EQ(m_trace[0], "DataMatrix430 generation - status [ERR/0/0/0] - [0]/[" + Path("dm.bmp") + "]");

    // No law set counts as VVG; the red slip's line replaces the ESR line.
    inv.law.eLawType = static_cast<LawType>(-1);
    inv.esrRed.bPresent = true;
    inv.esrRed.bstrCodingLine1 = L"RED1";
    inv.serviceLists[kServiceListLab].Add(ServiceRecord{});
    inv.serviceLists[kServiceListLab][0].dAmount = 12.34;
    ASSERT_TRUE(CreateDataMatrixBitmap(inv, 450, Path("dm.bmp"), Sink()));
    ASSERT_EQ(m_trace.size(), 2u);
    const auto size = std::filesystem::file_size(Path("dm.bmp"));
    EXPECT_EQ(m_trace[1], "DataMatrix450 generation - status [OK/1/1/1] - [" + std::to_string(size) + "]/[" +
                              Path("dm.bmp") + "]");
    const std::string expected = BuildDataMatrixMessage(450, DataMatrixDataFromInvoice(inv));
    EXPECT_EQ(expected.substr(0, 5), "RED1#");
    EXPECT_NE(expected.find("#123.45#4#0"), std::string::npos);
    EXPECT_EQ(Output("dmtxread " + Quote(Framed(Path("dm.bmp")))), expected);
}

}  // namespace
