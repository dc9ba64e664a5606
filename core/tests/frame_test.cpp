// The method frame: status rule, pbStatus, abort information, COM error
// information, replay lines and the guards, driven with work functions that
// succeed, fail a check or throw each kind of exception.
#include "coretest.h"

#include "objects/methodframe.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <functional>
#include <stdexcept>

using rechnova::core::FrameClass;
using rechnova::core::FrameObject;
using rechnova::core::ReplayLine;
using rechnova::core::RunFrame;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;

namespace {

// The frame copies the interface id and the third member into the error information it publishes,
// and the tests compare both. The two classes differ in each, and the null in the second one leads
// to an empty source.
const FrameClass kManagerClass = {"Probe", &IID_IRechnova, L"Rechnova450.Rechnova.1"};
const FrameClass kRequestClass = {"ProbeRequest", &IID_IGeneralInvoiceRequest, nullptr};

// When present stays false the thread had no error information at all, which differs from
// information published with empty texts.
struct ErrorInfoSeen {
    bool present = false;
    std::wstring description;
    std::wstring source;
    GUID guid{};
};

// Takes the calling thread's COM error information (which clears it).
ErrorInfoSeen TakeErrorInfo() {
    ErrorInfoSeen seen;
    ComPtr<IErrorInfo> info;
    // GetErrorInfo answers S_FALSE when the thread has nothing set, and that counts as a success
    // code, so the result is compared with S_OK itself.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return seen;
    seen.present = true;
    Bstr description, source;
    info->GetDescription(description.put());
    info->GetSource(source.put());
    info->GetGUID(&seen.guid);
    seen.description = description.str();
    seen.source = source.str();
    return seen;
}

class FrameTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        m_base = std::make_unique<CInvoiceBase>();
        m_common = m_base.get();
        // Error information belongs to the thread and outlives a test. Anything left there would
        // make the checks for "none published" fail.
        TakeErrorInfo();
    }
    void TearDown() override {
        // Abort entries are found by address, and a later fixture may get its key at the same
        // address, so the entry must go before this one ends.
        CInvoiceBase::DropAbortInfo(&m_key);
        m_base.reset();
        CoreTest::TearDown();
    }

    // The object carries pointers to the members, so a test can change m_common or m_taskId
    // between calls and the next call works with the new value.
    FrameObject Object(const FrameClass& cls = kManagerClass) { return {&cls, &m_common, &m_key, &m_taskId}; }

    // One framed call of the probe method with the given work.
    HRESULT Call(const std::function<LONG()>& work, VARIANT_BOOL* pbStatus, const FrameClass& cls = kManagerClass,
                 unsigned options = rechnova::core::kFrameFull) {
        // With status 758 the line reads 758, IRechnova, Probe, a<b & "c", 7, separated by tabs.
        // The text argument holds markup characters so that the log entry must bring them back
        // unchanged.
        return RunFrame(
            Object(cls), RECHNOVA_FRAME_SITE, pbStatus, [&]() -> LONG { return work(); },
            [&](LONG status) { return ReplayLine(L"%d\tIRechnova\tProbe\t%ls\t%d", status, L"a<b & \"c\"", 7); },
            options);
    }

    // Reads the abort text through the frame's own getter, so each use also checks that the getter
    // returns S_OK and VARIANT_TRUE. A null text becomes "(null)" and therefore fails a comparison
    // with the empty string.
    std::wstring Abort() {
        BSTR text = nullptr;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(rechnova::core::FrameGetAbortInfo(Object(), RECHNOVA_FRAME_SITE, &text, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        std::wstring result = text ? text : L"(null)";
        SysFreeString(text);
        return result;
    }

    std::unique_ptr<CInvoiceBase> m_base;
    // Borrowed from m_base, which stays the owner. A test may set this to null without destroying
    // the object.
    CInvoiceBase* m_common = nullptr;
    int m_key = 0;  // the probe object's address is the key
    LONG m_taskId = 0;
};

// Statuses 1 and 758 are positive, hence success codes to COM: pbStatus turns false, yet no error
// information may appear.
TEST_F(FrameTest, SuccessAndFailedChecksPublishNoErrorInfo) {
    struct Case {
        const char* name;
        std::function<LONG(CInvoiceBase*, const void*)> work;
        HRESULT hr;
        std::wstring abort;
    };
    const Case cases[] = {
        {"success", [](CInvoiceBase*, const void*) { return 0; }, S_OK, L""},
        {"false without text", [](CInvoiceBase*, const void*) { return 1; }, 1, L""},
        {"failed check",
         [](CInvoiceBase* base, const void* key) { return base->RaiseError(FALSE, 245, key, L"SetLogo1::/x"); },
         758, L"Das File [SetLogo1::/x] existiert nicht!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the later check proves that the
        // frame wrote the value.
        VARIANT_BOOL status = 7;
        HRESULT hr = Call([&] { return c.work(m_common, &m_key); }, &status);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(Abort(), c.abort);
        EXPECT_EQ(Abort(), c.abort) << "a second GetAbortInfo answers the same";
        EXPECT_FALSE(TakeErrorInfo().present);
    }
}

// The returned status and the stored abort code can differ. CWin32Error(13) returns E_FAIL, while
// the stored code is 0x8007000D, the Win32 error 13 (hex D) wrapped as an HRESULT.
TEST_F(FrameTest, ExceptionsOfEveryKindGiveNegativeStatusAndErrorInfo) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        HRESULT hr;         // returned
        LONG abortCode;     // stored with the abort text (LastExceptionHResult, else E_FAIL)
        const char* head;   // first line of the recorded text
    };
    // MFC exceptions are thrown as pointers and the others by value, so the frame has to catch
    // both forms.
    const Case cases[] = {
        {"CFileException", [] { throw new CFileException(CFileException::fileNotFound, 2, "/x"); }, E_FAIL,
         static_cast<LONG>(0x80070002), "MFC Exception(CFileException) thrown:"},
        {"COleException", [] { throw new COleException(E_OUTOFMEMORY); }, E_OUTOFMEMORY, E_OUTOFMEMORY,
         "MFC Exception(COleException) thrown:"},
        {"SEH_Exception", [] { throw SEH_Exception(0xC0000005u); }, static_cast<HRESULT>(0xC0000005),
         static_cast<LONG>(0xC0000005), "Win32 Structured Exception thrown:"},
        {"com_error", [] { throw com_error(E_INVALIDARG); }, E_INVALIDARG, E_INVALIDARG,
         "_com_error Exception thrown for classes generated by #import"},
        {"CWin32Error", [] { throw CWin32Error(13); }, E_FAIL, static_cast<LONG>(0x8007000D), "Win32 Error thrown:"},
        {"anything else", [] { throw std::runtime_error("x"); }, E_FAIL, E_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT_BOOL status = VARIANT_TRUE;
        HRESULT hr = Call(
            [&]() -> LONG {
                c.raise();
                return 0;
            },
            &status);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(status, VARIANT_FALSE);

        // Must be read before the next framed call, which empties the exception list.
        const std::wstring joined = GetExceptionMessagesWide();
        ASSERT_FALSE(joined.empty());
        EXPECT_NE(joined.find(L"Probe"), std::wstring::npos) << "the source name is recorded";
        if (c.head) {
            // rfind with start position 0 can match only at the beginning, so this tests that the
            // text starts with the head.
            EXPECT_EQ(joined.rfind(rechnova::sys::FromCp1252(c.head), 0), 0u);
        }

        LONG code = 0;
        EXPECT_EQ(m_common->GetAbortInfoAndCode(&m_key, &code).str(), joined);
        EXPECT_EQ(code, c.abortCode);

        ErrorInfoSeen info = TakeErrorInfo();
        ASSERT_TRUE(info.present);
        EXPECT_EQ(info.description, joined);
        EXPECT_EQ(info.source, L"Rechnova450.Rechnova.1");
        EXPECT_TRUE(info.guid == IID_IRechnova);
    }
}

TEST_F(FrameTest, ErrorInfoOfAnUnregisteredClassHasNoSource) {
    VARIANT_BOOL status = VARIANT_TRUE;
    HRESULT hr = Call([]() -> LONG { throw com_error(E_INVALIDARG); }, &status, kRequestClass);
    EXPECT_EQ(hr, E_INVALIDARG);
    ErrorInfoSeen info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    EXPECT_EQ(info.source, L"");
    EXPECT_TRUE(info.guid == IID_IGeneralInvoiceRequest);
}

// Here the work returns the negative status instead of throwing. No exception supplies a code, so
// the abort entry holds E_FAIL although the caller gets E_NOTIMPL.
TEST_F(FrameTest, NegativeStatusOfTheWorkIsPublishedUnlessSuppressed) {
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(Call([] { return E_NOTIMPL; }, &status), E_NOTIMPL);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_TRUE(TakeErrorInfo().present);
    LONG code = 0;
    m_common->GetAbortInfoAndCode(&m_key, &code);
    EXPECT_EQ(code, E_FAIL);

    // The option suppresses only the publishing; the status still reaches the caller. The first
    // call's information was already taken above and cannot be mistaken for this one's.
    EXPECT_EQ(Call([] { return E_NOTIMPL; }, &status, kManagerClass, rechnova::core::kFrameNoReport), E_NOTIMPL);
    EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(FrameTest, NextCallClearsTheAbortInfoAndTheExceptionList) {
    VARIANT_BOOL status;
    Call([]() -> LONG { throw CWin32Error(2); }, &status);
    // These two checks make sure there is something to clear. They also show that reading the
    // abort text leaves the exception list alone.
    ASSERT_FALSE(Abort().empty());
    ASSERT_FALSE(ExceptionMessageList().empty());
    EXPECT_EQ(Call([] { return 0; }, &status), S_OK);
    EXPECT_EQ(Abort(), L"");
    EXPECT_TRUE(ExceptionMessageList().empty());
}

TEST_F(FrameTest, OneReplayLinePerCallWhileLogging) {
    VARIANT_BOOL status;
    ASSERT_TRUE(m_common->logging);
    Call([] { return 0; }, &status);
    Call([this] { return m_common->RaiseError(FALSE, 245, &m_key, L"f"); }, &status);
    Abort();  // writes none
    // The flag counts per call: this call leaves no entry, so the third entry is the later one
    // with status 1 and task 4.
    m_common->logging = false;
    Call([] { return 0; }, &status);
    m_common->logging = true;
    m_taskId = 4;
    Call([] { return 1; }, &status);

    auto entries = SessionLogEntries();
    // Stops the test on a wrong count, because the lines below index the entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["status"], "0");
    EXPECT_EQ(entries[1]["status"], "758");
    EXPECT_EQ(entries[2]["status"], "1");
    EXPECT_EQ(entries[2]["taskID"], "4");
    for (auto& entry : entries) {
        EXPECT_EQ(entry["interface"], "IRechnova");
        EXPECT_EQ(entry["methode"], "Probe");
        EXPECT_EQ(entry["argv1"], "a<b & \"c\"");
        EXPECT_EQ(entry["argv2"], "7");
        EXPECT_EQ(entry["argn"], "2");
    }
}

TEST_F(FrameTest, WithoutCommonObjectNothingIsRecordedButTheStatus) {
    // m_base still exists, but the frame sees a null common object. Reading the abort text must
    // then still succeed and give an empty string.
    m_common = nullptr;
    VARIANT_BOOL status;
    EXPECT_EQ(Call([]() -> LONG { throw CWin32Error(2); }, &status), E_FAIL);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_TRUE(TakeErrorInfo().present);  // error information needs no common object
    EXPECT_EQ(Abort(), L"");
    EXPECT_TRUE(SessionLogEntries().empty());
}

TEST_F(FrameTest, OuterGuardSwallowsFailuresOfTheEndSteps) {
    VARIANT_BOOL status = 5;
    // The replay function throws after the work has returned 1. Both the status and pbStatus must
    // survive that failure.
    HRESULT hr = RunFrame(
        Object(), RECHNOVA_FRAME_SITE, &status, [] { return 1; },
        [](LONG) -> std::wstring { throw new CFileException(CFileException::diskFull); });
    EXPECT_EQ(hr, 1);
    EXPECT_EQ(status, VARIANT_FALSE);

    // Members without an inner guard: an exception ends the call with the status so far.
    status = 5;
    // The throw comes before the work yields a status, so the initial S_OK is returned. With this
    // option S_OK does not prove that the work finished.
    hr = Call([]() -> LONG { throw std::runtime_error("x"); }, &status, kManagerClass,
              rechnova::core::kFrameNoInnerGuard);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(status, 5) << "pbStatus is left as it was";
    EXPECT_TRUE(ExceptionMessageList().empty()) << "nothing is recorded";
}

TEST_F(FrameTest, ProbeCallEndsWithoutEndSteps) {
    VARIANT_BOOL status = 5;
    HRESULT hr = RunFrame(
        Object(), RECHNOVA_FRAME_SITE, &status,
        [](rechnova::core::FrameCall& call) {
            // Leaves out the steps after the work: pbStatus keeps its 5 and the replay line is not
            // written, while the status is still returned.
            call.skipEnd = true;
            return 0;
        },
        [](LONG) { return std::wstring(L"0\tIRechnova\tProbe"); });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(SessionLogEntries().empty());
}

// The status flag is written even though the text target is refused; it starts as true so that the
// change shows.
TEST_F(FrameTest, GetAbortInfoRefusesANullTarget) {
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(rechnova::core::FrameGetAbortInfo(Object(), RECHNOVA_FRAME_SITE, nullptr, &status), E_POINTER);
    EXPECT_EQ(status, VARIANT_FALSE);
}

TEST(ReplayLineTest, FormatsWideTextsOfAnyLength) {
    EXPECT_EQ(ReplayLine(L"%d\tI\tM\t%ls\t%f\t%lx", -5, L"Zürich", 1.5, 0xabcUL), L"-5\tI\tM\tZürich\t1.500000\tabc");
    // The closing bar shows that a long text is not cut off at its end.
    std::wstring longText(5000, L'x');
    EXPECT_EQ(ReplayLine(L"%ls|", longText.c_str()), longText + L"|");
    EXPECT_EQ(ReplayLine(L"%ls", rechnova::core::ReplayText(nullptr)), L"");
    // Six letters become four signs, so neither the password nor its length shows in the line.
    EXPECT_EQ(ReplayLine(L"%ls", rechnova::core::ReplayPassword(L"secret")), L"####");
}

TEST_F(FrameTest, LifecycleTraceIsWrittenAsComment) {
    rechnova::core::TraceLifecycle(m_common, "generalInvoiceRequest::finalConstruct", reinterpret_cast<void*>(0x1f),
                                   2, 3, 44);
    std::string log = rechnova::test::ReadFileText(SessionLogFile());
    // The text is matched in two parts so that the module lock count between them may have any
    // value. The address 0x1f appears in hex without a prefix.
    EXPECT_NE(log.find("generalInvoiceRequest::finalConstruct this=[1f] refCount=[2] moduleLockCount=["),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] taskID=[3] instanceID=[44]"), std::string::npos) << log;
}

}  // namespace
