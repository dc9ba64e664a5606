// Write, read, write: every complete invoice of the shared table in every
// version the writer knows (4.50; 4.40 with 1048576; 4.30 with 524288).
// GetXML writes file A, which xmllint accepts against the published schema of
// its version; LoadXML reads A into a new manager; GetXML of the same version
// writes file B, which xmllint accepts as well and which equals A byte for
// byte. An invoice the version cannot carry (a QR-bill below 4.50) is refused
// with error 424 and no file. An attached document comes back byte for byte.
//
// Nothing in the file is renewed by the second GetXML, so A and B are compared
// as they are: the request timestamp is read back from the invoice (or
// reminder) element and written again, the generator that the reader keeps is
// written again as read, the validation status is 0 in both, and both end
// with the same four blanks. Only the file names (new names in the working
// folder) differ.
//
// The red slip is a known open fault: see the test.
#include "coretest.h"
#include <rechnova/test/invoices.h>

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using rechnova::CComObject;
using namespace rechnova::test;

// A target version and the generation attributes that ask for it.
struct Version {
    const char* name;
    LONG attributes;
    int number;
};
void PrintTo(const Version& v, std::ostream* os) { *os << v.name; }
constexpr Version kVersions[] = {
    {"v450", 0, 450},
    {"v440", 1048576, 440},  // enGenerateDowngradeToV440
    {"v430", 524288, 430},
};

std::wstring SchemaName(const Version& v) { return L"generalInvoiceRequest_" + std::to_wstring(v.number) + L".xsd"; }

// What xmllint says of a file against the published schema of the version.
using Verdict = rechnova::test::SchemaVerdict;
using rechnova::test::SchemaPeer;

// Where two texts first part, with some bytes around it, for a failure message
// (the files are one long line).
std::string FirstDifference(const std::string& a, const std::string& b) {
    if (a == b) return std::string();
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at > 120 ? at - 120 : 0;
    return "first difference at byte " + std::to_string(at) + "\nA: ..." + a.substr(from, 240) + "\nB: ..." +
           b.substr(from, 240);
}

using rechnova::test::GetXmlAnswer;

struct LoadAnswer {
    HRESULT hr = E_FAIL;
    VARIANT_BOOL status = 7;
    std::wstring schema;
    std::wstring abort;
};

class RoundTripTest : public rechnova::test::CoreTest {
protected:
    void TearDown() override {
        m_managers.clear();
        CoreTest::TearDown();
    }

    // A new manager, released with the test.
    CComObject<CRechnova>* NewManager() {
        m_managers.push_back(rechnova::test::NewStaticManager());
        EXPECT_TRUE(m_managers.back());
        return m_managers.back().get();
    }

    GetXmlAnswer GetXml(CComObject<CRechnova>* manager, LONG attributes) {
        return rechnova::test::GetXmlOf(manager, attributes);
    }

    LoadAnswer Load(CComObject<CRechnova>* manager, const std::string& file) {
        LoadAnswer a;
        Bstr input(rechnova::sys::FromUtf8(file));
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        a.hr = manager->LoadXML(input.get(), schema.put(), request.put(), result.put(), &a.status);
        a.schema = schema.str();
        a.abort = AbortText(static_cast<IRechnova*>(manager));
        return a;
    }

    // A written file and the request timestamp that GetXML answered.
    struct Written {
        std::string file;  // empty when GetXML failed
        LONG timestamp = 0;
    };

    // Writes the manager's invoice in the version and checks the answer and,
    // through xmllint, the file.
    Written WriteChecked(CComObject<CRechnova>* manager, const Version& v, const char* which) {
        SCOPED_TRACE(which);
        const GetXmlAnswer a = GetXml(manager, v.attributes);
        EXPECT_EQ(a.hr, S_OK) << U(a.abort);
        EXPECT_EQ(a.status, VARIANT_TRUE);
        EXPECT_EQ(a.validation, 0);
        EXPECT_EQ(a.schema, SchemaName(v));
        EXPECT_EQ(a.timestamp, manager->GetRequest()->GetRequestTimestamp());
        if (a.hr != S_OK || a.fileNull) return {};
        const std::string file = U(a.file);
        const Verdict verdict = SchemaPeer(file, v.number);
        EXPECT_TRUE(verdict.valid) << verdict.output;
        return {file, a.timestamp};
    }

