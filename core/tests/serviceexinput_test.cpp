// The extended service input object: creation by the request, stored values
// through the interface, text intake, the modification counter and the
// synchronisation query, list iteration, replay lines and traces.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "objects/serviceexinput.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::LogEntry;

using Pair = std::pair<std::wstring, std::wstring>;
using Pairs = std::vector<Pair>;

// One answer of a list read (GetFirst/GetNext): HRESULT, pbStatus and the two texts.
struct ListAnswer {
    // Starts as a failure code, so an answer that was never filled in cannot pass for S_OK or
    // S_FALSE.
    HRESULT hr = E_FAIL;
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0). A call that leaves its status
    // untouched therefore fails the comparison in ReadAll instead of passing by luck.
    VARIANT_BOOL status = 7;
    std::wstring first;
    std::wstring second;
    bool textsPresent = false;  // both out texts came back as strings (not null)
};

// Selects the list that Add, Read and ReadAll work on. The three lists share the shape of two
// texts per entry, so one test body can loop over them.
enum class List { Token, Dignity, Section };

// A manager of the static core with its request; each test takes its service
// inputs from the request as a client does.
class ServiceExInputTest : public rechnova::test::RequestTest {
protected:
    // Asks the request for a service input of tariff 001, the tariff it accepts. The checks are
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. After a failed creation
    // the caller gets an empty pointer and has to cope with it.
    ComPtr<IServiceExInput> NewInput() {
        Bstr tariff(L"001");
        IServiceExInput* input = nullptr;
        EXPECT_EQ(S_OK, req_->get_CreateServiceExInput(tariff.get(), &input));
        EXPECT_NE(input, nullptr);
        // The reference handed out by the request goes straight into the ComPtr. Contrast Retain
        // in TheObjectOutlivesItsManagerAndItsRequest, which takes a further hold on a pointer
        // that somebody else already owns.
        return ComPtr<IServiceExInput>(input);
    }

    // Reaches the members the interface does not offer, such as ModifiedState, TariffType and
    // GetInvoiceBase. The cast is unchecked and holds because the request of this core creates the
    // object in the same process.
    static CServiceExInput* Object(IServiceExInput* input) { return static_cast<CServiceExInput*>(input); }

