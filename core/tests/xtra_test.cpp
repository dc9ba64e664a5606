// Extra data of drug and DRG services: SetXtraDrug and SetXtraDRG by the id
// that AddService returned (errors 120, 121, 122, the IOCM category, the
// split factors), the look-ups by id, and the treatment days of the stay.
//
// Services are added unchecked (ignore flag and a text); no validator
// component is installed.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using rechnova::test::Bstr;

// Turns an error number into the status a request method returns, so 120 is expected as 633. These
// values are positive, which COM's SUCCEEDED would accept, so the tests compare with S_OK or the
// exact status.
constexpr LONG StatusOf(int errorId) { return errorId + 513; }

// 1 to 10 March 2023.
constexpr DATE kMarch1 = 44986;
// Nine days after kMarch1: the stay has 9 nights, or 10 days when both the first and the last day
// count. The treatment day tests rest on this difference.
constexpr DATE kMarch10 = 44995;

// Drives one request through short helpers. Add has to come first, because XtraDrug and XtraDRG
// attach their data to the id it returns.
class XtraTest : public rechnova::test::RequestTest {
protected:
    // Adds an unchecked service; answers its id.
    LONG Add(const wchar_t* tariffType, double externalFactor = 1.0) {
        Bstr type(tariffType), code(L"C1"), text(L"Text");
        // The start value is no id a test expects, so a call that leaves the id unwritten shows up
        // in the caller's comparison.
        LONG id = -42;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
        // void and this one returns the id.
        EXPECT_EQ(S_OK, req_->AddService(type.get(), code.get(), nullptr, 1, 1, kMarch1, 0, nullptr, nullptr,
                                         text.get(), 100, 1, externalFactor, 0, 0, enObligationYes, nullptr,
                                         nullptr, enYes, 0, &id, &ok))
            << Abort();
        return id;
    }

    HRESULT XtraDrug(LONG id, const wchar_t* iocm) {
        Bstr category(iocm ? iocm : L"");
        VARIANT_BOOL ok = VARIANT_FALSE;
        // A null category is passed on as a null pointer and not as an empty string, so the two
        // inputs can be tested apart.
        const HRESULT hr = req_->SetXtraDrug(id, enYes, iocm ? category.get() : nullptr, enDeliveryRepeated, 7,
                                             enNo, &ok);
        // The flag and the status must agree: S_OK comes with VARIANT_TRUE, any other status with
        // VARIANT_FALSE.
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return hr;
    }

    HRESULT XtraDRG(LONG id, double f1, double f2) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = req_->SetXtraDRG(id, f1, f2, &ok);
        EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
        return hr;
    }

    void Stay(DATE begin, DATE end, LONG treatmentDays) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->SetTreatment(nullptr, nullptr, begin, end, enZH, enStationary, enDisease, 0, &ok));
        ASSERT_EQ(S_OK, req_->SetXtraHospital(enStationary, 0, treatmentDays, enRegular, enCantonal, enGeneral,
                                              nullptr, enNo, &ok));
    }
};

// ------------------------------------------------------------------ SetXtraDrug

