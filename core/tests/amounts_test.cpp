// Amounts, VAT lines and totals: line amounts with the storno sign and the
// tolerances of given amounts, the five-cent amount due, VAT lines merged by
// rate and sorted, charge sums by list and tariff, sums per tariff, the
// credit-advice error, the check of a given amount and the GLN indexes.
//
// The service lines are put into the request's data block as the service
// methods store them (quantity and entered quantity as given, the given
// amount in dAmount); Finalize then computes.
#include "coretest.h"
#include "requesttest.h"

#include "model/amounts.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {


// The expected HRESULT is the error id plus 513, so error 241 is awaited as 754 and error 414 as
// 927.
constexpr HRESULT StatusOf(int errorId) { return errorId + 513; }
// An absolute tolerance far below one cent: a figure that is a cent off fails, while the last
// binary digits of a double pass, even at 30,000,000.05.
constexpr double kEps = 1e-6;

// Pads to three digits, so code 1 becomes "001" and code 590 stays "590". The padding matters
// because the tariff type is compared as text. Sixteen characters hold any 32-bit value with its
// sign and terminator.
std::wstring TariffText(LONG code) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%03d", static_cast<int>(code));
    return text;
}

// Fixture that fills the request's records directly instead of going through the service methods.
// A test sets up lines, counters and flags on req_, calls FinalizeOk or DoFinalize, and then reads
// the computed figures back from the same lists.
class AmountsTest : public rechnova::test::RequestTest {
protected:
    // A line as the service methods store it.
    ServiceRecord& AddLine(ServiceListIndex list, LONG code, double quantity, double unit, double given = 0,
                           double vatRate = 0, ObligationType obligation = enObligationYes) {
        // The unit and external factors keep the record's defaults. The tests expect quantity x
        // unit from such a line, so those defaults have to act as 1.
        ServiceRecord line;
        line.lTariffCode = code;
        line.bstrTariffType = TariffText(code);
        line.bstrCode = L"X";
        // Both quantities start out equal. Finalize puts the storno sign on dQuantity only, so the
        // entered one still shows what the caller gave.
        line.dQuantity = line.dQuantityEntered = quantity;
        line.dUnit = unit;
        line.dAmount = given;
        line.dVatRate = vatRate;
        line.eIsObligatory = obligation;
        // The id is the list's size before the line is added, so the ids count from 0 separately
        // in each list.
        line.lID = req_->serviceLists[list].GetSize();
        const LONG index = req_->serviceLists[list].Add(line);
        // Answers the stored record, not the local copy, so a test can still change fields such as
        // the factors before it finalizes.
        return req_->serviceLists[list][index];
    }

    // An extended line: medical part unitMT x factorMT, technical part unitTT.
    ServiceExRecord& AddExLine(double quantity, double unitMT, double factorMT, double unitTT, double given = 0) {
        // The technical factor is fixed at 1, so the line computes to quantity x (unitMT x
        // factorMT + unitTT). With 1, 12.5, 0.8 and 10 that is 10.00 + 10.00 = 20.00.
        ServiceExRecord line;
        line.lTariffCode = 1;
        line.bstrCode = L"00.0010";
        line.dQuantity = line.dQuantityEntered = quantity;
        line.dUnitMT = unitMT;
        line.dUnitFactorMT = factorMT;
        line.dUnitTT = unitTT;
        line.dUnitFactorTT = 1.0;
        line.dAmount = given;
        line.eIsObligatory = enObligationYes;
        const LONG index = req_->serviceExList.Add(line);
        return req_->serviceExList[index];
    }

    // Adds the counter entry that receives the sum of its tariff. The tests read these entries by
    // position, so the order of the Count calls fixes the index.
    void Count(LONG code, LONG listCode, LONG checkerCode) {
        TariffCounter counter;
        counter.lTariffCode = code;
        counter.bstrTariffType = TariffText(code);
        counter.lServiceCount = 1;
        counter.lListCode = listCode;
        counter.lCheckerCode = checkerCode;
        req_->tariffCounterList.Add(counter);
    }

    // Finalize; expects success and answers the round difference.
    double FinalizeOk() {
        // Both results start at values that no passing run leaves behind: a Finalize that answered
        // S_OK without writing them would fail the check of ok, and -1 is not a round difference
        // that any test expects.
        double difference = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and
        // cannot stand in a function that answers a double. The abort text is printed with a
        // failure to show why Finalize refused.
        EXPECT_EQ(S_OK, req_->Finalize(&difference, &ok)) << AbortText<IGeneralInvoiceRequest>(req_);
        EXPECT_EQ(VARIANT_TRUE, ok);
        return difference;
    }

