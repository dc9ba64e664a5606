// The invoice as a client drives it: the built module registered with regsvr,
// the manager created by its ProgID, and nothing but the public interfaces.
//
// - Amounts: services of tariff 590 whose check the client waives (with a
//   text of its own, so no validator is asked), Finalize with its round
//   difference, and the result object's balance and VAT lines: the storno
//   sign, a given amount kept within two and a half cents and refused beyond,
//   the five-cent amount due after prepayment and reminder, VAT lines merged
//   by rate and sorted, and the single zero line without a VAT number.
// - A complete invoice read back through the result object's getters, with
//   fresh address objects on every call and list pairs that end with 1.
// - Routing GLNs: a mistyped GLN of the tiers payant insurer or of the
//   transport's recipient refused by Finalize and GetXML; an empty one kept
//   as the placeholder.
#include "coretest.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;

constexpr double kEps = 1e-6;  // amounts carry the rounding's tiny bias
// Turns an error number of the core into the HRESULT the interfaces answer: error 241 becomes 754.
// Such a value is positive, so the SUCCEEDED macro would take it for a success; the tests
// therefore compare with S_OK or with the exact code.
constexpr HRESULT StatusOf(int errorId) { return errorId + 513; }

using rechnova::test::Arg;
using rechnova::test::kGln;
using rechnova::test::kGlnInsurance;
using rechnova::test::kQrIban;
using rechnova::test::kReference27;

// Differs from kGln and kGlnInsurance, so a getter that mixes up the sender, the intermediate
// station and the recipient, or the biller and the referrer, is noticed.
constexpr const wchar_t* kGlnOther = L"7601001304307";
// Given without a suffix; GetTiers of the complete invoice answers it as "CHE-123.456.788 MWST".
constexpr const wchar_t* kVatNumber = L"CHE-123.456.788";
constexpr DATE kBegin = rechnova::test::kTreatmentBegin;  // 2024-01-09

// Cuts each wchar_t to one char, so only ASCII comes through unchanged; an umlaut does not become
// UTF-8. That is enough for trace and failure messages and for the GLNs searched in the log, while
// texts with umlauts are compared as wide strings.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

using rechnova::test::AddressView;
using rechnova::test::View;

// The address expected of the objects made by the Person helper. Only the names vary, so street,
// postcode, town and country here must match what rechnova::test::Person fills in.
AddressView PersonView(const wchar_t* family, const wchar_t* given) {
    return {enAddressPerson, family, given, L"Bahnhofstrasse 1", L"8001", L"Zürich", L"CH"};
}
// The company counterpart of PersonView: the name takes the place of the family name, the given
// name stays empty, and the address is the one rechnova::test::Company is expected to fill in.
AddressView CompanyView(const wchar_t* name) { return {enAddressCompany, name, L"", L"Postfach", L"3000", L"Bern", L"CH"}; }

// One service line as the result object's service pair reads it.
struct ServiceView {
    // The presets are answers no test accepts, so a getter that leaves its outputs alone cannot
    // pass.
    HRESULT hr = E_FAIL;
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0). The same preset is used for status
    // variables throughout these tests to show that the callee really wrote one.
    VARIANT_BOOL status = 7;
    std::wstring tariffType, code, text, provider, responsible;
    double quantity = 0, unit = 0, amount = 0, vatRate = 0;
    DATE dateBegin = 0;
    YesNoType ignoreValidate = enNo;
};

// Reads one service: first = true starts the walk at the beginning, false moves on by one. It
// checks nothing itself, so that the caller can also use it for the call past the end, and leaves
// the answer in hr and status.
ServiceView ReadService(IGeneralInvoiceResult* result, bool first) {
    ServiceView v;
    Bstr type, code, reference, provider, responsible, text, remark, section;
    double unitFactor = 0, externalFactor = 0;
    LONG session = 0, attributes = 0, id = 0;
    DATE dateEnd = 0;
    YesNoType obligatory = enNo;
    // Both getters take the same argument list; a change to the signature has to be made in both
    // branches. The outputs held only in locals, such as the reference, the end date and the
    // factors, are dropped.
    v.hr = first ? result->GetFirstService(type.put(), code.put(), reference.put(), &v.quantity, &session,
                                           &v.dateBegin, &dateEnd, provider.put(), responsible.put(), text.put(),
                                           &v.unit, &unitFactor, &externalFactor, &v.amount, &v.vatRate,
                                           &obligatory, remark.put(), section.put(), &v.ignoreValidate,
                                           &attributes, &id, &v.status)
                 : result->GetNextService(type.put(), code.put(), reference.put(), &v.quantity, &session,
                                          &v.dateBegin, &dateEnd, provider.put(), responsible.put(), text.put(),
                                          &v.unit, &unitFactor, &externalFactor, &v.amount, &v.vatRate, &obligatory,
                                          remark.put(), section.put(), &v.ignoreValidate, &attributes, &id,
                                          &v.status);
    // The texts are copied into wstrings because the Bstr locals free their strings when the
    // function returns.
    v.tariffType = type.str();
    v.code = code.str();
    v.text = text.str();
    v.provider = provider.str();
    v.responsible = responsible.str();
    return v;
}

struct Balance {
    // Zero is a frequent expected value in the amounts table and -1 never is, so an output that
    // was not written shows up.
    double amount = -1, obligatory = -1, prepaid = -1, reminder = -1, due = -1, vat = -1;
};

// Uses EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
// call the caller therefore goes on with the presets or whatever was written.
Balance ReadBalance(IGeneralInvoiceResult* result) {
    Balance b;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(S_OK, result->GetBalance(&b.amount, &b.obligatory, &b.prepaid, &b.reminder, &b.due, &b.vat, &ok));
    EXPECT_EQ(ok, VARIANT_TRUE);
    return b;
}

// A VAT line as the result object hands it out: the VAT it contains and the rate.
struct VatLine {
    // The rate is a fraction: 8.1 % is read as 0.081, whichever way the service line gave it.
    double vat, rate;
};

