// The 4.50 writer's law, treatment, hospital stay and service elements: the
// attributes of each element in their order and form, what an unset or
// unusual value leaves out, the record counter across the service lists, the
// sign move, the VAT rate, the service dates, the DRG split and dates, the
// drug and group extensions, and the stop on a missing grouper record.
//
// Each element function writes into a small document whose root declares the
// invoice prefix; the text is reloaded and read back with XPath. The data is
// filled straight into the request's data block. Whole invoices of every law,
// finalised and written by the writer, must also pass xmllint against the
// published schema.
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/generalinvoicerequestxml450.h"
#include "xml/xmlbase.h"

#include "coretest.h"
#include "requesttest.h"
#include "writertest.h"

#include <rechnova/comobj.h>

#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using rechnova::xml::XmlBase;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;
using Writer = CGeneralInvoiceRequestXml450;

using rechnova::test::kInvoiceNs;
// The two numbers differ in their last two digits, so a writer that mixed up provider_id and
// responsible_id would fail the comparisons.
constexpr const wchar_t* kGlnProvider = L"7601000000010";
constexpr const wchar_t* kGlnResponsible = L"7601000000027";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Builds the date as an OLE automation DATE: whole days with the time as a fraction, so 08:00 adds
// a third of a day. EXPECT is used because an ASSERT cannot return from a function with a result.
// If the conversion fails, the test is marked failed and the date stays 0, which the tests treat
// as unset.
DATE Date(int year, int month, int day, int hour = 0, int minute = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    DATE date = 0;
    EXPECT_NE(0, SystemTimeToVariantTime(&st, &date));
    return date;
}

// Google Test messages and traces are built here from narrow strings, so wide text passes through
// CBstr first.
std::string Utf8(const std::wstring& text) { return CBstr(text).Utf8(); }

// Every attribute of an element, in document order.
Attributes AttributesOf(const xmlNode* node) {
    Attributes out;
    // A null node gives an empty list, just as an element without attributes does. Tests that must
    // tell the two apart check the node or the child names as well.
    if (!node) return out;
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        // With 1 as its last argument libxml2 resolves entities, so the tests compare plain text
        // and not escaped text. The returned string belongs to the caller and must go back through
        // xmlFree. For an attribute with an empty value the result can be null, which is turned
        // into an empty string.
        xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
        out.emplace_back(reinterpret_cast<const char*>(a->name), value ? reinterpret_cast<const char*>(value) : "");
        xmlFree(value);
    }
    return out;
}

// Keeps "absent" apart from "present but empty": the first gives nullopt, the second an empty
// string. The date tests depend on this, since a service without a begin date carries
// date_begin="" while a missing end date leaves no attribute at all. A null node gives nullopt
// too.
std::optional<std::string> Attr(const xmlNode* node, const char* name) {
    // The temporary vector lives until the loop ends, and the value is copied into the result, so
    // nothing returned points back into it.
    for (const auto& [key, value] : AttributesOf(node))
        if (key == name) return value;
    return std::nullopt;
}

// Text nodes are skipped, so an element that holds text alone counts as childless. The names come
// without their prefix, in document order, and a null node gives an empty list.
std::vector<std::string> ChildNames(const xmlNode* node) {
    std::vector<std::string> names;
    if (!node) return names;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) names.emplace_back(reinterpret_cast<const char*>(c->name));
    return names;
}