    // The key is the object's address, taken as CRechnova. The cast comes before the conversion to
    // void*, since an interface pointer to the same object may hold a different address and would
    // then be another key.
    const void* ManagerKey() const { return static_cast<CRechnova*>(manager_); }
    CInvoiceBase* Common() const { return req_->m_pCommon; }
};

// ------------------------------------------------------------------ line amounts

TEST_F(AmountsTest, LineAmountsTakeTheStornoSignAndKeepGivenAmountsWithinTwoAndAHalfCents) {
    // A given amount of 0 means that none was given. The quantity and amount after the run carry
    // their final sign, while quantity is the figure as entered.
    struct Case {
        const char* name;
        bool storno;
        double quantity, unit, unitFactor, externalFactor, given;
        double quantityAfter, amountAfter;
        bool creditAdvice;
    };
    // The line amount is quantity x unit x both factors: 3 x 10 x 0.5 x 0.9 = 13.50. Against a
    // computed 20.00, a given 20.02 is 0.02 off and stays, and 20.03 is 0.03 off and gives way to
    // 20.00. Only the magnitude of a given amount counts, as its sign comes from the computed one:
    // -20.02 ends as 20.02.
    const Case cases[] = {
        {"storno", true, 2, 10, 1, 1, 0, -2, -20.00, false},
        {"negative quantity", false, -2, 10, 1, 1, 0, -2, -20.00, true},
        {"factors", false, 3, 10, 0.5, 0.9, 0, 3, 13.50, false},
        {"given two cents above kept", false, 2, 10, 1, 1, 20.02, 2, 20.02, false},
        {"given three cents above replaced", false, 2, 10, 1, 1, 20.03, 2, 20.00, false},
        {"given two cents below kept", false, 2, 10, 1, 1, 19.98, 2, 19.98, false},
        {"given three cents below replaced", false, 2, 10, 1, 1, 19.97, 2, 20.00, false},
        {"given magnitude takes the storno sign", true, 2, 10, 1, 1, 20.02, -2, -20.02, false},
        {"given with the wrong sign", false, 2, 10, 1, 1, -20.02, 2, 20.02, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->request.bIsStorno = c.storno;
        ServiceRecord& added = AddLine(kServiceListParamed, 590, c.quantity, c.unit, c.given);
        // The factors are set through the reference to the stored record and must be in place
        // before Finalize multiplies them.
        added.dUnitFactor = c.unitFactor;
        added.dExternalFactor = c.externalFactor;
        FinalizeOk();

        const ServiceRecord& line = req_->serviceLists[kServiceListParamed][0];
        EXPECT_DOUBLE_EQ(c.quantityAfter, line.dQuantity);
        EXPECT_DOUBLE_EQ(c.quantity, line.dQuantityEntered);
        EXPECT_NEAR(c.amountAfter, line.dAmount, kEps);
        EXPECT_NEAR(c.amountAfter, req_->balance.dAmount, kEps);
        // A negative total alone does not make a credit advice. The storno case and the negative
        // quantity both end at -20.00, but only the second, without storno, sets the flag.
        EXPECT_EQ(c.creditAdvice, req_->request.bCreditAdvice);
        EXPECT_TRUE(req_->bAmountsDone);
    }
}

TEST_F(AmountsTest, ExtendedLinesKeepGivenAmountsWithinOneCentAndAddTheirPartsToTheCharges) {
    struct Case {
        const char* name;
        bool storno;
        double given;
        double amountAfter, partMT, partTT;
    };
    // Medical share: 12.5 x 0.8 = 10.00; technical share: 10.00.
    const Case cases[] = {
        {"computed", false, 0, 20.00, 10.00, 10.00},
        {"one cent above kept", false, 20.01, 20.01, 10.00, 10.00},
        {"two cents above replaced", false, 20.02, 20.00, 10.00, 10.00},
        {"one cent below kept", false, 19.99, 19.99, 10.00, 10.00},
        {"storno", true, 20.01, -20.01, -10.00, -10.00},
    };
    // For a given 20.01 the line and the tariff sum end at 20.01, while the two parts stay at
    // 10.00 each and the balance at 20.00. The kept cent is not spread over the parts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->request.bIsStorno = c.storno;
        AddExLine(1, 12.5, 0.8, 10.0, c.given);
        // Without this entry there would be no tariffCounterList[0] to read the tariff sum from.
        Count(1, 1003, 1002);
        FinalizeOk();

        const ServiceExRecord& line = req_->serviceExList[0];
        EXPECT_DOUBLE_EQ(c.storno ? -1.0 : 1.0, line.dQuantity);
        EXPECT_NEAR(c.partMT, line.dAmountMT, kEps);
        EXPECT_NEAR(c.partTT, line.dAmountTT, kEps);
        EXPECT_NEAR(c.amountAfter, line.dAmount, kEps);
        // The charges take the two parts, the tariff sum the kept amount.
        EXPECT_NEAR(c.partMT + c.partTT, req_->listAmount[0], kEps);
        EXPECT_NEAR(c.partMT + c.partTT, req_->balance.dAmount, kEps);
        EXPECT_NEAR(c.amountAfter, req_->tariffCounterList[0].dAmountSum, kEps);
    }
}

