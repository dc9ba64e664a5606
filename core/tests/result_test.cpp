// The result object: every getter reads back what the request holds, parts
// never set answer 1 without an abort text, parties and slip addresses come
// as new address objects, cards alternate, list pairs walk and end, services
// are read list by list, loaded documents are decoded into the working folder
// (checked byte for byte against coreutils base64 and cmp) and never outside
// it, the transport password never leaves the core, and a result that
// outlives its manager refuses its calls.
#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include "coretest.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::LogEntry;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;
using rechnova::test::Arg;
using rechnova::test::kQrIban;
using rechnova::test::kReference27;

// The answer the last test expects from a getter once the manager is gone. The literal is above
// the largest positive value of a signed 32-bit number, so the cast is needed to make it the
// negative, failing HRESULT.
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108);
// Serves as the number of the transport sender, biller, provider, referrer and debitor. The
// insurer and the employer get numbers of their own, so a getter that read one of those two in
// place of another party would show.
constexpr const wchar_t* kGln = L"7601000000010";

// Writes a pointer as the replay line does: upper-case hexadecimal digits with neither "0x" nor
// leading zeros, so 0xab12 becomes "AB12". A 64-bit pointer takes at most 16 digits and the
// terminator, which the buffer holds with room to spare.
std::string Hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buffer;
}

using rechnova::test::U;

using rechnova::test::AddressView;
using rechnova::test::View;

// Each test fills the invoice through the request, by R() and its setters or by writing straight
// into the record lists, and reads it back through the result, by Res(). Both objects belong to
// the same in-process manager, so a value set on one side is at once visible on the other, without
// a file or a print run in between.
class ResultTest : public rechnova::test::CoreTest {
protected:
    // The base fixture comes first because the manager and the source folder rely on the
    // environment it prepares. A failed ASSERT here makes GoogleTest skip the test's body but
    // still run TearDown, so the tests may use the members without checking them again.
    void SetUp() override {
        CoreTest::SetUp();
        m_manager = rechnova::test::NewStaticManager();
        ASSERT_TRUE(m_manager);
        // A borrowed pointer: it is valid only as long as the manager lives and is not released
        // here.
        m_request = m_manager->GetRequest();
        ASSERT_NE(m_request, nullptr);
        // Takes a reference of the fixture's own, so that the result object can stay in use after
        // the manager is reset. The last test depends on this.
        m_result = ComPtr<IGeneralInvoiceResult>::Retain(m_manager->GetResult());
        ASSERT_NE(m_result, nullptr);
        // The path ends with a slash: the tests append bare file names to it and use it as a
        // prefix to tell whether a path lies inside the folder.
        m_workDir = m_manager->GetWorkingDir();
        ASSERT_FALSE(m_workDir.empty());
        // The originals live beside the working folder, not in it. A document path that starts
        // with m_workDir therefore proves that a copy was made, and removing an original or its
        // base64 text does not touch that copy.
        m_src = Root() + "/src";
        fs::create_directories(m_src);
    }
    // Releases in the reverse order of SetUp: the result, then its manager, then the base
    // environment in which both ran. The order also holds for the last test, which has already
    // dropped the manager itself.
    void TearDown() override {
        m_result.reset();
        m_manager.reset();
        CoreTest::TearDown();
    }

    CGeneralInvoiceRequest& R() { return *m_request; }
    IGeneralInvoiceResult* Res() { return m_result.get(); }
    // The abort text of the result object, not of the request. The tests use it to tell the two
    // kinds of unsuccessful answer apart: S_FALSE for "nothing there" leaves it empty, while the
    // codes 633 and 761 come with a message.
    std::wstring Abort() { return AbortText(Res()); }