// Every VAT line, read with GetFirstVat/GetNextVat; the call past the last
// line must answer 1 with two zeros.
std::vector<VatLine> ReadVatLines(IGeneralInvoiceResult* result) {
    std::vector<VatLine> lines;
    // The first line is preset to -1 for the same reason as every later one: the zeros checked
    // after the loop must come from the getter.
    VatLine line{-1, -1};
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = result->GetFirstVat(&line.vat, &line.rate, &ok);
    // The loop ends on any answer but S_OK; the check after it tells the regular end, S_FALSE,
    // from an error.
    while (hr == S_OK) {
        EXPECT_EQ(ok, VARIANT_TRUE);
        lines.push_back(line);
        // Without this reset the values of the last line would still stand here at the end, and a
        // last line of two zeros would hide a closing call that writes nothing.
        line = {-1, -1};
        hr = result->GetNextVat(&line.vat, &line.rate, &ok);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(line.vat, 0.0);
    EXPECT_EQ(line.rate, 0.0);
    return lines;
}

// One line of tariff 590 with its check waived.
struct Line {
    // The tables fill this by position: {2, 10, 20.02} is quantity 2 at 10.00 with a given amount
    // of 20.02, and a line with VAT but no given amount needs the explicit 0, as in {1, 50.00, 0,
    // 0.081}.
    double quantity, unit;
    double amount = 0;  // 0: computed by the core
    double vatRate = 0;
};

// The header data of an invoice of the amounts table.
struct Header {
    // Also filled by position: {false, 30, 5} is no storno, 30.00 prepaid and a reminder of 5.00.
    // Members left out keep these defaults.
    bool storno = false;
    double prepaid = 0;
    double reminder = -1;  // below 0: no reminder
    const wchar_t* vatNumber = nullptr;
};

// The fixture owns one manager and the one request taken from it. A test fills the request with
// BuildHeader and AddWaived, runs Finalize or GetXml, and reads the outcome through the result
// object; NewManager gives it a fresh pair in between.
class InvoiceApiTest : public rechnova::test::CoreTest {
protected:
    // The core must be registered before CreateManager can find it. A fatal failure here makes
    // gtest skip the test body but still run TearDown, which copes with pointers that are still
    // empty.
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        NewManager();
    }
    // The request goes before its manager, and both before the base class tears down, so the
    // fixture holds no interface pointer by then.
    void TearDown() override {
        request_.reset();
        manager_.reset();
        CoreTest::TearDown();
    }

    // Also called inside the table loops, so that no case sees the state of the one before. The
    // old request is released first, before the manager it came from is replaced.
    void NewManager() {
        request_.reset();
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
    }

    // A borrowed pointer: it is valid until the next NewManager, so the tests call Req() anew each
    // time and do not keep it.
    IGeneralInvoiceRequest* Req() { return request_.get(); }
    // The tests read the text of a refused AddService or Finalize from the request, and that of a
    // refused GetXML from the manager.
    std::string RequestAbort() { return Narrow(AbortText(Req())); }
    std::string ManagerAbort() { return Narrow(AbortText(manager_.get())); }

    ComPtr<IAddress> NewAddress() {
        ComPtr<IAddress> a;
        EXPECT_EQ(S_OK, Req()->get_CreateAddress(a.put()));
        return a;
    }
    // The ComPtr returned owns the address. In calls such as Person(...).get() the temporary lives
    // until the end of the full expression, which is long enough for the setter it is passed to.
    ComPtr<IAddress> Person(const wchar_t* family, const wchar_t* given) {
        ComPtr<IAddress> a = rechnova::test::Person(*Req(), family, given, false);
        EXPECT_TRUE(a) << RequestAbort();
        return a;
    }
    ComPtr<IAddress> Company(const wchar_t* name) {
        ComPtr<IAddress> a = rechnova::test::Company(*Req(), name);
        EXPECT_TRUE(a) << RequestAbort();
        return a;
    }

    // The blocks that every invoice of the amounts table needs to be written.
    void BuildHeader(const Header& h) {
        VARIANT_BOOL ok;
        // Empties the request, so BuildHeader can be run again on the same one; the credit advice
        // test relies on this to start a second invoice under an existing result object.
        ASSERT_EQ(S_OK, Req()->Initialize(enGerman, &ok));
        // The storno flag is set here, on the whole invoice; the lines are added with positive
        // quantities and get their sign from the core.
        ASSERT_EQ(S_OK, Req()->SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), h.storno ? enYes : enNo,
                                          enNo, Arg(nullptr), &ok));
        ASSERT_EQ(S_OK, Req()->SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance),
                                            Arg(nullptr), &ok));
        ASSERT_EQ(S_OK, Req()->SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok));
        ASSERT_EQ(S_OK, Req()->SetInvoice(Arg(L"RN-1"), kBegin + 5, 0, &ok));
        // The sign decides and not the amount: a reminder of 0 would still be set, the default of
        // -1 leaves the block out and the balance is then expected to show 0.
        if (h.reminder >= 0) {
            ASSERT_EQ(S_OK, Req()->SetReminder(Arg(L"MA-1"), kBegin + 40, 0, 1, Arg(L"Mahnung"), h.reminder, &ok));
        }
        // With h.vatNumber left null the invoice has no VAT number, and the VAT of its lines is
        // then expected to collapse into a single zero line.
        ASSERT_EQ(S_OK, Req()->SetTiers(enTiersGarant, Arg(h.vatNumber), h.prepaid, &ok)) << RequestAbort();
        ComPtr<IAddress> doctor = Person(L"Muster", L"Hans");
        // One address object serves as the address of both biller and provider.
        ASSERT_EQ(S_OK, Req()->SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(nullptr), doctor.get(), &ok));
        ASSERT_EQ(S_OK, Req()->SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(nullptr), doctor.get(), &ok));
        ASSERT_EQ(S_OK, Req()->SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"),
                                          Person(L"Beispiel", L"Anna").get(), &ok));
        ASSERT_EQ(S_OK, Req()->SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                      nullptr, 30, &ok));
        ASSERT_EQ(S_OK, Req()->SetLaw(enKVG, kBegin, Arg(nullptr), Arg(nullptr), &ok));
        ASSERT_EQ(S_OK, Req()->SetTreatment(Arg(nullptr), Arg(nullptr), kBegin, kBegin + 2, enZH, enAmbulatory,
                                            enDisease, 0.0, &ok));
        ASSERT_EQ(S_OK, Req()->AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok));
    }

    // AddService of a tariff with the check waived and a text of the client's.
    HRESULT AddWaived(const wchar_t* tariff, const wchar_t* code, const Line& line, LONG* id = nullptr,
                      VARIANT_BOOL* status = nullptr) {
        // Stand in for the outputs when the caller does not ask for them, so the core gets valid
        // pointers in either case.
        LONG ownId = -7;
        VARIANT_BOOL ownStatus = 7;
        // Both factors are 1.0, so the computed amount is quantity times unit: 2 at 12.50 gives
        // 25.00. The obligation flag is yes on each line, which is why the obligatory total must
        // equal the whole total. The enYes near the end is the one that waives the check.
        return Req()->AddService(Arg(tariff), Arg(code), Arg(nullptr), line.quantity, 1, kBegin, 0.0, Arg(kGln),
                                 Arg(kGln), Arg(L"Leistung"), line.unit, 1.0, 1.0, line.amount, line.vatRate,
                                 enObligationYes, Arg(nullptr), Arg(nullptr), enYes, 0, id ? id : &ownId,
                                 status ? status : &ownStatus);
    }

    // Finalize: its answer and round difference.
    HRESULT Finalize(double* roundDifference) {
        // The status must agree with the answer in both directions. The round difference is preset
        // to -99, a value none of the tests expects.
        VARIANT_BOOL ok = 7;
        *roundDifference = -99;
        const HRESULT hr = Req()->Finalize(roundDifference, &ok);
        EXPECT_EQ(ok, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        return hr;
    }

    // GetXML of version 4.50 and the result object it hands out.
    HRESULT GetXml(ComPtr<IGeneralInvoiceResult>& result) {
        // The file path and the schema are dropped here; a test that needs the path calls GetXML
        // itself.
        Bstr file, schema;
        LONG validation = -1, timestamp = 0;
        VARIANT_BOOL ok = 7;
        // On a refusal the code is passed on unchanged, so tests can compare it with StatusOf; on
        // success the caller owns the result object through its ComPtr.
        const HRESULT hr =
            manager_->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &ok);
        EXPECT_EQ(ok, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        // The validation value is checked only for a written document; after a refusal this helper
        // makes no statement about it.
        if (hr == S_OK) {
            EXPECT_EQ(validation, 0);
        }
        return hr;
    }

    // Declared before request_, so that even without TearDown the request would be destroyed
    // first: members are destroyed in reverse order.
    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

// ------------------------------------------------------------------ amounts

TEST_F(InvoiceApiTest, AmountsBalanceAndVatLinesReachTheResultObject) {
    // One row is one invoice. The expected values up to the round difference are signed, so a
    // storno row has them negative.
    struct Case {
        const char* name;
        Header header;
        std::vector<Line> lines;
        // expected
        double firstQuantity, firstAmount;  // the first line after Finalize
        double total, prepaid, reminder, due, roundDifference, vatTotal;
        // Listed by ascending rate, not in the order of the service lines.
        std::vector<VatLine> vatLines;
    };
    const Header plain;
    const Header storno{true};
    const Header withVat{false, 0, -1, kVatNumber};
    // The amount due is the total less prepayment plus reminder, rounded to five cents; the round
    // difference is the rounded total less the exact one. A given 20.02 for 2 at 10.00 stays the
    // total, is due as 20.00 and leaves -0.02; as a storno it is -20.02, due -20.00 and +0.02.
    // With 30 prepaid and a reminder of 5, 100.03 becomes 75.03 and is due as 75.05. A storno
    // turns the prepayment negative too: -100.03 + 30 = -70.03, due as -70.05.
    const Case cases[] = {
        {"storno signs the line", storno, {{2, 10}}, -2, -20.00, -20.00, 0, 0, -20.00, 0.0, 0, {{0, 0}}},
        {"given amount 2 cents off is kept", plain, {{2, 10, 20.02}}, 2, 20.02, 20.02, 0, 0, 20.00, -0.02, 0,
         {{0, 0}}},
        {"storno keeps the given amount with its sign", storno, {{2, 10, 20.02}}, -2, -20.02, -20.02, 0, 0, -20.00,
         0.02, 0, {{0, 0}}},
        {"100.03 rounds up to 100.05", plain, {{1, 100.03}}, 1, 100.03, 100.03, 0, 0, 100.05, 0.02, 0, {{0, 0}}},
        {"100.02 rounds down to 100.00", plain, {{1, 100.02}}, 1, 100.02, 100.02, 0, 0, 100.00, -0.02, 0, {{0, 0}}},
        {"100.08 rounds up to 100.10", plain, {{1, 100.08}}, 1, 100.08, 100.08, 0, 0, 100.10, 0.02, 0, {{0, 0}}},
        {"100.07 rounds down to 100.05", plain, {{1, 100.07}}, 1, 100.07, 100.07, 0, 0, 100.05, -0.02, 0, {{0, 0}}},
        // The round difference is that of the total, not of the amount due.
        {"prepaid 30", {false, 30}, {{1, 100.03}}, 1, 100.03, 100.03, 30, 0, 70.05, 0.02, 0, {{0, 0}}},
        {"prepaid 30 and reminder 5", {false, 30, 5}, {{1, 100.03}}, 1, 100.03, 100.03, 30, 5, 75.05, 0.02, 0,
         {{0, 0}}},
        {"storno with prepaid 30", {true, 30}, {{1, 100.03}}, -1, -100.03, -100.03, -30, 0, -70.05, -0.02, 0,
         {{0, 0}}},
        {"8.1 % and 0.081 share one VAT line", withVat, {{1, 100.00, 0, 8.1}, {1, 50.00, 0, 0.081}}, 1, 100.00,
         150.00, 0, 0, 150.00, 0.0, 11.24, {{11.24, 0.081}}},  // the line's VAT in cents, as written
        {"two rates in ascending order", withVat, {{1, 108.10, 0, 0.081}, {1, 107.70, 0, 7.7}}, 1, 108.10, 215.80, 0,
         0, 215.80, 0.0, 15.80, {{7.70, 0.077}, {8.10, 0.081}}},
        {"without VAT number one zero line", plain, {{1, 108.10, 0, 0.081}, {1, 107.70, 0, 7.7}}, 1, 108.10, 215.80,
         0, 0, 215.80, 0.0, 0, {{0, 0}}},
    };
    // Each row runs on its own manager, and the trace puts the row's name into every failure
    // message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildHeader(c.header);
        for (const Line& line : c.lines) {
            LONG id = -7;
            VARIANT_BOOL ok = 7;
            // The status is checked on top of the answer. A line that is refused ends the whole
            // test, since the totals after it would mean nothing.
            ASSERT_EQ(S_OK, AddWaived(L"590", L"X", line, &id, &ok)) << RequestAbort();
            EXPECT_EQ(ok, VARIANT_TRUE);
        }
        double roundDifference = 0;
        // Finalize comes before GetXml so that the round difference can be checked; it is the only
        // one of the calls used here that hands it out.
        ASSERT_EQ(S_OK, Finalize(&roundDifference)) << RequestAbort();
        EXPECT_NEAR(roundDifference, c.roundDifference, kEps);

        ComPtr<IGeneralInvoiceResult> result;
        ASSERT_EQ(S_OK, GetXml(result)) << ManagerAbort();
        ASSERT_TRUE(result);
        const Balance b = ReadBalance(result.get());
        EXPECT_NEAR(b.amount, c.total, kEps);
        // Equal to the total because AddWaived marks each line as obligatory.
        EXPECT_NEAR(b.obligatory, c.total, kEps);
        EXPECT_NEAR(b.prepaid, c.prepaid, kEps);
        EXPECT_NEAR(b.reminder, c.reminder, kEps);
        EXPECT_NEAR(b.due, c.due, kEps);
        // The VAT is contained in the amounts, not added to them: 100.00 at 8.1 % holds 100 *
        // 0.081 / 1.081 = 7.49 and 50.00 holds 3.75, together 11.24.
        EXPECT_NEAR(b.vat, c.vatTotal, kEps);

        const std::vector<VatLine> lines = ReadVatLines(result.get());
        // Fatal, because the loop below uses one index for both vectors.
        ASSERT_EQ(lines.size(), c.vatLines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].vat, c.vatLines[i].vat, kEps) << "line " << i;
            // A rate given as 8.1 and one given as 0.081 must both come back as 0.081; otherwise
            // they could not share a line.
            EXPECT_NEAR(lines[i].rate, c.vatLines[i].rate, kEps) << "line " << i;
        }

        // Shows where the storno sign lands: on quantity and amount, so 2 at 10.00 reads back as
        // -2 and -20.00.
        const ServiceView first = ReadService(result.get(), true);
        ASSERT_EQ(first.hr, S_OK);
        EXPECT_NEAR(first.quantity, c.firstQuantity, kEps);
        EXPECT_NEAR(first.amount, c.firstAmount, kEps);

        // A second Finalize changes nothing.
        ASSERT_EQ(S_OK, Finalize(&roundDifference)) << RequestAbort();
        EXPECT_NEAR(roundDifference, c.roundDifference, kEps);
        // Read through the result object obtained before the second Finalize. For a storno row
        // this also shows that the sign is not applied twice, which would turn -20.00 back into
        // 20.00.
        EXPECT_NEAR(ReadBalance(result.get()).amount, c.total, kEps);
    }
}