TEST_F(AmountsTest, ServiceAddedAfterFinalizeGetsTheStornoSignAndComputedLinesStayAsTheyAre) {
    req_->request.bIsStorno = true;
    AddLine(kServiceListParamed, 590, 2, 10);
    FinalizeOk();
    // Fatal on purpose: the steps below only mean something if the first run has already turned
    // the line to -20.00.
    ASSERT_NEAR(-20.00, req_->balance.dAmount, kEps);

    // A service stored after the first run clears the flag.
    AddLine(kServiceListParamed, 590, 1, 5, 5.00);
    // The line was put into the list directly, so the test clears the flag itself to have the
    // amounts computed again.
    req_->bAmountsDone = false;
    FinalizeOk();
    // The first line must not be turned a second time. If the storno sign were applied on every
    // run, its quantity would be back at 2 and the balance would no longer be -20.00 - 5.00 =
    // -25.00.
    EXPECT_DOUBLE_EQ(-2, req_->serviceLists[kServiceListParamed][0].dQuantity);
    EXPECT_NEAR(-20.00, req_->serviceLists[kServiceListParamed][0].dAmount, kEps);
    EXPECT_DOUBLE_EQ(-1, req_->serviceLists[kServiceListParamed][1].dQuantity);
    EXPECT_NEAR(-5.00, req_->serviceLists[kServiceListParamed][1].dAmount, kEps);
    EXPECT_NEAR(-25.00, req_->balance.dAmount, kEps);
    EXPECT_FALSE(req_->request.bCreditAdvice);

    // Computing the amounts once more changes nothing.
    req_->bAmountsDone = false;
    // This run meets only lines that already carry their sign, so it shows that repeating the
    // computation is harmless when no line was added.
    FinalizeOk();
    EXPECT_NEAR(-25.00, req_->balance.dAmount, kEps);
    EXPECT_NEAR(-20.00, req_->serviceLists[kServiceListParamed][0].dAmount, kEps);
}

// ------------------------------------------------------------------ amount due