    // Makes an address through the request and fills it as a person with a fixed street and
    // country. The returned pointer takes over the reference from get_CreateAddress. The check is
    // an EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    ComPtr<IAddress> Person(const wchar_t* family, const wchar_t* given, const wchar_t* zip, const wchar_t* city) {
        IAddress* p = nullptr;
        EXPECT_EQ(S_OK, R().get_CreateAddress(&p));
        VARIANT_BOOL ok;
        p->SetPerson(Arg(family), Arg(given), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok);
        p->SetPostal(Arg(L"Hauptstrasse 1"), Arg(nullptr), Arg(zip), Arg(city), Arg(nullptr), Arg(L"CH"), &ok);
        return ComPtr<IAddress>(p);
    }
    // The counterpart of Person() for a company. Its street, zip and city differ from those
    // Person() is given, so comparing whole addresses reveals a getter that returns the wrong
    // party. The department may be empty.
    ComPtr<IAddress> Company(const wchar_t* name, const wchar_t* department) {
        IAddress* p = nullptr;
        EXPECT_EQ(S_OK, R().get_CreateAddress(&p));
        VARIANT_BOOL ok;
        p->SetCompany(Arg(name), Arg(department), Arg(nullptr), &ok);
        p->SetPostal(Arg(L"Bahnhofplatz 2"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"), &ok);
        return ComPtr<IAddress>(p);
    }

    // The replay entries of one result method, in file order.
    std::vector<LogEntry> Replays(const std::string& method) {
        std::vector<LogEntry> found;
        // The entry is taken by non-const reference because operator[] adds a missing key with an
        // empty text. A log line without an interface or a method thus compares as unequal instead
        // of throwing, as at() would.
        for (LogEntry& e : SessionLogEntries())
            if (e["interface"] == "IGeneralInvoiceResult" && e["methode"] == method) found.push_back(e);
        return found;
    }

    // One document pair call.
    struct Document {
        HRESULT hr;
        VARIANT_BOOL status;
        YesNoType isUrl;
        std::wstring source, title, mime;
    };
    // Calls GetFirstDocument, or GetNextDocument when `first` is false, and gathers all answers in
    // one value. The cursor lives in the result object, so the order of these calls matters: a
    // call with true restarts the walk.
    Document FirstDocument(bool first = true) {
        Document d{};
        // A value that is neither enYes nor enNo. Since the tests expect enYes even when there is
        // no document, they prove that the getter writes the flag also in that case.
        d.isUrl = static_cast<YesNoType>(-7);
        Bstr source, title, mime;
        d.hr = first ? Res()->GetFirstDocument(&d.isUrl, source.put(), title.put(), mime.put(), &d.status)
                     : Res()->GetNextDocument(&d.isUrl, source.put(), title.put(), mime.put(), &d.status);
        d.source = source.str();
        d.title = title.str();
        d.mime = mime.str();
        return d;
    }

    // A document as a reader leaves it: no file yet, only its staged base64 text (made by coreutils).
    void AddLoadedDocument(const std::wstring& stagedName, const std::string& original, const std::string& base64File) {
        // The base64 tool breaks its output into lines of 76 characters by default, so a longer
        // document also makes the decoder cope with line breaks inside the text. The ASSERT leaves
        // only this helper; the calling test goes on.
        ASSERT_EQ(0, Shell("base64 " + ShellQuote(original) + " > " + ShellQuote(base64File)).status);
        // What makes the record a loaded one is that bstrFile stays empty while bstrBase64File
        // names the encoded text. The first document getter to reach the record decodes that text
        // into the working folder and stores the resulting path in bstrFile.
        DocumentRecord doc;
        doc.bstrStagedName = CBstr(stagedName);
        doc.bstrMimeType = CBstr(L"application/pdf");
        doc.bstrTitle = CBstr(L"Befund");
        doc.bstrBase64File = CBstr::FromUtf8(base64File);
        ASSERT_GE(R().documentList.Add(doc), 0);
    }

    // Owns the manager. Resetting it ends the invoice only if no address object handed out by a
    // getter is still held, because such an address keeps the manager alive.
    rechnova::test::StaticManager m_manager;
    CGeneralInvoiceRequest* m_request = nullptr;
    ComPtr<IGeneralInvoiceResult> m_result;
    std::string m_workDir;
    std::string m_src;
};

// ------------------------------------------------------------------ a whole invoice

TEST_F(ResultTest, CompleteInvoiceReadsBackThroughEveryGetter) {
    // Fills the whole invoice first and reads it afterwards, so that a setter which disturbed an
    // earlier part would be noticed. Neighbouring values differ on purpose: credit, invoice and
    // reminder have the dates 45000, 45001 and 45002 and timestamps ending in 1, 2 and 3, so a
    // getter reading the wrong block fails.
    VARIANT_BOOL ok = VARIANT_FALSE;
    const std::string pfx = m_src + "/sender.p12";
    WriteFileText(pfx, "pkcs12");
    const std::string pdf = m_src + "/befund.pdf";
    WriteFileText(pdf, "%PDF-1.4 small");

    // The language chosen here has a later effect: the VAT number given to SetTiers without a
    // suffix is read back with the French "TVA" behind it.
    ASSERT_EQ(S_OK, R().Initialize(enFrench, &ok));
    ASSERT_EQ(S_OK, R().SetRequest(enRolePhysician, enPlacePractice, Arg(L"Hausarzt"), enNo, enYes, Arg(L"Bemerkung"),
                                   &ok));
    ASSERT_EQ(S_OK, R().SetProcessing(enYes, enNo, Arg(L"TC-1"), &ok));
    ASSERT_EQ(S_OK, R().SetTransport(Arg(kGln), Arg(rechnova::sys::FromUtf8(pfx)),
                                     Arg(L"geheim"), Arg(L"7601001304307"), Arg(L"7601003000115"), Arg(nullptr), &ok));
    ASSERT_EQ(S_OK, R().SetPackage(Arg(L"Praxis"), 301, 77, Arg(L"(c) Praxis"), &ok));
    ASSERT_EQ(S_OK, R().SetCredit(Arg(L"G-1"), 45000.0, 1700000001, &ok));
    ASSERT_EQ(S_OK, R().SetInvoice(Arg(L"R-1"), 45001.0, 1700000002, &ok));
    ASSERT_EQ(S_OK, R().SetReminder(Arg(L"M-1"), 45002.0, 1700000003, 2, Arg(L"Zweite Mahnung"), 5.0, &ok));
    ASSERT_EQ(S_OK, R().SetTiers(enTiersPayant, Arg(L"CHE-123.456.788"), 12.5, &ok));
    ASSERT_EQ(S_OK, R().SetTreatment(Arg(L"AP-1"), Arg(L"AC-1"), 44986.0, 44995.0, enBE, enStationary,
                                     enMaternity, 44900.0, &ok));
    ASSERT_EQ(S_OK, R().SetXtraHospital(enStationary, 44986.0, 9, enEmergency, enIndicated, enPrivate, Arg(L"M100"),
                                        enNo, &ok));
    ASSERT_EQ(S_OK, R().SetLaw(enUVG, 44980.0, Arg(L"Fall-7"), Arg(L"V-8"), &ok));
    ASSERT_EQ(S_OK, R().SetCard(Arg(L"80756000080000000001"), 46000.0, 44990.0, Arg(L"VAL-1"), Arg(L"srv"), &ok));
    ASSERT_EQ(S_OK, R().AddGrouperRecord(enGrouperProviderType, 3, Arg(L"Spital"), &ok));
    ASSERT_EQ(S_OK, R().AddBfSRecord(enBfSAdmissionType, 4, Arg(L"Notfall"), &ok));
    ASSERT_EQ(S_OK, R().AddCaseDetail(Arg(L"007"), Arg(L"C1"), 44986.0, 44990.0, Arg(L"AC-2"), &ok));
    ASSERT_EQ(S_OK, R().AddDiagnosis(enDiagnosisICD, Arg(L"J45"), Arg(L"Asthma"), &ok));
    ASSERT_EQ(S_OK, R().AddInstruction(Arg(L"token"), Arg(L"value"), &ok));

    // One address object goes to several setters: this one to biller, provider and referrer, the
    // patient's to patient, guarantor and debitor. The getters below must still return each
    // party's address in full.
    ComPtr<IAddress> biller = Company(L"Praxis AG", L"Empfang");
    ComPtr<IAddress> patient = Person(L"Muster", L"Anna", L"8000", L"Zürich");
    ComPtr<IAddress> creditor = Company(L"Praxis AG", L"Buchhaltung");
    ASSERT_EQ(S_OK, R().SetBiller(Arg(kGln), Arg(L"A123456"), Arg(L"1234"), Arg(L"Chirurgie"), biller.get(), &ok));
    ASSERT_EQ(S_OK, R().SetProvider(Arg(kGln), Arg(L"A123456"), Arg(L"1234"), Arg(L"Chirurgie"), biller.get(), &ok));
    // The temporary company lives until the end of this full expression, that is, just through the
    // call. The request must have taken what it needs by then, which the later read of "Kasse"
    // confirms.
    ASSERT_EQ(S_OK, R().SetInsurance(Arg(L"7601003000115"), Company(L"Kasse", L"").get(), &ok));
    ASSERT_EQ(S_OK, R().SetPatient(enFemale, 22496.0, Arg(L"7561234567897"), patient.get(), &ok));
    ASSERT_EQ(S_OK, R().SetInsured(enMale, 22497.0, Arg(L"7561234567897"), Person(L"Muster", L"Hans", L"8000",
                                                                                       L"Zürich").get(), &ok));
    ASSERT_EQ(S_OK, R().SetGuarantor(patient.get(), &ok));
    ASSERT_EQ(S_OK, R().SetDebitor(Arg(kGln), patient.get(), &ok));
    ASSERT_EQ(S_OK, R().SetReferrer(Arg(kGln), Arg(L"Z999999"), Arg(L"77"), Arg(L"Innere"), biller.get(), &ok));
    ASSERT_EQ(S_OK, R().SetEmployer(Arg(L"7601000000027"), Arg(L"REG-1"), Company(L"Fabrik", L"").get(), &ok));
    ASSERT_EQ(S_OK, R().SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Danke"), nullptr, creditor.get(),
                                 30, &ok));
    // One document given as a file and one given as a URL, in this order. The file is read back
    // under its path in the working folder, the URL exactly as passed, and together they give the
    // first/next walk two entries.
    ASSERT_EQ(S_OK, R().AddDocument(enNo, Arg(rechnova::sys::FromUtf8(pdf)), Arg(L"Befund"), Arg(L"application/pdf"),
                                    &ok));
    ASSERT_EQ(S_OK, R().AddDocument(enYes, Arg(L"https://example.org/report.pdf"), Arg(L"Bericht"),
                                    Arg(L"application/pdf"), &ok));

    VARIANT_BOOL s = VARIANT_FALSE;
    // Compares the head of the invoice in one go. The language comes from Initialize, the next six
    // values from SetRequest and the last three from SetProcessing.
    EXPECT_EQ(rechnova::test::HeadOf(Res()), (rechnova::test::ResultHeadView{enFrench, enRolePhysician, enPlacePractice,
                                                                              L"Hausarzt", enNo, enYes, L"Bemerkung",
                                                                              enYes, enNo, L"TC-1"}));
    {
        Bstr from, file, password, via, to, der;
        EXPECT_EQ(S_OK, Res()->GetTransport(from.put(), file.put(), password.put(), via.put(), to.put(), der.put(), &s));
        EXPECT_EQ(from.str(), kGln);
        EXPECT_EQ(U(file.str()), pfx);
        EXPECT_EQ(password.str(), L"####");
        EXPECT_EQ(via.str(), L"7601001304307");
        EXPECT_EQ(to.str(), L"7601003000115");
        // Set as a null text above and read back as an empty one: an optional text that was not
        // given does not make the getter answer S_FALSE as long as the block itself is set.
        EXPECT_EQ(der.str(), L"");
    }
    {
        Bstr package, copyright;
        LONG version = 0, id = 0;
        EXPECT_EQ(S_OK, Res()->GetPackage(package.put(), &version, &id, copyright.put(), &s));
        EXPECT_EQ(package.str(), L"Praxis");
        EXPECT_EQ(version, 301);
        EXPECT_EQ(id, 77);
        EXPECT_EQ(copyright.str(), L"(c) Praxis");
    }
    {
        Bstr id;
        DATE date = 0;
        LONG timestamp = 0;
        EXPECT_EQ(S_OK, Res()->GetCredit(id.put(), &date, &timestamp, &s));
        EXPECT_EQ(id.str(), L"G-1");
        EXPECT_EQ(date, 45000.0);
        EXPECT_EQ(timestamp, 1700000001);
        EXPECT_EQ(S_OK, Res()->GetInvoice(id.put(), &date, &timestamp, &s));
        EXPECT_EQ(id.str(), L"R-1");
        EXPECT_EQ(date, 45001.0);
        EXPECT_EQ(timestamp, 1700000002);
        LONG level = 0;
        double amount = 0;
        Bstr text;
        EXPECT_EQ(S_OK, Res()->GetReminder(id.put(), &date, &timestamp, &level, text.put(), &amount, &s));
        EXPECT_EQ(id.str(), L"M-1");
        EXPECT_EQ(date, 45002.0);
        EXPECT_EQ(timestamp, 1700000003);
        EXPECT_EQ(level, 2);
        EXPECT_EQ(text.str(), L"Zweite Mahnung");
        EXPECT_NEAR(amount, 5.0, 1e-6);
    }
    {
        TiersModeType mode;
        Bstr vat;
        double prepaid = 0;
        EXPECT_EQ(S_OK, Res()->GetTiers(&mode, vat.put(), &prepaid, &s));
        EXPECT_EQ(mode, enTiersPayant);
        EXPECT_EQ(vat.str(), L"CHE-123.456.788 TVA");  // formatted for the invoice's language
        EXPECT_NEAR(prepaid, 12.5, 1e-6);
    }
    {
        Bstr apid, acid;
        DATE begin, end, week13;
        CantonType canton;
        TreatmentType type;
        TreatmentReasonType reason;
        EXPECT_EQ(S_OK, Res()->GetTreatment(apid.put(), acid.put(), &begin, &end, &canton, &type, &reason, &week13, &s));
        EXPECT_EQ(apid.str(), L"AP-1");
        EXPECT_EQ(acid.str(), L"AC-1");
        EXPECT_EQ(begin, 44986.0);
        EXPECT_EQ(end, 44995.0);
        EXPECT_EQ(canton, enBE);
        EXPECT_EQ(type, enStationary);
        EXPECT_EQ(reason, enMaternity);
        EXPECT_EQ(week13, 44900.0);
    }
    {
        TreatmentType type;
        DATE hospitalization;
        LONG days;
        HospitalizationType htype;
        HospitalizationMode mode;
        HospitalizationClass hclass;
        Bstr section;
        YesNoType loading;
        EXPECT_EQ(S_OK, Res()->GetXtraHospital(&type, &hospitalization, &days, &htype, &mode, &hclass, section.put(),
                                               &loading, &s));
        EXPECT_EQ(type, enStationary);
        EXPECT_EQ(hospitalization, 44986.0);
        EXPECT_EQ(days, 9);
        EXPECT_EQ(htype, enEmergency);
        EXPECT_EQ(mode, enIndicated);
        EXPECT_EQ(hclass, enPrivate);
        EXPECT_EQ(section.str(), L"M100");
        EXPECT_EQ(loading, enNo);
    }
    {
        LawType law;
        DATE caseDate;
        Bstr caseId, insuredId;
        EXPECT_EQ(S_OK, Res()->GetLaw(&law, &caseDate, caseId.put(), insuredId.put(), &s));
        EXPECT_EQ(law, enUVG);
        EXPECT_EQ(caseDate, 44980.0);
        EXPECT_EQ(caseId.str(), L"Fall-7");
        EXPECT_EQ(insuredId.str(), L"V-8");
        Bstr cardId, validationId, server;
        DATE expiry, validation;
        EXPECT_EQ(S_OK, Res()->GetCard(cardId.put(), &expiry, &validation, validationId.put(), server.put(), &s));
        EXPECT_EQ(cardId.str(), L"80756000080000000001");
        EXPECT_EQ(expiry, 46000.0);
        EXPECT_EQ(validation, 44990.0);
        EXPECT_EQ(validationId.str(), L"VAL-1");
        EXPECT_EQ(server.str(), L"srv");
    }
    // Parties.
    const AddressView praxis{enAddressCompany, L"Praxis AG", L"Empfang", L"Bahnhofplatz 2", L"3000", L"Bern", L"CH"};
    // The second name field has two uses: the given name for a person, the department for a
    // company, as in the record above.
    const AddressView anna{enAddressPerson, L"Muster", L"Anna", L"Hauptstrasse 1", L"8000", L"Zürich", L"CH"};
    {
        Bstr ean, zsr, nif, specialty;
        ComPtr<IAddress> a;
        EXPECT_EQ(S_OK, Res()->GetBiller(ean.put(), zsr.put(), nif.put(), specialty.put(), a.put(), &s));
        EXPECT_EQ(ean.str(), kGln);
        EXPECT_EQ(zsr.str(), L"A123456");
        EXPECT_EQ(nif.str(), L"1234");
        EXPECT_EQ(specialty.str(), L"Chirurgie");
        EXPECT_EQ(View(a.get()), praxis);
        EXPECT_EQ(S_OK, Res()->GetProvider(ean.put(), zsr.put(), nif.put(), specialty.put(), a.put(), &s));
        EXPECT_EQ(ean.str(), kGln);
        EXPECT_EQ(View(a.get()), praxis);
        EXPECT_EQ(S_OK, Res()->GetReferrer(ean.put(), zsr.put(), nif.put(), specialty.put(), a.put(), &s));
        EXPECT_EQ(zsr.str(), L"Z999999");
        EXPECT_EQ(nif.str(), L"77");
        EXPECT_EQ(specialty.str(), L"Innere");
        EXPECT_EQ(View(a.get()), praxis);
        EXPECT_EQ(S_OK, Res()->GetInsurance(ean.put(), a.put(), &s));
        EXPECT_EQ(ean.str(), L"7601003000115");
        EXPECT_EQ(View(a.get()).name1, L"Kasse");
        EXPECT_EQ(S_OK, Res()->GetDebitor(ean.put(), a.put(), &s));
        EXPECT_EQ(ean.str(), kGln);
        EXPECT_EQ(View(a.get()), anna);
        EXPECT_EQ(S_OK, Res()->GetGuarantor(a.put(), &s));
        EXPECT_EQ(View(a.get()), anna);
        Bstr reg;
        EXPECT_EQ(S_OK, Res()->GetEmployer(ean.put(), reg.put(), a.put(), &s));
        EXPECT_EQ(ean.str(), L"7601000000027");
        EXPECT_EQ(reg.str(), L"REG-1");
        EXPECT_EQ(View(a.get()).name1, L"Fabrik");

        SexType sex;
        DATE birth;
        Bstr ssn;
        EXPECT_EQ(S_OK, Res()->GetPatient(&sex, &birth, ssn.put(), a.put(), &s));
        EXPECT_EQ(sex, enFemale);
        EXPECT_EQ(birth, 22496.0);
        // The number was set as 13 bare digits and is read back grouped 3-4-4-2: 7561234567897
        // becomes 756.1234.5678.97. The insured person's number below gets the same form.
        EXPECT_EQ(ssn.str(), L"756.1234.5678.97");
        EXPECT_EQ(View(a.get()), anna);
        EXPECT_EQ(S_OK, Res()->GetInsured(&sex, &birth, ssn.put(), a.put(), &s));
        EXPECT_EQ(sex, enMale);
        EXPECT_EQ(birth, 22497.0);
        EXPECT_EQ(ssn.str(), L"756.1234.5678.97");
        EXPECT_EQ(View(a.get()).name2, L"Hans");
    }
    // The QR bill with the default bank the slip method filled in.
    {
        // Starts as a type other than the one expected, so the comparison passes only if
        // GetEsrType has written its answer.
        EsrType type = en9to16or27;
        EXPECT_EQ(S_OK, Res()->GetEsrType(&type, &s));
        EXPECT_EQ(type, enEsrQR);
        Bstr iban, reference, note;
        ComPtr<IAddress> bank, cred;
        LONG period = 0;
        EXPECT_EQ(S_OK, Res()->GetEsrQR(&type, iban.put(), reference.put(), note.put(), bank.put(), cred.put(), &period,
                                        &s));
        EXPECT_EQ(s, VARIANT_TRUE);
        EXPECT_EQ(type, enEsrQR);
        EXPECT_EQ(iban.str(), kQrIban);
        EXPECT_EQ(reference.str(), kReference27);
        EXPECT_EQ(note.str(), L"Danke");
        EXPECT_EQ(period, 30);
        // SetEsrQR was given no bank address, yet one is read back. Do not expect this of the
        // other slips: after SetEsr with a null bank the slip test gets a null address.
        EXPECT_EQ(View(bank.get()).name1, L"Bankname");
        EXPECT_EQ(View(cred.get()).name2, L"Buchhaltung");
    }
    // Lists.
    {
        GrouperRecordType gtype;
        BfSRecordType btype;
        LONG number = 0;
        Bstr name;
        EXPECT_EQ(S_OK, Res()->GetFirstGrouperRecord(&gtype, &number, name.put(), &s));
        EXPECT_EQ(gtype, enGrouperProviderType);
        EXPECT_EQ(number, 3);
        EXPECT_EQ(name.str(), L"Spital");
        EXPECT_EQ(S_OK, Res()->GetFirstBfSRecord(&btype, &number, name.put(), &s));
        EXPECT_EQ(btype, enBfSAdmissionType);
        EXPECT_EQ(number, 4);
        EXPECT_EQ(name.str(), L"Notfall");

        Bstr tariff, code, acid;
        DATE begin, end;
        EXPECT_EQ(S_OK, Res()->GetFirstCaseDetail(tariff.put(), code.put(), &begin, &end, acid.put(), &s));
        EXPECT_EQ(tariff.str(), L"007");
        EXPECT_EQ(code.str(), L"C1");
        // The dates of a case detail are compared with a tolerance, unlike the treatment dates
        // above. 1e-5 of a day is 0.864 seconds, so the difference allowed is less than a second.
        EXPECT_NEAR(begin, 44986.0, 1e-5);
        EXPECT_NEAR(end, 44990.0, 1e-5);
        EXPECT_EQ(acid.str(), L"AC-2");

        DiagnosisType dtype;
        Bstr text;
        EXPECT_EQ(S_OK, Res()->GetFirstDiagnosis(&dtype, code.put(), text.put(), &s));
        EXPECT_EQ(dtype, enDiagnosisICD);
        EXPECT_EQ(code.str(), L"J45");
        EXPECT_EQ(text.str(), L"Asthma");

        Bstr token, value;
        EXPECT_EQ(S_OK, Res()->GetFirstInstruction(token.put(), value.put(), &s));
        EXPECT_EQ(token.str(), L"token");
        EXPECT_EQ(value.str(), L"value");
    }
    {
        Document d = FirstDocument();
        EXPECT_EQ(d.hr, S_OK);
        EXPECT_EQ(d.isUrl, enNo);
        EXPECT_EQ(d.source, rechnova::sys::FromUtf8(m_workDir) + L"befund.pdf");  // the staged copy
        EXPECT_EQ(d.title, L"Befund");
        EXPECT_EQ(d.mime, L"application/pdf");
        d = FirstDocument(false);
        EXPECT_EQ(d.hr, S_OK);
        EXPECT_EQ(d.isUrl, enYes);
        EXPECT_EQ(d.source, L"https://example.org/report.pdf");
        EXPECT_EQ(d.title, L"Bericht");
        // The third step finds the list of two exhausted. This is an ordinary end and not an
        // error, so the abort text checked below must still be empty.
        EXPECT_EQ(FirstDocument(false).hr, S_FALSE);
    }
    EXPECT_EQ(Abort(), L"");
}

