// The recording stand-in: registered under the older cores' ProgIDs, it
// writes one line per call with fixed number forms and refuses the calls it
// is told to, by call number or by member.
#include <rechnova/OlderCores.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

namespace {

using rechnova::ComPtr;

class RecordingCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rechnova::test::Shell(RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libOlderCores.so").status, 0);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(L"Rechnova430.Rechnova", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova430,
                                   reinterpret_cast<void**>(m_manager.put())),
                  S_OK);
        ASSERT_EQ(m_manager->QueryInterface(IID_IRecordingControl, reinterpret_cast<void**>(m_control.put())), S_OK);
        ASSERT_EQ(m_manager->get_GeneralInvoiceRequest(m_request.put()), S_OK);
    }
    // Uses EXPECT because ASSERT needs a function returning void. The control call is not
    // recorded, so reading leaves the transcript as it was.
    std::string Transcript() {
        BSTR text = nullptr;
        EXPECT_EQ(m_control->Transcript(&text), S_OK);
        std::string utf8 = rechnova::sys::ToUtf8(std::wstring(text, SysStringLen(text)));
        SysFreeString(text);
        return utf8;
    }
    // The caller owns the string; the tests free theirs in a loop at the end.
    static BSTR B(const wchar_t* text) { return SysAllocString(text); }

    // Declared before the pointers, so it is set up before SetUp runs and destroyed after they are
    // released.
    rechnova::test::TempEnvironment m_environment{"rechnova-oldercores"};
    ComPtr<IRechnova430> m_manager;
    ComPtr<IRecordingControl> m_control;
    ComPtr<IGeneralInvoiceRequest430> m_request;
};

TEST_F(RecordingCoreTest, OneLinePerCallWithFixedForms) {
    for (const wchar_t* progId : {L"Rechnova440.Rechnova", L"Rechnova410.Rechnova"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    }
    ComPtr<IAddress430> address;
    ASSERT_EQ(m_request->get_CreateAddress(address.put()), S_OK);
    VARIANT_BOOL status = 0;
    // Quotes and a line break exercise the escaping, the umlaut the conversion to UTF-8.
    BSTR street = B(L"Müllerweg \"3\"\n"), empty = B(L"");
    EXPECT_EQ(address->SetPostal(street, empty, empty, empty, empty, empty, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    BSTR tariff = B(L"322"), password = B(L"secret");
    LONG id = -1;
    // The doubles probe the number form: 17.0 / 24 of a day gives 41289.708333333336, and -0.0
    // keeps its sign as -0.
    EXPECT_EQ(m_request->AddService(tariff, tariff, empty, 1.0, 1, 41289.0 + 17.0 / 24, empty, empty, empty, 14.0,
                                    3.7, 1.0, 14.0 * 3.7, -0.0, 0, empty, empty, 0, 0, &id, &status),
              S_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(m_request->SetTransport(empty, empty, password, empty, empty, empty, &status), S_OK);
    // The address goes in as the same pointer that get_CreateAddress gave out, so the line can
    // name it Address1.
    EXPECT_EQ(m_request->SetEsr(0, empty, empty, empty, address, 35, &status), S_OK);
    EXPECT_EQ(m_manager->put_Modus(0), S_OK);
    // The first expected line comes from SetUp. put_Modus has no out values, so its line stops at
    // the parenthesis.
    EXPECT_EQ(Transcript(),
              "Manager.get_GeneralInvoiceRequest() -> Request\n"
              "Request.get_CreateAddress() -> Address1\n"
              "Address1.SetPostal(\"Müllerweg \\\"3\\\"\\n\", \"\", \"\", \"\", \"\", \"\") -> -1\n"
              "Request.AddService(\"322\", \"322\", \"\", 1, 1, 41289.708333333336, \"\", \"\", \"\", 14, 3.7, 1, "
              "51.800000000000004, -0, 0, \"\", \"\", 0, 0) -> 1, -1\n"
              "Request.SetTransport(\"\", \"\", \"####\", \"\", \"\", \"\") -> -1\n"
              "Request.SetEsr(0, \"\", \"\", \"\", Address1, 35) -> -1\n"
              "Manager.put_Modus(0)\n");
    for (BSTR b : {street, empty, tariff, password}) SysFreeString(b);
}

TEST_F(RecordingCoreTest, RefusesByCallNumberAndByMember) {
    BSTR text = B(L"not today"), member = B(L"IGeneralInvoiceRequest430.AddDiagnosis"), code = B(L"A1");
    // Drops the line and the count from SetUp, so SetTiers below is call 1 and AddService call 2.
    ASSERT_EQ(m_control->Clear(), S_OK);
    ASSERT_EQ(m_control->RefuseCall(2, 0, S_OK, text), S_OK);
    // The qualified form limits the refusal to this interface; a bare AddDiagnosis would match the
    // member on others too.
    ASSERT_EQ(m_control->RefuseMethod(member, 0, E_FAIL, text), S_OK);
    VARIANT_BOOL status = 0;
    EXPECT_EQ(m_request->SetTiers(0, code, 0.0, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    LONG id = -1;
    EXPECT_EQ(m_request->AddService(code, code, code, 1.0, 1, 0.0, code, code, code, 0.0, 0.0, 1.0, 0.0, 0.0, 0, code,
                                    code, 0, 0, &id, &status),
              S_OK);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_EQ(id, -1);  // a refused call writes no [out] value but its status
    BSTR abort = nullptr;
    // This is call 3. It returns the text stored by the refused AddService, though that call
    // itself returned S_OK.
    EXPECT_EQ(m_request->GetAbortInfo(&abort, &status), S_OK);
    EXPECT_EQ(std::wstring(abort), L"not today");
    SysFreeString(abort);
    // Call 4 has no number refusal, so the member refusal applies and its failing HRESULT comes
    // back.
    EXPECT_EQ(m_request->AddDiagnosis(2, code, code, &status), E_FAIL);
    EXPECT_NE(Transcript().find("Request.AddDiagnosis(2, \"A1\", \"A1\") -> hr 0x80004005\n"), std::string::npos);
    EXPECT_EQ(m_control->RefuseCall(0, 0, S_OK, text), E_INVALIDARG);
    for (BSTR b : {text, member, code}) SysFreeString(b);
}

}  // namespace
