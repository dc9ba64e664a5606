// The manager's symbol operations on its request: the QR-bill symbol with the
// defaults stored in the request and its trace in the session log, the
// DataMatrix symbol, and the slip bitmaps beside the core.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    EXPECT_EQ(std::wstring(R().esrQR.creditorAddress.bstrCity), L"Unbekannt");
    EXPECT_EQ(std::wstring(R().debitor.address.bstrZip), L"9999");
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    EXPECT_NE(log.find("getEsrQRBMP: OK generation QRCode file=[" + path + "],bStatus[TRUE],exist[TRUE]"),
              std::string::npos);

    // The slip bitmaps lie beside the core.
    EXPECT_EQ(manager_->GetGeometryBitmap(), CInvoiceBase::GetModuleDirectory() + "esrqr_geometry.bmp");
    EXPECT_EQ(CRechnova::GetSlipBitmap(30), CInvoiceBase::GetModuleDirectory() + "esrqr_detail_blank.bmp");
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