// ------------------------------------------------------------------ parts never set

TEST_F(ResultTest, PartsNeverSetAnswerOneWithoutAbortText) {
    // The status starts as true, so that a getter which returned S_FALSE without writing the
    // status would be caught.
    VARIANT_BOOL s = VARIANT_TRUE;
    Bstr t1, t2, t3, t4, t5, t6;
    ComPtr<IAddress> a1, a2;
    // The values 7 stand for "not written". When the checks further down find 0, the getter must
    // have stored it; with variables that began at 0 they would prove nothing.
    LONG l1 = 7, l2 = 7;
    double d1 = 7, d2 = 7, d3 = 7, d4 = 7, d5 = 7, d6 = 7;
    DATE date1 = 7, date2 = 7, date3 = 7;

    // Pairs a getter's name, which SCOPED_TRACE prints on failure, with a call that has its
    // arguments bound. Getters with quite different parameter lists can so run through one loop.
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    LanguageType lang;
    RoleType role;
    PlaceType place;
    YesNoType yn1, yn2;
    TiersModeType tiers;
    CantonType canton;
    TreatmentType treatment;
    TreatmentReasonType reason;
    HospitalizationType htype;
    HospitalizationMode hmode;
    HospitalizationClass hclass;
    LawType law;
    // This one needs a start value, because GetEsrType leaves the variable alone when no slip is
    // set and logs what it finds there.
    EsrType esrType = en9to16or27;
    // The calls share their out variables by reference, so a value seen after one call may stem
    // from an earlier one. The loop therefore checks only the return code, the status and the
    // abort text; the values are checked afterwards, straight after a call of their own.
    const std::vector<Case> cases = {
        {"GetRequest", [&] { return Res()->GetRequest(&lang, &role, &place, t1.put(), &yn1, &yn2, t2.put(), &s); }},
        {"GetTransport",
         [&] { return Res()->GetTransport(t1.put(), t2.put(), t3.put(), t4.put(), t5.put(), t6.put(), &s); }},
        {"GetPackage", [&] { return Res()->GetPackage(t1.put(), &l1, &l2, t2.put(), &s); }},
        {"GetCredit", [&] { return Res()->GetCredit(t1.put(), &date1, &l1, &s); }},
        {"GetInvoice", [&] { return Res()->GetInvoice(t1.put(), &date1, &l1, &s); }},
        {"GetReminder", [&] { return Res()->GetReminder(t1.put(), &date1, &l1, &l2, t2.put(), &d1, &s); }},
        {"GetTiers", [&] { return Res()->GetTiers(&tiers, t1.put(), &d1, &s); }},
        {"GetTreatment",
         [&] {
             return Res()->GetTreatment(t1.put(), t2.put(), &date1, &date2, &canton, &treatment, &reason, &date3, &s);
         }},
        {"GetXtraHospital",
         [&] {
             return Res()->GetXtraHospital(&treatment, &date1, &l1, &htype, &hmode, &hclass, t1.put(), &yn1, &s);
         }},
        {"GetLaw", [&] { return Res()->GetLaw(&law, &date1, t1.put(), t2.put(), &s); }},
        {"GetCard", [&] { return Res()->GetCard(t1.put(), &date1, &date2, t2.put(), t3.put(), &s); }},
        {"GetEsrType", [&] { return Res()->GetEsrType(&esrType, &s); }},
        {"GetEsr",
         [&] { return Res()->GetEsr(&esrType, t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s); }},
        {"GetEsrRed",
         [&] { return Res()->GetEsrRed(t1.put(), t2.put(), t3.put(), t4.put(), a1.put(), a2.put(), &l1, &s); }},
        {"GetEsrQR",
         [&] { return Res()->GetEsrQR(&esrType, t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s); }},
        {"GetEsrRedQR", [&] { return Res()->GetEsrRedQR(t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s); }},
        {"GetFirstVat", [&] { return Res()->GetFirstVat(&d1, &d2, &s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case: the previous getter has left it false, and the check below
        // would pass without the current one writing anything.
        s = VARIANT_TRUE;
        EXPECT_EQ(c.call(), S_FALSE);
        EXPECT_EQ(s, VARIANT_FALSE);
        EXPECT_EQ(Abort(), L"");
    }

    // The answers' values: defaults of the data block, empty texts, null addresses.
    EXPECT_EQ(Res()->GetRequest(&lang, &role, &place, t1.put(), &yn1, &yn2, t2.put(), &s), S_FALSE);
    // -1 is what an enum holds while no setter has filled it. The same value turns up for the
    // patient's sex below and for the diagnosis type and the side past the end of their lists.
    EXPECT_EQ(role, -1);
    // An S_FALSE answer still hands out a text, empty but not null. This differs from the refused
    // calls in the later tests, where the text pointer stays null.
    EXPECT_FALSE(t1.null());
    EXPECT_EQ(t1.str(), L"");
    esrType = en9to16or27plus;
    EXPECT_EQ(Res()->GetEsrType(&esrType, &s), S_FALSE);
    EXPECT_EQ(esrType, en9to16or27plus);  // left as the caller passed it
    EXPECT_EQ(Res()->GetEsr(&esrType, t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s), S_FALSE);
    // Unlike GetEsrType, the slip getters write a type even when they have no slip: GetEsr gives
    // enRedPayinSlip here and GetEsrQR gives enEsrQR below. A caller must go by the return code
    // and not read the type as the invoice's slip.
    EXPECT_EQ(esrType, enRedPayinSlip);
    EXPECT_FALSE(a1 || a2);
    EXPECT_EQ(l1, 0);
    EXPECT_EQ(Res()->GetEsrQR(&esrType, t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s), S_FALSE);
    EXPECT_EQ(esrType, enEsrQR);
    EXPECT_EQ(Res()->GetFirstVat(&d1, &d2, &s), S_FALSE);
    EXPECT_EQ(d1, 0.0);
    EXPECT_EQ(d2, 0.0);

    // Always present: processing, balance (all zero), and every party (null address).
    EXPECT_EQ(Res()->GetProcessing(&yn1, &yn2, t1.put(), &s), S_OK);
    EXPECT_EQ(Res()->GetBalance(&d1, &d2, &d3, &d4, &d5, &d6, &s), S_OK);
    for (double d : {d1, d2, d3, d4, d5, d6}) EXPECT_EQ(d, 0.0);
    // For parties S_OK does not mean that one was set. A caller who wants to know whether there is
    // a biller, a patient or a guarantor has to test the address for null.
    EXPECT_EQ(Res()->GetBiller(t1.put(), t2.put(), t3.put(), t4.put(), a1.put(), &s), S_OK);
    EXPECT_EQ(s, VARIANT_TRUE);
    EXPECT_FALSE(a1);
    EXPECT_EQ(t1.str(), L"");
    SexType sex;
    EXPECT_EQ(Res()->GetPatient(&sex, &date1, t1.put(), a1.put(), &s), S_OK);
    EXPECT_EQ(sex, -1);
    EXPECT_FALSE(a1);
    EXPECT_EQ(Res()->GetGuarantor(a1.put(), &s), S_OK);
    EXPECT_FALSE(a1);
}

TEST_F(ResultTest, ListPairsPastTheirEndAnswerOneAndKeepDoingSo) {
    // Grouper and BfS records sit in slots chosen by their type, so lists with gaps can be made by
    // filling only some of them. Diagnoses, by contrast, are simply appended.
    VARIANT_BOOL s = VARIANT_TRUE, ok;
    // Only the discharge grouper slot, and BfS slots 1 and 4.
    ASSERT_EQ(S_OK, R().AddGrouperRecord(enGrouperDischargeType, 5, Arg(L"heim"), &ok));
    ASSERT_EQ(S_OK, R().AddBfSRecord(enBfSResidenceBeforeAdmission, 1, Arg(L"a"), &ok));
    ASSERT_EQ(S_OK, R().AddBfSRecord(enBfSResidenceAfterDischarge, 4, Arg(L"d"), &ok));
    ASSERT_EQ(S_OK, R().AddDiagnosis(enDiagnosisFreeText, Arg(L"X"), Arg(L"Text"), &ok));

    GrouperRecordType gtype;
    LONG number = -5;
    Bstr name;
    // The first call skips the empty slots before the one filled and returns the discharge entry,
    // with its own type, as the first record.
    EXPECT_EQ(S_OK, Res()->GetFirstGrouperRecord(&gtype, &number, name.put(), &s));
    EXPECT_EQ(gtype, enGrouperDischargeType);
    EXPECT_EQ(number, 5);
    // Repeated to show that the end is stable: a further call neither wraps round to the first
    // record nor returns the last one again. The out values are overwritten with defaults each
    // time, so the 5 read above does not linger.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(S_FALSE, Res()->GetNextGrouperRecord(&gtype, &number, name.put(), &s));
        EXPECT_EQ(gtype, 1);
        EXPECT_EQ(number, 0);
        EXPECT_EQ(name.str(), L"");
    }

    BfSRecordType btype;
    std::vector<int> types;
    // Slots 2 and 3 are empty. The first call returns type 1, the next goes straight to type 4 and
    // the third ends the loop. A type is collected only after S_OK, so what the end itself writes
    // does not get into the vector.
    for (HRESULT hr = Res()->GetFirstBfSRecord(&btype, &number, name.put(), &s); hr == S_OK;
         hr = Res()->GetNextBfSRecord(&btype, &number, name.put(), &s))
        types.push_back(btype);
    EXPECT_EQ(types, (std::vector<int>{1, 4}));

    DiagnosisType dtype;
    Bstr code, text;
    EXPECT_EQ(S_OK, Res()->GetFirstDiagnosis(&dtype, code.put(), text.put(), &s));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(S_FALSE, Res()->GetNextDiagnosis(&dtype, code.put(), text.put(), &s));
        EXPECT_EQ(s, VARIANT_FALSE);
        EXPECT_EQ(dtype, -1);
        EXPECT_EQ(code.str(), L"");
        EXPECT_EQ(Abort(), L"");
    }
    // A first call starts over; an entry added meanwhile is seen when the cursor reaches it.
    ASSERT_EQ(S_OK, R().AddDiagnosis(enDiagnosisICD, Arg(L"J45"), Arg(L""), &ok));
    // The list now holds X and J45. The first call returns X, the next J45, although the cursor
    // had already run past the end before J45 was added.
    EXPECT_EQ(S_OK, Res()->GetFirstDiagnosis(&dtype, code.put(), text.put(), &s));
    EXPECT_EQ(S_OK, Res()->GetNextDiagnosis(&dtype, code.put(), text.put(), &s));
    EXPECT_EQ(code.str(), L"J45");

    Bstr token, value, tariff, acid;
    DATE begin = 9, end = 9;
    EXPECT_EQ(S_FALSE, Res()->GetFirstInstruction(token.put(), value.put(), &s));
    // A next call with no first call before it is allowed. On an empty list it answers like the
    // end of a walk and sets both dates, which began as 9, to 0.
    EXPECT_EQ(S_FALSE, Res()->GetNextCaseDetail(tariff.put(), code.put(), &begin, &end, acid.put(), &s));
    EXPECT_EQ(begin, 0.0);
    EXPECT_EQ(end, 0.0);
    EXPECT_EQ(FirstDocument().hr, S_FALSE);
    EXPECT_EQ(FirstDocument().isUrl, enYes);
}

// ------------------------------------------------------------------ address objects

TEST_F(ResultTest, EachPartyCallHandsOutANewAddressOwnedByTheCaller) {
    // Covers ownership: the getters create an address for each call, the caller releases it, and
    // the invoice keeps its own data in the request's record.
    VARIANT_BOOL s, ok;
    ASSERT_EQ(S_OK, R().SetPatient(enFemale, 22496.0, Arg(nullptr), Person(L"Muster", L"Anna", L"8000", L"Zürich").get(),
                                   &ok));
    SexType sex;
    DATE birth;
    Bstr ssn;
    ComPtr<IAddress> first, second;
    ASSERT_EQ(S_OK, Res()->GetPatient(&sex, &birth, ssn.put(), first.put(), &s));
    ASSERT_EQ(S_OK, Res()->GetPatient(&sex, &birth, ssn.put(), second.put(), &s));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(View(first.get()), View(second.get()));

    // Changing a handed-out object changes nothing in the invoice; releasing one leaves the other usable.
    first->SetPerson(Arg(L"Anders"), Arg(L"Eva"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);
    // Reads the record directly instead of through another getter, so that the check rests on the
    // stored data itself.
    EXPECT_EQ(R().patient.address.bstrFamilyname.str(), L"Muster");
    first.reset();
    EXPECT_EQ(View(second.get()).name1, L"Muster");

    // The replay line shows the handed-out object's pointer.
    ComPtr<IAddress> third;
    ASSERT_EQ(S_OK, Res()->GetPatient(&sex, &birth, ssn.put(), third.put(), &s));
    // Three GetPatient calls have been made so far, so three lines are expected. The address is
    // the fourth out value, after sex, birth date and insurance number, and is logged as a
    // pointer; the sex is logged as its number, 1 for enFemale.
    const std::vector<LogEntry> lines = Replays("GetPatient");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.back().at("argv4"), Hex(third.get()));
    EXPECT_EQ(lines.back().at("argv1"), "1");
}

// An invoice has one slip at a time: each setter replaces the slip before it, and just the getter
// of the matching kind answers S_OK. The test goes through four kinds in a row on the same request
// to show that nothing of the previous one is left.
TEST_F(ResultTest, SlipGettersFollowTheSlipThatIsSet) {
    VARIANT_BOOL s, ok;
    struct Answers {
        EsrType type;
        HRESULT esr, red, qr, redQr;
    };
    // Asks all five slip getters and keeps their return codes side by side, so that each step
    // below can check both the getter that answers and those that must not. The addresses handed
    // out are released when the lambda returns.
    auto ask = [&]() {
        Answers a{};
        a.type = static_cast<EsrType>(-9);
        Bstr t1, t2, t3, t4;
        ComPtr<IAddress> b, c;
        LONG period;
        EsrType type;
        EXPECT_EQ(S_OK, Res()->GetEsrType(&a.type, &s));
        a.esr = Res()->GetEsr(&type, t1.put(), t2.put(), t3.put(), b.put(), c.put(), &period, &s);
        a.red = Res()->GetEsrRed(t1.put(), t2.put(), t3.put(), t4.put(), b.put(), c.put(), &period, &s);
        a.qr = Res()->GetEsrQR(&type, t1.put(), t2.put(), t3.put(), b.put(), c.put(), &period, &s);
        // Without a QR slip the type falls back to enEsrQR. With one, the type may also be
        // enEsrQRplus, so the fallback is checked only for the other answers.
        if (a.qr != S_OK) {
            EXPECT_EQ(type, enEsrQR);
        }
        a.redQr = Res()->GetEsrRedQR(t1.put(), t2.put(), t3.put(), b.put(), c.put(), &period, &s);
        return a;
    };

    ASSERT_EQ(S_OK, R().SetEsrRedQR(Arg(L"CH9300762011623852957"), Arg(L"r"), Arg(L"Rechnung 1"), nullptr, nullptr, 30,
                                    &ok));
    Answers a = ask();
    EXPECT_EQ(a.type, enRedPayinSlipQR);
    // The red QR slip is a kind of its own: neither the getter for the red slip nor the one for
    // the QR bill returns it.
    EXPECT_EQ(a.esr, S_FALSE);
    EXPECT_EQ(a.red, S_FALSE);
    EXPECT_EQ(a.qr, S_FALSE);
    EXPECT_EQ(a.redQr, S_OK);

    ASSERT_EQ(S_OK, R().SetEsrQR(enEsrQRplus, Arg(kQrIban), Arg(kReference27), Arg(L""), nullptr, nullptr, 30, &ok));
    a = ask();
    // The exact variant is kept, not just the kind: GetEsrType returns the "plus" type that was
    // set, although GetEsrQR serves both variants.
    EXPECT_EQ(a.type, enEsrQRplus);
    EXPECT_EQ(a.qr, S_OK);
    EXPECT_EQ(a.redQr, S_FALSE);

    ASSERT_EQ(S_OK, R().SetEsrRed(Arg(L"010123456"), Arg(L""), Arg(L"123"), Arg(L"Bem"), nullptr, nullptr, 30, &ok));
    a = ask();
    EXPECT_EQ(a.type, enRedPayinSlip);
    EXPECT_EQ(a.red, S_OK);
    EXPECT_EQ(a.esr, S_FALSE);
    EXPECT_EQ(a.qr, S_FALSE);

    ComPtr<IAddress> creditor = Company(L"Praxis AG", L"");
    ASSERT_EQ(S_OK, R().SetEsr(en9to16or27plus, Arg(L"010001628"), Arg(L"3139471430009343"), Arg(L"01-162-8"), nullptr,
                               creditor.get(), 45, &ok));
    a = ask();
    EXPECT_EQ(a.type, en9to16or27plus);
    EXPECT_EQ(a.esr, S_OK);
    EXPECT_EQ(a.red, S_FALSE);
    // Without a bank address the bank comes back null, the creditor as set.
    EsrType type;
    Bstr participant, reference, account;
    ComPtr<IAddress> bank, cred;
    LONG period = 0;
    EXPECT_EQ(S_OK, Res()->GetEsr(&type, participant.put(), reference.put(), account.put(), bank.put(), cred.put(),
                                  &period, &s));
    EXPECT_EQ(participant.str(), L"010001628");
    EXPECT_EQ(reference.str(), L"3139471430009343");
    EXPECT_EQ(account.str(), L"01-162-8");
    EXPECT_EQ(period, 45);
    EXPECT_FALSE(bank);
    EXPECT_EQ(View(cred.get()).name1, L"Praxis AG");
}

// GetCard has no parameter for whose card is wanted. It counts its calls instead: odd ones read
// the patient's card, even ones the insured's, so a caller needs two calls in a row to see both.
TEST_F(ResultTest, CardsAlternateBetweenPatientAndInsured) {
    VARIANT_BOOL s, ok;
    // Returns the result code and the card number as one text: "0:abc" is S_OK with the card abc,
    // "1:" is S_FALSE with an empty number. Each use advances the counter, also when the answer is
    // S_FALSE, so adding or removing a call shifts all the later expectations.
    auto card = [&]() {
        Bstr id, vid, server;
        DATE e, v;
        const HRESULT hr = Res()->GetCard(id.put(), &e, &v, vid.put(), server.put(), &s);
        return std::to_string(hr) + ":" + U(id.str());
    };
    // Only the insured's card: odd calls read the empty patient card.
    ASSERT_EQ(S_OK, R().SetCard(Arg(L"Insured: ABC"), 0, 0, Arg(nullptr), Arg(nullptr), &ok));
    EXPECT_EQ(card(), "1:");
    // The "Insured: " prefix in the card number is what sent the card to the insured person. It is
    // not read back, and the rest comes back in lower case: "Insured: ABC" gives "abc", whereas
    // the patient's P-1 below keeps its capital.
    EXPECT_EQ(card(), "0:abc");
    EXPECT_EQ(card(), "1:");
    // Both cards: the counter goes on, so the next (fourth) call reads the insured card.
    ASSERT_EQ(S_OK, R().SetCard(Arg(L"P-1"), 0, 0, Arg(nullptr), Arg(nullptr), &ok));
    EXPECT_EQ(card(), "0:abc");
    // The fifth call is odd and finds the patient's card, which was empty in calls one and three.
    // The sixth returns to the insured's.
    EXPECT_EQ(card(), "0:P-1");
    EXPECT_EQ(card(), "0:abc");
}

// A timestamp of 0 means "not given". For the invoice and the reminder the getter puts the
// request's own timestamp in its place; for the credit it returns the 0.
TEST_F(ResultTest, InvoiceAndReminderWithoutTimestampReportTheRequestTimestamp) {
    VARIANT_BOOL s, ok;
    Bstr id, text;
    DATE date;
    LONG timestamp = -1, level;
    double amount;
    ASSERT_EQ(S_OK, R().SetCredit(Arg(L"G"), 0, 0, &ok));
    ASSERT_EQ(S_OK, R().SetInvoice(Arg(L"R"), 45000.0, 0, &ok));
    const LONG requestTimestamp = R().GetRequestTimestamp();
    // Needed for the comparison to mean something: with a request timestamp of 0, a substituted
    // value could not be told from a stored one.
    ASSERT_GT(requestTimestamp, 0);
    EXPECT_EQ(S_OK, Res()->GetInvoice(id.put(), &date, &timestamp, &s));
    EXPECT_EQ(timestamp, requestTimestamp);
    EXPECT_EQ(R().invoice.lRequestInvoiceTimestamp, 0);  // the stored value stays 0
    EXPECT_EQ(S_OK, Res()->GetCredit(id.put(), &date, &timestamp, &s));
    EXPECT_EQ(timestamp, 0);  // no substitution for the credit
    ASSERT_EQ(S_OK, R().SetReminder(Arg(L"M"), 45000.0, 0, 1, Arg(L""), 0, &ok));
    EXPECT_EQ(S_OK, Res()->GetReminder(id.put(), &date, &timestamp, &level, text.put(), &amount, &s));
    EXPECT_EQ(timestamp, R().GetRequestTimestamp());
}

// ------------------------------------------------------------------ amounts

TEST_F(ResultTest, BalanceAndVatLines) {
    VARIANT_BOOL s, ok;
    // The last figure is the VAT and equals the sum of the lines added below: 0.0 + 1.3 + 6.4 =
    // 7.7. A line holds the rate, the VAT and the amount, as in 0.026 × 50.0 = 1.3, while the
    // getters return the VAT before the rate.
    R().balance = BalanceRecord{100.05, 80.0, 10.0, 5.0, 95.05, 7.7};
    R().vatRateList.Add({0.0, 0.0, 20.0});
    R().vatRateList.Add({0.026, 1.3, 50.0});
    R().vatRateList.Add({0.081, 6.4, 79.0});

    double v[6];
    // Without a VAT number the VAT amount is 0.0 while the lines stay listed.
    EXPECT_EQ(S_OK, Res()->GetBalance(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &s));
    EXPECT_EQ(std::vector<double>(v, v + 6), (std::vector<double>{100.05, 80.0, 10.0, 5.0, 95.05, 0.0}));
    ASSERT_EQ(S_OK, R().SetTiers(enTiersGarant, Arg(L"CHE-123.456.788"), 0, &ok));
    // Stored afresh, so that the second read does not depend on what the first read or SetTiers
    // may have left in the field.
    R().balance.dAmountVat = 7.7;
    EXPECT_EQ(S_OK, Res()->GetBalance(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &s));
    EXPECT_EQ(v[5], 7.7);

    // The cursor starts at 0: a first GetNextVat reads the second line.
    double vat = -1, rate = -1;
    EXPECT_EQ(S_OK, Res()->GetNextVat(&vat, &rate, &s));
    EXPECT_EQ(rate, 0.026);
    EXPECT_EQ(vat, 1.3);
    EXPECT_EQ(S_OK, Res()->GetNextVat(&vat, &rate, &s));
    EXPECT_EQ(rate, 0.081);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(S_FALSE, Res()->GetNextVat(&vat, &rate, &s));
        EXPECT_EQ(vat, 0.0);
        EXPECT_EQ(rate, 0.0);
    }
    // Back at the first line, whose rate and VAT are both 0.0. These are the very values the end
    // of the list writes, so here only S_OK tells a real line from the end.
    EXPECT_EQ(S_OK, Res()->GetFirstVat(&vat, &rate, &s));
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(vat, 0.0);
}

