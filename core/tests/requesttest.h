// A fixture for tests that drive the request of the static core directly:
// a manager made in-process and its request object, so that a test can both
// call the request's methods and read the fields they store.
//
// NewManager() starts over with a manager of its own within a test.
//
//   class MyTest : public rechnova::test::RequestTest {};
//   TEST_F(MyTest, Something) {
//       req_->SetRequest(...);
//       EXPECT_EQ(req_->..., ...);
//   }
#pragma once

#include "coretest.h"

#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rechnova::test {

// Address records as the request keeps them: a person at Bahnhofstrasse 1,
// 8001 Zürich (one blank for a missing given name), a company in 3000 Bern;
// the country code only when given.
inline AddressRecord PersonRecord(const wchar_t* family, const wchar_t* given = L"Anna",
                                  const wchar_t* country = nullptr) {
    AddressRecord a;
    a.eAddressType = enAddressPerson;
    a.bstrFamilyname = a.bstrPersonFamilyname = family;
    a.bstrGivenname = a.bstrPersonGivenname = (given && *given) ? given : L" ";
    a.bstrStreet = L"Bahnhofstrasse 1";
    a.bstrZip = L"8001";
    a.bstrCity = L"Zürich";
    if (country) a.bstrCountryCode = country;
    return a;
}
inline AddressRecord CompanyRecord(const wchar_t* name, const wchar_t* department, const wchar_t* street,
                                   const wchar_t* country = nullptr) {
    AddressRecord a;
    a.eAddressType = enAddressCompany;
    a.bstrFamilyname = a.bstrCompanyName = name;
    a.bstrGivenname = a.bstrDepartment = department;
    a.bstrStreet = street;
    a.bstrZip = L"3000";
    a.bstrCity = L"Bern";
    if (country) a.bstrCountryCode = country;
    return a;
}

class RequestTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        NewManager();
    }
    void TearDown() override {
        manager_.reset();
        CoreTest::TearDown();
    }

    // A manager of its own in place of the current one; its request starts
    // afresh and has opened no component yet.
    void NewManager() {
        manager_ = NewStaticManager();
        ASSERT_TRUE(manager_);
        req_ = manager_->GetRequest();
        ASSERT_NE(req_, nullptr);
        OnNewRequest();
    }
    // Called with each new request, for fixtures that keep more of it.
    virtual void OnNewRequest() {}

    CGeneralInvoiceRequest& R() { return *req_; }

    // A new address object of the request's session, ready to be filled.
    ComPtr<IAddress> NewAddress() {
        IAddress* p = nullptr;
        EXPECT_EQ(S_OK, CAddress::CreateInstance(req_->m_pCommon, nullptr, nullptr, &p));
        return ComPtr<IAddress>(p);
    }

    // A complete extended service in the request's list: one TARMED
    // consultation line of 17.76 (9.57 MT, 8.19 TT) on the date.
    ServiceExRecord& AddConsultationRecord(const wchar_t* code, DATE date, const wchar_t* provider,
                                           const wchar_t* responsible) {
        ServiceExRecord s;
        s.lID = req_->serviceExList.GetSize();
        s.lSessionNumber = 1;
        s.lTariffCode = 1;
        s.bstrCode = code;
        s.bstrText = L"Konsultation";
        s.dQuantity = s.dQuantityEntered = 1;
        s.dDateBegin = date;
        s.bstrProviderEAN = provider;
        s.bstrResponsibleEAN = responsible;
        s.eBillingRole = enBillingRoleBoth;
        s.eMedicalRole = enMedicalRoleSelfEmployed;
        s.eSide = enSideNone;
        s.eTreatmentType = enAmbulatory;
        s.dUnitMT = 9.57;
        s.dUnitFactorMT = 1;
        s.dUnitTT = 8.19;
        s.dUnitFactorTT = 1;
        s.dAmountMT = 9.57;
        s.dAmountTT = 8.19;
        s.dAmount = 17.76;
        EXPECT_GE(req_->serviceExList.Add(s), 0);
        return req_->serviceExList[s.lID];
    }

    // The request's abort text.
    std::wstring Abort() { return AbortText<IGeneralInvoiceRequest>(req_); }

    // The replay entries of one method, in file order.
    std::vector<LogEntry> EntriesOf(const std::string& method) const {
        std::vector<LogEntry> found;
        for (const LogEntry& e : SessionLogEntries())
            if (e.count("methode") && e.at("methode") == method) found.push_back(e);
        return found;
    }

    StaticManager manager_;
    CGeneralInvoiceRequest* req_ = nullptr;
};

}  // namespace rechnova::test