    // The synchronisation query as the request asks it.
    static HRESULT Sync(IServiceExInput* input, VARIANT_BOOL* status = nullptr) {
        // The query travels as an ordinary AddToken call with a reserved token. S_OK means changed
        // since the last query, S_FALSE means unchanged. Asking also clears the changed state, so
        // a test that calls Sync uses up the answer: a second call at once gets S_FALSE.
        Bstr token(L"need2Synchronize"), value(L"empty");
        VARIANT_BOOL ok = 7;
        HRESULT hr = input->AddToken(token.get(), value.get(), &ok);
        // The status has to agree with the HRESULT in both outcomes. ok starts at 7, so a status
        // that was not written is noticed too.
        EXPECT_EQ(ok, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        if (status) *status = ok;
        return hr;
    }

    // Adds one entry and expects success, so it suits texts that the intake accepts. Tests of
    // refused texts call the interface methods directly.
    static void Add(IServiceExInput* input, List list, const wchar_t* a, const wchar_t* b) {
        Bstr first(a), second(b);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The three add methods have the same signature, so the chain picks one by list and
        // anything that is neither Token nor Dignity goes to AddSection. A further List value
        // would need its own branch here.
        HRESULT hr = list == List::Token     ? input->AddToken(first.get(), second.get(), &ok)
                     : list == List::Dignity ? input->AddDignity(first.get(), second.get(), &ok)
                                             : input->AddSection(first.get(), second.get(), &ok);
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(VARIANT_TRUE, ok);
    }

    // One GetFirst or GetNext call, with all its out values gathered in a ListAnswer. The filters
    // reach GetFirstDignity and GetFirstSection alone: the token list has no such arguments, and
    // the GetNext calls take none. Nothing is checked here, so callers can also use it for the
    // answer at the end of a list.
    static ListAnswer Read(IServiceExInput* input, List list, bool first, const wchar_t* filterA = L"",
                           const wchar_t* filterB = L"") {
        ListAnswer answer;
        Bstr a, b, inA(filterA), inB(filterB);
        switch (list) {
            case List::Token:
                answer.hr = first ? input->GetFirstToken(a.put(), b.put(), &answer.status)
                                  : input->GetNextToken(a.put(), b.put(), &answer.status);
                break;
            case List::Dignity:
                answer.hr = first ? input->GetFirstDignity(inA.get(), inB.get(), a.put(), b.put(), &answer.status)
                                  : input->GetNextDignity(a.put(), b.put(), &answer.status);
                break;
            case List::Section:
                answer.hr = first ? input->GetFirstSection(inA.get(), inB.get(), a.put(), b.put(), &answer.status)
                                  : input->GetNextSection(a.put(), b.put(), &answer.status);
                break;
        }
        // Recorded before the texts are copied, because a null BSTR and an empty one both count as
        // empty text by COM convention. The copied strings could not tell the two apart.
        answer.textsPresent = !a.null() && !b.null();
        answer.first = a.str();
        answer.second = b.str();
        return answer;
    }

    // Every entry from GetFirst on, until the status turns false; the final
    // answer must be S_FALSE with two empty (not null) texts.
    static Pairs ReadAll(IServiceExInput* input, List list) {
        // Starts over with GetFirst, so the result does not depend on where an earlier read
        // stopped. It does move the list's position to the end, which matters to a test that
        // continues with GetNext.
        Pairs entries;
        for (ListAnswer answer = Read(input, list, true);; answer = Read(input, list, false)) {
            EXPECT_TRUE(answer.textsPresent);
            EXPECT_EQ(answer.status, answer.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
            if (answer.hr != S_OK) {
                EXPECT_EQ(S_FALSE, answer.hr);
                EXPECT_EQ(L"", answer.first);
                EXPECT_EQ(L"", answer.second);
                break;
            }
            entries.emplace_back(answer.first, answer.second);
            // Ends the loop when the list never reports its end: after the 101st entry it gives
            // up, and the caller's comparison fails instead of the test hanging. Tests with longer
            // lists would have to raise the limit.
            if (entries.size() > 100) break;
        }
        return entries;
    }

    // The answer of GetPhysician. The roles start at -9, a value no test stores, so a getter that
    // skips an out argument shows up in the comparison.
    struct Physician {
        MedicalRoleType medical = static_cast<MedicalRoleType>(-9);
        BillingRoleType billing = static_cast<BillingRoleType>(-9);
        std::wstring provider, responsible;
    };
    // Reads the four values in one call and checks that it succeeded and that both texts are
    // strings, not null. Callers can then compare the contents without looking at the status
    // again.
    static Physician GetPhysician(IServiceExInput* input) {
        Physician p;
        Bstr provider, responsible;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, input->GetPhysician(&p.medical, &p.billing, provider.put(), responsible.put(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_FALSE(provider.null() || responsible.null());
        p.provider = provider.str();
        p.responsible = responsible.str();
        return p;
    }

    // The answer of GetTreatment, prefilled like Physician. The section starts as a visible marker
    // instead of an empty text because empty is a legitimate stored value.
    struct Treatment {
        CantonType canton = static_cast<CantonType>(-9);
        LawType law = static_cast<LawType>(-9);
        TreatmentType type = static_cast<TreatmentType>(-9);
        SettlementType settlement = static_cast<SettlementType>(-9);
        std::wstring section = L"<unset>";
    };
    // Law comes back as stored, which can differ from what was set: ORG is answered as KVG.
    static Treatment GetTreatment(IServiceExInput* input) {
        Treatment t;
        Bstr section;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, input->GetTreatment(&t.canton, &t.law, &t.type, &t.settlement, section.put(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_FALSE(section.null());
        t.section = section.str();
        return t;
    }

    // Birth date and sex as one pair, so a test compares both at once. The birth date is preset to
    // -1 because 0.0 is the initial value of a new object and would hide a getter that writes
    // nothing.
    static std::pair<DATE, SexType> GetPatient(IServiceExInput* input) {
        DATE birth = -1;
        SexType sex = static_cast<SexType>(-9);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, input->GetPatient(&birth, &sex, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        return {birth, sex};
    }

    // The MT factor comes first and the TT factor second. The two properties report through their
    // HRESULT alone, without a status argument. The preset -1 differs from the initial 1.0.
    static std::pair<double, double> Factors(IServiceExInput* input) {
        double mt = -1, tt = -1;
        EXPECT_EQ(S_OK, input->get_ExternalFactor_MT(&mt));
        EXPECT_EQ(S_OK, input->get_ExternalFactor_TT(&tt));
        return {mt, tt};
    }

    // The replay entries of the service input's interface, in file order.
    std::vector<LogEntry> InputEntries() const {
        // Reads the session log anew at each call, so it sees the entries written up to then.
        // Entries without an interface field are skipped by the count test, since at() would throw
        // on them.
        std::vector<LogEntry> found;
        for (const LogEntry& e : SessionLogEntries())
            if (e.count("interface") && e.at("interface") == "IServiceExInput") found.push_back(e);
        return found;
    }

    // Writes an address as the log does, in lower-case hex without a leading 0x, so that it can be
    // compared with replay arguments and searched for in traces. The buffer of 32 characters has
    // ample room for the 16 digits of a 64-bit pointer.
    static std::string Hex(const void* p) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
        return hex;
    }
};

// The fields of an entry from argv1 on.
std::vector<std::string> Args(const LogEntry& e) {
    // Counts upward until the first missing number. With argv1, argv2 and argv4 present the result
    // would hold two values, so the comparison with an expected list also notices a gap.
    std::vector<std::string> args;
    for (int i = 1; e.count("argv" + std::to_string(i)); ++i) args.push_back(e.at("argv" + std::to_string(i)));
    return args;
}

// ------------------------------------------------------------------ creation

TEST_F(ServiceExInputTest, TheRequestHandsOutANewInitializedObjectForTariff001Only) {
    // Two objects are requested so that the test can tell a new object per call from one shared
    // object.
    ComPtr<IServiceExInput> a = NewInput();
    ComPtr<IServiceExInput> b = NewInput();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    // The service input works on the same invoice base as the manager whose request created it.
    EXPECT_EQ(manager_->GetInvoiceBase(), Object(a.get())->GetInvoiceBase());
    EXPECT_EQ(L"001", Object(a.get())->TariffType().str());
    EXPECT_EQ(1, Object(a.get())->ModifiedState());  // Initialize has run

    // Rich error information is announced for the object's own interface and denied for another
    // one, here IDispatch.
    auto support = a.As<ISupportErrorInfo>(IID_ISupportErrorInfo);
    ASSERT_TRUE(support);
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IServiceExInput));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));

    // Any other tariff: no object, error 419 with the tariff as given.
    for (const wchar_t* tariff : {L"002", L"", static_cast<const wchar_t*>(nullptr), L"0011", L" 001"}) {
        // The null tariff gets a label of its own, since ToUtf8 and the trace need a text. The
        // near misses "0011" and " 001" show that the tariff is compared as a whole, neither by
        // prefix nor trimmed.
        SCOPED_TRACE(tariff ? rechnova::sys::ToUtf8(tariff) : std::string("(null)"));
        Bstr arg(tariff);
        IServiceExInput* input = a.get();  // any non-null value
        // Error numbers come back with 513 added, here 419 + 513 = 932. The value is positive, so
        // the FAILED macro would not recognise it; the tests compare the exact code instead.
        EXPECT_EQ(419 + 513, req_->get_CreateServiceExInput(arg.get(), &input));
        EXPECT_EQ(nullptr, input);
        // The message quotes the tariff as it was given, blanks included. A null tariff appears as
        // an empty text between the quotes.
        EXPECT_EQ(L"Ein Hilfsdaten-Interface IServiceExInput für Tarif '" + std::wstring(tariff ? tariff : L"") +
                      L"' kann nicht generiert werden.",
                  AbortText<IGeneralInvoiceRequest>(req_));
    }
    Bstr tariff(L"001");
    // The accepted tariff is used here, so the refusal can come from the null out pointer and not
    // from error 419.
    EXPECT_EQ(E_POINTER, req_->get_CreateServiceExInput(tariff.get(), nullptr));

    // The request's replay line names the tariff and the object handed out.
    std::vector<LogEntry> created;
    for (const LogEntry& e : SessionLogEntries())
        if (e.count("methode") && e.at("methode") == "get_CreateServiceExInput") created.push_back(e);
    // At least two, for the objects a and b. The count is left open at the top because the refused
    // calls above may be logged as well. Entry 0 belongs to a, the first object created.
    ASSERT_GE(created.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"001", Hex(a.get())}), Args(created[0]));
    EXPECT_EQ("0", created[0].at("status"));
}

