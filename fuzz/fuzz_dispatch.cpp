// The REST method dispatch with sequences of requests on live objects: each input
// is up to 48 requests (one per line) on the manager and whatever the calls hand
// out, all released at the end of the input; every input starts from the same
// state (a new manager, the working folder emptied). A handle that a reply hands out is
// what later requests of the input name by its number (see below), so that a
// sequence can build a complete invoice, write it, print it (the server prints
// into its working folder) and read the result objects. Before each input the
// invoices of fuzzinvoices.h are put into the server's working folder, where
// LoadXML reads them by their names (the seeds "load_..." of the corpus load
// each, finalize, write and print it). Every request is answered exactly once, with 200, 204 or 400; every
// body is JSON that reads back (no NaN, no infinity); an error body holds exactly
// "abortCode" and "pbstrAbort"; a file that GetXML reports as written is valid against
// the schema of its version (4.50, 4.40, 4.30) and a PDF of Print is one pdfinfo reads;
// what a setter told a handle comes back from its getter on that handle (toldvalues.h).
//
// A line: byte 0 the verb (GET, POST, PUT), byte 1 the interface (the five, or a
// name of its own), byte 2 the method (of the interface's names), byte 3 the
// target (the n-th handle seen: 0 the manager, then each handle in the order the
// replies handed them out; with its high bit set, missing parameters stay
// missing), then the parameters as JSON. A method name and a blank before
// the JSON name the method instead of byte 2. An integer member below 64 under
// a key beginning with "pI" stands for a live handle. Parameters of the method
// that the JSON lacks are filled in (an empty text, 0, the manager), so that
// calls get past reading them.
//
// With RECHNOVA_FUZZ_DICTIONARY set to a path, the target writes its dictionary
// there (the interface, method and parameter names of the type information, and the
// names of the invoices in the working folder) and ends.
// With RECHNOVA_FUZZ_COUNTS set, it writes at its end how often each method
// answered each status ("200 true": with "pbStatus" true) to stderr, to show
// what a run reached.
#include "fuzzenv.h"
#include "fuzzkept.h"
#include "fuzzinvoices.h"
#include "fuzzrest.h"
#include "fuzzroads.h"
#include "toldvalues.h"

#include "comptr.h"
#include "keptobjects.h"
#include "methoddispatch.h"
#include "objects/rechnova.h"
#include "resterrors.h"
#include "workingfolder.h"

#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/comobj.h>
#include <rechnova/test/environment.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

namespace {

using web::json::value;

const char* const kInterfaces[] = {"IRechnova", "IGeneralInvoiceRequest", "IAddress", "IServiceExInput",
                                   "IGeneralInvoiceResult", "iaddress", "INoSuch"};

// The method names a client may send to an interface: its methods, its
// properties with "Get" and "Put", the releases and the lists of the protocol.
std::vector<std::string> MethodNames(const rechnova::typeinfo::Interface& info) {
    std::vector<std::string> names;
    for (const rechnova::typeinfo::Slot& slot : info.slots) {
        const std::string name(slot.name);
        if (slot.kind == rechnova::typeinfo::SlotKind::Method) names.push_back(name);
        if (slot.kind == rechnova::typeinfo::SlotKind::PropGet) names.push_back("Get" + name);
        if (slot.kind == rechnova::typeinfo::SlotKind::PropPut) names.push_back("Put" + name);
    }
    for (const char* extra : {"GetCreateRechnova", "PutDestructRechnova", "PutDestructGeneralInvoiceRequest",
                              "PutDestructGeneralInvoiceResult", "PutDestructAddress", "PutDestructServiceExInput",
                              "GetPhones", "GetTokens", "GetDignities", "GetSections", "GetServices", "GetServicesEx",
                              "GetVats", "GetDiagnoses", "GetDocuments", "NoSuch"})
        names.emplace_back(extra);
    names.emplace_back("Get\0Person", 10);
    return names;
}

const std::vector<std::string>& NamesOf(size_t interfaceIndex) {
    static const std::vector<std::string> names[] = {
        MethodNames(rechnova::dispatch::InterfaceTraits<IRechnova>::Info()),
        MethodNames(rechnova::dispatch::InterfaceTraits<IGeneralInvoiceRequest>::Info()),
        MethodNames(rechnova::dispatch::InterfaceTraits<IAddress>::Info()),
        MethodNames(rechnova::dispatch::InterfaceTraits<IServiceExInput>::Info()),
        MethodNames(rechnova::dispatch::InterfaceTraits<IGeneralInvoiceResult>::Info()),
    };
    return names[interfaceIndex < 5 ? interfaceIndex : 2];
}

const rechnova::typeinfo::Interface& InfoOf(size_t interfaceIndex) {
    static const rechnova::typeinfo::Interface* const infos[] = {
        &rechnova::dispatch::InterfaceTraits<IRechnova>::Info(),
        &rechnova::dispatch::InterfaceTraits<IGeneralInvoiceRequest>::Info(),
        &rechnova::dispatch::InterfaceTraits<IAddress>::Info(),
        &rechnova::dispatch::InterfaceTraits<IServiceExInput>::Info(),
        &rechnova::dispatch::InterfaceTraits<IGeneralInvoiceResult>::Info(),
    };
    return *infos[interfaceIndex < 5 ? interfaceIndex : 2];
}

// The slot that a client's method name reaches: a method by its name, a
// property by "Get" or "Put" and its name (any letter case).
const rechnova::typeinfo::Slot* SlotOf(const rechnova::typeinfo::Interface& info, const std::string& method) {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const rechnova::typeinfo::Slot& slot : info.slots) {
        if (slot.kind == rechnova::typeinfo::SlotKind::Method && same(slot.name, method)) return &slot;
        if (method.size() > 3 && same(slot.name, std::string_view(method).substr(3))) return &slot;
    }
    return nullptr;
}

