// What the invoice fuzz targets run on an invoice once it is held by a manager:
// Finalize, GetXML in the three versions and Print with one of the sixteen
// templates to PDF or EMF. Each answers; an invoice that one of them refuses goes
// on to the next. What a road reports as done is checked: a written file parses
// and is valid against the published schema of its version, the 4.50 file loads
// into a second manager whose file has the same amounts, a printed PDF is one that
// pdfinfo reads and a printed EMF file begins with an EMF header. A success with a
// wrong output aborts the run. The report renderer is registered once into the
// fuzz environment's registry.
#pragma once

#include "fuzzenv.h"
#include "fuzzschemas.h"
#include "valuespace.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rechnova::fuzz {

// Registers the report renderer (its DllRegisterServer) into the registry of the
// environment; Print fails without it, which would leave the pages untried.
inline void RegisterRenderer() {
    void* module = ::dlopen(RECHNOVA_FUZZ_RENDERER, RTLD_NOW | RTLD_LOCAL);
    if (!module) std::abort();
    using Register = HRESULT (*)();
    auto entry = reinterpret_cast<Register>(::dlsym(module, "DllRegisterServer"));
    if (!entry || entry() != S_OK) std::abort();
}

// A new manager as a client gets one, with one reference for the caller.
inline rechnova::CComObject<CRechnova>* NewManager() {
    rechnova::CComObject<CRechnova>* manager = nullptr;
    if (rechnova::CComObject<CRechnova>::CreateInstance(&manager) != S_OK) std::abort();
    manager->AddRef();
    return manager;
}

// A manager of the fuzz process without session log, with the renderer registered.
inline rechnova::CComObject<CRechnova>* MakeManager() {
    rechnova::CComObject<CRechnova>* manager = NewManager();
    BSTR none = SysAllocString(L"");
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, none, &ok);
    SysFreeString(none);
    RegisterRenderer();
    return manager;
}

[[noreturn]] inline void Fail(const std::string& what, const std::string& file) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), file.c_str());
    std::abort();
}

// A PDF that a road reports as written: it begins as one, and pdfinfo (poppler) reads it.
inline void CheckPdf(const std::string& pdf, const char* what) {
    char head[5] = {};
    std::ifstream(pdf, std::ios::binary).read(head, sizeof head);
    if (std::string(head, sizeof head) != "%PDF-") Fail(what, pdf);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("pdfinfo"), const_cast<char*>(pdf.c_str()), nullptr};
    pid_t child = 0;
    int status = -1;
    if (posix_spawnp(&child, "pdfinfo", &actions, nullptr, argv, environ) == 0)
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(std::string(what) + " (pdfinfo refuses it)", pdf);
}

// The written files' checks against the published request schemas.
class OutputCheck {
public:
    OutputCheck() : m_schemas(RECHNOVA_FUZZ_SCHEMAS) {}

    // The file parses and is valid against the schema of its version; its amount attributes
    // ("name=value" in document order).
    std::vector<std::string> Valid(const std::string& file, int version) const {
        xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) Fail("a written file does not parse", file);
        const auto faults = m_schemas.Faults(doc, version);
        if (!faults.empty()) {
            for (const auto& fault : faults) std::fprintf(stderr, "%s", fault.message.c_str());
            xmlFreeDoc(doc);
            Fail("a written file is not valid against the schema " + std::to_string(version), file);
        }
        std::vector<std::string> amounts;
        xmlXPathContextPtr context = xmlXPathNewContext(doc);
        xmlXPathObjectPtr found =
            context ? xmlXPathEvalExpression(BAD_CAST "//@*[starts-with(local-name(),'amount')]", context) : nullptr;
        if (found && found->nodesetval) {
            for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
                xmlNodePtr node = found->nodesetval->nodeTab[i];
                xmlChar* value = xmlNodeGetContent(node);
                amounts.push_back(std::string(reinterpret_cast<const char*>(node->name)) + "=" +
                                  (value ? reinterpret_cast<const char*>(value) : ""));
                xmlFree(value);
            }
        }
        if (found) xmlXPathFreeObject(found);
        if (context) xmlXPathFreeContext(context);
        xmlFreeDoc(doc);
        return amounts;
    }

    const RequestSchemas& Schemas() const { return m_schemas; }

