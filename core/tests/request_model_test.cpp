// The request object's data model: the defaults that Reset establishes, the
// task id, the request timestamp, the data language, the record lists, the
// deletion of staged base64 files and the life-cycle traces.
#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "coretest.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rechnova::CComObject;
using Request = CGeneralInvoiceRequest;

// Each test runs with its own data folder, registry and working folders.
class RequestModelTest : public rechnova::test::CoreTest {
protected:
    // A request object on its own, as the framework makes it (no manager).
    static rechnova::ComPtr<CComObject<Request>> NewRequest() {
        // EXPECT is used because gtest's ASSERT macros return without a value and do not compile
        // in a function that returns one. A failed creation is therefore reported here, and the
        // helper still runs to its end.
        CComObject<Request>* p = nullptr;
        EXPECT_EQ(S_OK, CComObject<Request>::CreateInstance(&p));
        // The ComPtr holds a reference for the caller, so the request lives until the test's
        // variable goes out of scope.
        return rechnova::ComPtr<CComObject<Request>>::Retain(p);
    }

    // A manager with its request and result.
    static rechnova::test::StaticManager NewManager() {
        auto manager = rechnova::test::NewStaticManager();
        // Reports a missing manager but does not stop the test. The tests that go on to use the
        // request therefore check its pointer with ASSERT_NE first.
        EXPECT_TRUE(manager);
        return manager;
    }

    // Reads the log file when called, so a test that looks for release traces must let go of its
    // objects first.
    std::string SessionLog() const { return rechnova::test::ReadFileText(SessionLogFile()); }
};

// ------------------------------------------------------------------ Reset defaults

struct FieldCase {
    // The member path as text, for example "law.eLawType", printed when a check of this case
    // fails.
    const char* name;
    std::function<void(Request&)> dirty;        // gives the field a value other than its default
    std::function<bool(const Request&)> clean;  // the field holds its default
};

// The parameter is pasted as a member path, so nested members work as well as direct ones. The
// default is compared as the number -1, and dirtying writes 1, so a field that Reset skips shows
// up as 1.
#define ENUM_UNSET(field)                                                                    \
    FieldCase {                                                                              \
        #field, [](Request& r) { r.field = static_cast<decltype(r.field)>(1); },             \
            [](const Request& r) { return static_cast<LONG>(r.field) == -1; }                \
    }
// Both conditions matter: a null string also has no characters, so the length alone would not tell
// a null default from an empty one.
#define TEXT_EMPTY(field)                                                                    \
    FieldCase {                                                                              \
        #field, [](Request& r) { r.field = L"x"; },                                          \
            [](const Request& r) { return !r.field.IsNull() && r.field.length() == 0; }      \
    }
// For bool members, including those of array elements such as grouperSlots[2].bPresent.
#define FLAG_CLEAR(field)                                                                    \
    FieldCase {                                                                              \
        #field, [](Request& r) { r.field = true; }, [](const Request& r) { return !r.field; } \
    }
// The decltype of an array element such as listAmount[6] is an lvalue reference, and the literal
// 4711 cannot be cast to that, so the reference is removed first. A default given here must differ
// from 4711, or the check that dirtying changes the field fails.
#define VALUE_IS(field, value)                                                               \
    FieldCase {                                                                              \
        #field, [](Request& r) { r.field = static_cast<std::remove_reference_t<decltype(r.field)>>(4711); }, \
            [](const Request& r) { return r.field == (value); }                              \
    }
// The capacity must be 0 too, so Reset has to give back the storage and not just drop the records.
// The ASSERT leaves only the lambda, not the test that runs it; an append that failed there is
// still reported.
#define LIST_EMPTY(list, record)                                                             \
    FieldCase {                                                                              \
        #list, [](Request& r) { ASSERT_GE(r.list.Add(record), 0); },                         \
            [](const Request& r) { return r.list.IsEmpty() && r.list.GetCapacity() == 0; }   \
    }