TEST_F(InvoiceApiTest, GivenAmountMoreThanTwoAndAHalfCentsOffIsRefused) {
    BuildHeader(Header{});
    LONG id = -7;
    VARIANT_BOOL ok = 7;
    // 2 at 10.00 makes 20.00, and the given 20.03 is 3 cents off, beyond the limit of 2.5. The
    // table above has 20.02, 2 cents off, as the accepted neighbour.
    EXPECT_EQ(StatusOf(241), AddWaived(L"590", L"X", {2, 10, 20.03}, &id, &ok));
    EXPECT_EQ(ok, VARIANT_FALSE);
    // A refusal writes 0 to the id and does not leave the caller's -7, so an id of 0 alone does
    // not say that a line was added; only the answer and the status do.
    EXPECT_EQ(id, 0);
    // German because BuildHeader initializes the request with enGerman. The text names the code of
    // the service and both amounts with two decimals.
    EXPECT_EQ(AbortText(Req()), L"Der Betrag für Leistung 'X' muss '20.00' statt '20.03' sein!");

    // Nothing was stored: the invoice holds only the next line.
    ASSERT_EQ(S_OK, AddWaived(L"590", L"Y", {1, 5}, &id, &ok)) << RequestAbort();
    // The id is the zero-based index of the line in its list, so the first line stored gets 0.
    EXPECT_EQ(id, 0);
    ComPtr<IGeneralInvoiceResult> result;
    // GetXML is called without a Finalize before it, and the balance must be computed all the
    // same.
    ASSERT_EQ(S_OK, GetXml(result)) << ManagerAbort();
    // 5.00 is the amount of line Y alone; a line X kept despite its refusal would add to it.
    EXPECT_NEAR(ReadBalance(result.get()).amount, 5.0, kEps);
}

