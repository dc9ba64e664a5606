// The 4.40/4.30 request writer: complete invoices (physician with ESR slip,
// hospital with DRG services, storno, reminder, laboratory) written as 4.40
// and as 4.30 give documents that the published schema of the version
// (through xmllint) accepts, and carry the differences of the older versions;
// the invoices that the older versions cannot carry are refused with their
// errors.
//
// As GetXML does, each invoice is finalised for the target version before the
// writer runs. Service lines are put into the request's data block as the
// service methods store them.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/generalinvoicerequestxml440.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using rechnova::test::ComPtr;
using rechnova::test::ReadFileText;
using rechnova::test::WriteFileText;
using rechnova::test::XPathPeer;
using rechnova::test::Arg;
using rechnova::test::kGln;
using rechnova::test::kGlnInsurance;
using rechnova::test::kReference27;

// DATE counts days, with the time of day as the fraction, so the dates below are offsets from this
// day: kBegin + 8.0 / 24 is 08:00 on 1 March, and kBegin + 700 is 2026-01-30, the card expiry that
// the hospital case reads back. Moving this constant moves the literal dates in the expectations
// too.
constexpr DATE kBegin = 45352.0;  // 2024-03-01
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

// Narrows wide abort texts so that they can be streamed into the test messages.
std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// "//*[local-name()='a']/*[local-name()='b']..." for the path "a/b...".
std::string Path(const std::string& path) { return "/" + rechnova::test::LocalPath(path); }

// Selects which blocks BuildInvoice fills. Storno and Reminder are the physician's invoice plus a
// credit or a reminder block, with the same role, slip and service lines.
enum class Kind { Physician, Hospital, Storno, Reminder, Laboratory };

// What one written document must show: an XPath expression and its text, for
// 4.40 (440), 4.30 (430) or both (0).
struct Expect {
    // 0 means the expectation holds for both versions; any other value makes the check loop skip
    // the entry when the version differs.
    LONG version;
    std::string xpath;
    // Compared as text, also for counts and numbers: an absent node is expected as "0" from
    // count(), an amount as "50.00".
    std::string text;
};

// Fixture that builds an invoice through the request's own methods, finalises it for a version,
// runs the writer and keeps the text in a file for the XPath and schema checks. The usual order is
// NewManager, BuildInvoice, Write. A test that must change stored fields directly calls DoFinalize
// itself, changes them, and then calls Write with finalize false, so that finalising does not run
// again over the changed values.
class Xml440Test : public rechnova::test::RequestTest {
protected:
    ComPtr<IAddress> NewAddress() {
        ComPtr<IAddress> a;
        EXPECT_EQ(S_OK, R().get_CreateAddress(a.put()));
        return a;
    }
    // The helper of the same name is called with its full qualification because this member hides
    // it. An empty result is reported together with the abort text.
    ComPtr<IAddress> Person(const wchar_t* family, const wchar_t* given) {
        ComPtr<IAddress> a = rechnova::test::Person(R(), family, given);
        EXPECT_TRUE(a) << Utf8(Abort());
        return a;
    }
    // An address with a company name, street, post box, zip and city. The department is optional;
    // the hospital's bank passes one to show that the slip's address leaves it out.
    ComPtr<IAddress> Company(const wchar_t* name, const wchar_t* department = nullptr) {
        ComPtr<IAddress> a = NewAddress();
        VARIANT_BOOL ok;
        EXPECT_EQ(S_OK, a->SetCompany(Arg(name), Arg(department), Arg(nullptr), &ok));
        EXPECT_EQ(S_OK, a->SetPostal(Arg(L"Hauptstrasse 9"), Arg(L"Postfach"), Arg(L"3000"), Arg(L"Bern"),
                                     Arg(nullptr), Arg(L"CH"), &ok));
        return a;
    }

