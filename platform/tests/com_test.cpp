// BSTR, VARIANT, DATE, GUID texts, error info, com_error, the object base and
// in-process class objects.
#include <rechnova/comobj.h>
#include <rechnova/comutil.h>
#include <rechnova/registry.h>
#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

namespace {

// ---------------------------------------------------------------- helpers
std::string RunCommand(const std::string& command) {
    // An empty result means either that the pipe could not be opened or that the command printed
    // nothing, so a caller that compares the text fails in both cases. Only standard output is
    // captured. The trailing line breaks are stripped at the end because date finishes its output
    // with one and the caller compares against a text without it.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    // A line longer than 255 characters arrives in several pieces, which the loop joins again by
    // appending.
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The fields are padded to fixed widths so that times compare as plain text and match the format
// string given to date in AgreesWithGnuDate. Milliseconds and the day of the week are left out, so
// tests that care about them check them separately.
std::string Fields(const SYSTEMTIME& st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buf;
}

// Nothing is checked for range here: FromFields relies on building impossible times such as month
// 13, day 0 or hour 24. The day of the week and the milliseconds stay zero.
SYSTEMTIME MakeTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    return st;
}

// ---------------------------------------------------------------- BSTR
TEST(ComBstr, NullAndEmptyStayDistinct) {
    // A null BSTR counts as a string of length zero and may be freed, so callers need no null
    // check around these calls.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    // The length must come from the count passed in and not from a terminator, which is why one
    // text has a zero in the middle. The count of 6 for the text with the emoji holds where
    // wchar_t has 32 bits: four letters, a blank and one code point. Null characters with a count
    // of 4 ask for a string of four zeros.
    struct Case {
        const wchar_t* chars;
        UINT len;
    } cases[] = {{L"", 0}, {L"abc", 3}, {L"a\0b", 3}, {L"M\u00e4rz \U0001F600", 6}, {nullptr, 4}};
    for (const Case& c : cases) {
        BSTR b = SysAllocStringLen(c.chars, c.len);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringLen(b), c.len);
        EXPECT_EQ(SysStringByteLen(b), c.len * sizeof(OLECHAR));
        UINT prefix;  // the byte count sits right before the characters, as on Windows
        // The prefix holds bytes, not characters: with a four-byte OLECHAR, "abc" gives 12. It is
        // copied out with memcpy so that no UINT is read through a pointer of another type.
        std::memcpy(&prefix, reinterpret_cast<char*>(b) - sizeof(UINT), sizeof prefix);
        EXPECT_EQ(prefix, c.len * sizeof(OLECHAR));
        // The terminator lies behind the counted characters and is included in neither length.
        EXPECT_EQ(b[c.len], L'\0');
        if (c.chars)
            EXPECT_EQ(std::wmemcmp(b, c.chars, c.len), 0);
        else
            EXPECT_EQ(std::wstring(b, c.len), std::wstring(4, L'\0'));
        SysFreeString(b);
    }
    // Empty text yields a real allocation of length 0, unlike the null source at the start of the
    // test, which yields null.
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

TEST(ComBstr, ReAllocFromItsOwnText) {
    BSTR b = SysAllocString(L"Rechnung");
    // The source points into the very string being replaced, so the old block has to stay readable
    // until its characters are copied. From "Rechnung", offset 2 and length 3 give "chn"; offset 1
    // of that gives "hn".
    ASSERT_TRUE(SysReAllocStringLen(&b, b + 2, 3));
    EXPECT_EQ(std::wstring(b, SysStringLen(b)), L"chn");
    ASSERT_TRUE(SysReAllocString(&b, b + 1));
    EXPECT_EQ(std::wstring(b, SysStringLen(b)), L"hn");
    // A null source still counts as success, but it leaves the variable null and not an empty
    // string.
    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    EXPECT_EQ(b, nullptr);
}

// ---------------------------------------------------------------- objects used below
const IID IID_IProbe = {0x0A1B2C3D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// It differs from IID_IProbe in the last byte only, so a comparison that stops early would confuse
// the two. CProbe does not list it, which makes it the identifier for refused requests in the
// tests below.
const IID IID_IOther = {0x0A1B2C3D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
const CLSID CLSID_Probe = {0x0A1B2C3D, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};

struct IProbe : public IDispatch {
    virtual HRESULT Fail(HRESULT hr, const wchar_t* text) = 0;
};

// Both globals are shared by all CProbe objects and are reset by ComObjectTest::SetUp. Tests
// outside that fixture also create and destroy probes, so the count means something only after
// such a reset.
int g_finalReleases = 0;
// FinalConstruct returns this value, so a test can make the next creation fail. A test that wants
// to create further objects afterwards has to set it back to S_OK first.
HRESULT g_finalConstructResult = S_OK;

// A minimal COM object for the tests: its construction can be made to fail, its destruction is
// counted, and its one own method fails with a full error record. The template argument of
// ISupportErrorInfoImpl makes IID_IProbe the interface it declares error info for, which
// com_issue_errorex depends on further down.
class CProbe : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
               public rechnova::IDispatchImpl<IProbe>,
               public rechnova::ISupportErrorInfoImpl<&IID_IProbe> {
public:
    // An interface missing from this map is expected to be refused: QueryInterfaceAndDispatchStubs
    // asks for IID_IOther and IID_IClassFactory and wants E_NOINTERFACE. Adding an entry here
    // changes what that test sees.
    BEGIN_COM_MAP(CProbe)
        COM_INTERFACE_ENTRY(IProbe)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // Taking and dropping a reference here must not destroy the object.
        AddRefSelf();
        return g_finalConstructResult;
    }
    // Counting in a global lets a test confirm the destruction without touching the object after
    // it is gone.
    void FinalRelease() { ++g_finalReleases; }

    // Sets the thread's error info, as a method of the engine does, and fails.
    HRESULT Fail(HRESULT hr, const wchar_t* text) override {
        // The record is filled through ICreateErrorInfo and then handed to the thread through
        // IErrorInfo, two interfaces of one object. If no record can be created the method returns
        // E_UNEXPECTED and not hr, so a test that checks for its own code notices.
        ICreateErrorInfo* create = nullptr;
        if (FAILED(CreateErrorInfo(&create))) return E_UNEXPECTED;
        create->SetDescription(const_cast<LPOLESTR>(text));
        create->SetSource(const_cast<LPOLESTR>(L"Probe.Probe.1"));
        create->SetGUID(IID_IProbe);
        IErrorInfo* info = nullptr;
        create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
        SetErrorInfo(0, info);
        // Both local references are dropped once the record is set; from here on the thread's own
        // reference keeps it alive until someone fetches or replaces it.
        info->Release();
        create->Release();
        return hr;
    }

private:
    void AddRefSelf() {
        // IUnknown is a base of both IProbe and ISupportErrorInfo, so a direct conversion would be
        // ambiguous. Going through IProbe picks one of them.
        IUnknown* unk = static_cast<IProbe*>(this);
        // A new object starts with a count of 0, so this pair would go from 0 to 1 and back to 0.
        // Unless creation guards the count while FinalConstruct runs, the Release would delete the
        // object in the middle of its own construction.
        unk->AddRef();
        unk->Release();
    }
};

// Fixture for tests that create probes. It notes the number of live objects before each test and
// demands the same number afterwards, so a single forgotten Release fails the test even if all its
// other checks pass.
class ComObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_finalReleases = 0;
        g_finalConstructResult = S_OK;
        m_live = rechnova::LiveObjectCount();
    }
    void TearDown() override { EXPECT_EQ(rechnova::LiveObjectCount(), m_live); }
    LONG m_live = 0;
};

