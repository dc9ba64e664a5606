// The roads of a file through LoadXML and GetXML, with files made by other
// software and files the engine wrote itself:
// - a file read whatever prefix (or default namespace) its elements use: the
//   services and the attached documents equal those of the file as written;
// - the service kinds: where LoadXML and GetXML 4.50 answer true, the file
//   written loads again (the 420/422 rule follows the tariff's list code on
//   every road);
// - write, load, write: the second file equals the first but for its request
//   timestamp (no depends_on added on the way), over every public sample;
// - a document type behind a processing instruction or comment holding "<"
//   or ">": its entities are replaced, as libxml2's tree replaces them;
// - texts XML cannot carry are refused by GetXML, a surrogate pair is one
//   character; a client's text holding a NUL is refused by its setter (free
//   texts, identifiers and address fields alike), never written cut.
#include "loadxmltest.h"

#include "model/amounts.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace rechnova::test;

const std::string kSamples = std::string(RECHNOVA_SAMPLE_DIR) + "/";
constexpr const char* kInvoiceNamespace = "http://www.forum-datenaustausch.ch/invoice";

struct Version {
    const char* name;
    LONG attributes;  // of GetXML
    int number;
    const char* sample;  // a public sample of the version with services of several kinds
};
constexpr Version kVersions[] = {
    {"4.50", 0, 450, "elexis_450_tg_mvg_qr.xml"},
    {"4.40", 1048576, 440, "elexis_440_tg_kvg_tarmed_lab_drug.xml"},
    {"4.30", 524288, 430, "handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml"},
};

// Two public samples code an ESR participant number whose check digit is
// wrong, and GetXML refuses such a slip: the sample with one that is right.
// A sample as a payable invoice: the 4.40 sample's participant number with its check digit,
// the 4.50 sample's QR reference paid to the QR-IBAN twin of its ordinary IBAN and its country
// codes "NDF" Swiss (GetXML judges a loaded slip as a set one, and the QR-bill as Print does).
std::string Payable(const std::string& text) {
    return rechnova::test::PayableQrText(ReplaceAll(text, "+ 010012345&gt;", "+ 010001628&gt;"));
}

// ------------------------------------------------------------------ prefixes

// Every element in the prefix ns2 (as a marshaller writes it without a prefix mapper).
std::string WholeFileInOtherPrefix(const std::string& text) {
    return ReplaceAll(ReplaceAll(text, "invoice:", "ns2:"), "xmlns:invoice=", "xmlns:ns2=");
}

// Only the services element and its children in a prefix of their own.
std::string ServicesInOwnPrefix(const std::string& text) {
    const size_t from = text.find("<invoice:services");
    const std::string close = "</invoice:services>";
    const size_t to = text.find(close);
    if (from == std::string::npos || to == std::string::npos) return std::string();
    std::string part = text.substr(from, to + close.size() - from);
    part = ReplaceAll(ReplaceAll(part, "<invoice:", "<sv:"), "</invoice:", "</sv:");
    part.insert(std::string("<sv:services").size(), std::string(" xmlns:sv=\"") + kInvoiceNamespace + "\"");
    return text.substr(0, from) + part + text.substr(to + close.size());
}

// Every element unprefixed in the default namespace.
std::string DefaultNamespace(const std::string& text) {
    std::string out = ReplaceAll(ReplaceAll(text, "<invoice:", "<"), "</invoice:", "</");
    const size_t root = out.find("<request");
    const size_t end = out.find('>', root);
    if (root == std::string::npos || end == std::string::npos) return std::string();
    if (out.substr(root, end - root).find(" xmlns=\"") == std::string::npos)
        out.insert(root + 8, std::string(" xmlns=\"") + kInvoiceNamespace + "\"");
    return out;
}

struct PrefixForm {
    const char* name;
    std::string (*make)(const std::string&);
};
constexpr PrefixForm kPrefixForms[] = {
    {"whole file in another prefix", WholeFileInOtherPrefix},
    {"services in a prefix of their own", ServicesInOwnPrefix},
    {"default namespace", DefaultNamespace},
};

// What a load read of the services and documents: per service its list, tariff,
// code, quantity and amount; per document its name and the staged text.
std::vector<std::string> Snapshot(const Invoice& invoice) {
    std::vector<std::string> out;
    for (const ServiceExRecord& s : invoice.serviceExList)
        out.push_back("ex " + U(s.bstrTariffType.str()) + " " + U(s.bstrCode.str()) + " " + std::to_string(s.dQuantity) +
                      " " + std::to_string(s.dAmount));
    for (int list = 0; list < kServiceListCount; ++list) {
        for (const ServiceRecord& s : invoice.serviceLists[list])
            out.push_back(std::to_string(list) + " " + U(s.bstrTariffType.str()) + " " + U(s.bstrCode.str()) + " " +
                          std::to_string(s.dQuantity) + " " + std::to_string(s.dAmount));
    }
    for (const DocumentRecord& d : invoice.documentList)
        out.push_back("document " + U(d.bstrStagedName.str()) + " " + ReadFileText(U(d.bstrBase64File.str())));
    return out;
}

