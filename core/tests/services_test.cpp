// AddService and AddServiceEx up to the input paths: the record built from
// the arguments (signs, absolute values, VAT rates, "undef" codes), the remark
// keys and the date_end argument, the GLN completion, the classification of
// the tariff type, the refusals 416/417/420/422/240, the list and plID of a
// stored service, the tariff counters, the amounts-done flag, the replay line,
// and a tariff without validator family (590) through Finalize to the balance.
//
// No validator component is installed in these tests: services are given
// with the ignore flag and a text, or belong to tariffs without a validator
// family, so that they are stored unchecked.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::LogEntry;

constexpr LONG StatusOf(int errorId) { return errorId + 513; }
constexpr double kEps = 1e-9;

constexpr DATE kJune1st2023 = 45078;   // 2023-06-01
constexpr DATE kJune30th2023 = 45107;  // 2023-06-30
constexpr DATE kJuly3rd2023 = 45110;   // 2023-07-03

constexpr const wchar_t* kGlnA = L"7601003000115";
constexpr const wchar_t* kGlnB = L"7601001304307";
constexpr const wchar_t* kPlaceholder = L"2099999999998";

// The arguments of one AddService call; every test changes what it is about.
struct ServiceArgs {
    const wchar_t* tariffType = L"590";
    const wchar_t* code = L"X1";
    const wchar_t* referenceCode = nullptr;
    double quantity = 1;
    LONG session = 1;
    DATE dateBegin = kJune1st2023;
    DATE dateEnd = 0;
    const wchar_t* providerEAN = kGlnA;
    const wchar_t* responsibleEAN = kGlnA;
    const wchar_t* text = L"Therapy";
    double unit = 10;
    double unitFactor = 1;
    double externalFactor = 1;
    double amount = 0;
    double vatRate = 0;
    ObligationType obligatory = enObligationYes;
    const wchar_t* remark = nullptr;
    const wchar_t* sectionCode = nullptr;
    YesNoType ignoreValidate = enYes;
    LONG attributes = 0;
};

struct CallResult {
    HRESULT hr = S_OK;
    LONG id = -42;
    VARIANT_BOOL ok = VARIANT_FALSE;
};

BSTR Arg(std::vector<std::unique_ptr<Bstr>>& keep, const wchar_t* text) {
    if (!text) return nullptr;
    keep.push_back(std::make_unique<Bstr>(text));
    return keep.back()->get();
}

class ServicesTest : public rechnova::test::RequestTest {
protected:
    CallResult Add(const ServiceArgs& a) {
        std::vector<std::unique_ptr<Bstr>> keep;
        CallResult r;
        r.hr = req_->AddService(Arg(keep, a.tariffType), Arg(keep, a.code), Arg(keep, a.referenceCode), a.quantity,
                                a.session, a.dateBegin, a.dateEnd, Arg(keep, a.providerEAN),
                                Arg(keep, a.responsibleEAN), Arg(keep, a.text), a.unit, a.unitFactor,
                                a.externalFactor, a.amount, a.vatRate, a.obligatory, Arg(keep, a.remark),
                                Arg(keep, a.sectionCode), a.ignoreValidate, a.attributes, &r.id, &r.ok);
        return r;
    }

    CallResult AddEx(const wchar_t* tariffType, const wchar_t* code, DATE dateBegin) {
        std::vector<std::unique_ptr<Bstr>> keep;
        CallResult r;
        r.hr = req_->AddServiceEx(nullptr, Arg(keep, tariffType), Arg(keep, code), nullptr, 1, 1, dateBegin, 0,
                                  enSideNone, Arg(keep, L"Text"), 9.5, 1, 1, 0, 8.2, 1, 1, 0, 0, 0,
                                  enObligationYes, nullptr, 0, nullptr, enYes, 0, &r.id, &r.ok);
        return r;
    }

    // The one service stored so far, wherever it went.
    const ServiceRecord& OnlyService() {
        const ServiceRecord* found = nullptr;
        int count = 0;
        for (const RecordList<ServiceRecord>& list : req_->serviceLists)
            for (const ServiceRecord& s : list) {
                found = &s;
                ++count;
            }
        EXPECT_EQ(1, count);
        static const ServiceRecord none;
        return found ? *found : none;
    }