// ---------------------------------------------------------------- VARIANT
TEST_F(ComObjectTest, VariantCopyAndClear) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    EXPECT_EQ(src.vt, VT_EMPTY);

    src.vt = VT_BSTR;
    // The zero in the middle shows that the copy goes by the stored length; stopping at the
    // terminator would give just "x".
    src.bstrVal = SysAllocStringLen(L"x\0y", 3);
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    // The copy has its own buffer, so clearing the source next must not affect the target, and
    // each side is freed separately.
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(std::wstring(dst.bstrVal, SysStringLen(dst.bstrVal)), std::wstring(L"x\0y", 3));
    EXPECT_EQ(VariantClear(&src), S_OK);
    EXPECT_EQ(src.vt, VT_EMPTY);

    // A null BSTR copies as null; the earlier content of the target is freed.
    src.vt = VT_BSTR;
    src.bstrVal = nullptr;
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.bstrVal, nullptr);

    // An interface pointer gains a reference per copy and loses it on clear.
    rechnova::CComObject<CProbe>* probe = nullptr;
    ASSERT_EQ(rechnova::CComObject<CProbe>::CreateInstance(&probe), S_OK);
    // CreateInstance hands the object back with a count of 0, so the test has to take the first
    // reference itself.
    probe->AddRef();
    src.vt = VT_DISPATCH;
    // The pointer is stored without AddRef, so src only borrows it and must not be cleared. The
    // count is 1 from the test, 2 after the copy, 1 after dst is cleared, and 0 after the final
    // Release, which runs FinalRelease.
    src.pdispVal = static_cast<IDispatch*>(probe);
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(probe->RefCount(), 2);
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(probe->RefCount(), 1);
    probe->Release();
    EXPECT_EQ(g_finalReleases, 1);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x2008;  // VT_ARRAY | VT_BSTR is outside the subset
    EXPECT_EQ(VariantCopy(&dst, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

// ---------------------------------------------------------------- VariantChangeType
VARIANT Text(const wchar_t* text) {
    // The returned VARIANT owns its BSTR, so the caller has to clear it. Returning it by value
    // passes on the pointer without copying the text.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
VARIANT Number(VARTYPE vt, double value) {
    // The value is cast without a range check, so it must fit the type asked for. That is why the
    // 3e9 cases are built as VT_R8 and VT_I8 and not as VT_I4.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt == VT_I4) v.lVal = LONG(value);
    if (vt == VT_R8) v.dblVal = value;
    if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    if (vt == VT_I8) v.llVal = LONGLONG(value);
    return v;
}

TEST(ComVariant, ChangeTypeConvertsTheSubset) {
    // For a failing case neither number nor text is looked at. On success, vt decides which of the
    // two counts, and the other is just a filler.
    struct Case {
        const char* what;
        VARIANT src;
        VARTYPE vt;
        HRESULT hr;
        double number;          // the result read as a number (VT_I4, VT_R8, VT_DATE, VT_BOOL)
        const wchar_t* text;    // or as a text (VT_BSTR)
    };
    VARIANT empty;
    VariantInit(&empty);
    VARIANT null = empty;
    null.vt = VT_NULL;
    // 2.5 to 2 and -3.5 to -4 together pin down rounding to even: truncation would give -3 for the
    // second, and rounding away from zero would give 3 for the first. Truth converts to -1, the
    // value of VARIANT_TRUE, and not to 1. Day 45351 is 351 days after day 45000, 2023-03-15.
    Case cases[] = {
        {"double to long rounds half to even", Number(VT_R8, 2.5), VT_I4, S_OK, 2, nullptr},
        {"double to long rounds half to even (odd)", Number(VT_R8, -3.5), VT_I4, S_OK, -4, nullptr},
        {"double beyond a long", Number(VT_R8, 3e9), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"64-bit beyond a long", Number(VT_I8, -3e9), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"text with blanks to long", Text(L" 42 "), VT_I4, S_OK, 42, nullptr},
        {"text to double without locale", Text(L"-1.25e2"), VT_R8, S_OK, -125, nullptr},
        {"no number", Text(L"12a"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"empty text", Text(L""), VT_R8, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"true text", Text(L"TRUE"), VT_BOOL, S_OK, -1, nullptr},
        {"number to bool", Number(VT_I4, 7), VT_BOOL, S_OK, -1, nullptr},
        {"bool to long", Number(VT_BOOL, 1), VT_I4, S_OK, -1, nullptr},
        {"ISO date", Text(L"2024-02-29"), VT_DATE, S_OK, 45351, nullptr},
        {"ISO date and time", Text(L"1899-12-30 12:00:00"), VT_DATE, S_OK, 0.5, nullptr},
        {"no date", Text(L"2024-02-30"), VT_DATE, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"empty to long", empty, VT_I4, S_OK, 0, nullptr},
        {"empty to text", empty, VT_BSTR, S_OK, 0, L""},
        {"null to long", null, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"long to text", Number(VT_I4, -12), VT_BSTR, S_OK, 0, L"-12"},
        {"double to text", Number(VT_R8, 0.1), VT_BSTR, S_OK, 0, L"0.1"},
        {"bool to text", Number(VT_BOOL, 1), VT_BSTR, S_OK, 0, L"True"},
        {"text to text", Text(L"abc"), VT_BSTR, S_OK, 0, L"abc"},
        {"text to object", Text(L"abc"), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    // The cases are taken by non-const reference because the loop clears each source at its end,
    // which frees the texts allocated by Text().
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.vt), c.hr);
        if (c.hr == S_OK) {
            ASSERT_EQ(out.vt, c.vt);
            if (c.vt == VT_BSTR) { EXPECT_EQ(std::wstring(out.bstrVal), c.text); }
            if (c.vt == VT_I4) { EXPECT_EQ(out.lVal, LONG(c.number)); }
            // Exact comparison is fine here, since the expected numbers, such as -125, 0.5 and
            // 45351, have exact binary forms.
            if (c.vt == VT_R8) { EXPECT_EQ(out.dblVal, c.number); }
            if (c.vt == VT_DATE) { EXPECT_EQ(out.date, c.number); }
            if (c.vt == VT_BOOL) { EXPECT_EQ(out.boolVal, VARIANT_BOOL(c.number)); }
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);  // a failure leaves the destination as it was
        }
        VariantClear(&out);
        VariantClear(&c.src);
    }
}

TEST(ComVariant, ChangeTypeInPlaceAndThroughReferences) {
    VARIANT v = Text(L"17");
    // Source and destination are the same VARIANT, so the number has to be read from the text
    // before the text is freed and the value overwritten.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the source's text is freed
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 17);

    BSTR text = SysAllocString(L"2.5");
    VARIANT ref;
    VariantInit(&ref);
    // With VT_BYREF the VARIANT holds only the address of the variable text, which keeps
    // ownership. The conversion reads through that address.
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &text;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
    EXPECT_EQ(out.dblVal, 2.5);
    EXPECT_EQ(VariantClear(&ref), S_OK);  // a reference is not freed
    // Had the clear above freed the string, this line would read released memory and the
    // SysFreeString below would free it a second time.
    EXPECT_EQ(std::wstring(text), L"2.5");
    SysFreeString(text);
}

// ---------------------------------------------------------------- DATE
TEST(ComDate, ToFields) {
    // The whole part counts days from 1899-12-30 and the fraction is the time of day without its
    // sign. So -1.25 is one day back, then 06:00 forward, and not 18:00 two days back. Because of
    // this, -0.5 and 0.5 name the same moment. Day 60 is February 28 and day 61 March 1, since
    // 1900 was no leap year.
    struct Case {
        DATE date;
        const char* fields;  // nullptr: refused
    } cases[] = {
        {45000.0, "2023-03-15 00:00:00"},
        {44927.0, "2023-01-01 00:00:00"},
        {0.0, "1899-12-30 00:00:00"},
        {-1.25, "1899-12-29 06:00:00"},   // negative: the fraction is the time of day
        {-0.5, "1899-12-30 12:00:00"},
        {2.75, "1900-01-01 18:00:00"},
        {60.0, "1900-02-28 00:00:00"},
        {61.0, "1900-03-01 00:00:00"},
        {45000.0 + 0.51 / 86400, "2023-03-15 00:00:01"},   // to the nearest second
        {45000.0 + 0.49 / 86400, "2023-03-15 00:00:00"},
        {45000.0 + 86399.6 / 86400, "2023-03-16 00:00:00"}, // rounds into the next day
        {-1.0 - 86399.6 / 86400, "1899-12-30 00:00:00"},    // also before the epoch
        {-657434.0, "0100-01-01 00:00:00"},
        {2958465.0 + 86399.0 / 86400, "9999-12-31 23:59:59"},
        {-657435.0, nullptr},                              // year 99
        {2958466.0, nullptr},                              // year 10000
        {2958465.0 + 86399.7 / 86400, nullptr},            // rounds into year 10000
        {std::nan(""), nullptr},
        {std::numeric_limits<double>::infinity(), nullptr},
        {1e300, nullptr},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st{};
        INT ok = VariantTimeToSystemTime(c.date, &st);
        if (!c.fields) {
            EXPECT_FALSE(ok) << c.date;
            continue;
        }
        ASSERT_TRUE(ok) << c.date;
        EXPECT_EQ(Fields(st), c.fields) << c.date;
        EXPECT_EQ(st.wMilliseconds, 0);
    }
}

TEST(ComDate, FromFields) {
    // Fields out of range must be refused, not carried over: hour 24 does not become the next day,
    // nor February 29 of 2023 March 1. The years 100 to 9999 are the same limits that ToFields
    // checks from the other side.
    struct Case {
        SYSTEMTIME st;
        bool ok;
        DATE date;
    } cases[] = {
        {MakeTime(2023, 3, 15), true, 45000.0},
        {MakeTime(2023, 1, 1), true, 44927.0},
        {MakeTime(1899, 12, 29, 6), true, -1.25},
        {MakeTime(1899, 12, 30, 12), true, 0.5},
        {MakeTime(2024, 2, 29, 23, 59, 59), true, 45351.0 + 86399.0 / 86400},
        {MakeTime(100, 1, 1), true, -657434.0},
        {MakeTime(9999, 12, 31), true, 2958465.0},
        {MakeTime(2023, 13, 1), false, 0},
        {MakeTime(2023, 0, 1), false, 0},
        {MakeTime(2023, 1, 32), false, 0},
        {MakeTime(2023, 1, 0), false, 0},
        {MakeTime(2023, 2, 29), false, 0},
        {MakeTime(2023, 4, 31), false, 0},
        {MakeTime(2023, 1, 1, 24), false, 0},
        {MakeTime(2023, 1, 1, 0, 60), false, 0},
        {MakeTime(2023, 1, 1, 0, 0, 60), false, 0},
        {MakeTime(99, 12, 31), false, 0},
        {MakeTime(10000, 1, 1), false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -99, so a call that reports success without writing a result is noticed.
        DATE date = -99;
        INT ok = SystemTimeToVariantTime(&c.st, &date);
        EXPECT_EQ(bool(ok), c.ok) << Fields(c.st);
        if (c.ok) {
            // Seconds such as 86399 / 86400 have no exact binary form, so a difference of a few
            // units in the last place is allowed.
            EXPECT_DOUBLE_EQ(date, c.date) << Fields(c.st);
        }
    }
    // Milliseconds are ignored, as on Windows.
    SYSTEMTIME st = MakeTime(2023, 3, 15);
    st.wMilliseconds = 999;
    DATE date = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
    EXPECT_EQ(date, 45000.0);
}

TEST(ComDate, RoundTrip) {
    // -0.5 is left out because it would come back as 0.5, the other name for noon on day 0. The
    // tolerance of 1e-9 days is about 86 microseconds, far below the whole seconds that the fields
    // can hold.
    for (DATE d : {45000.0, 45000.5, -1.25, -700.75, -657434.0, 2958465.0 + 86399.0 / 86400, 36526.0 + 3723.0 / 86400}) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(d, &st)) << d;
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back)) << d;
        EXPECT_NEAR(back, d, 1e-9) << d;
    }
}