// The table drives three passes in the test below: after construction, after dirtying and after
// Reset. A field that is added to the request is covered once it has a row here. For arrays,
// chosen elements stand in for the whole, such as grouperSlots[2] and bfsSlots[3].
std::vector<FieldCase> ResetCases() {
    return {
        // flags of the object and presence flags of the groups and records
        FLAG_CLEAR(bLoadedFromXML), FLAG_CLEAR(bAmountsDone), FLAG_CLEAR(request.bRequestPresent),
        FLAG_CLEAR(request.bIsStorno), FLAG_CLEAR(request.bCreditAdvice), FLAG_CLEAR(processing.bPrintAtIntermediate),
        FLAG_CLEAR(transport.bTransportPresent), FLAG_CLEAR(transport.bSigningAvailable),
        FLAG_CLEAR(transport.bEncryptionAvailable), FLAG_CLEAR(credit.bCreditPresent),
        FLAG_CLEAR(invoice.bInvoicePresent), FLAG_CLEAR(reminder.bReminderPresent), FLAG_CLEAR(tiers.bTiersPresent),
        FLAG_CLEAR(package.bPackagePresent), FLAG_CLEAR(generator.bGeneratorLoaded), FLAG_CLEAR(esr.bPresent),
        FLAG_CLEAR(esrRed.bPresent), FLAG_CLEAR(esrRed.bPaymentToBank), FLAG_CLEAR(esrQR.bPresent),
        FLAG_CLEAR(treatment.bTreatmentPresent), FLAG_CLEAR(hospital.bXtraHospitalPresent),
        FLAG_CLEAR(grouperSlots[2].bPresent), FLAG_CLEAR(bfsSlots[3].bPresent), FLAG_CLEAR(law.bLawPresent),
        FLAG_CLEAR(card.bPresent), FLAG_CLEAR(insuredCard.bPresent),
        // every enumeration field of the groups is unset
        ENUM_UNSET(request.eRoleType), ENUM_UNSET(request.ePlaceType), ENUM_UNSET(tiers.eTiersMode),
        ENUM_UNSET(esr.eEsrType), ENUM_UNSET(esrQR.eEsrType), ENUM_UNSET(patient.eSexType),
        ENUM_UNSET(insured.eSexType), ENUM_UNSET(treatment.eTreatmentCanton), ENUM_UNSET(treatment.eTreatmentType),
        ENUM_UNSET(treatment.eTreatmentReason), ENUM_UNSET(hospital.eTreatmentType),
        ENUM_UNSET(hospital.eHospitalizationType), ENUM_UNSET(hospital.eHospitalizationMode),
        ENUM_UNSET(hospital.eHospitalizationClass), ENUM_UNSET(law.eLawType),
        // numbers whose default is not 0, and a few that are
        VALUE_IS(request.lPlaceTypeGiven, -1), VALUE_IS(reminder.lReminderLevel, 1),
        VALUE_IS(hospital.eHasExpenseLoading, enYes), VALUE_IS(hospital.lTreatmentDays, 0),
        VALUE_IS(hospital.bDoCostAssessment, 0), VALUE_IS(grouperSlots[0].lNumber, 0),
        VALUE_IS(esrQR.lPaymentPeriod, 0), VALUE_IS(lServiceExCount, 0), VALUE_IS(lServiceExIgnoredCount, 0),
        VALUE_IS(transport.lRoutingVersion, 0), VALUE_IS(balance.dAmountDue, 0), VALUE_IS(listAmount[6], 0),
        VALUE_IS(listAmountObligatory[0], 0), VALUE_IS(patient.dBirthdate, 0), VALUE_IS(card.dExpiryDate, 0),
        // texts are empty, not null, in every group, party, slip and address
        TEXT_EMPTY(request.bstrRoleTitle), TEXT_EMPTY(request.bstrRemark), TEXT_EMPTY(processing.bstrTCToken),
        TEXT_EMPTY(transport.bstrFromEAN), TEXT_EMPTY(transport.bstrFromPFXPassword),
        TEXT_EMPTY(transport.bstrVia2EAN), TEXT_EMPTY(credit.bstrRequestCreditID),
        TEXT_EMPTY(invoice.bstrRequestInvoiceID), TEXT_EMPTY(reminder.bstrReminderText),
        TEXT_EMPTY(tiers.bstrVatNumber), TEXT_EMPTY(package.bstrSoftwareDescription),
        TEXT_EMPTY(generator.bstrGeneratorName), TEXT_EMPTY(esr.bstrCodingLine), TEXT_EMPTY(esrRed.bstrBankClearing),
        TEXT_EMPTY(esrQR.bstrCustomerNote), TEXT_EMPTY(esrQR.creditorAddress.bstrCompanyName),
        TEXT_EMPTY(esrRed.bankAddress.bstrCity), TEXT_EMPTY(biller.bstrEAN), TEXT_EMPTY(biller.address.bstrFamilyname),
        TEXT_EMPTY(employer.bstrRegNumber), TEXT_EMPTY(insurance.bstrUID), TEXT_EMPTY(patient.bstrSSN),
        TEXT_EMPTY(insured.address.bstrEMail), TEXT_EMPTY(treatment.bstrACID), TEXT_EMPTY(hospital.bstrSectionMajor),
        TEXT_EMPTY(bfsSlots[1].bstrName), TEXT_EMPTY(law.bstrInsuredID), TEXT_EMPTY(insuredCard.bstrCardID),
        TEXT_EMPTY(card.bstrValidationServer),
        // addresses lose their type and phones
        FieldCase{"debitor.address", [](Request& r) {
                      // Written out by hand because one case covers two members of the address.
                      // The type and the phone list are both changed here, and the check below
                      // requires both to be back at their defaults.
                      r.debitor.address.eAddressType = enAddressCompany;
                      r.debitor.address.phones.push_back(PhoneRecord{});
                  },
                  [](const Request& r) {
                      return r.debitor.address.eAddressType == enAddressUndefined && r.debitor.address.phones.empty();
                  }},
        // every list is empty
        LIST_EMPTY(dependsOnList, DependsOnRecord{}), LIST_EMPTY(vatRateList, VatRateEntry{}),
        LIST_EMPTY(glnList, CBstr(L"7601000000010")), LIST_EMPTY(caseDetailList, CaseDetailRecord{}),
        LIST_EMPTY(diagnosisList, DiagnosisRecord{}), LIST_EMPTY(instructionList, TokenValuePair{}),
        LIST_EMPTY(documentList, DocumentRecord{}), LIST_EMPTY(tariffCounterList, TariffCounter{}),
        LIST_EMPTY(serviceExList, ServiceExRecord{}), LIST_EMPTY(serviceLists[kServiceListParamed], ServiceRecord{}),
        LIST_EMPTY(serviceLists[kServiceListOther], ServiceRecord{}), LIST_EMPTY(xtraDrugList, XtraDrugRecord{}),
        LIST_EMPTY(xtraDrgList, XtraDrgRecord{}),
    };
}