// ------------------------------------------------------------------ services

ServiceRecord Service(const wchar_t* tariff, const wchar_t* code, LONG id, double amount, DATE begin, DATE end) {
    // Builds a service with the few fields these tests look at. Some values are chosen to stand
    // out: the quantity is negative and must be read back unchanged, and the service is not
    // obligatory, whereas the end of the list reports enYes. An end date of 0 means that none was
    // given.
    ServiceRecord s;
    s.bstrTariffType = CBstr(tariff);
    s.bstrCode = CBstr(code);
    s.lID = s.lListIndex = id;
    s.dQuantity = -2;
    s.dAmount = amount;
    s.dDateBegin = begin;
    s.dDateEnd = end;
    s.eIsObligatory = enObligationNo;
    return s;
}

// First/next runs through several lists as if they were one. The lists follow each other in a
// fixed order, and within a list the services keep the order in which they were added.
TEST_F(ResultTest, ServicesAreReadListByList) {
    VARIANT_BOOL s;
    // Stored in any order: two laboratory services, a drug, a DRG and an other-tariff service.
    R().serviceLists[kServiceListOther].Add(Service(L"999", L"other", 0, 1, 44000, 0));
    R().serviceLists[kServiceListLab].Add(Service(L"317", L"lab-1", 0, 12.344, 44000, 44001));
    R().serviceLists[kServiceListDrug].Add(Service(L"402", L"drug", 0, 1, 44000, 0));
    R().serviceLists[kServiceListLab].Add(Service(L"317", L"lab-2", 1, 1, 44000, 0));
    R().serviceLists[kServiceListDrg].Add(Service(L"10", L"drg", 0, 1, 44000, 0));

    std::vector<std::wstring> codes;
    Bstr tariff, code, ref, provider, responsible, text, remark, section;
    double quantity, unit, unitFactor, external, amount, vat;
    LONG session, attributes, id;
    DATE begin, end;
    YesNoType obligatory, ignore;
    // Both getters take the same 21 values and the status. The out variables are shared by all
    // calls, so each expectation must be checked before the next call overwrites them.
    auto call = [&](bool first) {
        return first ? Res()->GetFirstService(tariff.put(), code.put(), ref.put(), &quantity, &session, &begin, &end,
                                              provider.put(), responsible.put(), text.put(), &unit, &unitFactor,
                                              &external, &amount, &vat, &obligatory, remark.put(), section.put(),
                                              &ignore, &attributes, &id, &s)
                     : Res()->GetNextService(tariff.put(), code.put(), ref.put(), &quantity, &session, &begin, &end,
                                             provider.put(), responsible.put(), text.put(), &unit, &unitFactor,
                                             &external, &amount, &vat, &obligatory, remark.put(), section.put(),
                                             &ignore, &attributes, &id, &s);
    };
    // Expected order: drg, lab-1, lab-2, drug, other. The DRG service was added last and still
    // comes first, so the order does not depend on when a service was stored.
    ASSERT_EQ(S_OK, call(true));
    EXPECT_EQ(code.str(), L"drg");
    ASSERT_EQ(S_OK, call(false));
    EXPECT_EQ(code.str(), L"lab-1");
    const LogEntry line = Replays("GetNextService").at(0);
    // The status is not counted among the 21 logged values. By position, 2 is the code, 14 the
    // amount, 16 the obligation (0 for enNo) and 21 the ID.
    EXPECT_EQ(line.at("argn"), "21");
    EXPECT_EQ(line.at("argv2"), "lab-1");
    // Only the first five characters are compared, as the log may write more decimals. Since
    // 12.344 starts the same way, it is the check of `amount` below that proves the rounding: the
    // difference of 0.004 is far above its tolerance.
    EXPECT_EQ(line.at("argv14").substr(0, 5), "12.34");
    EXPECT_EQ(line.at("argv16"), "0");
    EXPECT_EQ(line.at("argv21"), "0");
    EXPECT_NEAR(amount, 12.34, 1e-6);  // rounded to the cent
    EXPECT_EQ(end, 44001.0);
    EXPECT_EQ(quantity, -2.0);
    EXPECT_EQ(obligatory, enNo);
    ASSERT_EQ(S_OK, call(false));
    EXPECT_EQ(code.str(), L"lab-2");
    EXPECT_EQ(end, 44000.0);  // no end date: the begin date
    // IDs count within one list. lab-1 and the DRG service both have 0, so an ID identifies a
    // service only together with its list.
    EXPECT_EQ(id, 1);
    ASSERT_EQ(S_OK, call(false));
    EXPECT_EQ(code.str(), L"drug");
    ASSERT_EQ(S_OK, call(false));
    EXPECT_EQ(code.str(), L"other");
    // Past the end the numbers take neutral defaults: the factors are 1.0, not 0, and the session
    // and the ID are -1, which no service in this test uses.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(S_FALSE, call(false));
        EXPECT_EQ(tariff.str(), L"");
        EXPECT_EQ(session, -1);
        EXPECT_EQ(unitFactor, 1.0);
        EXPECT_EQ(external, 1.0);
        EXPECT_EQ(obligatory, enYes);
        EXPECT_EQ(id, -1);
        EXPECT_EQ(Abort(), L"");
    }
}