    // Loads file A into a new manager and writes it again in the version.
    Written ReadAndWriteAgain(const Written& a, const Version& v) {
        CComObject<CRechnova>* reader = NewManager();
        if (!reader) return {};
        const LoadAnswer loaded = Load(reader, a.file);
        EXPECT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        EXPECT_EQ(loaded.status, VARIANT_TRUE);
        EXPECT_EQ(loaded.schema, SchemaName(v));
        if (loaded.hr != S_OK) return {};
        EXPECT_EQ(reader->GetRequest()->GetRequestTimestamp(), a.timestamp) << "the file's timestamp is read back";
        return WriteChecked(reader, v, "file B");
    }

    // The whole trip for the invoice that `writer` holds: file A, file B, and
    // both texts (empty after a failure).
    struct Trip {
        Written a, b;
        std::string textA, textB;
    };
    Trip RoundTrip(CComObject<CRechnova>* writer, const Version& v) {
        Trip trip;
        trip.a = WriteChecked(writer, v, "file A");
        if (trip.a.file.empty()) return trip;
        trip.b = ReadAndWriteAgain(trip.a, v);
        if (trip.b.file.empty()) return trip;
        EXPECT_EQ(trip.b.timestamp, trip.a.timestamp);
        trip.textA = ReadFileText(trip.a.file);
        trip.textB = ReadFileText(trip.b.file);
        return trip;
    }

    std::vector<rechnova::test::StaticManager> m_managers;
};

// ------------------------------------------------------------------ the table in every version

class InvoiceRoundTrip : public RoundTripTest,
                         public ::testing::WithParamInterface<std::tuple<size_t, Version>> {};

TEST_P(InvoiceRoundTrip, WrittenFileReadsBackAndWritesTheSameFile) {
    const InvoiceCase& c = CompleteInvoices()[std::get<0>(GetParam())];
    const Version& v = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(c.name) + ", " + v.name);

    CComObject<CRechnova>* writer = NewManager();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(rechnova::test::BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), c), "");

    if (c.slip == Slip::EsrQR && v.number < 450) {
        // A QR-bill exists only from 4.50 on: Finalize refuses the downgrade.
        const GetXmlAnswer a = GetXml(writer, v.attributes);
        EXPECT_EQ(a.hr, 424 + 513);
        EXPECT_EQ(a.status, VARIANT_FALSE);
        EXPECT_TRUE(a.fileNull);
        EXPECT_EQ(a.validation, 0);
        EXPECT_EQ(a.timestamp, 0);
        EXPECT_EQ(a.schema, SchemaName(v));
        const wchar_t* none[] = {nullptr};
        EXPECT_EQ(a.abort, CInvoiceBase::LoadErrorText(1, 424, none).str());
        return;
    }

    const Trip trip = RoundTrip(writer, v);
    ASSERT_FALSE(trip.textA.empty());
    ASSERT_FALSE(trip.textB.empty());

    EXPECT_TRUE(trip.textA == trip.textB) << FirstDifference(trip.textA, trip.textB);
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<size_t, Version>>& info) {
    std::string name = CompleteInvoices()[std::get<0>(info.param)].name;
    std::string id;
    for (char ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            id += ch;
        else if (!id.empty() && id.back() != '_')
            id += '_';
    }
    return id + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, InvoiceRoundTrip,
                         ::testing::Combine(::testing::Range<size_t>(0, CompleteInvoices().size()),
                                            ::testing::ValuesIn(kVersions)),
                         RoundTripName);

// ------------------------------------------------------------------ attached documents

// The content of the one attached document of a file, decoded by the peers
// (xmllint for the text, base64 for the decoding).
std::string PeerDocumentBytes(const std::string& file, const std::string& decoded) {
    const std::string xpath = "string(//*[local-name()='document']/*[local-name()='base64'])";
    const auto outcome = Shell("xmllint --nonet --xpath " + ShellQuote(xpath) + " " + ShellQuote(file) +
                               " | base64 -di > " + ShellQuote(decoded));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return ReadFileText(decoded);
}

class DocumentRoundTrip : public RoundTripTest, public ::testing::WithParamInterface<Version> {};

TEST_P(DocumentRoundTrip, DocumentComesBackByteForByte) {
    const Version& v = GetParam();
    // Every byte value, and a length that leaves a short last base64 line.
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string source = Root() + "/befund.pdf";
    WriteFileText(source, content);

    CComObject<CRechnova>* writer = NewManager();
    ASSERT_NE(writer, nullptr);
    IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
    ASSERT_EQ(rechnova::test::BuildInvoice(api, Basic()), "");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, api.AddDocument(enNo, Arg(rechnova::sys::FromUtf8(source)), Arg(L"Befund"),
                                    Arg(L"application/pdf"), &ok));
    ASSERT_EQ(ok, VARIANT_TRUE);

    const Trip trip = RoundTrip(writer, v);
    ASSERT_FALSE(trip.textA.empty());
    ASSERT_FALSE(trip.textB.empty());
    EXPECT_TRUE(trip.textA == trip.textB) << FirstDifference(trip.textA, trip.textB);
    EXPECT_EQ(PeerDocumentBytes(trip.a.file, Root() + "/a.bin"), content);
    EXPECT_EQ(PeerDocumentBytes(trip.b.file, Root() + "/b.bin"), content);
}