private:
    RequestSchemas m_schemas;
};

// GetXML in a version: the written file when it answers true (checked against the schema)
// and its amounts; an empty path when it refuses.
inline std::string WriteChecked(CRechnova& manager, LONG attributes, int version, const OutputCheck& check,
                                std::vector<std::string>* amounts) {
    VARIANT_BOOL status = VARIANT_FALSE;
    BSTR output = nullptr, schema = nullptr;
    LONG validationError = 0, timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    manager.GetXML(attributes, &output, &validationError, &timestamp, &schema, &result, &status);
    std::string file = output ? rechnova::sys::ToUtf8(output) : std::string();
    SysFreeString(output);
    SysFreeString(schema);
    if (result) result->Release();
    if (status != VARIANT_TRUE) return {};
    *amounts = check.Valid(file, version);
    return file;
}

// Two lists of amount attributes ("name=value") are the same: each pair has the same
// name and the same text, or, where an amount is beyond what a double holds to the cent
// (2^53 cents), the same value to the double's precision: sums of such amounts depend
// on the order in which they are added.
inline bool SameAmounts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        const size_t at = a[i].find('=');
        if (at == std::string::npos || b[i].compare(0, at + 1, a[i], 0, at + 1) != 0) return false;
        if (!SameBeyondCents(std::strtod(a[i].c_str() + at + 1, nullptr), std::strtod(b[i].c_str() + at + 1, nullptr)))
            return false;
    }
    return true;
}