// A negative total on an invoice that is no storno is a credit advice:
// Finalize accepts it, the 4.50 document refuses it. The result object
// handed out earlier reads the request as it is now.
TEST_F(InvoiceApiTest, CreditAdviceIsComputedButNotWritten) {
    // This first invoice is an ordinary one of 10.00 and serves only to obtain a result object.
    BuildHeader(Header{});
    ASSERT_EQ(S_OK, AddWaived(L"590", L"X", {1, 10})) << RequestAbort();
    ComPtr<IGeneralInvoiceResult> result;
    ASSERT_EQ(S_OK, GetXml(result)) << ManagerAbort();
    ASSERT_TRUE(result);

    BuildHeader(Header{});  // Initialize empties the invoice
    // The minus comes from the quantity given by the caller, while the storno flag in the header
    // stays off; that is what separates a credit advice from a storno.
    ASSERT_EQ(S_OK, AddWaived(L"590", L"X", {-2, 10})) << RequestAbort();
    double roundDifference = 0;
    ASSERT_EQ(S_OK, Finalize(&roundDifference)) << RequestAbort();
    EXPECT_NEAR(roundDifference, 0.0, kEps);
    // A result object holding a copy would still answer 10.00 here.
    const Balance b = ReadBalance(result.get());
    EXPECT_NEAR(b.amount, -20.00, kEps);
    EXPECT_NEAR(b.due, -20.00, kEps);
    const ServiceView line = ReadService(result.get(), true);
    EXPECT_NEAR(line.quantity, -2, kEps);
    EXPECT_NEAR(line.amount, -20.00, kEps);

    // A new, empty pointer, so the check below can show that a refused GetXML hands out no object.
    ComPtr<IGeneralInvoiceResult> refused;
    EXPECT_EQ(StatusOf(414), GetXml(refused));
    EXPECT_FALSE(refused);
    const std::wstring text = AbortText(manager_.get());
    // rfind with position 0 tests for a beginning. The decimals after -20 are left open, and the
    // next line checks the rest of the sentence.
    EXPECT_EQ(text.rfind(L"Der Abrechnungsmodus 'credit advice' (amount=-20", 0), 0u) << Narrow(text);
    EXPECT_NE(text.find(L") ist nicht erlaubt!"), std::wstring::npos) << Narrow(text);
}

