// The address object: text intake, e-mail rule, phone iteration, person and
// company, record loading, frame behaviour and interfaces.
#include "objects/address.h"

#include <gtest/gtest.h>

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/fixture.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A BSTR argument that frees itself; a null pointer stays null.
class Arg {
public:
    // SysAllocString(L"") gives a real empty BSTR, so a test can pass either an absent text (null)
    // or an empty one and see that the callee treats both alike. This form stops at the first NUL;
    // a text with a NUL inside needs the std::wstring constructor.
    explicit Arg(const wchar_t* text) : m_bstr(text ? SysAllocString(text) : nullptr) {}
    // A BSTR of the text's length, every NUL it holds included.
    explicit Arg(const std::wstring& text) : m_bstr(SysAllocStringLen(text.data(), UINT(text.size()))) {}
    ~Arg() { SysFreeString(m_bstr); }
    // A copy would hold the same BSTR and the second destructor would free it again.
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    // Only lends the string: the Arg stays the owner, so it has to live until the call that
    // receives the BSTR has returned.
    operator BSTR() const { return m_bstr; }

private:
    BSTR m_bstr;
};

// Out texts of one call; checks that each came back as a real (non-null) string.
template <size_t N>
struct Outs {
    // All slots start null, so the destructor can free those a call never wrote (SysFreeString
    // ignores null) and text() can tell "not written" from an empty string.
    std::array<BSTR, N> b{};
    ~Outs() {
        for (BSTR s : b) SysFreeString(s);
    }
    // Gives the callee the slot itself to write to. Use one Outs per call: a second call into the
    // same slot would overwrite the pointer and leak the first string.
    BSTR* operator[](size_t i) { return &b[i]; }
    // Takes the length from the BSTR, so a NUL inside the text would be kept. A null slot is
    // recorded as a test failure, yet a visible marker is returned so that the test goes on and
    // the mismatch can be read.
    std::wstring text(size_t i) const {
        EXPECT_NE(b[i], nullptr) << "out text " << i << " is null";
        return b[i] ? std::wstring(b[i], SysStringLen(b[i])) : std::wstring(L"<null>");
    }
    // Goes through text() for each slot, so the null check covers the whole call even when a test
    // later looks at just one of the texts.
    std::vector<std::wstring> all() const {
        std::vector<std::wstring> v;
        for (size_t i = 0; i < N; ++i) v.push_back(text(i));
        return v;
    }
};

using Texts = std::vector<std::wstring>;