TEST_F(XtraTest, XtraDrugFindsTheDrugByItsId) {
    ASSERT_EQ(0, Add(L"317"));
    ASSERT_EQ(1, Add(L"317"));
    // Ids start at 0 again for this tariff type, so an id is unique only within its kind of
    // service. Id 1 therefore exists here, but not among the laboratory's counterpart used below.
    ASSERT_EQ(0, Add(L"400"));

    // Id 1 is a laboratory service's: no drug has it.
    EXPECT_EQ(StatusOf(120), XtraDrug(1, L"A"));
    EXPECT_EQ(L"SetXtraDrug: Die Leistung mit ID='1' konnte nicht gefunden werden!", Abort());
    EXPECT_EQ(StatusOf(120), XtraDrug(-1, L"A"));
    EXPECT_TRUE(req_->xtraDrugList.IsEmpty());

    EXPECT_EQ(S_OK, XtraDrug(0, L"b")) << Abort();
    ASSERT_EQ(1, req_->xtraDrugList.GetSize());
    const XtraDrugRecord& r = req_->xtraDrugList[0];
    EXPECT_EQ(0, r.lID);
    EXPECT_TRUE(r.bPresent);
    EXPECT_EQ(enYes, r.eIsIndicated);
    EXPECT_EQ(L"B", r.bstrIOCM.str());
    EXPECT_EQ(enDeliveryRepeated, r.eDelivery);
    EXPECT_EQ(7, r.lRegulationAttributes);
    EXPECT_EQ(enNo, r.eHasLimitation);

    // A service takes extra data once. The second call is refused even with a valid category, and
    // the first record stays the only one.
    EXPECT_EQ(StatusOf(121), XtraDrug(0, L"C"));
    EXPECT_NE(std::wstring::npos, Abort().find(L"SetXtraDrug: Die Zusatzdaten für die Leistungs mit ID='0'"))
        << Abort();
    EXPECT_EQ(1, req_->xtraDrugList.GetSize());

    // The second argument selects the list: 1006 finds the drug record, while 1009, the DRG list,
    // has none for the same id. The result is an index, or -1 when nothing matches.
    EXPECT_EQ(0, req_->FindXtraRecord(0, 1006));
    EXPECT_EQ(-1, req_->FindXtraRecord(0, 1009));
    EXPECT_EQ(-1, req_->FindXtraRecord(0, 1007));
    EXPECT_EQ(0, req_->FindServiceById(0, 1006));
    EXPECT_EQ(-1, req_->FindServiceById(0, 1007));
    EXPECT_EQ(-1, req_->FindServiceById(-1, 1006));
}

// The IOCM category is empty or one letter of A to E (either case, stored upper-cased); anything
// else (an ATC code, another letter) is refused naming the argument and the value, nothing stored.
TEST_F(XtraTest, IOCMCategory) {
    const struct {
        const wchar_t* given;
        const wchar_t* stored;  // null: refused
    } cases[] = {
        {L"b", L"B"}, {L"e", L"E"}, {L"A", L"A"}, {nullptr, L""}, {L"", L""},
        // Blanks around the letter go, as the file's token drops them; blanks alone are none.
        {L" A ", L"A"}, {L"\tc", L"C"}, {L"  ", L""},
        {L"x", nullptr}, {L"AB", nullptr}, {L"F", nullptr}, {L"1", nullptr}, {L"J05AB01", nullptr},
        {L"A B", nullptr},
    };
    LONG id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.given ? c.given : L"(null)"));
        // Each case gets a service of its own, because a second record for the same id would end
        // in error 121 and hide the category check.
        ASSERT_EQ(id, Add(L"402"));
        const HRESULT hr = XtraDrug(id, c.given);
        const LONG index = req_->FindXtraRecord(id, 1006);
        if (c.stored) {
            ASSERT_EQ(S_OK, hr) << Abort();
            ASSERT_GE(index, 0);
            EXPECT_EQ(c.stored, req_->xtraDrugList[index].bstrIOCM.str());
        } else {
            EXPECT_EQ(StatusOf(132), hr);
            // Building the string from c.given needs a non-null pointer. That holds because the
            // null input is listed as accepted, with an empty stored text.
            EXPECT_EQ(L"SetXtraDrug(bstrIOCM): Die IOCM-Kategorie '" + std::wstring(c.given) +
                          L"' ist ungültig! Erlaubt sind A, B, C, D und E oder keine Angabe.",
                      Abort());
            EXPECT_LT(index, 0);
        }
        ++id;
    }
}

// ------------------------------------------------------------------ SetXtraDRG