// Compares a fresh object and a reset one against the same table, so the constructor and Reset
// cannot drift apart for a listed field without a failure naming it.
TEST_F(RequestModelTest, ConstructionAndResetGiveTheDefaults) {
    auto r = NewRequest();
    const std::vector<FieldCase> cases = ResetCases();
    for (const FieldCase& c : cases) EXPECT_TRUE(c.clean(*r)) << "after construction: " << c.name;

    // All fields are dirtied before the single Reset, which must therefore clear them together.
    // The check inside the loop guards the table itself: a dirty step that left the default in
    // place would let the last pass succeed without proving anything.
    for (const FieldCase& c : cases) {
        c.dirty(*r);
        EXPECT_FALSE(c.clean(*r)) << "the case does not change " << c.name;
    }
    EXPECT_EQ(0, r->Reset());
    for (const FieldCase& c : cases) EXPECT_TRUE(c.clean(*r)) << "after Reset: " << c.name;
}

// These records are built directly, without a request, so the defaults come from the records' own
// initialisers. An appended record thus starts with ids and indexes of -1, and a value of 0 in
// such a field has been set by someone.
TEST_F(RequestModelTest, RecordsAreMadeWithTheirDefaults) {
    const ServiceRecord s;
    EXPECT_EQ(-1, s.lID);
    EXPECT_EQ(-1, s.lSessionNumber);
    EXPECT_EQ(-1, s.lProviderIndex);
    EXPECT_EQ(-1, s.lResponsibleIndex);
    EXPECT_EQ(-1, s.lListIndex);
    // A factor of 1.0 leaves a product unchanged, so a record whose factors were not set is not
    // scaled to nothing.
    EXPECT_EQ(1.0, s.dUnitFactor);
    EXPECT_EQ(1.0, s.dExternalFactor);
    // Text members start as empty strings, not as null ones, just as they do in the request's
    // groups.
    EXPECT_FALSE(s.bstrCode.IsNull());

    const ServiceExRecord x;
    EXPECT_EQ(L"001", x.bstrTariffType.str());
    EXPECT_EQ(-1, x.lID);
    EXPECT_EQ(-1, static_cast<LONG>(x.eTreatmentType));
    EXPECT_EQ(-1, static_cast<LONG>(x.eBillingRole));
    EXPECT_EQ(-1, static_cast<LONG>(x.eMedicalRole));
    EXPECT_EQ(-1, static_cast<LONG>(x.eSide));
    EXPECT_EQ(1.0, x.dUnitInternalScalingFactorMT);
    EXPECT_EQ(1.0, x.dExternalFactorTT);
    // Unlike the scaling and external factors above, this one starts at 0.
    EXPECT_EQ(0.0, x.dUnitFactorMT);

    const TariffCounter t;
    // ServiceListOfListCode maps 999 to kServiceListOther, so a counter left at its default falls
    // into the list for everything else.
    EXPECT_EQ(999, t.lListCode);
    EXPECT_EQ(999, t.lCheckerCode);
}