// GNU date counts the same calendar from 1899-12-30.
TEST(ComDate, AgreesWithGnuDate) {
    // Unlike in a DATE, the seconds here always count forward from the start of the day, also for
    // negative days, because that is how date adds them.
    struct Case {
        long days;
        long seconds;  // time of day
    } cases[] = {{45000, 0}, {44927, 0}, {-1, 21600}, {60, 0}, {61, 43200}, {-657434, 0},
                 {2958465, 86399}, {36526, 3723}, {-36522, 45296}, {1, 1}};
    for (const Case& c : cases) {
        // Before day 0 the time of day is subtracted, so that the fraction points away from zero.
        // Day -1 with 21600 seconds becomes -1 - 0.25 = -1.25, which is 1899-12-29 06:00:00.
        DATE d = c.days < 0 ? double(c.days) - double(c.seconds) / 86400 : double(c.days) + double(c.seconds) / 86400;
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(d, &st)) << d;
        // UTC is given both as an option and in the text, so the machine's time zone and clock
        // changes do not shift the result. The -d option with relative days needs GNU date. The
        // inserted numbers consist only of digits and a sign, so they cannot break the quoting.
        std::string expected = RunCommand("date -u -d '1899-12-30 00:00:00 UTC " + std::to_string(c.days) + " days " +
                                   std::to_string(c.seconds) + " seconds' '+%Y-%m-%d %H:%M:%S %w'");
        // The weekday is compared as well, with Sunday as 0 in both: day 45000 must read
        // "2023-03-15 00:00:00 3", a Wednesday.
        EXPECT_EQ(Fields(st) + " " + std::to_string(st.wDayOfWeek), expected) << d;
    }
}