    int StoredCount() const {
        int count = req_->serviceExList.GetSize();
        for (const RecordList<ServiceRecord>& list : req_->serviceLists) count += list.GetSize();
        return count;
    }

    // A fresh invoice for the next row of a table.
    void Restart() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->Initialize(enGerman, &ok));
    }
};

// ------------------------------------------------------------------ the record

// The sign of a service is the product of the signs of the factors given; a
// factor of 0 (-0.0 as well), which the tariff table may fill, carries none.
TEST_F(ServicesTest, QuantityCarriesTheSignOfTheGivenFactorsAndUnitAndFactorsAreStoredUnsigned) {
    struct Case {
        double quantity, unit, unitFactor, externalFactor;
        double storedQuantity;
    };
    const Case cases[] = {
        {2, -5, 1, 1, -2},  {-2, -5, 1, 1, 2}, {-2, 5, 1, 1, -2},  {2, 5, -1, 1, -2},
        {2, 5, -1, -1, 2},  {2, 5, 1, -0.5, -2}, {0, -5, 1, 1, 0}, {-3, 0, 1, 1, -3},
        {-10, 0, 0, 1, -10}, {-10, 5, 0, 1, -10}, {-10, 0, 0, -1, 10}, {2, -0.0, 1, 1, 2},
        {2, 0, -0.0, -1, -2}, {-0.0, 5, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quantity << " x " << c.unit << " x " << c.unitFactor << " x "
                                        << c.externalFactor);
        Restart();
        ServiceArgs a;
        a.quantity = c.quantity;
        a.unit = c.unit;
        a.unitFactor = c.unitFactor;
        a.externalFactor = c.externalFactor;
        const CallResult r = Add(a);
        // No table fills a unit factor of 0 here: refused (the file asks for one above 0).
        if (c.unitFactor == 0) {
            EXPECT_EQ(244 + 513, r.hr);
            continue;
        }
        ASSERT_EQ(S_OK, r.hr) << Abort();
        const ServiceRecord& s = OnlyService();
        EXPECT_DOUBLE_EQ(c.storedQuantity, s.dQuantity);
        EXPECT_DOUBLE_EQ(c.storedQuantity, s.dQuantityEntered);
        EXPECT_DOUBLE_EQ(std::fabs(c.unit), s.dUnit);
        EXPECT_DOUBLE_EQ(std::fabs(c.unitFactor), s.dUnitFactor);
        EXPECT_DOUBLE_EQ(std::fabs(c.externalFactor), s.dExternalFactor);
    }
}

TEST_F(ServicesTest, VatRatesAreStoredAsFractions) {
    const std::pair<double, double> cases[] = {{7.7, 0.077}, {0.077, 0.077}, {-1, 0}, {0, 0}, {1, 0.01}, {8.1, 0.081}};
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given);
        Restart();
        ServiceArgs a;
        a.vatRate = given;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        EXPECT_NEAR(stored, OnlyService().dVatRate, kEps);
    }
}

TEST_F(ServicesTest, RecordTakesDatesObligationAndTextsAsTheMethodDefines) {
    ServiceArgs a;
    a.session = 3;
    a.dateEnd = kJune30th2023;
    a.obligatory = enObligationAutomatic;
    a.referenceCode = L"R1";
    a.sectionCode = L"S9";
    a.amount = 10.02;  // within the tolerance of the computed 10.00
    ASSERT_EQ(S_OK, Add(a).hr) << Abort();
    const ServiceRecord& s = OnlyService();
    EXPECT_NEAR(kJune1st2023 + 3e-9, s.dDateBegin, 1e-12);
    EXPECT_NEAR(kJune30th2023 + 3e-9, s.dDateEnd, 1e-12);
    EXPECT_EQ(enObligationYes, s.eIsObligatory);  // automatic is stored as yes
    EXPECT_EQ(L"R1", s.bstrReferenceCode.str());
    EXPECT_EQ(L"S9", s.bstrSectionCode.str());
    EXPECT_EQ(L"Therapy", s.bstrText.str());
    EXPECT_DOUBLE_EQ(10.02, s.dAmount);  // a given amount is kept
    EXPECT_EQ(3, s.lSessionNumber);
    EXPECT_EQ(enYes, s.eIgnoreValidate);

    // An end not after the begin is no end; "no" obligation stays.
    Restart();
    a.dateEnd = kJune1st2023;
    a.obligatory = enObligationNo;
    ASSERT_EQ(S_OK, Add(a).hr) << Abort();
    EXPECT_EQ(0, OnlyService().dDateEnd);
    EXPECT_EQ(enObligationNo, OnlyService().eIsObligatory);
}