class XmlRoads : public LoadXmlFixture {
protected:
    // GetXML of the manager's invoice in the version.
    GetXmlAnswer WriteXml(const Version& v) { return GetXmlOf(m_manager.get(), v.attributes); }
    // The file GetXML writes in the version, valid for xmllint; empty (a failure) when it is refused.
    std::string WrittenValid(const Version& v) {
        const GetXmlAnswer written = WriteXml(v);
        if (written.hr != S_OK) {
            ADD_FAILURE() << U(written.abort);
            return std::string();
        }
        const std::string file = U(written.file);
        const SchemaVerdict verdict = SchemaPeer(file, v.number);
        EXPECT_TRUE(verdict.valid) << verdict.output;
        return file;
    }
    static std::wstring ErrorText(LONG id, const wchar_t* insert) {
        const wchar_t* inserts[3] = {insert, nullptr, nullptr};
        return CInvoiceBase::LoadErrorText(1, id, inserts).str();
    }
};

// The public sample of each version (services of several kinds) and a file
// the engine wrote with an attached document, each in the three forms: the
// services and documents read equal those of the file as written, and
// xmllint finds every form valid.
TEST_F(XmlRoads, ElementsAreMatchedByNamespaceWhateverTheirPrefix) {
    const std::string source = Root() + "/befund.pdf";
    WriteFileText(source, std::string("%PDF-1.4 attachment \x01\xff", 23));
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        // The engine's own file with a document.
        {
            StaticManager writer = NewStaticManager();
            ASSERT_TRUE(writer);
            IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
            ASSERT_EQ(BuildInvoice(api, Basic()), "");
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(S_OK, api.AddDocument(enNo, Arg(W(source)), Arg(L"Befund"), Arg(L"application/pdf"), &ok));
            const GetXmlAnswer a = GetXmlOf(writer.get(), v.attributes);
            ASSERT_EQ(a.hr, S_OK) << U(a.abort);
            WriteFileText(Root() + "/engine_" + std::to_string(v.number) + ".xml", ReadFileText(U(a.file)));
        }
        const std::string files[] = {kSamples + v.sample, Root() + "/engine_" + std::to_string(v.number) + ".xml"};
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            const std::string text = ReadFileText(file);
            const LoadOutcome plain = LoadFile(file);
            ASSERT_EQ(plain.hr, S_OK) << U(plain.abort);
            const std::vector<std::string> expected = Snapshot(Request());
            ASSERT_GT(expected.size(), 1u);
            for (const PrefixForm& form : kPrefixForms) {
                SCOPED_TRACE(form.name);
                const std::string variant = form.make(text);
                ASSERT_FALSE(variant.empty());
                ASSERT_NE(variant, text);
                const std::string path = Write("variant.xml", variant);
                const SchemaVerdict verdict = SchemaPeer(path, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                const LoadOutcome loaded = LoadFile(path);
                ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
                EXPECT_EQ(Snapshot(Request()), expected);
            }
        }
    }
}

// ------------------------------------------------------------------ service kinds

// A variant of a sample: the tariff type of the first element `kind` set to `tariff`.
std::string WithTariff(const std::string& text, const std::string& kind, const std::string& tariff) {
    const size_t at = text.find("<invoice:" + kind + " ");
    if (at == std::string::npos) return std::string();
    const size_t end = text.find('>', at);
    const std::string tag = text.substr(at, end - at);
    const std::string changed = std::regex_replace(tag, std::regex("tariff_type=\"[^\"]*\""), "tariff_type=\"" + tariff + "\"");
    return text.substr(0, at) + changed + text.substr(end);
}

// Where LoadXML and GetXML 4.50 answer true, LoadXML of the written file answers
// true: a 4.50 file is held to the 420/422 rule on load; a 4.40 file keeps
// loading (peers send such files), and GetXML refuses to write the 4.50 form
// that its reader would refuse, with the reader's text.
TEST_F(XmlRoads, WhatGetXmlWritesLoadsAgain) {
    const char* const tariffs[] = {"001", "000", "311", "317", "402", "590", "999", "1A2", "ZZZ"};
    const struct {
        const char* name;
        const Version& version;
        const char* kind;
        bool extended;  // an extended service: only 001 is one
    } kinds[] = {
        {"4.40 record_tarmed", kVersions[1], "record_tarmed", true},
        {"4.40 record_other", kVersions[1], "record_other", false},
        {"4.50 service_ex", kVersions[0], "service_ex", true},
        {"4.50 service", kVersions[0], "service", false},
    };
    for (const auto& kind : kinds) {
        const std::string sample = Payable(ReadFileText(kSamples + kind.version.sample));
        for (const char* tariff : tariffs) {
            SCOPED_TRACE(std::string(kind.name) + " " + tariff);
            const std::string path = Write("kind.xml", WithTariff(sample, kind.kind, tariff));
            const SchemaVerdict verdict = SchemaPeer(path, kind.version.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            const bool isServiceEx = std::string(tariff) == "001";
            const bool fits = kind.extended == isServiceEx;
            const LONG refusal = kind.extended ? 420 : 422;

            const LoadOutcome loaded = LoadFile(path);
            if (kind.version.number == 450 && !fits) {
                EXPECT_EQ(loaded.hr, refusal + 513) << U(loaded.abort);
                continue;
            }
            ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);

            const GetXmlAnswer written = WriteXml(kVersions[0]);
            if (!fits) {
                EXPECT_EQ(written.hr, refusal + 513) << U(written.abort);
                EXPECT_TRUE(written.fileNull);
                EXPECT_NE(written.abort.find(L"'" + W(tariff) + L"::"), std::wstring::npos) << U(written.abort);
                continue;
            }
            ASSERT_EQ(written.hr, S_OK) << U(written.abort);
            const LoadOutcome again = LoadFile(U(written.file));
            EXPECT_EQ(again.hr, S_OK) << U(again.abort);
        }
    }
}