// ---------------------------------------------------------------- GUIDs
TEST(ComGuid, TextForm) {
    EXPECT_EQ(rechnova::GuidToString(IID_IDispatch), L"{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(rechnova::GuidToString(IID_ISupportErrorInfo), L"{DF0B3D60-548F-101B-8E65-08002B2BD119}");

    GUID g{};
    ASSERT_TRUE(rechnova::GuidFromString(L"{df0b3d60-548f-101b-8e65-08002b2bd119}", &g));
    EXPECT_EQ(g, IID_ISupportErrorInfo);

    // The cases are missing braces, one digit too few, one too many, a shifted hyphen, a letter
    // beyond F, and round brackets. The last three have the correct length of 38, so checking the
    // length alone would let them through.
    for (const wchar_t* bad : {L"", L"DF0B3D60-548F-101B-8E65-08002B2BD119", L"{DF0B3D60-548F-101B-8E65-08002B2BD11}",
                               L"{DF0B3D60-548F-101B-8E65-08002B2BD1199}", L"{DF0B3D60-548F-101B-8E6508-002B2BD119}",
                               L"{DF0B3D6G-548F-101B-8E65-08002B2BD119}", L"(DF0B3D60-548F-101B-8E65-08002B2BD119)"}) {
        EXPECT_FALSE(rechnova::GuidFromString(bad, &g)) << bad;
        IID iid;
        EXPECT_EQ(IIDFromString(bad, &iid), E_INVALIDARG) << bad;
    }

    // The text form has 38 characters and needs a 39th for the terminator. A buffer of 38 is
    // therefore refused with 0, and success returns 39, terminator included.
    wchar_t buf[39];
    EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 38), 0);
    EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 39), 39);
    EXPECT_STREQ(buf, L"{00020400-0000-0000-C000-000000000046}");

    // StringFromCLSID allocates the text and the caller owns it, hence the CoTaskMemFree at the
    // end.
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(IID_IUnknown, &text), S_OK);
    EXPECT_STREQ(text, L"{00000000-0000-0000-C000-000000000046}");
    CLSID back;
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, IID_IUnknown);
    CoTaskMemFree(text);
}