    // A service line as the service methods store it; its id is its index in the list.
    ServiceRecord& AddService(ServiceListIndex list, const wchar_t* tariff, LONG tariffCode, const wchar_t* code,
                              double quantity, double unit) {
        ServiceRecord line;
        // The id is the list size before the insertion, so the first line of a list gets 0 and the
        // id equals the index. Ids therefore repeat between lists, and the extra records for DRG
        // and drug lines are tied to their line by this id.
        line.lID = R().serviceLists[list].GetSize();
        line.lListIndex = line.lID;
        line.lTariffCode = tariffCode;
        line.bstrTariffType = tariff;
        line.bstrCode = code;
        line.bstrText = L"Leistung";
        line.lSessionNumber = 1;
        line.dQuantity = line.dQuantityEntered = quantity;
        line.dDateBegin = kBegin + 1;
        line.bstrProviderEAN = kGln;
        line.bstrResponsibleEAN = kGln;
        line.dUnit = unit;
        // Quantity times unit price without any factor. A caller that sets an external factor
        // afterwards has to set the amount again, as the DRG line does.
        line.dAmount = quantity * unit;
        line.eIsObligatory = enObligationYes;
        // A negative result from Add counts as failure.
        EXPECT_GE(R().serviceLists[list].Add(line), 0);
        // Hands back the stored record, not the local copy, so that callers can adjust further
        // fields in the list itself.
        return R().serviceLists[list][line.lID];
    }

    // The extended counterpart of AddService, with the same service day and the same GLN as
    // provider and responsible person.
    ServiceExRecord& AddServiceEx(const wchar_t* code) { return AddConsultationRecord(code, kBegin + 1, kGln, kGln); }