// libxml2 joins the text below the node and resolves its entities, so an escaped ampersand comes
// back as one character. The buffer is allocated for the caller and has to be freed here after the
// copy.
std::string TextOf(const xmlNode* node) {
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

// What an element function wrote below the root "invoice:body".
struct Fragment : rechnova::test::ElementOutput {
    // The pointers lead into the tree held by dom, so they may be used just as long as the
    // Fragment lives. Without a reloaded document the result is empty, and the size checks in the
    // tests then report the failure instead of a crash.
    std::vector<xmlNode*> Nodes(const std::string& xpath) const {
        return dom ? dom->SelectNodes(xpath) : std::vector<xmlNode*>{};
    }
    // With a context node a relative path such as "invoice:xtra_drg" is searched below that one
    // service. The absolute paths in the tests need no context.
    xmlNode* Node(const std::string& xpath, xmlNode* context = nullptr) const {
        return dom ? dom->SelectSingleNode(xpath, context) : nullptr;
    }
};

// Shared fixture of the element tests. They fill the request's data block through R(), bypassing
// the request's own methods, so they can store values outside the enumerations. Google Test builds
// a new fixture for each test, but within one test the request keeps its data between Write calls;
// loops over cases therefore clear or overwrite what the previous case left.
class Xml450ServicesTest : public rechnova::test::RequestTest {
protected:
    CGeneralInvoiceRequest& R() { return *manager_->GetRequest(); }
    // The abort text is read from the manager's invoice base, not from the request. Tests print it
    // when a status is unexpected, and the test of the missing grouper record checks its wording.
    std::wstring ManagerAbort() { return manager_->GetInvoiceBase()->GetAbortInfo(manager_).str(); }

    // Runs one element function of a fresh writer with the body as parent.
    Fragment Write(const rechnova::test::ElementWriter& element) {
        // Fragment has a public base and no constructor, so the braces initialise its
        // ElementOutput part directly from what WriteElement returns. Adding a constructor to
        // Fragment would break this line.
        return {rechnova::test::WriteElement(manager_, element)};
    }
    Fragment WriteTreatment() {
        // The lambda passes on the return value of the element function; it is what the tests
        // later read as the fragment's status.
        return Write([](Writer& w, XmlDocument& d, XmlElement* b) { return w.WriteTreatment(d, b); });
    }
    Fragment WriteServices() {
        return Write([](Writer& w, XmlDocument& d, XmlElement* b) { return w.WriteServices(d, b); });
    }

    // A complete service of a per-tariff list; its id is its index in the list.
    ServiceRecord& AddService(ServiceListIndex list, const wchar_t* tariffType, LONG tariffCode,
                              const wchar_t* code) {
        // Fields not set below keep the defaults of the record. That is where the unit factor of 1
        // in the expected attributes of the bare service comes from.
        ServiceRecord s;
        // The size before the insertion is the index the new record will get, so ids start at 0 in
        // each list and can repeat between lists. Extension records are tied to a service through
        // this id. After RemoveAll the numbering begins at 0 again.
        s.lID = R().serviceLists[list].GetSize();
        s.lListIndex = s.lID;
        s.lSessionNumber = 1;
        s.lTariffCode = tariffCode;
        s.bstrTariffType = tariffType;
        s.bstrCode = code;
        s.bstrText = L"Leistung";
        s.dQuantity = s.dQuantityEntered = 1;
        s.dDateBegin = Date(2024, 3, 4);
        s.bstrProviderEAN = kGlnProvider;
        s.bstrResponsibleEAN = kGlnResponsible;
        s.dUnit = 10;
        s.dAmount = 10;
        // Add reports failure with a negative number. EXPECT has to do here, because the function
        // returns a reference.
        EXPECT_GE(R().serviceLists[list].Add(s), 0);
        // The reference leads to the stored record, so callers can change fields after the
        // insertion. The tests finish with one record before they add the next to the same list;
        // none relies on a reference staying valid while the list grows.
        return R().serviceLists[list][s.lID];
    }

    // A complete extended service.
    ServiceExRecord& AddServiceEx(const wchar_t* code) {
        // The helper supplies values that turn up in the expected attributes without being set in
        // this file, among them the name "Konsultation" and the units 9.57 and 8.19.
        return AddConsultationRecord(code, Date(2024, 3, 4), kGlnProvider, kGlnResponsible);
    }

    // Fills what a stationary stay needs, and overwrites the stay type and the grouper and BfS
    // slots each time. Tests that want other values must therefore set them after this call. The
    // treatment dates and the number of treatment days are left alone.
    void SetStationaryStay() {
        R().hospital.bXtraHospitalPresent = true;
        R().hospital.eTreatmentType = enStationary;
        R().hospital.dDateHospitalization = Date(2024, 3, 1, 7, 45);
        R().hospital.eHospitalizationType = enRegular;
        R().hospital.eHospitalizationMode = enCantonal;
        R().hospital.eHospitalizationClass = enGeneral;
        // Each slot has to be present: with the discharge slot empty the writer stops with an
        // error status, as MissingGrouperRecordStopsTheStay shows.
        for (GrouperRecordSlot& slot : R().grouperSlots) {
            slot.bPresent = true;
            slot.lNumber = 1;
            slot.bstrName = L"Grouper";
        }
        for (GrouperRecordSlot& slot : R().bfsSlots) {
            slot.bPresent = true;
            slot.lNumber = 1;
            slot.bstrName = L"Zuhause";
        }
    }
};

// ================================================================== law

TEST_F(Xml450ServicesTest, EachLawWritesItsAttributesInOrder) {
    R().law.bLawPresent = true;
    // The time of 15:00 is there to be dropped: the expected case_date is midnight of the same
    // day.
    R().law.dCaseDate = Date(2024, 2, 29, 15, 0);
    R().law.bstrCaseID = L"123.456.789";
    R().law.bstrInsuredID = L"80756000";
    R().patient.bstrSSN = L"756.1234.5678.97";
    R().provider.bstrNIF = L"1234567";

    // The expected lists are vectors of pairs, so comparing them checks the order of the
    // attributes as well as their values. KVG, VVG and ORG share this list; UVG and MVG add the
    // SSN at its end, written as digits without the dots.
    const Attributes common = {{"case_id", "123.456.789"}, {"case_date", "2024-02-29T00:00:00"},
                               {"insured_id", "80756000"}};
    Attributes withSsn = common;
    withSsn.emplace_back("ssn", "7561234567897");
    // IVG differs in three ways: its case id loses the dots, it carries the provider's NIF before
    // the SSN, and it has no insured_id although the request holds one.
    const Attributes ivg = {{"case_id", "123456789"}, {"case_date", "2024-02-29T00:00:00"},
                            {"nif", "1234567"}, {"ssn", "7561234567897"}};
    // A pointer to member function lets one loop run the six law functions, which share the same
    // signature. Each is called on the fresh writer that Write supplies.
    struct Case {
        LONG (Writer::*write)(XmlDocument&, XmlElement*);
        const char* element;
        Attributes expected;
    } const cases[] = {
        {&Writer::WriteKVG, "kvg", common},  {&Writer::WriteUVG, "uvg", withSsn},
        {&Writer::WriteMVG, "mvg", withSsn}, {&Writer::WriteIVG, "ivg", ivg},
        {&Writer::WriteVVG, "vvg", common},  {&Writer::WriteORG, "org", common},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        Fragment f = Write([&](Writer& w, XmlDocument& d, XmlElement* b) { return (w.*c.write)(d, b); });
        EXPECT_EQ(0, f.status);
        // Comparing the whole list of child names also proves that the function wrote one element
        // and nothing beside it.
        ASSERT_EQ(std::vector<std::string>{c.element}, ChildNames(f.Node("/invoice:body")));
        EXPECT_EQ(c.expected, AttributesOf(f.Node(std::string("/invoice:body/invoice:") + c.element)));
    }
}

TEST_F(Xml450ServicesTest, LawLeavesOutUnsetValues) {
    // Nothing set: an empty element for every law.
    for (auto write : {&Writer::WriteKVG, &Writer::WriteUVG, &Writer::WriteMVG, &Writer::WriteIVG, &Writer::WriteVVG,
                       &Writer::WriteORG}) {
        // An unset law is no error here: the status stays 0. The wildcard path below picks the law
        // element without needing its name.
        Fragment f = Write([&](Writer& w, XmlDocument& d, XmlElement* b) { return (w.*write)(d, b); });
        EXPECT_EQ(0, f.status);
        EXPECT_TRUE(AttributesOf(f.Node("/invoice:body/*")).empty()) << f.text;
    }
}

TEST_F(Xml450ServicesTest, DisabilityLawChecksCaseIdNifAndSsn) {
    // Each row tests three fields at once. Case id: separators go, so "12 34 56" becomes "123456";
    // with exactly seven digits the text stays as given, so "12-345-67" keeps its hyphens; 15
    // digits are cut to 14. NIF: eight digits are cut to seven, and "abc" gives no attribute. SSN:
    // 13 digits pass with the prefix 756 but not 757, 12 digits are left out, 11 digits pass
    // unless they start with 0, and "1234" goes out unchanged.
    struct Case {
        const wchar_t* caseId;
        const wchar_t* nif;
        const wchar_t* ssn;
        std::optional<std::string> expectedCaseId, expectedNif, expectedSsn;
    } const cases[] = {
        {L"123.456.789", L"", L"756.1234.5678.97", "123456789", std::nullopt, "7561234567897"},
        {L"1234567", L"12345678", L"756123456789", "1234567", "1234567", std::nullopt},     // 7 digits: as given
        {L"12-345-67", L"abc", L"7571234567890", "12-345-67", std::nullopt, std::nullopt},  // other SSN prefix
        {L"123456789012345", L"7", L"01234567890", "12345678901234", "7", std::nullopt},    // 11 digits from 0
        {L"12 34 56", L"", L"1234", "123456", std::nullopt, "1234"},
        {L"", L"", L"12345678901", std::nullopt, std::nullopt, "12345678901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.caseId) + " / " + Utf8(c.nif) + " / " + Utf8(c.ssn));
        R().law.bstrCaseID = c.caseId;
        // Set in each round so that the check for a missing insured_id means something; with an
        // empty value the attribute could be absent for another reason.
        R().law.bstrInsuredID = L"never in ivg";
        R().provider.bstrNIF = c.nif;
        R().patient.bstrSSN = c.ssn;
        Fragment f = Write([](Writer& w, XmlDocument& d, XmlElement* b) { return w.WriteIVG(d, b); });
        xmlNode* ivg = f.Node("/invoice:body/invoice:ivg");
        ASSERT_NE(ivg, nullptr);
        EXPECT_EQ(c.expectedCaseId, Attr(ivg, "case_id"));
        EXPECT_EQ(c.expectedNif, Attr(ivg, "nif"));
        EXPECT_EQ(c.expectedSsn, Attr(ivg, "ssn"));
        EXPECT_EQ(std::nullopt, Attr(ivg, "insured_id"));
    }
    // The request keeps what the client gave.
    EXPECT_EQ(L"12345678901", R().patient.bstrSSN.str());
}

// ================================================================== treatment

TEST_F(Xml450ServicesTest, TreatmentAttributesInOrderWithTimeOnlyForAStay) {
    R().treatment.bTreatmentPresent = true;
    // Both dates carry a time so that the cases can show when it is kept: 08:15 and 17:30 appear
    // for a stationary stay and for one of another type, and become midnight without a stay or
    // with an ambulatory one.
    R().treatment.dDateBegin = Date(2024, 3, 1, 8, 15);
    R().treatment.dDateEnd = Date(2024, 3, 5, 17, 30);
    R().treatment.dGestationWeek13 = Date(2024, 1, 10);
    R().treatment.eTreatmentCanton = enZH;
    R().treatment.eTreatmentReason = enMaternity;
    R().treatment.eTreatmentType = enStationary;
    R().treatment.bstrAPID = L"AP-1";
    // Forty characters go in and 35 are expected in acid. The request accepts the long text here
    // because the data block is filled directly.
    R().treatment.bstrACID = std::wstring(40, L'c');

    // The stay type is a plain LONG so that 5, which names no known type, can be cast in. Such a
    // stay still writes xtra_hospital and keeps the times, but gets neither an ambulatory nor a
    // stationary child.
    struct Case {
        const char* name;
        bool stay;
        LONG stayType;
        bool withTime;
        std::vector<std::string> stayChildren;
    } const cases[] = {
        {"no stay", false, enStationary, false, {}},
        {"ambulatory stay", true, enAmbulatory, false, {"ambulatory"}},
        {"stationary stay", true, enStationary, true, {"stationary"}},
        {"stay of another type", true, 5, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing comes first because the stay of the previous case would otherwise remain in the
        // request and affect a case without one.
        R().hospital.Clear();
        if (c.stay) {
            SetStationaryStay();
            R().hospital.eTreatmentType = static_cast<TreatmentType>(c.stayType);
        }
        Fragment f = WriteTreatment();
        EXPECT_EQ(0, f.status) << Utf8(ManagerAbort());
        xmlNode* treatment = f.Node("/invoice:body/invoice:treatment");
        // The treatment attribute comes from the treatment group, not from the hospital stay. It
        // therefore reads "stationary" in each case, even below an ambulatory stay.
        const Attributes expected = {
            {"date_begin", c.withTime ? "2024-03-01T08:15:00" : "2024-03-01T00:00:00"},
            {"date_end", c.withTime ? "2024-03-05T17:30:00" : "2024-03-05T00:00:00"},
            {"gestation_week13", "2024-01-10T00:00:00"},
            {"canton", "ZH"},
            {"reason", "maternity"},
            {"treatment", "stationary"},
            {"apid", "AP-1"},
            {"acid", std::string(35, 'c')},
        };
        EXPECT_EQ(expected, AttributesOf(treatment));
        if (c.stay) {
            ASSERT_EQ(std::vector<std::string>{"xtra_hospital"}, ChildNames(treatment));
            EXPECT_EQ(c.stayChildren, ChildNames(f.Node("//invoice:xtra_hospital")));
        } else {
            EXPECT_TRUE(ChildNames(treatment).empty());
        }
    }
}

TEST_F(Xml450ServicesTest, TreatmentValueForms) {
    // Each row changes one field of a cleared treatment and looks at one attribute. As a DATE, 1.0
    // is 31 December 1899 and is left out, while 2.0 is 1 January 1900 and is written. An end of
    // 5e-8 also counts as unset. 23:59 on 31 December 2024 stays on that day, so the time is cut
    // off and not rounded up into 2025. A canton out of range is left out, but a reason out of
    // range becomes "unknown".
    struct Case {
        const char* attribute;
        std::function<void(TreatmentGroup&)> set;
        std::optional<std::string> expected;
    } const cases[] = {
        {"reason", [](TreatmentGroup&) {}, "unknown"},  // never set
        {"date_begin", [](TreatmentGroup&) {}, std::nullopt},
        {"gestation_week13", [](TreatmentGroup& t) { t.dGestationWeek13 = 1.0; }, std::nullopt},
        {"gestation_week13", [](TreatmentGroup& t) { t.dGestationWeek13 = 2.0; }, "1900-01-01T00:00:00"},
        {"canton", [](TreatmentGroup& t) { t.eTreatmentCanton = enCantonUndefined; }, std::nullopt},
        {"canton", [](TreatmentGroup& t) { t.eTreatmentCanton = enFrance; }, "F"},
        {"canton", [](TreatmentGroup& t) { t.eTreatmentCanton = enLiechtenstein; }, "LI"},
        {"canton", [](TreatmentGroup& t) { t.eTreatmentCanton = static_cast<CantonType>(32); }, std::nullopt},
        {"reason", [](TreatmentGroup& t) { t.eTreatmentReason = enBirthdefect; }, "birthdefect"},
        {"reason", [](TreatmentGroup& t) { t.eTreatmentReason = enUnknown; }, "unknown"},
        {"reason", [](TreatmentGroup& t) { t.eTreatmentReason = static_cast<TreatmentReasonType>(9); }, "unknown"},
        {"treatment", [](TreatmentGroup& t) { t.eTreatmentType = enAmbulatory; }, std::nullopt},
        {"apid", [](TreatmentGroup& t) { t.bstrAPID = L""; }, std::nullopt},
        {"date_end", [](TreatmentGroup& t) { t.dDateEnd = 5e-8; }, std::nullopt},
        {"date_end", [](TreatmentGroup& t) { t.dDateEnd = Date(2024, 12, 31, 23, 59); }, "2024-12-31T00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        // Without this, a value set by an earlier row would still be there and could hide a wrong
        // default in a later one.
        R().treatment.Clear();
        c.set(R().treatment);
        Fragment f = WriteTreatment();
        EXPECT_EQ(0, f.status);
        EXPECT_EQ(c.expected, Attr(f.Node("/invoice:body/invoice:treatment"), c.attribute));
    }
    // Without SetTreatment the reason is the only attribute.
    R().treatment.Clear();
    Fragment f = WriteTreatment();
    EXPECT_EQ((Attributes{{"reason", "unknown"}}), AttributesOf(f.Node("/invoice:body/invoice:treatment")));
}

TEST_F(Xml450ServicesTest, DiagnosesInListOrderSkippingUnknownTypes) {
    const std::wstring longText(400, L'x');
    // The type is a LONG so that 7 and -1, which are expected to be skipped, can be stored. Ten
    // records go in and eight elements come out. The cantonal record with neither code nor text is
    // still written, with its type alone, so an empty record differs from one of unknown type.
    const struct {
        LONG type;
        const wchar_t* code;
        const wchar_t* text;
    } added[] = {
        {enDiagnosisICD, L"A01.0", L"Typhus & <Fieber>"},
        {7, L"X", L"skipped"},
        {enDiagnosisCantonal, L"", L""},
        {enDiagnosisByContract, L"B", L"by contract"},
        {-1, L"Y", L"skipped"},
        {enDiagnosisFreeText, L"", L"frei"},
        {enDiagnosisBirthdefect, L"C", L""},
        {enDiagnosisICPC, L"D", L""},
        {enDiagnosisDRG, L"E", L""},
        {enDiagnosisICD, L"F", longText.c_str()},  // text as stored, not cut
    };
    for (const auto& d : added) {
        DiagnosisRecord record;
        record.eDiagnosisType = static_cast<DiagnosisType>(d.type);
        record.bstrCode = d.code;
        record.bstrText = d.text;
        ASSERT_GE(R().diagnosisList.Add(record), 0);
    }
    Fragment f = WriteTreatment();
    ASSERT_EQ(0, f.status);
    // XPath returns the nodes in document order, so matching them by index also checks that the
    // order of the list is kept around the skipped records.
    std::vector<xmlNode*> diagnoses = f.Nodes("/invoice:body/invoice:treatment/invoice:diagnosis");
    const std::vector<std::pair<Attributes, std::string>> expected = {
        {{{"type", "ICD"}, {"code", "A01.0"}}, "Typhus & <Fieber>"},
        {{{"type", "cantonal"}}, ""},
        {{{"type", "by_contract"}, {"code", "B"}}, "by contract"},
        {{{"type", "freetext"}}, "frei"},
        {{{"type", "birthdefect"}, {"code", "C"}}, ""},
        {{{"type", "ICPC"}, {"code", "D"}}, ""},
        {{{"type", "DRG"}, {"code", "E"}}, ""},
        {{{"type", "ICD"}, {"code", "F"}}, std::string(400, 'x')},
    };
    // The sizes must agree before the loop indexes both vectors; ASSERT ends the test here if they
    // do not.
    ASSERT_EQ(expected.size(), diagnoses.size()) << f.text;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, AttributesOf(diagnoses[i])) << i;
        EXPECT_EQ(expected[i].second, TextOf(diagnoses[i])) << i;
    }
}

// ================================================================== hospital stay

TEST_F(Xml450ServicesTest, AmbulatoryStayHasNoStationaryData) {
    // Starts from a full stationary stay and then turns it ambulatory, so the request still holds
    // grouper and BfS records, a hospitalization date and days that must not be written.
    SetStationaryStay();
    R().hospital.eTreatmentType = enAmbulatory;
    R().hospital.eHospitalizationType = enEmergency;
    // Mode and class are unset on purpose. The status must still be 0, so an ambulatory stay does
    // not need them.
    R().hospital.eHospitalizationMode = kUnset<HospitalizationMode>;
    R().hospital.eHospitalizationClass = kUnset<HospitalizationClass>;
    R().hospital.lTreatmentDays = 3;
    // Seven characters go in and six are expected, "M100AB".
    R().hospital.bstrSectionMajor = L"M100ABC";
    Fragment f = WriteTreatment();
    ASSERT_EQ(0, f.status);
    xmlNode* ambulatory = f.Node("//invoice:xtra_hospital/invoice:ambulatory");
    ASSERT_NE(ambulatory, nullptr) << f.text;
    EXPECT_EQ((Attributes{{"section_major", "M100AB"}, {"hospitalization_type", "emergency"}}),
              AttributesOf(ambulatory));
    EXPECT_TRUE(ChildNames(ambulatory).empty());
}

TEST_F(Xml450ServicesTest, StationaryStayWithGrouperBfSAndCaseDetails) {
    SetStationaryStay();
    R().treatment.dDateBegin = Date(2024, 3, 1);
    R().treatment.dDateEnd = Date(2024, 3, 5);
    R().hospital.bstrSectionMajor = L"M300";
    R().hospital.eHospitalizationType = enEmergency;
    R().hospital.eHospitalizationMode = enIndicated;
    R().hospital.eHospitalizationClass = enComfort;
    R().hospital.eHasExpenseLoading = enNo;
    const std::wstring name64(64, L'n');
    const std::wstring name65 = std::wstring(64, L'm') + L"z";
    // These rows sit at the limits of the records. Admission number 1000 is written as 99, while
    // provider number 999 is kept. A name of 64 characters goes out whole; one of 65 is shortened
    // to its first 60 characters plus three dots, 63 in all.
    R().grouperSlots[0] = {true, 1000, L"Eintritt"};
    R().grouperSlots[1] = {true, 5, name65.c_str()};
    R().grouperSlots[2] = {true, 999, name64.c_str()};
    // Code -1 and code 1000 both come out as 9, while 0 and 12 are kept. Zero is thus a real code
    // here and not a sign of a missing value.
    R().bfsSlots[0] = {true, -1, L"Zuhause"};
    R().bfsSlots[1] = {true, 0, L"Notfall"};
    R().bfsSlots[2] = {true, 1000, L"Entscheid"};
    R().bfsSlots[3] = {true, 12, L"Heim"};
    CaseDetailRecord first;
    first.bPresent = true;
    first.bstrTariffType = L"010";
    first.bstrCode = L"A01";
    // One millionth of a day is less than a tenth of a second. The added fraction proves that the
    // dates of a case detail are written as midnight of their day.
    first.dDateBegin = Date(2024, 3, 1) + 1e-6;
    first.dDateEnd = Date(2024, 3, 2) + 1e-6;
    // The copy keeps the dates and loses its tariff type and code, which must then be absent from
    // the element. The first record has no ACID and is expected to carry "unknown", whereas the
    // second writes its own.
    CaseDetailRecord second = first;
    second.bstrTariffType = L"";
    second.bstrCode = L"";
    second.bstrACID = L"acid-2";
    ASSERT_GE(R().caseDetailList.Add(first), 0);
    ASSERT_GE(R().caseDetailList.Add(second), 0);

    Fragment f = WriteTreatment();
    ASSERT_EQ(0, f.status) << Utf8(ManagerAbort());
    xmlNode* stationary = f.Node("//invoice:xtra_hospital/invoice:stationary");
    ASSERT_NE(stationary, nullptr) << f.text;
    // The five treatment days count both ends of 1 to 5 March. The hospitalization date keeps its
    // 07:45, unlike the dates of the case details. Expense loading set to "no" is written as "0"
    // and not left out.
    EXPECT_EQ((Attributes{{"section_major", "M300"},
                          {"hospitalization_type", "emergency"},
                          {"hospitalization_mode", "noncantonal_indicated"},
                          {"class", "hospital_comfort"},
                          {"treatment_days", "P5D"},
                          {"hospitalization_date", "2024-03-01T07:45:00"},
                          {"has_expense_loading", "0"}}),
              AttributesOf(stationary));
    // The order is fixed: the three grouper records, then the four BfS records, then the case
    // details. The first seven elements follow the slot order of the two arrays.
    EXPECT_EQ((std::vector<std::string>{"admission_type", "discharge_type", "provider_type",
                                        "bfs_residence_before_admission", "bfs_admission_type",
                                        "bfs_decision_for_discharge", "bfs_residence_after_discharge", "case_detail",
                                        "case_detail"}),
              ChildNames(stationary));

    const std::string cut = std::string(60, 'm') + "...";
    const std::vector<std::pair<const char*, Attributes>> records = {
        {"admission_type", {{"number", "99"}, {"name", "Eintritt"}}},
        {"discharge_type", {{"number", "5"}, {"name", cut}}},
        {"provider_type", {{"number", "999"}, {"name", std::string(64, 'n')}}},
        {"bfs_residence_before_admission", {{"code", "9"}, {"name", "Zuhause"}}},
        {"bfs_admission_type", {{"code", "0"}, {"name", "Notfall"}}},
        {"bfs_decision_for_discharge", {{"code", "9"}, {"name", "Entscheid"}}},
        {"bfs_residence_after_discharge", {{"code", "12"}, {"name", "Heim"}}},
    };
    for (const auto& [element, expected] : records)
        EXPECT_EQ(expected, AttributesOf(f.Node(std::string("//invoice:stationary/invoice:") + element))) << element;

    // The case details are numbered from 1 among themselves in record_id, in the order of the
    // list.
    std::vector<xmlNode*> details = f.Nodes("//invoice:stationary/invoice:case_detail");
    ASSERT_EQ(2u, details.size());
    EXPECT_EQ((Attributes{{"record_id", "1"},
                          {"tariff_type", "010"},
                          {"code", "A01"},
                          {"date_begin", "2024-03-01T00:00:00"},
                          {"date_end", "2024-03-02T00:00:00"},
                          {"acid", "unknown"}}),
              AttributesOf(details[0]));
    EXPECT_EQ((Attributes{{"record_id", "2"},
                          {"date_begin", "2024-03-01T00:00:00"},
                          {"date_end", "2024-03-02T00:00:00"},
                          {"acid", "acid-2"}}),
              AttributesOf(details[1]));
    // The request keeps the whole name.
    EXPECT_EQ(name65, R().grouperSlots[1].bstrName.str());
}

TEST_F(Xml450ServicesTest, MissingGrouperRecordStopsTheStay) {
    SetStationaryStay();
    R().grouperSlots[1].Clear();  // discharge type never added
    // A case detail is added so that the stay has something further to write; its absence below
    // shows that nothing was written after the stop. The dates 1 and 2 are raw DATE values and
    // play no part in the result.
    ASSERT_GE(R().caseDetailList.Add(CaseDetailRecord{true, L"010", L"A", 1, 2, L"x"}), 0);
    Fragment f = WriteTreatment();
    EXPECT_EQ(505 + 513, f.status);
    // The stay is judged whole before any of its records is written.
    EXPECT_EQ(std::vector<std::string>{}, ChildNames(f.Node("//invoice:stationary")));
    const std::wstring abort = ManagerAbort();
    // The message must name both the record that is missing and the method that would add it, so
    // the client can see what to call.
    EXPECT_NE(std::wstring::npos, abort.find(L"'GrouperRecord(dischargeType)'")) << Utf8(abort);
    EXPECT_NE(std::wstring::npos, abort.find(L"'IGeneralInvoiceRequest::AddGrouperRecord'")) << Utf8(abort);
}

TEST_F(Xml450ServicesTest, TreatmentDays) {
    // Without a DRG service of code 10 both ends count, so 1 to 5 March gives 5; with one the
    // difference of 4 counts, but at least 1. Clock times do not matter: 09:00 to 08:00 four days
    // later still gives 5. If both dates and a number of days are given, the smaller wins: 3
    // against 5 gives 3, 9 against 5 gives 5. Without usable dates the given days stand, and a
    // huge span stops at 2147483647.
    struct Case {
        const char* name;
        DATE begin, end;
        LONG stayDays;
        LONG firstDrgTariffCode;  // 0: no DRG service
        const char* expected;
    } const cases[] = {
        {"1 to 5 March", Date(2024, 3, 1, 9), Date(2024, 3, 5, 8), 0, 0, "P5D"},
        {"DRG case", Date(2024, 3, 1, 9), Date(2024, 3, 5, 8), 0, 10, "P4D"},
        {"DRG case on one day", Date(2024, 3, 1, 9), Date(2024, 3, 1, 18), 0, 10, "P1D"},
        // A later DRG service of code 10 counts too, not only the first one.
        {"first DRG service of another code", Date(2024, 3, 1), Date(2024, 3, 5), 0, 11, "P4D"},
        {"fewer days given", Date(2024, 3, 1), Date(2024, 3, 5), 3, 0, "P3D"},
        {"more days given", Date(2024, 3, 1), Date(2024, 3, 5), 9, 0, "P5D"},
        {"no dates, no days", 0, 0, 0, 0, "P0D"},
        {"no dates, days given", 0, 0, 7, 0, "P7D"},
        {"end before begin", Date(2024, 3, 5), Date(2024, 3, 1), 0, 0, "P0D"},
        {"no end", Date(2024, 3, 5), 0, 2, 0, "P2D"},
        {"dates beyond the calendar", 1.0, 1e300, 0, 0, "P2147483647D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R().treatment.dDateBegin = c.begin;
        R().treatment.dDateEnd = c.end;
        // A DRG service left over from an earlier case would turn the next one into a DRG case and
        // change its count.
        R().serviceLists[kServiceListDrg].RemoveAll();
        if (c.firstDrgTariffCode) {
            AddService(kServiceListDrg, L"010", c.firstDrgTariffCode, L"A01A");
            // Each DRG case ends with a service of code 10. When the first has code 11, the
            // expected P4D shows that the whole list is searched and not just its first entry.
            AddService(kServiceListDrg, L"010", 10, L"A01B");
        }
        SetStationaryStay();
        // Has to be set in each round, since SetStationaryStay does not touch the days and the
        // value of the previous case would remain.
        R().hospital.lTreatmentDays = c.stayDays;
        Fragment f = WriteTreatment();
        EXPECT_EQ(c.expected, Attr(f.Node("//invoice:stationary"), "treatment_days"));
    }
}

// ================================================================== services

TEST_F(Xml450ServicesTest, RecordIdsRunThroughTheListsInDocumentOrder) {
    // Added in an order other than the written one.
    AddService(kServiceListOther, L"999", 999, L"other");
    AddService(kServiceListDrug, L"402", 402, L"drug");
    AddService(kServiceListMigel, L"452", 452, L"device");
    AddService(kServiceListLab, L"317", 317, L"lab-1");
    AddService(kServiceListLab, L"317", 317, L"lab-2");
    AddService(kServiceListParamed, L"311", 311, L"therapy");
    AddService(kServiceListDrg, L"010", 10, L"drg");
    AddServiceEx(L"00.0010");
    AddServiceEx(L"00.0020");

    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    std::vector<std::pair<std::string, std::string>> written;  // element, code
    // One counter for both element names: the two service_ex elements take 1 and 2, and the first
    // service continues with 3. A counter restarted for each list would fail at that point.
    LONG expectedId = 0;
    for (xmlNode* n : f.Nodes("/invoice:body/invoice:services/*")) {
        written.emplace_back(reinterpret_cast<const char*>(n->name), Attr(n, "code").value_or("?"));
        EXPECT_EQ(std::to_string(++expectedId), Attr(n, "record_id"));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"service_ex", "00.0010"}, {"service_ex", "00.0020"}, {"service", "drg"},    {"service", "lab-1"},
        {"service", "lab-2"},      {"service", "device"},     {"service", "drug"},   {"service", "therapy"},
        {"service", "other"},
    };
    EXPECT_EQ(expected, written);

    // A second run numbers and writes the same.
    Fragment again = WriteServices();
    EXPECT_EQ(f.text, again.text);
}

TEST_F(Xml450ServicesTest, NoServicesGiveAnEmptyServicesElement) {
    // Empty lists are no error. The services element is written all the same, without children.
    Fragment f = WriteServices();
    EXPECT_EQ(0, f.status);
    EXPECT_EQ(std::vector<std::string>{"services"}, ChildNames(f.Node("/invoice:body")));
    EXPECT_TRUE(ChildNames(f.Node("/invoice:body/invoice:services")).empty());
}

TEST_F(Xml450ServicesTest, ExtendedServiceAttributesInOrder) {
    // The rate is written only when the tiers hold a VAT number, so it has to be set for vat_rate
    // to appear below.
    R().tiers.bstrVatNumber = L"CHE-123.456.789 MWST";
    ServiceExRecord& full = AddServiceEx(L"00.0010");
    full.bstrTariffType = L"001";
    full.bstrReferenceCode = L"00.0005";
    full.lSessionNumber = 2;
    full.dQuantity = 1.5;
    // The service runs from 08:00 to 09:00 on one day, yet both dates are expected at midnight.
    // Extended services drop the time here, whereas the plain services keep it in the same
    // situation.
    full.dDateBegin = Date(2024, 3, 4, 8, 0);
    full.dDateEnd = Date(2024, 3, 4, 9, 0);
    full.eBillingRole = enBillingRoleMT;
    full.eMedicalRole = enMedicalRoleEmployee;
    full.eSide = enSideLeft;
    full.eTreatmentType = enStationary;
    // The minus sign is expected on the scale factor: -10 with factor 1 is written as unit 10 and
    // scale factor -1, which leaves the product unchanged.
    full.dUnitMT = -10;
    full.dUnitFactorMT = 0.95;
    full.dUnitInternalScalingFactorMT = 1;
    full.dExternalFactorMT = 0.5;
    // The total has no field of its own in this test; it follows from the two parts. -9.5 plus
    // 3.335 is -6.165, expected as "-6.16", while the part of 3.335 alone is expected as "3.34".
    // Amounts have two decimals, whereas units and factors are written without trailing zeros.
    full.dAmountMT = -9.5;
    full.dUnitTT = 2.5;
    full.dUnitFactorTT = 1;
    full.dUnitInternalScalingFactorTT = 0.93;
    full.dExternalFactorTT = 0.8;
    full.dAmountTT = 3.335;
    full.dVatRate = 0.077;
    full.lServiceAttributes = 5;
    full.eIsObligatory = enObligationNo;
    // Eight letters go in and six are expected in section_code.
    full.bstrSectionCode = L"ABCDEFGH";
    full.bstrRemark = L"Bemerkung";
    // A group of 2 calls for the extension element. The second service has a group of 1, which
    // writes none.
    full.lGroupSize = 2;

    // Added after the first record has been filled completely. It shows what an almost empty
    // service still writes: code and name stay as empty attributes, whereas tariff type, session,
    // date and both ids disappear.
    ServiceExRecord& bare = AddServiceEx(L"");
    bare.bstrTariffType = L"";
    bare.bstrText = L"";
    bare.lSessionNumber = 0;
    bare.dDateBegin = 0;
    bare.bstrProviderEAN = L"";
    bare.bstrResponsibleEAN = L"";
    // The value 9 lies outside the three enumerations. Both roles are then left out, but the side
    // falls back to "none".
    bare.eBillingRole = static_cast<BillingRoleType>(9);
    bare.eMedicalRole = static_cast<MedicalRoleType>(9);
    bare.eSide = static_cast<SideType>(9);
    // Two amounts of zero remove amount_mt and amount_tt, while the total is still written as
    // "0.00".
    bare.dAmountMT = 0;
    bare.dAmountTT = 0;
    // The automatic obligation is written as "1", the same as a plain yes.
    bare.eIsObligatory = enObligationAutomatic;
    bare.lGroupSize = 1;

    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    std::vector<xmlNode*> services = f.Nodes("//invoice:service_ex");
    ASSERT_EQ(2u, services.size());
    EXPECT_EQ((Attributes{{"record_id", "1"},
                          {"tariff_type", "001"},
                          {"code", "00.0010"},
                          {"ref_code", "00.0005"},
                          {"session", "2"},
                          {"quantity", "1.5"},
                          {"date_begin", "2024-03-04T00:00:00"},
                          {"date_end", "2024-03-04T00:00:00"},
                          {"provider_id", "7601000000010"},
                          {"responsible_id", "7601000000027"},
                          {"billing_role", "mt"},
                          {"medical_role", "employee"},
                          {"body_location", "left"},
                          {"treatment", "stationary"},
                          {"unit_mt", "10"},
                          {"unit_factor_mt", "0.95"},
                          {"scale_factor_mt", "-1"},
                          {"external_factor_mt", "0.5"},
                          {"amount_mt", "-9.50"},
                          {"unit_tt", "2.5"},
                          {"unit_factor_tt", "1"},
                          {"scale_factor_tt", "0.93"},
                          {"external_factor_tt", "0.8"},
                          {"amount_tt", "3.34"},
                          {"amount", "-6.16"},
                          {"vat_rate", "7.7"},
                          {"service_attributes", "5"},
                          {"obligation", "0"},
                          {"section_code", "ABCDEF"},
                          {"name", "Konsultation"},
                          {"remark", "Bemerkung"}}),
              AttributesOf(services[0]));
    EXPECT_EQ((Attributes{{"record_id", "2"},
                          {"code", ""},
                          {"quantity", "1"},
                          {"body_location", "none"},
                          {"unit_mt", "9.57"},
                          {"unit_factor_mt", "1"},
                          {"scale_factor_mt", "1"},
                          {"unit_tt", "8.19"},
                          {"unit_factor_tt", "1"},
                          {"scale_factor_tt", "1"},
                          {"amount", "0.00"},
                          {"service_attributes", "0"},
                          {"obligation", "1"},
                          {"name", ""}}),
              AttributesOf(services[1]));
    // The group of the first: one extension; a group of 1 writes none.
    EXPECT_EQ(std::vector<std::string>{"xtra_service_ex"}, ChildNames(services[0]));
    // The path starts at the root, but it can find just one node, since the next check shows the
    // second service to be childless.
    EXPECT_EQ((Attributes{{"group_size", "2"}}), AttributesOf(f.Node("//invoice:xtra_service_ex")));
    EXPECT_TRUE(ChildNames(services[1]).empty());
}

TEST_F(Xml450ServicesTest, ServiceAttributesInOrder) {
    R().tiers.bstrVatNumber = L"CHE-123.456.789 MWST";
    // Compared with an extended service the attributes differ in form as well as in name: here
    // section_code stands last, after the remark, and there it comes before the name.
    ServiceRecord& full = AddService(kServiceListLab, L"317", 317, L"1234.00");
    full.bstrReferenceCode = L"ref";
    full.lSessionNumber = 3;
    full.dQuantity = 2;
    full.dDateBegin = Date(2024, 3, 4);
    full.dDateEnd = Date(2024, 3, 6);
    full.dUnit = 2.7;
    full.dUnitFactor = 1.1;
    full.dExternalFactor = 0.9;
    // A third decimal of 5 checks the rounding: 5.345 is expected as "5.35".
    full.dAmount = 5.345;
    full.dVatRate = 2.5;
    full.lServiceAttributes = 1;
    full.eIsObligatory = enObligationYes;
    full.bstrText = L"Analyse";
    // Of 400 characters 349 are expected in the remark.
    full.bstrRemark = std::wstring(400, L'r');
    full.bstrSectionCode = L"S1";

    // The bare record shows where the two service kinds part. Here an empty code is left out and
    // an unset begin date is written as an empty date_begin; the extended service does the
    // opposite in both cases.
    ServiceRecord& bare = AddService(kServiceListLab, L"", 0, L"");
    bare.lSessionNumber = 0;
    bare.dDateBegin = 0;
    bare.bstrProviderEAN = L"";
    bare.bstrResponsibleEAN = L"";
    bare.bstrText = L"";
    bare.dAmount = 0;

    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    std::vector<xmlNode*> services = f.Nodes("//invoice:service");
    ASSERT_EQ(2u, services.size());
    EXPECT_EQ((Attributes{{"record_id", "1"},
                          {"tariff_type", "317"},
                          {"code", "1234.00"},
                          {"ref_code", "ref"},
                          {"session", "3"},
                          {"quantity", "2"},
                          {"date_begin", "2024-03-04T00:00:00"},
                          {"date_end", "2024-03-06T00:00:00"},
                          {"provider_id", "7601000000010"},
                          {"responsible_id", "7601000000027"},
                          {"unit", "2.7"},
                          {"unit_factor", "1.1"},
                          {"external_factor", "0.9"},
                          {"amount", "5.35"},
                          {"vat_rate", "2.5"},
                          {"service_attributes", "1"},
                          {"obligation", "1"},
                          {"name", "Analyse"},
                          {"remark", std::string(349, 'r')},
                          {"section_code", "S1"}}),
              AttributesOf(services[0]));
    EXPECT_EQ((Attributes{{"record_id", "2"},
                          {"quantity", "1"},
                          {"date_begin", ""},
                          {"unit", "10"},
                          {"unit_factor", "1"},
                          {"amount", "0.00"},
                          {"service_attributes", "0"},
                          {"obligation", "1"},
                          {"name", ""}}),
              AttributesOf(services[1]));
}

TEST_F(Xml450ServicesTest, SignMovesOffTheUnitPrice) {
    // The partner is the scale factor in an extended service and the quantity in a plain one. Both
    // values change sign together when the unit is negative, so the product stays the same: -10
    // and -2 become 10 and 2. A unit of 10 or 0 leaves a negative partner alone. The row -0.5 and
    // 0 guards the text form, since the turned zero must read "0" and not "-0".
    struct Case {
        double unit, partner;
        const char* writtenUnit;
        const char* writtenPartner;
    } const cases[] = {
        {-10, 1, "10", "-1"}, {-10, -2, "10", "2"}, {10, -2, "10", "-2"}, {0, -3, "0", "-3"}, {-0.5, 0, "0.5", "0"},
    };
    for (const Case& c : cases) {
        // All rows go into one document. The lists keep their order, so the element at index i
        // belongs to row i in both kinds of service.
        ServiceExRecord& ex = AddServiceEx(L"ex");
        ex.dUnitMT = c.unit;
        ex.dUnitInternalScalingFactorMT = c.partner;
        ex.dUnitTT = c.unit;
        ex.dUnitInternalScalingFactorTT = c.partner;
        ServiceRecord& s = AddService(kServiceListOther, L"999", 999, L"s");
        s.dUnit = c.unit;
        s.dQuantity = c.partner;
    }
    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    std::vector<xmlNode*> ex = f.Nodes("//invoice:service_ex");
    std::vector<xmlNode*> s = f.Nodes("//invoice:service");
    ASSERT_EQ(std::size(cases), ex.size());
    ASSERT_EQ(std::size(cases), s.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].writtenUnit, Attr(ex[i], "unit_mt"));
        EXPECT_EQ(cases[i].writtenPartner, Attr(ex[i], "scale_factor_mt"));
        EXPECT_EQ(cases[i].writtenUnit, Attr(ex[i], "unit_tt"));
        EXPECT_EQ(cases[i].writtenPartner, Attr(ex[i], "scale_factor_tt"));
        EXPECT_EQ(cases[i].writtenUnit, Attr(s[i], "unit"));
        EXPECT_EQ(cases[i].writtenPartner, Attr(s[i], "quantity"));
    }
    // Only the written values change.
    EXPECT_EQ(-10, R().serviceExList[0].dUnitMT);
    EXPECT_EQ(-10, R().serviceLists[kServiceListOther][0].dUnit);
    EXPECT_EQ(1, R().serviceLists[kServiceListOther][0].dQuantity);
}

