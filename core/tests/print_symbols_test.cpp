// The manager's symbol operations on its request: the QR-bill symbol with the
// defaults stored in the request and its trace in the session log, the
// DataMatrix symbol, and the slip bitmaps beside the core.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "print/tests/printtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class PrintSymbolsTest : public rechnova::test::RequestTest {};

TEST_F(PrintSymbolsTest, QrSymbolFromTheRequest) {
    R().esrQR.bPresent = true;
    R().esrQR.eEsrType = enEsrQR;
    R().esrQR.bstrIBAN = L"CH4431999123000889012";
    R().esrQR.bstrReferenceNumber = L"210000000003139471430009017";
    R().esrQR.creditorAddress.eAddressType = enAddressCompany;
    R().esrQR.creditorAddress.bstrCompanyName = L"Praxis am See";
    R().debitor.address.eAddressType = enAddressPerson;
    R().debitor.address.bstrPersonFamilyname = L"Muster";
    R().balance.dAmountDue = 12.5;

    const std::string path = manager_->GetTmpFilename(".bmp");
    ASSERT_FALSE(path.empty());
    std::string error;
    ASSERT_TRUE(manager_->getEsrQRBMP(true, path, 0, &error)) << error;
    EXPECT_TRUE(std::filesystem::file_size(path) > 1000);
    // No stand-in is made for a missing zip or city (the print refuses such an address before).
    EXPECT_EQ(std::wstring(R().esrQR.creditorAddress.bstrCity), L"");
    EXPECT_EQ(std::wstring(R().debitor.address.bstrZip), L"");
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    EXPECT_NE(log.find("getEsrQRBMP: OK generation QRCode file=[" + path + "],bStatus[TRUE],exist[TRUE]"),
              std::string::npos);

    // The slip bitmaps lie beside the core.
    EXPECT_EQ(manager_->GetGeometryBitmap(), CInvoiceBase::GetModuleDirectory() + "esrqr_geometry.bmp");
    EXPECT_EQ(CRechnova::GetSlipBitmap(30), CInvoiceBase::GetModuleDirectory() + "esrqr_detail_blank.bmp");
}

// The debtor of the symbol is optional: a debitor without a name, a zip or a city (or one of
// blanks) is left out (seven empty lines), never filled with stand-ins ("9999", "Unbekannt"),
// and its record keeps its own fields; a complete one is carried, an empty country as "CH".
// Judged by zbarimg's decoding.
TEST_F(PrintSymbolsTest, OnlyADebtorWithANameEntersTheSymbol) {
    const struct {
        const char* name;
        AddressType type;
        const wchar_t* family;
        const wchar_t* zip;
        std::vector<std::string> debtor;  // payload lines 21 to 27
    } cases[] = {
        {"named person", enAddressPerson, L"Muster", L"3000", {"S", "Muster", "", "", "3000", "Bern", "CH"}},
        {"named person without zip", enAddressPerson, L"Muster", L"", {"", "", "", "", "", "", ""}},
        {"named person with a zip of blanks", enAddressPerson, L"Muster", L" \u00A0 ", {"", "", "", "", "", "", ""}},
        {"person without a name", enAddressPerson, L"", L"3000", {"", "", "", "", "", "", ""}},
        {"no debitor", enAddressUndefined, L"", L"", {"", "", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        R().esrQR.bPresent = true;
        R().esrQR.eEsrType = enEsrQR;
        R().esrQR.bstrIBAN = L"CH4431999123000889012";
        R().esrQR.bstrReferenceNumber = L"210000000003139471430009017";
        R().esrQR.creditorAddress.eAddressType = enAddressCompany;
        R().esrQR.creditorAddress.bstrCompanyName = L"Praxis am See";
        R().debitor.address.eAddressType = c.type;
        R().debitor.address.bstrFamilyname = R().debitor.address.bstrPersonFamilyname = c.family;
        R().debitor.address.bstrZip = c.zip;
        if (c.type != enAddressUndefined) R().debitor.address.bstrCity = L"Bern";
        R().balance.dAmountDue = 12.5;

        const std::string path = manager_->GetTmpFilename(".bmp");
        std::string error;
        ASSERT_TRUE(manager_->getEsrQRBMP(true, path, 0, &error)) << error;
        const rechnova::test::ShellOutcome decoded = rechnova::test::Shell("zbarimg --raw -q " + rechnova::test::ShellQuote(path));
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        std::string payload = decoded.output;
        while (!payload.empty() && (payload.back() == '\n')) payload.pop_back();
        const std::vector<std::string> lines = rechnova::print::test::PayloadLines(payload);
        ASSERT_EQ(lines.size(), 31u) << payload;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 20, lines.begin() + 27), c.debtor) << payload;
        EXPECT_EQ(std::wstring(R().debitor.address.bstrZip), c.zip) << "no stand-in enters the record";
    }
}

TEST_F(PrintSymbolsTest, DataMatrixFromTheRequest) {
    R().law.eLawType = enVVG;
    R().tiers.eTiersMode = enTiersGarant;
    ASSERT_TRUE(R().CountTariffService(590, CBstr(L"590"), enNo, 999, 0));
    R().esr.bstrCodingLine = L"0100000123455>210000000003139471430009017+ 010001628>";
    R().balance.dAmountDue = 123.45;
    const std::string path = manager_->GetTmpFilename(".bmp");
    ASSERT_TRUE(manager_->CreateDataMatrixBitmap(450, path));
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    EXPECT_NE(log.find("DataMatrix450 generation - status [OK/1/1/1]"), std::string::npos);
    R().tiers.eTiersMode = enTiersPayant;
    EXPECT_FALSE(manager_->CreateDataMatrixBitmap(450, manager_->GetTmpFilename(".bmp")));
}

}  // namespace