// The list code alone decides on the API road as well: a tariff is numeric
// only when its three characters are digits.
TEST_F(XmlRoads, AddServiceAndAddServiceExFollowTheListCode) {
    IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(&Request());
    ASSERT_EQ(BuildInvoice(api, Basic()), "");
    const struct {
        const char* tariff;
        bool extended;
        LONG hr;
    } cases[] = {
        {"001", false, 422 + 513}, {"1A2", false, S_OK}, {"ZZZ", false, S_OK},
        {"001", true, S_OK},       {"1A2", true, 420 + 513}, {"311", true, 420 + 513},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tariff) + (c.extended ? " extended" : ""));
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG id = -1;
        HRESULT hr;
        if (c.extended) {
            hr = api.AddServiceEx(nullptr, Arg(W(c.tariff)), Arg(L"00.0010"), Arg(L""), 1.0, 1, 45000.0, 0.0, enSideNone,
                                  Arg(L"Konsultation"), 9.57, 1.0, 0.93, 0.0, 8.19, 1.0, 1.0, 0.0, 0.0, 0.0,
                                  enObligationYes, Arg(L""), 1, Arg(L""), enYes, 0, &id, &ok);
        } else {
            hr = api.AddService(Arg(W(c.tariff)), Arg(L"X1"), Arg(L""), 1.0, 1, 45000.0, 0.0, Arg(L""), Arg(L""),
                                Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(L""), Arg(L""),
                                enYes, 0, &id, &ok);
        }
        // The rule lets the service through (other checks of the test's
        // setting may still refuse it) or refuses it with its error.
        if (c.hr == S_OK) {
            EXPECT_NE(hr, 420 + 513);
            EXPECT_NE(hr, 422 + 513);
        } else {
            EXPECT_EQ(hr, c.hr);
        }
    }
}

// ------------------------------------------------------------------ write, load, write

// Every public sample that loads, written in every version that takes it,
// loaded into a new manager and written again, twice: each file equals the
// first but for its request timestamp (a component is named in depends_on
// once, those read from a file included).
TEST_F(XmlRoads, WrittenFilesWriteAgainUnchanged) {
    const std::regex timestamp("request_timestamp=\"[0-9]*\"");
    auto normal = [&](const std::string& text) { return std::regex_replace(text, timestamp, "request_timestamp=\"\""); };
    size_t trips = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kSamples)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".xml" || name.find("INVALID") != std::string::npos) continue;
        for (const Version& v : kVersions) {
            SCOPED_TRACE(name + " as " + v.name);
            const LoadOutcome sample = LoadFile(Write("sample.xml", Payable(ReadFileText(entry.path().string()))));
            ASSERT_EQ(sample.hr, S_OK) << U(sample.abort);
            const GetXmlAnswer first = WriteXml(v);
            if (Request().esrQR.bPresent && v.number < 450) {
                EXPECT_EQ(first.hr, 424 + 513) << "a QR-bill exists only from 4.50 on";
                continue;
            }
            ASSERT_EQ(first.hr, S_OK) << U(first.abort);
            const std::string text = ReadFileText(U(first.file));
            std::string previous = U(first.file);
            for (int round = 0; round < 2; ++round) {
                // A new manager opens its components afresh while it reads the file.
                m_manager = NewStaticManager();
                ASSERT_TRUE(m_manager);
                const LoadOutcome loaded = LoadFile(previous);
                ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
                const GetXmlAnswer again = WriteXml(v);
                ASSERT_EQ(again.hr, S_OK) << U(again.abort);
                previous = U(again.file);
                EXPECT_EQ(normal(ReadFileText(previous)), normal(text)) << "round " << round;
            }
            ++trips;
        }
    }
    EXPECT_EQ(trips, 8u * 3 - 2);  // eight samples, three versions; the QR-bill in 4.50 only
}

// ------------------------------------------------------------------ the balance of a loaded file