// ------------------------------------------------------------------ task id, instance id, language

TEST_F(RequestModelTest, TaskIdCountsResetsAndInstanceIdStays) {
    // The task id starts at 0 and goes up by one with each Reset, while the instance id belongs to
    // the object and survives. In the traces the pair therefore tells apart successive tasks of
    // one object.
    auto r = NewRequest();
    EXPECT_EQ(0, r->taskID);
    const LONG instance = r->instanceID;
    EXPECT_GE(instance, 0);
    r->Reset();
    EXPECT_EQ(1, r->taskID);
    r->Reset();
    EXPECT_EQ(2, r->taskID);
    EXPECT_EQ(instance, r->instanceID);
}

TEST_F(RequestModelTest, DataLanguageIsStoredWhenChangedAndKeptByReset) {
    auto r = NewRequest();
    EXPECT_EQ(enGerman, r->eDataLanguage);  // a valid language before the first Initialize
    // Setting the language that is already stored succeeds as well, with the same return value of
    // 0.
    EXPECT_EQ(0, r->SetDataLanguage(enGerman));
    EXPECT_EQ(0, r->SetDataLanguage(enItalian));
    EXPECT_EQ(enItalian, r->eDataLanguage);
    r->Reset();
    // Reset leaves the language alone, which is why it has no row in ResetCases.
    EXPECT_EQ(enItalian, r->eDataLanguage);
    EXPECT_EQ(0, r->SetDataLanguage(static_cast<LanguageType>(7)));  // not range-checked here
    EXPECT_EQ(7, r->eDataLanguage);
}

// ------------------------------------------------------------------ request timestamp

TEST_F(RequestModelTest, RequestTimestampGivenIsKeptEvenInThePast) {
    auto r = NewRequest();
    // The call returns the timestamp it stored. Values from 1 upwards count as given by the caller
    // and are not compared with the clock.
    EXPECT_EQ(5, r->SetRequestTimestamp(5));
    EXPECT_EQ(5, r->GetRequestTimestamp());
    // A repeated given value does not move on by one, in contrast to repeated values taken from
    // the clock, which the next test covers.
    EXPECT_EQ(5, r->SetRequestTimestamp(5));  // a given value is stored as it is
}

// Two requests made within one second still need different timestamps. When the clock gives the
// second that is already stored, the call answers with the following one; otherwise it answers
// with the clock's second.
TEST_F(RequestModelTest, RequestTimestampsWithinOneSecondAlternate) {
    auto r = NewRequest();
    // Repeat until the three calls fell into one second of the clock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The clock is read before and after the three calls. Equal readings show that all three
        // saw the same second, which the exact comparisons below rely on.
        const time_t before = time(nullptr);
        const LONG a = r->SetRequestTimestamp(0);
        const LONG b = r->SetRequestTimestamp(-3);  // any value below 1 takes the clock
        const LONG c = r->SetRequestTimestamp(0);
        // The second changed in between, so the results say nothing about the rule; try again.
        if (time(nullptr) != before) continue;
        const LONG t = static_cast<LONG>(before);
        // The first call may meet a stored t from construction and answer t + 1.
        EXPECT_TRUE(a == t || a == t + 1) << a << " at " << t;
        EXPECT_NE(a, b);
        // With t = 1000 there are two possible runs: 1000, 1001, 1000, or 1001, 1000, 1001 if
        // construction had already stored 1000. Because only the last value is compared, the third
        // call returns to the first one's answer.
        EXPECT_EQ(a == t ? t + 1 : t, b);
        EXPECT_EQ(a, c);
        EXPECT_EQ(c, r->GetRequestTimestamp());
        // The first usable attempt settles the test; the failure below is reached only if all 100
        // attempts crossed a second.
        return;
    }
    FAIL() << "no three calls within one second";
}