TEST_F(ResultTest, ExtendedServicesReportTheSumOfTheRoundedParts) {
    VARIANT_BOOL s;
    ServiceExRecord x;
    x.bstrTariffType = CBstr(L"001");
    x.bstrCode = CBstr(L"00.0010");
    x.lID = 0;
    x.dDateBegin = 45000;
    // The parts are rounded before they are added: 10.004 becomes 10.00, 20.006 becomes 20.01, and
    // the total reported is 30.01. The stored total of 30.5 is far enough away to show that it is
    // not what the getter returns.
    x.dAmountMT = 10.004;
    x.dAmountTT = 20.006;
    x.dAmount = 30.5;  // differs from the sum of the rounded parts
    x.eBillingRole = enBillingRoleTT;
    R().serviceExList.Add(x);

    Bstr tariff, code, ref, text, remark, section, provider, responsible;
    double q, uMT, ufMT, isMT, aMT, uTT, ufTT, isTT, aTT, amount, vat, extMT, extTT;
    LONG session, group, attributes, id;
    DATE begin, end;
    SideType side;
    YesNoType obligatory, ignore;
    TreatmentType treatment;
    BillingRoleType billing;
    MedicalRoleType medical;
    auto call = [&](bool first) {
        // The two getters have the same signature, so a pointer to member picks one of them and
        // the long argument list is written only once.
        auto f = first ? &IGeneralInvoiceResult::GetFirstServiceEx : &IGeneralInvoiceResult::GetNextServiceEx;
        return (Res()->*f)(tariff.put(), code.put(), ref.put(), &q, &session, &begin, &end, &side, text.put(), &uMT,
                           &ufMT, &isMT, &aMT, &uTT, &ufTT, &isTT, &aTT, &amount, &vat, &obligatory, remark.put(),
                           &group, section.put(), &ignore, &attributes, &treatment, &extMT, &extTT, provider.put(),
                           responsible.put(), &billing, &medical, &id, &s);
    };
    ASSERT_EQ(S_OK, call(true));
    EXPECT_NEAR(aMT, 10.00, 1e-6);
    EXPECT_NEAR(aTT, 20.01, 1e-6);
    EXPECT_NEAR(amount, 30.01, 1e-6);
    // No end date was stored, so the begin date is reported, as for the plain services.
    EXPECT_EQ(end, 45000.0);
    EXPECT_EQ(billing, enBillingRoleTT);
    EXPECT_EQ(id, 0);

    // The replay line logs the 33 values in parameter order.
    const LogEntry line = Replays("GetFirstServiceEx").at(0);
    EXPECT_EQ(line.at("argn"), "33");
    EXPECT_EQ(line.at("argv1"), "001");
    EXPECT_EQ(line.at("argv2"), "00.0010");
    EXPECT_EQ(line.at("argv18").substr(0, 5), "30.01");
    // Values 31 and 32 are the billing and the medical role, logged as numbers: 2 for
    // enBillingRoleTT, and -1 for the medical role, which the record above leaves unset.
    EXPECT_EQ(line.at("argv31"), "2");
    EXPECT_EQ(line.at("argv32"), "-1");
    EXPECT_EQ(line.at("argv33"), "0");

    EXPECT_EQ(S_FALSE, call(false));
    // Here the end differs from that of the plain services: the tariff type is still "001" and not
    // empty. Code that detects the end has to use the return code, or the ID of -1, and not an
    // empty tariff.
    EXPECT_EQ(tariff.str(), L"001");
    EXPECT_EQ(session, -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(obligatory, enYes);
    EXPECT_EQ(isMT, 1.0);
    EXPECT_EQ(extTT, 1.0);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(amount, 0.0);
}

// The extras are kept in lists apart from the services and are found by the service's ID. Both
// service lists contain the IDs 0 and 1 but only ID 1 has extras, so a lookup by position or in
// the wrong list would give itself away.
TEST_F(ResultTest, DrugAndDrgExtrasById) {
    VARIANT_BOOL s;
    R().serviceLists[kServiceListDrug].Add(Service(L"402", L"d0", 0, 1, 44000, 0));
    R().serviceLists[kServiceListDrug].Add(Service(L"402", L"d1", 1, 1, 44000, 0));
    R().serviceLists[kServiceListDrg].Add(Service(L"10", L"g0", 0, 1, 44000, 0));
    R().serviceLists[kServiceListDrg].Add(Service(L"10", L"g1", 1, 1, 44000, 0));
    XtraDrugRecord drug;
    drug.lID = 1;
    drug.bPresent = true;
    drug.eIsIndicated = enYes;
    drug.bstrIOCM = CBstr(L"IOCM-A");
    drug.eDelivery = enDeliveryRepeated;
    drug.lRegulationAttributes = 3;
    drug.eHasLimitation = enYes;
    R().xtraDrugList.Add(drug);
    XtraDrgRecord drg;
    drg.lID = 1;
    drg.bPresent = true;
    drg.dSplitFactor1 = 0.25;
    drg.dSplitFactor2 = 4.0;
    R().xtraDrgList.Add(drg);

    // A negative ID is refused with 633 and a message, while an ID that merely finds nothing
    // answers S_FALSE silently. As 633 is positive, the SUCCEEDED macro accepts it; callers have
    // to compare with S_OK.
    const struct {
        LONG id;
        HRESULT drugHr, drgHr;
        // Null when the text cannot stand in the table: the message for -1 begins with the
        // method's name and so differs between the two getters. It is checked separately after
        // each call.
        const wchar_t* abort;
    } cases[] = {
        {1, S_OK, S_OK, L""},
        {0, S_FALSE, S_FALSE, L""},  // a service without extras
        {7, S_FALSE, S_FALSE, L""},  // no such service
        {-1, 633, 633, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Set to 9 anew for each case, to show which values a getter writes when it finds no
        // extras: the two flags and the IOCM text get defaults, the delivery and the regulation do
        // not. Callers should give those two a start value.
        YesNoType indicated = static_cast<YesNoType>(9), limitation = static_cast<YesNoType>(9);
        DeliveryType delivery = static_cast<DeliveryType>(9);
        LONG regulation = 9;
        Bstr iocm;
        EXPECT_EQ(c.drugHr, Res()->GetXtraDrug(c.id, &indicated, iocm.put(), &delivery, &regulation, &limitation, &s));
        if (c.abort) {
            EXPECT_EQ(Abort(), c.abort);
        }
        if (c.id < 0) {
            EXPECT_EQ(Abort(), L"GetXtraDrug: Die Leistung mit ID='-1' konnte nicht gefunden werden!");
        }
        if (c.drugHr == S_OK) {
            EXPECT_EQ(indicated, enYes);
            EXPECT_EQ(iocm.str(), L"IOCM-A");
            EXPECT_EQ(delivery, enDeliveryRepeated);
            EXPECT_EQ(regulation, 3);
            EXPECT_EQ(limitation, enYes);
        } else {
            EXPECT_EQ(indicated, enNo);
            EXPECT_EQ(iocm.str(), L"");
            EXPECT_EQ(limitation, enNo);
            EXPECT_EQ(delivery, 9);  // not written
            EXPECT_EQ(regulation, 9);
        }

        // Both factors start at 0, so the 1.0 expected without extras must come from the getter.
        // It is the neutral factor, which leaves an amount multiplied by it unchanged.
        double f1 = 0, f2 = 0;
        EXPECT_EQ(c.drgHr, Res()->GetXtraDRG(c.id, &f1, &f2, &s));
        if (c.id < 0) {
            EXPECT_EQ(Abort(), L"GetXtraDRG: Die Leistung mit ID='-1' konnte nicht gefunden werden!");
        }
        EXPECT_EQ(f1, c.drgHr == S_OK ? 0.25 : 1.0);
        EXPECT_EQ(f2, c.drgHr == S_OK ? 4.0 : 1.0);
    }
}

// ------------------------------------------------------------------ documents

TEST_F(ResultTest, LoadedDocumentIsDecodedOnceIntoTheWorkingFolder) {
    const std::string original = m_src + "/scan.pdf";
    std::string bytes;
    // Since 131 is odd, any 256 consecutive steps produce each byte value once: 0, 131, 6, 137 and
    // so on. The document thus contains zero bytes and line ends, which a decoder working with
    // text would damage. Its 5000 bytes are no multiple of 3, so the base64 text also ends with
    // padding.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 131) & 0xFF));
    WriteFileText(original, bytes);
    const std::string base64 = m_src + "/scan.b64";
    AddLoadedDocument(L"scan.pdf", original, base64);

    Document d = FirstDocument();
    ASSERT_EQ(d.hr, S_OK) << U(Abort());
    EXPECT_EQ(d.isUrl, enNo);
    EXPECT_EQ(U(d.source), m_workDir + "scan.pdf");
    EXPECT_EQ(d.title, L"Befund");
    EXPECT_EQ(d.mime, L"application/pdf");
    EXPECT_EQ(Shell("cmp " + ShellQuote(original) + " " + ShellQuote(U(d.source))).status, 0);
    // The path is written back to the record. This is what lets later calls return the copy at
    // once instead of decoding again.
    EXPECT_EQ(R().documentList[0].bstrFile.Utf8(), m_workDir + "scan.pdf");

    // A second call hands out the same copy without decoding again.
    fs::remove(base64);
    // The base64 text has just been removed, so a renewed attempt to decode would fail with 761,
    // as in the test of missing files. S_OK shows that the stored path was used.
    const Document again = FirstDocument();
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(again.source, d.source);

    // A file of that name already in the working folder stays; the copy gets a temporary name.
    AddLoadedDocument(L"scan.pdf", original, base64);
    // The last call put the cursor on the first record, so this one reaches the second, which has
    // the same staged name.
    d = FirstDocument(false);
    ASSERT_EQ(d.hr, S_OK);
    const std::string copy = U(d.source);
    EXPECT_NE(copy, m_workDir + "scan.pdf");
    // rfind with position 0 looks for a match only at the very start, so a result of 0 means that
    // the path begins with the working folder.
    EXPECT_EQ(copy.rfind(m_workDir, 0), 0u);
    // The temporary name keeps the extension of the staged name, so the type of the file can still
    // be told from it.
    EXPECT_EQ(copy.substr(copy.size() - 4), ".pdf");
    EXPECT_EQ(Shell("cmp " + ShellQuote(original) + " " + ShellQuote(copy)).status, 0);
    EXPECT_EQ(Shell("cmp " + ShellQuote(original) + " " + ShellQuote(m_workDir + "scan.pdf")).status, 0);
}

// The staged name comes from the loaded document and may contain folders. Only its last part is
// used, and the copy must land directly in the working folder whatever stands before that part.
TEST_F(ResultTest, LoadedDocumentNamesStayInsideTheWorkingFolder) {
    const std::string original = m_src + "/doc.pdf";
    WriteFileText(original, "document bytes");
    const std::wstring root = rechnova::sys::FromUtf8(Root());
    // Both kinds of slash separate folders, so "..\..\win.pdf" gives "win.pdf", although a
    // backslash is an ordinary character in a Linux file name. Where no usable last part remains,
    // as with "..", "." or "folder/", the document is still decoded, under a temporary name.
    const struct {
        std::wstring staged;
        const char* expected;  // name in the working folder; null: a temporary name
    } cases[] = {
        {L"../escape.pdf", "escape.pdf"},
        {L"../../../../../../../../../../.." + root + L"/abs1.pdf", "abs1.pdf"},
        {root + L"/abs2.pdf", "abs2.pdf"},
        {L"..\\..\\win.pdf", "win.pdf"},
        {L"sub/../../mixed.pdf", "mixed.pdf"},
        {L"..", nullptr},
        {L".", nullptr},
        {L"folder/", nullptr},
        {L"", nullptr},
    };
    // Every file below the test's folder but the working folder and the sources.
    const auto outside = [&]() {
        // Collects the paths as a set, so that the order in which the folder is read plays no part
        // when the states before and after are compared.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(Root())) {
            const std::string p = e.path().string();
            if (p.rfind(m_workDir, 0) != 0 && p.rfind(m_src, 0) != 0) names.insert(p);
        }
        return names;
    };
    // Taken before the first document is decoded. The comparison at the end covers all the cases
    // together and would show any file newly created elsewhere below the test's folder.
    const std::set<std::string> before = outside();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.staged));
        const std::string base64 = m_src + "/b" + std::to_string(index) + ".b64";
        AddLoadedDocument(c.staged, original, base64);
        // Each pass appends one record and then reads it: the first case starts the walk and each
        // later one moves on by one. Had the index not been raised here, later passes would read
        // the first document again.
        const Document d = FirstDocument(index++ == 0);
        ASSERT_EQ(d.hr, S_OK) << U(Abort());
        const std::string path = U(d.source);
        // parent_path() returns the folder without its trailing slash, so one is added to match
        // m_workDir. Equality also rules out a subfolder of the working folder.
        EXPECT_EQ(fs::path(path).parent_path().string() + "/", m_workDir);
        if (c.expected) {
            EXPECT_EQ(fs::path(path).filename().string(), c.expected);
        }
        EXPECT_EQ(Shell("cmp " + ShellQuote(original) + " " + ShellQuote(path)).status, 0);
    }
    EXPECT_EQ(outside(), before);
}