TEST_F(Xml450ServicesTest, VatRateNeedsAVatNumber) {
    // Rates up to 1 are fractions and are multiplied by 100, so 0.077 gives 7.7 and 1 gives 100;
    // 8.1 is already a percentage and stays. Zero and 5e-8 leave the attribute out, but -2.5 is
    // written as "0". Without a VAT number even a normal rate is dropped.
    struct Case {
        const wchar_t* vatNumber;
        double rate;
        std::optional<std::string> expected;
    } const cases[] = {
        {L"", 7.7, std::nullopt},          {L"CHE123456789", 0, std::nullopt},
        {L"CHE123456789", 5e-8, std::nullopt}, {L"CHE123456789", 0.077, "7.7"},
        {L"CHE123456789", 0.025, "2.5"},   {L"CHE123456789", 1, "100"},
        {L"CHE123456789", 8.1, "8.1"},     {L"CHE123456789", -2.5, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.vatNumber) + " " + std::to_string(c.rate));
        // Both lists are emptied so that the first service_ex and the first service found below
        // belong to the current row.
        R().serviceExList.RemoveAll();
        R().serviceLists[kServiceListDrug].RemoveAll();
        R().tiers.bstrVatNumber = c.vatNumber;
        AddServiceEx(L"ex").dVatRate = c.rate;
        AddService(kServiceListDrug, L"402", 402, L"drug").dVatRate = c.rate;
        Fragment f = WriteServices();
        EXPECT_EQ(c.expected, Attr(f.Node("//invoice:service_ex"), "vat_rate"));
        EXPECT_EQ(c.expected, Attr(f.Node("//invoice:service"), "vat_rate"));
    }
}