// The stored 5 lies far in the past, so any value taken from the clock is greater. A Reset that
// kept the old timestamp would leave 5 and fail.
TEST_F(RequestModelTest, ResetTakesANewRequestTimestamp) {
    auto r = NewRequest();
    r->SetRequestTimestamp(5);
    r->Reset();
    EXPECT_GT(r->GetRequestTimestamp(), 5);
}

// ------------------------------------------------------------------ lists

// An allocator that refuses any storage for more than `limit` records.
template <class T>
struct LimitedAllocator {
    using value_type = T;
    // The limit applies to each single allocation, not to the sum of them. Growing from 2 to 4 is
    // allowed although both blocks exist for a moment.
    size_t limit = 4;
    LimitedAllocator() = default;
    explicit LimitedAllocator(size_t n) : limit(n) {}
    // Containers may rebind an allocator to another type, and this conversion carries the limit
    // along when they do.
    template <class U>
    LimitedAllocator(const LimitedAllocator<U>& o) : limit(o.limit) {}
    T* allocate(size_t n) {
        // Throws as the standard allocator does when memory runs out, so the list meets a real
        // allocation failure without the test having to use up memory.
        if (n > limit) throw std::bad_alloc();
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    // Equal allocators may free each other's storage. Comparing the limits also keeps lists with
    // different limits from being treated as interchangeable.
    template <class U>
    bool operator==(const LimitedAllocator<U>& o) const {
        return limit == o.limit;
    }
};

// Walks one list through growth, refusal, emptying and reserving. The allocator's limit of 4
// records makes the step to capacity 8 the one that fails.
TEST_F(RequestModelTest, ListGrowsByDoublingAndAFailedAppendChangesNothing) {
    RecordList<TokenValuePair, LimitedAllocator<TokenValuePair>> list{LimitedAllocator<TokenValuePair>(4)};
    EXPECT_EQ(0u, list.GetCapacity());
    // Capacity after each append: the first allocates 1, the second doubles to 2, the third to 4,
    // and the fourth fits without growing.
    const size_t expectedCapacity[] = {1, 2, 4, 4};
    for (LONG i = 0; i < 4; ++i) {
        TokenValuePair pair;
        pair.bstrToken = std::to_wstring(i);
        // Add returns the index of the new record, or -1 on failure, so callers test for a value
        // of at least 0.
        EXPECT_EQ(i, list.Add(pair));
        EXPECT_EQ(expectedCapacity[i], list.GetCapacity()) << "after " << i + 1 << " appends";
    }
    // The fifth append needs storage for 8: refused, and the list is as it was.
    TokenValuePair fifth;
    fifth.bstrToken = L"4";
    EXPECT_EQ(-1, list.Add(fifth));
    // An insertion must grow the full list as well, and it reports the refusal by returning false
    // instead of throwing.
    EXPECT_FALSE(list.InsertAt(0, fifth));
    ASSERT_EQ(4, list.GetSize());
    for (LONG i = 0; i < 4; ++i) EXPECT_EQ(std::to_wstring(i), list[i].bstrToken.str());

    // Room beyond what the storage gives is refused likewise.
    EXPECT_FALSE(list.Reserve(5));
    // A refused Reserve must keep the records, the size and the old capacity, just like a refused
    // append.
    ASSERT_EQ(4, list.GetSize());
    EXPECT_EQ(4u, list.GetCapacity());
    EXPECT_EQ(L"3", list[3].bstrToken.str());

    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    // RemoveAll gives the storage back, so the next append starts again at capacity 1.
    EXPECT_EQ(0u, list.GetCapacity());
    EXPECT_EQ(0, list.Add(fifth));  // usable again after RemoveAll

    // Room made ahead holds appends up to it without growing.
    EXPECT_TRUE(list.Reserve(3));
    // Reserve makes room for exactly the number asked for and does not round 3 up to the next
    // doubling step.
    EXPECT_EQ(3u, list.GetCapacity());
    EXPECT_EQ(1, list.Add(fifth));
    EXPECT_EQ(2, list.Add(fifth));
    // One record was there before the Reserve and two followed, which fills the three places
    // without another allocation.
    EXPECT_EQ(3u, list.GetCapacity());
    EXPECT_EQ(L"4", list[0].bstrToken.str());
}

// A record whose copy fails on demand.
struct FragileRecord {
    // Static, so that it also reaches the copies the list makes internally. It is shared by all
    // records, so each test step has to switch it off again before the next append that should
    // succeed.
    static inline bool failCopy = false;
    int value = 0;
    FragileRecord() = default;
    explicit FragileRecord(int v) : value(v) {}
    // The failure comes from the constructor, at the point where a list would be building its new
    // element.
    FragileRecord(const FragileRecord& o) : value(o.value) {
        if (failCopy) throw std::bad_alloc();
    }
    // Copy assignment does not look at the flag, so a failure shows up where a record is
    // constructed by copying.
    FragileRecord& operator=(const FragileRecord&) = default;
    // The noexcept moves allow a list to shift its records or take them to new storage without
    // copying. Existing records thus stay movable even while failCopy is set.
    FragileRecord(FragileRecord&&) noexcept = default;
    FragileRecord& operator=(FragileRecord&&) noexcept = default;
};

// Covers three places where the copy can fail: at the end with room to spare, in the middle, and
// when the list is full. Each must leave size, order and values as they were.
TEST_F(RequestModelTest, AFailedCopyLeavesTheListUnchangedWithOrWithoutGrowing) {
    RecordList<FragileRecord> list;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(i, list.Add(FragileRecord(i)));  // capacity 4, one free place
    FragileRecord::failCopy = true;
    EXPECT_EQ(-1, list.Add(FragileRecord(9)));      // fits without growing
    // A list that shifted its records before copying the new one would leave a gap or a duplicate
    // at index 1 here. The loop below would find it.
    EXPECT_FALSE(list.InsertAt(1, FragileRecord(9)));  // in the middle
    FragileRecord::failCopy = false;
    ASSERT_EQ(3, list.GetSize());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, list[i].value);