// A file whose stated totals differ from its services (amount_due -3982.24 for
// 5217.76 less 4000.00 prepaid): the totals are those of the services from the
// load on, and the session log keeps both figures of each total that changed.
TEST_F(XmlRoads, ChangedTotalsOfALoadedFileAreLogged) {
    const LoadOutcome loaded = LoadFile(kSamples + "elexis_440_tg_mvg_prepaid_negative_due.xml");
    ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
    const double due = Request().balance.dAmountDue;
    EXPECT_NEAR(due, 1217.76, 0.05);
    const GetXmlAnswer written = WriteXml(kVersions[1]);
    ASSERT_EQ(written.hr, S_OK) << U(written.abort);
    EXPECT_DOUBLE_EQ(Request().balance.dAmountDue, due);
    const std::string log = ReadFileText(SessionLogFile());
    const std::string line = "balance of the loaded file: amount_due -3982.24 stated, " + U(rechnova::core::AmountText(due)) + " computed";
    EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("balance of the loaded file: amount "), std::string::npos) << "the amount itself agrees";
    // Written again, the totals agree: nothing more is logged.
    ASSERT_EQ(WriteXml(kVersions[1]).hr, S_OK);
    EXPECT_EQ(ReadFileText(SessionLogFile()).find("balance of the loaded file", log.size()), std::string::npos);
}

// ------------------------------------------------------------------ a service's ids and VAT rates in a file

// The 4.40 sample with orange slip and VAT rates 0, 2.5 and 8: two services
// (999::GB record_id 1, 999::GA record_id 2) and an extended one (001::00.0010,
// record_id 3), each naming the GLN 2000000000002 as provider and responsible.
// Written by the engine the extended service comes first (record_id 1, GB 2,
// GA 3).
constexpr const char* kEsr9Sample = "elexis_440_tg_mvg_esr9.xml";
const std::string kGbIds = "provider_id=\"2000000000002\" responsible_id=\"2000000000002\" session=\"1\" record_id=\"1\"";
const std::string kGaIds = "provider_id=\"2000000000002\" responsible_id=\"2000000000002\" session=\"1\" record_id=\"2\"";
const std::string kTarmedIds = "tariff_type=\"001\" provider_id=\"2000000000002\" responsible_id=\"2000000000002\"";

// The VAT lines of a written file.
const std::string kVatLines = "//*[local-name()='vat']/*[local-name()='vat_rate']";

struct Replacement {
    std::string from, to;
};
std::string Replaced(std::string text, const std::vector<Replacement>& replacements) {
    for (const Replacement& r : replacements) text = ReplaceOnce(text, r.from, r.to);
    return text;
}

// A file of another program whose service names a ZSR number as provider or
// responsible, which 4.40 and 4.30 hold there and 4.50 does not: GetXML 4.50
// refuses it with the engine's own text (the service with the record_id it has
// in every written file, the attribute, the number, the version and attribute
// that write it) and writes nothing; 4.40 and 4.30 keep the number at that
// record_id, valid for xmllint. The sample's GLNs are written in 4.50.
TEST_F(XmlRoads, AServiceNamingAZsrNumberIsNotWrittenIn450) {
    const std::string sample = Payable(ReadFileText(kSamples + kEsr9Sample));
    auto with = [](std::string ids, const std::string& attribute, const std::string& value) {
        return std::regex_replace(ids, std::regex(attribute + "=\"[0-9]*\""), attribute + "=\"" + value + "\"");
    };
    const struct {
        const char* name;
        std::vector<Replacement> changes;
        const wchar_t* service;  // as the refusal names it; null: 4.50 is written
        const char* attribute;
        const char* value;
        const char* recordId;  // of the service in the files written
    } cases[] = {
        {"provider of a service", {{kGbIds, with(kGbIds, "provider_id", "F163212")}}, L"999::GB (record_id 2)",
         "provider_id", "F163212", "2"},
        {"responsible of a service", {{kGaIds, with(kGaIds, "responsible_id", "Z999999")}}, L"999::GA (record_id 3)",
         "responsible_id", "Z999999", "3"},
        {"responsible of an extended service", {{kTarmedIds, with(kTarmedIds, "responsible_id", "F163212")}},
         L"001::00.0010 (record_id 1)", "responsible_id", "F163212", "1"},
        {"both of an extended service: the provider is named",
         {{kTarmedIds, with(with(kTarmedIds, "responsible_id", "F163212"), "provider_id", "A000001")}},
         L"001::00.0010 (record_id 1)", "provider_id", "A000001", "1"},
        {"GLNs", {}, nullptr, "provider_id", "2000000000002", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("ids.xml", Replaced(sample, c.changes));
        ASSERT_TRUE(SchemaPeer(path, 440).valid);
        const LoadOutcome loaded = LoadFile(path);
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);

        const GetXmlAnswer as450 = WriteXml(kVersions[0]);
        if (c.service) {
            EXPECT_EQ(as450.hr, 425 + 513) << U(as450.abort);
            EXPECT_TRUE(as450.fileNull);
            const std::wstring attribute = W(c.attribute), value = W(c.value);
            const wchar_t* inserts[3] = {c.service, attribute.c_str(), value.c_str()};
            const std::wstring expected = CInvoiceBase::LoadErrorText(1, 425, inserts).str();
            EXPECT_NE(as450.abort.find(expected), std::wstring::npos) << U(as450.abort);
            EXPECT_NE(as450.abort.find(L"1048576"), std::wstring::npos);
        } else {
            ASSERT_EQ(as450.hr, S_OK) << U(as450.abort);
        }
        for (const Version& v : kVersions) {
            if (c.service && v.number == 450) continue;
            SCOPED_TRACE(v.name);
            const GetXmlAnswer written = v.number == 450 ? as450 : WriteXml(v);
            ASSERT_EQ(written.hr, S_OK) << U(written.abort);
            const std::string file = U(written.file);
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            EXPECT_TRUE(verdict.valid) << verdict.output;
            EXPECT_EQ(XPathString(file, std::string("//*[@record_id='") + c.recordId + "']/@" + c.attribute), c.value);
        }
    }
}