    // Every block of a complete invoice of the kind.
    void BuildInvoice(Kind kind, LawType law) {
        // Uses EXPECT, so a failure is recorded under the step's name and the following blocks are
        // still filled.
        auto ok = [this](HRESULT hr, VARIANT_BOOL status, const char* what) {
            EXPECT_EQ(S_OK, hr) << what;
            EXPECT_EQ(VARIANT_TRUE, status) << what << ": " << Utf8(AbortText(&R()));
        };
        // Hospital and laboratory are the two special settings; the remaining kinds fall through
        // to the physician's role, place and services.
        const bool hospital = kind == Kind::Hospital;
        const bool lab = kind == Kind::Laboratory;
        VARIANT_BOOL s = VARIANT_FALSE;
        // ASSERT leaves this function only; the calling test goes on after BuildInvoice returns.
        ASSERT_EQ(S_OK, R().Initialize(enGerman, &s));
        ok(R().SetRequest(hospital ? enRoleHospital : lab ? enRoleLabTechnician : enRolePhysician,
                          hospital ? enPlaceHospital : lab ? enPlaceLab : enPlacePractice, Arg(L"Facharzt"),
                          kind == Kind::Storno ? enYes : enNo, enNo, Arg(L"Bemerkung"), &s),
           s, "SetRequest");
        ok(R().SetProcessing(enNo, enYes, Arg(L"tc-123"), &s), s, "SetProcessing");
        // This entry is what RequestIsLeftUnchanged reads back as instructionList[0], while the
        // physician case expects no instructions element in the older documents.
        ok(R().AddInstruction(Arg(L""), Arg(L"wert"), &s), s, "AddInstruction");
        ok(R().SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance), Arg(nullptr),
                            &s),
           s, "SetTransport");
        ok(R().SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &s), s, "SetPackage");
        ok(R().SetInvoice(Arg(L"RN-2024-0001"), kBegin + 5, 0, &s), s, "SetInvoice");
        // The credit is dated one day after the invoice. Its timestamp of 0 is expected unchanged
        // in the storno document.
        if (kind == Kind::Storno) ok(R().SetCredit(Arg(L"GS-2024-0001"), kBegin + 6, 0, &s), s, "SetCredit");
        // Level 2 and the fee of 10.0 come back as reminder_level "2" and amount_reminder "10.00".
        if (kind == Kind::Reminder) {
            // No reminder text: the attribute is left out.
            ok(R().SetReminder(Arg(L"MA-2024-0001"), kBegin + 40, 0, 2, Arg(nullptr), 10.0, &s), s, "SetReminder");
        }
        // Hospital and laboratory bill the insurer, the others the patient. The choice also
        // decides further down whether an insurance block is set, and it names the tiers element
        // that the expectations look in.
        const TiersModeType tiers = hospital || lab ? enTiersPayant : enTiersGarant;
        // The VAT number is given for the physician alone; 4.40 is expected to derive the
        // uid_number "CHE123456788" from it, without dots, hyphen and suffix. The hospital's 50.0
        // is the prepaid amount, expected as "50.00" in the balance.
        ok(R().SetTiers(tiers, Arg(kind == Kind::Physician ? L"CHE-123.456.788 MWST" : nullptr),
                        hospital ? 50.0 : 0.0, &s),
           s, "SetTiers");

        ComPtr<IAddress> doctor = Person(L"Muster", L"Hans");
        // Biller and provider share one address object and one GLN, so a single doctor plays both
        // parts.
        ok(R().SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor.get(), &s), s,
           "SetBiller");
        ok(R().SetProvider(Arg(kGln), Arg(L"A123456"), Arg(L"1234567"), Arg(L"Allgemeine Medizin"), doctor.get(), &s),
           s, "SetProvider");
        ComPtr<IAddress> patient = Person(L"Beispiel", L"Anna");
        ok(R().SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &s), s, "SetPatient");
        // The expiry date is needed for a valid older document: FrameFailures resets it to 0 and
        // expects the schema to refuse the result.
        ok(R().SetCard(Arg(L"80756000001234567890"), kBegin + 700, 0.0, Arg(nullptr), Arg(nullptr), &s), s, "SetCard");
        // The insurance is set for tiers payant only; the tiers garant invoices are built without
        // this block.
        if (tiers == enTiersPayant) {
            ok(R().SetInsurance(Arg(kGlnInsurance), Company(L"Krankenkasse AG").get(), &s), s, "SetInsurance");
        }

        // The two slip kinds take different routes through the writer. For the red slip the long
        // reason text is expected as three payment_reason elements, the period of 40 days as
        // "P40D", and the account "01-162345-8" unchanged in 4.40 but as "01-2345-8" in 4.30.
        if (hospital) {
            // Red slip paid to a bank with a department, which the older slip address drops.
            ok(R().SetEsrRed(Arg(L"01-162345-8"), Arg(L"CH9300762011623852957"), Arg(L"123"),
                             Arg(L"Spitalaufenthalt vom 1. bis 5. Maerz 2024, Abteilung Innere Medizin, Zimmer 12"),
                             Company(L"Bank AG", L"Zahlungsverkehr").get(), Person(L"Kreditor", L"Karl").get(), 40,
                             &s),
               s, "SetEsrRed");
        } else {
            // Here the bank is a person and the creditor a company, the reverse of the red slip,
            // so both forms of address are written at both places. The 30 days come back as
            // "P30D".
            ok(R().SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"),
                          Person(L"Bankperson", L"Berta").get(), Company(L"Praxis AG").get(), 30, &s),
               s, "SetEsr");
        }
        ok(R().SetLaw(law, kBegin, Arg(L"123456"), Arg(L"80756001"), &s), s, "SetLaw");
        // The hospital stay runs from 1 March 08:00 to 5 March 11:00 and gives treatment_days
        // "P4D"; the other kinds run from 1 to 3 March. The first two texts are patient and case
        // ids: 4.40 writes "AP-1" as apid of the treatment, while 4.30 has it as
        // request_patient_id of the invoice.
        ok(R().SetTreatment(Arg(L"AP-1"), Arg(L"AC-1"), kBegin + (hospital ? 8.0 / 24 : 0.0),
                            kBegin + (hospital ? 4 + 11.0 / 24 : 2.0), enZH, hospital ? enStationary : enAmbulatory,
                            enDisease, 0.0, &s),
           s, "SetTreatment");
        ok(R().AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &s), s, "AddDiagnosis");

        if (hospital) {
            // The time here is 07:45, a quarter of an hour before the treatment begins.
            ok(R().SetXtraHospital(enStationary, kBegin + 7.75 / 24, 0, enRegular, enCantonal, enSemiPrivate,
                                   Arg(L"M100"), enYes, &s),
               s, "SetXtraHospital");
            // 4.40 writes the three grouper records as child elements. 4.30 has no children there;
            // the admission and discharge records show up as the attributes "relocated" and
            // "deceased" instead.
            ok(R().AddGrouperRecord(enGrouperAdmissionType, 1, Arg(L"Verlegt"), &s), s, "AddGrouperRecord");
            ok(R().AddGrouperRecord(enGrouperDischargeType, 2, Arg(L"Verstorben"), &s), s, "AddGrouperRecord");
            ok(R().AddGrouperRecord(enGrouperProviderType, 1, Arg(L"Spital"), &s), s, "AddGrouperRecord");
            // One record for each of four types, which makes up four of the eight child elements
            // expected in the 4.40 stationary element.
            for (BfSRecordType type : {enBfSResidenceBeforeAdmission, enBfSAdmissionType, enBfSDecisionForDischarge,
                                       enBfSResidenceAfterDischarge})
                ok(R().AddBfSRecord(type, 1, Arg(L"Zuhause"), &s), s, "AddBfSRecord");
            ok(R().AddCaseDetail(Arg(L"010"), Arg(L"A01A"), kBegin + 8.0 / 24, kBegin + 4, Arg(L"AC-1"), &s), s,
               "AddCaseDetail");
            // An insured person different from the patient, expected inside tiers_payant in 4.40
            // and absent in 4.30.
            ok(R().SetInsured(enMale, 21000.0, Arg(L"756.9217.0769.85"), Person(L"Versichert", L"Otto").get(), &s),
               s, "SetInsured");

            // The amount is 1 x 9800.00 x 0.4 = 3920.00, set by hand because AddService leaves the
            // factor out. The factor 0.4 is itself the product of the split stored below, 0.8 x
            // 0.5.
            ServiceRecord& drg = AddService(kServiceListDrg, L"010", 10, L"A01A", 1, 9800.0);
            drg.dExternalFactor = 0.4;
            drg.dAmount = 3920.0;
            // Tied to the line by its id. With this record 4.40 writes external_factor 0.8 and
            // cost_fraction 0.5; 4.30 has no cost fraction and writes the line's own 0.4, so the
            // three numbers must stay consistent.
            ASSERT_GE(R().xtraDrgList.Add(XtraDrgRecord{drg.lID, true, 0.8, 0.5}), 0);
            // Stored in the DRG list under another tariff: 4.40 still writes it as record_drg,
            // 4.30 as record_other.
            AddService(kServiceListDrg, L"012", 12, L"TP-1", 2, 150.0);
        } else if (lab) {
            AddService(kServiceListLab, L"317", 317, L"1234.00", 1, 12.5);
            // Ignoring the validation is written as validate "0" on the second laboratory line.
            AddService(kServiceListLab, L"317", 317, L"1245.00", 2, 8.1).eIgnoreValidate = enYes;
            // The drug line has id 0 in its own list, yet its record_id is expected to be 3, after
            // the two laboratory lines: record ids count across the lists, starting at 1.
            ServiceRecord& drug = AddService(kServiceListDrug, L"402", 402, L"7680123456789", 1, 23.4);
            ASSERT_GE(R().xtraDrugList.Add(XtraDrugRecord{drug.lID, true, enYes, L"B", enDeliveryFirst, 1, enNo}), 0);
        } else {
            // The two extended lines differ on purpose. The first has validate "0" and a vat_rate
            // directly before it; the second keeps the defaults, so validate is "1" and the
            // attribute before it is amount. The group size belongs to data that the older
            // record_tarmed is expected to leave out.
            ServiceExRecord& consultation = AddServiceEx(L"00.0010");
            consultation.eIgnoreValidate = enYes;
            consultation.lGroupSize = 3;
            consultation.dVatRate = 0.081;
            AddServiceEx(L"00.0020");
            // First line of its list, but third in the document after the two extended services,
            // hence record_id "3".
            AddService(kServiceListOther, L"999", 999, L"A1", 2.0, 25.5).dVatRate = 0.081;
        }
    }

    // What a writer run gave.
    struct Written {
        // The results start at -1, so a value that was never set differs from a written 0.
        LONG status = -1;
        LONG validationError = -1;
        LONG timestamp = -1;
        std::string file;  // the text written to a file; empty without text
        std::wstring abort;
    };

    // Finalises the invoice for the version (as GetXML does) and writes it.
    Written Write(LONG version, bool finalize = true) {
        // With finalize true, a refusal by DoFinalize ends the run before the writer exists:
        // status and abort text are filled, validationError and timestamp keep -1 and the file
        // name stays empty.
        Written w;
        if (finalize) {
            w.status = R().DoFinalize(version, manager_);
            if (w.status != 0) {
                w.abort = AbortText(static_cast<IRechnova*>(manager_));
                return w;
            }
        }
        // A new writer for each run, so nothing can carry over from one document to the next
        // through the writer object.
        CGeneralInvoiceRequestXml440 writer;
        std::string xml;
        // The one writer class serves both versions; the context made for the version tells it
        // which one to produce.
        w.status = writer.GenerateXML(R(), manager_->MakeInvoiceContext(version), w.timestamp, xml, w.validationError);
        w.abort = AbortText(static_cast<IRechnova*>(manager_));
        // A refused invoice gives no text and therefore no file, which is why the tests use an
        // empty file name as the sign of refusal.
        if (!xml.empty()) {
            // The running number keeps two runs of the same version apart, such as
            // invoice_440_1.xml and invoice_440_2.xml, so that their texts can be compared
            // afterwards.
            w.file = Root() + "/invoice_" + std::to_string(version) + "_" + std::to_string(++m_files) + ".xml";
            WriteFileText(w.file, xml);
        }
        return w;
    }

    // What xmllint says of the file against the published schema of the version.
    static std::string SchemaPeer(const std::string& file, LONG version) {
        // Returns "valid" or the tool's own output, so a failed comparison prints the schema
        // messages. The qualified call is needed because this member has the same name.
        const auto verdict = rechnova::test::SchemaPeer(file, static_cast<int>(version));
        return verdict.valid ? "valid" : verdict.output;
    }

    // Looks at the top level of the working directory only, and the order of the result is
    // unspecified; callers use the count, or the first entry after making sure there is exactly
    // one.
    std::vector<std::string> WorkingFiles(const std::string& suffix) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(manager_->GetWorkingDir())) {
            if (entry.path().string().ends_with(suffix)) files.push_back(entry.path().string());
        }
        return files;
    }

    int m_files = 0;
};