// Three ways for a document to have no content: the staged copy was deleted after AddDocument, the
// base64 text does not exist, or the record names neither. All three give the same code and the
// same form of message.
TEST_F(ResultTest, MissingDocumentFilesAnswer761) {
    VARIANT_BOOL ok;
    const std::string pdf = m_src + "/befund.pdf";
    WriteFileText(pdf, "%PDF");
    ASSERT_EQ(S_OK, R().AddDocument(enNo, Arg(rechnova::sys::FromUtf8(pdf)), Arg(L"B"), Arg(L"application/pdf"), &ok));
    const std::string staged = R().documentList[0].bstrFile.Utf8();
    const std::wstring stagedName = R().documentList[0].bstrStagedName.str();
    fs::remove(staged);
    // A loaded document whose base64 text is gone, and a record with neither file nor text.
    DocumentRecord loaded;
    loaded.bstrStagedName = CBstr(L"lost.pdf");
    loaded.bstrBase64File = CBstr::FromUtf8(m_src + "/missing.b64");
    R().documentList.Add(loaded);
    DocumentRecord empty;
    empty.bstrStagedName = CBstr(L"nothing.pdf");
    R().documentList.Add(empty);

    const std::wstring names[] = {stagedName, L"lost.pdf", L"nothing.pdf"};
    // The cursor moves on past a document that failed, or the second pass would name the first
    // document again. A caller can therefore go on after 761, but a loop that runs only while the
    // answer is S_OK stops at the first broken document.
    for (int i = 0; i < 3; ++i) {
        const Document d = FirstDocument(i == 0);
        EXPECT_EQ(d.hr, 761);
        EXPECT_EQ(d.status, VARIANT_FALSE);
        EXPECT_EQ(d.isUrl, enYes);
        EXPECT_EQ(d.source, L"");
        EXPECT_EQ(d.title, L"");
        EXPECT_EQ(Abort(), L"Das Base64-Dokument (" + names[i] + L") kann nicht decodiert werden!");
    }
    // The failed attempt must not leave an empty or partial file under the document's name.
    EXPECT_FALSE(fs::exists(m_workDir + "lost.pdf"));
}

