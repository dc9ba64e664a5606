// Finalize and its pipeline: completion of the parties, the final rules of
// the target version with their error ids under the caller's key, the slip's
// coding data, the QR bill's creditor checks and cuts, CutToLength, the
// marking of extended services before the validators' whole-invoice check,
// loaded invoices, and repeated runs.
//
// The invoice is put into the request's data block as the Set and Add
// methods store it.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using rechnova::test::LogEntry;

// Maps an error id to the status Finalize returns: id 424 gives 937. These values are positive, so
// SUCCEEDED() would accept them; failure has to be told by comparing with S_OK, as RunFinalize
// does.
constexpr HRESULT StatusOf(int errorId) { return errorId + 513; }
constexpr double kEps = 1e-6;

// 1 to 10 March 2023.
constexpr DATE kMarch1 = 44986;
// DATE counts whole days, with the time of day as the fraction. The two dates are 9 apart, which
// makes 10 days when both ends count; the treatment day cases build on that.
constexpr DATE kMarch10 = 44995;

AddressRecord Person(const wchar_t* family, const wchar_t* given = L"Anna") {
    return rechnova::test::PersonRecord(family, given, L"CH");
}
AddressRecord Company(const wchar_t* name, const wchar_t* department = L"") {
    return rechnova::test::CompanyRecord(name, department, L"Postfach", L"CH");
}

// Fixture whose helpers write straight into the data of req_. Tests that loop over cases reuse the
// same request, so every case calls Reset first and fills in its data afterwards; a helper called
// before Reset would lose its effect.
class FinalizeTest : public rechnova::test::RequestTest {
protected:
    // Stores a line in one of the service lists and returns the stored record, not the local one,
    // so a test can still change fields such as dAmount or dVatRate before the run. The tariff
    // type is the code padded to three digits: 10 becomes "010" and 590 stays "590". Every line
    // starts on 1 March, which lets a test see whether Finalize moved the date.
    ServiceRecord& AddLine(ServiceListIndex list, LONG code, double quantity, double unit) {
        ServiceRecord line;
        line.lTariffCode = code;
        wchar_t type[16];
        std::swprintf(type, 16, L"%03d", static_cast<int>(code));
        line.bstrTariffType = type;
        line.bstrCode = L"X";
        // The entered quantity is set along with the working one, so that both agree before the
        // first run.
        line.dQuantity = line.dQuantityEntered = quantity;
        line.dUnit = unit;
        line.dDateBegin = kMarch1;
        line.eIsObligatory = enObligationYes;
        const LONG index = req_->serviceLists[list].Add(line);
        return req_->serviceLists[list][index];
    }

    // Adds an extended service whose own figures give 1 x 10 x 1 = 10.00. The extended services
    // have a list and a record type of their own, apart from serviceLists.
    ServiceExRecord& AddExLine() {
        ServiceExRecord line;
        line.lTariffCode = 1;
        line.dQuantity = line.dQuantityEntered = 1;
        line.dUnitMT = 10;
        line.dUnitFactorMT = 1;
        const LONG index = req_->serviceExList.Add(line);
        return req_->serviceExList[index];
    }

    // Registers a tariff counter by hand, since lines added directly to the lists bring none with
    // them. By default it says that one service was counted and none was validated.
    void Count(LONG code, LONG listCode, LONG checkerCode, LONG services = 1, LONG validated = 0) {
        TariffCounter counter;
        counter.lTariffCode = code;
        counter.lServiceCount = services;
        counter.lValidatedCount = validated;
        counter.lListCode = listCode;
        counter.lCheckerCode = checkerCode;
        req_->tariffCounterList.Add(counter);
    }

    // A QR bill (type 5) whose creditor passes every check.
    void SetQRBill() {
        // The reference has 27 digits; one of 28 or an empty one is refused for this slip type.
        // Tests start from this valid bill and spoil one field, so a failure can be traced to that
        // field.
        req_->esrQR.bPresent = true;
        req_->esrQR.eEsrType = enEsrQR;
        req_->esrQR.bstrIBAN = L"CH4431999123000889012";
        req_->esrQR.bstrReferenceNumber = L"210000000003139471430009017";
        req_->esrQR.creditorAddress = Company(L"Praxis am See");
    }

    // Finalize through the interface: status, *pbStatus and round difference.
    HRESULT RunFinalize(double* difference) {
        // Starts as true so that a failing Finalize has to write false itself; a flag left
        // untouched would not pass the check below.
        VARIANT_BOOL ok = VARIANT_TRUE;
        const HRESULT hr = req_->Finalize(difference, &ok);
        EXPECT_EQ(hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE, ok);
        return hr;
    }
    // Runs Finalize where success is expected. On failure the message shows the abort text kept
    // for the request, which is where a call through the interface leaves it.
    void FinalizeOk() {
        double difference = 0;
        EXPECT_EQ(S_OK, RunFinalize(&difference)) << AbortText<IGeneralInvoiceRequest>(req_);
    }

    // Abort texts are kept per caller and the key is a plain address. The cast fixes which address
    // that is, because a pointer to another base of the same object can have a different value.
    const void* ManagerKey() const { return static_cast<CRechnova*>(manager_); }
    CInvoiceBase* Common() const { return req_->m_pCommon; }
};

// ------------------------------------------------------------------ parties