// ------------------------------------------------------------------ a complete invoice

TEST_F(InvoiceApiTest, CompleteInvoiceReadsBackThroughTheResultObject) {
    VARIANT_BOOL ok;
    ASSERT_EQ(S_OK, Req()->Initialize(enGerman, &ok));
    ASSERT_EQ(S_OK, Req()->SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), enNo, enNo,
                                      Arg(L"Bemerkung"), &ok));
    ASSERT_EQ(S_OK, Req()->SetProcessing(enNo, enYes, Arg(L"TC-1"), &ok));
    ASSERT_EQ(S_OK, Req()->SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(kGlnOther), Arg(kGlnInsurance),
                                        Arg(nullptr), &ok));
    ASSERT_EQ(S_OK, Req()->SetPackage(Arg(L"Praxisprogramm"), 210, 7, Arg(L"Muster AG"), &ok));
    // The two timestamps differ by one and the two ids by their prefix, so invoice and reminder
    // data that change places are noticed.
    ASSERT_EQ(S_OK, Req()->SetInvoice(Arg(L"RN-2024-0001"), kBegin + 5, 1700000002, &ok));
    ASSERT_EQ(S_OK, Req()->SetReminder(Arg(L"MA-2024-0001"), kBegin + 40, 1700000003, 2, Arg(L"Zweite Mahnung"),
                                       10.0, &ok));
    // This invoice goes to the insurer, so the insurance with its GLN set below is the party it is
    // routed to.
    ASSERT_EQ(S_OK, Req()->SetTiers(enTiersPayant, Arg(kVatNumber), 0.0, &ok));

    ComPtr<IAddress> doctor = Person(L"Muster", L"Hans");
    ComPtr<IAddress> patient = Person(L"Beispiel", L"Anna");
    ASSERT_EQ(S_OK, Req()->SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                     doctor.get(), &ok));
    ASSERT_EQ(S_OK, Req()->SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                       doctor.get(), &ok));
    ASSERT_EQ(S_OK, Req()->SetInsurance(Arg(kGlnInsurance), Company(L"Krankenkasse AG").get(), &ok));
    // Given without dots; GetPatient is expected to answer it as 756.1234.5678.97.
    ASSERT_EQ(S_OK, Req()->SetPatient(enFemale, 22496.0, Arg(L"7561234567897"), patient.get(), &ok));
    // The same address object as for the patient, which both getters must return with equal
    // content.
    ASSERT_EQ(S_OK, Req()->SetGuarantor(patient.get(), &ok));
    ASSERT_EQ(S_OK, Req()->SetReferrer(Arg(kGlnOther), Arg(L"Z999999"), Arg(nullptr), Arg(L"Innere Medizin"),
                                       Person(L"Zuweiser", L"Eva").get(), &ok));
    ASSERT_EQ(S_OK, Req()->SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), nullptr,
                                    Company(L"Praxis AG").get(), 30, &ok))
        << RequestAbort();
    ASSERT_EQ(S_OK, Req()->SetLaw(enUVG, kBegin - 3, Arg(L"Fall-7"), Arg(L"V-8"), &ok));
    ASSERT_EQ(S_OK, Req()->SetTreatment(Arg(nullptr), Arg(nullptr), kBegin, kBegin + 2, enZH, enAmbulatory,
                                        enAccident, 0.0, &ok));
    ASSERT_EQ(S_OK, Req()->AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok));
    ASSERT_EQ(S_OK, Req()->AddDiagnosis(enDiagnosisICD, Arg(L"J45"), Arg(L"Asthma"), &ok));

    // Services of several tariffs, every check waived; added out of the order
    // in which the result reads its lists back.
    struct Added {
        const wchar_t* tariff;
        const wchar_t* code;
        Line line;
        LONG id;  // the line's index in its list
    };
    const Added added[] = {
        {L"999", L"A1", {1, 5.00}, 0},
        {L"590", L"1200", {1, 40.00, 0, 8.1}, 0},
        {L"311", L"7301", {2, 12.50}, 1},  // the same list as tariff 590
        {L"317", L"1020.00", {1, 2.50}, 0},
        {L"402", L"7680123456789", {3, 4.20, 0, 2.6}, 0},
    };
    // The id counts within a list and not over the invoice: 311 is the third service added but
    // gets 1, because only the service of tariff 590 stands before it in the shared list.
    for (const Added& a : added) {
        LONG id = -7;
        ASSERT_EQ(S_OK, AddWaived(a.tariff, a.code, a.line, &id, &ok)) << Narrow(a.tariff) << ": " << RequestAbort();
        EXPECT_EQ(id, a.id) << Narrow(a.tariff);
    }

    ComPtr<IGeneralInvoiceResult> result;
    ASSERT_EQ(S_OK, GetXml(result)) << ManagerAbort();
    ASSERT_TRUE(result);
    IGeneralInvoiceResult* r = result.get();
    VARIANT_BOOL s = 7;

    // Compared as one value. The last three fields are the arguments of SetProcessing, the ones
    // before come from Initialize and SetRequest.
    EXPECT_EQ(rechnova::test::HeadOf(r), (rechnova::test::ResultHeadView{enGerman, enRolePhysician, enPlacePractice,
                                                                          L"Facharzt", enNo, enNo, L"Bemerkung", enNo,
                                                                          enYes, L"TC-1"}));
    {
        Bstr from, pfx, password, via, to, der;
        EXPECT_EQ(S_OK, r->GetTransport(from.put(), pfx.put(), password.put(), via.put(), to.put(), der.put(), &s));
        EXPECT_EQ(from.str(), kGln);
        EXPECT_EQ(via.str(), kGlnOther);
        EXPECT_EQ(to.str(), kGlnInsurance);
    }
    {
        Bstr package, copyright;
        LONG version = 0, id = 0;
        EXPECT_EQ(S_OK, r->GetPackage(package.put(), &version, &id, copyright.put(), &s));
        EXPECT_EQ(package.str(), L"Praxisprogramm");
        EXPECT_EQ(version, 210);
        EXPECT_EQ(id, 7);
        EXPECT_EQ(copyright.str(), L"Muster AG");
    }
    {
        Bstr id;
        DATE date = -1;
        LONG timestamp = -1;
        // An absent block answers 1 and not an error, which the empty abort text below confirms.
        // The same variables then go to GetInvoice, which must overwrite them.
        EXPECT_EQ(S_FALSE, r->GetCredit(id.put(), &date, &timestamp, &s)) << "never set";
        EXPECT_EQ(s, VARIANT_FALSE);
        EXPECT_EQ(AbortText(r), L"");
        EXPECT_EQ(S_OK, r->GetInvoice(id.put(), &date, &timestamp, &s));
        EXPECT_EQ(id.str(), L"RN-2024-0001");
        // Exact comparison is sound here, as whole days are represented exactly in a DATE, which
        // is a double.
        EXPECT_EQ(date, kBegin + 5);
        EXPECT_EQ(timestamp, 1700000002);
    }
    {
        Bstr id, text;
        DATE date = -1;
        LONG timestamp = -1, level = -1;
        double amount = -1;
        EXPECT_EQ(S_OK, r->GetReminder(id.put(), &date, &timestamp, &level, text.put(), &amount, &s));
        EXPECT_EQ(id.str(), L"MA-2024-0001");
        EXPECT_EQ(date, kBegin + 40);
        EXPECT_EQ(timestamp, 1700000003);
        EXPECT_EQ(level, 2);
        EXPECT_EQ(text.str(), L"Zweite Mahnung");
        EXPECT_NEAR(amount, 10.0, kEps);
    }
    {
        TiersModeType mode;
        Bstr vat;
        double prepaid = -1;
        EXPECT_EQ(S_OK, r->GetTiers(&mode, vat.put(), &prepaid, &s));
        EXPECT_EQ(mode, enTiersPayant);
        EXPECT_EQ(vat.str(), L"CHE-123.456.788 MWST");
        EXPECT_NEAR(prepaid, 0.0, kEps);
    }
    {
        // 5.00 + 40.00 + 25.00 + 2.50 + 12.60, with the reminder's 10.00 due on top.
        const Balance b = ReadBalance(r);
        EXPECT_NEAR(b.amount, 85.10, kEps);
        EXPECT_NEAR(b.reminder, 10.0, kEps);
        EXPECT_NEAR(b.due, 95.10, kEps);
        EXPECT_NEAR(b.vat, 0.32 + 3.00, kEps);  // R2 of each line: 12.60 at 2.6 %, 40.00 at 8.1 %
        const std::vector<VatLine> lines = ReadVatLines(r);
        // Five services make three lines: those of 5.00, 25.00 and 2.50 carry no VAT and share the
        // zero rate, which is listed even though the invoice has a VAT number.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NEAR(lines[0].rate, 0.0, kEps);
        EXPECT_NEAR(lines[1].rate, 0.026, kEps);
        EXPECT_NEAR(lines[2].rate, 0.081, kEps);
    }
    {
        EsrType type = static_cast<EsrType>(-3);
        EXPECT_EQ(S_OK, r->GetEsrType(&type, &s));
        EXPECT_EQ(type, enEsrQR);
        Bstr iban, reference, note;
        ComPtr<IAddress> bank, creditor;
        LONG period = -1;
        EXPECT_EQ(S_OK, r->GetEsrQR(&type, iban.put(), reference.put(), note.put(), bank.put(), creditor.put(),
                                    &period, &s));
        EXPECT_EQ(iban.str(), kQrIban);
        EXPECT_EQ(reference.str(), kReference27);
        EXPECT_EQ(note.str(), L"Rechnung 1");
        EXPECT_EQ(View(creditor.get()), CompanyView(L"Praxis AG"));
        EXPECT_EQ(period, 30);
        // The other slip kinds are not present.
        Bstr remarks;
        // The creditor pointer still holds Praxis AG from the call before. Finding it empty
        // afterwards shows that the getter of another slip kind leaves no old address behind.
        EXPECT_EQ(S_FALSE, r->GetEsrRedQR(iban.put(), remarks.put(), note.put(), bank.put(), creditor.put(), &period,
                                          &s));
        EXPECT_FALSE(bank);
        EXPECT_FALSE(creditor);
    }
    {
        Bstr ean, zsr, nif, specialty;
        ComPtr<IAddress> address;
        EXPECT_EQ(S_OK, r->GetBiller(ean.put(), zsr.put(), nif.put(), specialty.put(), address.put(), &s));
        EXPECT_EQ(ean.str(), kGln);
        EXPECT_EQ(zsr.str(), L"A123456");
        EXPECT_EQ(specialty.str(), L"Allgemeine Medizin");
        EXPECT_EQ(View(address.get()), PersonView(L"Muster", L"Hans"));
        // The variables of the biller are used again for each party, so a getter that writes
        // nothing is caught where the values differ, as with the referrer.
        EXPECT_EQ(S_OK, r->GetProvider(ean.put(), zsr.put(), nif.put(), specialty.put(), address.put(), &s));
        EXPECT_EQ(ean.str(), kGln);
        EXPECT_EQ(View(address.get()), PersonView(L"Muster", L"Hans"));
        EXPECT_EQ(S_OK, r->GetReferrer(ean.put(), zsr.put(), nif.put(), specialty.put(), address.put(), &s));
        EXPECT_EQ(ean.str(), kGlnOther);
        EXPECT_EQ(zsr.str(), L"Z999999");
        EXPECT_EQ(specialty.str(), L"Innere Medizin");
        EXPECT_EQ(View(address.get()), PersonView(L"Zuweiser", L"Eva"));
        EXPECT_EQ(S_OK, r->GetInsurance(ean.put(), address.put(), &s));
        EXPECT_EQ(ean.str(), kGlnInsurance);
        EXPECT_EQ(View(address.get()), CompanyView(L"Krankenkasse AG"));
        EXPECT_EQ(S_OK, r->GetGuarantor(address.put(), &s));
        EXPECT_EQ(View(address.get()), PersonView(L"Beispiel", L"Anna"));
        // Never set: empty texts and no address, still answer 0.
        Bstr reg;
        // The pointer is filled with a real object first, so that the null found after the call
        // means something. Unlike the credit, a missing employer answers S_OK, and a caller has to
        // look at the address itself.
        address = NewAddress();
        EXPECT_EQ(S_OK, r->GetEmployer(ean.put(), reg.put(), address.put(), &s));
        EXPECT_EQ(ean.str(), L"");
        EXPECT_FALSE(address);
    }
    {
        // Every call hands out an object of its own; changing one changes
        // neither the other nor the invoice.
        SexType sex = static_cast<SexType>(-3);
        DATE birth = 0;
        Bstr ssn;
        ComPtr<IAddress> first, second;
        EXPECT_EQ(S_OK, r->GetPatient(&sex, &birth, ssn.put(), first.put(), &s));
        EXPECT_EQ(sex, enFemale);
        // A DATE counts days from 1899-12-30, so 22496 is 1961-08-03.
        EXPECT_EQ(birth, 22496.0);
        EXPECT_EQ(ssn.str(), L"756.1234.5678.97");
        EXPECT_EQ(S_OK, r->GetPatient(&sex, &birth, ssn.put(), second.put(), &s));
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        // Different pointers alone would not prove independence; the change made through first and
        // the third read below do.
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(View(first.get()), PersonView(L"Beispiel", L"Anna"));
        EXPECT_EQ(View(second.get()), View(first.get()));
        EXPECT_EQ(S_OK, first->SetPerson(Arg(L"Anders"), Arg(L"Berta"), Arg(nullptr), Arg(nullptr), Arg(nullptr),
                                         &s));
        EXPECT_EQ(View(second.get()), PersonView(L"Beispiel", L"Anna"));
        // Read after first was changed: the getter must build its object from the invoice and not
        // from one handed out before.
        ComPtr<IAddress> third;
        EXPECT_EQ(S_OK, r->GetPatient(&sex, &birth, ssn.put(), third.put(), &s));
        EXPECT_EQ(View(third.get()), PersonView(L"Beispiel", L"Anna"));
    }
    {
        Bstr apid, acid;
        DATE begin = 0, end = 0, week13 = -1;
        CantonType canton;
        TreatmentType type;
        TreatmentReasonType reason;
        EXPECT_EQ(S_OK, r->GetTreatment(apid.put(), acid.put(), &begin, &end, &canton, &type, &reason, &week13, &s));
        EXPECT_EQ(begin, kBegin);
        EXPECT_EQ(end, kBegin + 2);
        EXPECT_EQ(canton, enZH);
        EXPECT_EQ(type, enAmbulatory);
        EXPECT_EQ(reason, enAccident);
    }
    {
        // Parts never set answer 1 without an abort text; the slip getters of
        // the other kinds answer their defaults.
        Bstr a, b, c, d;
        DATE date1 = -1, date2 = -1;
        EXPECT_EQ(S_FALSE, r->GetCard(a.put(), &date1, &date2, b.put(), c.put(), &s));
        EXPECT_EQ(s, VARIANT_FALSE);
        TreatmentType type;
        LONG days = -1;
        HospitalizationType hospitalization;
        HospitalizationMode mode;
        HospitalizationClass hospitalClass;
        YesNoType loading;
        EXPECT_EQ(S_FALSE, r->GetXtraHospital(&type, &date1, &days, &hospitalization, &mode, &hospitalClass, a.put(),
                                              &loading, &s));
        // Preset to the slip kind the invoice really has. GetEsr must replace it by its own
        // default, enRedPayinSlip, and not report the QR slip through the wrong getter.
        EsrType esrType = enEsrQR;
        ComPtr<IAddress> bank, creditor;
        LONG period = -1;
        EXPECT_EQ(S_FALSE, r->GetEsr(&esrType, a.put(), b.put(), c.put(), bank.put(), creditor.put(), &period, &s));
        EXPECT_EQ(esrType, enRedPayinSlip);
        EXPECT_EQ(period, 0);
        EXPECT_FALSE(creditor);
        EXPECT_EQ(S_FALSE,
                  r->GetEsrRed(a.put(), b.put(), c.put(), d.put(), bank.put(), creditor.put(), &period, &s));
        // One check after several answers of 1: none of them may leave an abort text.
        EXPECT_EQ(AbortText(r), L"");
    }
    {
        LawType law;
        DATE caseDate = 0;
        Bstr caseId, insuredId;
        EXPECT_EQ(S_OK, r->GetLaw(&law, &caseDate, caseId.put(), insuredId.put(), &s));
        EXPECT_EQ(law, enUVG);
        EXPECT_EQ(caseDate, kBegin - 3);
        EXPECT_EQ(caseId.str(), L"Fall-7");
        EXPECT_EQ(insuredId.str(), L"V-8");
    }
    {
        // Lists: the diagnoses in their order, then 1 past the end.
        DiagnosisType type;
        Bstr code, text;
        EXPECT_EQ(S_OK, r->GetFirstDiagnosis(&type, code.put(), text.put(), &s));
        EXPECT_EQ(type, enDiagnosisFreeText);
        EXPECT_EQ(text.str(), L"Grippe");
        EXPECT_EQ(S_OK, r->GetNextDiagnosis(&type, code.put(), text.put(), &s));
        EXPECT_EQ(type, enDiagnosisICD);
        EXPECT_EQ(code.str(), L"J45");
        EXPECT_EQ(text.str(), L"Asthma");
        // Asked twice, because the end must hold: a further call may neither start again at the
        // first diagnosis nor turn into an error.
        for (int i = 0; i < 2; ++i) {
            // Reset on each round, so that the VARIANT_FALSE of the round before cannot pass for a
            // fresh one.
            s = 7;
            EXPECT_EQ(S_FALSE, r->GetNextDiagnosis(&type, code.put(), text.put(), &s));
            EXPECT_EQ(s, VARIANT_FALSE);
            EXPECT_EQ(AbortText(r), L"");
        }
    }
    {
        // Services list by list: laboratory, drugs, paramedical (in the order
        // added), other.
        struct Expected {
            const wchar_t* tariff;
            const wchar_t* code;
            double quantity, amount, vatRate;
        };
        // Amounts are quantity times unit, such as 3 at 4.20 for 12.60, and a VAT rate given as
        // 2.6 is expected as 0.026. The order is that of the lists, so 999, added first, comes
        // last.
        const Expected expected[] = {
            {L"317", L"1020.00", 1, 2.50, 0},
            {L"402", L"7680123456789", 3, 12.60, 0.026},
            {L"590", L"1200", 1, 40.00, 0.081},
            {L"311", L"7301", 2, 25.00, 0},
            {L"999", L"A1", 1, 5.00, 0},
        };
        // Only the first round calls GetFirstService; a second call of it would start the walk
        // over.
        bool first = true;
        for (const Expected& e : expected) {
            SCOPED_TRACE(Narrow(e.tariff));
            const ServiceView v = ReadService(r, first);
            first = false;
            ASSERT_EQ(v.hr, S_OK);
            EXPECT_EQ(v.status, VARIANT_TRUE);
            EXPECT_EQ(v.tariffType, e.tariff);
            EXPECT_EQ(v.code, e.code);
            EXPECT_EQ(v.text, L"Leistung");
            EXPECT_EQ(v.provider, kGln);
            EXPECT_EQ(v.responsible, kGln);
            EXPECT_NEAR(v.quantity, e.quantity, kEps);
            EXPECT_NEAR(v.amount, e.amount, kEps);
            EXPECT_NEAR(v.vatRate, e.vatRate, kEps);
            EXPECT_NEAR(v.dateBegin, kBegin, 1e-6);
            EXPECT_EQ(v.ignoreValidate, enYes);
        }
        // One step after the five expected lines, which shows that the lists hold nothing more.
        const ServiceView end = ReadService(r, false);
        EXPECT_EQ(end.hr, S_FALSE);
        EXPECT_EQ(end.status, VARIANT_FALSE);
    }
}

