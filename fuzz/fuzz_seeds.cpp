// Writes the seed corpus of the fuzz targets: the sample invoices, the
// complete test invoices as GetXML writes them in 4.50, 4.40 and 4.30 with an
// attached document (the first 4.50 one also with a base64 text that the
// schema refuses), the same texts with the document's placeholder in place
// of its base64 text (for the merge), and the settings files beside this
// source; the dictionary of fuzz_loadxml (the element and attribute names of
// the published schemas, and numbers that are not finite), and the seeds of
// fuzz_extremes (each invoice of the table with each of its values changed together
// with three others). The seeds of fuzz_merge, fuzz_ini and fuzz_endpoint are laid
// out as their targets read them. The REST targets get the invoices they load
// (fuzzinvoices.h) and seeds that load each, finalize, write and print it and read
// its result: fuzz_endpoint's upload the file, fuzz_dispatch's name it in the working folder.
// With the key material of fuzz_security, fuzz_loadxml gets a signed file and a signed
// and encrypted one, written by GetXML. The targets of the local-server protocol get
// calls of the engine's interfaces and replies to them (rpcseeds.h).
//
//   fuzz_seeds <sample folder> <settings seed folder> <corpus folder> <schema folder> [<keys folder>]
// makes <corpus folder>/{loadxml,split,merge,ini,extremes,endpoint,dispatch,invoices,http,rpc,rpcclient,storediff} and
// <corpus folder>/loadxml.dict.
#include "fuzzinvoices.h"
#include "rpcseeds.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// "=\"YYYY-MM-DDT<time>\"" of the day `shift` days from the one `found` holds (groups 1-3:
// year, month, day).
std::string ShiftedDay(const std::smatch& found, int shift, const char* time) {
    using namespace std::chrono;
    const year_month_day day{year(std::stoi(found[1])), month(unsigned(std::stoi(found[2]))), std::chrono::day(unsigned(std::stoi(found[3])))};
    const year_month_day shifted{sys_days(day) + days(shift)};
    char written[40];
    std::snprintf(written, sizeof written, "=\"%04d-%02u-%02uT%s\"", int(shifted.year()), unsigned(shifted.month()),
                  unsigned(shifted.day()), time);
    return written;
}

// The text with the first date and time at midnight written as 24:00:00 of the day before
// (the same point in time); the text as it stands when it has none.
std::string WithHour24(std::string text) {
    static const std::regex midnight("=\"(\\d{4})-(\\d{2})-(\\d{2})T00:00:00\"");
    std::smatch found;
    if (!std::regex_search(text, found, midnight)) return text;
    return text.replace(size_t(found.position(0)), size_t(found.length(0)), ShiftedDay(found, -1, "24:00:00"));
}

// The text with the first service that begins at a midnight and has no end given a
// `date_end` two days later: a value the schema leaves out where it likes, which the
// written file must carry as it came.
std::string WithServiceDateEnd(std::string text) {
    static const std::regex service("<invoice:service [^>]*date_begin=\"(\\d{4})-(\\d{2})-(\\d{2})T00:00:00\"[^>]*>");
    std::smatch found;
    if (!std::regex_search(text, found, service)) return text;
    std::string tag = found[0];
    if (tag.find(" date_end=") != std::string::npos) return text;
    tag.insert(tag.find(" date_begin="), " date_end" + ShiftedDay(found, 2, "00:00:00"));
    return text.replace(size_t(found.position(0)), size_t(found.length(0)), tag);
}

// The text with the sessions of its services 2, 3, 4, … in document order: none of them the
// schema's default (1), which a file may leave out as well as write.
std::string WithServiceSessions(const std::string& text) {
    static const std::regex session("(<invoice:service(_ex)? [^>]*session=\")[0-9]+\"");
    std::string out;
    size_t from = 0;
    int next = 2;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), session); it != std::sregex_iterator(); ++it) {
        out += text.substr(from, size_t(it->position(0)) - from) + (*it)[1].str() + std::to_string(next++) + "\"";
        from = size_t(it->position(0) + it->length(0));
    }
    return out + text.substr(from);
}

// The text with its law element's contract number set: a value that only an older file read
// fills and the older versions' writers write back, which no test invoice sets.
std::string WithContractNumber(const std::string& text) {
    static const std::regex law("(<invoice:(kvg|uvg|ivg|mvg|vvg|org) )");
    return std::regex_replace(text, law, "$1contract_number=\"V-4711/2\" ", std::regex_constants::format_first_only);
}

// The text of the first test invoice of a version with values that no test invoice sets, each
// of a kind of its own, so that a reader or writer that loses one is seen on the first inputs:
// the treatment's reason "accident" (an enumeration), the processing's two flags true (booleans,
// the guarantor's copy at the place of its version), the first service's quantity 1.125 with its
// amount (a decimal beyond the cent), the first family name with a doubled and a trailing blank
// (a text), and an APID with a blank (the 4.30 invoice's "request_patient_id"). Empty when one
// of them finds no place in the text.
std::string WithRareValues(const std::string& text, std::string_view version) {
    const bool v430 = version == "430";
    std::vector<std::pair<const char*, const char*>> changes = {
        {R"(reason="disease")", v430 ? R"(reason="accident")" : R"(reason="accident" apid="P 0815/1")"},
        {"<invoice:processing>",
         version == "450" ? R"(<invoice:processing print_at_intermediate="true" print_copy_to_guarantor="true">)"
                          : R"(<invoice:processing print_at_intermediate="true" print_patient_copy="true">)"},
        {R"((<invoice:(service|record_[a-z]+) [^>]*)quantity="2"([^>]*unit="25.5" unit_factor="1" )amount="51.00")",
         R"($1quantity="1.125"$3amount="28.69")"},
        {"<invoice:familyname>([^<]+)<", "<invoice:familyname>$1  von $1 <"},
    };
    if (v430) changes.push_back({"<invoice:invoice ", R"(<invoice:invoice request_patient_id="P 0815/1" )"});
    std::string out = text;
    for (const auto& [pattern, replacement] : changes) {
        const std::string changed =
            std::regex_replace(out, std::regex(pattern), replacement, std::regex_constants::format_first_only);
        if (changed == out) return {};
        out = changed;
    }
    return out;
}