TEST_F(FinalizeTest, MissingPartiesAreCopiedFromTheGivenOnesByTiersMode) {
    // One combination of given parties and what each party must be after the run. The mode is a
    // LONG because -1 stands for no mode set, which is no named value of the enum.
    struct Case {
        const char* name;
        LONG tiersMode;
        bool guarantor, debitor, insurance;
        const wchar_t* guarantorName;
        const wchar_t* debitorName;
        const wchar_t* debitorEAN;
        const wchar_t* insuranceName;  // empty: still undefined
        const wchar_t* insuranceEAN;
    };
    const wchar_t* kInsuranceGLN = L"7601003000115";
    const wchar_t* kDebitorGLN = L"7601000000010";
    // The expected names show the source of each copy. A missing guarantor is the patient. A
    // missing debitor is the guarantor in tiers garant, otherwise the insurance together with its
    // GLN. A missing insurance is filled from the debitor in tiers payant only; in the other modes
    // it stays empty.
    const Case cases[] = {
        {"garant without guarantor and debitor", enTiersGarant, false, false, true, L"Muster", L"Muster", L"",
         L"Kasse", kInsuranceGLN},
        {"garant with guarantor", enTiersGarant, true, false, false, L"Garant", L"Garant", L"", L"", L""},
        {"payant without debitor", enTiersPayant, true, false, true, L"Garant", L"Kasse", kInsuranceGLN, L"Kasse",
         kInsuranceGLN},
        {"payant without insurance", enTiersPayant, true, true, false, L"Garant", L"Schuldner", kDebitorGLN,
         L"Schuldner", kDebitorGLN},
        {"no tiers mode, no debitor", -1, true, false, true, L"Garant", L"Kasse", kInsuranceGLN, L"Kasse",
         kInsuranceGLN},
        {"no tiers mode, no insurance", -1, true, true, false, L"Garant", L"Schuldner", kDebitorGLN, L"", L""},
        {"all given", enTiersPayant, true, true, true, L"Garant", L"Schuldner", kDebitorGLN, L"Kasse",
         kInsuranceGLN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->tiers.eTiersMode = static_cast<TiersModeType>(c.tiersMode);
        req_->patient.address = Person(L"Muster");
        // The phone entry is there to show that the copy takes the whole address with its lists,
        // not just the name fields.
        req_->patient.address.phones.push_back(PhoneRecord{CBstr(L"123 45 67"), CBstr(L"044"), CBstr(L"+41"), CBstr(L"")});
        if (c.guarantor) req_->guarantor.address = Person(L"Garant");
        if (c.debitor) {
            req_->debitor.address = Company(L"Schuldner");
            req_->debitor.bstrEAN = kDebitorGLN;
        }
        if (c.insurance) {
            req_->insurance.address = Company(L"Kasse");
            req_->insurance.bstrEAN = kInsuranceGLN;
        }
        FinalizeOk();

        // bstrFamilyname is compared for companies as well as persons, because it also carries a
        // company's name.
        EXPECT_EQ(CBstr(c.guarantorName), req_->guarantor.address.bstrFamilyname);
        EXPECT_EQ(CBstr(c.debitorName), req_->debitor.address.bstrFamilyname);
        EXPECT_EQ(CBstr(c.debitorEAN), req_->debitor.bstrEAN);
        EXPECT_EQ(CBstr(c.insuranceName), req_->insurance.address.bstrFamilyname);
        EXPECT_EQ(CBstr(c.insuranceEAN), req_->insurance.bstrEAN);
        // Without a guarantor the patient was copied, so the patient's single phone must have
        // arrived, exactly once.
        if (!c.guarantor) {
            ASSERT_EQ(1u, req_->guarantor.address.phones.size());
            EXPECT_EQ(CBstr(L"123 45 67"), req_->guarantor.address.phones[0].bstrNumber);
        }
    }
}

// A party completed as a copy is copied again from its source on every run: the patient who
// changed after a run reaches the guarantor and the debitor.
TEST_F(FinalizeTest, PartyChangedAfterARunIsCopiedAgain) {
    // In tiers garant the copies form a chain, patient to guarantor to debitor. The second run
    // must therefore recognise both parties as copies of the first run and renew them in that
    // order; taken as given parties, they would still be called Erster.
    req_->tiers.eTiersMode = enTiersGarant;
    req_->patient.address = Person(L"Erster");
    FinalizeOk();
    req_->patient.address = Person(L"Zweiter");
    FinalizeOk();
    EXPECT_EQ(CBstr(L"Zweiter"), req_->guarantor.address.bstrFamilyname);
    EXPECT_EQ(CBstr(L"Zweiter"), req_->debitor.address.bstrFamilyname);
}

// Each slip kind has its own creditor address. The biller must be copied in before the QR creditor
// is checked, because an address without a city ends the run with error 423.
TEST_F(FinalizeTest, SlipWithoutCreditorPaysTheBiller) {
    struct Case {
        const char* name;
        std::function<void(CGeneralInvoiceRequest&)> set;
        std::function<const AddressRecord&(const CGeneralInvoiceRequest&)> creditor;
    };
    const Case cases[] = {
        {"ESR",
         [](CGeneralInvoiceRequest& r) {
             r.esr.bPresent = true;
             r.esr.eEsrType = en9to16or27plus;
             r.esr.bstrParticipantNumber = L"010001628";
             r.esr.bstrReferenceNumber = L"210000000003139471430009017";
         },
         [](const CGeneralInvoiceRequest& r) -> const AddressRecord& { return r.esr.creditorAddress; }},
        {"red slip",
         [](CGeneralInvoiceRequest& r) {
             r.esrRed.bPresent = true;
             r.esrRed.bstrPostAccount = L"01-12345-6";
         },
         [](const CGeneralInvoiceRequest& r) -> const AddressRecord& { return r.esrRed.creditorAddress; }},
        {"QR bill",
         [](CGeneralInvoiceRequest& r) {
             r.esrQR.bPresent = true;
             // This slip type passes without a reference number, so the case needs nothing but the
             // creditor that is to be completed.
             r.esrQR.eEsrType = enRedPayinSlipQR;
         },
         [](const CGeneralInvoiceRequest& r) -> const AddressRecord& { return r.esrQR.creditorAddress; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->biller.address = Company(L"Praxis Dr. Muster");
        c.set(*req_);
        FinalizeOk();
        EXPECT_EQ(enAddressCompany, c.creditor(*req_).eAddressType);
        EXPECT_EQ(CBstr(L"Praxis Dr. Muster"), c.creditor(*req_).bstrCompanyName);

        // A creditor that was given stays.
        req_->Reset();
        req_->biller.address = Company(L"Praxis Dr. Muster");
        c.set(*req_);
        // The accessor returns a const reference to suit the checks. The record belongs to the
        // fixture's non-const request, so writing through the cast is well defined.
        const_cast<AddressRecord&>(c.creditor(*req_)) = Company(L"Inkasso AG");
        FinalizeOk();
        EXPECT_EQ(CBstr(L"Inkasso AG"), c.creditor(*req_).bstrCompanyName);
    }
}

// For IVG and MVG the patient's number and the insured id complete each other: the insured id ends
// up in dotted form, 7561234567897 as 756.1234.5678.97, while the patient's number stays plain. A
// patient's number that was given is never replaced. Under KVG and UVG neither field changes, not
// even in its format.
TEST_F(FinalizeTest, LawDataOfMilitaryAndDisabilityInsuranceIsCompleted) {
    struct Case {
        const char* name;
        LawType law;
        const wchar_t* caseID;
        const wchar_t* insuredID;
        const wchar_t* patientSSN;
        const wchar_t* caseIDAfter;
        const wchar_t* insuredIDAfter;
        const wchar_t* patientSSNAfter;
    };
    const Case cases[] = {
        {"IVG without ids", enIVG, L"", L"", L"7561234567897", L"319280", L"756.1234.5678.97", L"7561234567897"},
        {"IVG with case id", enIVG, L"IV-1", L"", L"", L"IV-1", L"", L""},
        {"MVG gives the patient's number", enMVG, L"", L"7561234567897", L"", L"", L"756.1234.5678.97",
         L"7561234567897"},
        {"MVG keeps the patient's number", enMVG, L"", L"7561234567897", L"7569999999991", L"", L"756.1234.5678.97",
         L"7569999999991"},
        {"KVG untouched", enKVG, L"", L"7561234567897", L"", L"", L"7561234567897", L""},
        {"UVG untouched", enUVG, L"", L"", L"7561234567897", L"", L"", L"7561234567897"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->law.bLawPresent = true;
        req_->law.eLawType = c.law;
        req_->law.bstrCaseID = c.caseID;
        req_->law.bstrInsuredID = c.insuredID;
        req_->patient.bstrSSN = c.patientSSN;
        // The canton is set for all cases, but only IVG with an empty case id gets one from the
        // run; the given IV-1 stays.
        req_->treatment.eTreatmentCanton = enAG;
        FinalizeOk();
        EXPECT_EQ(CBstr(c.caseIDAfter), req_->law.bstrCaseID);
        EXPECT_EQ(CBstr(c.insuredIDAfter), req_->law.bstrInsuredID);
        EXPECT_EQ(CBstr(c.patientSSNAfter), req_->patient.bstrSSN);
    }
}

// Either the role or the place is enough to make hospital data necessary. The added block is
// marked ambulatory, while given data keeps its stationary type. In the practice case the type
// remains -1, the value of a field that was not set.
TEST_F(FinalizeTest, HospitalWithoutHospitalDataTreatsAmbulatory) {
    struct Case {
        const char* name;
        LONG role, place;
        bool given;
        bool present;
        LONG treatmentType;
    };
    const Case cases[] = {
        {"hospital role", enRoleHospital, enPlacePractice, false, true, enAmbulatory},
        {"hospital place", enRolePhysician, enPlaceHospital, false, true, enAmbulatory},
        {"practice", enRolePhysician, enPlacePractice, false, false, -1},
        {"hospital data given", enRoleHospital, enPlaceHospital, true, true, enStationary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->request.eRoleType = static_cast<RoleType>(c.role);
        req_->request.ePlaceType = static_cast<PlaceType>(c.place);
        if (c.given) {
            req_->hospital.bXtraHospitalPresent = true;
            req_->hospital.eTreatmentType = enStationary;
        }
        FinalizeOk();
        EXPECT_EQ(c.present, req_->hospital.bXtraHospitalPresent);
        EXPECT_EQ(c.treatmentType, static_cast<LONG>(req_->hospital.eTreatmentType));
        EXPECT_EQ(enYes, req_->hospital.eHasExpenseLoading);  // the other fields keep their values
    }
}

// The stay counts both its first and last day: 44995 - 44986 + 1 = 10. A case line, code 10 in the
// DRG list, takes one day off and gives 9, but never less than 1. Given days hold if they are
// fewer than the stay and are cut to it if they are more; 0 means none were given.
TEST_F(FinalizeTest, StationaryStayGetsItsTreatmentDays) {
    struct Case {
        const char* name;
        DATE begin, end;
        LONG given;
        bool drgCase;
        TreatmentType type;
        LONG days;
    };
    // Without a begin date the stay cannot be computed, so the given 7 remains. The fractions 0.25
    // and 0.75 are 06:00 and 18:00 of the same day: one day less one for the case would be 0, and
    // the lower bound makes it 1.
    const Case cases[] = {
        {"ten days", kMarch1, kMarch10, 0, false, enStationary, 10},
        {"nine nights with a DRG case", kMarch1, kMarch10, 0, true, enStationary, 9},
        {"given days limit", kMarch1, kMarch10, 5, false, enStationary, 5},
        {"given days above the stay", kMarch1, kMarch10, 20, false, enStationary, 10},
        {"no begin date", 0, kMarch10, 7, false, enStationary, 7},
        {"end before begin", kMarch10, kMarch1, 0, false, enStationary, 0},
        {"one day with a DRG case", kMarch1 + 0.25, kMarch1 + 0.75, 0, true, enStationary, 1},
        {"ambulatory keeps its days", kMarch1, kMarch10, 3, false, enAmbulatory, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->treatment.dDateBegin = c.begin;
        req_->treatment.dDateEnd = c.end;
        req_->hospital.bXtraHospitalPresent = true;
        req_->hospital.eTreatmentType = c.type;
        req_->hospital.lTreatmentDays = c.given;
        // Code 11 is in the same list but is no case line; alone it leaves the ten days as they
        // are. Placed first, it forces the search for code 10 to go past the first entry.
        AddLine(kServiceListDrg, 11, 1, 0);
        if (c.drgCase) AddLine(kServiceListDrg, 10, 1, 0);  // not the first one
        FinalizeOk();
        EXPECT_EQ(c.days, req_->hospital.lTreatmentDays);
    }
}

// Only codes 10, 20 and 30 of the DRG list move to the end date. Code 11 shows that the list alone
// does not decide, and code 10 in another list shows that the code alone does not either.
TEST_F(FinalizeTest, CaseGroupServicesAreDatedAtTheEndOfTheTreatment) {
    req_->treatment.dDateEnd = kMarch10;
    struct Line {
        ServiceListIndex list;
        LONG code;
        DATE beginAfter;
    };
    const Line lines[] = {{kServiceListDrg, 10, kMarch10}, {kServiceListDrg, 20, kMarch10},
                          {kServiceListDrg, 30, kMarch10}, {kServiceListDrg, 11, kMarch1},
                          {kServiceListOther, 10, kMarch1}};
    for (const Line& l : lines) AddLine(l.list, l.code, 1, 1);
    FinalizeOk();
    LONG drg = 0;
    for (const Line& l : lines) {
        // The lines were added in table order, so the DRG entries are read back with a running
        // index that advances for that list only. The other list holds a single line, hence index
        // 0.
        const ServiceRecord& s = l.list == kServiceListDrg ? req_->serviceLists[kServiceListDrg][drg++]
                                                           : req_->serviceLists[l.list][0];
        EXPECT_DOUBLE_EQ(l.beginAfter, s.dDateBegin) << l.code;
    }
}

// Nine digits are taken as they stand, without dots, dash and suffix. Eight digits get a check
// digit: with the weights 5, 4, 3, 2, 7, 6, 5, 4 the sum for 12345678 is 168, the remainder by 11
// is 3, and 11 - 3 = 8. Six digits pass unchanged, seven give nothing, and a UID that was given
// wins over the VAT number.
TEST_F(FinalizeTest, BillerUIDComesFromTheVatNumberInItsCompactForm) {
    struct Case {
        const wchar_t* vatNumber;
        const wchar_t* uid;
        const wchar_t* uidAfter;
    };
    const Case cases[] = {
        {L"CHE-123.456.789 MWST", L"", L"CHE123456789"},
        {L"12345678", L"", L"CHE123456788"},
        {L"123456", L"", L"123456"},
        {L"1234567", L"", L""},
        {L"CHE-123.456.789", L"CHE999999999", L"CHE999999999"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        // c refers to the array element itself, so the pointer difference is its index; a copy of
        // the case would make it meaningless.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        req_->Reset();
        req_->tiers.bstrVatNumber = c.vatNumber;
        req_->biller.bstrUID = c.uid;
        FinalizeOk();
        EXPECT_EQ(CBstr(c.uidAfter), req_->biller.bstrUID);
    }
}

// ------------------------------------------------------------------ final rules

TEST_F(FinalizeTest, FinalRulesOfTheTargetVersionFailUnderTheCallersKey) {
    // target is the version as a number, 450 for 4.50; 0 is what these cases use for a plain
    // Finalize. A null text means that the run succeeds and leaves no abort text.
    struct Case {
        const char* name;
        std::function<void(CGeneralInvoiceRequest&)> set;
        LONG target;
        HRESULT status;
        const wchar_t* text;
    };
    // The lambda ignores the request it is handed, because SetQRBill fills the fixture's req_,
    // which is the same object.
    auto qrBill = [this](CGeneralInvoiceRequest&) { SetQRBill(); };
    auto prepaid = [](double amount, LONG mode, bool storno) {
        // The inner lambda is called long after prepaid has returned, so it must hold its
        // arguments by value.
        return [=](CGeneralInvoiceRequest& r) {
            r.tiers.bTiersPresent = true;
            r.tiers.eTiersMode = static_cast<TiersModeType>(mode);
            r.tiers.dAmountPrepaidEntered = amount;
            r.request.bIsStorno = storno;
        };
    };
    const wchar_t* kDowngrade =
        L"Das EsrQR/EsQR-Verfahren ist nur ab Standard V450 definiert. Ein Downgrade ist nicht möglich!";
    // The same data can pass or fail depending on the target. A QR bill is refused below 450,
    // while a prepaid amount in tiers payant is refused at 450 only. There the limit is one cent:
    // 0.01 fails, 0.004 rounds to nothing and passes. A storno is treated alike, and its text
    // shows the amount as entered, without a minus sign.
    const Case cases[] = {
        {"QR bill, Finalize", qrBill, 0, S_OK, nullptr},
        {"QR bill, 4.50", qrBill, 450, S_OK, nullptr},
        {"QR bill, 4.40", qrBill, 440, StatusOf(424), kDowngrade},
        {"QR bill, 4.30", qrBill, 430, StatusOf(424), kDowngrade},
        // One cent counts in the due, and the 4.50 tiers payant balance cannot hold it.
        {"prepaid 0.01 in tiers payant, 4.50", prepaid(0.01, enTiersPayant, false), 450, StatusOf(413),
         L"In Tiers Payant ist eine Anzahlung (prepaidAmount=0.01) nicht erlaubt!"},
        {"prepaid 0.004 in tiers payant, 4.50", prepaid(0.004, enTiersPayant, false), 450, S_OK, nullptr},
        {"prepaid 0.02 in tiers payant, 4.50", prepaid(0.02, enTiersPayant, false), 450, StatusOf(413),
         L"In Tiers Payant ist eine Anzahlung (prepaidAmount=0.02) nicht erlaubt!"},
        {"prepaid 0.02 in tiers payant of a storno, 4.50", prepaid(0.02, enTiersPayant, true), 450, StatusOf(413),
         L"In Tiers Payant ist eine Anzahlung (prepaidAmount=0.02) nicht erlaubt!"},
        {"prepaid 0.02 in tiers payant, Finalize", prepaid(0.02, enTiersPayant, false), 0, S_OK, nullptr},
        {"prepaid 0.02 in tiers payant, 4.40", prepaid(0.02, enTiersPayant, false), 440, S_OK, nullptr},
        {"prepaid 0.02 in tiers garant, 4.50", prepaid(0.02, enTiersGarant, false), 450, S_OK, nullptr},
        {"QR bill without reference",
         [this](CGeneralInvoiceRequest& r) {
             SetQRBill();
             r.esrQR.bstrReferenceNumber = L"";
         },
         450, StatusOf(104), L"Die ESR Referenznummer '' hat kein gültiges Format!"},
        {"QR creditor without zip",
         [this](CGeneralInvoiceRequest& r) {
             SetQRBill();
             r.esrQR.creditorAddress.bstrZip = L"";
         },
         450, StatusOf(423), L"Kreditor: Daten zur Erstellung des QR-Codes sind leer oder inhaltlich falsch."},
        // Totals that are not finite numbers are refused by every caller.
        {"lines adding up beyond a double, Finalize",
         [this](CGeneralInvoiceRequest&) {
             // Each line is a finite number by itself, but 2e308 is above the largest double,
             // about 1.8e308, so the overflow to infinity appears only in the sum. The check must
             // therefore look at totals, not just at single lines.
             AddLine(kServiceListParamed, 590, 1, 1e308);
             AddLine(kServiceListParamed, 590, 1, 1e308);
         },
         0, StatusOf(253),
         L"Der Betrag 'amount' der Rechnung ist keine endliche Zahl oder liegt ausserhalb von ±999 999 999 999.95 (inf) "
         L"und kann weder geschrieben noch bezahlt werden!"},
        {"an infinite prepaid amount, 4.40", prepaid(std::numeric_limits<double>::infinity(), enTiersGarant, false),
         440, StatusOf(253),
         L"Der Betrag 'amount_prepaid' der Rechnung ist keine endliche Zahl oder liegt ausserhalb von ±999 999 999 999.95 (inf) und kann weder geschrieben noch bezahlt "
         L"werden!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        // The abort texts live in the common object, so the text of the previous case has to be
        // cleared under the manager's key; a case that succeeds expects to find it empty.
        Common()->ResetAbortInfo(ManagerKey());
        AddLine(kServiceListParamed, 590, 1, 100);
        c.set(*req_);
        // Calls the pipeline directly, since Finalize through the interface offers neither a
        // target version nor a foreign key.
        EXPECT_EQ(c.status, req_->DoFinalize(c.target, ManagerKey()));
        EXPECT_EQ(c.text ? c.text : L"", Common()->GetAbortInfo(ManagerKey()).str());
        // The text must be under the caller's key alone; the request's own key stays empty even
        // when the run fails.
        EXPECT_EQ(L"", Common()->GetAbortInfo(req_).str());
    }
}

// The QR check runs after the totals are computed. When it fails, the balance already holds the
// rounded 100.05, but the caller gets 0 as the round difference instead of 0.02.
TEST_F(FinalizeTest, FailedFinalizeAnswersItsStatusTextAndNoRoundDifference) {
    SetQRBill();
    req_->esrQR.creditorAddress.bstrCity = L"";
    AddLine(kServiceListParamed, 590, 1, 100.03);
    // Starts at -1 so that the 0 expected below must have been written by the failing call.
    double difference = -1;
    EXPECT_EQ(StatusOf(423), RunFinalize(&difference));
    EXPECT_EQ(0.0, difference);
    EXPECT_EQ(L"Kreditor: Daten zur Erstellung des QR-Codes sind leer oder inhaltlich falsch.",
              AbortText<IGeneralInvoiceRequest>(req_));
    // The steps before the failure keep their effects.
    EXPECT_NEAR(100.05, req_->balance.dAmountDue, kEps);

    // The label follows the module language.
    Common()->language = 2;
    EXPECT_EQ(StatusOf(423), RunFinalize(&difference));
    // Position 0 means that the text begins with the French label. The text is built anew on each
    // run, in the language set at that time.
    EXPECT_EQ(0u, AbortText<IGeneralInvoiceRequest>(req_).find(L"Créditeur: "));

    VARIANT_BOOL ok = VARIANT_TRUE;
    // Without a place for the difference the call ends with E_POINTER, yet it still sets the
    // status flag, which was true before.
    EXPECT_EQ(E_POINTER, req_->Finalize(nullptr, &ok));
    EXPECT_EQ(VARIANT_FALSE, ok);
}

// The due is rounded to five centimes, 100.03 to 100.05, and the log holds the difference with six
// decimals as the first argument.
TEST_F(FinalizeTest, FinalizeWritesItsReplayLineWithTheRoundDifference) {
    AddLine(kServiceListParamed, 590, 1, 100.03);
    double difference = 0;
    ASSERT_EQ(S_OK, RunFinalize(&difference));
    std::vector<LogEntry> entries;
    for (const LogEntry& e : SessionLogEntries())
        if (e.count("methode") && e.at("methode") == "Finalize") entries.push_back(e);
    // The session log also holds other calls, hence the filter by method. Exactly one entry is
    // expected; the assertion stops the test before entries[0] could be read from an empty vector.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("0", entries[0].at("status"));
    EXPECT_EQ("IGeneralInvoiceRequest", entries[0].at("interface"));
    EXPECT_EQ("0.020000", entries[0].at("argv1"));
}

// ------------------------------------------------------------------ slip coding data

TEST_F(FinalizeTest, SlipCodingDataIsBuiltFromTheSlipPresent) {
    const wchar_t* kReference = L"210000000003139471430009017";
    // The ESR gives one coding line and the red slip two. Lines of slips that are not present must
    // be empty, which each case checks along with its own.
    struct Case {
        const char* name;
        std::function<void(CGeneralInvoiceRequest&)> set;
        bool storno;
        const wchar_t* esrLine;
        const wchar_t* redLine1;
        const wchar_t* redLine2;
    };
    auto esr = [kReference](EsrType type) {
        return [=](CGeneralInvoiceRequest& r) {
            r.esr.bPresent = true;
            r.esr.eEsrType = type;
            r.esr.bstrParticipantNumber = L"010001628";
            r.esr.bstrReferenceNumber = kReference;
        };
    };
    // In the ESR line with amount, 01 is followed by the amount in centimes on ten digits,
    // 0000394975, and the check digit 3. The type without amount starts with 042 and leaves the
    // sum out. A storno has nothing to collect, so its amount is ten zeros and the check digit
    // becomes 5.
    const Case cases[] = {
        {"ESR with amount", esr(en9to16or27), false, L"0100003949753>210000000003139471430009017+ 010001628>", L"", L""},
        {"ESR without amount", esr(en9to16or27plus), false, L"042>210000000003139471430009017+ 010001628>", L"",
         L""},
        {"ESR of a storno asks for nothing", esr(en9to16or27), true,
         L"0100000000005>210000000003139471430009017+ 010001628>", L"", L""},
        {"red slip to a bank",
         [](CGeneralInvoiceRequest& r) {
             r.esrRed.bPresent = true;
             r.esrRed.bPaymentToBank = true;
             // The second line is this account without its dashes, the middle part padded to six
             // digits: 30, 038151, 2. The first line holds the reference on ten digits,
             // 0001234567, the bank account on sixteen, 0000001234567890, and a check digit 4,
             // which makes 27 in all.
             r.esrRed.bstrPostAccount = L"30-38151-2";
             r.esrRed.bstrBankClearing = L"00762";
             r.esrRed.bstrBankAccount = L"1234567890";
             r.esrRed.bstrReferenceNumber = L"1234567";
         },
         false, L"", L"000123456700000012345678904+ 070076247>", L"300381512>"},
        {"no slip", [](CGeneralInvoiceRequest&) {}, false, L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        req_->request.bIsStorno = c.storno;
        AddLine(kServiceListParamed, 590, 1, 3949.75);
        c.set(*req_);
        FinalizeOk();
        EXPECT_EQ(CBstr(c.esrLine), req_->esr.bstrCodingLine);
        EXPECT_EQ(CBstr(c.redLine1), req_->esrRed.bstrCodingLine1);
        EXPECT_EQ(CBstr(c.redLine2), req_->esrRed.bstrCodingLine2);
    }
}

// ------------------------------------------------------------------ QR bill

TEST_F(FinalizeTest, QRCreditorIsCheckedAndCutToTheLengthsOfTheCode) {
    const std::wstring a40(40, L'A');
    // 45 characters with one line break. The break takes one place from the limit of 35, so 34
    // remain.
    const std::wstring broken = L"abc\n" + std::wstring(41, L'x');
    struct Case {
        const char* name;
        std::function<void(EsrQRRecord&)> set;
        HRESULT status;
        std::function<void(const EsrQRRecord&)> check;
    };
    // Fields that are too long are cut and the run goes on, whereas missing required data ends it:
    // name and city with 423, the reference with 104. An empty country becomes CH. Where a name is
    // cut, bstrFamilyname must be cut with it, or the two would differ.
    const Case cases[] = {
        {"company name of 40", [&](EsrQRRecord& q) { q.creditorAddress = Company(a40.c_str()); }, S_OK,
         [&](const EsrQRRecord& q) {
             EXPECT_EQ(CBstr(a40.substr(0, 35)), q.creditorAddress.bstrCompanyName);
             EXPECT_EQ(CBstr(a40.substr(0, 35)), q.creditorAddress.bstrFamilyname);
         }},
        // Within the 34 characters the line break leaves (the break counts as one): a cut between
        // words would keep less than half of them, so the text is cut at the limit; the cut is
        // marked for the payment part.
        {"company name with a line break", [&](EsrQRRecord& q) { q.creditorAddress = Company(broken.c_str()); }, S_OK,
         [&](const EsrQRRecord& q) {
             EXPECT_EQ(CBstr(broken.substr(0, 34)), q.creditorAddress.bstrCompanyName);
             EXPECT_TRUE(q.creditorAddress.bNameCut);
         }},
        {"person family name of 40", [&](EsrQRRecord& q) { q.creditorAddress = Person(a40.c_str()); }, S_OK,
         [&](const EsrQRRecord& q) {
             EXPECT_EQ(CBstr(a40.substr(0, 35)), q.creditorAddress.bstrPersonFamilyname);
             EXPECT_EQ(CBstr(a40.substr(0, 35)), q.creditorAddress.bstrFamilyname);
         }},
        {"company name of 35 stays", [](EsrQRRecord& q) { q.creditorAddress = Company(std::wstring(35, L'C').c_str()); },
         S_OK, [](const EsrQRRecord& q) { EXPECT_EQ(35, q.creditorAddress.bstrCompanyName.GetLength()); }},
        {"person without family name", [](EsrQRRecord& q) { q.creditorAddress = Person(L""); }, StatusOf(423),
         nullptr},
        {"company without name", [](EsrQRRecord& q) { q.creditorAddress = Company(L""); }, StatusOf(423), nullptr},
        {"no city", [](EsrQRRecord& q) { q.creditorAddress.bstrCity = L""; }, StatusOf(423), nullptr},
        {"long zip, city and country",
         [](EsrQRRecord& q) {
             q.creditorAddress.bstrZip = L"123456789012";
             q.creditorAddress.bstrCity = std::wstring(30, L'c').c_str();
             q.creditorAddress.bstrCountryCode = L"CHE";
         },
         S_OK,
         [](const EsrQRRecord& q) {
             EXPECT_EQ(CBstr(L"1234567890"), q.creditorAddress.bstrZip);
             EXPECT_EQ(25, q.creditorAddress.bstrCity.GetLength());
             EXPECT_EQ(CBstr(L"CH"), q.creditorAddress.bstrCountryCode);
         }},
        {"no country", [](EsrQRRecord& q) { q.creditorAddress.bstrCountryCode = L""; }, S_OK,
         [](const EsrQRRecord& q) { EXPECT_EQ(CBstr(L"CH"), q.creditorAddress.bstrCountryCode); }},
        {"reference of 28", [](EsrQRRecord& q) { q.bstrReferenceNumber = std::wstring(28, L'1').c_str(); },
         StatusOf(104), nullptr},
        {"red QR bill without reference",
         [](EsrQRRecord& q) {
             q.eEsrType = enRedPayinSlipQR;
             q.bstrReferenceNumber = L"";
             // 150 characters come back as 139, as CutToLength gives for a limit of 140. Only the
             // red QR type cuts its remarks; the other one keeps all 150.
             q.bstrRemarks = std::wstring(150, L'r').c_str();
         },
         S_OK, [](const EsrQRRecord& q) { EXPECT_EQ(139, q.bstrRemarks.GetLength()); }},
        {"remarks of a QR bill are not cut",
         [](EsrQRRecord& q) { q.bstrRemarks = std::wstring(150, L'r').c_str(); }, S_OK,
         [](const EsrQRRecord& q) { EXPECT_EQ(150, q.bstrRemarks.GetLength()); }},
        {"customer note of 80", [](EsrQRRecord& q) { q.bstrCustomerNote = std::wstring(80, L'n').c_str(); }, S_OK,
         [](const EsrQRRecord& q) { EXPECT_EQ(69, q.bstrCustomerNote.GetLength()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        // The valid bill comes first and the case changes it afterwards; the other way round the
        // helper would overwrite what the case has set.
        SetQRBill();
        c.set(req_->esrQR);
        double difference = 0;
        EXPECT_EQ(c.status, RunFinalize(&difference));
        // The failing cases pass nullptr, which makes an empty std::function; calling it would
        // throw, so it is tested first.
        if (c.check) c.check(req_->esrQR);
    }
}

// Each line break in the text takes one place from the limit, and \r\n counts as a single break.
// For "ab\r\ncd" a limit of 5 leaves 4 characters, and a limit of 4 leaves 3, which cuts between
// \r and \n. If the breaks use up the limit, as three of them do with a limit of 3, nothing
// remains.
TEST_F(FinalizeTest, CutToLengthCountsLineBreaksAndNeverExceedsTheLimit) {
    struct Case {
        std::wstring text;
        LONG limit;
        std::wstring cut;
    };
    const std::wstring x41(41, L'x');
    // The lengths around 64 mark another step: 64 characters fit a limit of 64, but 65 characters
    // with a limit of 65 come back as 64, and 150 with a limit of 140 as 139. Longer texts thus
    // give up one place even without a line break.
    const Case cases[] = {
        {L"", 35, L""},
        {std::wstring(35, L'a'), 35, std::wstring(35, L'a')},
        {std::wstring(40, L'a'), 35, std::wstring(35, L'a')},
        {std::wstring(64, L'a'), 64, std::wstring(64, L'a')},
        {std::wstring(65, L'a'), 65, std::wstring(64, L'a')},
        {std::wstring(150, L'a'), 140, std::wstring(139, L'a')},
        {L"abc\n" + x41, 35, (L"abc\n" + x41).substr(0, 34)},
        {L"ab\r\ncd", 4, L"ab\r"},
        {L"ab\rcd", 4, L"ab\r"},
        {L"ab\r\ncd", 5, L"ab\r\n"},
        {L"ab\ncd", 10, L"ab\ncd"},
        {L"\n\n\n", 2, L""},
        {L"a\nb\nc\nd", 3, L""},
        {L"abc", 0, L""},
        {L"abc", -5, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text.size() << "/" << c.limit);
        const CBstr cut = CGeneralInvoiceRequest::CutToLength(CBstr(c.text), c.limit);
        // An empty result must be an empty string, not a null one; this holds for empty input as
        // well as for limits of 0 or below.
        EXPECT_FALSE(cut.IsNull());
        EXPECT_EQ(c.cut, cut.str());
        // A negative limit counts as 0 here, since no length could be less than or equal to -5.
        EXPECT_LE(cut.GetLength(), std::max<LONG>(c.limit, 0));
    }
}

// ------------------------------------------------------------------ validators

TEST_F(FinalizeTest, ExtendedServicesNotAllHandedToTheValidatorAreMarkedUnvalidated) {
    // ignored and counted are the request's own tallies of extended services, compared with the
    // two lines really in the list. A mismatch marks the lines as well as an ignored service does,
    // but a count of 0 marks nothing.
    struct Case {
        const char* name;
        LONG ignored, counted;
        bool loaded;
        bool marked;
    };
    const Case cases[] = {
        {"all checked", 0, 2, false, false},
        {"none counted", 0, 0, false, false},
        {"one unchecked", 1, 2, false, true},
        {"counts disagree", 0, 1, false, true},
        {"loaded from a file", 1, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        req_->Reset();
        AddExLine();
        AddExLine();
        req_->lServiceExIgnoredCount = c.ignored;
        req_->lServiceExCount = c.counted;
        // A loaded invoice has both flags set. Its services stay unmarked even with the tallies
        // that mark them in the case of one unchecked service.
        req_->bLoadedFromXML = c.loaded;
        req_->bAmountsDone = c.loaded;
        FinalizeOk();
        // The mark goes to all lines of the list, because the tallies do not tell which of them
        // was left out.
        for (const ServiceExRecord& s : req_->serviceExList) EXPECT_EQ(c.marked ? enYes : enNo, s.eIgnoreValidate);
    }
}

// Both counters report one service and no validated one. The run must still succeed and add up
// both lines, 12.50 + 1.00 = 13.50.
TEST_F(FinalizeTest, UncheckedLaboratoryServiceDoesNotFailTheWholeInvoiceCheck) {
    Count(317, 1007, 1006, 1, 0);
    AddLine(kServiceListLab, 317, 1, 12.50);
    Count(999, 999, 1009, 1, 0);
    AddLine(kServiceListOther, 999, 1, 1.00);
    FinalizeOk();
    EXPECT_NEAR(13.50, req_->balance.dAmount, kEps);
}

// ------------------------------------------------------------------ runs

TEST_F(FinalizeTest, LoadedInvoiceKeepsTheAmountsOfItsFile) {
    // With both flags set the run neither computes the lines again nor turns their sign, although
    // the invoice is a storno: the quantity stays 2 and the amount positive.
    req_->bLoadedFromXML = true;
    req_->bAmountsDone = true;
    req_->request.bIsStorno = true;
    ServiceRecord& line = AddLine(kServiceListParamed, 590, 2, 10);
    // 2 x 10 would give 20.00, so the 50 centimes show whether the stored amount was replaced.
    line.dAmount = 20.50;  // not what the line computes
    FinalizeOk();
    EXPECT_DOUBLE_EQ(2, req_->serviceLists[kServiceListParamed][0].dQuantity);
    EXPECT_NEAR(20.50, req_->serviceLists[kServiceListParamed][0].dAmount, kEps);
    EXPECT_NEAR(20.50, req_->balance.dAmount, kEps);
}

// Fills many of the parts that a run rewrites: copied parties, reformatted ids, signs, rounding,
// VAT and the coding line. A step that worked on its own earlier output, such as turning the
// storno sign again, would make the second run differ.
TEST_F(FinalizeTest, SecondFinalizeGivesTheSameResult) {
    req_->request.bIsStorno = true;
    req_->patient.address = Person(L"Muster");
    req_->patient.bstrSSN = L"7561234567897";
    req_->insurance.address = Company(L"Kasse");
    req_->tiers.eTiersMode = enTiersGarant;
    req_->tiers.bstrVatNumber = L"CHE-123.456.789";
    req_->tiers.dAmountPrepaidEntered = 10;
    req_->law.eLawType = enMVG;
    req_->esr.bPresent = true;
    req_->esr.eEsrType = en9to16or27;
    req_->esr.bstrParticipantNumber = L"010001628";
    req_->esr.bstrReferenceNumber = L"210000000003139471430009017";
    // 2 x 50.015 is 100.03, an amount that is not a multiple of five centimes, so the rounding of
    // the due takes part in the comparison.
    AddLine(kServiceListParamed, 590, 2, 50.015).dVatRate = 0.081;
    AddLine(kServiceListLab, 317, 1, 7.7).dVatRate = 0.026;
    // The 10.01 does not survive: the run computes the line anew from its units, and the total
    // below contains 10.00 for it.
    AddExLine().dAmount = 10.01;
    Count(1, 1003, 1002);
    Count(317, 1007, 1006);
    Count(590, 1000, 999);

    // Holds copies of the results, because the next run writes into the same request; references
    // would compare the second run with itself.
    struct Snapshot {
        double difference;
        BalanceRecord balance;
        std::vector<VatRateEntry> vat;
        std::vector<double> sums;
        std::wstring codingLine, insuredID, debitor;
        bool creditAdvice;
    };
    auto run = [&]() {
        Snapshot s{};
        EXPECT_EQ(S_OK, RunFinalize(&s.difference));
        s.balance = req_->balance;
        for (const VatRateEntry& v : req_->vatRateList) s.vat.push_back(v);
        for (double a : req_->listAmount) s.sums.push_back(a);
        for (const TariffCounter& t : req_->tariffCounterList) s.sums.push_back(t.dAmountSum);
        // The amounts of the single lines go into the same vector as the list and counter sums, so
        // one comparison covers number, order and values.
        for (const auto& list : req_->serviceLists)
            for (const ServiceRecord& r : list) s.sums.push_back(r.dAmount);
        s.codingLine = req_->esr.bstrCodingLine.str();
        s.insuredID = req_->law.bstrInsuredID.str();
        s.debitor = req_->debitor.address.bstrFamilyname.str();
        s.creditAdvice = req_->request.bCreditAdvice;
        return s;
    };
    const Snapshot first = run();
    const Snapshot second = run();

    // The amounts are compared exactly, without kEps: the second run must repeat the same
    // calculation, and even a tiny drift from rounding twice counts as an error.
    EXPECT_EQ(first.difference, second.difference);
    EXPECT_EQ(first.balance.dAmount, second.balance.dAmount);
    EXPECT_EQ(first.balance.dAmountDue, second.balance.dAmountDue);
    EXPECT_EQ(first.balance.dAmountPrepaid, second.balance.dAmountPrepaid);
    EXPECT_EQ(first.balance.dAmountVat, second.balance.dAmountVat);
    // Stops the test if the sizes differ, since the loop takes its bound from the first list and
    // indexes the second with it.
    ASSERT_EQ(first.vat.size(), second.vat.size());
    for (size_t i = 0; i < first.vat.size(); ++i) {
        EXPECT_EQ(first.vat[i].dVatRate, second.vat[i].dVatRate);
        EXPECT_EQ(first.vat[i].dAmount, second.vat[i].dAmount);
    }
    EXPECT_EQ(first.sums, second.sums);
    EXPECT_EQ(first.codingLine, second.codingLine);
    EXPECT_EQ(first.insuredID, second.insuredID);
    EXPECT_EQ(first.debitor, second.debitor);
    EXPECT_EQ(first.creditAdvice, second.creditAdvice);

    // And the run did what it should: storno amounts, prepaid, VAT lines.
    EXPECT_NEAR(-100.03 - 7.70 - 10.00, first.balance.dAmount, kEps);
    // The prepaid amount was entered as +10 and takes the sign of the storno, like the line
    // amounts.
    EXPECT_NEAR(-10.00, first.balance.dAmountPrepaid, kEps);
    // One entry for each rate in use: 0.081, 0.026 and that of the extended service, which was
    // left at its default.
    EXPECT_EQ(3u, first.vat.size());
    // Under MVG an empty insured id is taken from the patient's number and put into dotted form.
    EXPECT_EQ(L"756.1234.5678.97", first.insuredID);
    EXPECT_EQ(L"Muster", first.debitor);
}

}  // namespace
