// A fixture for tests that load invoice files through the manager of the
// static core: a manager made in-process for each test, LoadXML of a file
// with everything it answers, and variants of files written into the test's
// own folder.
//
//   class MyTest : public rechnova::test::LoadXmlFixture {};
//   TEST_F(MyTest, Something) {
//       LoadOutcome loaded = LoadFile(Write("a.xml", text));
//       EXPECT_EQ(loaded.hr, S_OK);
//       ... Request() ...
//   }
#pragma once

#include "coretest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <string>

namespace rechnova::test {

// What LoadXML answered: result code, status, the schema it used, the
// request and result objects it handed out, the manager's abort text.
struct LoadOutcome {
    HRESULT hr = E_FAIL;
    VARIANT_BOOL status = VARIANT_FALSE;
    std::wstring schema;
    ComPtr<IGeneralInvoiceRequest> request;
    ComPtr<IGeneralInvoiceResult> result;
    std::wstring abort;
};

// The text with the first occurrence of `from` replaced (which must be there).
inline std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

class LoadXmlFixture : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        m_manager = NewStaticManager();
        ASSERT_TRUE(m_manager);
    }
    void TearDown() override {
        m_manager.reset();
        CoreTest::TearDown();
    }

    CGeneralInvoiceRequest& Request() { return *m_manager->GetRequest(); }

    // LoadXML of the file (a UTF-8 path). The result object goes to
    // `keepResult` when given (its former object released before the call),
    // else into the outcome.
    LoadOutcome LoadFile(const std::string& file, ComPtr<IGeneralInvoiceResult>* keepResult = nullptr) {
        LoadOutcome outcome;
        Bstr input(rechnova::sys::FromUtf8(file));
        Bstr schema;
        ComPtr<IGeneralInvoiceResult>& result = keepResult ? *keepResult : outcome.result;
        outcome.hr =
            m_manager->LoadXML(input.get(), schema.put(), outcome.request.put(), result.put(), &outcome.status);
        outcome.schema = schema.str();
        outcome.abort = AbortText(static_cast<IRechnova*>(m_manager.get()));
        return outcome;
    }

    // The text written as a file of that name in the test's folder; its path.
    std::string Write(const std::string& name, const std::string& text) const { return WriteRootFile(name, text); }

    StaticManager m_manager;
};

}  // namespace rechnova::test