// ------------------------------------------------------------------ complete invoices

TEST_F(Xml440Test, CompleteInvoicesAreValidInBothVersions) {
    // Some expressions below address children and attributes by position, for example last()-4, so
    // the order in which the writer emits them is part of what is tested, not just their presence.
    const std::string services = Path("payload/body/services");
    const std::string stationary = Path("payload/body/treatment/xtra_hospital/stationary");
    const struct {
        const char* name;
        Kind kind;
        LawType law;
        std::vector<Expect> expected;
    } cases[] = {
        {"physician, tiers garant, ESR slip, KVG",
         Kind::Physician,
         enKVG,
         {
             // Older body order: balance before the slip, the slip before the tiers.
             {0, "name(" + Path("payload/body") + "/*[3])", "invoice:balance"},
             {0, "name(" + Path("payload/body") + "/*[4])", "invoice:esr9"},
             {0, "name(" + Path("payload/body") + "/*[5])", "invoice:tiers_garant"},
             {0, "count(" + Path("payload/body/tiers_garant/balance") + ")", "0"},
             {0, "count(//*[local-name()='debitor'] | //*[local-name()='creditor'])", "0"},
             {0, "string(" + Path("payload/body/tiers_garant") + "/@payment_period)", "P30D"},
             // A bank given as a person: only zip and city in its postal address.
             {0, "count(" + Path("payload/body/esr9/bank/person/postal") + "/*)", "2"},
             // No instructions; the guarantor copy is the patient copy.
             {0, "count(//*[local-name()='instructions'])", "0"},
             {0, "string(" + Path("processing") + "/@print_patient_copy)", "1"},
             {0, "name(" + Path("processing") + "/*[2])", "invoice:demand"},
             // The extended services as record_tarmed, "validate" in its place, no extension.
             {0, "name(" + services + "/*[1])", "invoice:record_tarmed"},
             {0, "string(" + services + "/*[1]/@validate)", "0"},
             {0, "string(" + services + "/*[2]/@validate)", "1"},
             {0, "name(" + services + "/*[1]/@*[position()=last()-4])", "vat_rate"},
             {0, "name(" + services + "/*[1]/@*[position()=last()-3])", "validate"},
             {0, "name(" + services + "/*[2]/@*[position()=last()-3])", "validate"},
             {0, "name(" + services + "/*[2]/@*[position()=last()-4])", "amount"},
             {0, "count(" + services + "//*[local-name()='xtra_service_ex'])", "0"},
             {0, "name(" + services + "/*[3])", "invoice:record_other"},
             {0, "string(" + services + "/*[3]/@record_id)", "3"},
             {0, "name(" + services + "/*[3]/@*[position()=last()-3])", "validate"},
             // The biller's UID number (from the VAT number) only in 4.40.
             {440, "string(" + Path("payload/body/tiers_garant/biller") + "/@uid_number)", "CHE123456788"},
             {430, "count(" + Path("payload/body/tiers_garant/biller") + "/@uid_number)", "0"},
             {440, "string(" + Path("payload/body/treatment") + "/@apid)", "AP-1"},
             {430, "count(" + Path("payload/body/treatment") + "/@*[name()='apid' or name()='acid'])", "0"},
             {430, "string(" + Path("payload/invoice") + "/@request_patient_id)", "AP-1"},
             {440, "count(" + Path("payload/invoice") + "/@request_patient_id)", "0"},
         }},
        {"hospital, tiers payant, red slip, UVG, DRG services",
         Kind::Hospital,
         enUVG,
         {
             {0, "name(" + Path("payload/body") + "/*[4])", "invoice:esrRed"},
             {0, "string(" + Path("payload/body/balance") + "/@amount_prepaid)", "50.00"},
             {0, "string(" + Path("payload/body/tiers_payant") + "/@payment_period)", "P40D"},
             {0, "count(" + Path("payload/body/esrRed/bank/company") + "/*)", "2"},  // name and postal
             {0, "count(" + Path("payload/body/esrRed/payment_reason") + ")", "3"},
             {440, "string(" + Path("payload/body/esrRed") + "/@post_account)", "01-162345-8"},
             {430, "string(" + Path("payload/body/esrRed") + "/@post_account)", "01-2345-8"},
             {440, "count(" + Path("payload/body/tiers_payant/insured") + ")", "1"},
             {430, "count(" + Path("payload/body/tiers_payant/insured") + ")", "0"},
             {0, "string(" + Path("payload/body/tiers_payant/patient/card") + "/@expiry_date)", "2026-01-30T00:00:00"},
             {440, "string(" + stationary + "/@do_cost_assessment)", "0"},
             {440, "count(" + stationary + "/*)", "8"},  // three grouper, four BfS records, one case detail
             {430, "count(" + stationary + "/*)", "0"},
             {430, "string(" + stationary + "/@admission_type)", "relocated"},
             {430, "string(" + stationary + "/@discharge_type)", "deceased"},
             {0, "string(" + stationary + "/@treatment_days)", "P4D"},
             // The DRG split: the cost fraction first (4.40); the own factor (4.30).
             {440, "name(" + services + "/*[1]/@*[1])", "cost_fraction"},
             {440, "string(" + services + "/*[1]/@cost_fraction)", "0.5"},
             {440, "string(" + services + "/*[1]/@external_factor)", "0.8"},
             {430, "string(" + services + "/*[1]/@external_factor)", "0.4"},
             {430, "count(" + services + "//@cost_fraction)", "0"},
             // The DRG dates (4.40 only): from the treatment's begin to the day
             // of the service, which Finalize set to the treatment's end.
             {440, "string(" + services + "/*[1]/@date_begin)", "2024-03-01T00:00:00"},
             {440, "string(" + services + "/*[1]/@date_end)", "2024-03-05T00:00:00"},
             {430, "string(" + services + "/*[1]/@date_begin)", "2024-03-05T00:00:00"},
             {430, "count(" + services + "/*[1]/@date_end)", "0"},
             // Tariff code 12 in the DRG list's place.
             {440, "name(" + services + "/*[2])", "invoice:record_drg"},
             {430, "name(" + services + "/*[2])", "invoice:record_other"},
             {0, "count(" + services + "/*/*)", "0"},
         }},
        {"storno, tiers garant, ESR slip, MVG",
         Kind::Storno,
         enMVG,
         {
             {0, "string(" + Path("payload") + "/@storno)", "1"},
             // The credit timestamp is written as stored, unclamped.
             {0, "string(" + Path("payload/credit") + "/@request_timestamp)", "0"},
             {0, "count(" + Path("payload") + "/@credit_advice)", "0"},
         }},
        {"reminder without text, IVG",
         Kind::Reminder,
         enIVG,
         {
             {0, "string(" + Path("payload") + "/@type)", "reminder"},
             {0, "string(" + Path("payload/reminder") + "/@reminder_level)", "2"},
             {0, "count(" + Path("payload/reminder") + "/@reminder_text)", "0"},
             {0, "string(" + Path("payload/body/balance") + "/@amount_reminder)", "10.00"},
         }},
        {"laboratory, tiers payant, ESR slip, VVG",
         Kind::Laboratory,
         enVVG,
         {
             {0, "string(" + Path("payload/body") + "/@place)", "lab"},
             {0, "name(" + services + "/*[1])", "invoice:record_lab"},
             {0, "string(" + services + "/*[2]/@validate)", "0"},
             {0, "name(" + services + "/*[3])", "invoice:record_drug"},
             {0, "string(" + services + "/*[3]/*[local-name()='xtra_drug']/@iocm_category)", "B"},
             {0, "string(" + services + "/*[3]/@record_id)", "3"},
         }},
    };
    // Five kinds with five different laws, each written in both versions, which makes ten
    // documents.
    for (const auto& c : cases) {
        for (LONG version : {440L, 430L}) {
            SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
            // Finalising changes the request for its target version, so each pass starts from a
            // new manager and a newly built invoice.
            NewManager();
            BuildInvoice(c.kind, c.law);
            const Written w = Write(version);
            // A fatal failure here ends the whole test, including the cases still to come; without
            // a document the later checks would have nothing to read.
            ASSERT_EQ(0, w.status) << Utf8(w.abort);
            EXPECT_EQ(0, w.validationError);
            EXPECT_EQ(R().GetRequestTimestamp(), w.timestamp);
            ASSERT_FALSE(w.file.empty());
            EXPECT_EQ("valid", SchemaPeer(w.file, version));
            const std::string text = ReadFileText(w.file);
            EXPECT_TRUE(text.starts_with(kDeclaration)) << text.substr(0, 80);
            // The attribute is looked up by its prefixed name, so the prefix "xsi" has to be
            // written exactly so.
            EXPECT_EQ(XPathPeer(w.file, "string(/*/@*[name()='xsi:schemaLocation'])"),
                      "http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_" + std::to_string(version) +
                          ".xsd");
            for (const Expect& e : c.expected) {
                if (e.version != 0 && e.version != version) continue;
                EXPECT_EQ(e.text, XPathPeer(w.file, e.xpath)) << e.xpath;
            }
            // An "_error.xml" file is kept when the generated document is refused, so none may
            // exist after a success.
            EXPECT_TRUE(WorkingFiles("_error.xml").empty());
        }
    }
}

