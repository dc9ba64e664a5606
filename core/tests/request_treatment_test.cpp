// The request's treatment and case data: SetTreatment, SetXtraHospital,
// SetLaw, SetCard, the grouper and BfS records, case details, diagnoses and
// instructions, checked on the stored data block, the status, the abort text
// and the replay lines of the session log.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::LogEntry;

// Turns an error number into the status a method returns: 410 becomes 923 and 411 becomes 924. The
// replay test at the end finds the same 923 as text in the log.
constexpr HRESULT StatusOf(int errorId) { return errorId + 513; }

// A manager of the static core with its request; the request's methods are
// called on the object itself so that the stored fields can be read.
class RequestTreatmentTest : public rechnova::test::RequestTest {};

// ------------------------------------------------------------------ SetTreatment, SetXtraHospital, SetLaw

TEST_F(RequestTreatmentTest, TheGestationWeekBelongsToAMaternityOnly) {
    // Given is what the caller passes as the gestation date, and stored is what must be found in
    // the data block afterwards.
    struct Case {
        TreatmentReasonType reason;
        DATE given;
        DATE stored;
    };
    // Dates up to 1.0 count as not given and are stored as 0. The order of the rows matters: the
    // third stores 44927, so the disease row after it also shows that a later call overwrites an
    // old date with 0.
    const Case cases[] = {{enMaternity, 0.5, 0}, {enMaternity, 1.0, 0}, {enMaternity, 44927.0, 44927.0},
                          {enDisease, 44927.0, 0}, {enAccident, 44927.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reason << " " << c.given);
        Bstr apid(L"AP-1"), acid(L"AC-1");
        // Starts as false, so the check for true proves that the method has set it.
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetTreatment(apid.get(), acid.get(), 44900.0, 44950.0, enZH, enStationary, c.reason,
                                           c.given, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        // A reference to the request's own data block, so the checks read what the call left
        // behind and not a copy of the arguments.
        const TreatmentGroup& t = req_->treatment;
        EXPECT_TRUE(t.bTreatmentPresent);
        EXPECT_EQ(L"AP-1", t.bstrAPID.str());
        EXPECT_EQ(L"AC-1", t.bstrACID.str());
        EXPECT_DOUBLE_EQ(44900.0, t.dDateBegin);
        EXPECT_DOUBLE_EQ(44950.0, t.dDateEnd);
        EXPECT_EQ(enZH, t.eTreatmentCanton);
        EXPECT_EQ(enStationary, t.eTreatmentType);
        EXPECT_EQ(c.reason, t.eTreatmentReason);
        EXPECT_DOUBLE_EQ(c.stored, t.dGestationWeek13);
    }
}

// Each round passes the same mode and class, and only the type and the date vary. What is stored
// may therefore differ from what was passed: an ambulatory stay drops both values, a stationary
// one keeps them.
TEST_F(RequestTreatmentTest, AnAmbulatoryStayHasNoHospitalizationModeOrClass) {
    struct Case {
        TreatmentType type;
        DATE date;
        HospitalizationMode storedMode;
        HospitalizationClass storedClass;
        DATE storedDate;
    };
    // The last two rows repeat the date rule of SetTreatment: 1.0 and 0.5 are stored as 0, while
    // 44900 is kept.
    const Case cases[] = {
        {enAmbulatory, 44900.0, kUnset<HospitalizationMode>, kUnset<HospitalizationClass>, 44900.0},
        {enStationary, 44900.0, enIndicated, enPrivate, 44900.0},
        {enStationary, 1.0, enIndicated, enPrivate, 0},
        {enStationary, 0.5, enIndicated, enPrivate, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.date);
        Bstr section(L"M100");
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetXtraHospital(c.type, c.date, 12, enEmergency, enIndicated,
                                              enPrivate, section.get(), enNo, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        const HospitalGroup& h = req_->hospital;
        EXPECT_TRUE(h.bXtraHospitalPresent);
        EXPECT_EQ(c.type, h.eTreatmentType);
        EXPECT_DOUBLE_EQ(c.storedDate, h.dDateHospitalization);
        EXPECT_EQ(12, h.lTreatmentDays);
        // The hospitalization type is kept for each kind of stay; only mode and class depend on
        // the treatment type.
        EXPECT_EQ(enEmergency, h.eHospitalizationType);
        EXPECT_EQ(c.storedMode, h.eHospitalizationMode);
        EXPECT_EQ(c.storedClass, h.eHospitalizationClass);
        EXPECT_EQ(L"M100", h.bstrSectionMajor.str());
        EXPECT_EQ(enNo, h.eHasExpenseLoading);
    }
    // A value that a loaded 4.40 file set does not survive a new call.
    req_->hospital.bDoCostAssessment = 1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // SetXtraHospital has no argument for the cost assessment, so the call has to put the field
    // back itself. Otherwise the 1 set above would stay in the new data.
    ASSERT_EQ(S_OK, req_->SetXtraHospital(enAmbulatory, 0, 0, enEmergency, enIndicated,
                                          enPrivate, nullptr, enYes, &ok));
    EXPECT_EQ(0, req_->hospital.bDoCostAssessment);
    // A null section is stored as an empty string, so later code need not tell the two apart.
    EXPECT_FALSE(req_->hospital.bstrSectionMajor.IsNull());
}

TEST_F(RequestTreatmentTest, SetLawStoresItsValuesAsGiven) {
    Bstr caseId(L"K-77"), insuredId(L"80756000");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->SetLaw(enKVG, 45000.5, caseId.get(), insuredId.get(), &ok));
    EXPECT_TRUE(req_->law.bLawPresent);
    EXPECT_EQ(enKVG, req_->law.eLawType);
    EXPECT_DOUBLE_EQ(45000.5, req_->law.dCaseDate);
    EXPECT_EQ(L"K-77", req_->law.bstrCaseID.str());
    EXPECT_EQ(L"80756000", req_->law.bstrInsuredID.str());

    // The value 42 is cast to the enumeration and stored without a range check, and 0 is taken as
    // the date. The null strings replace the ids of the first call with empty ones.
    ASSERT_EQ(S_OK, req_->SetLaw(static_cast<LawType>(42), 0, nullptr, nullptr, &ok));
    EXPECT_EQ(42, static_cast<LONG>(req_->law.eLawType));
    EXPECT_FALSE(req_->law.bstrCaseID.IsNull());
    EXPECT_TRUE(req_->law.bstrCaseID.IsEmpty());
}

// ------------------------------------------------------------------ SetCard

TEST_F(RequestTreatmentTest, TheInsuredMarkChoosesTheCard) {
    struct Case {
        const wchar_t* given;
        bool insured;
        const wchar_t* stored;
    };
    // With the mark, the id is stored without it, in lower case and without the space that
    // followed it at the start: "Card Insured:X" becomes "card x". Without the mark the text keeps
    // its case, as "Abc123" shows, and an empty id goes to the patient's card.
    const Case cases[] = {
        {L"INSURED: 80756012345678901234", true, L"80756012345678901234"},
        {L"insured:Ab1", true, L"ab1"},
        {L"Abc123", false, L"Abc123"},
        {L"Card Insured:X", true, L"card x"},
        {L"", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.given));
        // Both cards are emptied in each round, so the check that the other card is not present
        // speaks about this call alone.
        req_->card.Clear();
        req_->insuredCard.Clear();
        Bstr id(c.given), validationId(L"V-1"), server(L"server.example");
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->SetCard(id.get(), 46000.0, 45000.0, validationId.get(), server.get(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        const CardRecord& chosen = c.insured ? req_->insuredCard : req_->card;
        const CardRecord& other = c.insured ? req_->card : req_->insuredCard;
        EXPECT_TRUE(chosen.bPresent);
        EXPECT_EQ(c.stored, chosen.bstrCardID.str());
        EXPECT_DOUBLE_EQ(46000.0, chosen.dExpiryDate);
        EXPECT_DOUBLE_EQ(45000.0, chosen.dValidationDate);
        EXPECT_EQ(L"V-1", chosen.bstrValidationID.str());
        EXPECT_EQ(L"server.example", chosen.bstrValidationServer.str());
        EXPECT_FALSE(other.bPresent);
    }
}

TEST_F(RequestTreatmentTest, EachCardCallReplacesOnlyTheCardItChooses) {
    Bstr patientCard(L"P-1"), insuredCard(L"insured: I-1"), server(L"s");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->SetCard(patientCard.get(), 46000.0, 0, nullptr, server.get(), &ok));
    // The second call passes zeros and nulls. If it touched the patient's card, the checks below
    // would find the date and the server gone.
    ASSERT_EQ(S_OK, req_->SetCard(insuredCard.get(), 0, 0, nullptr, nullptr, &ok));
    EXPECT_EQ(L"P-1", req_->card.bstrCardID.str());
    EXPECT_DOUBLE_EQ(46000.0, req_->card.dExpiryDate);
    EXPECT_EQ(L"s", req_->card.bstrValidationServer.str());
    EXPECT_EQ(L"i-1", req_->insuredCard.bstrCardID.str());

    // A second patient card clears what the first one stored.
    ASSERT_EQ(S_OK, req_->SetCard(nullptr, 0, 0, nullptr, nullptr, &ok));
    // A null id has no mark, so it chooses the patient's card. The card counts as present although
    // all its texts are empty.
    EXPECT_TRUE(req_->card.bPresent);
    EXPECT_TRUE(req_->card.bstrCardID.IsEmpty());
    EXPECT_FALSE(req_->card.bstrCardID.IsNull());
    EXPECT_DOUBLE_EQ(0, req_->card.dExpiryDate);
    EXPECT_TRUE(req_->card.bstrValidationServer.IsEmpty());
    EXPECT_EQ(L"i-1", req_->insuredCard.bstrCardID.str());
}

// ------------------------------------------------------------------ grouper and BfS records

TEST_F(RequestTreatmentTest, GrouperAndBfSRecordsFillTheSlotOfTheirType) {
    // One table serves both methods, with bfs choosing between them. The text in insert marks a
    // refused type and is the index that the abort text must name.
    struct Case {
        bool bfs;
        LONG type;
        HRESULT status;
        const wchar_t* insert;  // null: stored
    };
    // The index is the type less one, so 4 is reported as 3 and 0 as -1. For INT_MIN the result is
    // -2147483649, which does not fit into 32 bits, so the subtraction has to be done in a wider
    // type.
    const Case cases[] = {
        {false, enGrouperAdmissionType, S_OK, nullptr},
        {false, enGrouperProviderType, S_OK, nullptr},
        {false, 4, StatusOf(410), L"3"},
        {false, 0, StatusOf(410), L"-1"},
        {false, INT_MIN, StatusOf(410), L"-2147483649"},
        {true, enBfSResidenceBeforeAdmission, S_OK, nullptr},
        {true, enBfSResidenceAfterDischarge, S_OK, nullptr},
        {true, 5, StatusOf(411), L"4"},
        {true, -7, StatusOf(411), L"-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bfs ? "BfS " : "grouper ") << c.type);
        // All slots are emptied first, because the count of present slots below must reflect this
        // one call.
        for (GrouperRecordSlot& slot : req_->grouperSlots) slot.Clear();
        for (GrouperRecordSlot& slot : req_->bfsSlots) slot.Clear();
        Bstr name(L"Name");
        // Starts as true here, so that a refused call has to set it to false itself.
        VARIANT_BOOL ok = VARIANT_TRUE;
        const HRESULT hr = c.bfs ? req_->AddBfSRecord(static_cast<BfSRecordType>(c.type), 42, name.get(), &ok)
                                 : req_->AddGrouperRecord(static_cast<GrouperRecordType>(c.type), 42, name.get(), &ok);
        EXPECT_EQ(c.status, hr);
        EXPECT_EQ(c.status == S_OK ? VARIANT_TRUE : VARIANT_FALSE, ok);

        // Counts over both arrays, so a record that landed in the other method's slots would be
        // noticed too.
        int present = 0;
        for (const GrouperRecordSlot& slot : req_->grouperSlots) present += slot.bPresent;
        for (const GrouperRecordSlot& slot : req_->bfsSlots) present += slot.bPresent;
        if (c.insert) {
            // A type outside the range must be refused before anything is written.
            EXPECT_EQ(0, present);
            const std::wstring what = c.bfs ? L"Der BfS Record" : L"Der Grouper-Record";
            EXPECT_EQ(what + L" mit dem Index '" + c.insert +
                          L"' existiert nicht/ist ausserhalb des definierten Bereichs.",
                      Abort());
        } else {
            EXPECT_EQ(1, present);
            // Types start at 1 and slots at 0, so type 1 fills slot 0.
            const GrouperRecordSlot& slot = c.bfs ? req_->bfsSlots[c.type - 1] : req_->grouperSlots[c.type - 1];
            EXPECT_TRUE(slot.bPresent);
            EXPECT_EQ(42, slot.lNumber);
            EXPECT_EQ(L"Name", slot.bstrName.str());
            // Accepted rows follow refused ones in the table, so this also shows that an earlier
            // abort text does not stay behind after a success.
            EXPECT_EQ(L"", Abort());
        }
    }

    // A second record of the same type replaces the first.
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr first(L"first");
    ASSERT_EQ(S_OK, req_->AddGrouperRecord(enGrouperDischargeType, 1, first.get(), &ok));
    // The null name must clear "first" and not leave it standing next to the new number: the
    // record is replaced as a whole.
    ASSERT_EQ(S_OK, req_->AddGrouperRecord(enGrouperDischargeType, 2, nullptr, &ok));
    EXPECT_EQ(2, req_->grouperSlots[1].lNumber);
    EXPECT_TRUE(req_->grouperSlots[1].bstrName.IsEmpty());
    EXPECT_FALSE(req_->grouperSlots[1].bstrName.IsNull());
}

// ------------------------------------------------------------------ case details, diagnoses, instructions

TEST_F(RequestTreatmentTest, CaseDetailDatesMoveByAMillionthAndNeverRunBackwards) {
    struct Case {
        const wchar_t* tariff;  // null: a null BSTR
        DATE begin;
        DATE end;
        const wchar_t* storedTariff;
        DATE storedBegin;
        DATE storedEnd;
    };
    // Both dates move up by 0.000001 of a day, less than a tenth of a second. An end before the
    // begin is raised to it, as 44000 is to 45000 in the second row, and negative dates become a
    // plain 0 without the shift. An empty or null tariff becomes "010".
    const Case cases[] = {
        {L"001", 45000.0, 45010.0, L"001", 45000.0 + 0.000001, 45010.0 + 0.000001},
        {L"", 45000.0, 44000.0, L"010", 45000.0 + 0.000001, 45000.0 + 0.000001},
        {nullptr, -5.0, -3.0, L"010", 0, 0},
        {L"590", 0, 0, L"590", 0.000001, 0.000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << " " << c.end);
        auto tariff = std::make_unique<Bstr>(c.tariff);
        Bstr code(L"C1"), acid(L"AC-9");
        // The old size is also the index of the new record, as the list keeps growing over the
        // rounds.
        const LONG before = req_->caseDetailList.GetSize();
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, req_->AddCaseDetail(tariff->get(), code.get(), c.begin, c.end, acid.get(), &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        // ASSERT, because the next line uses the index and must not read past the end if nothing
        // was appended.
        ASSERT_EQ(before + 1, req_->caseDetailList.GetSize());
        const CaseDetailRecord& record = req_->caseDetailList[before];
        EXPECT_TRUE(record.bPresent);
        EXPECT_EQ(c.storedTariff, record.bstrTariffType.str());
        EXPECT_EQ(L"C1", record.bstrCode.str());
        EXPECT_EQ(L"AC-9", record.bstrACID.str());
        // Doubles near 45000 lie far closer together than 0.000001, so this comparison does notice
        // a missing shift.
        EXPECT_DOUBLE_EQ(c.storedBegin, record.dDateBegin);
        EXPECT_DOUBLE_EQ(c.storedEnd, record.dDateEnd);
    }
}

// Unlike the grouper records, which replace each other by type, these calls append. Null texts and
// an unknown type still make a record, so the positions match the order of the calls.
TEST_F(RequestTreatmentTest, DiagnosesAndInstructionsAccumulateInOrder) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr code(L"J45"), text(L"Asthma"), token(L"T1"), value(L"V1");
    ASSERT_EQ(S_OK, req_->AddDiagnosis(enDiagnosisICD, code.get(), text.get(), &ok));
    ASSERT_EQ(S_OK, req_->AddDiagnosis(static_cast<DiagnosisType>(99), nullptr, nullptr, &ok));
    ASSERT_EQ(S_OK, req_->AddInstruction(token.get(), value.get(), &ok));
    ASSERT_EQ(S_OK, req_->AddInstruction(nullptr, nullptr, &ok));
    EXPECT_EQ(VARIANT_TRUE, ok);

    ASSERT_EQ(2, req_->diagnosisList.GetSize());
    EXPECT_EQ(enDiagnosisICD, req_->diagnosisList[0].eDiagnosisType);
    EXPECT_EQ(L"J45", req_->diagnosisList[0].bstrCode.str());
    EXPECT_EQ(L"Asthma", req_->diagnosisList[0].bstrText.str());
    EXPECT_EQ(99, static_cast<LONG>(req_->diagnosisList[1].eDiagnosisType));  // stored unchecked
    EXPECT_FALSE(req_->diagnosisList[1].bstrCode.IsNull());
    EXPECT_TRUE(req_->diagnosisList[1].bstrCode.IsEmpty());

    ASSERT_EQ(2, req_->instructionList.GetSize());
    EXPECT_EQ(L"T1", req_->instructionList[0].bstrToken.str());
    EXPECT_EQ(L"V1", req_->instructionList[0].bstrValue.str());
    EXPECT_FALSE(req_->instructionList[1].bstrValue.IsNull());

    // A new invoice starts without them.
    ASSERT_EQ(S_OK, req_->Initialize(enGerman, &ok));
    // Initialize empties both lists, so nothing of the previous invoice is carried into the next
    // one.
    EXPECT_EQ(0, req_->diagnosisList.GetSize());
    EXPECT_EQ(0, req_->instructionList.GetSize());
}

// ------------------------------------------------------------------ replay lines

TEST_F(RequestTreatmentTest, ReplayLinesStartWithTheStatusAndLogTheArgumentsAsPassed) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr apid(L"AP"), section(L"M"), caseId(L"K"), card(L"insured:Ab1"), name(L"N"), code(L"C"), token(L"T"),
        value(L"a<b & \"c\"");
    // The return values are not checked here because the status is read from the log. The date 0.5
    // is stored as 0 but must be logged as 0.500000.
    req_->SetTreatment(apid.get(), nullptr, 45000.0, 45001.5, enBE, enAmbulatory, enMaternity, 0.5, &ok);
    req_->SetXtraHospital(enStationary, 45000.0, 3, enEmergency, enIndicated, enPrivate,
                          section.get(), enYes, &ok);
    req_->SetLaw(enUVG, 45000.0, caseId.get(), nullptr, &ok);
    req_->SetCard(card.get(), 46000.0, 0, nullptr, nullptr, &ok);
    // Type 4 is refused, yet the call must leave a line with its arguments and the status 923.
    req_->AddGrouperRecord(static_cast<GrouperRecordType>(4), 7, name.get(), &ok);
    req_->AddBfSRecord(enBfSAdmissionType, 8, name.get(), &ok);
    // The end lies before the begin and the tariff is null. The record gets a raised end and
    // tariff "010", while the log keeps 44000 and an empty field.
    req_->AddCaseDetail(nullptr, code.get(), 45000.0, 44000.0, nullptr, &ok);
    req_->AddDiagnosis(static_cast<DiagnosisType>(99), code.get(), nullptr, &ok);
    // The value holds characters with a meaning in markup. They must come back from the parsed
    // entry exactly as they went in.
    req_->AddInstruction(token.get(), value.get(), &ok);

    auto num = [](LONG v) { return std::to_string(v); };
    struct Expected {
        std::string method;
        std::vector<std::string> argv;  // "" for an empty field
        // The status is 0 unless a row names another, which only the refused grouper record does.
        std::string status = "0";
    };
    const Expected expected[] = {
        {"SetTreatment",
         {"AP", "", "45000.000000", "45001.500000", num(enBE), "0", "2", "0.500000"}},
        {"SetXtraHospital",
         {"1", "45000.000000", "3", num(enEmergency), num(enIndicated), num(enPrivate),
          "M", "1"}},
        {"SetLaw", {num(enUVG), "45000.000000", "K", ""}},
        {"SetCard", {"insured:Ab1", "46000.000000", "0.000000", "", ""}},
        {"AddGrouperRecord", {"4", "7", "N"}, "923"},
        {"AddBfSRecord", {"2", "8", "N"}},
        {"AddCaseDetail", {"", "C", "45000.000000", "44000.000000", ""}},
        {"AddDiagnosis", {"99", "C", ""}},
        {"AddInstruction", {"T", "a<b & \"c\""}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.method);
        const auto lines = EntriesOf(e.method);
        // Each method was called once, so a second entry would mean that a call was logged twice.
        ASSERT_EQ(1u, lines.size());
        const LogEntry& line = lines[0];
        EXPECT_EQ(e.status, line.at("status"));
        EXPECT_EQ("IGeneralInvoiceRequest", line.at("interface"));
        // The closing status pointer is not counted: SetTreatment takes nine arguments and logs
        // eight.
        EXPECT_EQ(std::to_string(e.argv.size()), line.at("argn"));
        for (size_t i = 0; i < e.argv.size(); ++i) {
            // The keys count from 1, so the first argument is argv1.
            const std::string key = "argv" + std::to_string(i + 1);
            // An argument without a key in the entry is treated like an empty one. The count
            // checked above makes sure that no argument is dropped unnoticed.
            const std::string got = line.count(key) ? line.at(key) : std::string();
            EXPECT_EQ(e.argv[i], got) << key;
        }
    }
}

}  // namespace