// A file's VAT rates are percent, the value space of the schema's vat_rate (0
// to 100), on the services and the VAT lines alike. The sample with a VAT
// number, as it is (2.5 and 8), with a rate of 0.5 % and with one of 100 %, each
// line stating the VAT of its rate: it loads with the VAT it states (no VAT
// figure logged as changed), and GetXML writes the file's rates in every
// version, valid for xmllint; the file written loads and writes again
// unchanged. A file whose lines' VAT shows rates written as fractions (0.025
// for 2.5 %) is refused, naming the rate, the line's figures and the percent
// they fit.
TEST_F(XmlRoads, VatRatesOfAFileArePercent) {
    const std::string sample =
        ReplaceOnce(Payable(ReadFileText(kSamples + kEsr9Sample)), "<invoice:vat vat=\"260.98\">",
                    "<invoice:vat vat=\"260.98\" vat_number=\"CHE123456789\">");
    const Replacement gbRate{"vat_rate=\"2.5\"", ""}, gaRate{"vat_rate=\"8.0\"", ""};
    const std::string line25 = "vat_rate=\"2.50\" amount=\"2500.00\" vat=\"60.98\"";
    const std::string line8 = "vat_rate=\"8.00\" amount=\"2700.00\" vat=\"200.00\"";
    const std::regex timestamp("request_timestamp=\"[0-9]*\"");
    auto normal = [&](const std::string& text) { return std::regex_replace(text, timestamp, "request_timestamp=\"\""); };
    const struct {
        const char* name;
        std::vector<Replacement> changes;
        const char* gb;  // the rates written: service GB and its line, service GA and its line
        const char* ga;
        const wchar_t* refused;  // the rate a refusal names (as the file wrote it)
    } cases[] = {
        {"2.5 and 8 %", {}, "2.5", "8", nullptr},
        {"0.5 %",
         {{gbRate.from, "vat_rate=\"0.5\""},
          {line25, "vat_rate=\"0.50\" amount=\"2500.00\" vat=\"12.44\""},
          {"vat=\"260.98\"", "vat=\"212.44\""}},
         "0.5", "8", nullptr},
        {"100 %",
         {{gaRate.from, "vat_rate=\"100\""},
          {line8, "vat_rate=\"100\" amount=\"2700.00\" vat=\"1350.00\""},
          {"vat=\"260.98\"", "vat=\"1410.98\""}},
         "2.5", "100", nullptr},
        {"fractions",
         {{gbRate.from, "vat_rate=\"0.025\""},
          {gaRate.from, "vat_rate=\"0.08\""},
          {line25, "vat_rate=\"0.025\" amount=\"2500.00\" vat=\"60.98\""},
          {line8, "vat_rate=\"0.08\" amount=\"2700.00\" vat=\"200.00\""}},
         nullptr, nullptr, L"0.025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("rates.xml", Replaced(sample, c.changes));
        ASSERT_TRUE(SchemaPeer(path, 440).valid);
        const size_t logBefore = ReadFileText(SessionLogFile()).size();
        const LoadOutcome loaded = LoadFile(path);
        if (c.refused) {
            EXPECT_EQ(loaded.hr, 222 + 513) << U(loaded.abort);
            const wchar_t* inserts[3] = {c.refused, L"vat=60.98 amount=2500.00", L"2.5"};
            EXPECT_NE(loaded.abort.find(CInvoiceBase::LoadErrorText(1, 222, inserts).str()), std::wstring::npos)
                << U(loaded.abort);
            continue;
        }
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        EXPECT_EQ(ReadFileText(SessionLogFile()).find("balance of the loaded file: vat", logBefore), std::string::npos);
        for (const Version& v : kVersions) {
            SCOPED_TRACE(v.name);
            m_manager = NewStaticManager();
            ASSERT_TRUE(m_manager);
            ASSERT_EQ(LoadFile(path).hr, S_OK);
            const std::string file = WrittenValid(v);
            ASSERT_FALSE(file.empty());
            EXPECT_EQ(XPathString(file, "//*[@code='GB']/@vat_rate"), c.gb);
            EXPECT_EQ(XPathString(file, kVatLines + "[@amount='2500.00']/@vat_rate"), c.gb);
            EXPECT_EQ(XPathString(file, "//*[@code='GA']/@vat_rate"), c.ga);
            EXPECT_EQ(XPathString(file, kVatLines + "[@amount='2700.00']/@vat_rate"), c.ga);
            // The engine's own file reads back and writes again unchanged.
            m_manager = NewStaticManager();
            ASSERT_TRUE(m_manager);
            const LoadOutcome again = LoadFile(file);
            ASSERT_EQ(again.hr, S_OK) << U(again.abort);
            const GetXmlAnswer rewritten = WriteXml(v);
            ASSERT_EQ(rewritten.hr, S_OK) << U(rewritten.abort);
            EXPECT_EQ(normal(ReadFileText(U(rewritten.file))), normal(ReadFileText(file)));
        }
    }
}

// The setters' rates (a fraction, or a percent from 1 on) on the road through
// the files: an invoice with a VAT number and services at 0, 0.3, 0.5, 1, 8.1,
// 99.9 and 99.99 % (one given as the fraction 0.999, one as the percent 1.0),
// the 0.3 % line of 0.03 so small that its VAT of 0.00 fits 0.3 read as a
// fraction too, is written in every version with each rate in percent, valid
// for xmllint; the file loads (no line of the engine's own is taken for one
// written as a fraction) and writes again unchanged, and the services read back
// keep the fractions the setters kept; with its 8.1 % written 0.081 it is refused.
TEST_F(XmlRoads, VatRatesOfTheSettersKeepTheirPercentThroughTheFiles) {
    const struct {
        const wchar_t* code;
        double unit;
        double given;          // dVatRate as the client gives it
        double kept;           // the fraction kept
        const char* written;   // the service's vat_rate; empty: none (0 %)
    } services[] = {
        {L"R0", 25.5, 0.0, 0.0, ""},         {L"R03", 0.03, 0.003, 0.003, "0.3"},
        {L"R05", 80.0, 0.005, 0.005, "0.5"}, {L"R1", 40.0, 1.0, 0.01, "1"},
        {L"R81", 120.0, 8.1, 0.081, "8.1"},  {L"R999", 10.0, 0.999, 0.999, "99.9"},
        {L"R9999", 12.0, 99.99, 0.9999, "99.99"},
    };
    const std::regex timestamp("request_timestamp=\"[0-9]*\"");
    auto normal = [&](const std::string& text) { return std::regex_replace(text, timestamp, "request_timestamp=\"\""); };
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        m_manager = NewStaticManager();
        ASSERT_TRUE(m_manager);
        IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(&Request());
        ASSERT_EQ(BuildInvoice(api, Basic()), "");
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, api.SetTiers(enTiersGarant, Arg(L"CHE123456789"), 0.0, &ok));
        for (const auto& s : services) {
            LONG id = -1;
            ASSERT_EQ(S_OK, api.AddService(Arg(L"999"), Arg(s.code), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                           Arg(kGln), Arg(kGln), Arg(L"Leistung"), s.unit, 1.0, 1.0, 0.0, s.given,
                                           enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok))
                << RequestAbortText(api);
        }
        const std::string file = WrittenValid(v);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(XPathString(file, kVatLines + "[@vat_rate='0.3']/@vat"), "0.00");
        for (const auto& s : services) {
            SCOPED_TRACE(U(s.code));
            EXPECT_EQ(XPathString(file, "//*[@code='" + U(s.code) + "']/@vat_rate"), s.written);
            EXPECT_EQ(XPathCount(file, kVatLines + "[@vat_rate='" + (*s.written ? s.written : "0") + "']"), "1");
        }

        m_manager = NewStaticManager();
        ASSERT_TRUE(m_manager);
        const LoadOutcome loaded = LoadFile(file);
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        const ServiceRecord* read[std::size(services)] = {};
        for (const ServiceRecord& r : Request().serviceLists[kServiceListOther])
            for (size_t i = 0; i < std::size(services); ++i)
                if (r.bstrCode.str() == services[i].code) read[i] = &r;
        for (size_t i = 0; i < std::size(services); ++i) {
            ASSERT_NE(read[i], nullptr) << U(services[i].code);
            EXPECT_NEAR(read[i]->dVatRate, services[i].kept, 1e-12) << U(services[i].code);
        }
        const GetXmlAnswer again = WriteXml(v);
        ASSERT_EQ(again.hr, S_OK) << U(again.abort);
        EXPECT_EQ(normal(ReadFileText(U(again.file))), normal(ReadFileText(file)));

        // The file with its 8.1 % written as the fraction 0.081 (the balance
        // stands elsewhere in 4.50) is refused.
        const std::string fraction =
            Write("fraction.xml", ReplaceAll(ReadFileText(file), "vat_rate=\"8.1\"", "vat_rate=\"0.081\""));
        ASSERT_TRUE(SchemaPeer(fraction, v.number).valid);
        const LoadOutcome refused = LoadFile(fraction);
        EXPECT_EQ(refused.hr, 222 + 513) << U(refused.abort);
        EXPECT_NE(refused.abort.find(L"vat_rate=\"0.081\""), std::wstring::npos) << U(refused.abort);
    }
}