// ------------------------------------------------------------------ routing GLNs

// A GLN the caller gave for a party the invoice is routed to (the insurer in
// tiers payant, the transport's recipient) that is no GLN would send the file
// to the placeholder 2099999999998: Finalize and GetXML refuse it, naming the
// party and the text, and the session log names every replacement. A party
// given without a GLN keeps the placeholder as before.
TEST_F(InvoiceApiTest, MistypedRoutingGlnIsRefusedNamingThePartyAndText) {
    const wchar_t* const mistyped[] = {L"760100300011", L"76010030001A5", L"1601003000115"};  // 12 digits, a letter, a prefix
    // The key selects the setter below, and the label is the German name with which the error text
    // must begin.
    const struct {
        const char* party;
        const wchar_t* label;
    } parties[] = {{"insurer", L"Versicherung"}, {"recipient", L"Empfänger"}};
    for (const auto& party : parties) {
        for (const wchar_t* gln : mistyped) {
            SCOPED_TRACE(std::string(party.party) + " " + Narrow(gln));
            NewManager();
            rechnova::test::InvoiceCase c = rechnova::test::Basic();
            // Tiers payant is needed because the insurer is a party the invoice is routed to only
            // there.
            c.tiers = enTiersPayant;
            ASSERT_EQ(rechnova::test::BuildInvoice(*Req(), c), "");
            VARIANT_BOOL ok;
            if (std::string(party.party) == "insurer") {
                // Runs after BuildInvoice, so its GLN is the one that counts. The setter itself
                // answers S_OK to the mistyped text; the refusal comes with Finalize and GetXML.
                ASSERT_EQ(S_OK, Req()->SetInsurance(Arg(gln), Company(L"Krankenkasse AG").get(), &ok));
            } else {
                ASSERT_EQ(S_OK, Req()->SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(gln),
                                                    Arg(nullptr), &ok));
            }
            const std::wstring expected =
                std::wstring(party.label) + L": Die EAN Nummer '" + gln + L"' hat kein gültiges EAN-Format!";
            double difference = 0;
            EXPECT_EQ(Finalize(&difference), StatusOf(101));
            EXPECT_EQ(AbortText(Req()), expected);
            ComPtr<IGeneralInvoiceResult> result;
            // GetXML has to refuse by itself, whatever a caller did with the failed Finalize
            // before it. It gives the same code, 614, and the same sentence, this time through the
            // manager.
            EXPECT_EQ(GetXml(result), StatusOf(101));
            EXPECT_EQ(AbortText(manager_.get()), expected);
            const std::string log = rechnova::test::ReadFileText(SessionLogFile());
            // The log entry must name the text as it was given, in brackets, together with the GLN
            // stored in its place.
            EXPECT_NE(log.find("is not a GLN (13 digits from 20-23 or 76): [" + Narrow(gln) + "], stored as 2099999999998"),
                      std::string::npos);
        }
    }

    // No GLN given: the placeholder stands, and the invoice is written.
    const struct {
        const char* name;
        TiersModeType tiers;
        // local-name() ignores namespaces, so the paths hold whatever prefix the file uses.
        const char* xpath;  // the party's GLN in the file
    } empty[] = {
        {"tiers garant, debitor", enTiersGarant, "//*[local-name()='tiers_garant']/*[local-name()='debitor']/@ean_party"},
        {"tiers payant, insurer", enTiersPayant, "//*[local-name()='tiers_payant']/*[local-name()='insurance']/@ean_party"},
    };
    for (const auto& e : empty) {
        SCOPED_TRACE(e.name);
        NewManager();
        rechnova::test::InvoiceCase c = rechnova::test::Basic();
        c.tiers = e.tiers;
        ASSERT_EQ(rechnova::test::BuildInvoice(*Req(), c), "");
        VARIANT_BOOL ok;
        // Each mode is tested on its own party: the debitor in tiers garant, the insurer in tiers
        // payant. The name and address are given, only the GLN is an empty text.
        if (e.tiers == enTiersGarant)
            ASSERT_EQ(S_OK, Req()->SetDebitor(Arg(L""), Person(L"Beispiel", L"Anna").get(), &ok));
        else
            ASSERT_EQ(S_OK, Req()->SetInsurance(Arg(L""), Company(L"Krankenkasse AG").get(), &ok));
        double difference = 0;
        // An empty GLN passes where a mistyped one is refused, so a check that treats both alike
        // fails here.
        ASSERT_EQ(Finalize(&difference), S_OK) << RequestAbort();
        Bstr file, schema;
        LONG validation = -1, timestamp = 0;
        ComPtr<IGeneralInvoiceResult> result;
        // Calls GetXML directly and not through the GetXml helper, because the path of the written
        // file is needed below.
        ASSERT_EQ(S_OK, manager_->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &ok))
            << ManagerAbort();
        // Looks into the document on disk and not at the result object: the placeholder has to
        // arrive in the file that is sent.
        EXPECT_EQ(rechnova::test::XPathString(rechnova::sys::ToUtf8(file.str()), e.xpath), "2099999999998");
    }
}

}  // namespace