// The parameters of the slot that the object lacks, each with a plain value.
void FillMissing(value& params, const rechnova::typeinfo::Slot& slot, long manager, bool asText) {
    using rechnova::typeinfo::BaseType;
    for (const rechnova::typeinfo::Param& p : slot.params) {
        if (p.direction == rechnova::typeinfo::Direction::Out || p.direction == rechnova::typeinfo::Direction::OutRetval)
            continue;
        const std::string name(p.name);
        if (params.has_field(name)) continue;
        value filled = p.base == BaseType::Bstr        ? value::string("")
                       : p.base == BaseType::Interface ? value::number(static_cast<int64_t>(manager))
                                                       : value::number(0);
        params[name] = asText && !filled.is_string() ? value::string(filled.serialize()) : filled;
    }
}

// The names a client sends: interfaces, methods and parameters, as libFuzzer's dictionary.
void WriteDictionary(const char* path) {
    std::set<std::string> words(std::begin(kInterfaces), std::end(kInterfaces));
    for (size_t i = 0; i < 5; ++i) {
        for (const std::string& name : NamesOf(i)) words.insert(name);
        for (const rechnova::typeinfo::Slot& slot : InfoOf(i).slots)
            for (const rechnova::typeinfo::Param& p : slot.params) words.insert("\"" + std::string(p.name) + "\":");
    }
    for (const char* name : rechnova::fuzz::kLoadedInvoices) words.insert("\"" + std::string(name) + "\"");
    std::ofstream out(path);
    for (const std::string& word : words) {
        out << '"';
        for (unsigned char c : word) {
            if (c == '"' || c == '\\') out << '\\' << c;
            else if (c < 0x20 || c > 0x7e) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out << hex;
            } else out << c;
        }
        out << "\"\n";
    }
}

class Host : public rechnova::rest::CDispatchHost {
public:
    explicit Host(const std::string& ini)
        : m_objects([] { return static_cast<int64_t>(time(nullptr)); }, [] { return int64_t{3600}; }),
          m_files(ini) {}
    rechnova::rest::CKeptObjects& Objects() override { return m_objects; }
    rechnova::rest::CWorkingFolder& Files() override { return m_files; }

private:
    rechnova::rest::CKeptObjects m_objects;
    rechnova::rest::CWorkingFolder m_files;
};

struct Session {
    rechnova::test::TempEnvironment env{"rechnova-fuzz-dispatch"};
    std::string ini;
    std::unique_ptr<Host> host;
    rechnova::rest::CMethodDispatch dispatch;
    std::vector<std::pair<std::string, std::string>> invoices;  // name and bytes, for the working folder