TEST_F(Xml450ServicesTest, ServiceDatesKeepTheirTimeWithinOneDay) {
    // The time is kept only when the end is later than the begin and falls on the same day, as
    // from 08:00 to 09:30. Over two days both become midnight. An end that is missing, equal to
    // the begin or before it is left out, and the begin loses its time. Without a begin the
    // attribute stays, empty, and the end is still written; hence a plain string for one and an
    // optional for the other.
    struct Case {
        const char* name;
        DATE begin, end;
        std::string expectedBegin;
        std::optional<std::string> expectedEnd;
    } const cases[] = {
        {"within one day", Date(2024, 3, 10, 8), Date(2024, 3, 10, 9, 30), "2024-03-10T08:00:00",
         "2024-03-10T09:30:00"},
        {"over two days", Date(2024, 3, 10, 8), Date(2024, 3, 12, 9, 30), "2024-03-10T00:00:00",
         "2024-03-12T00:00:00"},
        {"end equal to begin", Date(2024, 3, 10, 8), Date(2024, 3, 10, 8), "2024-03-10T00:00:00", std::nullopt},
        {"end before begin", Date(2024, 3, 10, 9), Date(2024, 3, 10, 8), "2024-03-10T00:00:00", std::nullopt},
        {"no end", Date(2024, 3, 10, 8), 0, "2024-03-10T00:00:00", std::nullopt},
        {"no begin", 0, Date(2024, 3, 12), "", "2024-03-12T00:00:00"},
    };
    for (const Case& c : cases) {
        ServiceRecord& s = AddService(kServiceListOther, L"999", 999, L"s");
        s.dDateBegin = c.begin;
        s.dDateEnd = c.end;
    }
    Fragment f = WriteServices();
    std::vector<xmlNode*> s = f.Nodes("//invoice:service");
    ASSERT_EQ(std::size(cases), s.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].expectedBegin, Attr(s[i], "date_begin"));
        EXPECT_EQ(cases[i].expectedEnd, Attr(s[i], "date_end"));
    }
}