    ASSERT_EQ(3, list.Add(FragileRecord(3)));  // now full
    FragileRecord::failCopy = true;
    // Capacity 4 is used up, so this append needs new storage as well as the copy. The old records
    // must still be in place after the copy has thrown.
    EXPECT_EQ(-1, list.Add(FragileRecord(9)));  // must grow
    FragileRecord::failCopy = false;
    ASSERT_EQ(4, list.GetSize());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i, list[i].value);
}

// Compares the addresses of the text buffers: a moved string keeps its buffer, while a copied one
// would get another address even with equal text.
TEST_F(RequestModelTest, RecordsAreMovedNotCopiedWhenTheListGrowsOrTakesThem) {
    RecordList<TokenValuePair> list;
    TokenValuePair first;
    first.bstrToken = L"0";
    ASSERT_EQ(0, list.Add(first));
    const wchar_t* stored = static_cast<const wchar_t*>(list[0].bstrToken);
    for (int i = 1; i < 5; ++i) {  // capacity 1, 2, 4, 8
        TokenValuePair next;
        next.bstrToken = std::to_wstring(i);
        // Taken before the move, because afterwards next no longer owns the buffer.
        const wchar_t* text = static_cast<const wchar_t*>(next.bstrToken);
        ASSERT_EQ(i, list.AddMoved(std::move(next)));
        EXPECT_EQ(text, static_cast<const wchar_t*>(list[i].bstrToken));  // taken, not copied
    }
    // The list has grown three times since the address was noted, from 1 to 2, 4 and 8, and the
    // first record's text is still in the same buffer.
    EXPECT_EQ(stored, static_cast<const wchar_t*>(list[0].bstrToken));  // moved along as the list grew
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::to_wstring(i), list[i].bstrToken.str());
}

// Bad indexes are answered with nullptr or false and not with an exception. An insertion may name
// the index just past the last record, so 0 is valid for an empty list and 1 is not.
TEST_F(RequestModelTest, ListIndexesOutsideTheListAreRefused) {
    RecordList<VatRateEntry> list;
    EXPECT_EQ(nullptr, list.At(0));
    EXPECT_FALSE(list.InsertAt(1, VatRateEntry{}));
    EXPECT_FALSE(list.InsertAt(-1, VatRateEntry{}));
    EXPECT_FALSE(list.RemoveAt(0));
    EXPECT_TRUE(list.InsertAt(0, VatRateEntry{0.081, 0, 0}));
    // Inserting at 0 pushes 0.081 to index 1. The list itself does not sort.
    EXPECT_TRUE(list.InsertAt(0, VatRateEntry{0.026, 0, 0}));  // kept in ascending order by the caller
    EXPECT_EQ(0.026, list[0].dVatRate);
    EXPECT_EQ(0.081, list.At(1)->dVatRate);
    // With two records, index 2 equals the size: valid for an insertion, but not for reading.
    EXPECT_EQ(nullptr, list.At(2));
}