    Session() {
        if (!env.Ok()) std::abort();
        ini = env.Root() + "/RechnovaServer450.ini";
        rechnova::test::WriteFileText(ini, "[Settings]\r\nEndpoint=http://127.0.0.1:1/rechnovaServer450\r\n"
                                           "[PARAMS]\r\nTMPDIR_CSIDL=" + env.WorkDir() + "\r\n");
        host = std::make_unique<Host>(ini);
        rechnova::fuzz::RegisterRenderer();
        rechnova::fuzz::ServeManagerClass();
        for (const char* name : rechnova::fuzz::kLoadedInvoices) {
            std::ifstream in(std::string(RECHNOVA_FUZZ_INVOICES) + "/" + name, std::ios::binary);
            if (in) invoices.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    // The invoices that LoadXML finds in the working folder by their names.
    void PutInvoices() const {
        const std::string folder = host->Files().GetWorkingFolder();
        if (folder.empty()) std::abort();
        for (const auto& [name, bytes] : invoices) rechnova::fuzz::WriteFile(folder + name, bytes);
    }
};

void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// Live handles stand in for small integers under the object keys.
void PlaceHandles(value& params, const std::vector<long>& handles) {
    if (!params.is_object()) return;
    for (auto& member : params.as_object()) {
        if (member.first.rfind("pI", 0) != 0 || !member.second.is_integer()) continue;
        const int64_t n = member.second.as_number().to_int64();
        if (n >= 0 && n < 64) member.second = value::number(static_cast<int64_t>(handles[size_t(n) % handles.size()]));
    }
}

// What a reply said: its status and, for a 200, its members.
struct Reply {
    int status = 0;
    value json;
};

// Checks the one reply of a request and collects the handles it hands out.
Reply CheckReply(const rechnova::rest::RestRequest& request, std::vector<long>& handles) {
    const std::optional<rechnova::rest::RestReply> response = request.Reply();
    if (!response) Fail("no reply", "");
    const int status = response->status;
    // A 204 reply has no body to read: its status comes first.
    if (status == 204) {
        if (!response->headers.content_type().empty()) Fail("a 204 reply with a body", response->headers.content_type());
        return {status, {}};
    }
    const std::string body = response->body;
    if (status != 200 && status != 400) Fail("an unexpected status", std::to_string(status));
    // JSON has no NaN or infinity: a reply that holds one does not read back.
    value json;
    try {
        json = value::parse(body);
    } catch (...) {
        Fail("a reply that is no JSON", body);
    }
    if (status == 400) {
        if (!json.is_object() || json.size() != 2 || !json.has_field("abortCode") || !json.has_field("pbstrAbort"))
            Fail("an error reply of another form", body);
        return {status, {}};
    }
    if (!json.is_object()) return {status, {}};
    rechnova::fuzz::CollectHandles(json, handles);
    return {status, json};
}

bool Succeeded(const Reply& reply) { return reply.status == 200 && rechnova::fuzz::StatusTrue(reply.json); }

// The version GetXML writes for generation attributes: 4.40 with the downgrade bit, else
// 4.30 with its bit (524288, which has no name in the type library), else 4.50.
int WrittenVersion(int64_t attributes) {
    if (attributes & enGenerateDowngradeToV440) return 440;
    if (attributes & 524288) return 430;
    return 450;
}

// What a reported success left: the PDF of a Print reads as one; the file of a GetXML is
// valid against the schema of the version its attributes ask for, and the schema it names
// is that one.
void CheckOutputs(const std::string& method, const value& params, const Reply& reply, const std::string& folder) {
    static const rechnova::fuzz::OutputCheck check;
    if (!Succeeded(reply)) return;
    if (method == "Print" && reply.json.has_field("pbstrPDFFile") && reply.json.at("pbstrPDFFile").is_string()) {
        const std::string pdf = rechnova::fuzz::PublishedFile(folder, reply.json.at("pbstrPDFFile").as_string());
        if (pdf.empty()) Fail("Print answered true without its PDF file", reply.json.serialize());
        rechnova::fuzz::CheckPdf(pdf, "Print answered true without a PDF");
    }
    if (method != "GetXML") return;
    if (!reply.json.has_field("pbstrOutputFile") || !reply.json.at("pbstrOutputFile").is_string() ||
        !reply.json.has_field("pbstrUsedSchema") || !reply.json.at("pbstrUsedSchema").is_string())
        Fail("GetXML answered true without its file and schema", reply.json.serialize());
    const std::string used = reply.json.at("pbstrUsedSchema").as_string();
    int version = 0;
    for (int v : {450, 440, 430})
        if (used == "generalInvoiceRequest_" + std::to_string(v) + ".xsd") version = v;
    if (version == 0) Fail("GetXML named a schema of no version", used);
    // Attributes given as a whole number (or its text, as a query gives it) say the version;
    // others are read by the server's own rules, and the schema it named is checked against.
    if (params.has_field("lGenerationAttributes")) {
        const value& given = params.at("lGenerationAttributes");
        const std::string text = given.is_string() ? given.as_string() : given.serialize();
        char* end = nullptr;
        errno = 0;
        const long long attributes = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && *end == '\0' && errno == 0 && attributes >= INT32_MIN && attributes <= INT32_MAX &&
            WrittenVersion(attributes) != version)
            Fail("GetXML wrote another version than its attributes ask for", reply.json.serialize());
    }
    const std::string xml = rechnova::fuzz::PublishedFile(folder, reply.json.at("pbstrOutputFile").as_string());
    if (xml.empty()) Fail("GetXML answered true without its file", reply.json.serialize());
    check.Valid(xml, version);
    rechnova::fuzz::CountReply("GetXML files valid", std::to_string(version));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (const char* path = std::getenv("RECHNOVA_FUZZ_DICTIONARY")) {
        WriteDictionary(path);
        std::exit(0);
    }
    rechnova::fuzz::WriteCountsAtExit();
    // The dispatch host and its object table live from one input to the next.
    rechnova::fuzz::LastInputs::KeepBesideArtifacts(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    rechnova::fuzz::LastInputs::Keep(data, size);
    static Session session;
    Host& host = *session.host;
    rechnova::fuzz::EmptyFolderOfManagers(session.env.WorkDir());
    session.PutInvoices();

    // Every input starts from the same state: a new manager under a handle of its own (kept
    // as the server keeps one), the invoices alone in the working folder; at its end all it
    // made is released, and the product's counts are checked to be back.
    const LONG liveBefore = rechnova::LiveObjectCount();
    std::string coreFolder;
    const long root = rechnova::fuzz::KeepNewManager(host.Objects(), coreFolder);
    // The invoices stand as this manager's uploads: a server path names only a file
    // the server holds for the manager that calls.
    for (const auto& invoice : session.invoices)
        if (!host.Objects().OutputFiles().Claim(root, host.Files().GetWorkingFolder() + invoice.first)) std::abort();
    std::vector<long> handles{root};
    rechnova::fuzz::ScriptedInput scripted;
    rechnova::fuzz::ToldValues told(true);  // REST replies carry a date with its day alone

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int n = 0; n < 48 && start + 4 <= input.size(); ++n) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() < 4) continue;