TEST_F(Xml450ServicesTest, DrgSplitFactors) {
    // With a split record the first factor goes to external_factor and the second to
    // cost_fraction, so 0.4 from 0.8 and 0.5 is written as its two parts. A factor of 1 is left
    // out, and 1.00000005 counts as 1. Without a split record the service's own external factor is
    // written.
    struct Case {
        const char* name;
        double externalFactor;
        std::optional<std::pair<double, double>> split;
        std::optional<std::string> expectedFactor, expectedCostFraction;
    } const cases[] = {
        {"no split", 0.4, std::nullopt, "0.4", std::nullopt},
        {"1 and 1", 1, std::make_pair(1.0, 1.0), std::nullopt, std::nullopt},
        {"1 and 0.5", 0.5, std::make_pair(1.0, 0.5), std::nullopt, "0.5"},
        {"0.8 and 1", 0.8, std::make_pair(0.8, 1.0), "0.8", std::nullopt},
        {"0.8 and 0.5", 0.4, std::make_pair(0.8, 0.5), "0.8", "0.5"},
        {"nearly 1 and 0.5", 0.5, std::make_pair(1.00000005, 0.5), std::nullopt, "0.5"},
    };
    for (const Case& c : cases) {
        ServiceRecord& s = AddService(kServiceListDrg, L"011", 11, L"A01A");
        s.dExternalFactor = c.externalFactor;
        if (c.split) {
            XtraDrgRecord xtra;
            // The id is what joins the split to its service. The row without a split adds no
            // record, so the split list and the service list do not run in step.
            xtra.lID = s.lID;
            xtra.bPresent = true;
            xtra.dSplitFactor1 = c.split->first;
            xtra.dSplitFactor2 = c.split->second;
            ASSERT_GE(R().xtraDrgList.Add(xtra), 0);
        }
    }
    // A drug service with the id of a split DRG service gets no DRG extension.
    AddService(kServiceListDrug, L"402", 402, L"drug").lID = 4;

    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    std::vector<xmlNode*> s = f.Nodes("//invoice:service");
    ASSERT_EQ(std::size(cases) + 1, s.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].expectedFactor, Attr(s[i], "external_factor"));
        // A relative path with the service as context, so that an extension below a neighbouring
        // service is not taken for this one's.
        xmlNode* xtra = f.Node("invoice:xtra_drg", s[i]);
        if (cases[i].expectedCostFraction) {
            ASSERT_NE(xtra, nullptr);
            EXPECT_EQ((Attributes{{"cost_fraction", *cases[i].expectedCostFraction}}), AttributesOf(xtra));
        } else {
            EXPECT_EQ(xtra, nullptr);
        }
    }
    // The drug service is the last element because the drug list is written after the DRG list.
    // Its id matches the split of 0.8 and 0.5, so matching by id without regard to the list would
    // show up here.
    EXPECT_TRUE(ChildNames(s.back()).empty());
    // The written factor was 0.8, but the request must still hold the 0.4 that was given.
    EXPECT_EQ(0.4, R().serviceLists[kServiceListDrg][4].dExternalFactor);
}