// The older writer leaves the request as it was: the instructions keep their
// empty texts and the debitor its GLN; a second run gives the same text.
TEST_F(Xml440Test, RequestIsLeftUnchanged) {
    BuildInvoice(Kind::Physician, enKVG);
    // Finalised once, before the values are remembered, so that a difference can come from the
    // writer alone and not from DoFinalize.
    ASSERT_EQ(0, R().DoFinalize(440, manager_));
    const std::wstring debitor = R().debitor.bstrEAN.str();
    const Written first = Write(440, false);
    ASSERT_EQ(0, first.status) << Utf8(first.abort);
    EXPECT_EQ(R().instructionList[0].bstrToken.str(), L"");
    EXPECT_EQ(R().debitor.bstrEAN.str(), debitor);
    const Written second = Write(440, false);
    ASSERT_EQ(0, second.status) << Utf8(second.abort);
    // Compares the complete texts; any change the first run left in the request and the second run
    // wrote out would show here.
    EXPECT_EQ(ReadFileText(first.file), ReadFileText(second.file));
}

// Values that only a loaded file brings: the contract number of the law and
// the credit-advice mark.
TEST_F(Xml440Test, ValuesOfLoadedFilesAreWrittenAgain) {
    for (LONG version : {440L, 430L}) {
        SCOPED_TRACE(version);
        NewManager();
        BuildInvoice(Kind::Physician, enKVG);
        ASSERT_EQ(0, R().DoFinalize(version, manager_));
        // Set directly in the request after finalising. The 40 characters are longer than what is
        // written: 35 are expected in the document, and the result must still satisfy the schema.
        R().law.bstrContractNumber = CBstr(std::wstring(40, L'K').c_str());
        R().request.bCreditAdvice = true;
        const Written w = Write(version, false);
        ASSERT_EQ(0, w.status) << Utf8(w.abort);
        EXPECT_EQ("valid", SchemaPeer(w.file, version));
        EXPECT_EQ(std::string(35, 'K'), XPathPeer(w.file, "string(" + Path("payload/body/kvg") + "/@contract_number)"));
        // Also fixes the place of the attribute, as the last one of the law element.
        EXPECT_EQ("contract_number", XPathPeer(w.file, "name(" + Path("payload/body/kvg") + "/@*[last()])"));
        EXPECT_EQ("1", XPathPeer(w.file, "string(" + Path("payload") + "/@credit_advice)"));
    }
}

