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