// ---------------------------------------------------------------- error info
IErrorInfo* MakeErrorInfo(const wchar_t* description) {
    // The caller receives one reference and must release it. EXPECT is used because gtest's ASSERT
    // macros return without a value and so work only in void functions.
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();
    return info;
}

std::wstring DescriptionOf(IErrorInfo* info) {
    // GetDescription passes ownership of the BSTR to the caller, so it is copied by its length and
    // then freed.
    BSTR b = nullptr;
    info->GetDescription(&b);
    std::wstring text(b, SysStringLen(b));
    SysFreeString(b);
    return text;
}

TEST(ComErrorInfo, GetHandsOutAndClears) {
    IErrorInfo* info = MakeErrorInfo(L"first");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    // The test gives up its own reference at once; the record can still be fetched below only
    // because the thread holds one too.
    info->Release();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(DescriptionOf(got), L"first");
    got->Release();

    // Fetching moves the record out of the thread, so a second call finds nothing. It also has to
    // reset got, which still holds the address released above.
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    // Setting null clears a pending record.
    info = MakeErrorInfo(L"dropped");
    SetErrorInfo(0, info);
    info->Release();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

TEST(ComErrorInfoThreads, OneRecordPerThread) {
    IErrorInfo* info = MakeErrorInfo(L"main");
    // This record stays pending while the other thread runs. With one slot for the whole process,
    // that thread would find "main" instead of S_FALSE, and its own record would then replace this
    // one.
    SetErrorInfo(0, info);
    info->Release();

    std::thread other([] {
        IErrorInfo* got = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
        IErrorInfo* own = MakeErrorInfo(L"other");
        SetErrorInfo(0, own);  // left pending: released when the thread ends
        own->Release();
    });
    other.join();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(DescriptionOf(got), L"main");
    got->Release();
}

// ---------------------------------------------------------------- HRESULT texts, com_error
TEST(ComError, Texts) {
    // 4000 is 0xFA0, which HRESULT_FROM_WIN32 turns into 0x80070FA0, the number shown when no text
    // is known. ENOENT and ENOSPC are errno values wrapped in the same way and are expected to
    // give the system's errno texts.
    struct Case {
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {E_FAIL, L"Unspecified error"},
        {E_NOTIMPL, L"Not implemented"},
        {E_NOINTERFACE, L"No such interface supported"},
        {E_POINTER, L"Invalid pointer"},
        {E_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
        {E_INVALIDARG, L"The parameter is incorrect."},
        {E_ACCESSDENIED, L"Access is denied."},
        {E_UNEXPECTED, L"Catastrophic failure"},
        {CLASS_E_CLASSNOTAVAILABLE, L"ClassFactory cannot supply requested class"},
        {REGDB_E_CLASSNOTREG, L"Class not registered"},
        {CO_E_NOTINITIALIZED, L"CoInitialize has not been called."},
        {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), L"The specified module could not be found."},
        {HRESULT_FROM_WIN32(ENOENT), L"No such file or directory"},
        {HRESULT_FROM_WIN32(ENOSPC), L"No space left on device"},
        {HRESULT_FROM_WIN32(4000), L"Unknown error 0x80070FA0"},
        {(HRESULT)0x80041234, L"Unknown error 0x80041234"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rechnova::HResultMessage(c.hr), c.text);
        EXPECT_STREQ(com_error(c.hr).ErrorMessage(), c.text);
    }
}

TEST(ComError, CarriesTheErrorInfo) {
    // Without an error record the accessors must still work, returning empty texts, GUID_NULL and
    // a null pointer.
    com_error empty(E_FAIL);
    EXPECT_EQ(empty.Description(), L"");
    EXPECT_EQ(empty.Source(), L"");
    EXPECT_EQ(empty.Guid(), GUID_NULL);
    EXPECT_EQ(empty.ErrorInfo(), nullptr);

    EXPECT_NO_THROW(com_check(S_OK));
    EXPECT_NO_THROW(com_check(S_FALSE));
    EXPECT_NO_THROW(com_check(614));  // positive statuses are no failures

    rechnova::CComObject<CProbe>* probe = nullptr;
    ASSERT_EQ(rechnova::CComObject<CProbe>::CreateInstance(&probe), S_OK);
    probe->AddRef();
    try {
        com_check(probe->Fail(E_ACCESSDENIED, L"Zugriff verweigert"));
        ADD_FAILURE() << "no exception";
    } catch (const com_error& e) {
        // The checks run on a copy, so copying the exception has to carry the error record along
        // with the code.
        com_error copy = e;
        EXPECT_EQ(copy.Error(), E_ACCESSDENIED);
        EXPECT_STREQ(copy.ErrorMessage(), L"Access is denied.");
        EXPECT_EQ(copy.Description(), L"Zugriff verweigert");
        EXPECT_EQ(copy.Source(), L"Probe.Probe.1");
        EXPECT_EQ(copy.Guid(), IID_IProbe);
    }
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);  // the exception took it

    // With an object, the record is taken only for an interface it declares error info for.
    HRESULT hr = probe->Fail(E_FAIL, L"kept");
    // CProbe declares error info only for IID_IProbe, so the exception is thrown without the
    // record, which stays pending on the thread. The GetErrorInfo that follows proves this and
    // also empties the slot for the next step.
    EXPECT_THROW(com_issue_errorex(hr, static_cast<IProbe*>(probe), IID_IOther), com_error);
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    left->Release();
    try {
        com_issue_errorex(probe->Fail(E_FAIL, L"taken"), static_cast<IProbe*>(probe), IID_IProbe);
    } catch (const com_error& e) {
        EXPECT_EQ(e.Description(), L"taken");
    }
    probe->Release();
}

