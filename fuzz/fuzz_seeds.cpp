// Writes the seed corpus of the fuzz targets: the sample invoices, the
// complete test invoices as GetXML writes them in 4.50, 4.40 and 4.30 with an
// attached document (the first 4.50 one also with a base64 text that the
// schema refuses), the same texts with the document's placeholder in place
// of its base64 text (for the merge), and the settings files beside this
// source; the dictionary of fuzz_loadxml (the element and attribute names of
// the published schemas, and numbers that are not finite), and the seeds of
// fuzz_extremes (each invoice of the table with each of its values changed together
// with three others). The seeds of fuzz_merge and fuzz_ini are laid out as their
// targets read them.
//
//   fuzz_seeds <sample folder> <settings seed folder> <corpus folder> <schema folder>
// makes <corpus folder>/{loadxml,split,merge,ini,extremes} and <corpus folder>/loadxml.dict.
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace rechnova::test;

namespace {

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The text with each base64 element's content replaced by the placeholder of its position.
std::string WithPlaceholders(std::string text) {
    static const char* kPlaceholders[] = {"MDA=", "MDE=", "MDI=", "MDM="};
    size_t position = 0;
    for (size_t at = text.find("<invoice:base64>"); at != std::string::npos && position < 4;
         at = text.find("<invoice:base64>", at + 1)) {
        const size_t from = at + 16;
        const size_t to = text.find("</invoice:base64>", from);
        if (to == std::string::npos) break;
        text.replace(from, to - from, kPlaceholders[position++]);
    }
    return text;
}

// The text with the first document's base64 text replaced by that of the seed document
// with a non-canonical end ("Rgn=" where the encoder writes "Rgo="): the character before
// the padding has bits that the padding discards, which the schema refuses.
std::string WithNonCanonicalDocument(std::string text) {
    const size_t from = text.find("<invoice:base64>");
    const size_t to = from == std::string::npos ? from : text.find("</invoice:base64>", from);
    if (to == std::string::npos) return text;
    text.replace(from + 16, to - from - 16,
                 "JVBERi0xLjQKJSBhIHNtYWxsIGRvY3VtZW50IG9mIHRoZSBzZWVkIGNvcnB1cwolJUVPRgn=");
    return text;
}

// The libFuzzer dictionary of the request files: every name that the schemas give an
// element or attribute, bare and with the namespace prefix, and the number forms that the
// schema's doubles allow besides the finite ones.
std::string Dictionary(const fs::path& schemas) {
    std::set<std::string> names;
    const std::regex name("name=\"([A-Za-z_][A-Za-z0-9_.-]*)\"");
    for (const auto& entry : fs::directory_iterator(schemas)) {
        if (entry.path().extension() != ".xsd") continue;
        const std::string text = Read(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1].str());
    }
    std::string dictionary;
    for (const std::string& n : names) dictionary += "\"" + n + "\"\n\"<invoice:" + n + "\"\n\" " + n + "=\\\"\"\n";
    for (const char* number : {"NaN", "INF", "-INF", "1e308", "-0", "4.9e-324", "0001-01-01", "9999-12-31T23:59:59"})
        dictionary += "\"" + std::string(number) + "\"\n";
    return dictionary;
}

// A field of a FuzzedDataProvider input read by ConsumeRandomLengthString: its
// backslashes doubled, ended by a backslash and one more byte.
std::string Field(const std::string& text) {
    std::string field;
    for (char c : text) field += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return field + "\\;";
}

// The input of fuzz_merge: the staged base64 text, the source of the encoded document,
// the request text, and last the byte that says whether its names carry the prefix.
std::string MergeInput(const std::string& request) {
    const bool prefixed = request.find("<invoice:") != std::string::npos;
    return Field("JVBERi0xLjQKJSBzdGFnZWQKJSVFT0YK") + Field("%PDF-1.4\n% encoded from its source\n%%EOF\n") +
           WithPlaceholders(request) + (prefixed ? '\x01' : '\x00');
}