// ------------------------------------------------------------------ refused invoices

TEST_F(Xml440Test, InvoicesTheOlderVersionsCannotCarryAreRefused) {
    // A QR-bill: Finalize refuses it for a version below 4.50 (error 424); the
    // writer alone finds no ESR slip to write and reports error 709.
    for (LONG version : {440L, 430L}) {
        SCOPED_TRACE(version);
        NewManager();
        BuildInvoice(Kind::Physician, enKVG);
        VARIANT_BOOL s;
        // Follows the ESR slip that BuildInvoice has already set, so the request goes into both
        // runs below with the QR-bill as its payment slip.
        ASSERT_EQ(S_OK, R().SetEsrQR(enEsrQR, Arg(L"CH4431999123000889012"), Arg(kReference27), Arg(L"Rechnung 1"),
                                     nullptr, Company(L"Praxis AG").get(), 30, &s));
        // Stops in DoFinalize. The expected status is the error number plus 513, here 424 + 513 =
        // 937.
        const Written finalized = Write(version);
        EXPECT_EQ(424 + 513, finalized.status);
        EXPECT_EQ(L"Das EsrQR/EsQR-Verfahren ist nur ab Standard V450 definiert. Ein Downgrade ist nicht möglich!",
                  finalized.abort);

        // Skips finalising so that the writer meets the QR-bill itself. Its refusal, 709 + 513 =
        // 1222, comes before a document exists: no text, and a timestamp of 0.
        const Written direct = Write(version, false);
        EXPECT_EQ(709 + 513, direct.status);
        EXPECT_EQ(1, direct.validationError);
        EXPECT_TRUE(direct.file.empty());
        EXPECT_EQ(0, direct.timestamp);
    }
}