// ---------------------------------------------------------------- object base
TEST_F(ComObjectTest, QueryInterfaceAndDispatchStubs) {
    rechnova::CComObject<CProbe>* probe = nullptr;
    ASSERT_EQ(rechnova::CComObject<CProbe>::CreateInstance(&probe), S_OK);
    EXPECT_EQ(rechnova::LiveObjectCount(), m_live + 1);
    EXPECT_EQ(probe->RefCount(), 0);

    IUnknown* unk = nullptr;
    // This is the first reference, taken on an object with a count of 0. It keeps the probe alive
    // through the whole test, and releasing it at the end must bring the count to 0.
    ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    struct Want {
        const IID* iid;
        HRESULT hr;
    } wants[] = {{&IID_IProbe, S_OK}, {&IID_IDispatch, S_OK}, {&IID_ISupportErrorInfo, S_OK},
                 {&IID_IOther, E_NOINTERFACE}, {&IID_IClassFactory, E_NOINTERFACE}};
    for (const Want& w : wants) {
        // A non-null start value shows whether a refused request really sets the pointer to null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(unk->QueryInterface(*w.iid, &p), w.hr) << rechnova::GuidToString(*w.iid).size();
        if (SUCCEEDED(w.hr)) {
            // Every interface leads back to the same IUnknown.
            IUnknown* again = nullptr;
            // COM identifies an object by its IUnknown pointer, so asking any of its interfaces
            // for IUnknown must give the same address.
            static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again));
            EXPECT_EQ(again, unk);
            again->Release();
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(unk->QueryInterface(IID_IProbe, nullptr), E_POINTER);

    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IProbe), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    support->Release();

    IDispatch* disp = static_cast<IDispatch*>(probe);
    // The 7, like the non-null ti below, is there to be overwritten: the stubs must set their
    // outputs even though they offer no type information.
    UINT count = 7;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(disp->GetTypeInfo(0, 0, &ti), E_NOTIMPL);
    EXPECT_EQ(ti, nullptr);
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);

    EXPECT_EQ(unk->Release(), 0u);
    EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(ComObjectTest, FailedFinalConstructDestroysTheObject) {
    g_finalConstructResult = E_ACCESSDENIED;
    // The dummy address must be replaced by null, so that no caller keeps a pointer to the
    // destroyed object.
    rechnova::CComObject<CProbe>* probe = reinterpret_cast<rechnova::CComObject<CProbe>*>(1);
    EXPECT_EQ(rechnova::CComObject<CProbe>::CreateInstance(&probe), E_ACCESSDENIED);
    EXPECT_EQ(probe, nullptr);
    EXPECT_EQ(g_finalReleases, 1);  // destroyed as ATL destroys it: FinalRelease runs
}