        const int verb = static_cast<unsigned char>(line[0]) % 3;
        const size_t interfaceIndex = static_cast<unsigned char>(line[1]) % std::size(kInterfaces);
        const std::vector<std::string>& names = NamesOf(interfaceIndex);
        std::string interfaceName = kInterfaces[interfaceIndex];
        std::string methodName = names[static_cast<unsigned char>(line[2]) % names.size()];
        long handle = handles[static_cast<unsigned char>(line[3]) % handles.size()];

        std::string_view text = line.substr(4);
        if (!text.empty() && text[0] != '{') {
            const size_t blank = text.find(' ');
            if (blank != std::string_view::npos) {
                methodName = std::string(text.substr(0, blank));
                text = text.substr(blank + 1);
            }
        }
        value params = value::object();
        try {
            params = value::parse(std::string(text));
        } catch (...) {
        }
        if (!params.is_object()) params = value::object();
        PlaceHandles(params, handles);
        const bool fill = (static_cast<unsigned char>(line[3]) & 0x80) == 0;
        if (const rechnova::typeinfo::Slot* slot = SlotOf(InfoOf(interfaceIndex), methodName); slot && fill)
            FillMissing(params, *slot, root, verb == 0);
        if (verb == 0) {
            // A query holds texts only.
            value query = value::object();
            for (const auto& member : params.as_object())
                query[member.first] = value::string(member.second.is_string() ? member.second.as_string()
                                                                               : member.second.serialize());
            params = query;
        }
        // What the endpoint handler checks before it dispatches.
        if (host.Objects().Validate(interfaceName, methodName, handle) != 0) continue;

        rechnova::rest::RestRequest request(verb == 0 ? "GET" : verb == 1 ? "POST" : "PUT");
        request.headers().set_content_type("application/json");
        try {
            if (verb == 0)
                session.dispatch.dispatch_get(host, interfaceName, methodName, handle, params, request);
            else if (verb == 1)
                session.dispatch.dispatch_post(host, interfaceName, methodName, handle, params, request);
            else
                session.dispatch.dispatch_put(host, interfaceName, methodName, handle, params, request);
        } catch (...) {
            // The endpoint handler answers 407 for a dispatcher that threw before replying.
            try {
                rechnova::rest::SendReply(request, web::http::status_codes::BadRequest,
                                          value::parse(R"({"abortCode":407,"pbstrAbort":""})"));
            } catch (...) {
                Fail("a dispatcher replied and then threw", methodName);
            }
        }
        const Reply reply = CheckReply(request, handles);
        const std::string status = std::to_string(reply.status) + (Succeeded(reply) ? " true" : "");
        rechnova::fuzz::CountReply(interfaceName + "." + methodName, status);
        scripted.Saw(methodName, reply.status, Succeeded(reply));
        told.Saw(handle, methodName, params, reply.status, reply.json);
        CheckOutputs(methodName, params, reply, session.env.WorkDir());
    }

    host.Objects().DestructInstance("IRechnova", root);
    host.Objects().ReleaseRemaining();
    rechnova::fuzz::CheckReleased(host.Objects(), liveBefore, coreFolder, session.env.WorkDir());
    rechnova::fuzz::EmptyFolderOfManagers(session.env.WorkDir());
    return 0;
}