TEST_F(ServicesTest, TariffTypeIsNormalisedAndChoosesTheList) {
    struct Case {
        const wchar_t* given;
        const wchar_t* stored;
        LONG tariffCode;
        ServiceListIndex list;
    };
    const Case cases[] = {
        {L"abcd", L"ABC", 4276803, kServiceListOther},  // no group: the other list
        {L"590", L"590", 590, kServiceListParamed},
        {L"5901", L"590", 590, kServiceListParamed},
        {L"317", L"317", 317, kServiceListLab},
        {L"311", L"311", 311, kServiceListParamed},
        {L"452", L"452", 452, kServiceListMigel},
        {L"400", L"400", 400, kServiceListDrug},
        {L"401", L"401", 401, kServiceListDrug},
        {L"010", L"010", 10, kServiceListDrg},
        {L"002", L"002", 2, kServiceListOther},
        {L"000", L"000", 0, kServiceListOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Restart();
        ServiceArgs a;
        a.tariffType = c.given;
        const CallResult r = Add(a);
        ASSERT_EQ(S_OK, r.hr) << Abort();
        ASSERT_EQ(1, req_->serviceLists[c.list].GetSize());
        const ServiceRecord& s = req_->serviceLists[c.list][0];
        EXPECT_EQ(c.stored, s.bstrTariffType.str());
        EXPECT_EQ(c.tariffCode, s.lTariffCode);
        EXPECT_EQ(0, r.id);
    }
}

TEST_F(ServicesTest, ClassificationGivesListAndCheckerCodes) {
    struct Case {
        const wchar_t* given;
        LONG tariffCode, listCode, checkerCode;
    };
    const Case cases[] = {
        {L"1", 1, 1003, 1002},     {L"001", 1, 1003, 1002},    {L"590", 590, 1000, 999},
        {L"302", 302, 1005, 1004}, {L"316", 316, 1007, 1006},  {L"322", 322, 999, 1001},
        {L"2", 2, 999, 999},       {L"000", 0, 1004, 1003},    {L"", 0, 1004, 1003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        CBstr type(c.given);
        LONG list = -1, checker = -1;
        EXPECT_EQ(c.tariffCode, req_->ClassifyTariffType(enYes, type, &list, &checker));
        EXPECT_EQ(c.listCode, list);
        EXPECT_EQ(c.checkerCode, checker);
    }
}

TEST_F(ServicesTest, UndefinedCodeOfTariff999) {
    for (const wchar_t* code : {static_cast<const wchar_t*>(nullptr), L""}) {
        Restart();
        ServiceArgs a;
        a.tariffType = L"999";
        a.code = code;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        EXPECT_EQ(L"undef", OnlyService().bstrCode.str());
    }
}

// ------------------------------------------------------------------ refusals

TEST_F(ServicesTest, RefusalsStoreNothingAndAnswerTheirStatus) {
    struct Case {
        const char* name;
        ServiceArgs args;
        LONG status;
        const wchar_t* textPart;
    };
    std::vector<Case> cases;
    {
        Case c{"empty code", {}, StatusOf(416), L"Der Code   der eingegebenen Leistung"};
        c.args.code = L"";
        cases.push_back(c);
    }
    {
        Case c{"null code", {}, StatusOf(416), L"ist undefiniert/ungültig"};
        c.args.code = nullptr;
        cases.push_back(c);
    }
    {
        Case c{"early date", {}, StatusOf(417), L"Das Datum 0 der eingegebenen Leistung"};
        c.args.dateBegin = 22495.9;
        cases.push_back(c);
    }
    {
        Case c{"empty code wins over the date", {}, StatusOf(416), L"Der Code"};
        c.args.code = L"";
        c.args.dateBegin = 0;
        cases.push_back(c);
    }
    {
        Case c{"ambulatory tariff", {}, StatusOf(422), L"Die Leistung '1::X1' muss als ServiceEx definiert werden!"};
        c.args.tariffType = L"1";
        cases.push_back(c);
    }
    {
        Case c{"ambulatory tariff 001", {}, StatusOf(422), L"'001::X1'"};
        c.args.tariffType = L"001";
        cases.push_back(c);
    }
    // An amount that is no finite number or lies beyond the maximum: refused naming the argument.
    {
        Case c{"unit 1e308, quantity 10", {}, StatusOf(136), L"AddService(dUnit): Der Betrag 1e+308 ist keine endliche Zahl"};
        c.args.unit = 1e308;
        c.args.quantity = 10;
        cases.push_back(c);
    }
    {
        Case c{"given amount NaN", {}, StatusOf(136), L"AddService(dAmount): Der Betrag nan ist"};
        c.args.amount = std::numeric_limits<double>::quiet_NaN();
        cases.push_back(c);
    }
    {
        Case c{"unit infinity with a given amount", {}, StatusOf(136), L"AddService(dUnit): Der Betrag inf ist"};
        c.args.unit = std::numeric_limits<double>::infinity();
        c.args.amount = 10;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        req_->bAmountsDone = true;
        const CallResult r = Add(c.args);
        EXPECT_EQ(c.status, r.hr);
        EXPECT_EQ(VARIANT_FALSE, r.ok);
        EXPECT_EQ(0, r.id);
        EXPECT_EQ(0, StoredCount());
        EXPECT_TRUE(req_->tariffCounterList.IsEmpty());
        EXPECT_TRUE(req_->bAmountsDone);
        EXPECT_NE(std::wstring::npos, Abort().find(c.textPart)) << Abort();
    }
}

TEST_F(ServicesTest, AddServiceExRefusals) {
    struct Case {
        const char* name;
        const wchar_t* tariffType;
        const wchar_t* code;
        DATE dateBegin;
        LONG status;
        const wchar_t* textPart;
    };
    const Case cases[] = {
        {"not ambulatory", L"590", L"X1", kJune1st2023, StatusOf(420),
         L"Die Leistung '590::X1' kann nicht als ServiceEx eingegeben werden!"},
        {"empty code", L"001", L"", kJune1st2023, StatusOf(416), L"Der Code"},
        {"early date", L"001", L"00.0010", 22495.9, StatusOf(417), L"Das Datum 0"},
        {"both: the date's status", L"001", nullptr, 0, StatusOf(417), L"Das Datum 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const CallResult r = AddEx(c.tariffType, c.code, c.dateBegin);
        EXPECT_EQ(c.status, r.hr);
        EXPECT_EQ(VARIANT_FALSE, r.ok);
        EXPECT_EQ(0, r.id);
        EXPECT_EQ(0, StoredCount());
        EXPECT_NE(std::wstring::npos, Abort().find(c.textPart)) << Abort();
    }
}

TEST_F(ServicesTest, NoServiceAfterLoadingAFile) {
    req_->bLoadedFromXML = true;
    const CallResult r = Add(ServiceArgs{});
    EXPECT_EQ(StatusOf(240), r.hr);
    EXPECT_EQ(0, r.id);
    const CallResult ex = AddEx(L"001", L"00.0010", kJune1st2023);
    EXPECT_EQ(StatusOf(240), ex.hr);
    EXPECT_EQ(0, ex.id);
    EXPECT_EQ(0, StoredCount());
    EXPECT_NE(std::wstring::npos, Abort().find(L"Bei Verwendung von 'LoadXML'")) << Abort();
}

TEST_F(ServicesTest, NullIdPointerIsRefused) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    Bstr type(L"590"), code(L"X1"), text(L"T");
    EXPECT_EQ(E_POINTER, req_->AddService(type.get(), code.get(), nullptr, 1, 1, kJune1st2023, 0, nullptr, nullptr,
                                          text.get(), 1, 1, 1, 0, 0, enObligationYes, nullptr, nullptr, enYes, 0,
                                          nullptr, &ok));
    EXPECT_EQ(VARIANT_FALSE, ok);
    EXPECT_EQ(E_POINTER, req_->AddServiceEx(nullptr, type.get(), code.get(), nullptr, 1, 1, kJune1st2023, 0,
                                            enSideNone, text.get(), 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, enObligationYes,
                                            nullptr, 0, nullptr, enYes, 0, nullptr, &ok));
    EXPECT_EQ(0, StoredCount());
}

// ------------------------------------------------------------------ remark

TEST_F(ServicesTest, RemarkKeysSetAttributeBits) {
    struct Case {
        const wchar_t* remark;
        LONG given;
        const wchar_t* stored;
        LONG attributes;
    };
    const Case cases[] = {
        {L"a code207 b", 0, L"a  b", 1},
        {L"franchisefree_12e_d word", 0, L" word", 2},
        {L"x CODE 207\r\ny", 4, L"x y", 5},
        {L"code207\r\n", 0, L"", 1},
        {L"Code207 and FreeFranchise_Art12e_D\nrest", 0, L" and rest", 3},
        {L"code207 code207", 0, L" code207", 1},  // only the first occurrence of a key
        {L"franchisefree_art12e_d", 8, L"", 10},
        {L"nothing here", 16, L"nothing here", 16},
        {nullptr, 0, L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.remark ? c.remark : L"(null)"));
        Restart();
        ServiceArgs a;
        a.remark = c.remark;
        a.attributes = c.given;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        EXPECT_EQ(c.stored, OnlyService().bstrRemark.str());
        EXPECT_EQ(c.attributes, OnlyService().lServiceAttributes);
    }
}

TEST_F(ServicesTest, DateEndArgumentInTheRemark) {
    struct Case {
        const char* name;
        DATE begin;
        const wchar_t* remark;
        DATE end;  // 0: none
        const wchar_t* stored;
    };
    const Case cases[] = {
        {"XML date", kJune1st2023, L"date_end=\"2023-06-30\"", kJune30th2023, L""},
        {"begins later: end kept, argument removed", kJuly3rd2023, L"date_end=\"2023-06-30\"", 0, L""},
        {"same day", kJune30th2023, L"DATE_END='2023-06-30' rest", kJune30th2023, L" rest"},
        {"OLE date with blanks", kJune1st2023, L"a date_end=' 45100.5 ' b", 45100.5, L"a  b"},
        {"mixed quotes", kJune1st2023, L"date_end=\"2023-06-30'x", kJune30th2023, L"x"},
        {"unreadable stays", kJune1st2023, L"date_end=\"abc\"", 0, L"date_end=\"abc\""},
        {"one quote stays", kJune1st2023, L"date_end=\"2023-06-30", 0, L"date_end=\"2023-06-30"},
        {"leading dash is a number", kJune1st2023, L"date_end=\"-45100\"", 0, L"date_end=\"-45100\""},
        {"empty value stays", kJune1st2023, L"date_end=\"\" x", 0, L"date_end=\"\" x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ServiceArgs a;
        a.session = 0;
        a.dateBegin = c.begin;
        a.remark = c.remark;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        EXPECT_DOUBLE_EQ(c.end, OnlyService().dDateEnd);
        EXPECT_EQ(c.stored, OnlyService().bstrRemark.str());
    }
}

// ------------------------------------------------------------------ GLNs

TEST_F(ServicesTest, MissingOrInvalidGLNsAreCompleted) {
    struct Case {
        const wchar_t* provider;
        const wchar_t* responsible;
        const wchar_t* storedProvider;
        const wchar_t* storedResponsible;
    };
    const Case cases[] = {
        {nullptr, nullptr, kPlaceholder, kPlaceholder},
        {L"", L"123", kPlaceholder, kPlaceholder},
        {kGlnA, L"", kGlnA, kGlnA},
        {L"7501000000010", kGlnB, kGlnB, kGlnB},
        {kGlnA, kGlnB, kGlnA, kGlnB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.provider ? c.provider : L"(null)") << " / "
                                        << (c.responsible ? c.responsible : L"(null)"));
        Restart();
        ServiceArgs a;
        a.providerEAN = c.provider;
        a.responsibleEAN = c.responsible;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        EXPECT_EQ(c.storedProvider, OnlyService().bstrProviderEAN.str());
        EXPECT_EQ(c.storedResponsible, OnlyService().bstrResponsibleEAN.str());
    }
}

// ------------------------------------------------------------------ lists, ids, counters

TEST_F(ServicesTest, EachListCountsItsOwnIds) {
    struct Step {
        const wchar_t* tariffType;
        ServiceListIndex list;
        LONG id;
    };
    const Step steps[] = {
        {L"400", kServiceListDrug, 0}, {L"317", kServiceListLab, 0},   {L"317", kServiceListLab, 1},
        {L"590", kServiceListParamed, 0}, {L"401", kServiceListDrug, 1}, {L"011", kServiceListDrg, 0},
        {L"452", kServiceListMigel, 0}, {L"ABC", kServiceListOther, 0},  {L"311", kServiceListParamed, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tariffType);
        ServiceArgs a;
        a.tariffType = step.tariffType;
        const CallResult r = Add(a);
        ASSERT_EQ(S_OK, r.hr) << Abort();
        EXPECT_EQ(VARIANT_TRUE, r.ok);
        EXPECT_EQ(step.id, r.id);
        const RecordList<ServiceRecord>& list = req_->serviceLists[step.list];
        ASSERT_EQ(step.id + 1, list.GetSize());
        EXPECT_EQ(step.id, list[step.id].lID);
    }
    // Drug and DRG services are found by their id.
    EXPECT_EQ(1, req_->serviceLists[kServiceListDrug][1].lListIndex);
    EXPECT_EQ(0, req_->serviceLists[kServiceListDrg][0].lListIndex);
}

TEST_F(ServicesTest, TariffCountersInAscendingOrder) {
    for (const wchar_t* type : {L"317", L"317", L"311", L"590"}) {
        ServiceArgs a;
        a.tariffType = type;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
    }
    struct Expected {
        LONG code;
        const wchar_t* type;
        LONG services, checked, listCode, checkerCode;
    };
    const Expected expected[] = {
        {311, L"311", 1, 0, 1001, 1000},
        {317, L"317", 2, 0, 1007, 1006},
        {590, L"590", 1, 0, 1000, 999},
    };
    ASSERT_EQ(3, req_->tariffCounterList.GetSize());
    for (LONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TariffCounter& counter = req_->tariffCounterList[i];
        EXPECT_EQ(expected[i].code, counter.lTariffCode);
        EXPECT_EQ(expected[i].type, counter.bstrTariffType.str());
        EXPECT_EQ(expected[i].services, counter.lServiceCount);
        EXPECT_EQ(expected[i].checked, counter.lValidatedCount);
        EXPECT_EQ(expected[i].listCode, counter.lListCode);
        EXPECT_EQ(expected[i].checkerCode, counter.lCheckerCode);
        EXPECT_EQ(i, req_->FindTariffCounter(expected[i].code));
    }
    EXPECT_EQ(-1, req_->FindTariffCounter(316));
}

TEST_F(ServicesTest, CountTariffServiceInsertsInOrderAndCountsCheckedServices) {
    req_->CountTariffService(500, CBstr(L"500"), enNo, 999, 999);
    req_->CountTariffService(100, CBstr(L"100"), enYes, 999, 999);
    req_->CountTariffService(300, CBstr(L"300"), enNo, 999, 999);
    req_->CountTariffService(100, CBstr(L"100"), enNo, 999, 999);
    req_->CountTariffService(900, CBstr(L"900"), enNo, 1009, 1008);
    const LONG codes[] = {100, 300, 500, 900};
    const LONG services[] = {2, 1, 1, 1};
    const LONG checked[] = {1, 1, 1, 1};
    ASSERT_EQ(4, req_->tariffCounterList.GetSize());
    for (LONG i = 0; i < 4; ++i) {
        EXPECT_EQ(codes[i], req_->tariffCounterList[i].lTariffCode);
        EXPECT_EQ(services[i], req_->tariffCounterList[i].lServiceCount);
        EXPECT_EQ(checked[i], req_->tariffCounterList[i].lValidatedCount);
    }
    EXPECT_EQ(1009, req_->tariffCounterList[3].lListCode);
    EXPECT_EQ(1008, req_->tariffCounterList[3].lCheckerCode);
}

TEST_F(ServicesTest, StoredServiceClearsTheAmountsDoneFlag) {
    req_->bAmountsDone = true;
    ASSERT_EQ(S_OK, Add(ServiceArgs{}).hr) << Abort();
    EXPECT_FALSE(req_->bAmountsDone);
}

TEST_F(ServicesTest, ReplayLineHoldsTheArgumentsAsGiven) {
    ServiceArgs a;
    a.tariffType = L"abcd";
    a.quantity = 2;
    a.unit = -5;
    a.vatRate = 7.7;
    a.remark = L"r code207";
    a.providerEAN = nullptr;
    ASSERT_EQ(S_OK, Add(a).hr) << Abort();
    a.tariffType = L"1";
    ASSERT_EQ(StatusOf(422), Add(a).hr);

    std::vector<LogEntry> lines;
    for (const LogEntry& e : SessionLogEntries())
        if (e.count("methode") && e.at("methode") == "AddService") lines.push_back(e);
    ASSERT_EQ(2u, lines.size());
    const std::vector<std::string> argv = {
        "abcd", "X1", "", "2.000000", "1", "45078.000000", "0.000000", "", "7601003000115",
        "Therapy", "-5.000000", "1.000000", "1.000000", "0.000000", "7.700000", "1", "r code207", "", "1", "0", "0"};
    EXPECT_EQ("0", lines[0].at("status"));
    EXPECT_EQ(std::to_string(argv.size()), lines[0].at("argn"));
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string key = "argv" + std::to_string(i + 1);
        EXPECT_EQ(argv[i], lines[0].count(key) ? lines[0].at(key) : std::string()) << key;
    }
    EXPECT_EQ(std::to_string(StatusOf(422)), lines[1].at("status"));
    EXPECT_EQ("1", lines[1].at("argv1"));
}