TEST_F(ComObjectTest, ClassFactory) {
    // The second entry uses IID_IOther as a class identifier. The module knows it but cannot
    // create it, and it must answer the same error as for IID_IProbe, which is not in the table at
    // all.
    const rechnova::ObjectEntry entries[] = {
        rechnova::ObjectEntryCreatable<CProbe>(CLSID_Probe, L"Probe Class", L"Probe.Probe.1", L"Probe.Probe"),
        rechnova::ObjectEntryNonCreatable(IID_IOther, L"Other Class"),
    };
    rechnova::CComModule module(entries);

    IClassFactory* factory = nullptr;
    EXPECT_EQ(module.DllGetClassObject(IID_IOther, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(module.DllGetClassObject(IID_IProbe, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(module.DllGetClassObject(CLSID_Probe, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // Holding a class factory does not keep the module loaded; only live objects and explicit
    // locks do, as the checks below show.
    EXPECT_EQ(module.DllCanUnloadNow(), S_OK);

    IUnknown* unk = nullptr;
    // Any non-null outer object asks for aggregation, so the factory simply passes itself.
    EXPECT_EQ(factory->CreateInstance(static_cast<IClassFactory*>(factory), IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CLASS_E_NOAGGREGATION);
    // The object is created before its interfaces are asked, so a refusal comes when it already
    // exists. The factory has to destroy it again, which raises the FinalRelease count to 1.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOther, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(g_finalReleases, 1);  // the object made for the refused interface is gone

    g_finalConstructResult = E_OUTOFMEMORY;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), E_OUTOFMEMORY);
    g_finalConstructResult = S_OK;

    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(module.DllCanUnloadNow(), S_FALSE);
    unk->Release();
    EXPECT_EQ(module.DllCanUnloadNow(), S_OK);

    // A lock blocks unloading without any live object, and each LockServer(TRUE) needs its
    // matching FALSE.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(module.GetLockCount(), 1);
    EXPECT_EQ(module.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module.DllCanUnloadNow(), S_OK);
    factory->Release();
}

// ---------------------------------------------------------------- in-process activation
TEST_F(ComObjectTest, RegisteredClassObjectsComeFirst) {
    rechnova::test::TempEnvironment environment;
    // The registry names a library that does not exist.
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(CLSID_Probe) + L"\\InprocServer32";
    ASSERT_EQ(rechnova::registry::SetValue(key, L"", L"/nonexistent/libprobe.so"), S_OK);

    const rechnova::ObjectEntry entries[] = {
        rechnova::ObjectEntryCreatable<CProbe>(CLSID_Probe, L"Probe Class", nullptr, nullptr)};
    rechnova::CComModule module(entries);
    IUnknown* factory = nullptr;
    ASSERT_EQ(module.DllGetClassObject(CLSID_Probe, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    DWORD cookie = 0;
    // Registering for both contexts makes the class available to in-process and to local server
    // requests, and REGCLS_MULTIPLEUSE allows the several creations below from one registration.
    // The test's own factory reference is dropped right after, so the registration must hold one
    // of its own.
    ASSERT_EQ(CoRegisterClassObject(CLSID_Probe, factory, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie), S_OK);
    factory->Release();

    // Success in each context shows that the registered factory was used, since the library named
    // in the registry does not exist and could not supply the class.
    for (DWORD context : {DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_LOCAL_SERVER), DWORD(CLSCTX_ALL)}) {
        IProbe* probe = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, context, IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
        // CProbe offers no interface for being run, and OleRun treats such an object as already
        // running.
        EXPECT_EQ(OleRun(probe), S_OK);
        probe->Release();
    }
    // An error from the registered factory is final: E_ABORT must come back as it is, and not be
    // replaced by the load error that the registry path would give.
    g_finalConstructResult = E_ABORT;
    IUnknown* unk = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)), E_ABORT);
    EXPECT_EQ(unk, nullptr);
    g_finalConstructResult = S_OK;

    // The cookie is good for one revocation; the second attempt must report that nothing is
    // registered under it.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);

    // Now the registry is asked: the library cannot be loaded, and the error info says which.
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    EXPECT_NE(DescriptionOf(info).find(L"/nonexistent/libprobe.so"), std::wstring::npos) << DescriptionOf(info);
    info->Release();
    // Only a local server asked for: none is registered.
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

TEST(ComInitializeThreads, FirstCallPerThread) {
    // The second call returns S_FALSE but still counts, so two CoUninitialize calls are needed.
    // Only then can the thread switch to the multithreaded model, and the S_OK shows that the
    // count was back at zero.
    auto check = [] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    };
    // The same sequence runs on this thread and then on a new one, where the first call must again
    // return S_OK. It requires that nothing earlier has left this thread initialized.
    check();
    std::thread(check).join();
}

}  // namespace