// ------------------------------------------------------------------ document types

// The sample with a document type declaring two entities, the first service's
// name and provider given by them, behind a processing instruction or comment
// holding "<" or ">": the entities are replaced wherever the declaration stands.
TEST_F(XmlRoads, EntitiesOfADocumentTypeAreReplacedWhateverPrecedesIt) {
    const std::string sample = Payable(ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml"));
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    ASSERT_EQ(sample.rfind(declaration, 0), 0u);
    const char* const before[] = {"", "<?note a<b?>", "<?note a>b?>", "<!-- a<b -->", "<!-- a>b --><?note <?>"};
    for (const char* prolog : before) {
        SCOPED_TRACE(prolog);
        std::string text = sample;
        text.insert(declaration.size(), std::string("\n") + prolog +
                                            "<!DOCTYPE invoice:request [<!ENTITY e \"Gutachten A\">"
                                            "<!ENTITY g \"2000000000002\">]>");
        text = ReplaceOnce(text, "name=\"Gutachten A\" session=\"1\"", "name=\"&e;\" session=\"1\"");
        text = ReplaceOnce(text, "provider_id=\"2000000000002\"", "provider_id=\"&g;\"");
        const std::string path = Write("doctype.xml", text);
        ASSERT_TRUE(SchemaPeer(path, 450).valid);
        const LoadOutcome loaded = LoadFile(path);
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        bool found = false;
        for (const RecordList<ServiceRecord>& list : Request().serviceLists) {
            for (const ServiceRecord& s : list) {
                EXPECT_EQ(s.bstrText.str().find(L'&'), std::wstring::npos);
                if (s.bstrCode.str() == L"GA") {
                    found = true;
                    EXPECT_EQ(s.bstrText.str(), L"Gutachten A");
                    EXPECT_EQ(s.bstrProviderEAN.str(), L"2000000000002");
                }
            }
        }
        EXPECT_TRUE(found);
        const GetXmlAnswer written = WriteXml(kVersions[0]);
        ASSERT_EQ(written.hr, S_OK) << U(written.abort);
        EXPECT_NE(ReadFileText(U(written.file)).find("name=\"Gutachten A\""), std::string::npos);
    }
}

// ------------------------------------------------------------------ texts XML cannot carry

// A service text holding a character XML cannot carry is refused by GetXML
// (the validation of the written text names the character, as for a control
// character) instead of being written changed; a surrogate pair is written as
// the one character it stands for.
TEST_F(XmlRoads, TextsXmlCannotCarryAreRefusedByGetXml) {
    const struct {
        const char* name;
        std::wstring text;
        const char* refusal;  // in the abort text; null when the text is written
        const char* written;  // the name attribute xmllint reads back
    } cases[] = {
        {"control character", std::wstring(L"AB\x01" L"CD"), "", nullptr},
        {"NUL", std::wstring(L"AB\0CD", 5), "0x0", nullptr},
        {"lone high surrogate", std::wstring(L"AB") + wchar_t(0xD800) + L"CD", "0xD800", nullptr},
        {"lone low surrogate", std::wstring(L"AB") + wchar_t(0xDC00), "0xDC00", nullptr},
        {"beyond U+10FFFF", std::wstring(L"AB") + wchar_t(0x110000), "0x110000", nullptr},
        {"surrogate pair", std::wstring(L"AB") + wchar_t(0xD83D) + wchar_t(0xDE00), nullptr, "AB\xF0\x9F\x98\x80"},
        {"character beyond the plane", L"AB\U0001F600", nullptr, "AB\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaticManager writer = NewStaticManager();
        ASSERT_TRUE(writer);
        ASSERT_EQ(BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), Basic()), "");
        Invoice& invoice = *writer->GetRequest();
        ServiceRecord* service = nullptr;
        for (RecordList<ServiceRecord>& list : invoice.serviceLists)
            if (!service && !list.IsEmpty()) service = &list[0];
        ASSERT_NE(service, nullptr);
        service->bstrText = CBstr(c.text);
        const GetXmlAnswer a = GetXmlOf(writer.get(), 0);
        if (c.refusal) {
            EXPECT_NE(a.hr, S_OK);
            EXPECT_EQ(a.status, VARIANT_FALSE);
            EXPECT_TRUE(a.fileNull);
            EXPECT_NE(U(a.abort).find(c.refusal), std::string::npos) << U(a.abort);
        } else {
            ASSERT_EQ(a.hr, S_OK) << U(a.abort);
            const std::string code = U(service->bstrCode.str());
            EXPECT_EQ(XPathString(U(a.file), "string(//*[local-name()='service'][@code='" + code + "']/@name)"),
                      c.written);
        }
    }
}