// The text with its stationary stay's hospitalization date at 08:30 of its day and the
// treatment's dates at 07:15 and 17:45: times of day that every version's writer writes for a
// stay (these dates are not ones written with their day alone).
std::string WithHospitalizationTime(const std::string& text) {
    static const std::regex date("(hospitalization_date=\"[0-9]{4}-[0-9]{2}-[0-9]{2})T00:00:00\"");
    static const std::regex treatment(
        "(<invoice:treatment date_begin=\"[0-9]{4}-[0-9]{2}-[0-9]{2})T00:00:00(\" date_end=\"[0-9]{4}-[0-9]{2}-[0-9]{2})T00:00:00\"");
    return std::regex_replace(std::regex_replace(text, date, "$1T08:30:00\""), treatment, "$1T07:15:00$2T17:45:00\"",
                              std::regex_constants::format_first_only);
}

// The text with a military insurance's insured id as a number with a fraction, not in the
// dotted form of its digits that Finalize gives it: the written file carries its digits so.
std::string WithUndottedInsuredId(const std::string& text) {
    static const std::regex insured("(<invoice:mvg [^>]*insured_id=\")[^\"]*\"");
    return std::regex_replace(text, insured, "$011760.48\"", std::regex_constants::format_first_only);
}

// The text with the first service's `service_attributes` 2^32-1: the schema takes it, the
// engine holds no such number and must refuse it.
std::string WithWideServiceAttributes(std::string text) {
    static const std::regex service("<invoice:service(_ex)? [^>]*>");
    std::smatch found;
    if (!std::regex_search(text, found, service)) return text;
    std::string tag = found[0];
    static const std::regex attribute(" service_attributes=\"[^\"]*\"");
    tag = std::regex_replace(tag, attribute, "");
    const size_t name = tag.find(' ');
    tag.insert(name, " service_attributes=\"4294967295\"");
    return text.replace(size_t(found.position(0)), size_t(found.length(0)), tag);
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
    // The markup around the elements: document types and entities, sections, instructions.
    for (const char* markup : {"<!DOCTYPE", "<!ENTITY", "<!ATTLIST", "<![CDATA[", "]]>", "<?", "?>", "<!--", "-->",
                               "&#x", "SYSTEM", "xmlns:"})
        dictionary += "\"" + std::string(markup) + "\"\n";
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

// ------------------------------------------------------------ the REST targets

enum Verb { kGet = 0, kPost = 1, kPut = 2 };
// The content types of fuzz_endpoint's table by their place in it; OwnType sends `ownType`.
enum ContentType { Json = 0, Octets = 1, Multipart = 2, Utf16Json = 3, NoType = 4, OwnType = -1 };

struct HttpRequest {
    Verb verb;
    std::string target;  // after "/rechnovaServer450/"
    std::string body;
    ContentType type = Json;
    bool chunked = false;
    std::string ownType = {};
};

// One request of fuzz_endpoint as its FuzzedDataProvider reads it: from the front the
// content type's text (when it is not one of the table), the target and the body; from
// the back, byte by byte, the verb, the framing, whether the type is one of the table,
// and which.
std::string EndpointRequest(const HttpRequest& r) {
    std::string bytes = (r.type == OwnType ? Field(r.ownType) : std::string()) + Field(r.target) + r.body;
    if (r.type != OwnType) bytes += char(r.type);
    bytes += {char(r.type != OwnType), char(r.chunked), char(r.verb)};
    return bytes;
}

// An input of fuzz_endpoint: the requests parted by the line "--next--".
std::string EndpointInput(const std::vector<HttpRequest>& requests) {
    std::string input;
    for (const HttpRequest& r : requests) input += (input.empty() ? "" : "\n--next--\n") + EndpointRequest(r);
    return input;
}

// ASCII text as UTF-16LE with its byte-order mark.
std::string Utf16(const std::string& ascii) {
    std::string out = "\xff\xfe";
    for (char c : ascii) out += {c, '\0'};
    return out;
}

// A JSON object of exactly `size` bytes (at least 8).
std::string JsonOfSize(size_t size) { return R"({"x":")" + std::string(size - 8, 'a') + R"("})"; }

// Single requests on the manager: odd addresses, NUL bytes, passwords in queries, uploads,
// other charsets.
const std::pair<const char*, std::vector<HttpRequest>> kEndpointSeeds[] = {
    {"get_bracket_method", {{kGet, "IRechnova/Get%5BModus%5D?pIRechnova=$H", "", NoType}}},
    {"get_create", {{kGet, "IRechnova/GetCreateRechnova", "", NoType}}},
    {"get_modus", {{kGet, "IRechnova/GetModus?pIRechnova=$H", "", NoType}}},
    {"get_nul", {{kGet, "files/%00x.xml", "", NoType}}},
    {"get_query_password", {{kGet, "IRechnova/GetModus?pIRechnova=$H;bstrPassword=a%26b%3Dc&x=%5B#y", "", NoType}}},
    {"post_json", {{kPost, "IRechnova/SetLogo", R"({"pIRechnova":$H,"bstrPassword":"x"})"}}},
    {"post_nul", {{kPost, "IRechnova/SetLogo", R"({"pIRechnova":$H,"bstrBMPLogoFile":"a\u0000b"})"}}},
    {"post_print_template",
     {{kPost, "IRechnova/Print",
       R"json({"pIRechnova":$H,"bstrPrintTemplate":"summary4patient=C:\\forms\\own.vps(REMARK=Termin 12/2024;my-key=1;LOGO=/etc/x.bmp;)","lGenerationAttributes":0,"ePrintPreview":0,"eAddressRight":0,"eSortTimeTariff":0,"bstrSenderID":"","plTimestamp":0})json"}}},
    {"post_upload",
     {{kPost, "IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=a.xml", R"(<?xml version="1.0"?><x/>)", Octets, true}}},
    {"post_upload_password",
     {{kPost, "IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=a.xml&bstrPassword=p%26q%3Dr", "<a/>", Octets}}},
    {"put_latin1",
     {{kPut, "IRechnova/PutModus", "{\"pIRechnova\":$H,\"eModusType\":1,\"x\":\"M\xfcller\"}", OwnType, false,
       "application/json; charset=iso-8859-1"}}},
    {"put_utf16",
     {{kPut, "IRechnova/PutModus", Utf16(R"({"pIRechnova":$H,"eModusType":1})"), OwnType, false,
       "application/json; charset=utf-16"}}},
    // The server's body limits (32 KiB in fuzz_endpoint's settings): at the limit and one byte beyond.
    {"post_json_at_limit", {{kPost, "IRechnova/SetLogo", JsonOfSize(32768)}}},
    {"post_json_over_limit", {{kPost, "IRechnova/SetLogo", JsonOfSize(32769)}}},
    {"post_json_over_limit_chunked", {{kPost, "IRechnova/SetLogo", JsonOfSize(40000), Json, true}}},
    {"post_upload_over_limit",
     {{kPost, "IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=a.xml", std::string(32769, 'x'), Octets}}},
    {"post_upload_over_limit_chunked",
     {{kPost, "IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=a.xml", std::string(40000, 'x'), Octets, true}}},
};

// Two objects of one kind told apart: every setter that has a getter on the same object,
// told one value on the first object and another on the second, each read back on its own
// handle, so that a getter that answers from another object of the kind, or a setter that
// does not store, is seen. Two addresses and two service inputs of one request ($2 and $3),
// two managers of one client ($H and the one GetCreateRechnova makes, $1). Not here: a
// manager's log settings (not offered over REST) and logo (no getter), and the request's
// setters, whose getters are the result's, another object.
enum class Family { kAddresses, kServiceInputs, kManagers };
struct ToldKind {
    Family family;
    bool property;                // PutName and GetName (PUT, GET), else SetName and GetName (POST)
    const char* name;
    const char* first;            // the JSON members told the first object
    const char* second;           // and those told the second
    const char* again = nullptr;  // told the first once more and read back: a second value stored
};
const ToldKind kToldKinds[] = {
    // A given name that ends in a blank comes back as told.
    {Family::kAddresses, false, "Person",
     R"("bstrFamilyname":"Muster","bstrGivenname":"Anna","bstrSalutation":"Frau","bstrTitle":"","bstrSubaddressing":"")",
     R"("bstrFamilyname":"Beispiel","bstrGivenname":"Beat ","bstrSalutation":"Herr","bstrTitle":"Dr.","bstrSubaddressing":"")"},
    {Family::kAddresses, false, "Company", R"("bstrCompanyName":"Praxis Muster AG","bstrDepartment":"Empfang","bstrSubaddressing":"")",
     R"("bstrCompanyName":"Klinik Beispiel","bstrDepartment":"Abrechnung","bstrSubaddressing":"Haus B")"},
    {Family::kAddresses, false, "Postal",
     R"("bstrStreet":"Weg 1","bstrPoBox":"","bstrZip":"3000","bstrCity":"Bern","bstrStateCode":"","bstrCountryCode":"CH")",
     R"("bstrStreet":"Gasse 2","bstrPoBox":"Postfach 12","bstrZip":"8000","bstrCity":"Zuerich","bstrStateCode":"","bstrCountryCode":"CH")"},
    {Family::kAddresses, false, "Fax", R"("bstrNumber":"3334455","bstrLocalCode":"031","bstrInternationalCode":"+41","bstrExt":"")",
     R"("bstrNumber":"2223344","bstrLocalCode":"044","bstrInternationalCode":"+41","bstrExt":"12")"},
    {Family::kAddresses, false, "Online", R"("bstrEMail":"anna@example.ch","bstrUrl":"https://example.ch")",
     R"("bstrEMail":"beat@example.org","bstrUrl":"https://example.org/praxis")"},
    // Factors of three decimals, which a setter must keep beyond the cent.
    {Family::kServiceInputs, true, "ExternalFactor_MT", R"("dExternalFactor_MT":0.5)", R"("dExternalFactor_MT":1.25)",
     R"("dExternalFactor_MT":0.875)"},
    {Family::kServiceInputs, true, "ExternalFactor_TT", R"("dExternalFactor_TT":0.75)", R"("dExternalFactor_TT":1.5)",
     R"("dExternalFactor_TT":1.125)"},
    // A birth date with a time of day, which a REST reply carries with its day alone.
    {Family::kServiceInputs, false, "Patient", R"("dBirthdate":"1980-01-01","eSex":0)", R"("dBirthdate":"1975-06-15","eSex":1)",
     R"("dBirthdate":"1975-06-15T08:30:00","eSex":1)"},
    {Family::kServiceInputs, false, "Physician",
     R"("eMedicalRole":0,"eBillingRole":0,"bstrEanNumberProvider":"7601000000016","bstrEanNumberResponsible":"7601000000016")",
     R"("eMedicalRole":1,"eBillingRole":2,"bstrEanNumberProvider":"7601000000026","bstrEanNumberResponsible":"7601000000033")"},
    // The law ORG, which the service input stores as KVG.
    {Family::kServiceInputs, false, "Treatment",
     R"("eCanton":26,"eLaw":0,"eTreatmentType":0,"eSettlement":0,"bstrEanNumberSection":"")",
     R"("eCanton":1,"eLaw":1,"eTreatmentType":1,"eSettlement":1,"bstrEanNumberSection":"7601000000040")",
     R"("eCanton":2,"eLaw":5,"eTreatmentType":1,"eSettlement":1,"bstrEanNumberSection":"")"},
    {Family::kManagers, true, "Modus", R"("eModusType":0)", R"("eModusType":1)", R"("eModusType":1)"},
    {Family::kManagers, true, "ModuleLanguage", R"("eLanguage":2)", R"("eLanguage":3)"},
};

// A family's interface, its index among fuzz_dispatch's interfaces, the handles of its two
// objects (their numbers among the handles seen) and the seed's name.
struct ToldFamily {
    Family family;
    const char* interfaceName;
    char index;
    char first, second;
    const char* seed;
};
const ToldFamily kToldFamilies[] = {
    {Family::kAddresses, "IAddress", 2, 2, 3, "told_two_addresses"},
    {Family::kServiceInputs, "IServiceExInput", 3, 2, 3, "told_two_service_inputs"},
    {Family::kManagers, "IRechnova", 0, 0, 1, "told_two_managers"},
};

// The calls of a family's seed: the two objects made, then for each kind the first and the
// second told, each read back (the first told again and read back where the kind says).
struct ToldCall {
    bool setter;
    bool property;
    const char* name;
    char handle;           // its number among the handles seen
    const char* members;   // a setter's
};
std::vector<ToldCall> ToldCalls(const ToldFamily& f) {
    std::vector<ToldCall> calls;
    for (const ToldKind& k : kToldKinds) {
        if (k.family != f.family) continue;
        calls.push_back({true, k.property, k.name, f.first, k.first});
        calls.push_back({true, k.property, k.name, f.second, k.second});
        calls.push_back({false, k.property, k.name, f.first, nullptr});
        calls.push_back({false, k.property, k.name, f.second, nullptr});
        if (k.again) {
            calls.push_back({true, k.property, k.name, f.first, k.again});
            calls.push_back({false, k.property, k.name, f.first, nullptr});
        }
    }
    return calls;
}

// A family's seed of fuzz_endpoint ("$H" the manager, "$1" and on the handles seen).
std::vector<HttpRequest> ToldEndpointSeed(const ToldFamily& f) {
    std::vector<HttpRequest> requests;
    if (f.family == Family::kManagers) {
        requests.push_back({kGet, "IRechnova/GetCreateRechnova", "", NoType});
    } else {
        const std::string create = f.family == Family::kAddresses
                                       ? "IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=$1"
                                       : "IGeneralInvoiceRequest/GetCreateServiceExInput?pIGeneralInvoiceRequest=$1&bstrTariffType=001";
        requests.push_back({kGet, "IRechnova/GetGeneralInvoiceRequest?pIRechnova=$H", "", NoType});
        requests.push_back({kGet, create, "", NoType});
        requests.push_back({kGet, create, "", NoType});
    }
    const std::string iface = f.interfaceName;
    for (const ToldCall& c : ToldCalls(f)) {
        const std::string handle = c.handle == 0 ? "$H" : "$" + std::to_string(int(c.handle));
        const std::string object = "\"p" + iface + "\":" + handle;
        if (c.setter)
            requests.push_back({c.property ? kPut : kPost, iface + (c.property ? "/Put" : "/Set") + c.name,
                                "{" + object + "," + c.members + "}"});
        else if (c.property)
            requests.push_back({kGet, iface + "/Get" + c.name + "?p" + iface + "=" + handle, "", NoType});
        else
            requests.push_back({kPost, iface + "/Get" + c.name, "{" + object + "}"});
    }
    return requests;
}

// The same seed of fuzz_dispatch: a line of verb, interface, method (named), handle, parameters.
std::string ToldDispatchSeed(const ToldFamily& f) {
    const auto line = [](Verb verb, char iface, char handle, const std::string& call) {
        return std::string{char(verb), iface, '\0', handle} + call + "\n";
    };
    std::string lines;
    if (f.family == Family::kManagers) {
        lines += line(kGet, 0, 0, "GetCreateRechnova {}");
    } else {
        const std::string create = f.family == Family::kAddresses ? "GetCreateAddress {}"
                                                                  : R"(GetCreateServiceExInput {"bstrTariffType":"001"})";
        lines += line(kGet, 0, 0, "GetGeneralInvoiceRequest {}") + line(kGet, 1, 1, create) + line(kGet, 1, 1, create);
    }
    for (const ToldCall& c : ToldCalls(f)) {
        const Verb verb = c.setter ? (c.property ? kPut : kPost) : (c.property ? kGet : kPost);
        const std::string method = std::string(c.setter ? (c.property ? "Put" : "Set") : "Get") + c.name;
        lines += line(verb, f.index, c.handle, method + " {" + (c.setter ? c.members : "") + "}");
    }
    return lines;
}

// A complete invoice built call by call, finalized, written, printed and read back.
const std::vector<HttpRequest> kEndpointInvoice = {
    {kGet, "IRechnova/GetGeneralInvoiceRequest?pIRechnova=$H", ""},
    {kPost, "IGeneralInvoiceRequest/Initialize",
     R"({"pIGeneralInvoiceRequest": $1, "eDataLanguage": 1})"},
    {kPost, "IGeneralInvoiceRequest/SetTransport",
     R"({"pIGeneralInvoiceRequest": $1, "bstrFromEAN": "7601000000016", "bstrFromPFXFile": "", "bstrFromPFXPassword": "", "bstrViaEAN": "", "bstrToEAN": "7601003000115", "bstrToBinDERFile": ""})"},
    {kPost, "IGeneralInvoiceRequest/SetRequest",
     R"({"pIGeneralInvoiceRequest": $1, "eRoleType": 1, "ePlaceType": 1, "bstrRoleTitle": "Facharzt", "eIsStorno": 0, "eIsCopy": 0, "bstrRemark": "Bemerkung"})"},
    {kPost, "IGeneralInvoiceRequest/SetProcessing",
     R"({"pIGeneralInvoiceRequest": $1, "ePrintAtIntermediate": 0, "ePrintGuarantorCopy": 0, "bstrTCToken": ""})"},
    {kPost, "IGeneralInvoiceRequest/SetPackage",
     R"({"pIGeneralInvoiceRequest": $1, "bstrSoftwarePackage": "Praxisprogramm", "lSoftwareVersion": 210, "lSoftwareID": 1, "bstrSoftwareCopyright": "Muster AG"})"},
    {kPost, "IGeneralInvoiceRequest/SetInvoice",
     R"({"pIGeneralInvoiceRequest": $1, "bstrRequestInvoiceID": "RN-2024-0001", "dRequestInvoiceDate": "2024-01-14", "lRequestInvoiceTimestamp": 0})"},
    {kPost, "IGeneralInvoiceRequest/SetTiers",
     R"({"pIGeneralInvoiceRequest": $1, "eTiersMode": 0, "bstrVatNumber": "", "dAmountPrepaid": 0})"},
    {kGet, "IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=$1", ""},
    {kPost, "IAddress/SetPerson",
     R"({"pIAddress": $2, "bstrFamilyname": "Muster", "bstrGivenname": "Hans", "bstrSalutation": "Herr", "bstrTitle": "", "bstrSubaddressing": ""})"},
    {kPost, "IAddress/SetPostal",
     R"({"pIAddress": $2, "bstrStreet": "Bahnhofstrasse 1", "bstrPoBox": "", "bstrZip": "8001", "bstrCity": "Zurich", "bstrStateCode": "", "bstrCountryCode": "CH"})"},
    {kPost, "IGeneralInvoiceRequest/SetBiller",
     R"({"pIGeneralInvoiceRequest": $1, "bstrEAN": "7601000000016", "bstrZSR": "A123456", "bstrNIF": "", "bstrSpecialty": "Allgemeine Medizin", "pIAddress": $2})"},
    {kPost, "IGeneralInvoiceRequest/SetProvider",
     R"({"pIGeneralInvoiceRequest": $1, "bstrEAN": "7601000000016", "bstrZSR": "A123456", "bstrNIF": "", "bstrSpecialty": "Allgemeine Medizin", "pIAddress": $2})"},
    {kGet, "IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=$1", ""},
    {kPost, "IAddress/SetPerson",
     R"({"pIAddress": $3, "bstrFamilyname": "Beispiel", "bstrGivenname": "Anna", "bstrSalutation": "Frau", "bstrTitle": "", "bstrSubaddressing": ""})"},
    {kPost, "IAddress/SetPostal",
     R"({"pIAddress": $3, "bstrStreet": "Bahnhofstrasse 1", "bstrPoBox": "", "bstrZip": "8001", "bstrCity": "Zurich", "bstrStateCode": "", "bstrCountryCode": "CH"})"},
    {kPost, "IGeneralInvoiceRequest/SetPatient",
     R"({"pIGeneralInvoiceRequest": $1, "eSexType": 1, "dBirthdate": "1961-08-03", "bstrSSN": "756.1234.5678.97", "pIAddress": $3})"},
    {kPost, "IGeneralInvoiceRequest/SetEsr",
     R"({"pIGeneralInvoiceRequest": $1, "eEsrType": 0, "bstrParticipantNumber": "010001628", "bstrReferenceNumber": "210000000003139471430009017", "bstrBankAccount": "01-162-8", "pIBankAddress": $2, "pICreditorAddress": $2, "lPaymentPeriod": 30})"},
    {kPost, "IGeneralInvoiceRequest/SetLaw",
     R"({"pIGeneralInvoiceRequest": $1, "eLawType": 0, "dCaseDate": "2024-01-09", "bstrCaseID": "123456", "bstrInsuredID": "80756001"})"},
    {kPost, "IGeneralInvoiceRequest/SetTreatment",
     R"({"pIGeneralInvoiceRequest": $1, "bstrAPID": "", "bstrACID": "", "dDateBegin": "2024-01-09", "dDateEnd": "2024-01-11", "eTreatmentCanton": 26, "eTreatmentType": 0, "eTreatmentReason": 0, "dGestationWeek13": 0})"},
    {kPost, "IGeneralInvoiceRequest/AddDiagnosis",
     R"({"pIGeneralInvoiceRequest": $1, "eDiagnosisType": 3, "bstrCode": "", "bstrText": "Grippe"})"},
    {kPost, "IGeneralInvoiceRequest/AddService",
     R"({"pIGeneralInvoiceRequest": $1, "bstrTariffType": "999", "bstrCode": "A1", "bstrReferenceCode": "", "dQuantity": 2, "lSessionNumber": 1, "dDateBegin": "2024-01-09", "dDateEnd": 0, "bstrProviderEAN": "7601000000016", "bstrResponsibleEAN": "7601000000016", "bstrText": "Leistung", "dUnit": 25.5, "dUnitFactor": 1, "dExternalFactor": 1, "dAmount": 0, "dVatRate": 0, "eIsObligatory": 1, "bstrRemark": "", "bstrSectionCode": "", "eIgnoreValidate": 0, "lServiceAttributes": 0})"},
    {kPost, "IGeneralInvoiceRequest/Finalize",
     R"({"pIGeneralInvoiceRequest": $1})"},
    {kPost, "IRechnova/GetXML",
     R"({"pIRechnova": $H, "lGenerationAttributes": 0, "plTimestamp": 0})"},
    {kPost, "IRechnova/Print",
     R"({"pIRechnova": $H, "bstrPrintTemplate": "summary4debitor", "lGenerationAttributes": 0, "ePrintPreview": 0, "eAddressRight": 0, "eSortTimeTariff": 0, "bstrSenderID": "", "plTimestamp": 0})"},
    {kPost, "IGeneralInvoiceResult/GetBalance",
     R"({"pIGeneralInvoiceResult": $4})"},
    {kPost, "IGeneralInvoiceResult/GetTreatment",
     R"({"pIGeneralInvoiceResult": $4})"},
    {kPost, "IGeneralInvoiceResult/GetPatient",
     R"({"pIGeneralInvoiceResult": $4})"},
    {kPost, "IGeneralInvoiceResult/GetFirstVat",
     R"({"pIGeneralInvoiceResult": $4})"},
};

// The print templates that the load sequences use in turn.
const char* const kSeedTemplates[] = {"summary4debitor", "detail4patient", "summary4hc", "detail4guarantor",
                                      "summary4patient"};

// The requests that load an uploaded invoice and run it: Finalize, GetXML in a version,
// Print with a template, and the loaded result's methods.
std::vector<HttpRequest> EndpointLoad(const std::string& name, const std::string& invoice, size_t n) {
    static const char* const kAttributes[] = {"0", "1048576", "524288"};
    const std::string print = std::string(R"({"pIRechnova": $H, "bstrPrintTemplate": ")") +
                              kSeedTemplates[n % std::size(kSeedTemplates)] +
                              R"(", "lGenerationAttributes": 0, "ePrintPreview": 0, "eAddressRight": 0, )"
                              R"("eSortTimeTariff": 0, "bstrSenderID": "", "plTimestamp": 0})";
    std::vector<HttpRequest> requests = {
        {kPost, "IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=" + name, invoice, Octets},
        {kPost, "IGeneralInvoiceRequest/Finalize", R"({"pIGeneralInvoiceRequest": $1})"},
        {kPost, "IRechnova/GetXML",
         std::string(R"({"pIRechnova": $H, "lGenerationAttributes": )") + kAttributes[n % 3] + R"(, "plTimestamp": 0})"},
        {kPost, "IRechnova/Print", print},
    };
    for (const char* method : {"GetBalance", "GetTreatment", "GetPatient", "GetFirstVat", "GetFirstDocument"})
        requests.push_back({kPost, std::string("IGeneralInvoiceResult/") + method, R"({"pIGeneralInvoiceResult": $2})"});
    return requests;
}

// The lines of fuzz_dispatch that load an invoice of the working folder and run it
// (byte 0 the verb, 1 the interface, 2 the method, 3 the handle; the method by name).
std::string DispatchLoad(const std::string& name, size_t n) {
    static const char* const kAttributes[] = {"0", "1048576", "524288"};
    std::string lines = std::string("\x01\x00\x00\x00", 4) + R"(LoadXML {"bstrInputFile":")" + name + "\"}\n" +
                        std::string("\x01\x01\x00\x01", 4) + "Finalize {}\n" + std::string("\x01\x00\x00\x00", 4) +
                        R"(GetXML {"lGenerationAttributes":)" + kAttributes[n % 3] + R"(,"plTimestamp":0})" + "\n" +
                        std::string("\x01\x00\x00\x00", 4) + R"(Print {"bstrPrintTemplate":")" +
                        kSeedTemplates[n % std::size(kSeedTemplates)] +
                        R"(","lGenerationAttributes":0,"ePrintPreview":0,"eAddressRight":0,"eSortTimeTariff":0,)"
                        R"("bstrSenderID":"","plTimestamp":0})" "\n";
    for (const char* method : {"GetBalance", "GetTreatment", "GetPatient", "GetFirstVat", "GetFirstDocument"})
        lines += std::string("\x01\x04\x00\x02", 4) + method + " {}\n";
    return lines;
}