// Failures at two stages: refused before a document is made, or refused when the finished document
// is loaded against the schema. The second kind leaves an error copy and a filled timestamp, the
// first does not leave a copy.
TEST_F(Xml440Test, FrameFailures) {
    const std::wstring missingLaw =
        L"Die Daten des Blocks 'LawData' (Methode 'IGeneralRequest::SetKVG|SetUVG|SetIVG|SetMVG|SetVVG|SetORG') "
        L"sind nicht definiert worden. Die Absenz dieser Daten führt zu einer Schemaverletzung - das XML File kann "
        L"nicht generiert werden!";
    struct Case {
        const char* name;
        LONG version;
        // Applied after finalising, so the writer sees the altered value exactly as set here.
        std::function<void(CGeneralInvoiceRequest&)> change;
        LONG status;
        // -1 stands for a parse error code whose exact value is not fixed; the loop then asks only
        // for a value above 1 and for the error text that goes with it.
        LONG validationError;
        bool errorCopy;
    };
    const Case cases[] = {
        {"no law", 430, [](CGeneralInvoiceRequest& r) { r.law.eLawType = kUnset<LawType>; }, 505 + 513, 1, false},
        {"a version this writer does not write", 450, [](CGeneralInvoiceRequest&) {}, E_INVALIDARG, 0, false},
        // A document the schema refuses: the load result, the parse error code
        // and the generated document kept for inspection.
        {"request id too long", 440,
         [](CGeneralInvoiceRequest& r) { r.invoice.bstrRequestInvoiceID = CBstr(std::wstring(40, L'7').c_str()); }, 1,
         -1, true},
        // A card without expiry date: the older versions require one.
        {"card without expiry date", 430, [](CGeneralInvoiceRequest& r) { r.card.dExpiryDate = 0; }, 1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice(Kind::Physician, enKVG);
        // The case for 450 is finalised as 440, so that its refusal comes from the writer being
        // handed a version it does not write.
        ASSERT_EQ(0, R().DoFinalize(c.version == 450 ? 440 : c.version, manager_));
        c.change(R());
        const Written w = Write(c.version, false);
        EXPECT_EQ(c.status, w.status) << Utf8(w.abort);
        EXPECT_TRUE(w.file.empty());
        if (c.validationError >= 0) {
            EXPECT_EQ(c.validationError, w.validationError);
        } else {
            EXPECT_GT(w.validationError, 1);
            EXPECT_TRUE(w.abort.starts_with(L"errorCode: '0x")) << Utf8(w.abort);
            // The timestamp is already set when loading fails, unlike in the QR-bill refusal,
            // where it is 0.
            EXPECT_EQ(R().GetRequestTimestamp(), w.timestamp);
        }
        if (c.status == 505 + 513) {
            EXPECT_EQ(missingLaw, w.abort);
        }
        const std::vector<std::string> copies = WorkingFiles("_error.xml");
        // Fatal, because the check below reads the first copy.
        ASSERT_EQ(c.errorCopy ? 1u : 0u, copies.size());
        if (c.errorCopy) {
            // The independent schema check has to refuse the kept copy as well, which shows that
            // the copy is the faulty document itself.
            EXPECT_NE("valid", SchemaPeer(copies[0], c.version));
        }
    }
}

}  // namespace