// ------------------------------------------------------------------ secrets and replay lines

TEST_F(ResultTest, TransportPasswordNeverLeavesTheCore) {
    VARIANT_BOOL s, ok;
    const std::string pfx = m_src + "/sender.p12";
    WriteFileText(pfx, "pkcs12");
    Bstr from, file, password, via, to, der;
    // Nothing set: an empty text.
    EXPECT_EQ(S_FALSE, Res()->GetTransport(from.put(), file.put(), password.put(), via.put(), to.put(), der.put(), &s));
    EXPECT_EQ(password.str(), L"");
    ASSERT_EQ(S_OK, R().SetTransport(Arg(kGln), Arg(rechnova::sys::FromUtf8(pfx)), Arg(L"Geheim-4711"), Arg(nullptr),
                                     Arg(kGln), Arg(nullptr), &ok));
    EXPECT_EQ(S_OK, Res()->GetTransport(from.put(), file.put(), password.put(), via.put(), to.put(), der.put(), &s));
    EXPECT_FALSE(password.null());
    // The mask has four characters whatever the password: "Geheim-4711" has eleven, and "geheim"
    // in the test of the whole invoice has six. It tells that a password is set, but not how long
    // it is.
    EXPECT_EQ(password.str(), L"####");
    EXPECT_EQ(R().transport.bstrFromPFXPassword.str(), L"Geheim-4711");  // kept for signing

    const std::vector<LogEntry> lines = Replays("GetTransport");
    // The call that answered S_FALSE was logged as well, so the line with the mask is the second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("argv3"), "####");
    // Searches the whole session log and not just the getter's lines, so the line that
    // SetTransport may have written is covered too.
    EXPECT_EQ(ReadFileText(SessionLogFile()).find("Geheim-4711"), std::string::npos);

    // Without a slip GetEsrType logs the value the caller passed.
    EsrType type = enEsrQRplus;
    EXPECT_EQ(S_FALSE, Res()->GetEsrType(&type, &s));
    EXPECT_EQ(Replays("GetEsrType").back().at("argv1"), "6");
}