TEST_F(ServiceExInputTest, ConstructionAndReleaseAreTraced) {
    ComPtr<IServiceExInput> input = NewInput();
    // The address has to be taken while the object is alive. After the reset it serves merely as
    // text to search for.
    const std::string self = Hex(Object(input.get()));
    input.reset();
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    // The position of the construction trace is the starting point of the two searches below.
    // Finding the release from there on proves that it was written after the construction.
    const size_t construct = log.find("serviceExInput::finalConstruct this=[" + self + "] refCount=[");
    ASSERT_NE(construct, std::string::npos);
    EXPECT_NE(log.find("taskID=[0] instanceID=[", construct), std::string::npos);
    EXPECT_NE(log.find("serviceExInput::finalRelease this=[" + self + "] refCount=[", construct), std::string::npos);
}

TEST_F(ServiceExInputTest, TheObjectOutlivesItsManagerAndItsRequest) {
    // Uses an object and checks that it works.
    auto use = [](IServiceExInput* each) {
        // Expects exactly one dignity afterwards, so the lambda can be run once per object. A
        // second run on the same object would find two entries. The Sync call succeeds because
        // AddDignity has just changed the object.
        Bstr gln(L"7601000000010"), code(L"FMH");
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, each->AddDignity(gln.get(), code.get(), &ok));
        EXPECT_EQ((Pairs{{L"7601000000010", L"FMH"}}), ReadAll(each, List::Dignity));
        EXPECT_EQ(S_OK, Sync(each));
        EXPECT_EQ(L"", AbortText(each));
    };

    // The client lets go of the manager but keeps a service input and the request.
    ComPtr<IServiceExInput> input = NewInput();
    // The pointer is copied and held separately because the test goes on using the request after
    // the fixture has let go of the manager. Without held, reading m_pManager further down could
    // touch a destroyed request.
    CGeneralInvoiceRequest* request = req_;
    auto held = rechnova::ComPtr<IGeneralInvoiceRequest>::Retain(request);
    // From here the service input alone has to keep the manager alive. The order matters: using
    // the input after this line is what proves that hold.
    manager_.reset();
    req_ = nullptr;
    use(input.get());
    input.reset();  // the last hold on the manager: the request leaves it
    // A null back pointer shows that the manager is really gone and has detached the request.
    // ASSERT stops the test otherwise, because the second half depends on a request without a
    // manager.
    ASSERT_EQ(nullptr, request->m_pManager);

    // A service input of the request that has left its manager outlives the request.
    Bstr tariff(L"001");
    // Creation still works on a detached request. Once held is released, late is the one object
    // the test still holds, and it has to work without manager or request.
    IServiceExInput* raw = nullptr;
    ASSERT_EQ(S_OK, request->get_CreateServiceExInput(tariff.get(), &raw));
    ComPtr<IServiceExInput> late(raw);
    held.reset();
    use(late.get());
}

// ------------------------------------------------------------------ stored values

TEST_F(ServiceExInputTest, AFreshObjectHoldsTheInitialValues) {
    // The expected values are those Initialize sets, since the request runs it on creation. The
    // helpers preset different values, so a match means that the getter wrote them.
    ComPtr<IServiceExInput> input = NewInput();
    const Physician p = GetPhysician(input.get());
    EXPECT_EQ(enMedicalRoleSelfEmployed, p.medical);
    EXPECT_EQ(enBillingRoleBoth, p.billing);
    EXPECT_EQ(L"", p.provider);
    EXPECT_EQ(L"", p.responsible);
    EXPECT_EQ((std::pair<DATE, SexType>{0.0, enMale}), GetPatient(input.get()));
    const Treatment t = GetTreatment(input.get());
    EXPECT_EQ(enAG, t.canton);
    EXPECT_EQ(enKVG, t.law);
    EXPECT_EQ(enAmbulatory, t.type);
    EXPECT_EQ(enSettlementElectronic, t.settlement);
    EXPECT_EQ(L"", t.section);
    // The factors start at 1.0, the neutral value of a multiplication, and not at zero.
    EXPECT_EQ((std::pair<double, double>{1.0, 1.0}), Factors(input.get()));
    for (List list : {List::Token, List::Dignity, List::Section}) EXPECT_TRUE(ReadAll(input.get(), list).empty());
}