// Every test owns a temporary environment and one common object.
class AddressTest : public rechnova::test::EnvironmentTest {
protected:
    // The environment comes first, so that the common object is created inside it.
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_base = std::make_unique<CInvoiceBase>();
    }
    // Runs in the reverse order of SetUp: the address objects were given the common object as a
    // raw pointer, so they go first, then the common object, then the environment.
    void TearDown() override {
        m_objects.clear();
        m_base.reset();
        EnvironmentTest::TearDown();
    }

    // A new address object on this test's common object.
    IAddress* NewAddress(const AddressRecord* record = nullptr) {
        IAddress* address = nullptr;
        // EXPECT and not ASSERT: a fatal gtest assertion can be used only in a function returning
        // void.
        EXPECT_EQ(CAddress::CreateInstance(m_base.get(), nullptr, record, &address), S_OK);
        // The fixture holds the object until TearDown, so tests use the returned raw pointer
        // without releasing it.
        m_objects.emplace_back(address);
        return address;
    }

    static AddressType TypeOf(IAddress* address) {
        // Starts at an odd value so that a get_Type which returns S_OK without writing is not
        // mistaken for one that answered enAddressUndefined.
        AddressType type = static_cast<AddressType>(-7);
        EXPECT_EQ(address->get_Type(&type), S_OK);
        return type;
    }
    // Leaves the HRESULT and the status to the caller, because S_FALSE is a regular answer here
    // when the object is not of the person type. The texts are copied out before Outs frees the
    // BSTRs. Company works the same way.
    static HRESULT Person(IAddress* address, Texts* texts, VARIANT_BOOL* status) {
        Outs<5> o;
        HRESULT hr = address->GetPerson(o[0], o[1], o[2], o[3], o[4], status);
        *texts = o.all();
        return hr;
    }
    static HRESULT Company(IAddress* address, Texts* texts, VARIANT_BOOL* status) {
        Outs<3> o;
        HRESULT hr = address->GetCompany(o[0], o[1], o[2], status);
        *texts = o.all();
        return hr;
    }
    // Unlike Person and Company, this checks for success itself: the postal data does not depend
    // on the address type, and even a new object answers S_OK with six empty texts. Fax and Online
    // follow the same rule.
    static Texts Postal(IAddress* address) {
        Outs<6> o;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->GetPostal(o[0], o[1], o[2], o[3], o[4], o[5], &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return o.all();
    }
    static Texts Fax(IAddress* address) {
        Outs<4> o;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->GetFax(o[0], o[1], o[2], o[3], &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return o.all();
    }
    static Texts Online(IAddress* address) {
        Outs<2> o;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->GetOnline(o[0], o[1], &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return o.all();
    }
    // GetFirstPhone (first) or GetNextPhone; the status must agree with the HRESULT.
    static HRESULT Phone(IAddress* address, bool first, Texts* texts) {
        Outs<4> o;
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a status the method never wrote
        // fails the check below whichever way the call ends.
        VARIANT_BOOL status = 7;
        HRESULT hr = first ? address->GetFirstPhone(o[0], o[1], o[2], o[3], &status)
                           : address->GetNextPhone(o[0], o[1], o[2], o[3], &status);
        EXPECT_EQ(status, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        *texts = o.all();
        return hr;
    }
    // The defaults are empty texts, not null ones; a test that wants absent arguments has to pass
    // nullptr for each.
    static void AddPhone(IAddress* address, const wchar_t* number, const wchar_t* local = L"",
                         const wchar_t* international = L"", const wchar_t* ext = L"") {
        Arg a(number), b(local), c(international), d(ext);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->AddPhone(a, b, c, d, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    // The family name comes before the given name, as in GetPerson, so the texts can be compared
    // in the same order. A nullptr reaches the method as a null BSTR.
    static void SetPerson(IAddress* address, const wchar_t* family, const wchar_t* given, const wchar_t* salutation,
                          const wchar_t* title, const wchar_t* subaddressing) {
        Arg a(family), b(given), c(salutation), d(title), e(subaddressing);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->SetPerson(a, b, c, d, e, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    static void SetCompany(IAddress* address, const wchar_t* name, const wchar_t* department,
                           const wchar_t* subaddressing) {
        Arg a(name), b(department), c(subaddressing);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->SetCompany(a, b, c, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    static void SetPostal(IAddress* address, const wchar_t* street, const wchar_t* poBox, const wchar_t* zip,
                          const wchar_t* city, const wchar_t* state, const wchar_t* country) {
        Arg a(street), b(poBox), c(zip), d(city), e(state), f(country);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->SetPostal(a, b, c, d, e, f, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    // Expects success even for an e-mail that the rule drops: SetOnline reports no failure for it,
    // so a test must read the value back with Online to see what was stored.
    static void SetOnline(IAddress* address, const wchar_t* email, const wchar_t* url) {
        Arg a(email), b(url);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->SetOnline(a, b, &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    // Reads what the last call left behind, so call it directly after the call in question: the
    // next framed call clears the recorded failure. The result is empty when nothing was recorded.
    static std::wstring AbortText(IAddress* address) {
        Outs<1> o;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(address->GetAbortInfo(o[0], &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return o.text(0);
    }

    // The address objects get this as a plain pointer, so it must outlive everything in m_objects.
    std::unique_ptr<CInvoiceBase> m_base;
    std::vector<rechnova::ComPtr<IAddress>> m_objects;  // released before the common object

    // For a test that has to destroy the common object before its own end; the objects must be
    // gone by then.
    void TearDownObjects() { m_objects.clear(); }
};

// One constant for each getter shape: 2 texts for online, 3 for company, 4 for fax and phone, 5
// for person, 6 for postal.
const Texts kEmpty2(2, L""), kEmpty3(3, L""), kEmpty4(4, L""), kEmpty5(5, L""), kEmpty6(6, L"");

// ------------------------------------------------------------------ fresh object

TEST_F(AddressTest, FreshObjectAnswersEmptyAndUndefined) {
    IAddress* a = NewAddress();
    EXPECT_EQ(TypeOf(a), enAddressUndefined);

    Texts texts;
    // Starts true so that the S_FALSE answer has to write VARIANT_FALSE; it is set to true again
    // before GetCompany for the same reason.
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(Person(a, &texts, &status), S_FALSE);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_EQ(texts, kEmpty5);
    status = VARIANT_TRUE;
    EXPECT_EQ(Company(a, &texts, &status), S_FALSE);
    EXPECT_EQ(status, VARIANT_FALSE);
    EXPECT_EQ(texts, kEmpty3);

    EXPECT_EQ(Postal(a), kEmpty6);
    EXPECT_EQ(Fax(a), kEmpty4);
    EXPECT_EQ(Online(a), kEmpty2);
    EXPECT_EQ(Phone(a, true, &texts), S_FALSE);
    EXPECT_EQ(texts, kEmpty4);
    // S_FALSE is no failure: nothing recorded.
    EXPECT_EQ(AbortText(a), L"");
}

// ------------------------------------------------------------------ person and company

TEST_F(AddressTest, PersonAndCompanyDecideTheTypeLastOneWins) {
    struct Case {
        const char* name;
        std::function<void(IAddress*)> fill;
        AddressType type;
        Texts person;   // expected GetPerson texts when type is person
        Texts company;  // expected GetCompany texts when type is company
    };
    const Case cases[] = {
        {"person then company",
         [](IAddress* a) {
             // Both kinds are filled in turn, so the outcome depends only on which call came last.
             SetPerson(a, L"Muster", L"Hans", L"Herr", L"Dr. med.", L"Praxis 1");
             SetCompany(a, L"Klinik AG", L"Radiologie", L"Haus B");
         },
         enAddressCompany, {}, {L"Klinik AG", L"Radiologie", L"Haus B"}},
        {"company then person",
         [](IAddress* a) {
             SetCompany(a, L"Klinik AG", L"Radiologie", L"Haus B");
             SetPerson(a, L"Muster", L"Hans", L"Herr", L"Dr. med.", L"Praxis 1");
         },
         enAddressPerson, {L"Muster", L"Hans", L"Herr", L"Dr. med.", L"Praxis 1"}, {}},
        {"person with null arguments",
         [](IAddress* a) { SetPerson(a, nullptr, nullptr, nullptr, nullptr, nullptr); }, enAddressPerson, kEmpty5,
         {}},
        {"company with null arguments", [](IAddress* a) { SetCompany(a, nullptr, nullptr, nullptr); },
         enAddressCompany, {}, kEmpty3},
        {"postal alone keeps the type undefined",
         [](IAddress* a) { SetPostal(a, L"Weg 1", L"", L"8000", L"Zürich", L"ZH", L"CH"); }, enAddressUndefined, {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IAddress* a = NewAddress();
        c.fill(a);
        EXPECT_EQ(TypeOf(a), c.type);

        Texts texts;
        VARIANT_BOOL status = VARIANT_FALSE;
        // Both getters are asked in every case, since only the one matching the type may answer.
        // In "person then company" GetPerson gives S_FALSE and five empty texts, although Muster
        // is still stored in the object.
        HRESULT hr = Person(a, &texts, &status);
        if (c.type == enAddressPerson) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(status, VARIANT_TRUE);
            EXPECT_EQ(texts, c.person);
        } else {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(status, VARIANT_FALSE);
            EXPECT_EQ(texts, kEmpty5);
        }
        hr = Company(a, &texts, &status);
        if (c.type == enAddressCompany) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(status, VARIANT_TRUE);
            EXPECT_EQ(texts, c.company);
        } else {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(status, VARIANT_FALSE);
            EXPECT_EQ(texts, kEmpty3);
        }
    }
}

TEST_F(AddressTest, SwitchingKindKeepsTheOtherKindsFields) {
    IAddress* a = NewAddress();
    SetCompany(a, L"Klinik AG", L"Radiologie", L"Haus B");
    SetPerson(a, L"Muster", L"Hans", L"Herr", L"Dr.", L"Zimmer 3");
    SetCompany(a, L"Spital", L"Chirurgie", L"Trakt C");

    // The getters hide the fields of the kind that is not active, so the stored record is read
    // directly. The cast is valid because NewAddress builds its objects through
    // CAddress::CreateInstance.
    const AddressRecord& r = static_cast<CAddress*>(a)->Record();
    EXPECT_EQ(r.bstrFamilyname, L"Muster");
    EXPECT_EQ(r.bstrGivenname, L"Hans");
    EXPECT_EQ(r.bstrSalutation, L"Herr");
    EXPECT_EQ(r.bstrTitle, L"Dr.");
    // The second SetCompany has replaced L"Klinik AG", while the person fields set between the two
    // company calls are still there.
    EXPECT_EQ(r.bstrCompanyName, L"Spital");
    // One subaddressing field for both kinds: the last call's.
    EXPECT_EQ(r.bstrSubaddressing, L"Trakt C");
    // The request-only fields stay empty in an address object.
    EXPECT_EQ(r.bstrPersonFamilyname, L"");
    EXPECT_EQ(r.bstrPersonGivenname, L"");
    EXPECT_EQ(r.bstrBlockName, L"");
    EXPECT_EQ(r.bstrMethodName, L"");
}

// ------------------------------------------------------------------ postal, fax, text intake

TEST_F(AddressTest, PostalAndFaxStoreWhatIsGivenNullAsEmpty) {
    IAddress* a = NewAddress();
    // The nulls must come back as real empty strings; a null out text would already fail inside
    // Outs.
    SetPostal(a, L"Bahnhofstrasse 1", nullptr, nullptr, L"Bern", nullptr, L"CH");  // no zip
    EXPECT_EQ(Postal(a), (Texts{L"Bahnhofstrasse 1", L"", L"", L"Bern", L"", L"CH"}));
    SetPostal(a, nullptr, L"Postfach 12", L"3000", nullptr, L"BE", nullptr);  // replaces all six
    EXPECT_EQ(Postal(a), (Texts{L"", L"Postfach 12", L"3000", L"", L"BE", L""}));

    Arg n(L"031 123 45 67"), l(L"031"), i(L"+41"), e(L"12"), none(nullptr);
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(a->SetFax(n, l, i, e, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_EQ(Fax(a), (Texts{L"031 123 45 67", L"031", L"+41", L"12"}));
    // A null argument does not mean "keep the old value": the number, the international code and
    // the extension stored by the first call become empty.
    EXPECT_EQ(a->SetFax(none, l, none, none, &status), S_OK);  // one entry: replaced
    EXPECT_EQ(Fax(a), (Texts{L"", L"031", L"", L""}));
}

// Every Set method stores the single-byte form of its texts: composed, in Windows-1252, a Latin
// letter outside it as its base letter.
TEST_F(AddressTest, TextsPassThroughTheSingleByteCodePage) {
    struct Text {
        const wchar_t* given;
        const wchar_t* stored;
    };
    const Text texts[] = {
        {L"Zürich", L"Zürich"},
        {L"Genève €5 – «ok»", L"Genève €5 – «ok»"},  // 1252 holds these
        {L"Zu\u0308rich", L"Zürich"},                // composed
        {L"Łódź", L"Lódz"},                          // base letters
        {L"", L""},
    };
    for (const Text& t : texts) {
        // The loop variable is a reference into the array, so its address minus the start of the
        // array is the row number. The same trick labels the cases in later tests.
        SCOPED_TRACE(testing::Message() << "text #" << (&t - texts));
        IAddress* a = NewAddress();
        const std::wstring s = t.stored;
        // The same text goes into each argument, so comparing with five equal texts checks that
        // none of the fields skips the conversion.
        SetPerson(a, t.given, t.given, t.given, t.given, t.given);
        Texts got;
        VARIANT_BOOL status;
        Person(a, &got, &status);
        EXPECT_EQ(got, Texts(5, s));
        SetCompany(a, t.given, t.given, t.given);
        Company(a, &got, &status);
        EXPECT_EQ(got, Texts(3, s));
        // The zip within the 9 characters the file carries (a longer one is refused).
        const std::wstring zip = std::wstring(t.given).substr(0, 9);
        SetPostal(a, t.given, t.given, zip.c_str(), t.given, t.given, t.given);
        Texts postal(6, s);
        // Cutting both forms at 9 keeps them in step. The one text longer than that, starting
        // L"Genève €5", is the same given and stored; the composed one has 7 characters given and
        // 6 stored, so nothing is cut from it.
        postal[2] = s.substr(0, 9);
        EXPECT_EQ(Postal(a), postal);
        // A phone entry and the fax as the one text the file writes within its 25 characters (a
        // longer one is refused): each code with a short number.
        Arg g(t.given), one(L"1"), empty(L"");
        EXPECT_EQ(a->SetFax(g, empty, empty, g, &status), S_OK);
        EXPECT_EQ(Fax(a), (Texts{s, L"", L"", s}));
        EXPECT_EQ(a->SetFax(one, g, empty, empty, &status), S_OK);
        EXPECT_EQ(Fax(a), (Texts{L"1", s, L"", L""}));
        EXPECT_EQ(a->SetFax(one, empty, g, empty, &status), S_OK);
        EXPECT_EQ(Fax(a), (Texts{L"1", L"", s, L""}));
        AddPhone(a, t.given, L"", L"", t.given);
        EXPECT_EQ(Phone(a, true, &got), S_OK);
        EXPECT_EQ(got, (Texts{s, L"", L"", s}));
        // The added parts keep the e-mail within the rule for each row: the empty text gives
        // L"x@host", with one character before the at sign and four after it. The temporary string
        // lives until the call has returned, so c_str() stays valid.
        SetOnline(a, (std::wstring(L"x@") + t.given + L"host").c_str(), t.given);
        EXPECT_EQ(Online(a), (Texts{L"x@" + s + L"host", s}));
    }
}

// A text with a character that has no single-byte form (Chinese, Hebrew, an emoji) is refused
// by every Set method (error 130 + 513), naming the method, the argument and the character;
// nothing of the call is stored. So is a text holding a NUL (read by the BSTR's length, never
// cut there); an emoji given as a UTF-16 surrogate pair is named as the one character.
TEST_F(AddressTest, TextsWithoutASingleByteFormAreRefused) {
    // The given text is a std::wstring because some rows contain a NUL and need an explicit
    // length. The pair D83D DE00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, hence the
    // expected name. In the last row neither character is acceptable, and the first one is named.
    const struct {
        std::wstring given;
        const wchar_t* named;
    } texts[] = {{L"中文", L"U+4E2D"},
                 {L"\u05D0", L"U+05D0"},
                 {L"a\U0001F600b", L"U+1F600"},
                 {std::wstring(L"a") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"b", L"U+1F600"},
                 {std::wstring(L"AB\0CD", 5), L"U+0000"},
                 {std::wstring(L"\0CD", 3), L"U+0000"},
                 {std::wstring(L"\u05D0\0", 2), L"U+05D0"}};
    for (const auto& t : texts) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(t.given));
        IAddress* a = NewAddress();
        // Valid data goes in first, so the end of the loop can show that no refused call changed
        // it.
        SetPerson(a, L"Muster", L"Anna", L"Frau", L"", L"");
        SetPostal(a, L"Weg 1", L"", L"8000", L"Zürich", L"", L"CH");
        AddPhone(a, L"1");
        Arg g(t.given), ok(L"ok");
        VARIANT_BOOL status = VARIANT_TRUE;
        // Each call has the bad text in one argument and L"ok" in the others, so the message must
        // name that very argument. The lambdas capture by reference and therefore see the current
        // object and status.
        const struct {
            const wchar_t* field;
            std::function<HRESULT()> call;
        } calls[] = {
            {L"SetPerson(bstrGivenname)", [&] { return a->SetPerson(ok, g, ok, ok, ok, &status); }},
            {L"SetCompany(bstrCompanyName)", [&] { return a->SetCompany(g, ok, ok, &status); }},
            {L"SetPostal(bstrCity)", [&] { return a->SetPostal(ok, ok, ok, g, ok, ok, &status); }},
            {L"SetFax(bstrExt)", [&] { return a->SetFax(ok, ok, ok, g, &status); }},
            {L"AddPhone(bstrNumber)", [&] { return a->AddPhone(g, ok, ok, ok, &status); }},
            {L"SetOnline(bstrUrl)", [&] { return a->SetOnline(ok, g, &status); }},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(rechnova::sys::ToUtf8(c.field));
            // The previous refused call left the status false, so it is raised again to show that
            // this call writes it.
            status = VARIANT_TRUE;
            // The code is 643, a positive HRESULT, so SUCCEEDED() would be true for it. Callers
            // have to compare with S_OK or look at the status to notice the refusal.
            EXPECT_EQ(c.call(), 130 + 513);
            EXPECT_EQ(status, VARIANT_FALSE);
            const std::wstring abort = AbortText(a);
            EXPECT_NE(abort.find(c.field), std::wstring::npos) << rechnova::sys::ToUtf8(abort);
            EXPECT_NE(abort.find(t.named), std::wstring::npos) << rechnova::sys::ToUtf8(abort);
        }
        Texts got;
        // This also shows that the refused SetCompany did not switch the type: for a company,
        // GetPerson would answer five empty texts.
        Person(a, &got, &status);
        EXPECT_EQ(got, (Texts{L"Muster", L"Anna", L"Frau", L"", L""}));
        EXPECT_EQ(Postal(a), (Texts{L"Weg 1", L"", L"8000", L"Zürich", L"", L"CH"}));
        EXPECT_EQ(Phone(a, true, &got), S_OK);
        EXPECT_EQ(Phone(a, false, &got), S_FALSE) << "no second phone";
        EXPECT_EQ(Online(a), (Texts{L"", L""}));
    }
}

// ------------------------------------------------------------------ online

TEST_F(AddressTest, EMailIsKeptOnlyWithTextBeforeAndThreeAfterTheFirstAtSign) {
    // The rule, once control characters are gone: the first at sign must not stand at the start,
    // and at least three characters must follow it. L"a@bc" has 4 - 1 - 1 = 2 after it and is
    // dropped; L"ab@c@d" has 6 - 2 - 1 = 3, the second at sign counting as one of them, and is
    // kept.
    struct Case {
        const wchar_t* email;
        const wchar_t* stored;
    };
    // The literal ending in \x01 is split before L"bc" because b and c are hex digits and would
    // otherwise become part of the escape.
    const Case cases[] = {
        {L"a@bc", L""},                      // two characters after the at sign
        {L"a@bcd", L"a@bcd"},                // three
        {L"@abcd", L""},                     // nothing before it
        {L"abcd", L""},                      // no at sign
        {L"abc@de", L""},                    // first at sign too late
        {L"ab@c@d", L"ab@c@d"},              // only the first at sign counts
        {L"a@b\tcd", L"a@bcd"},              // control characters removed wherever they stand
        {L"\r\na@b.ch\n", L"a@b.ch"},
        {L"a\x1f@\x01" L"bc", L""},          // too short once the controls are gone
        {L"hans.muster@praxis.ch", L"hans.muster@praxis.ch"},
        {nullptr, L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
        IAddress* a = NewAddress();
        // An earlier valid e-mail is stored first, so an empty result means it was cleared and not
        // merely never set.
        SetOnline(a, L"keep@me.ch", L"old");
        SetOnline(a, c.email, L"https://\twww.example.ch/\r\n");
        // A dropped e-mail also clears the earlier one; the URL is always stored, controls removed.
        EXPECT_EQ(Online(a), (Texts{c.stored, L"https://www.example.ch/"}));
    }
    IAddress* a = NewAddress();
    SetOnline(a, L"a@bcd", nullptr);
    EXPECT_EQ(Online(a), (Texts{L"a@bcd", L""}));
}

// ------------------------------------------------------------------ phones

TEST_F(AddressTest, PhoneIterationEndsWithSFalseUntilRestarted) {
    IAddress* a = NewAddress();
    AddPhone(a, L"1", L"031", L"+41", L"10");
    AddPhone(a, nullptr, nullptr, nullptr, nullptr);  // an entry of empty texts counts too
    AddPhone(a, L"3");

    Texts t;
    EXPECT_EQ(Phone(a, true, &t), S_OK);
    EXPECT_EQ(t, (Texts{L"1", L"031", L"+41", L"10"}));
    EXPECT_EQ(Phone(a, false, &t), S_OK);
    EXPECT_EQ(t, kEmpty4);
    EXPECT_EQ(Phone(a, false, &t), S_OK);
    EXPECT_EQ(t, (Texts{L"3", L"", L"", L""}));
    // Asking again past the end must keep answering S_FALSE with empty texts and must not wrap
    // round to the first entry.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Phone(a, false, &t), S_FALSE);
        EXPECT_EQ(t, kEmpty4);
    }
    EXPECT_EQ(AbortText(a), L"");  // the end of the list is no failure
    // Only GetFirstPhone goes back to the start, even after several calls past the end.
    EXPECT_EQ(Phone(a, true, &t), S_OK);
    EXPECT_EQ(t[0], L"1");
}

TEST_F(AddressTest, PhonePositionKeepsGrowingAndSurvivesInitialize) {
    IAddress* a = NewAddress();
    Texts t;
    // Before any GetFirstPhone, GetNextPhone reads the first entry.
    AddPhone(a, L"A");
    // GetNextPhone moves forward before it reads, and a new object stands before the first entry;
    // so the first call lands on index 0.
    EXPECT_EQ(Phone(a, false, &t), S_OK);
    EXPECT_EQ(t[0], L"A");

    EXPECT_EQ(Phone(a, true, &t), S_OK);    // position 0
    EXPECT_EQ(Phone(a, false, &t), S_FALSE);  // position 1: past the end
    AddPhone(a, L"B");                        // index 1
    AddPhone(a, L"C");                        // index 2
    // The failed call above has already used up position 1, so L"B", added there afterwards, is
    // skipped and this call reads index 2.
    EXPECT_EQ(Phone(a, false, &t), S_OK);     // position 2
    EXPECT_EQ(t[0], L"C");

    // Initialize clears the entries but leaves the position at 2.
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(a->Initialize(&status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    // Four entries are needed: L"X", L"Y" and L"Z" fill the indexes 0 to 2 that the old position
    // has passed, and the next call reads index 3. With three, it would answer S_FALSE.
    AddPhone(a, L"X");
    AddPhone(a, L"Y");
    AddPhone(a, L"Z");
    AddPhone(a, L"W");
    EXPECT_EQ(Phone(a, false, &t), S_OK);  // position 3
    EXPECT_EQ(t[0], L"W");
}

// ------------------------------------------------------------------ initialize and records

TEST_F(AddressTest, InitializeReturnsToTheClearedState) {
    IAddress* a = NewAddress();
    // Both kinds are filled, so the fields of the inactive one must be cleared as well.
    SetPerson(a, L"Muster", L"Hans", L"Herr", L"Dr.", L"c/o");
    SetCompany(a, L"AG", L"IT", L"Haus");
    SetPostal(a, L"Weg 1", L"PF", L"8000", L"Zürich", L"ZH", L"CH");
    AddPhone(a, L"1");
    SetOnline(a, L"a@bcd", L"url");
    Arg f(L"fax");
    VARIANT_BOOL status = VARIANT_FALSE;
    a->SetFax(f, f, f, f, &status);

    EXPECT_EQ(a->Initialize(&status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_EQ(TypeOf(a), enAddressUndefined);
    EXPECT_EQ(Postal(a), kEmpty6);
    EXPECT_EQ(Fax(a), kEmpty4);
    EXPECT_EQ(Online(a), kEmpty2);
    Texts t;
    EXPECT_EQ(Phone(a, true, &t), S_FALSE);
    // With the type undefined, GetPerson and GetCompany answer empty texts whatever is stored, so
    // only the record can show that the names are really gone.
    const AddressRecord& r = static_cast<CAddress*>(a)->Record();
    EXPECT_EQ(r.bstrCompanyName, L"");
    EXPECT_EQ(r.bstrFamilyname, L"");
    EXPECT_FALSE(r.bstrSubaddressing.IsNull());  // cleared texts are empty, not absent

    // The same check on a bare record, without an object around it: Clear has to empty the phone
    // list and leave empty texts, not null ones.
    AddressRecord cleared;
    cleared.bstrZip = L"8000";
    cleared.phones.emplace_back();
    cleared.Clear();
    EXPECT_EQ(cleared.eAddressType, enAddressUndefined);
    EXPECT_FALSE(cleared.bstrZip.IsNull());
    EXPECT_EQ(cleared.bstrZip, L"");
    EXPECT_TRUE(cleared.phones.empty());
}

// A request record as the party copy leaves it: both name lines filled and the request-only fields set.
AddressRecord RequestRecord(AddressType type) {
    AddressRecord r;
    r.eAddressType = type;
    if (type == enAddressCompany) {
        // For a company the two name lines repeat the company name and the department, while the
        // person-only fields are left alone.
        r.bstrFamilyname = L"Klinik AG";
        r.bstrGivenname = L"Radiologie";
        r.bstrCompanyName = L"Klinik AG";
        r.bstrDepartment = L"Radiologie";
    } else {
        r.bstrFamilyname = L"Muster";
        r.bstrGivenname = L" ";  // copied without given name
        r.bstrPersonFamilyname = L"Muster";
        r.bstrPersonGivenname = L" ";
        r.bstrSalutation = L"Frau";
        r.bstrTitle = L"Dr.";
    }
    r.bstrSubaddressing = L"Haus 2";
    r.bstrStreet = L"Weg 1";
    r.bstrZip = L"8000";
    r.bstrCity = L"Zürich";
    r.bstrCountryCode = L"CH";
    PhoneRecord p;
    p.bstrNumber = L"111";
    r.phones.push_back(p);
    // push_back copied the first entry, so p can be reused: L"111" stays without an extension, and
    // only L"222" gets L"9".
    p.bstrNumber = L"222";
    p.bstrExt = L"9";
    r.phones.push_back(p);
    r.fax.bstrNumber = L"333";
    r.bstrEMail = L"x@abc.ch";
    r.bstrUrl = L"www.abc.ch";
    // Filled for both types so that the loading test can show that an address object does not take
    // these two over.
    r.bstrBlockName = L"invoice:biller";
    r.bstrMethodName = L"SetBiller";
    return r;
}

TEST_F(AddressTest, LoadedRecordReadsBackAsTheRequestStoredIt) {
    for (AddressType type : {enAddressCompany, enAddressPerson}) {
        SCOPED_TRACE(type);
        AddressRecord source = RequestRecord(type);
        IAddress* a = NewAddress(&source);
        source.bstrCity = L"changed later";  // the object holds its own copy
        // Emptying the source list as well shows that the phones were copied and not shared.
        source.phones.clear();

        EXPECT_EQ(TypeOf(a), type);
        Texts t;
        VARIANT_BOOL status = VARIANT_FALSE;
        if (type == enAddressCompany) {
            EXPECT_EQ(Company(a, &t, &status), S_OK);
            EXPECT_EQ(t, (Texts{L"Klinik AG", L"Radiologie", L"Haus 2"}));
        } else {
            EXPECT_EQ(Person(a, &t, &status), S_OK);
            // The given name of one space is returned as it is, neither trimmed nor turned into an
            // empty text.
            EXPECT_EQ(t, (Texts{L"Muster", L" ", L"Frau", L"Dr.", L"Haus 2"}));
        }
        EXPECT_EQ(Postal(a), (Texts{L"Weg 1", L"", L"8000", L"Zürich", L"", L"CH"}));
        EXPECT_EQ(Phone(a, true, &t), S_OK);
        EXPECT_EQ(t, (Texts{L"111", L"", L"", L""}));
        EXPECT_EQ(Phone(a, false, &t), S_OK);
        EXPECT_EQ(t, (Texts{L"222", L"", L"", L"9"}));
        EXPECT_EQ(Phone(a, false, &t), S_FALSE);
        EXPECT_EQ(Fax(a), (Texts{L"333", L"", L"", L""}));
        EXPECT_EQ(Online(a), (Texts{L"x@abc.ch", L"www.abc.ch"}));

        const AddressRecord& r = static_cast<CAddress*>(a)->Record();
        // These carry weight in the person round, where the source had both filled; a company
        // record never sets them. The block and method names are filled in both rounds.
        EXPECT_EQ(r.bstrPersonFamilyname, L"");
        EXPECT_EQ(r.bstrPersonGivenname, L"");
        EXPECT_EQ(r.bstrBlockName, L"");
        EXPECT_EQ(r.bstrMethodName, L"");
    }
}

TEST_F(AddressTest, LoadRecordReplacesEverythingAndNullTextsComeOutEmpty) {
    IAddress* a = NewAddress();
    // Old person data and a phone go in first, so that anything LoadRecord merged instead of
    // replacing would show up below.
    SetPerson(a, L"Alt", L"Alt", L"Alt", L"Alt", L"Alt");
    AddPhone(a, L"old");
    AddressRecord source;  // with absent texts, as a reader might leave them
    source.eAddressType = enAddressCompany;
    source.bstrCompanyName = CBstr();
    source.bstrZip = CBstr();
    static_cast<CAddress*>(a)->LoadRecord(source);

    Texts t;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(Company(a, &t, &status), S_OK);
    EXPECT_EQ(t, kEmpty3);
    EXPECT_EQ(Postal(a), kEmpty6);
    EXPECT_EQ(Phone(a, true, &t), S_FALSE);
    // The type is now company, so GetPerson would hide a leftover name; the record shows that
    // L"Alt" is gone.
    EXPECT_EQ(static_cast<CAddress*>(a)->Record().bstrFamilyname, L"");
}

// ------------------------------------------------------------------ frame and failures

TEST_F(AddressTest, NullOutPointersFailCleanlyWithErrorInfo) {
    IAddress* a = NewAddress();
    SetPostal(a, L"Weg 1", L"", L"8000", L"Bern", L"", L"CH");
    // Shared by all the valid out arguments below. It must still be null after each call: a method
    // that wrote strings before checking all its pointers would leave one here that nobody frees.
    BSTR s = nullptr;
    // The null stands at a different argument from one method to the next, so checking only the
    // first pointer would not be enough to pass.
    const std::vector<std::pair<const char*, std::function<HRESULT(VARIANT_BOOL*)>>> calls = {
        {"GetPerson", [&](VARIANT_BOOL* st) { return a->GetPerson(&s, &s, nullptr, &s, &s, st); }},
        {"GetCompany", [&](VARIANT_BOOL* st) { return a->GetCompany(&s, nullptr, &s, st); }},
        {"GetPostal", [&](VARIANT_BOOL* st) { return a->GetPostal(&s, &s, &s, &s, &s, nullptr, st); }},
        {"GetFax", [&](VARIANT_BOOL* st) { return a->GetFax(nullptr, &s, &s, &s, st); }},
        {"GetFirstPhone", [&](VARIANT_BOOL* st) { return a->GetFirstPhone(&s, &s, &s, nullptr, st); }},
        {"GetNextPhone", [&](VARIANT_BOOL* st) { return a->GetNextPhone(&s, nullptr, &s, &s, st); }},
        {"GetOnline", [&](VARIANT_BOOL* st) { return a->GetOnline(&s, nullptr, st); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        VARIANT_BOOL status = VARIANT_TRUE;
        EXPECT_EQ(call(&status), E_POINTER);
        EXPECT_EQ(status, VARIANT_FALSE);
        EXPECT_EQ(s, nullptr);  // no string handed out that nobody frees
        const auto info = rechnova::test::TakeErrorInfo();
        ASSERT_NE(info, nullptr);
        // The GUID in the error info tells the caller which interface raised the error.
        GUID guid{};
        info->GetGUID(&guid);
        EXPECT_TRUE(IsEqualGUID(guid, IID_IAddress));
        LONG code = 0;
        // Failures are looked up by object address, and the key is that of the CAddress. An
        // interface pointer to the same object may hold a different address once it is turned into
        // a plain pointer, so the cast has to come first.
        m_base->GetAbortInfoAndCode(static_cast<CAddress*>(a), &code);
        // Only the sign is checked: a failure HRESULT such as E_POINTER is negative as a LONG.
        EXPECT_LT(code, 0);
    }
    // The next framed call clears the failure; the data is untouched.
    EXPECT_EQ(Postal(a), (Texts{L"Weg 1", L"", L"8000", L"Bern", L"", L"CH"}));
    // Starts at 1 so that the 0 for "no failure" has to be written by the call.
    LONG code = 1;
    m_base->GetAbortInfoAndCode(static_cast<CAddress*>(a), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(a->get_Type(nullptr), E_POINTER);

    IAddress* none = reinterpret_cast<IAddress*>(1);
    EXPECT_EQ(CAddress::CreateInstance(m_base.get(), nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(CAddress::CreateInstance(nullptr, nullptr, nullptr, &none), S_OK);  // no common object: still usable
    m_objects.emplace_back(none);
    SetPerson(none, L"A", L"B", L"C", L"D", L"E");
    // Without a common object GetAbortInfo must still answer S_OK with an empty text, which
    // AbortText checks.
    EXPECT_EQ(AbortText(none), L"");
}

TEST_F(AddressTest, DestroyedObjectLeavesNoAbortInformationBehind) {
    // Created without NewAddress, because this test drops the last reference itself and the
    // fixture must not release it a second time.
    IAddress* a = nullptr;
    ASSERT_EQ(CAddress::CreateInstance(m_base.get(), nullptr, nullptr, &a), S_OK);
    // Taken while the object exists. After the Release below it serves only as a lookup key and
    // must not be dereferenced.
    const void* key = static_cast<CAddress*>(a);
    VARIANT_BOOL status;
    EXPECT_EQ(a->GetOnline(nullptr, nullptr, &status), E_POINTER);
    LONG code = 0;
    m_base->GetAbortInfoAndCode(key, &code);
    // Proves that an entry exists first; otherwise the 0 after the Release would show nothing.
    ASSERT_LT(code, 0);
    a->Release();
    m_base->GetAbortInfoAndCode(key, &code);
    EXPECT_EQ(code, 0);
}

TEST_F(AddressTest, AddressCallsWriteNoReplayLines) {
    m_base->logging = true;
    IAddress* a = NewAddress();
    SetPerson(a, L"Muster", L"Hans", L"", L"", L"");
    SetPostal(a, L"Weg", L"", L"8000", L"Zürich", L"", L"");
    AddPhone(a, L"123");
    SetOnline(a, L"a@bcd", L"");
    Postal(a);
    // A line of our own shows that the log is written where we read it.
    m_base->LogMethodCall(std::string("0\tIProbe\tProbeLine"), time(nullptr), 0, this);
    // The log is read only after the objects and then the common object are gone. TearDown repeats
    // both steps, which does no harm: clearing an empty vector and resetting a null unique_ptr do
    // nothing.
    TearDownObjects();
    m_base.reset();

    std::ifstream in(SessionLogFile(), std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
    // Without this check an empty or wrong log would satisfy the searches below, which all expect
    // to find nothing.
    EXPECT_NE(text.find("ProbeLine"), std::string::npos);
    // L"IAddress" as the last entry would also catch a line from a method of the interface that is
    // not listed here.
    for (const char* method : {"SetPerson", "SetPostal", "AddPhone", "SetOnline", "GetPostal", "IAddress"})
        EXPECT_EQ(text.find(method), std::string::npos) << method;
}

// ------------------------------------------------------------------ interfaces and lifetime

TEST_F(AddressTest, AnswersOnlyItsOwnInterfaces) {
    IAddress* a = NewAddress();
    struct Case {
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {&IID_IAddress, S_OK},          {&IID_IDispatch, S_OK},
        {&IID_ISupportErrorInfo, S_OK}, {&IID_IUnknown, S_OK},
        {&IID_IGeneralInvoiceRequest, E_NOINTERFACE}, {&IID_IGeneralInvoiceResult, E_NOINTERFACE},
        {&IID_IServiceExInput, E_NOINTERFACE},        {&IID_IRechnova, E_NOINTERFACE},
        {&IID_IClassFactory, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
        // Starts non-null so that a refused QueryInterface must set it to null, as COM requires.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(a->QueryInterface(*c.iid, &p), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(p, nullptr);
            // A successful QueryInterface adds a reference, which has to be given back or the
            // object would outlive TearDown.
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    // IUnknown identity: the same pointer from every interface.
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    ISupportErrorInfo* sei = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
    ASSERT_EQ(a->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
    ASSERT_EQ(sei->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
    EXPECT_EQ(u1, u2);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IAddress), S_OK);
    // QueryInterface does hand out IDispatch, but rich error information is promised for
    // IID_IAddress alone.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IGeneralInvoiceRequest), S_FALSE);
    u1->Release();
    u2->Release();
    sei->Release();
}

// Stands in for the manager that owns the common object.
class CountedOwner : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts and never deletes, because the object lives on the test's stack. The count
    // starts at 1 for the test itself.
    ULONG Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

TEST_F(AddressTest, AddressKeepsItsOwnerAliveUntilReleased) {
    // The address is created directly and released inside the test: an object kept in m_objects
    // would call Release on this owner in TearDown, when it no longer exists.
    CountedOwner owner;
    AddressRecord record = RequestRecord(enAddressPerson);
    IAddress* a = nullptr;
    ASSERT_EQ(CAddress::CreateInstance(m_base.get(), &owner, &record, &a), S_OK);
    // One reference is the test's own and one was taken by the address object.
    EXPECT_EQ(owner.refs.load(), 2u);
    a->AddRef();
    // Release returns the remaining count, so an AddRef followed by a Release reads it without
    // changing it.
    EXPECT_EQ(a->Release(), 1u);  // the caller holds exactly one reference
    EXPECT_EQ(owner.refs.load(), 2u);
    // The last reference destroys the address, which gives back its hold on the owner, so the
    // owner's count falls from 2 to 1. The pointer must not be used after this.
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(owner.refs.load(), 1u);
}

}  // namespace