// One missing out pointer is enough to refuse the call, even if the others are valid. The status
// is still set to false, and no text is allocated for the valid pointers, so the caller has
// nothing to free.
TEST_F(ResultTest, NullOutPointersAnswerEPointer) {
    VARIANT_BOOL s = VARIANT_TRUE;
    double d = 0;
    EXPECT_EQ(E_POINTER, Res()->GetFirstVat(&d, nullptr, &s));
    EXPECT_EQ(s, VARIANT_FALSE);
    Bstr ean;
    EXPECT_EQ(E_POINTER, Res()->GetBiller(ean.put(), nullptr, nullptr, nullptr, nullptr, &s));
    EXPECT_TRUE(ean.null());
}

// ------------------------------------------------------------------ after the manager

TEST_F(ResultTest, ResultOutlivingItsManagerRefusesCallsCleanly) {
    // The result outlives its manager through the fixture's reference. The test runs in two
    // stages: first an address still holds the manager and the getters work, then the last address
    // is released and they refuse.
    VARIANT_BOOL ok, s = VARIANT_TRUE;
    ASSERT_EQ(S_OK, R().SetBiller(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Company(L"Praxis AG", L"").get(),
                                  &ok));
    // An address handed out keeps the manager, and so the invoice, alive.
    Bstr ean, zsr, nif, specialty;
    ComPtr<IAddress> address;
    ASSERT_EQ(S_OK, Res()->GetBiller(ean.put(), zsr.put(), nif.put(), specialty.put(), address.put(), &s));
    m_manager.reset();
    // Cleared so that R() is not used by mistake from here on: the fixture no longer owns what the
    // pointer refers to.
    m_request = nullptr;
    ComPtr<IAddress> again;
    EXPECT_EQ(S_OK, Res()->GetBiller(ean.put(), zsr.put(), nif.put(), specialty.put(), again.put(), &s));
    EXPECT_EQ(ean.str(), kGln);
    EXPECT_EQ(View(again.get()).name1, L"Praxis AG");

    // With the last address gone the manager goes: every getter refuses, and error info says why.
    address.reset();
    // The second address came from a getter too and holds the manager just as the first does. Both
    // have to go before the calls below can be refused.
    again.reset();
    EXPECT_EQ(kDisconnected, Res()->GetBiller(ean.put(), zsr.put(), nif.put(), specialty.put(), address.put(), &s));
    EXPECT_EQ(s, VARIANT_FALSE);
    // The variable held the biller's number from the call before. After a refused call it is null,
    // so a caller cannot take the old text for an answer.
    EXPECT_TRUE(ean.null());
    EXPECT_FALSE(address);
    // Fetched directly after the refused call, because COM error info belongs to the thread and a
    // later call may replace it.
    const auto info = rechnova::test::TakeErrorInfo();
    ASSERT_NE(info, nullptr);
    Bstr description;
    info->GetDescription(description.put());
    EXPECT_NE(description.str().find(L"manager of this result object has been released"), std::wstring::npos);

    double v = 0;
    Bstr token, value;
    s = VARIANT_TRUE;
    // One variable may serve for all six amounts, because only the return code and the status
    // matter here.
    EXPECT_EQ(kDisconnected, Res()->GetBalance(&v, &v, &v, &v, &v, &v, &s));
    EXPECT_EQ(kDisconnected, Res()->GetFirstInstruction(token.put(), value.put(), &s));
    EXPECT_EQ(kDisconnected, FirstDocument().hr);
    EXPECT_EQ(s, VARIANT_FALSE);
    // Reading the abort text still works without the manager, but it is empty: the reason for the
    // refusal is found only in the error info read above.
    EXPECT_EQ(AbortText(Res()), L"");
}

}  // namespace