// Inputs of fuzz_http: byte 0 the transport (0 plain, 1 TLS, 2 raw bytes to the TLS port),
// byte 1 the seed of the cuts, then the bytes of the connection: requests one after the other.
// "$H" stands for the live manager's handle, "$J" for it in 16 characters (in a body, whose
// Content-Length counts them so). The seeds "echo_*" call Echo on the manager, each
// request with parameters of its own, so that a reply of another request is told apart;
// the smoke run runs them first, and each Echo must be answered 200 with its parameters.
std::string JsonRequest(const char* verb, const std::string& body, const std::string& fields = "") {
    size_t length = body.size();
    for (size_t at = body.find("$J"); at != std::string::npos; at = body.find("$J", at + 2)) length += 14;
    return std::string(verb) + " /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
           fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

const std::pair<const char*, std::string> kHttpStreams[] = {
    {"echo_pipelined_gets",
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&a=1 HTTP/1.1\r\nHost: h\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&b=2 HTTP/1.1\r\nHost: h\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=$H HTTP/1.1\r\nHost: h\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&n=4&n=5 HTTP/1.1\r\nHost: h\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=1 HTTP/1.1\r\nHost: h\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&c=3 HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"echo_post_lengths",
     JsonRequest("POST", R"({"pIRechnova":$J,"a":"b"})") + JsonRequest("PUT", R"({"pIRechnova":$J,"n":2,"t":true})") +
         JsonRequest("POST", R"({"pIRechnova":$J, "c":"d-1.5"})", "Expect: 100-continue\r\n")},
    {"echo_post_chunked",
     "POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
     "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n5;x=y\r\n:\"b\"}\r\n0\r\nTrailer: t\r\n\r\n"
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&last=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
    {"upload_expect",
     "POST /rechnovaServer450/IRechnova/LoadXML?pIRechnova=$H&bstrInputFile=a.xml HTTP/1.1\r\nHost: h\r\n"
     "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n<a/>"},
    {"echo_http10_keepalive",
     "GET /rechnovaServer450/IRechnova/Echo?pIRechnova=$H&v=10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
     "GET /rechnovaServer450/files/x.pdf HTTP/1.0\r\n\r\n"},
    {"broken_framing",
     "POST /rechnovaServer450/IRechnova/Echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"
     "GET / HTTP/1.1\r\n\r\n"},
};

// Seeds of fuzz_storediff at the store's growth points: an element of 63-65 and 255-257
// attributes (plain, and prefixed with their namespace declared among them), an attribute
// value just beyond 4 KiB (the mutator lengthens values to 64 KiB), elements 255-257 levels
// deep. A seed of 64 KiB made the smoke run three times as long.
std::vector<std::pair<std::string, std::string>> StorediffSeeds() {
    std::vector<std::pair<std::string, std::string>> seeds;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (size_t n : {63, 64, 65, 255, 256, 257}) {
        std::string plain, prefixed = " xmlns:p=\"urn:p\"";
        for (size_t k = 1; k <= n; ++k) plain += " a" + std::to_string(k) + "=\"" + std::to_string(k) + "\"";
        for (size_t k = 1; k < n; ++k) prefixed += " p:a" + std::to_string(k) + "=\"v" + std::to_string(k) + "\"";
        seeds.emplace_back("attributes_" + std::to_string(n), head + "<r><e" + plain + ">t</e><f/></r>\n");
        seeds.emplace_back("attributes_prefixed_" + std::to_string(n), head + "<r><e" + prefixed + "/></r>\n");
    }
    seeds.emplace_back("attribute_value_4097", head + "<r a=\"1\"><e v=\"" + std::string(4097, 'v') + "\" w=\"2\"/></r>\n");
    for (size_t n : {255, 256, 257}) {
        std::string starts, ends;
        for (size_t k = 1; k < n; ++k) {
            starts += "<d>";
            ends += "</d>";
        }
        seeds.emplace_back("depth_" + std::to_string(n), head + "<r>" + starts + ends + "</r>\n");
    }
    return seeds;
}

// A complete test invoice built by a new manager, prepared by `prepare`, and written
// by GetXML with the generation attributes; empty when GetXML refuses it.
std::string WriteInvoice(const InvoiceCase& c, LONG attributes,
                         const std::function<void(IGeneralInvoiceRequest&)>& prepare) {
    rechnova::CComObject<CRechnova>* manager = nullptr;
    if (rechnova::CComObject<CRechnova>::CreateInstance(&manager) != S_OK) return {};
    manager->AddRef();
    ComPtr<IGeneralInvoiceRequest> api;
    manager->get_GeneralInvoiceRequest(api.put());
    std::string text;
    if (api && BuildInvoice(*api.get(), c).empty()) {
        prepare(*api.get());
        Bstr output, schema;
        LONG validationError = 0, timestamp = 0;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL ok = VARIANT_FALSE;
        manager->GetXML(attributes, output.put(), &validationError, &timestamp, schema.put(), result.put(), &ok);
        if (ok == VARIANT_TRUE) text = Read(rechnova::sys::ToUtf8(output.str()));
    }
    manager->Release();
    return text;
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
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: fuzz_seeds <sample folder> <settings seed folder> <corpus folder> <schema folder> "
                     "[<keys folder>]\n";
        return 2;
    }
    const fs::path samples = argv[1], settings = argv[2], corpus = argv[3], schemas = argv[4];
    for (const char* target :
         {"loadxml", "split", "merge", "ini", "extremes", "endpoint", "dispatch", "invoices", "http", "rpc", "rpcclient",
          "storediff"})
        fs::create_directories(corpus / target);
    for (const auto& [name, text] : StorediffSeeds()) Put(corpus / "storediff" / name, text);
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

    for (const auto& [name, requests] : kEndpointSeeds) Put(corpus / "endpoint" / name, EndpointInput(requests));
    for (const ToldFamily& family : kToldFamilies) {
        Put(corpus / "endpoint" / family.seed, EndpointInput(ToldEndpointSeed(family)));
        Put(corpus / "dispatch" / family.seed, ToldDispatchSeed(family));
    }
    Put(corpus / "endpoint" / "sequence_invoice", EndpointInput(kEndpointInvoice));
    for (const auto& [name, stream] : kHttpStreams)
        for (char transport : {'\0', '\1', '\2'})
            Put(corpus / "http" / (name + std::string("_") + char('0' + transport)),
                std::string{transport, char(std::strlen(name))} + stream);
    for (const auto& [name, bytes] : rechnova::fuzz::RpcServerSeeds()) Put(corpus / "rpc" / name, bytes);
    for (const auto& [name, bytes] : rechnova::fuzz::RpcClientSeeds()) Put(corpus / "rpcclient" / name, bytes);
    // The 4.50 sample as a payable invoice: its QR-IBAN twin (the sample's own IBAN is no
    // QR-IBAN, which its QR-bill needs); the 4.40 sample as it stands.
    for (const auto& [name, sample] : rechnova::fuzz::kSampleInvoices)
        if (fs::is_regular_file(samples / sample))
            Put(corpus / "invoices" / name,
                std::string_view(name) == "sample_450.xml" ? PayableQrText(Read(samples / sample)) : Read(samples / sample));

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
    bool militarySeeded = false;
    std::set<std::string> contractSeeded;  // the older versions seeded with a contract number
    std::set<std::string> raresSeeded;     // the versions seeded with the rare values (WithRareValues)
    const auto withDocument = [&](IGeneralInvoiceRequest& api) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        api.AddDocument(enNo, Arg(rechnova::sys::FromUtf8(document)), Arg(L"Scan"), Arg(L"application/pdf"), &ok);
    };
    for (const InvoiceCase& c : CompleteInvoices()) {
        for (const auto& [attributes, version] : versions) {
            const std::string text = WriteInvoice(c, attributes, withDocument);
            // The older versions have no QR-bill: the invoice set takes their roads with an ESR slip.
            if (text.empty() && c.slip == Slip::EsrQR) {
                InvoiceCase esr = c;
                esr.slip = Slip::Esr;
                const std::string older = WriteInvoice(esr, attributes, withDocument);
                for (const auto& [stem, invoice] : rechnova::fuzz::kWrittenInvoices)
                    if (std::string_view(c.name) == invoice && !older.empty())
                        Put(corpus / "invoices" / (std::string(stem) + "_" + version + ".xml"), older);
            }
            if (!text.empty()) {
                std::string name = std::string("invoice_") + std::to_string(written) + "_" + version + ".xml";
                add(name, text);
                if (written == 0) add("invoice_noncanonical_base64.xml", WithNonCanonicalDocument(text));
                // The edges of the values' kinds that a round trip must keep or LoadXML refuse.
                if (written == 0) add("invoice_edge_hour24_450.xml", WithHour24(text));
                if (written == 0) add("invoice_edge_unsigned_450.xml", WithWideServiceAttributes(text));
                if (written == 0) add("invoice_service_date_end_450.xml", WithServiceDateEnd(text));
                if (written == 0) add("invoice_service_sessions_450.xml", WithServiceSessions(text));
                if (text.find("hospitalization_date=\"") != std::string::npos)
                    add(std::string("invoice_stay_time_of_day_") + version + ".xml", WithHospitalizationTime(text));
                if (std::string_view(version) != "450" && contractSeeded.insert(version).second)
                    add(std::string("invoice_contract_number_") + version + ".xml", WithContractNumber(text));
                if (raresSeeded.insert(version).second) {
                    const std::string rare = WithRareValues(text, version);
                    if (rare.empty()) {
                        std::cerr << "the first test invoice in " << version << " has no place for the rare values\n";
                        return 1;
                    }
                    add(std::string("invoice_rare_values_") + version + ".xml", rare);
                }
                if (!militarySeeded && std::string_view(version) == "450" && text.find("<invoice:mvg ") != std::string::npos) {
                    add("invoice_mvg_insured_id_450.xml", WithUndottedInsuredId(text));
                    militarySeeded = true;
                }
                for (const auto& [stem, invoice] : rechnova::fuzz::kWrittenInvoices)
                    if (std::string_view(c.name) == invoice)
                        Put(corpus / "invoices" / (std::string(stem) + "_" + version + ".xml"), text);
                ++written;
            }
        }
    }
    // Invoices with a VAT number and services of two and of three VAT rates, in each version
    // (the older ones with an ESR slip where the invoice has a QR-bill): their VAT lines.
    for (const auto& [attributes, version] : versions) {
        for (const auto& [rates, invoice] : {std::pair{2, rechnova::test::LargeInvoice(2)},
                                             std::pair{3, CompleteInvoices().front()}}) {
            InvoiceCase c = invoice;
            const auto withVatNumber = [&](IGeneralInvoiceRequest& api) {
                VARIANT_BOOL ok = VARIANT_FALSE;
                api.SetTiers(c.tiers, Arg(L"CHE-116.281.710 MWST"), c.prepaid, &ok);
            };
            std::string text = WriteInvoice(c, attributes, withVatNumber);
            if (text.empty() && c.slip == Slip::EsrQR) {
                c.slip = Slip::Esr;
                text = WriteInvoice(c, attributes, withVatNumber);
            }
            if (text.empty()) {
                std::cerr << "GetXML did not write the invoice of " << rates << " VAT rates in " << version << "\n";
                return 1;
            }
            add("invoice_vat_rates_" + std::to_string(rates) + "_" + version + ".xml", text);
        }
    }
    // A signed file and a signed and encrypted one, as GetXML writes them with the key
    // material of fuzz_security (sender.p12, recipient.der).
    if (argc == 6 && !CompleteInvoices().empty()) {
        const fs::path keys = argv[5];
        for (const bool encrypted : {false, true}) {
            const std::string text = WriteInvoice(CompleteInvoices().front(), 0, [&](IGeneralInvoiceRequest& api) {
                VARIANT_BOOL ok = VARIANT_FALSE;
                api.SetTransport(Arg(kGln), Arg(rechnova::sys::FromUtf8((keys / "sender.p12").string())),
                                 Arg(L"s3cret pass"), Arg(nullptr), Arg(kGlnInsurance),
                                 Arg(encrypted ? rechnova::sys::FromUtf8((keys / "recipient.der").string()) : L""),
                                 &ok);
            });
            if (text.empty()) {
                std::cerr << "GetXML did not write the " << (encrypted ? "signed and encrypted" : "signed") << " seed\n";
                return 1;
            }
            add(encrypted ? "invoice_signed_encrypted.xml" : "invoice_signed.xml", text);
        }
    }

    // The REST targets load each of these invoices, run it and read its result. Every
    // written one is there (a test invoice that its writer refused ends the build).
    size_t loaded = 0;
    for (const char* name : rechnova::fuzz::kLoadedInvoices) {
        if (!fs::is_regular_file(corpus / "invoices" / name)) {
            if (std::string_view(name).starts_with("sample_")) continue;
            std::cerr << "GetXML did not write the invoice " << name << "\n";
            return 1;
        }
        const std::string stem = fs::path(name).stem().string();
        Put(corpus / "endpoint" / ("load_" + stem), EndpointInput(EndpointLoad(name, Read(corpus / "invoices" / name), loaded)));
        Put(corpus / "dispatch" / ("load_" + stem), DispatchLoad(name, loaded));
        ++loaded;
    }
    std::cout << count << " seed files, " << written << " of them written by GetXML\n";
    return written > 0 ? 0 : 1;
}