TEST_F(Xml450ServicesTest, DrgCaseServicesTakeTheTreatmentDates) {
    // For tariff codes 10, 20 and 30 the written begin is the begin of the treatment, and the
    // written end is the service's own begin. The row of code 20 therefore shows 1 and 10 March,
    // and its own end of 12 March appears nowhere. If the treatment began on the same day as the
    // service, there is no end. Codes 11 and 12 follow the normal date rules.
    struct Case {
        const char* name;
        const wchar_t* tariffType;
        LONG tariffCode;
        DATE treatmentBegin, begin, end;
        std::string expectedBegin;
        std::optional<std::string> expectedEnd;
    } const cases[] = {
        {"case of code 10", L"010", 10, Date(2024, 3, 1), Date(2024, 3, 10, 14), 0, "2024-03-01T00:00:00",
         "2024-03-10T00:00:00"},
        {"code 20", L"020", 20, Date(2024, 3, 1, 9), Date(2024, 3, 10), Date(2024, 3, 12), "2024-03-01T00:00:00",
         "2024-03-10T00:00:00"},
        {"code 30", L"030", 30, Date(2024, 3, 2), Date(2024, 3, 10), 0, "2024-03-02T00:00:00",
         "2024-03-10T00:00:00"},
        {"treatment begun the same day", L"010", 10, Date(2024, 3, 10, 8), Date(2024, 3, 10, 14), 0,
         "2024-03-10T00:00:00", std::nullopt},
        {"code 11 keeps its dates", L"011", 11, Date(2024, 3, 1), Date(2024, 3, 10), Date(2024, 3, 12),
         "2024-03-10T00:00:00", "2024-03-12T00:00:00"},
        {"code 12 keeps its times", L"012", 12, Date(2024, 3, 1), Date(2024, 3, 10, 8), Date(2024, 3, 10, 9),
         "2024-03-10T08:00:00", "2024-03-10T09:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the list emptied, the service of this row has index 0, which the last check of the
        // loop reads.
        R().serviceLists[kServiceListDrg].RemoveAll();
        R().treatment.dDateBegin = c.treatmentBegin;
        ServiceRecord& s = AddService(kServiceListDrg, c.tariffType, c.tariffCode, L"A01A");
        s.dDateBegin = c.begin;
        s.dDateEnd = c.end;
        Fragment f = WriteServices();
        xmlNode* service = f.Node("//invoice:service");
        EXPECT_EQ(c.expectedBegin, Attr(service, "date_begin"));
        EXPECT_EQ(c.expectedEnd, Attr(service, "date_end"));
        // The treatment date replaces the begin in the written element alone; the stored service
        // keeps its own.
        EXPECT_EQ(c.begin, R().serviceLists[kServiceListDrg][0].dDateBegin);
    }
}

TEST_F(Xml450ServicesTest, DrugExtension) {
    // The leading 0 in each record is a placeholder for the service id, set when the record is
    // added. A category of two letters is left out, an unknown delivery becomes "first", and flags
    // that were never set are written as "0" and not omitted.
    struct Case {
        const char* name;
        std::optional<XtraDrugRecord> xtra;
        std::optional<Attributes> expected;
    } const cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"complete", XtraDrugRecord{0, true, enYes, L"B", enDeliveryRepeated, 3, enNo},
         Attributes{{"indicated", "1"},
                    {"iocm_category", "B"},
                    {"delivery", "repeated"},
                    {"regulation_attributes", "3"},
                    {"limitation", "0"}}},
        {"two-letter IOCM, unknown delivery",
         XtraDrugRecord{0, true, enNo, L"AB", static_cast<DeliveryType>(9), 0, enYes},
         Attributes{{"indicated", "0"}, {"delivery", "first"}, {"regulation_attributes", "0"}, {"limitation", "1"}}},
        {"unset flags", XtraDrugRecord{0, true, kUnset<YesNoType>, L"", enDeliveryPermanent, 7, kUnset<YesNoType>},
         Attributes{
             {"indicated", "0"}, {"delivery", "permanent"}, {"regulation_attributes", "7"}, {"limitation", "0"}}},
    };
    for (const Case& c : cases) {
        ServiceRecord& s = AddService(kServiceListDrug, L"402", 402, L"7680123456789");
        if (c.xtra) {
            // The table is const, so the record is copied before it receives the id of the service
            // just added.
            XtraDrugRecord xtra = *c.xtra;
            xtra.lID = s.lID;
            ASSERT_GE(R().xtraDrugList.Add(xtra), 0);
        }
    }
    // Services of other lists never get an extension, whatever their id.
    AddService(kServiceListLab, L"317", 317, L"lab");
    AddService(kServiceListDrg, L"010", 10, L"drg");

    Fragment f = WriteServices();
    ASSERT_EQ(0, f.status);
    // The tariff type picks out the drug services, so the lab and DRG services in the same
    // document do not shift the indexes.
    std::vector<xmlNode*> drugs = f.Nodes("//invoice:service[@tariff_type='402']");
    ASSERT_EQ(std::size(cases), drugs.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        xmlNode* xtra = f.Node("invoice:xtra_drug", drugs[i]);
        if (cases[i].expected) {
            ASSERT_NE(xtra, nullptr) << f.text;
            EXPECT_EQ(*cases[i].expected, AttributesOf(xtra));
        } else {
            EXPECT_EQ(xtra, nullptr);
        }
    }
    EXPECT_TRUE(ChildNames(f.Node("//invoice:service[@tariff_type='317']")).empty());
    EXPECT_TRUE(ChildNames(f.Node("//invoice:service[@tariff_type='010']")).empty());
}