TEST_F(ServiceExInputTest, SettersStoreWhatGettersAnswerWithoutChecks) {
    ComPtr<IServiceExInput> input = NewInput();
    VARIANT_BOOL ok = VARIANT_FALSE;

    // The roles are LONG and not the enum types, so the table can hold numbers such as -4 and 77
    // that are meant to be stored without a range check.
    struct PhysicianCase {
        LONG medical, billing;
        const wchar_t* provider;
        const wchar_t* responsible;
    };
    for (const PhysicianCase& c : {PhysicianCase{1, 2, L"7601000000010", L"7601000000027"},
                                   PhysicianCase{0, 3, L"not a gln", L""}, PhysicianCase{-4, 77, nullptr, L"x"}}) {
        Bstr provider(c.provider), responsible(c.responsible);
        EXPECT_EQ(S_OK, input->SetPhysician(static_cast<MedicalRoleType>(c.medical),
                                            static_cast<BillingRoleType>(c.billing), provider.get(),
                                            responsible.get(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        const Physician p = GetPhysician(input.get());
        EXPECT_EQ(c.medical, p.medical);
        EXPECT_EQ(c.billing, p.billing);
        // A null provider is read back as an empty text. The responsible text has no such guard
        // because no row passes null there; a row that does would need the same conditional.
        EXPECT_EQ(c.provider ? c.provider : L"", p.provider);
        EXPECT_EQ(c.responsible, p.responsible);
    }

    // DATE is a double counting days, with the time of day as the fraction: 45091.25 is six in the
    // morning of day 45091. Negative days and the sex 9 are stored as given. Exact comparison is
    // sound because the values are kept without arithmetic.
    for (const auto& [birth, sex] : {std::pair<DATE, LONG>{22496.0, 1}, {-3.5, 0}, {45091.25, 9}}) {
        EXPECT_EQ(S_OK, input->SetPatient(birth, static_cast<SexType>(sex), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        EXPECT_EQ((std::pair<DATE, SexType>{birth, static_cast<SexType>(sex)}), GetPatient(input.get()));
    }

    struct TreatmentCase {
        LONG canton, law, type, settlement;
        const wchar_t* section;
        // Kept apart from law because the two can differ: enORG goes in and enKVG comes out, while
        // an unknown number such as 42 is stored unchanged.
        LONG storedLaw;
    };
    const TreatmentCase treatments[] = {
        {8, enUVG, enStationary, enSettlementPaper, L"7601000000034", enUVG},
        {26, enORG, enAmbulatory, enSettlementElectronic, L"", enKVG},  // ORG is kept as KVG
        {0, enVVG, 1, 0, nullptr, enVVG},
        {99, 42, -1, 5, L"section", 42},  // out of range: stored as given
    };
    // All rows run on one object, so each call must replace the complete treatment of the row
    // before. The null section after an empty one checks that null is stored as empty text too.
    for (const TreatmentCase& c : treatments) {
        Bstr section(c.section);
        EXPECT_EQ(S_OK, input->SetTreatment(static_cast<CantonType>(c.canton), static_cast<LawType>(c.law),
                                            static_cast<TreatmentType>(c.type),
                                            static_cast<SettlementType>(c.settlement), section.get(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        const Treatment t = GetTreatment(input.get());
        EXPECT_EQ(c.canton, t.canton);
        EXPECT_EQ(c.storedLaw, t.law);
        EXPECT_EQ(c.type, t.type);
        EXPECT_EQ(c.settlement, t.settlement);
        EXPECT_EQ(c.section ? c.section : L"", t.section);
    }

    // Zero, negative and very small factors are accepted. The pairs differ within a row, so mixing
    // up MT and TT would be noticed.
    for (const auto& [mt, tt] : {std::pair<double, double>{0.93, 1.1}, {-2.0, 0.0}, {1e-9, 123456.789}}) {
        EXPECT_EQ(S_OK, input->put_ExternalFactor_MT(mt));
        EXPECT_EQ(S_OK, input->put_ExternalFactor_TT(tt));
        EXPECT_EQ((std::pair<double, double>{mt, tt}), Factors(input.get()));
    }

    // Initialize brings every value back and empties the lists.
    Add(input.get(), List::Token, L"t", L"v");
    // Each list gets an entry first; otherwise the emptiness after Initialize would prove nothing.
    Add(input.get(), List::Dignity, L"g", L"d");
    Add(input.get(), List::Section, L"g", L"s");
    // One member of each group is enough to see the reset, as the loops above left other values in
    // place: "x" as the responsible number, day 45091.25, canton 99 and the factors 1e-9 and
    // 123456.789.
    EXPECT_EQ(S_OK, input->Initialize(&ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
    EXPECT_EQ(L"", GetPhysician(input.get()).responsible);
    EXPECT_EQ((std::pair<DATE, SexType>{0.0, enMale}), GetPatient(input.get()));
    EXPECT_EQ(enAG, GetTreatment(input.get()).canton);
    EXPECT_EQ((std::pair<double, double>{1.0, 1.0}), Factors(input.get()));
    for (List list : {List::Token, List::Dignity, List::Section}) EXPECT_TRUE(ReadAll(input.get(), list).empty());
}

// Every text setter takes its text through the setters' intake: the single-byte form (composed,
// a Latin letter outside the code page as its base letter), an EAN number's digits of any script
// as 0-9; a character without a single-byte form, or that XML cannot carry, is refused with 130
// naming the argument and the character, and nothing of the call is stored (never a "?").
TEST_F(ServiceExInputTest, TextsPassThroughTheSingleByteCodePage) {
    ComPtr<IServiceExInput> input = NewInput();
    struct Case {
        std::wstring given;
        // Null, not empty, marks a refusal. The first row has an empty text as its stored value
        // and is therefore an accepted case.
        const wchar_t* stored;  // null: refused
        const wchar_t* named;   // the character the refusal names
    };
    // The emoji is given as two UTF-16 units, D83D and DE00, and has to be named as the one
    // character U+1F600. The control character is joined from pieces because "\x7b" would be read
    // as a single escape. The text with the embedded null needs its explicit length of 3, or it
    // would end after "a".
    const Case cases[] = {
        {L"", L"", nullptr},
        {L"Zürich €", L"Zürich €", nullptr},
        {L"x\x0100y", L"xAy", nullptr},
        {L"Mu\x0308ller", L"M\x00FCller", nullptr},
        {L"中a", nullptr, L"U+4E2D"},
        {std::wstring(L"a") + wchar_t(0xD83D) + wchar_t(0xDE00), nullptr, L"U+1F600"},
        {std::wstring(L"a") + wchar_t(0x7) + L"b", nullptr, L"U+0007"},
        {std::wstring(L"a\0b", 3), nullptr, L"U+0000"},
    };
    VARIANT_BOOL ok = VARIANT_FALSE;
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.given));
        Bstr text(c.given);
        Bstr kept(L"k");
        // What a getter has to answer after the call: the converted text, or the earlier "k" when
        // the call was refused. An error of 130 is returned as 130 + 513 = 643.
        const std::wstring want = c.stored ? c.stored : L"k";
        const HRESULT wantHr = c.stored ? S_OK : 130 + 513;
        // Checks a call's answer and, for a refusal, the abort text naming `field` and the character.
        auto expect = [&](HRESULT hr, const wchar_t* field) {
            SCOPED_TRACE(rechnova::sys::ToUtf8(field));
            EXPECT_EQ(wantHr, hr);
            // An accepted text leaves no refusal to look at. For a refused one the abort text must
            // name the method with its argument and also the character, so a client can find the
            // culprit.
            if (c.stored) return;
            const std::wstring abort = AbortText(input.get());
            EXPECT_NE(abort.find(field), std::wstring::npos) << rechnova::sys::ToUtf8(abort);
            EXPECT_NE(abort.find(c.named), std::wstring::npos) << rechnova::sys::ToUtf8(abort);
        };

        // Puts a known "k" in both texts before the doubtful calls, which gives a refused call
        // something it could wrongly overwrite. ASSERT is used because the checks below are
        // meaningless without it.
        ASSERT_EQ(S_OK, input->SetPhysician(enMedicalRoleEmployee, enBillingRoleMT, kept.get(), kept.get(), &ok));
        expect(input->SetPhysician(enMedicalRoleEmployee, enBillingRoleMT, text.get(), kept.get(), &ok),
               L"SetPhysician(bstrEanNumberProvider)");
        // The doubtful text moves to the second argument and the first is accepted. A setter that
        // stored the provider before checking the responsible number would break the rule that a
        // refused call stores nothing.
        expect(input->SetPhysician(enMedicalRoleEmployee, enBillingRoleMT, kept.get(), text.get(), &ok),
               L"SetPhysician(bstrEanNumberResponsible)");
        const Physician p = GetPhysician(input.get());
        // "k" in both outcomes: if the texts are accepted, the second call has put it back as
        // provider; if they are refused, the value from the preparing call is still there.
        EXPECT_EQ(L"k", p.provider);
        EXPECT_EQ(want, p.responsible);

        ASSERT_EQ(S_OK, input->SetTreatment(enBE, enKVG, enAmbulatory, enSettlementElectronic, kept.get(), &ok));
        // The preparing call just above stored "k", so the check after this one can tell a
        // converted section from a refused one.
        expect(input->SetTreatment(enBE, enKVG, enAmbulatory, enSettlementElectronic, text.get(), &ok),
               L"SetTreatment(bstrEanNumberSection)");
        EXPECT_EQ(want, GetTreatment(input.get()).section);

        for (List list : {List::Token, List::Dignity, List::Section}) {
            Bstr second(L"v");
            VARIANT_BOOL added = VARIANT_FALSE;
            VARIANT_BOOL cleared = VARIANT_FALSE;
            if (list == List::Token) {
                // The object is shared by all cases, so each list is emptied first. Otherwise
                // entries of the case before would turn up in the comparison below.
                input->InitToken(&cleared);
                expect(input->AddToken(text.get(), second.get(), &added), L"AddToken(bstrToken)");
                expect(input->AddToken(second.get(), text.get(), &added), L"AddToken(bstrValue)");
            } else if (list == List::Dignity) {
                input->InitDignity(&cleared);
                expect(input->AddDignity(text.get(), second.get(), &added), L"AddDignity(bstrEanNumber)");
                expect(input->AddDignity(second.get(), text.get(), &added), L"AddDignity(bstrQLCode)");
            } else {
                input->InitSection(&cleared);
                expect(input->AddSection(text.get(), second.get(), &added), L"AddSection(bstrEanNumber)");
                expect(input->AddSection(second.get(), text.get(), &added), L"AddSection(bstrCode)");
            }
            // An accepted text gives two entries, once in the first place and once in the second.
            // A refused one gives none: the good partner "v" must not be stored alone.
            EXPECT_EQ(c.stored ? (Pairs{{want, L"v"}, {L"v", want}}) : Pairs{}, ReadAll(input.get(), list));
        }
    }

    // An EAN number's digits of any script are read as 0-9; a code keeps the intake's refusal.
    Bstr arabic(L"\x0667\x0666\x0660\x0661"), wide(L"\xFF17\xFF16\xFF10\xFF11"), v(L"v");
    // Both literals spell 7, 6, 0, 1, one in Arabic-Indic digits and the other in full-width ones.
    // Neither is a single-byte character, so they would be refused if the digits were not
    // converted before the code page is applied.
    ASSERT_EQ(S_OK, input->SetPhysician(enMedicalRoleEmployee, enBillingRoleMT, arabic.get(), wide.get(), &ok));
    EXPECT_EQ(L"7601", GetPhysician(input.get()).provider);
    EXPECT_EQ(L"7601", GetPhysician(input.get()).responsible);
    ASSERT_EQ(S_OK, input->SetTreatment(enBE, enKVG, enAmbulatory, enSettlementElectronic, wide.get(), &ok));
    EXPECT_EQ(L"7601", GetTreatment(input.get()).section);
    VARIANT_BOOL cleared = VARIANT_FALSE;
    input->InitDignity(&cleared);
    // In AddDignity the first argument is an EAN number and gets the digit conversion. The second
    // is a code, for which plain "v" is used here.
    ASSERT_EQ(S_OK, input->AddDignity(arabic.get(), v.get(), &ok));
    EXPECT_EQ((Pairs{{L"7601", L"v"}}), ReadAll(input.get(), List::Dignity));
}

// ------------------------------------------------------------------ counter and synchronisation query

TEST_F(ServiceExInputTest, TheSynchronisationQueryAnswersChangedOnceAfterEachChange) {
    ComPtr<IServiceExInput> input = NewInput();
    IServiceExInput* in = input.get();
    VARIANT_BOOL status = 7;

    // Right after creation: changed; at once again: unchanged.
    EXPECT_EQ(S_OK, Sync(in, &status));
    EXPECT_EQ(VARIANT_TRUE, status);
    EXPECT_EQ(0, Object(in)->ModifiedState());
    EXPECT_EQ(S_FALSE, Sync(in, &status));
    EXPECT_EQ(VARIANT_FALSE, status);
    EXPECT_EQ(L"", AbortText(in));  // "unchanged" is no failure

    Bstr a(L"7601000000010"), b(L"x");
    using Call = std::function<HRESULT()>;
    // Captured by reference by the lambdas below, as are a and b. They must be declared before the
    // tables and stay in scope while the calls run.
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The methods that count as a change. The Init calls run on lists that are still empty at that
    // point, so calling them is enough: whether any content really differs is not considered. A
    // new setter of the interface belongs in this table.
    const std::vector<std::pair<const char*, Call>> changing = {
        {"Initialize", [&] { return in->Initialize(&ok); }},
        {"SetPhysician", [&] { return in->SetPhysician(enMedicalRoleEmployee, enBillingRoleTT, a.get(), a.get(), &ok); }},
        {"SetPatient", [&] { return in->SetPatient(22496.0, enFemale, &ok); }},
        {"SetTreatment", [&] { return in->SetTreatment(enZH, enUVG, enAmbulatory, enSettlementPaper, a.get(), &ok); }},
        {"InitToken", [&] { return in->InitToken(&ok); }},
        {"AddToken", [&] { return in->AddToken(b.get(), b.get(), &ok); }},
        {"InitDignity", [&] { return in->InitDignity(&ok); }},
        {"AddDignity", [&] { return in->AddDignity(a.get(), b.get(), &ok); }},
        {"InitSection", [&] { return in->InitSection(&ok); }},
        {"AddSection", [&] { return in->AddSection(a.get(), b.get(), &ok); }},
        {"put_ExternalFactor_MT", [&] { return in->put_ExternalFactor_MT(0.9); }},
        {"put_ExternalFactor_TT", [&] { return in->put_ExternalFactor_TT(0.8); }},
    };
    for (const auto& [name, call] : changing) {
        SCOPED_TRACE(name);
        // Each round relies on the counter being 0 at its start, which the last Sync of the round
        // before ensures. The first query must see this call's change, and the second shows that
        // the query consumed it.
        EXPECT_EQ(S_OK, call());
        EXPECT_EQ(S_OK, Sync(in));
        EXPECT_EQ(S_FALSE, Sync(in));
    }
    // Two changes before a query are still one "changed".
    EXPECT_EQ(S_OK, in->SetPatient(1.0, enMale, &ok));
    EXPECT_EQ(S_OK, in->SetPatient(2.0, enMale, &ok));
    EXPECT_EQ(S_OK, Sync(in));
    EXPECT_EQ(S_FALSE, Sync(in));

    // Receivers for the getters below. Their contents are not looked at; this part is concerned
    // solely with the counter.
    MedicalRoleType medical;
    BillingRoleType billing;
    CantonType canton;
    LawType law;
    TreatmentType type;
    SettlementType settlement;
    DATE birth;
    SexType sex;
    double factor;
    // The calls that must not count as a change. Reading the lists moves their positions, and even
    // that leaves the counter alone. GetAbortInfo is included because the request may fetch an
    // error between two queries.
    const std::vector<std::pair<const char*, std::function<void()>>> reading = {
        {"GetPhysician",
         [&] {
             Bstr p, r;
             in->GetPhysician(&medical, &billing, p.put(), r.put(), &ok);
         }},
        {"GetPatient", [&] { in->GetPatient(&birth, &sex, &ok); }},
        {"GetTreatment",
         [&] {
             Bstr s;
             in->GetTreatment(&canton, &law, &type, &settlement, s.put(), &ok);
         }},
        {"lists",
         [&] {
             for (List list : {List::Token, List::Dignity, List::Section}) ReadAll(in, list);
         }},
        {"factors",
         [&] {
             in->get_ExternalFactor_MT(&factor);
             in->get_ExternalFactor_TT(&factor);
         }},
        {"GetAbortInfo", [&] { AbortText(in); }},
    };
    for (const auto& [name, call] : reading) {
        SCOPED_TRACE(name);
        call();
        EXPECT_EQ(S_FALSE, Sync(in));
    }
}

TEST_F(ServiceExInputTest, OnlyTheSynchronisationTokenIsAQueryAndItIsNeverStored) {
    ComPtr<IServiceExInput> input = NewInput();
    IServiceExInput* in = input.get();
    // Uses up the change that creation left behind. Without it the first query row below would get
    // S_OK instead of S_FALSE.
    ASSERT_EQ(S_OK, Sync(in));

    struct Case {
        const wchar_t* token;
        const wchar_t* value;
        bool query;
    };
    // The reserved token is recognised without regard to case and whatever its value, null
    // included. It has to match in full: a trailing blank or one different letter makes it an
    // ordinary token.
    const Case cases[] = {
        {L"NEED2SYNCHRONIZE", L"whatever", true},
        {L"need2synchronize", nullptr, true},
        {nullptr, L"null token", false},
        {L"", L"empty token", false},
        {L"need2Synchronize ", L"trailing blank", false},
        {L"need2Synchronise", L"other spelling", false},
    };
    // Collects what the list should hold at the end. Query rows add nothing, so a query stored by
    // mistake would appear as an extra entry.
    Pairs stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token ? rechnova::sys::ToUtf8(c.token) : std::string("(null)"));
        Bstr token(c.token), value(c.value);
        VARIANT_BOOL ok = 7;
        const HRESULT hr = in->AddToken(token.get(), value.get(), &ok);
        if (c.query) {
            EXPECT_EQ(S_FALSE, hr);  // nothing changed since the last query
            EXPECT_EQ(VARIANT_FALSE, ok);
        } else {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(VARIANT_TRUE, ok);
            // A null token is expected as an empty text. The value is used without a guard, which
            // holds because the one null value stands in a query row; a std::wstring cannot be
            // built from null.
            stored.emplace_back(c.token ? c.token : L"", c.value);
            // Besides proving the change, this sets the counter back to 0, so a query row placed
            // after an ordinary one would still find S_FALSE.
            EXPECT_EQ(S_OK, Sync(in));  // an ordinary token is a change
        }
    }
    EXPECT_EQ(stored, ReadAll(in, List::Token));
}

TEST_F(ServiceExInputTest, TheSynchronisationQueryIsTracedAndWritesNoReplayLine) {
    // Creation leaves the counter at 1, hence the two expected traces: the first query goes from 1
    // to 0 and answers true, the second from 0 to 0 and answers false.
    ComPtr<IServiceExInput> input = NewInput();
    Sync(input.get());
    Sync(input.get());
    // An ordinary token, added to show that AddToken writes no replay line at all and not just for
    // the query.
    Add(input.get(), List::Token, L"visible", L"no line");

    const std::string self = Hex(Object(input.get()));
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    const std::string prefix = "CServiceExInput::AddToken::need2Synchronize: this=[" + self + "] ";
    // The trace is compared literally, including the two blanks before need2Synchronize. The
    // second search starts at this position, which also proves the order of the two traces.
    const size_t first = log.find(prefix + "lModifiedStateOld=[1] - lModifiedStateNew=[0]  need2Synchronize=[true]");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(prefix + "lModifiedStateOld=[0] - lModifiedStateNew=[0]  need2Synchronize=[false]", first),
              std::string::npos);

    for (const LogEntry& e : InputEntries()) EXPECT_NE("AddToken", e.at("methode"));
}

// ------------------------------------------------------------------ iteration

TEST_F(ServiceExInputTest, ListsIterateInOrderOfAdditionWithDuplicates) {
    ComPtr<IServiceExInput> input = NewInput();
    // The first and third entries are equal in both texts. A list that dropped duplicates would
    // return two entries, and one that sorted would return them in another order.
    const Pairs entries = {{L"7601000000010", L"A"}, {L"7601000000027", L"B"}, {L"7601000000010", L"A"}};
    for (List list : {List::Token, List::Dignity, List::Section}) {
        for (const Pair& e : entries) Add(input.get(), list, e.first.c_str(), e.second.c_str());
        EXPECT_EQ(entries, ReadAll(input.get(), list));
        // Reading past the end keeps answering the end.
        ListAnswer beyond = Read(input.get(), list, false);
        // ReadAll has already met the end once. A further GetNext must neither wrap around to the
        // first entry nor fail.
        EXPECT_EQ(S_FALSE, beyond.hr);
        EXPECT_EQ(VARIANT_FALSE, beyond.status);
        // The in-arguments of GetFirst select nothing: it always starts at the first entry.
        ListAnswer first = Read(input.get(), list, true, L"7601000000027", L"B");
        // The filter given matches the second entry exactly, so a GetFirst that did select by it
        // would answer 7601000000027.
        EXPECT_EQ(S_OK, first.hr);
        EXPECT_EQ(L"7601000000010", first.first);
    }
    // Neither reaching the end nor an unused filter leaves an abort text behind.
    EXPECT_EQ(L"", AbortText(input.get()));
}

TEST_F(ServiceExInputTest, PositionsSurviveWhatTheInitMethodsDoNotReset) {
    ComPtr<IServiceExInput> input = NewInput();
    VARIANT_BOOL ok = VARIANT_FALSE;
    for (List list : {List::Token, List::Dignity, List::Section}) {
        // Each text is also its index, which makes the positions in the reads below easy to
        // follow.
        for (const wchar_t* v : {L"0", L"1", L"2"}) Add(input.get(), list, v, v);
        Read(input.get(), list, true);   // position 0
        Read(input.get(), list, false);  // position 1
        Read(input.get(), list, false);  // position 2
        // InitToken and Initialize leave the token position where it is;
        // InitDignity and InitSection set their own position to 0.
        if (list == List::Token) {
            ASSERT_EQ(S_OK, input->InitToken(&ok));
        } else if (list == List::Dignity) {
            ASSERT_EQ(S_OK, input->InitDignity(&ok));
        } else {
            ASSERT_EQ(S_OK, input->InitSection(&ok));
        }
        // The next read shows where the position was left. The token list was at 2 and moves to 3,
        // which is "d"; the other two were set to 0 and move to 1, which is "b". Four entries are
        // needed for index 3 to exist.
        for (const wchar_t* v : {L"a", L"b", L"c", L"d"}) Add(input.get(), list, v, v);
        // Has to be a GetNext. GetFirst would set the position to the start and hide what the Init
        // methods did.
        const ListAnswer next = Read(input.get(), list, false);
        EXPECT_EQ(S_OK, next.hr);
        EXPECT_EQ(list == List::Token ? L"d" : L"b", next.first);
    }

    // Initialize leaves every position alone.
    ASSERT_EQ(S_OK, input->Initialize(&ok));
    for (List list : {List::Token, List::Dignity, List::Section})
        for (const wchar_t* v : {L"p", L"q", L"r", L"s", L"t"}) Add(input.get(), list, v, v);
    EXPECT_EQ(L"t", Read(input.get(), List::Token, false).first);    // from 3 to 4
    EXPECT_EQ(L"r", Read(input.get(), List::Dignity, false).first);  // from 1 to 2
    EXPECT_EQ(L"r", Read(input.get(), List::Section, false).first);
}

TEST_F(ServiceExInputTest, ANextBeforeAnyFirstReadsTheFirstEntry) {
    ComPtr<IServiceExInput> input = NewInput();
    // A fresh object stands before its first entry, so GetNext answers index 0. This differs from
    // the state after InitDignity or InitSection, where the position is 0 and the next read
    // answers the second entry.
    Add(input.get(), List::Token, L"only", L"one");
    const ListAnswer next = Read(input.get(), List::Token, false);
    EXPECT_EQ(S_OK, next.hr);
    EXPECT_EQ(L"only", next.first);
}

// ------------------------------------------------------------------ failures

TEST_F(ServiceExInputTest, NullOutPointersAreRefusedWithoutHarm) {
    ComPtr<IServiceExInput> input = NewInput();
    IServiceExInput* in = input.get();
    // Gives GetFirstDignity an entry to answer, so its refusal cannot be confused with an empty
    // list. It is also the content checked at the end.
    Add(in, List::Dignity, L"g", L"d");
    MedicalRoleType medical;
    BillingRoleType billing;
    CantonType canton;
    LawType law;
    TreatmentType type;
    SettlementType settlement;
    DATE birth;
    // Shared by all the calls below. That works as long as each call leaves it null, which the
    // loop checks after every one.
    Bstr text;
    // Each call gets a valid status pointer and at least one null among its other out arguments,
    // in varying places. That covers null in the first, in the last and in both text arguments.
    const std::vector<std::pair<const char*, std::function<HRESULT(VARIANT_BOOL*)>>> calls = {
        {"GetPhysician", [&](VARIANT_BOOL* s) { return in->GetPhysician(&medical, &billing, text.put(), nullptr, s); }},
        {"GetPatient", [&](VARIANT_BOOL* s) { return in->GetPatient(&birth, nullptr, s); }},
        {"GetTreatment",
         [&](VARIANT_BOOL* s) { return in->GetTreatment(&canton, &law, &type, &settlement, nullptr, s); }},
        {"GetFirstToken", [&](VARIANT_BOOL* s) { return in->GetFirstToken(nullptr, text.put(), s); }},
        {"GetNextToken", [&](VARIANT_BOOL* s) { return in->GetNextToken(text.put(), nullptr, s); }},
        {"GetFirstDignity", [&](VARIANT_BOOL* s) { return in->GetFirstDignity(nullptr, nullptr, nullptr, text.put(), s); }},
        {"GetNextDignity", [&](VARIANT_BOOL* s) { return in->GetNextDignity(nullptr, nullptr, s); }},
        {"GetFirstSection", [&](VARIANT_BOOL* s) { return in->GetFirstSection(nullptr, nullptr, text.put(), nullptr, s); }},
        {"GetNextSection", [&](VARIANT_BOOL* s) { return in->GetNextSection(nullptr, text.put(), s); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Preset to 7 so the check shows that a refused call still writes VARIANT_FALSE, and does
        // not return before touching the status.
        VARIANT_BOOL status = 7;
        EXPECT_EQ(E_POINTER, call(&status));
        EXPECT_EQ(VARIANT_FALSE, status);
        EXPECT_TRUE(text.null());  // the out text that was given stays unset
    }
    // These three have no status argument, so E_POINTER is the complete answer.
    EXPECT_EQ(E_POINTER, in->get_ExternalFactor_MT(nullptr));
    EXPECT_EQ(E_POINTER, in->get_ExternalFactor_TT(nullptr));
    EXPECT_EQ(E_POINTER, in->GetAbortInfo(nullptr, nullptr));
    // The object still answers.
    EXPECT_EQ((Pairs{{L"g", L"d"}}), ReadAll(in, List::Dignity));
}

// ------------------------------------------------------------------ replay lines

TEST_F(ServiceExInputTest, EveryCallButAddTokenAndTheFactorGettersWritesItsReplayLine) {
    ComPtr<IServiceExInput> input = NewInput();
    IServiceExInput* in = input.get();
    VARIANT_BOOL ok = VARIANT_FALSE;
    // none stays a null BSTR. It is passed to AddSection as the EAN number, and its replay
    // argument is expected as an empty text.
    Bstr p(L"7601000000010"), r(L"7601000000027"), s(L"7601000000034"), code(L"FMH5"), any(L"x"), none;

    // The order of the calls from here on is the order of the expected lines below. A call
    // inserted here needs a row at the same place there, unless it is one that writes no line.
    ASSERT_EQ(S_OK, in->SetPhysician(enMedicalRoleEmployee, enBillingRoleTT, p.get(), r.get(), &ok));
    GetPhysician(in);
    ASSERT_EQ(S_OK, in->SetPatient(22496.0, enFemale, &ok));
    GetPatient(in);
    ASSERT_EQ(S_OK, in->SetTreatment(enZH, enORG, enStationary, enSettlementPaper, s.get(), &ok));
    GetTreatment(in);
    ASSERT_EQ(S_OK, in->InitToken(&ok));
    // Writes no line itself, but supplies the entry that GetFirstToken answers and logs.
    Add(in, List::Token, L"tok", L"val");
    Read(in, List::Token, true);
    Read(in, List::Token, false);
    ASSERT_EQ(S_OK, in->InitDignity(&ok));
    ASSERT_EQ(S_OK, in->AddDignity(p.get(), code.get(), &ok));
    // GetFirstDignity makes no use of the filters, yet its line records them ahead of the two
    // answered texts. The null filter is logged as empty.
    Read(in, List::Dignity, true, L"filter", nullptr);
    Read(in, List::Dignity, false);
    ASSERT_EQ(S_OK, in->InitSection(&ok));
    ASSERT_EQ(S_OK, in->AddSection(none.get(), any.get(), &ok));
    Read(in, List::Section, true, nullptr, L"f2");
    Read(in, List::Section, false);
    // No row is expected for this call or for Factors, although both go through the same object.
    // Between GetNextSection and put_ExternalFactor_MT the log must have no further line of this
    // interface.
    AbortText(in);
    Factors(in);
    ASSERT_EQ(S_OK, in->put_ExternalFactor_MT(0.93));
    ASSERT_EQ(S_OK, in->put_ExternalFactor_TT(-1.5));

    using Line = std::pair<std::string, std::vector<std::string>>;
    // Method names have to match the log's own spelling, "IniToken" included. Enums are logged as
    // numbers, and doubles with six decimals, so 0.93 becomes 0.930000. For the treatment the
    // setter's line shows law 5 as given, while the getter's line shows 0, the stored KVG.
    const std::vector<Line> expected = {
        {"Initialize", {}},  // run by the request when it creates the object
        {"SetPhysician", {"1", "2", "7601000000010", "7601000000027"}},
        {"GetPhysician", {"1", "2", "7601000000010", "7601000000027"}},
        {"SetPatient", {"22496.000000", "1"}},
        {"GetPatient", {"22496.000000", "1"}},
        {"SetTreatment", {"26", "5", "1", "1", "7601000000034"}},  // as given
        {"GetTreatment", {"26", "0", "1", "1", "7601000000034"}},  // as stored
        {"IniToken", {}},
        {"GetFirstToken", {"tok", "val"}},
        {"GetNextToken", {"", ""}},
        {"InitDignity", {}},
        {"AddDignity", {"7601000000010", "FMH5"}},
        {"GetFirstDignity", {"filter", "", "7601000000010", "FMH5"}},
        {"GetNextDignity", {"", ""}},
        {"InitSection", {}},
        {"AddSection", {"", "x"}},
        {"GetFirstSection", {"", "f2", "", "x"}},
        {"GetNextSection", {"", ""}},
        {"put_ExternalFactor_MT", {"0.930000"}},
        {"put_ExternalFactor_TT", {"-1.500000"}},
    };
    // One status per row of expected, at the same index: 0 for S_OK and 1 for S_FALSE. The three
    // ones, at indexes 9, 13 and 17, are the GetNext calls that reach the end. The length is not
    // checked against expected, so a new row needs its status here as well.
    const std::vector<std::string> statuses = {"0", "0", "0", "0", "0", "0", "0", "0", "0", "1",
                                               "0", "0", "0", "1", "0", "0", "0", "1", "0", "0"};
    const std::vector<LogEntry> entries = InputEntries();
    // ASSERT, because the loop indexes entries by the size of expected and would run past the end
    // of a shorter log.
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(expected[i].first, entries[i].at("methode"));
        EXPECT_EQ(statuses[i], entries[i].at("status"));
        EXPECT_EQ(expected[i].second, Args(entries[i]));
        // The task number is 0 on each line, the same value the construction trace shows.
        EXPECT_EQ("0", entries[i].at("taskID"));
    }
}

}  // namespace