// Names and values of the two writes of fuzz_ini put before a settings file: new keys,
// keys the seed files hold (in another case, quoted, blank-padded) and a shared section.
const char* const kIniWrites[][6] = {
    {"PARAMS", "ttl", "3600", "PARAMS", "maxLimit", "100"},
    {"params", " TMPDIR_CSIDL ", "'/var/tmp'", "New", "key", "\"a = b\""},
    {"Other", "first", " value ", "Other", "second", ""},
    {"PARAMS", "a;b", "[x]", "PARAMS", "a;b", "y"},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: fuzz_seeds <sample folder> <settings seed folder> <corpus folder> <schema folder>\n";
        return 2;
    }
    const fs::path samples = argv[1], settings = argv[2], corpus = argv[3], schemas = argv[4];
    for (const char* target : {"loadxml", "split", "merge", "ini", "extremes"}) fs::create_directories(corpus / target);
    Put(corpus / "loadxml.dict", Dictionary(schemas));
    // fuzz_extremes (its input: the invoice of the table, then pairs of value and extreme):
    // each of the 20 values once, on the invoices in turn.
    const size_t invoices = CompleteInvoices().size();
    // Each of the 20 values once, on the invoices in turn, together with three others.
    for (unsigned v = 0; v < 20; ++v) {
        std::string seed{char(v % invoices)};
        for (unsigned k = 0; k < 4; ++k) seed += std::string{char((v + 5 * k) % 20), char(v * 7 + k)};
        Put(corpus / "extremes" / ("seed_" + std::to_string(v)), seed);
    }

    int count = 0;
    auto add = [&](const std::string& name, const std::string& bytes) {
        for (const char* target : {"loadxml", "split", "merge"}) {
            Put(corpus / target / name, std::string(target) == "merge" ? MergeInput(bytes) : bytes);
        }
        ++count;
    };
    for (const auto& entry : fs::directory_iterator(samples)) {
        if (entry.path().extension() == ".xml") add(entry.path().filename().string(), Read(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(settings)) {
        const std::string file = Read(entry.path());
        for (size_t w = 0; w < std::size(kIniWrites); ++w) {
            std::string seed;
            for (const char* field : kIniWrites[w]) seed += Field(field);
            Put(corpus / "ini" / (entry.path().stem().string() + "_" + std::to_string(w)), seed + file);
        }
    }

    // The test invoices, written in an environment of their own.
    TempEnvironment environment("rechnova-seeds");
    if (!environment.Ok()) return 1;
    const std::string document = environment.Root() + "/scan.pdf";
    Put(document, "%PDF-1.4\n% a small document of the seed corpus\n%%EOF\n");

    const std::pair<LONG, const char*> versions[] = {{0, "450"}, {enGenerateDowngradeToV440, "440"}, {524288, "430"}};
    int written = 0;
    for (const InvoiceCase& c : CompleteInvoices()) {
        for (const auto& [attributes, version] : versions) {
            rechnova::CComObject<CRechnova>* manager = nullptr;
            if (rechnova::CComObject<CRechnova>::CreateInstance(&manager) != S_OK) return 1;
            manager->AddRef();
            ComPtr<IGeneralInvoiceRequest> api;
            manager->get_GeneralInvoiceRequest(api.put());
            VARIANT_BOOL ok = VARIANT_FALSE;
            if (!api || !BuildInvoice(*api.get(), c).empty()) {
                manager->Release();
                continue;
            }
            api->AddDocument(enNo, Arg(rechnova::sys::FromUtf8(document)), Arg(L"Scan"), Arg(L"application/pdf"),
                             &ok);
            Bstr output, schema;
            LONG validationError = 0, timestamp = 0;
            ComPtr<IGeneralInvoiceResult> result;
            manager->GetXML(attributes, output.put(), &validationError, &timestamp, schema.put(), result.put(), &ok);
            if (ok == VARIANT_TRUE) {
                std::string name = std::string("invoice_") + std::to_string(written) + "_" + version + ".xml";
                const std::string text = Read(rechnova::sys::ToUtf8(output.str()));
                add(name, text);
                if (written == 0) add("invoice_noncanonical_base64.xml", WithNonCanonicalDocument(text));
                ++written;
            }
            manager->Release();
        }
    }
    std::cout << count << " seed files, " << written << " of them written by GetXML\n";
    return written > 0 ? 0 : 1;
}