// A client's text reaches a setter as a BSTR of its length: a NUL in it is
// never where the text ends. Every setter refuses it (130, naming the argument
// and U+0000), as every other character XML cannot carry; GetXML never answers
// true with the text cut at the NUL (which here would be the ordinary text, or
// nothing).
TEST_F(XmlRoads, TextsWithANulAreRefusedNeverCut) {
    IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(&Request());
    const InvoiceCase basic = Basic();
    VARIANT_BOOL ok = VARIANT_FALSE;
    LONG id = -1;
    // What the setter answered and the abort text of its object.
    struct Answer {
        HRESULT hr;
        std::string abort;
    };
    auto answer = [&](HRESULT hr) { return Answer{hr, RequestAbortText(api)}; };
    const struct {
        const char* name;
        const wchar_t* refusedAs;  // the argument the refusal names; null: stored whole
        std::wstring ordinary;
        std::function<Answer(BSTR)> set;  // changes the built invoice
        std::string xpath;                 // the value written
    } rows[] = {
        {"address: the patient's family name", L"SetPerson(bstrFamilyname)", L"Muster",
         [&](BSTR text) {
             const ComPtr<IAddress> patient = Person(api, L"Beispiel", L"Anna");
             Answer a{patient->SetPerson(text, Arg(L"Anna"), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok), ""};
             Bstr abort;
             VARIANT_BOOL status = VARIANT_FALSE;
             EXPECT_EQ(patient->GetAbortInfo(abort.put(), &status), S_OK);
             a.abort = U(abort.str());
             EXPECT_EQ(api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok), S_OK);
             return a;
         },
         "string(//*[local-name()='patient']//*[local-name()='familyname'])"},
        {"free text of a party: the biller's specialty", L"SetBiller(bstrSpecialty)", L"Chirurgie",
         [&](BSTR text) {
             const ComPtr<IAddress> doctor = Person(api, L"Muster", L"Hans");
             return answer(api.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), text, doctor.get(), &ok));
         },
         "string(//*[local-name()='biller']/@specialty)"},
        {"identifier: the insured id of the law", L"SetLaw(bstrInsuredID)", L"80756099",
         [&](BSTR text) { return answer(api.SetLaw(basic.law, kTreatmentBegin, Arg(L"123456"), text, &ok)); },
         "string(//@insured_id)"},
        {"service text", L"AddService(bstrText)", L"Leistung X",
         [&](BSTR text) {
             return answer(api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                          Arg(kGln), Arg(kGln), text, 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                          Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok));
         },
         "string(//*[local-name()='service'][@code='X9']/@name)"},
        {"request remark", L"SetRequest(bstrRemark)", L"Bemerkung X",
         [&](BSTR text) {
             return answer(api.SetRequest(basic.role, basic.place, Arg(L"Facharzt"), enNo, enNo, text, &ok));
         },
         "string(//*[local-name()='remark'])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const struct {
            const char* name;
            std::wstring given;
        } columns[] = {
            {"embedded NUL", row.ordinary + L'\0' + L"CD"},
            {"NUL first", L'\0' + row.ordinary},
            {"ordinary text", row.ordinary},
        };
        for (const auto& column : columns) {
            SCOPED_TRACE(column.name);
            ASSERT_EQ(BuildInvoice(api, basic), "");
            const bool nul = column.given.find(L'\0') != std::wstring::npos;
            const Answer set = row.set(Arg(column.given));
            if (nul && row.refusedAs) {
                EXPECT_EQ(set.hr, 130 + 513);
                EXPECT_NE(set.abort.find(U(row.refusedAs)), std::string::npos) << set.abort;
                EXPECT_NE(set.abort.find("U+0000"), std::string::npos) << set.abort;
            } else {
                EXPECT_EQ(set.hr, S_OK) << set.abort;
            }
            const GetXmlAnswer a = WriteXml(kVersions[0]);
            if (!nul) {
                ASSERT_EQ(a.hr, S_OK) << U(a.abort);
                EXPECT_EQ(XPathString(U(a.file), row.xpath), U(row.ordinary));
            } else if (!row.refusedAs) {
                EXPECT_NE(a.hr, S_OK);
                EXPECT_EQ(a.status, VARIANT_FALSE);
                EXPECT_TRUE(a.fileNull);
            } else if (a.hr == S_OK) {
                // The refused call changed nothing: the value of the built invoice is written (a
                // refused AddService added no service).
                const std::string written = XPathString(U(a.file), row.xpath);
                if (row.xpath.find("@code='X9'") != std::string::npos) {
                    EXPECT_EQ(written, "");
                } else {
                    EXPECT_NE(written, U(column.given.substr(0, column.given.find(L'\0'))));
                    EXPECT_NE(written, "");
                }
            }
        }
    }
}

}  // namespace