// ================================================================== whole documents

// BSTR arguments that live as long as the holder.
class Texts {
public:
    Texts() = default;
    // Copying is ruled out because two holders would free the same strings twice.
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
    ~Texts() {
        for (BSTR b : m_texts) SysFreeString(b);
    }
    // SysAllocString makes a separate block for each text, and the vector stores just the
    // pointers. A BSTR handed out earlier therefore stays valid when the vector grows. An empty
    // text gives a BSTR of length zero and not a null pointer.
    BSTR operator()(const wchar_t* text) { return m_texts.emplace_back(SysAllocString(text)); }

private:
    std::vector<BSTR> m_texts;
};

// None means that no hospital stay is set at all, which is different from an ambulatory stay: that
// one writes an xtra_hospital element.
enum class Stay { None, Ambulatory, Stationary };

// Adds whole invoices to the element tests. FillInvoice has to come first, then Generate, which
// finalises the request, writes it and hands the text to xmllint. The service helpers of the base
// fixture are used here too.
class Xml450DocumentTest : public Xml450ServicesTest {
protected:
    // Returns an owning pointer. FillInvoice calls get() on the temporary inside the argument
    // list, and since a temporary lives until the full expression ends, the address exists for the
    // whole call.
    rechnova::test::ComPtr<IAddress> Person(const wchar_t* family, const wchar_t* given) {
        IAddress* p = nullptr;
        EXPECT_EQ(S_OK, CAddress::CreateInstance(R().m_pCommon, nullptr, nullptr, &p));
        rechnova::test::ComPtr<IAddress> address(p);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, address->SetPerson(T(family), T(given), T(L"Frau"), T(L""), T(L""), &ok));
        EXPECT_EQ(S_OK, address->SetPostal(T(L"Bahnhofstrasse 1"), T(L""), T(L"8001"), T(L"Zürich"), T(L""),
                                           T(L"CH"), &ok));
        return address;
    }
    rechnova::test::ComPtr<IAddress> Company(const wchar_t* name) {
        IAddress* p = nullptr;
        EXPECT_EQ(S_OK, CAddress::CreateInstance(R().m_pCommon, nullptr, nullptr, &p));
        rechnova::test::ComPtr<IAddress> address(p);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, address->SetCompany(T(name), T(L""), T(L""), &ok));
        EXPECT_EQ(S_OK, address->SetPostal(T(L"Postfach"), T(L""), T(L"3000"), T(L"Bern"), T(L""), T(L"CH"), &ok));
        return address;
    }

    // A complete invoice under the law, with every kind of service, filled
    // through the request's methods; the services go straight into the lists.
    void FillInvoice(LawType law, Stay stay) {
        // The status is read after the call (arguments are evaluated in no fixed order).
        auto ok = [this](HRESULT hr, const VARIANT_BOOL& status, const char* what) {
            // A call can return S_OK and still report refusal through its status flag, so both are
            // checked. The request's abort text is added to the message to show the reason.
            EXPECT_EQ(S_OK, hr) << what;
            EXPECT_EQ(VARIANT_TRUE, status) << what << ": " << Utf8(AbortText(&R()));
        };
        VARIANT_BOOL s = VARIANT_FALSE;
        const wchar_t* gln = kGlnProvider;
        const wchar_t* insurer = L"7601003000016";
        // The test over the laws fills the same request six times. Without the reset, the services
        // and diagnoses of one law would carry over into the next. A failing ASSERT leaves this
        // function only, not the test that called it.
        ASSERT_EQ(0, R().Reset());
        ok(R().SetRequest(enRolePhysician, enPlacePractice, T(L""), enNo, enNo, T(L""), &s), s, "SetRequest");
        ok(R().SetTransport(T(gln), T(L""), T(L""), T(L""), T(insurer), T(L""), &s), s, "SetTransport");
        ok(R().SetInvoice(T(L"INV-2024-1"), Date(2024, 3, 20), 1710928800, &s), s, "SetInvoice");
        // The VAT number is needed further down: without it the rate of the first consultation
        // would not be written.
        ok(R().SetTiers(enTiersGarant, T(L"CHE-123.456.788 MWST"), 0, &s), s, "SetTiers");
        ok(R().SetBiller(T(gln), T(L"H121111"), T(L""), T(L""), Person(L"Arzt", L"Eva").get(), &s), s, "SetBiller");
        ok(R().SetProvider(T(gln), T(L"H121111"), T(L"1234567"), T(L""), Person(L"Arzt", L"Eva").get(), &s), s,
           "SetProvider");
        ok(R().SetInsurance(T(insurer), Company(L"Kasse AG").get(), &s), s, "SetInsurance");
        ok(R().SetPatient(enFemale, Date(1970, 5, 17), T(L"756.1234.5678.97"), Person(L"Muster", L"Anna").get(), &s),
           s, "SetPatient");
        ok(R().SetGuarantor(Person(L"Muster", L"Anna").get(), &s), s, "SetGuarantor");
        ok(R().SetDebitor(T(insurer), Person(L"Muster", L"Anna").get(), &s), s, "SetDebitor");
        ok(R().SetEsrQR(enEsrQR, T(L"CH4431999123000889012"), T(L"210000000003139471430009017"), T(L""), nullptr,
                        Company(L"Praxis AG").get(), 30, &s),
           s, "SetEsrQR");
        ok(R().SetLaw(law, Date(2024, 3, 1), T(L"123.456.789"), T(L"80756000"), &s), s, "SetLaw");
        // With these dates and the DRG service of code 10 added below, a stationary stay comes to
        // P4D: the difference from 1 to 5 March, without counting both ends.
        const DATE begin = Date(2024, 3, 1, 8);
        const DATE end = Date(2024, 3, 5, 11);
        ok(R().SetTreatment(T(L"AP-1"), T(L"AC-1"), begin, end, enZH,
                            stay == Stay::Stationary ? enStationary : enAmbulatory, enDisease, 0, &s),
           s, "SetTreatment");
        ok(R().AddDiagnosis(enDiagnosisICD, T(L"J45"), T(L"Asthma"), &s), s, "AddDiagnosis");
        ok(R().AddDiagnosis(enDiagnosisFreeText, T(L""), T(L"Husten"), &s), s, "AddDiagnosis");
        if (stay != Stay::None) {
            ok(R().SetXtraHospital(stay == Stay::Stationary ? enStationary : enAmbulatory, Date(2024, 3, 1, 7, 45), 0,
                                   enRegular, enCantonal, enSemiPrivate, T(L"M100"), enYes, &s),
               s, "SetXtraHospital");
        }
        if (stay == Stay::Stationary) {
            // The grouper records are needed for a stationary stay alone, since the ambulatory
            // element holds none of them. Leaving one out would stop the writer.
            for (GrouperRecordType type : {enGrouperAdmissionType, enGrouperDischargeType, enGrouperProviderType})
                ok(R().AddGrouperRecord(type, 1, T(L"Normal"), &s), s, "AddGrouperRecord");
            for (BfSRecordType type : {enBfSResidenceBeforeAdmission, enBfSAdmissionType, enBfSDecisionForDischarge,
                                       enBfSResidenceAfterDischarge})
                ok(R().AddBfSRecord(type, 1, T(L"Zuhause"), &s), s, "AddBfSRecord");
            ok(R().AddCaseDetail(T(L"010"), T(L"A01A"), begin, end, T(L"AC-1"), &s), s, "AddCaseDetail");
            // Empty type, code and ACID test the leanest case detail against the schema, where the
            // first one tests the full form.
            ok(R().AddCaseDetail(T(L""), T(L""), begin, end, T(L""), &s), s, "AddCaseDetail");
        }

        // From here eight services are added, two extended and six plain, which is why the
        // numbering test expects the ids 1 to 8. Each brings at least one special form into the
        // document that goes to the schema check.
        ServiceExRecord& consultation = AddServiceEx(L"00.0010");
        consultation.bstrTariffType = L"001";
        consultation.lGroupSize = 2;
        consultation.dVatRate = 0.081;
        ServiceExRecord& storno = AddServiceEx(L"00.0020");
        storno.bstrTariffType = L"001";
        // A negative unit price makes the writer move the sign to the scale factor, so the schema
        // check covers that form as well. The unit of -3.5 below does the same for a quantity.
        storno.dUnitMT = -9.57;
        storno.eSide = enSideRight;
        storno.eTreatmentType = enStationary;
        ServiceRecord& drg = AddService(kServiceListDrg, L"010", 10, L"A01A");
        // 0.4 is the product of the split factors 0.8 and 0.5 on the next line. The document shows
        // them as external factor 0.8 and cost fraction 0.5.
        drg.dExternalFactor = 0.4;
        ASSERT_GE(R().xtraDrgList.Add(XtraDrgRecord{drg.lID, true, 0.8, 0.5}), 0);
        // The service begins at midnight of 4 March and ends at 10:00 that day, so its dates go
        // out with their times.
        AddService(kServiceListLab, L"317", 317, L"1234.00").dDateEnd = Date(2024, 3, 4, 10);
        AddService(kServiceListMigel, L"452", 452, L"99.12.34.00.1").dUnit = -3.5;
        ServiceRecord& drug = AddService(kServiceListDrug, L"402", 402, L"7680123456789");
        ASSERT_GE(R().xtraDrugList.Add(XtraDrugRecord{drug.lID, true, enYes, L"B", enDeliveryFirst, 1, enNo}), 0);
        // The line break puts a remark of two lines into an attribute value, so this case passes
        // through the writer and xmllint too.
        AddService(kServiceListParamed, L"311", 311, L"7301").bstrRemark = L"Zeile 1\r\nZeile 2";
        AddService(kServiceListOther, L"590", 590, L"1001").bstrSectionCode = L"M100";
    }

    // Writes the document; on success it is also checked by xmllint.
    struct Generated {
        // The start values of -1 keep a step that never ran from looking like success. If
        // finalising fails, validationError stays -1 and both texts stay empty.
        LONG status = -1;
        LONG validationError = -1;
        std::string xml;
        std::string lint;
    };
    Generated Generate() {
        CGeneralInvoiceRequestXml450 writer;
        Generated out;
        LONG timestamp = 0;
        // As GetXML does: the invoice is finalised before it is written.
        out.status = R().DoFinalize(450, manager_);
        if (out.status != 0) return out;
        out.status = writer.GenerateXML(*manager_->GetRequest(), manager_->MakeInvoiceContext(450), timestamp, out.xml,
                                        out.validationError);
        if (out.status != 0) return out;
        // Each run overwrites the same file. The name is quoted for the shell because the path
        // comes from the test's root directory and could contain spaces.
        const std::string file = Root() + "/invoice.xml";
        rechnova::test::WriteFileText(file, out.xml);
        const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd";
        // The option --nonet keeps xmllint from fetching anything over the network, so the result
        // depends on local schema files. With --noout the document itself is not printed, which
        // leaves the messages as output.
        rechnova::test::ShellOutcome lint = rechnova::test::Shell("xmllint --noout --nonet --schema " +
                                                                  rechnova::test::ShellQuote(schema) + " " +
                                                                  rechnova::test::ShellQuote(file));
        // On failure the output of xmllint takes the place of "valid", so a failed comparison
        // prints the schema errors directly.
        out.lint = lint.status == 0 ? "valid" : lint.output;
        return out;
    }

    // A member of the fixture, so the strings passed to the request's methods stay allocated for
    // the whole test and not just for one call.
    Texts T;
};