INSTANTIATE_TEST_SUITE_P(Versions, DocumentRoundTrip, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a service without its session

// A valid file whose service and service_ex leave "session" out: the loaded
// services take the schema's default 1, GetXML writes that file valid, and a
// second pass writes it again byte for byte.
TEST_F(RoundTripTest, ServiceWithoutSessionTakesTheSchemaDefault) {
    // The sample pays a QR reference into an ordinary IBAN, which is not written again: its QR-IBAN twin.
    const std::string sample =
        rechnova::test::PayableQrText(ReadFileText(std::string(RECHNOVA_SAMPLE_DIR) + "/elexis_450_tg_mvg_qr.xml"));
    ASSERT_FALSE(sample.empty());
    const std::regex session(R"( session="[^"]*")");
    const std::string stripped = std::regex_replace(sample, session, "");
    ASSERT_NE(stripped, sample) << "the sample must carry sessions to take away";
    const std::string original = Root() + "/without_session.xml";
    WriteFileText(original, stripped);
    const Verdict verdict = SchemaPeer(original, 450);
    ASSERT_TRUE(verdict.valid) << verdict.output;

    const Version& v = kVersions[0];
    CComObject<CRechnova>* reader = NewManager();
    ASSERT_NE(reader, nullptr);
    const LoadAnswer loaded = Load(reader, original);
    ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
    const Written first = WriteChecked(reader, v, "first pass");
    ASSERT_FALSE(first.file.empty());
    const Written second = ReadAndWriteAgain(first, v);
    ASSERT_FALSE(second.file.empty());

    const std::string textA = ReadFileText(first.file), textB = ReadFileText(second.file);
    EXPECT_TRUE(textA == textB) << FirstDifference(textA, textB);
    // Every service and service_ex of the file, now with session 1.
    const auto services = [](const std::string& text, const std::regex& pattern) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
    };
    const std::regex element("<invoice:service(_ex)? ");
    EXPECT_EQ(services(textA, std::regex(R"( session="1")")), services(stripped, element));
    EXPECT_GT(services(stripped, element), 1);
}

// ------------------------------------------------------------------ dates on the day of DATE 0

// A date between -1 and 1 (but 0) lies on 1899-12-30, the day of DATE 0, which
// reads back as no date. Written as a day alone it would come back unset and the
// loaded invoice would no longer write; it is written with its time of day
// instead, reads back as a date and writes the same file again.
TEST_F(RoundTripTest, DatesOnTheDayOfZeroStayDates) {
    struct Row {
        const char* name;
        bool treatment;  // else the begin of every service
        DATE date;
        const char* written;  // the attribute or element text in file A
    } const rows[] = {
        {"treatment begin -0.5", true, -0.5, "date_begin=\"1899-12-30T12:00:00\""},
        {"treatment begin 0.75", true, 0.75, "date_begin=\"1899-12-30T18:00:00\""},
        {"treatment begin -1.5", true, -1.5, "date_begin=\"1899-12-29T00:00:00\""},
        {"service begin -0.5", false, -0.5, "date_begin=\"1899-12-30T12:00:00\""},
    };
    const Version& v = kVersions[0];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CComObject<CRechnova>* writer = NewManager();
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(rechnova::test::BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), Basic()), "");
        Invoice& invoice = *writer->GetRequest();
        if (row.treatment) {
            invoice.treatment.dDateBegin = row.date;
        } else {
            for (RecordList<ServiceRecord>& list : invoice.serviceLists)
                for (ServiceRecord& service : list) service.dDateBegin = row.date;
            for (ServiceExRecord& service : invoice.serviceExList) service.dDateBegin = row.date;
        }
        const Trip trip = RoundTrip(writer, v);
        ASSERT_FALSE(trip.textB.empty());
        EXPECT_NE(trip.textA.find(row.written), std::string::npos);
        EXPECT_TRUE(trip.textA == trip.textB) << FirstDifference(trip.textA, trip.textB);
    }
}

}  // namespace