TEST_F(AmountsTest, AmountDueIsRoundedToFiveCentsAfterPrepaidAndReminder) {
    // The amount due is total - prepaid + reminder, each with the storno sign, rounded to a
    // multiple of 0.05. The round difference is the rounded figure minus the unrounded one.
    struct Case {
        const char* name;
        bool storno;
        double total, prepaid;
        bool reminder;
        double reminderAmount;
        double due, roundDifference;
    };
    // Prepaid and reminder: 100.03 - 30 + 5 = 75.03, which gives 75.05 and a difference of 0.02.
    // Storno with prepaid: -100.03 + 30 = -70.03, which gives -70.05 and -0.02. The last case is
    // 3,000,000,003 cents, more than the 2,147,483,647 that a signed 32-bit integer holds.
    const Case cases[] = {
        {"up to five", false, 100.03, 0, false, 0, 100.05, 0.02},
        {"down to zero", false, 100.02, 0, false, 0, 100.00, -0.02},
        {"up to ten", false, 100.08, 0, false, 0, 100.10, 0.02},
        {"down to five", false, 100.07, 0, false, 0, 100.05, -0.02},
        {"prepaid", false, 100.03, 30, false, 0, 70.05, 0.02},
        {"prepaid and reminder", false, 100.03, 30, true, 5, 75.05, 0.02},
        {"reminder amount without reminder", false, 100.03, 0, false, 5, 100.05, 0.02},
        {"storno with prepaid", true, 100.03, 30, false, 0, -70.05, -0.02},
        {"beyond 32-bit cents", false, 30000000.03, 0, false, 0, 30000000.05, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->request.bIsStorno = c.storno;
        req_->tiers.dAmountPrepaidEntered = c.prepaid;
        req_->reminder.bReminderPresent = c.reminder;
        // Filled in even where no reminder is present, so that one case proves the amount alone
        // does not enter the amount due.
        req_->reminder.dAmountReminderEntered = c.reminderAmount;
        AddLine(kServiceListParamed, 590, 1, c.total);

        const double difference = FinalizeOk();
        const double sign = c.storno ? -1 : 1;
        // The balance keeps its exact cents, here 100.03. Only the amount due is rounded to five
        // cents.
        EXPECT_NEAR(sign * c.total, req_->balance.dAmount, kEps);
        EXPECT_NEAR(c.due, req_->balance.dAmountDue, kEps);
        EXPECT_NEAR(c.roundDifference, difference, kEps);
        // The prepaid amount is entered without a sign and appears in the balance with the storno
        // sign, so 30 becomes -30 for a storno.
        EXPECT_NEAR(sign * c.prepaid, req_->balance.dAmountPrepaid, kEps);
        EXPECT_NEAR(c.reminder ? sign * c.reminderAmount : 0.0, req_->balance.dAmountReminder, kEps);
    }
}

// ------------------------------------------------------------------ VAT lines

TEST_F(AmountsTest, VatLinesAreMergedByRateSortedAscendingAndCollapsedWithoutVatNumber) {
    struct Share {
        double amount, rate;
    };
    struct Line {
        double rate, vat, amount;
    };
    // The shares are the service lines put in, and the lines are the VAT lines expected out, in
    // their expected order.
    struct Case {
        const char* name;
        std::vector<Share> shares;
        const wchar_t* vatNumber;
        std::vector<Line> lines;
        double vatTotal;
    };
    const wchar_t* kVat = L"CHE-123.456.789";
    // The VAT is contained in the amount, so it is amount x rate / (1 + rate): 108.10 x 0.081 /
    // 1.081 = 8.10. A rate above 1 is read as a percentage, so 8.1 and 0.081 join into one line of
    // 150.00 with 11.24 VAT. A rate of exactly 1 stays a fraction: 100 x 1 / 2 = 50.00.
    const Case cases[] = {
        {"percentage and fraction merge", {{100.00, 8.1}, {50.00, 0.081}}, kVat, {{0.081, 11.24, 150.00}}, 11.24},
        {"two rates ascending",
         {{108.10, 0.081}, {107.70, 0.077}},
         kVat,
         {{0.077, 7.70, 107.70}, {0.081, 8.10, 108.10}},
         15.80},
        {"five rates in any order",
         {{10, 0.081}, {10, 0.026}, {10, 0.077}, {10, 0}, {10, 0.038}},
         kVat,
         {{0, 0, 10}, {0.026, 0.25, 10}, {0.038, 0.37, 10}, {0.077, 0.71, 10}, {0.081, 0.75, 10}},
         2.08},
        {"rates a tenth of a per mille apart merge", {{10, 0.081}, {10, 0.0811}}, kVat, {{0.081, 1.50, 20}}, 1.50},
        {"a rate of 1 is one hundred per cent", {{100, 1.0}}, kVat, {{1.0, 50.00, 100}}, 50.00},
        {"no VAT number: one line without VAT",
         {{108.10, 0.081}, {107.70, 0.077}},
         L"",
         {{0, 0, 215.80}},
         0},
        {"no lines", {}, L"", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->tiers.bstrVatNumber = c.vatNumber;
        for (const Share& share : c.shares) AddLine(kServiceListParamed, 590, 1, share.amount, 0, share.rate);
        FinalizeOk();

        // Fatal, because the loop below would otherwise index VAT lines that may not exist.
        ASSERT_EQ(static_cast<LONG>(c.lines.size()), req_->vatRateList.GetSize());
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const VatRateEntry& line = req_->vatRateList[static_cast<LONG>(i)];
            // Close enough to tell 0.081 from 0.0811 and from their mean, so a merged line must
            // show 0.081 itself.
            EXPECT_NEAR(c.lines[i].rate, line.dVatRate, 1e-9) << i;
            EXPECT_NEAR(c.lines[i].vat, rechnova::core::RoundCents(line.dVat), kEps) << i;
            EXPECT_NEAR(c.lines[i].amount, line.dAmount, kEps) << i;
        }
        // The VAT total is the sum of the rounded line VATs; without a VAT number the
        // balance step collapses the lines first, so it is 0, as the written file's.
        EXPECT_NEAR(c.vatTotal, req_->balance.dAmountVat, kEps);
    }
}

// Money is counted in whole cents: the balance, each VAT line's amount and VAT and the VAT
// total are the figures an exact decimal computation gives (centsums.py, Python's Decimal) and
// a total is the sum of its lines as shown, however many lines there are: 60,001 lines (where
// an offset carried by each rounded line would add up to a cent) and VAT lines whose VAT lies
// just below a half cent (where a second rounding of the shown figure would take the next cent).
TEST_F(AmountsTest, TotalsAreTheSumsOfTheirLinesInWholeCents) {
    // Amounts are held as whole cents and rates as text, so the script gets exact decimals and the
    // engine gets doubles parsed from the same digits.
    struct Line {
        int64_t cents;
        const char* rate;  // percent, as given
    };
    std::vector<Line> many;
    const char* rates[] = {"0", "2.6", "8.1"};
    // Spreads the amounts over 1 to 100,000 cents in a repeatable way and takes the three rates in
    // turn. The first lines are 0.01 at 0, 79.20 at 2.6 and 158.39 at 8.1 per cent.
    for (int64_t i = 0; i < 60001; ++i) many.push_back({(i * 7919) % 100000 + 1, rates[i % 3]});
    const struct {
        const char* name;
        std::vector<Line> lines;
    } rows[] = {
        {"VAT just below a half cent", {{401, "99.9999999"}, {150410, "8.1234567"}, {10000, "0"}}},
        {"credits beside charges", {{-1234, "8.1"}, {-5, "8.1"}, {-99999, "2.6"}, {250000, "8.1"}, {-67, "0"}}},
        {"60,001 lines", many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        req_->Reset();
        // A VAT number is required here, since without one the VAT lines would collapse into a
        // single line without VAT.
        req_->tiers.bstrVatNumber = L"CHE-123.456.789";
        std::string given;
        for (const Line& line : row.lines) {
            char amount[40];
            // The sign is printed apart from the digits because -5 / 100 is 0 in integer division
            // and would lose it. This way -5 cents becomes "-0.05" and -1234 becomes "-12.34".
            const long long magnitude = line.cents < 0 ? -line.cents : line.cents;
            std::snprintf(amount, sizeof amount, "%s%lld.%02lld", line.cents < 0 ? "-" : "", magnitude / 100,
                          magnitude % 100);
            given += std::string(amount) + " " + line.rate + "\n";
            // Given as the service methods store it: the amount computed at intake.
            // A credit's sign in its quantity, its unit unsigned.
            const double value = std::strtod(amount, nullptr);
            // The quantity is 1 or -1 and the unit is the magnitude, so the computed amount equals
            // the given one and no tolerance comes into play.
            AddLine(kServiceListParamed, 590, value < 0 ? -1 : 1, std::fabs(value), value,
                    std::strtod(line.rate, nullptr));
        }
        FinalizeOk();
        // The script reads one line per service, amount and rate separated by a space. The test
        // therefore needs python3 on the search path, and a script that fails ends the test with
        // its output shown.
        const std::string file = WriteRootFile("lines.txt", given);
        const auto peer = rechnova::test::Shell("python3 " + rechnova::test::ShellQuote(RECHNOVA_TEST_DATA "/../centsums.py") +
                                                " " + rechnova::test::ShellQuote(file));
        ASSERT_EQ(peer.status, 0) << peer.output;
        // Each figure as the double it is: the one nearest to its whole cents, which the getters
        // give and the writers write, with no offset beside it.
        auto exact = [](double value) {
            // Seventeen significant digits tell any two different doubles apart, so comparing the
            // texts is an exact comparison, unlike the kEps checks elsewhere.
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", value);
            return std::string(text);
        };
        auto peerFigure = [&exact](const std::string& text) { return exact(std::strtod(text.c_str(), nullptr)); };
        // The engine's figures are written as the amount, then the VAT lines in list order, then
        // the VAT total. The script has to print its rows in that same order, as the two texts are
        // compared as a whole.
        std::string engine = "amount " + exact(req_->balance.dAmount) + "\n";
        std::string expected;
        std::istringstream in(peer.output);
        for (std::string text; std::getline(in, text);) {
            std::istringstream words(text);
            std::string kind, rate, amount, vat, near;
            words >> kind;
            if (kind == "line") {
                // The rate is read only to reach the words behind it. A fifth word marks a figure
                // that the script finds too close to a half cent; if there is none, the extraction
                // fails and near stays empty.
                words >> rate >> amount >> vat >> near;
                EXPECT_TRUE(near.empty()) << "a line too near a half cent to judge: " << text;
                expected += "line " + peerFigure(amount) + " " + peerFigure(vat) + "\n";
            } else {
                words >> amount;
                expected += kind + " " + peerFigure(amount) + "\n";
            }
        }
        for (const VatRateEntry& line : req_->vatRateList)
            engine += "line " + exact(line.dAmount) + " " + exact(line.dVat) + "\n";
        engine += "vat " + exact(req_->balance.dAmountVat) + "\n";
        EXPECT_EQ(engine, expected);
    }
}

TEST_F(AmountsTest, InsertSortedKeepsAscendingOrderFromAnyStart) {
    const std::vector<std::vector<double>> orders = {
        {0.081}, {0.081, 0.077}, {0.077, 0.081}, {0.5, 0.1, 0.3, 0.2, 0.4}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
        {0.6, 0.5, 0.4, 0.3, 0.2, 0.1}, {0.3, 0.1, 0.5, 0.2, 0.6, 0.4, 0.0}};
    // Every order starts from an empty list, and the first one covers inserting a single entry.
    for (const auto& order : orders) {
        RecordList<VatRateEntry> lines;
        for (double rate : order) {
            VatRateEntry entry;
            entry.dVatRate = rate;
            rechnova::core::InsertSorted(lines, entry);
        }
        ASSERT_EQ(static_cast<LONG>(order.size()), lines.GetSize());
        // A strict comparison, which works because no order holds a rate twice. The size check
        // above ensures that no entry was lost on the way.
        for (LONG i = 1; i < lines.GetSize(); ++i) EXPECT_LT(lines[i - 1].dVatRate, lines[i].dVatRate) << i;
    }
}

// ------------------------------------------------------------------ charge sums

TEST_F(AmountsTest, ChargeSumsFollowTheListAndTheTariffGroup) {
    struct Case {
        const char* name;
        ServiceListIndex list;
        LONG code;
        ObligationType obligation;
        int sum;            // index into listAmount
        int obligatorySum;  // index into listAmountObligatory, -1 for none
    };
    // The two sums can differ for one line. Tariff 324 in the paramedical list counts in sum 5 by
    // its group, but its obligatory share goes to sum 4 by its list. In the other list, tariff 222
    // moves to sum 5 while 326 stays in sum 6.
    const Case cases[] = {
        {"case group", kServiceListDrg, 10, enObligationYes, 5, 5},
        {"laboratory", kServiceListLab, 317, enObligationYes, 1, 1},
        {"drugs", kServiceListDrug, 400, enObligationYes, 2, 2},
        {"devices", kServiceListMigel, 452, enObligationYes, 3, 3},
        {"paramedical", kServiceListParamed, 590, enObligationYes, 4, 4},
        {"paramedical of a medical tariff", kServiceListParamed, 324, enObligationYes, 5, 4},
        {"paramedical of an other-group tariff", kServiceListParamed, 337, enObligationYes, 6, 4},
        {"other", kServiceListOther, 999, enObligationYes, 6, 6},
        {"other of a medical tariff", kServiceListOther, 222, enObligationYes, 5, 6},
        {"other of tariff 326", kServiceListOther, 326, enObligationYes, 6, 6},
        {"not obligatory", kServiceListLab, 317, enObligationNo, 1, -1},
        {"obligation left automatic counts", kServiceListLab, 317, enObligationAutomatic, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        AddLine(c.list, c.code, 1, 10.00, 0, 0, c.obligation);
        FinalizeOk();
        // Every sum is checked, not just the expected one, so an amount booked twice or in the
        // wrong place fails. An obligatorySum of -1 matches no index and thus expects zero
        // throughout.
        for (int i = 0; i < kListAmountCount; ++i) {
            EXPECT_NEAR(i == c.sum ? 10.00 : 0.0, req_->listAmount[i], kEps) << i;
            EXPECT_NEAR(i == c.obligatorySum ? 10.00 : 0.0, req_->listAmountObligatory[i], kEps) << i;
        }
        EXPECT_NEAR(10.00, req_->balance.dAmount, kEps);
        EXPECT_NEAR(c.obligatorySum >= 0 ? 10.00 : 0.0, req_->balance.dAmountObligatory, kEps);
    }

    // Extended services go to the first sums.
    req_->Reset();
    // Both parts, 5.00 and 5.00, land in sum 0. AddExLine marks the line as obligatory, so the
    // obligatory sum gets the same 10.00.
    AddExLine(1, 5.0, 1.0, 5.0);
    FinalizeOk();
    EXPECT_NEAR(10.00, req_->listAmount[0], kEps);
    EXPECT_NEAR(10.00, req_->listAmountObligatory[0], kEps);
}

TEST_F(AmountsTest, SumsPerTariffAddTheLinesOfEveryListWithTheirCode) {
    // The three counters take indexes 0, 1 and 2 in this order, and the checks at the end rely on
    // it.
    Count(1, 1003, 1002);
    Count(317, 1007, 1006);
    Count(590, 1000, 999);
    AddExLine(1, 5.0, 1.0, 5.0, 10.01);  // kept amount
    AddLine(kServiceListLab, 317, 1, 7.50);
    AddLine(kServiceListLab, 317, 2, 1.25);
    AddLine(kServiceListParamed, 590, 1, 30.00);
    AddLine(kServiceListOther, 590, 1, 2.00);  // same code in another list
    // A leftover value that must vanish: the two laboratory lines give 7.50 + 2 x 1.25 = 10.00,
    // where adding to the old sum would give 109.00.
    req_->tariffCounterList[1].dAmountSum = 99;  // rebuilt, not added to

    FinalizeOk();
    EXPECT_NEAR(10.01, req_->tariffCounterList[0].dAmountSum, kEps);
    EXPECT_NEAR(10.00, req_->tariffCounterList[1].dAmountSum, kEps);
    // The lines of 30.00 and 2.00 lie in different lists but share code 590, so one counter
    // collects both.
    EXPECT_NEAR(32.00, req_->tariffCounterList[2].dAmountSum, kEps);
}

// ------------------------------------------------------------------ credit advice

TEST_F(AmountsTest, CreditAdviceFailsOnlyForTargetVersion450UnderTheCallersKey) {
    struct Case {
        const char* name;
        bool storno;
        double quantity;
        LONG target;
        bool creditAdvice;
        HRESULT status;
    };
    // A storno turns the sign first: quantity -2 at 10 becomes +20.00 and is then a credit advice,
    // while quantity 2 becomes -20.00 and is not. The flag is also set for targets 0 and 440, but
    // only 450 refuses it.
    const Case cases[] = {
        {"negative total, 4.50", false, -2, 450, true, StatusOf(414)},
        {"negative total, Finalize", false, -2, 0, true, S_OK},
        {"negative total, 4.40", false, -2, 440, true, S_OK},
        {"storno with positive total, 4.50", true, -2, 450, true, StatusOf(414)},
        {"storno with negative total, 4.50", true, 2, 450, false, S_OK},
        {"positive total, 4.50", false, 2, 450, false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        // Clears the text under the manager's key before each case, as the successful cases expect
        // to find it empty.
        Common()->ResetAbortInfo(ManagerKey());
        req_->request.bIsStorno = c.storno;
        AddLine(kServiceListParamed, 590, c.quantity, 10);

        EXPECT_EQ(c.status, req_->DoFinalize(c.target, ManagerKey()));
        // Checked for the failing cases too: the flag is already set when DoFinalize refuses the
        // invoice.
        EXPECT_EQ(c.creditAdvice, req_->request.bCreditAdvice);
        const std::wstring text = Common()->GetAbortInfo(ManagerKey()).str();
        if (c.status == S_OK) {
            EXPECT_EQ(L"", text);
        } else {
            // The total as money, two decimals (not the rounding aid's "20.0000001").
            const std::wstring amount = c.storno ? L"20.00" : L"-20.00";
            EXPECT_EQ(L"Der Abrechnungsmodus 'credit advice' (amount=" + amount + L") ist nicht erlaubt!", text);
            // The error belongs to the key passed in, so nothing may appear under the request's
            // own key.
            EXPECT_EQ(L"", Common()->GetAbortInfo(req_).str());
        }
    }
}

// ------------------------------------------------------------------ given amounts

TEST_F(AmountsTest, CheckOfAGivenAmountAllowsOneCentForTariff001AndTwoAndAHalfOtherwise) {
    struct Case {
        const wchar_t* tariffType;
        double given;
        HRESULT status;
        const wchar_t* text;
    };
    // The right amount is 2 x 10 = 20.00. For tariff 590 a difference of 0.025 still passes and
    // 0.03 fails; for 001 a difference of 0.01 passes and 0.02 fails. The NaN case guards the form
    // of the check: any ordering comparison with NaN is false, so a test for "difference greater
    // than the tolerance" would let it through.
    const Case cases[] = {
        {L"590", 20.02, S_OK, nullptr},
        {L"590", 20.025, S_OK, nullptr},
        {L"590", 20.03, StatusOf(241), L"Der Betrag für Leistung 'X' muss '20.00' statt '20.03' sein!"},
        {L"590", 19.97, StatusOf(241), L"Der Betrag für Leistung 'X' muss '20.00' statt '19.97' sein!"},
        {L"001", 20.01, S_OK, nullptr},
        {L"001", 20.02, StatusOf(241), L"Der Betrag für Leistung 'X' muss '20.00' statt '20.02' sein!"},
        // An amount that is not a finite number is never within the tolerance.
        {L"590", std::numeric_limits<double>::quiet_NaN(), StatusOf(241),
         L"Der Betrag für Leistung 'X' muss '20.00' statt 'nan' sein!"},
        {L"590", std::numeric_limits<double>::infinity(), StatusOf(241),
         L"Der Betrag für Leistung 'X' muss '20.00' statt 'inf' sein!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given);
        Common()->ResetAbortInfo(req_);
        // Only the tariff type text is set, not the tariff code, so the text alone decides which
        // tolerance applies.
        ServiceRecord line;
        line.bstrTariffType = c.tariffType;
        line.bstrCode = L"X";
        line.dQuantity = 2;
        line.dUnit = 10;
        EXPECT_EQ(c.status, req_->CheckServiceAmount(line, c.given));
        if (c.text) {
            EXPECT_EQ(c.text, Common()->GetAbortInfo(req_).str());
        }
    }
}

TEST_F(AmountsTest, CheckOfAGivenExtendedAmountComparesThePartAsked) {
    ServiceExRecord line;
    line.bstrCode = L"00.0010";
    line.dQuantity = 1;
    line.dUnitMT = 12.5;
    line.dUnitFactorMT = 0.8;  // 10.00
    line.dUnitTT = 7.0;
    line.dUnitFactorTT = 1.0;  // 7.00
    // The stored parts differ on purpose from what the units give, 10.00 and 7.00, so that the
    // cases reveal which of the two figures is compared.
    line.dAmountMT = 1.00;
    line.dAmountTT = 2.00;  // stored parts: 3.00
    struct Case {
        LONG part;
        double given;
        HRESULT status;
    };
    // Parts 1 and 2 are computed from the units, so 10.00 is right for part 1 and wrong for part
    // 2. Part 0 takes the sum of the stored parts: 3.01 is within a cent of 3.00, while 17.00, the
    // sum from the units, fails.
    const Case cases[] = {{1, 10.01, S_OK}, {1, 10.02, StatusOf(241)}, {2, 7.00, S_OK}, {2, 10.00, StatusOf(241)},
                          {0, 3.01, S_OK},  {0, 17.00, StatusOf(241)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.part << " " << c.given);
        EXPECT_EQ(c.status, req_->CheckServiceExAmount(line, c.given, c.part));
    }
    // Reads the text left by the last failing case, so the case with 17.00 must stay at the end.
    // The expected amount is shown with two decimals, the given one in its shortest form.
    EXPECT_EQ(L"Der Betrag für Leistung '00.0010' muss '3.00' statt '17' sein!", Common()->GetAbortInfo(req_).str());
}

TEST_F(AmountsTest, DoublesInInsertsUseAPointAndAtMostFifteenDigits) {
    struct Case {
        double value;
        const wchar_t* text;
    };
    // 0.1 + 0.2 is slightly above 0.3 as a double, and fifteen digits hide that.
    // 123456789.123456789 keeps nine digits before the point and six after it. Negative zero loses
    // its sign.
    const Case cases[] = {{-20.0000001, L"-20.0000001"}, {0.02, L"0.02"},      {100, L"100"},
                          {0.0, L"0"},                   {-0.0, L"0"},          {1e20, L"1e+20"},
                          {0.1 + 0.2, L"0.3"},           {123456789.123456789, L"123456789.123457"}};
    for (const Case& c : cases) EXPECT_EQ(c.text, rechnova::core::DoubleToText(c.value)) << c.value;
}

// ------------------------------------------------------------------ GLN indexes

TEST_F(AmountsTest, PartyIndexesListEachGlnOnceInOrderOfFirstUse) {
    struct Case {
        const wchar_t* provider;
        const wchar_t* responsible;
        LONG providerIndex, responsibleIndex;
        LONG listSize;
    };
    // The cases build on each other: the list is not reset between them, so their order matters.
    // The second finds its responsible party at index 0 and adds only the provider; the fourth
    // swaps the two parties of the third and adds nothing, so the size stays at 4.
    const Case cases[] = {
        {L"7601000000010", L"7601000000010", 0, 0, 1},  // the same new GLN: one entry
        {L"7601000000027", L"7601000000010", 1, 0, 2},
        {L"7601000000034", L"7601000000041", 2, 3, 4},
        {L"7601000000041", L"7601000000034", 3, 2, 4},
        {L"7601000000010", L"7601000000058", 0, 4, 5},
        {L"2099999999998", L"2099999999998", 5, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.providerIndex << "/" << c.responsibleIndex);
        // Starts at a value that is no valid index, so an output that was left unwritten shows up
        // in the comparison.
        LONG provider = -9;
        LONG responsible = -9;
        req_->GetPartyIndexes(CBstr(c.provider), CBstr(c.responsible), &provider, &responsible);
        EXPECT_EQ(c.providerIndex, provider);
        EXPECT_EQ(c.responsibleIndex, responsible);
        ASSERT_EQ(c.listSize, req_->glnList.GetSize());
        EXPECT_EQ(CBstr(c.provider), req_->glnList[provider]);
        EXPECT_EQ(CBstr(c.responsible), req_->glnList[responsible]);
    }
}

}  // namespace