TEST_F(Xml450DocumentTest, EveryLawGivesASchemaValidDocument) {
    // Six laws are spread over the three kinds of stay, two laws for each. A law is tested with
    // one stay, not with each combination.
    const struct {
        LawType law;
        Stay stay;
    } cases[] = {
        {enKVG, Stay::Stationary}, {enUVG, Stay::Ambulatory}, {enMVG, Stay::None},
        {enIVG, Stay::Stationary}, {enVVG, Stay::Ambulatory}, {enORG, Stay::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "law " << c.law << ", stay " << static_cast<int>(c.stay));
        FillInvoice(c.law, c.stay);
        // A failed ASSERT ends the test at the first law that cannot be written, whereas a schema
        // error is recorded and the loop goes on.
        Generated first = Generate();
        ASSERT_EQ(0, first.status) << Utf8(ManagerAbort());
        EXPECT_EQ(0, first.validationError);
        EXPECT_EQ("valid", first.lint);
        // Writing again gives the same text: the request is left as it was.
        Generated second = Generate();
        EXPECT_EQ(first.xml, second.xml);
    }
}

TEST_F(Xml450DocumentTest, NumberingAndExtensionsInTheValidDocument) {
    FillInvoice(enKVG, Stay::Stationary);
    Generated g = Generate();
    ASSERT_EQ(0, g.status) << Utf8(ManagerAbort());
    // The values are looked at only in a document that has passed the schema, so the checks below
    // describe output that is valid as well.
    ASSERT_EQ("valid", g.lint);
    XmlBase reader;
    // The namespace declaration passed here binds the prefix "invoice" for the XPath queries. The
    // nodes found below belong to dom, so it has to stay in scope until the last check.
    std::unique_ptr<XmlDocument> dom =
        reader.LoadXMLUtf8(g.xml, std::string("xmlns:invoice='") + kInvoiceNs + "'", false);
    ASSERT_TRUE(dom);
    std::vector<std::string> ids;
    // A service without a number would appear as "?" and make the comparison fail, instead of
    // shortening the list.
    for (xmlNode* n : dom->SelectNodes("//invoice:services/*")) ids.push_back(Attr(n, "record_id").value_or("?"));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}), ids);
    EXPECT_EQ((Attributes{{"group_size", "2"}}),
              AttributesOf(dom->SelectSingleNode("//invoice:service_ex[@record_id='1']/invoice:xtra_service_ex")));
    EXPECT_EQ((Attributes{{"cost_fraction", "0.5"}}),
              AttributesOf(dom->SelectSingleNode("//invoice:service[@tariff_type='010']/invoice:xtra_drg")));
    // The request was given an external factor of 0.4; the split record replaces it with its first
    // factor.
    EXPECT_EQ("0.8", Attr(dom->SelectSingleNode("//invoice:service[@tariff_type='010']"), "external_factor"));
    EXPECT_NE(nullptr, dom->SelectSingleNode("//invoice:service[@tariff_type='402']/invoice:xtra_drug"));
    // The rate was stored as the fraction 0.081 and is written as a percentage, which also needs
    // the VAT number set in FillInvoice.
    EXPECT_EQ("8.1", Attr(dom->SelectSingleNode("//invoice:service_ex[@record_id='1']"), "vat_rate"));
    // No number of days was given in SetXtraHospital, so the 4 comes from the treatment dates of 1
    // and 5 March. The DRG service of code 10 is what makes it 4 and not 5.
    EXPECT_EQ("P4D", Attr(dom->SelectSingleNode("//invoice:stationary"), "treatment_days"));
}

}  // namespace