// A written file's VAT lines agree with its services (VatLinesUnlikeServices, the schema of its
// version's defaults filled in).
inline void CheckVatLines(const std::string& written, int version, const RequestSchemas& schemas) {
    xmlDocPtr out = xmlReadFile(written.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (out == nullptr) Fail("a written file does not parse", written);
    schemas.FillDefaults(out, version);
    const auto faults = VatLinesUnlikeServices(out);
    xmlFreeDoc(out);
    const std::string name = std::to_string(version);
    CountReply("GetXML " + name + " VAT lines", faults.empty() ? "as its services" : "unlike its services");
    if (faults.empty()) return;
    for (const std::string& line : faults) std::fprintf(stderr, "%s\n", line.c_str());
    Fail("the " + name + " file's VAT lines are not those of its services", written);
}

// The manager's text of its last failure.
inline std::string AbortText(CRechnova& manager) {
    BSTR text = nullptr;
    VARIANT_BOOL any = VARIANT_FALSE;
    manager.GetAbortInfo(&text, &any);
    std::string utf8 = text ? rechnova::sys::ToUtf8(text) : std::string();
    SysFreeString(text);
    return utf8;
}

// A 4.50 file that GetXML wrote loads into the second manager, and that one, finalized,
// writes the same amounts. The file is copied out of the working folder first.
inline void RoundTrip(CRechnova& second, const std::string& written, const std::vector<std::string>& amounts,
                      const std::string& copy, const OutputCheck& check) {
    std::error_code error;
    std::filesystem::copy_file(written, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) Fail("a written file cannot be copied", written);
    BSTR input = SysAllocString(rechnova::sys::FromUtf8(copy).c_str());
    BSTR schema = nullptr;
    IGeneralInvoiceRequest* request = nullptr;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL status = VARIANT_FALSE;
    second.LoadXML(input, &schema, &request, &result, &status);
    SysFreeString(input);
    SysFreeString(schema);
    if (result) result->Release();
    if (status != VARIANT_TRUE) {
        std::fprintf(stderr, "%s\n", AbortText(second).c_str());
        Fail("a file that GetXML wrote does not load", copy);
    }
    double roundDifference = 0;
    if (request) request->Finalize(&roundDifference, &status);
    if (request) request->Release();
    std::vector<std::string> again;
    if (WriteChecked(second, 0, 450, check, &again).empty()) {
        std::fprintf(stderr, "%s\n", AbortText(second).c_str());
        Fail("a loaded written file cannot be written again", copy);
    }
    if (!SameAmounts(amounts, again)) {
        for (size_t i = 0; i < std::max(again.size(), amounts.size()); ++i)
            std::fprintf(stderr, "%s | %s\n", i < amounts.size() ? amounts[i].c_str() : "-",
                         i < again.size() ? again[i].c_str() : "-");
        Fail("the amounts changed in a round trip through LoadXML", copy);
    }
    ::unlink(copy.c_str());
}

// The kinds of the request schemas' values (xmlmutator.h's AttributeKinds), read once.
inline const AttributeKinds& SchemaKinds() {
    static const AttributeKinds kinds = AttributeKinds::FromSchemas(RECHNOVA_FUZZ_SCHEMAS);
    return kinds;
}

// What the engine computes rather than carries over from a loaded file (valuespace.h's
// ChangedValues names): Finalize's balance with its VAT, the ESR coding line, which carries
// the amount due, the red slip's two coding lines, which it builds from the slip's account, and the record ids of services and case details (the older versions'
// per-tariff records too), which it numbers anew; the root's validation status, which GetXML
// writes as its own validation's outcome (0 for a valid file); the number of documents, which
// the writer counts from those it holds (a document it drops is named by its own values); and
// the signature of a signed file, which GetXML makes anew only with the sender's key that
// SetTransport names. What the writer computes from other values read is expected as it
// computes it (valuespace.h's WriterComputedValues).
inline const std::set<std::string>& ComputedValues() {
    static const std::set<std::string> computed = {"balance@*",          "vat@*",
                                                   "vat_rate@*",         "esr9@coding_line",
                                                   "esr5@coding_line",   "esrRed@coding_line1", "esrRed@coding_line2", "service@record_id",
                                                   "service_ex@record_id", "case_detail@record_id",
                                                   "record_drg@record_id", "record_drug@record_id",
                                                   "record_lab@record_id", "record_migel@record_id",
                                                   "record_other@record_id", "record_paramed@record_id",
                                                   "record_tarmed@record_id",
                                                   "request@validation_status", "documents@number",
                                                   "Signature/*"};
    return computed;
}

// The file of a version that GetXML wrote (4.50, 4.40 or 4.30) from a loaded file of the same
// version carries every value of that file, each as the same value of its kind (valuespace.h),
// and lacks none of them; both are read as the schema of the version fills them in (an
// attribute left out stands for its default), what the engine computes anew is left out
// (ComputedValues) and what the writer computes from other values is expected as computed
// (ExpectComputed). A file of another version is not held against it here
// (CheckVersionsAgree holds the versions against each other).
inline void CheckCarried(const std::string& input, const std::string& written, int version,
                         const RequestSchemas& schemas) {
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr read = xmlReadFile(input.c_str(), nullptr, kOptions);
    const std::string name = std::to_string(version);
    if (read == nullptr || VersionOf(read) != version ||
        SchemaLocation(read).find("_" + name + ".xsd") == std::string::npos) {
        xmlFreeDoc(read);
        return;
    }
    xmlDocPtr out = xmlReadFile(written.c_str(), nullptr, kOptions);
    if (out == nullptr) Fail("a written file does not parse", written);
    schemas.FillDefaults(read, version);
    schemas.FillDefaults(out, version);
    ExpectLawSsnOfPatient(read);
    ExpectComputed(read);
    const auto changed = ChangedValues(read, out, ComputedValues(), SchemaKinds());
    xmlFreeDoc(read);
    xmlFreeDoc(out);
    const std::string file = name.substr(0, 1) + "." + name.substr(1);
    CountReply(file + " file written from a loaded " + file + " file", changed.empty() ? "carries its values" : "changed values");
    if (changed.empty()) return;
    for (const std::string& line : changed) std::fprintf(stderr, "%s\n", line.c_str());
    Fail("the written " + file + " file does not carry the values of the loaded one (path: loaded | written)", input);
}

// What a 4.40 or 4.30 file writes in its own form under a name the 4.50 file has too: the
// signature, which each GetXML makes anew; the request timestamps, which 4.50 holds within
// its schema's range and the older versions write as set; the post account of a red slip,
// which 4.30 writes with its middle part cut to four digits.
inline std::set<std::string> VersionForms(int version) {
    std::set<std::string> forms = {"Signature/*", "invoice@request_timestamp", "reminder@request_timestamp",
                                   "credit@request_timestamp"};
    if (version == 430) forms.insert("esrRed@post_account");
    return forms;
}

// What a 4.40 or 4.30 file carries that the 4.50 file written of the same invoice has at no
// place (OlderPlaces), read from the older schemas against 4.50's and the writers' orders:
// the version's own forms (VersionForms); each per-tariff service's "validate" (the service's
// ignore-validate flag, which 4.50 has no room for); a payload's "credit_advice" (the flag
// that only an older file read sets); a law element's "contract_number" (only an older file
// read fills it); of a stationary stay, in 4.40 "do_cost_assessment" and in 4.30 the
// "admission_type" and "discharge_type" texts (computed from the grouper records' numbers,
// which 4.30 carries as no element).
inline std::set<std::string> OlderForms(int version) {
    std::set<std::string> forms = VersionForms(version);
    for (const char* record : {"record_tarmed", "record_lab", "record_drg", "record_drug", "record_migel",
                               "record_paramed", "record_other"})
        forms.insert(std::string(record) + "@validate");
    forms.insert("payload@credit_advice");
    for (const char* law : {"kvg", "uvg", "ivg", "mvg", "vvg", "org"}) forms.insert(std::string(law) + "@contract_number");
    if (version == 440) forms.insert("stationary@do_cost_assessment");
    if (version == 430) forms.insert({"stationary@admission_type", "stationary@discharge_type"});
    return forms;
}

// The 4.40 or 4.30 file `older` that GetXML wrote carries each value it shares with the
// 4.50 file written of the same invoice (`current`, parsed) as the same value of its kind;
// a value only one of them has room for is not compared, a service is found by its record
// id. A 4.40 DRG service, written with its external factor split off as a cost fraction and
// the stay's dates, is left out.
inline void CheckVersionsAgree(xmlDoc* current, const std::string& older, int version) {
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr out = xmlReadFile(older.c_str(), nullptr, kOptions);
    if (out == nullptr) Fail("a written file does not parse", older);
    if (version == 440) {
        std::vector<xmlNode*> drg;
        VisitElements(xmlDocGetRootElement(out), [&](xmlNode* node) {
            if (xmlStrEqual(node->name, BAD_CAST "record_drg")) drg.push_back(node);
        });
        for (xmlNode* node : drg) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
    }
    // 4.30 writes a DRG service of code 10, 20 or 30 with its own date (the treatment's end, as
    // the reader dates it), 4.50 with the stay's dates: those dates are the version's own form.
    if (version == 430)
        VisitElements(xmlDocGetRootElement(out), [&](xmlNode* node) {
            const auto code = TariffCodeOf(node);
            if (xmlStrEqual(node->name, BAD_CAST "record_drg") && code && (*code == 10 || *code == 20 || *code == 30))
                for (const char* date : {"date_begin", "date_end"}) xmlUnsetNsProp(node, nullptr, BAD_CAST date);
        });
    const auto changed = ChangedValues(current, out, VersionForms(version), SchemaKinds(), Compared::kShared, version);
    const auto unshared = ChangedValues(out, current, OlderForms(version), SchemaKinds(), Compared::kOlder, version);
    xmlFreeDoc(out);
    const std::string name = std::to_string(version);
    CountReply("GetXML " + name + " against 4.50", changed.empty() ? "same values" : "changed values");
    for (const std::string& line : changed) std::fprintf(stderr, "%s\n", line.c_str());
    if (!changed.empty())
        Fail("the " + name + " file carries a value of the 4.50 one as another (path: 4.50 | " + name + ")", older);
    CountReply("GetXML " + name + " against 4.50", unshared.empty() ? "each value compared or named" : "values unnamed");
    for (const std::string& line : unshared) std::fprintf(stderr, "%s\n", line.c_str());
    if (!unshared.empty())
        Fail("the " + name + " file carries a value that the 4.50 one has nowhere, and that is none of the version's own forms (OlderForms)", older);
}

// An EMF file that a road reports as written: its first record is the header
// (type 1) with the signature " EMF" at byte 40.
inline void CheckEmf(const std::string& emf, const char* what) {
    unsigned char head[44] = {};
    std::ifstream(emf, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
    if (head[0] != 1 || head[1] != 0 || head[2] != 0 || head[3] != 0 || std::string(head + 40, head + 44) != " EMF")
        Fail(what, emf);
}

// A choice of template and output that follows the input (FNV-1a of its bytes).
inline unsigned ChoiceOf(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash >> 8;
}

// The sixteen print templates: the four forms for each of the four recipients.
inline const wchar_t* PrintTemplate(unsigned n) {
    static const wchar_t* const kTemplates[] = {
        L"summary4patient",    L"summary4hc",    L"summary4guarantor",    L"summary4debitor",
        L"detail4patient",     L"detail4hc",     L"detail4guarantor",     L"detail4debitor",
        L"feesummary4patient", L"feesummary4hc", L"feesummary4guarantor", L"feesummary4debitor",
        L"feedetail4patient",  L"feedetail4hc",  L"feedetail4guarantor",  L"feedetail4debitor"};
    return kTemplates[n % 16];
}

// Finalize, GetXML 4.50, 4.40 and 4.30, and Print with one of the sixteen templates
// (`choice` modulo 16) into `pdf`, or (`choice` / 16 odd) into EMF files in a folder of
// their own beside it; each output checked and deleted after. The written files are left
// in the working folder for the caller. The 4.50 file goes round through `second` (see
// RoundTrip), copied to `copy`; each written file's VAT lines must be those of its services
// (CheckVatLines); when the invoice was loaded from the file `loaded`, the
// file of its version must carry its values (CheckCarried); the 4.40 and 4.30 files must carry what
// they share with the 4.50 file as the same values (CheckVersionsAgree).
inline void RunRoads(CRechnova& manager, IGeneralInvoiceRequest& request, const std::string& pdf,
                     const OutputCheck& check, CRechnova& second, const std::string& copy, unsigned choice,
                     const std::string& loaded = {}) {
    VARIANT_BOOL status = VARIANT_FALSE;
    double roundDifference = 0;
    request.Finalize(&roundDifference, &status);
    auto count = [](const std::string& call, bool done) { CountReply(call, done ? "true" : "false"); };
    count("Finalize", status == VARIANT_TRUE);

    const std::pair<LONG, int> versions[] = {{0, 450}, {enGenerateDowngradeToV440, 440}, {524288, 430}};
    xmlDocPtr current = nullptr;  // the 4.50 file, which the older versions are held against
    for (const auto& [attributes, version] : versions) {
        std::vector<std::string> amounts;
        const std::string written = WriteChecked(manager, attributes, version, check, &amounts);
        count("GetXML " + std::to_string(version), !written.empty());
        if (!written.empty()) CheckVatLines(written, version, check.Schemas());
        if (!written.empty() && !loaded.empty()) CheckCarried(loaded, written, version, check.Schemas());
        if (version == 450 && !written.empty())
            current = xmlReadFile(written.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (version == 450 && !written.empty()) RoundTrip(second, written, amounts, copy, check);
        if (version != 450 && !written.empty() && current != nullptr) CheckVersionsAgree(current, written, version);
    }
    xmlFreeDoc(current);

    const bool emf = (choice / 16) % 2 == 1;
    const std::string emfFolder = pdf + ".emf.d";
    if (emf) std::filesystem::create_directories(emfFolder);
    const std::wstring output = emf ? L"EMF_NOPRINT=" + rechnova::sys::FromUtf8(emfFolder + "/page.emf")
                                    : L"PDF_NOPRINT=" + rechnova::sys::FromUtf8(pdf);
    const std::wstring printTemplate = std::wstring(PrintTemplate(choice)) + L"(" + output + L";)";
    BSTR text = SysAllocString(printTemplate.c_str());
    BSTR sender = SysAllocString(L"");
    LONG timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    manager.Print(text, 0, enNo, enNo, enNo, sender, &timestamp, &result, &status);
    SysFreeString(text);
    SysFreeString(sender);
    if (result) result->Release();
    count(std::string("Print ") + (emf ? "EMF " : "PDF ") + rechnova::sys::ToUtf8(PrintTemplate(choice)),
          status == VARIANT_TRUE);
    if (!emf) {
        if (status == VARIANT_TRUE) CheckPdf(pdf, "Print answered true without a PDF");
        ::unlink(pdf.c_str());
        return;
    }
    size_t pages = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(emfFolder, error)) {
        CheckEmf(entry.path().string(), "Print wrote an EMF file that is none");
        ++pages;
    }
    if (status == VARIANT_TRUE && pages == 0) Fail("Print answered true without an EMF file", emfFolder);
    std::filesystem::remove_all(emfFolder, error);
}

}  // namespace rechnova::fuzz