TEST_F(XtraTest, XtraDrgSplitFactorsMustGiveTheExternalFactor) {
    ASSERT_EQ(0, Add(L"010"));
    ASSERT_EQ(1, Add(L"010", -0.8));  // stored as 0.8
    ASSERT_EQ(0, Add(L"400"));

    EXPECT_EQ(StatusOf(120), XtraDRG(2, 1, 1));
    EXPECT_EQ(L"SetXtraDRG: Die Leistung mit ID='2' konnte nicht gefunden werden!", Abort());

    // 0.5 * 1.9 is 0.95, not the external factor 1.0. The refusal stores nothing, so id 0 can
    // still take its factors below.
    EXPECT_EQ(StatusOf(122), XtraDRG(0, 0.5, 1.9));
    EXPECT_NE(std::wstring::npos, Abort().find(L"SetXtraDRG: Das Produkt der individuellen Split-Faktoren"));
    EXPECT_NE(std::wstring::npos, Abort().find(L"'0.500000 * 1.900000 <> 1.000000'")) << Abort();
    EXPECT_TRUE(req_->xtraDrgList.IsEmpty());

    EXPECT_EQ(S_OK, XtraDRG(0, 0.5, 2)) << Abort();
    EXPECT_EQ(StatusOf(121), XtraDRG(0, 0.5, 2));
    // The signs cancel out: 0.4 * 2.0000005 is 0.8000002, which is 0.0000002 away from the stored
    // factor 0.8.
    EXPECT_EQ(S_OK, XtraDRG(1, -0.4, -2.0000005)) << Abort();  // within 1e-6, factors stored unsigned

    ASSERT_EQ(2, req_->xtraDrgList.GetSize());
    EXPECT_EQ(0, req_->xtraDrgList[0].lID);
    EXPECT_TRUE(req_->xtraDrgList[0].bPresent);
    EXPECT_DOUBLE_EQ(0.5, req_->xtraDrgList[0].dSplitFactor1);
    EXPECT_DOUBLE_EQ(2.0, req_->xtraDrgList[0].dSplitFactor2);
    EXPECT_EQ(1, req_->FindXtraRecord(1, 1009));
    EXPECT_DOUBLE_EQ(0.4, req_->xtraDrgList[1].dSplitFactor1);
    EXPECT_DOUBLE_EQ(2.0000005, req_->xtraDrgList[1].dSplitFactor2);
    EXPECT_EQ(-1, req_->FindXtraRecord(0, 1006));
}

// ------------------------------------------------------------------ treatment days

TEST_F(XtraTest, TreatmentDays) {
    struct Case {
        const char* name;
        DATE begin, end;
        LONG given;
        // Unused entries are null and the loop skips them, so {} means a stay without DRG
        // services.
        const wchar_t* drgTariffs[2];  // services of the DRG list, in order
        LONG days;
    };
    const Case cases[] = {
        {"days of the stay", kMarch1, kMarch10 + 0.7, 0, {}, 10},
        {"nights with a DRG case", kMarch1, kMarch10, 0, {L"011", L"010"}, 9},
        {"other DRG tariffs count days", kMarch1, kMarch10, 0, {L"011", L"020"}, 10},
        {"DRG case of one day", kMarch1 + 0.2, kMarch1 + 0.9, 0, {L"010"}, 1},
        {"given days limit", kMarch1, kMarch10, 5, {}, 5},
        {"given days above the stay", kMarch1, kMarch10, 20, {}, 10},
        {"no begin: given days", 0, kMarch10, 5, {}, 5},
        {"no begin", 0, kMarch10, 0, {}, 0},
        {"end before begin", kMarch10, kMarch1, 0, {}, 0},
        {"end before begin: given days", kMarch10, kMarch1, 4, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Starts each case from an empty request; otherwise the 010 service of the second case
        // would still make the third count nights.
        ASSERT_EQ(S_OK, req_->Initialize(enGerman, &ok));
        Stay(c.begin, c.end, c.given);
        for (const wchar_t* tariff : c.drgTariffs)
            if (tariff) Add(tariff);
        // The given days only cap a computed stay: 5 gives 5, 20 still gives 10. Without a usable
        // begin and end they are the result themselves.
        EXPECT_EQ(c.days, req_->GetTreatmentDays());
    }
    // The rule itself, without looking at the services.
    Stay(kMarch1, kMarch10, 0);
    // True counts nights, false counts days, whatever services the request holds.
    EXPECT_EQ(9, req_->ComputeTreatmentDays(true));
    EXPECT_EQ(10, req_->ComputeTreatmentDays(false));
}

TEST_F(XtraTest, FinalizeCountsTheStayByTheSameRule) {
    Stay(kMarch1, kMarch10, 0);
    Add(L"011");
    // Added after 011, so the DRG case must be found even when it is not the first service.
    Add(L"010");
    double roundDifference = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->Finalize(&roundDifference, &ok)) << Abort();
    // Stay passed 0 days, so the 9 was filled in by Finalize.
    EXPECT_EQ(9, req_->hospital.lTreatmentDays);
}

}  // namespace