// ------------------------------------------------------------------ through Finalize

TEST_F(ServicesTest, UncheckedTariff590ReachesTheBalance) {
    struct Case {
        const char* name;
        double quantity, unit;
        double total, due, roundDifference;
    };
    const Case cases[] = {
        {"plain", 2, 10, 20.00, 20.00, 0.0},
        {"rounded up", 1, 100.03, 100.03, 100.05, 0.02},
        {"rounded down", 1, 100.02, 100.02, 100.00, -0.02},
        {"negative unit", 2, -10, -20.00, -20.00, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ServiceArgs a;
        a.quantity = c.quantity;
        a.unit = c.unit;
        ASSERT_EQ(S_OK, Add(a).hr) << Abort();
        double roundDifference = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->Finalize(&roundDifference, &ok)) << Abort();
        EXPECT_NEAR(c.roundDifference, roundDifference, 1e-6);

        double amount = 0, obligatory = 0, prepaid = 0, reminder = 0, due = 0, vat = 0;
        ASSERT_EQ(S_OK, manager_->GetResult()->GetBalance(&amount, &obligatory, &prepaid, &reminder, &due, &vat,
                                                          &ok));
        EXPECT_NEAR(c.total, amount, 1e-6);
        EXPECT_NEAR(c.due, due, 1e-6);
        EXPECT_NEAR(c.total, req_->balance.dAmount, 1e-6);
        const LONG counter = req_->FindTariffCounter(590);
        ASSERT_GE(counter, 0);
        EXPECT_NEAR(c.total, req_->tariffCounterList[counter].dAmountSum, 1e-6);
    }
}

TEST_F(ServicesTest, ServiceAddedAfterFinalizeIsComputedOnTheNextRun) {
    ASSERT_EQ(S_OK, Add(ServiceArgs{}).hr) << Abort();
    double roundDifference = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->Finalize(&roundDifference, &ok)) << Abort();
    EXPECT_NEAR(10.0, req_->balance.dAmount, 1e-6);
    ServiceArgs second;
    second.unit = 5;
    ASSERT_EQ(S_OK, Add(second).hr) << Abort();
    ASSERT_EQ(S_OK, req_->Finalize(&roundDifference, &ok)) << Abort();
    EXPECT_NEAR(15.0, req_->balance.dAmount, 1e-6);
}

}  // namespace