// Codes 1000 and 1001 share one list. Codes without a list of their own, such as 1005 and even 0,
// go to kServiceListOther, so each service finds a list.
TEST_F(RequestModelTest, ServiceListsAreChosenByListCode) {
    const struct {
        LONG listCode;
        ServiceListIndex list;
    } cases[] = {
        {1000, kServiceListParamed}, {1001, kServiceListParamed}, {1007, kServiceListLab},
        {1008, kServiceListMigel},   {1006, kServiceListDrug},    {1009, kServiceListDrg},
        {999, kServiceListOther},    {1005, kServiceListOther},   {0, kServiceListOther},
    };
    for (const auto& c : cases) EXPECT_EQ(c.list, ServiceListOfListCode(c.listCode)) << c.listCode;
}

// ------------------------------------------------------------------ with a manager

// A document with a staged base64 file at `b64`.
DocumentRecord StagedDocument(const std::string& b64) {
    DocumentRecord doc;
    // Only the path is stored; the file itself has to be created separately with Touch.
    doc.bstrBase64File = CBstr::FromUtf8(b64);
    return doc;
}

void Touch(const fs::path& path) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next step looks at it. The folder must already exist.
    std::ofstream(path) << "data";
}

// Reset deletes files by paths kept in records, so it must hold to one rule: the file has to lie
// directly in the working folder. The paths below try to leave that folder in different ways.
TEST_F(RequestModelTest, ResetDeletesOnlyStagedBase64FilesInsideTheWorkingFolder) {
    auto manager = NewManager();
    CGeneralInvoiceRequest* r = manager->GetRequest();
    ASSERT_NE(nullptr, r);
    const fs::path work = manager->GetWorkingDir();
    ASSERT_FALSE(work.empty());

    const fs::path outside = fs::path(Root()) / "outside";
    fs::create_directories(outside);
    fs::create_directories(work / "sub");
    // A path through this link begins with the working folder's name but ends up outside, so
    // comparing the beginnings of the paths would not be enough.
    fs::create_directory_symlink(outside, work / "linked");
    Touch(work / "scan.pdf");           // a staged copy: stays
    Touch(work / "scan.b64");           // a staged base64 file: goes
    Touch(work / "sub" / "deep.b64");   // below the working folder, not in it: stays
    Touch(outside / "victim.b64");      // outside, named directly, by "..", or through a link: stays
    fs::create_symlink(outside / "victim.b64", work / "link.b64");  // the link goes, its target stays

    DocumentRecord copy = StagedDocument((work / "scan.b64").string());
    // This record names two files in the working folder. Reset may delete the one in
    // bstrBase64File and must leave the one in bstrFile.
    copy.bstrFile = CBstr::FromUtf8((work / "scan.pdf").string());
    const std::string paths[] = {
        (outside / "victim.b64").string(),
        (work / fs::relative(outside, work) / "victim.b64").string(),
        (work / "linked" / "victim.b64").string(),
        (work / "sub" / "deep.b64").string(),
        (work / "link.b64").string(),
        (work / "missing.b64").string(),  // a failed deletion is ignored
        "victim.b64",                     // relative
    };
    ASSERT_GE(r->documentList.Add(copy), 0);
    for (const std::string& p : paths) ASSERT_GE(r->documentList.Add(StagedDocument(p)), 0);
    {
        DocumentRecord url;  // a URL document has no base64 file
        url.bIsURL = true;
        url.bstrURL = L"https://example.org/report.pdf";
        ASSERT_GE(r->documentList.Add(url), 0);
    }

    // Paths that are passed over and the file that does not exist do not turn Reset's result into
    // an error.
    EXPECT_EQ(0, r->Reset());
    EXPECT_TRUE(r->documentList.IsEmpty());
    EXPECT_FALSE(fs::exists(work / "scan.b64"));
    EXPECT_TRUE(fs::exists(work / "scan.pdf"));
    EXPECT_TRUE(fs::exists(work / "sub" / "deep.b64"));
    // Asks about the link itself, since exists() would follow it and so depend on the target.
    EXPECT_FALSE(fs::is_symlink(work / "link.b64"));
    // The same file was named directly, by "..", through the linked folder, through the file link
    // and by a bare relative name. It must survive all five.
    EXPECT_TRUE(fs::exists(outside / "victim.b64"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(RequestModelTest, ReleasingTheManagerDeletesTheStagedBase64Files) {
    auto manager = NewManager();
    CGeneralInvoiceRequest* r = manager->GetRequest();
    ASSERT_NE(nullptr, r);
    // Copied while the manager is alive, because the checks come after its release.
    const fs::path work = manager->GetWorkingDir();
    Touch(work / "a.b64");
    Touch(work / "a.png");
    ASSERT_GE(r->documentList.Add(StagedDocument((work / "a.b64").string())), 0);
    // No Reset is called here: releasing the manager lets go of the request, whose own clean-up
    // deletes the listed file. The image stays because no record names it.
    manager.reset();
    EXPECT_FALSE(fs::exists(work / "a.b64"));
    EXPECT_TRUE(fs::exists(work / "a.png"));
}

TEST_F(RequestModelTest, LifeCycleTracesNameTheObjectsAndTheirIds) {
    auto manager = NewManager();
    CGeneralInvoiceRequest* r = manager->GetRequest();
    CGeneralInvoiceResult* res = manager->GetResult();
    ASSERT_NE(nullptr, r);
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(0, r->taskID);
    // Request and result share the manager's one common object, and the result also points to its
    // request.
    EXPECT_EQ(manager->GetInvoiceBase(), r->m_pCommon);
    EXPECT_EQ(manager->GetInvoiceBase(), res->m_pCommon);
    EXPECT_EQ(r, res->m_pRequest);
    // The ids are put into text while the objects still exist; after the release below they can no
    // longer be read.
    const std::string requestId = "instanceID=[" + std::to_string(r->instanceID) + "]";
    const std::string resultId = "instanceID=[" + std::to_string(res->instanceID) + "]";
    // The finalRelease traces are written during this call, so the log is read afterwards.
    manager.reset();

    const std::string log = SessionLog();
    for (const char* text : {"generalInvoiceRequest::finalConstruct this=[", "generalInvoiceRequest::finalRelease this=[",
                             "generalInvoiceResult::finalConstruct this=[", "generalInvoiceResult::finalRelease this=["}) {
        EXPECT_NE(std::string::npos, log.find(text)) << text;
    }
    // The task id stands directly before the instance id in a trace, so both are searched for as
    // one piece. It is 0 because neither object has been reset.
    EXPECT_NE(std::string::npos, log.find("taskID=[0] " + requestId));
    EXPECT_NE(std::string::npos, log.find("taskID=[0] " + resultId));
}

// A client may hold the request longer than the manager. The request then loses its way back to
// the manager but keeps the common object, which it needs for its methods and for deleting staged
// files.
TEST_F(RequestModelTest, ARequestKeptAfterTheManagerStaysUsable) {
    auto manager = NewManager();
    CGeneralInvoiceRequest* r = manager->GetRequest();
    ASSERT_NE(nullptr, r);
    auto client = rechnova::ComPtr<IGeneralInvoiceRequest>::Retain(r);  // the client's reference
    const fs::path work = manager->GetWorkingDir();
    Touch(work / "kept.b64");
    ASSERT_GE(r->documentList.Add(StagedDocument((work / "kept.b64").string())), 0);
    manager.reset();

    // Cleared on release, so the request does not keep a pointer to a manager that is gone.
    EXPECT_EQ(nullptr, r->m_pManager);
    ASSERT_NE(nullptr, r->m_pCommon);
    BSTR text = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(S_OK, r->GetAbortInfo(&text, &ok));
    // The caller owns the returned string and has to free it.
    SysFreeString(text);
    // Releasing the manager does not clean up for a request that somebody still holds; the file
    // goes with the last reference.
    EXPECT_TRUE(fs::exists(work / "kept.b64"));
    client.reset();  // its Reset still knows the working folder
    EXPECT_FALSE(fs::exists(work / "kept.b64"));
}

// Without an earlier failure the abort text is an allocated string of length 0, not a null
// pointer, and the call itself counts as successful.
TEST_F(RequestModelTest, AbortInfoIsEmptyAndErrorInfoIsForTheOwnInterface) {
    auto r = NewRequest();
    BSTR text = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(S_OK, r->GetAbortInfo(&text, &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0u, SysStringLen(text));
    SysFreeString(text);
    EXPECT_EQ(S_OK, r->InterfaceSupportsErrorInfo(IID_IGeneralInvoiceRequest));
    // S_FALSE is a success code in COM, so the result is compared exactly and not tested with
    // SUCCEEDED.
    EXPECT_EQ(S_FALSE, r->InterfaceSupportsErrorInfo(IID_IDispatch));
}

}  // namespace
