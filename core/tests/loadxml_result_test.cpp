// LoadXML of the manager seen through the result object it hands out:
// - every sample file that the published schema accepts loads, and the
//   IGeneralInvoiceResult reads back transport and parties (GLNs, names),
//   the balance (the one Finalize keeps, prepaid and reminder amounts as the
//   file states them), the payment slip and every service (both
//   first/next walks until status 1) as xmllint's XPath reads the same file;
// - our own output signed with a PKCS#12 key of the test run loads and reads
//   back the same way; signed and encrypted, it is refused with error 508;
// - xmlHandler::GetXSDInfo reports version, schema name, sender, recipient,
//   the encrypted flag with the recipient key name (issuer and serial as
//   openssl prints them) and the signed flag of both files.
#include "loadxmltest.h"
#include "testkeys.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "xml/xmlhandler.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::kTestKeyPassword;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::TestKeys;
using rechnova::test::XmlUnescape;
using rechnova::test::XPathCount;
using rechnova::test::XPathPeer;
using rechnova::test::XPathString;
using rechnova::test::Arg;
using rechnova::test::kGln;
using rechnova::test::kGlnInsurance;
using rechnova::test::kTreatmentBegin;

// The macro comes from the build. The slash is added here so that a file name can be appended
// directly, as the slip test does.
const std::string kSamples = std::string(RECHNOVA_SAMPLE_DIR) + "/";

// The COM side hands out wide strings, while file paths, shell commands and xmllint output are
// UTF-8. Comparisons convert to one side with this pair, so names with umlauts compare by
// character and not by code page.
std::wstring Wide(const std::string& text) { return rechnova::sys::FromUtf8(text); }
std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// Strips line ends from the back only. Blanks stay because they can belong to a value.
// "CN=Test\r\n" becomes "CN=Test".
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// ------------------------------------------------------------------ the peer

// The value of an XPath expression (string, number or count) on the file.
double PeerNumber(const std::string& file, const std::string& xpath) {
    // In XPath, number() of a missing node is NaN, which no EXPECT_NEAR accepts. For an attribute
    // that may be absent, pass a sum(), which is 0 for an empty node set.
    return std::stod(XPathPeer(file, "number(" + xpath + ")"));
}
long PeerCount(const std::string& file, const std::string& xpath) {
    // stol throws when xmllint printed no number, for instance for a broken expression. The test
    // then fails instead of going on with a count of 0.
    return std::stol(XPathCount(file, xpath));
}
// The values of an attribute node set, in document order (xmllint prints one
// ` name="value"` per node).
std::vector<std::string> PeerAttributes(const std::string& file, const std::string& xpath) {
    // The output is scanned as text, not parsed. That works as long as a quote inside a value is
    // written as an entity, which XmlUnescape then turns back.
    const std::string out = XPathPeer(file, xpath);
    std::vector<std::string> values;
    // In ` code="A1"` the search stops at index 5 and the closing quote is at 9, so the value is
    // the 9 - 5 - 2 = 2 characters from index 7.
    for (size_t open = out.find("=\""); open != std::string::npos; open = out.find("=\"", open)) {
        const size_t close = out.find('"', open + 2);
        if (close == std::string::npos) break;
        values.push_back(XmlUnescape(out.substr(open + 2, close - open - 2)));
        // Continue behind the closing quote. In `a="x="` the value itself ends in an equals sign,
        // and a search from inside it would take that sign and the closing quote for the start of
        // another value.
        open = close + 1;
    }
    return values;
}
// An element step by local name.
std::string E(const char* name) { return std::string("*[local-name()='") + name + "']"; }

// The version the file names in its schema location (0 when none).
long PeerVersion(const std::string& file) {
    // Matched by local name, so the prefix bound to the schema instance namespace does not matter.
    const std::string location = "/*/@*[local-name()='schemaLocation']";
    // A location ending in "generalInvoiceRequest_450.xsd" gives "450". If either marker is
    // missing, the XPath functions return an empty string, which becomes 0 below.
    const std::string v =
        XPathString(file, "substring-before(substring-after(" + location + ",'generalInvoiceRequest_'),'.xsd')");
    return v.empty() ? 0 : std::stol(v);
}
bool PeerValid(const std::string& file, long version) { return rechnova::test::SchemaPeer(file, int(version)).valid; }
// The recipient key name as the encryption writes it: "<issuer>,serial=<serial>"
// from openssl (plain ASCII names, serials without the high bit).
std::string OpenSslKeyName(const std::string& der) {
    // The name options fix the layout to short names separated by a comma and a blank, because the
    // default layout of openssl differs between releases.
    const std::string issuer = Trim(Shell("openssl x509 -inform DER -in " + ShellQuote(der) +
                                          " -noout -issuer -nameopt utf8,sep_comma_plus_space,sname")
                                        .output);
    // openssl prints the serial as "serial=<hex>", so the label is already in the text and must
    // not be added again when the parts are joined.
    const std::string serial =
        Trim(Shell("openssl x509 -inform DER -in " + ShellQuote(der) + " -noout -serial").output);
    // "issuer=C=CH, CN=Test" and "serial=0A" give "C=CH, CN=Test,serial=0A". There is no blank
    // before "serial", unlike between the name parts.
    return issuer.substr(std::string("issuer=").size()) + "," + serial;
}

// ------------------------------------------------------------------ the result object


// One party as the result object hands it out.
struct PartyView {
    // Stays a failure until a getter has answered, so a view that was never filled cannot pass as
    // a success.
    HRESULT hr = E_FAIL;
    std::wstring ean, zsr;
    AddressType type = enAddressUndefined;  // of the address; undefined when none was handed out
    std::wstring family, given, company;
};

// A party getter filling EAN, ZSR (when the getter has them) and the address.
using PartyGetter = std::function<HRESULT(IGeneralInvoiceResult*, BSTR* ean, BSTR* zsr, IAddress**, VARIANT_BOOL*)>;

// Runs one getter and copies what it returns into plain strings, so that the caller needs no COM
// clean-up. Uses EXPECT only, because a function with a return value cannot contain ASSERT.
PartyView ReadParty(IGeneralInvoiceResult* result, const PartyGetter& getter) {
    PartyView view;
    Bstr ean, zsr;
    ComPtr<IAddress> address;
    VARIANT_BOOL status = VARIANT_FALSE;
    view.hr = getter(result, ean.put(), zsr.put(), address.put(), &status);
    // The status flag and the HRESULT have to tell the same story for each party getter: true
    // exactly when the result is S_OK.
    EXPECT_EQ(status, view.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
    view.ean = ean.str();
    view.zsr = zsr.str();
    // A missing address is no error here. The type stays enAddressUndefined, and
    // ExpectResultAsPeerReads decides whether the file really lacks the party.
    if (!address) return view;
    EXPECT_EQ(address->get_Type(&view.type), S_OK);
    Bstr family, given, salutation, title, sub, company, department, sub2;
    // Both getters run whatever the type is, and their results are not checked. The caller looks
    // at the type first and then compares only the names belonging to it.
    address->GetPerson(family.put(), given.put(), salutation.put(), title.put(), sub.put(), &status);
    address->GetCompany(company.put(), department.put(), sub2.put(), &status);
    view.family = family.str();
    view.given = given.str();
    view.company = company.str();
    return view;
}

// One row per party, so that a single loop can check getters with different signatures. Each
// lambda adapts its getter to PartyGetter and drops the outputs nobody compares.
struct PartyCase {
    const char* element;  // below the tiers element
    // False when the getter has no such output. The string in the view then stays empty and must
    // not be compared with the file, which may well state a number.
    bool hasEan;
    bool hasZsr;
    PartyGetter get;
};

const PartyCase kParties[] = {
    {"biller", true, true,
     [](IGeneralInvoiceResult* r, BSTR* ean, BSTR* zsr, IAddress** a, VARIANT_BOOL* s) {
         // The getter wants these two outputs as well. They are received only so that the strings
         // get released, and are not compared.
         Bstr nif, specialty;
         return r->GetBiller(ean, zsr, nif.put(), specialty.put(), a, s);
     }},
    {"provider", true, true,
     [](IGeneralInvoiceResult* r, BSTR* ean, BSTR* zsr, IAddress** a, VARIANT_BOOL* s) {
         Bstr nif, specialty;
         return r->GetProvider(ean, zsr, nif.put(), specialty.put(), a, s);
     }},
    {"referrer", true, true,
     [](IGeneralInvoiceResult* r, BSTR* ean, BSTR* zsr, IAddress** a, VARIANT_BOOL* s) {
         Bstr nif, specialty;
         return r->GetReferrer(ean, zsr, nif.put(), specialty.put(), a, s);
     }},
    {"insurance", true, false,
     [](IGeneralInvoiceResult* r, BSTR* ean, BSTR*, IAddress** a, VARIANT_BOOL* s) {
         return r->GetInsurance(ean, a, s);
     }},
    {"debitor", true, false,
     [](IGeneralInvoiceResult* r, BSTR* ean, BSTR*, IAddress** a, VARIANT_BOOL* s) {
         return r->GetDebitor(ean, a, s);
     }},
    {"patient", false, false,
     [](IGeneralInvoiceResult* r, BSTR*, BSTR*, IAddress** a, VARIANT_BOOL* s) {
         // Sex, birth date and insurance number are required outputs of the call, but the party
         // comparison covers only the address.
         SexType sex;
         DATE birthdate;
         Bstr ssn;
         return r->GetPatient(&sex, &birthdate, ssn.put(), a, s);
     }},
    {"guarantor", false, false,
     [](IGeneralInvoiceResult* r, BSTR*, BSTR*, IAddress** a, VARIANT_BOOL* s) { return r->GetGuarantor(a, s); }},
};

// A service as the walks hand it out and as the file writes it.
using ServiceKey = std::tuple<std::wstring, std::wstring, double, double>;  // tariff type, code, quantity, amount

// GetFirstServiceEx, then GetNextServiceEx until status 1.
std::vector<ServiceKey> WalkServicesEx(IGeneralInvoiceResult* r) {
    std::vector<ServiceKey> all;
    // Only the first round calls the "first" method, which starts the walk. Every later round
    // calls the "next" method.
    for (bool first = true;; first = false) {
        // Declared inside the loop, so each call gets empty strings and zeroed numbers. A value
        // the call leaves out cannot be carried over from the service before.
        Bstr tariff, code, ref, text, remark, section, providerEan, responsibleEan;
        double quantity = 0, unitMT = 0, factorMT = 0, scaleMT = 0, amountMT = 0, unitTT = 0, factorTT = 0,
               scaleTT = 0, amountTT = 0, amount = 0, vat = 0, externalMT = 0, externalTT = 0;
        LONG session = 0, group = 0, attributes = 0, id = 0;
        DATE begin = 0, end = 0;
        SideType side;
        YesNoType obligatory, ignore;
        TreatmentType treatment;
        BillingRoleType billing;
        MedicalRoleType medical;
        VARIANT_BOOL s = VARIANT_FALSE;
        // Both methods have the same signature, so one member pointer serves both and the long
        // argument list exists only once.
        auto call = first ? &IGeneralInvoiceResult::GetFirstServiceEx : &IGeneralInvoiceResult::GetNextServiceEx;
        const HRESULT hr = (r->*call)(tariff.put(), code.put(), ref.put(), &quantity, &session, &begin, &end, &side,
                                      text.put(), &unitMT, &factorMT, &scaleMT, &amountMT, &unitTT, &factorTT,
                                      &scaleTT, &amountTT, &amount, &vat, &obligatory, remark.put(), &group,
                                      section.put(), &ignore, &attributes, &treatment, &externalMT, &externalTT,
                                      providerEan.put(), responsibleEan.put(), &billing, &medical, &id, &s);
        // S_FALSE is the status 1 that ends the walk. An invoice without such services ends in the
        // first round and gives an empty list.
        if (hr == S_FALSE) break;
        EXPECT_EQ(hr, S_OK);
        // The size limit ends a walk that never reports its end, so the test fails on the count
        // instead of hanging. An error also ends the loop, after the EXPECT above has recorded it.
        if (hr != S_OK || all.size() > 100000) break;
        all.emplace_back(tariff.str(), code.str(), quantity, amount);
    }
    return all;
}

// GetFirstService, then GetNextService until status 1.
std::vector<ServiceKey> WalkServices(IGeneralInvoiceResult* r) {
    std::vector<ServiceKey> all;
    // Same pattern as in WalkServicesEx, but for the method pair with a single unit, factor and
    // amount instead of separate MT and TT parts.
    for (bool first = true;; first = false) {
        Bstr tariff, code, ref, providerEan, responsibleEan, text, remark, section;
        double quantity = 0, unit = 0, factor = 0, external = 0, amount = 0, vat = 0;
        LONG session = 0, attributes = 0, id = 0;
        DATE begin = 0, end = 0;
        YesNoType obligatory, ignore;
        VARIANT_BOOL s = VARIANT_FALSE;
        auto call = first ? &IGeneralInvoiceResult::GetFirstService : &IGeneralInvoiceResult::GetNextService;
        const HRESULT hr = (r->*call)(tariff.put(), code.put(), ref.put(), &quantity, &session, &begin, &end,
                                      providerEan.put(), responsibleEan.put(), text.put(), &unit, &factor, &external,
                                      &amount, &vat, &obligatory, remark.put(), section.put(), &ignore, &attributes,
                                      &id, &s);
        if (hr == S_FALSE) {
            // The regular end has to clear the status flag too, so that callers testing only the
            // flag also stop.
            EXPECT_EQ(s, VARIANT_FALSE);
            break;
        }
        EXPECT_EQ(hr, S_OK);
        if (hr != S_OK || all.size() > 100000) break;
        all.emplace_back(tariff.str(), code.str(), quantity, amount);
    }
    return all;
}

// The services of the elements the xpath selects, as the file writes them.
std::vector<ServiceKey> PeerServices(const std::string& file, const std::string& elements) {
    // Four separate queries, joined by position: entry i of each list belongs to element i. This
    // holds only while no element lacks one of the attributes, hence the count checks below.
    const std::vector<std::string> tariffs = PeerAttributes(file, elements + "/@tariff_type");
    const std::vector<std::string> codes = PeerAttributes(file, elements + "/@code");
    const std::vector<std::string> quantities = PeerAttributes(file, elements + "/@quantity");
    const std::vector<std::string> amounts = PeerAttributes(file, elements + "/@amount");
    const size_t count = static_cast<size_t>(PeerCount(file, elements));
    // Every service element carries all four attributes.
    EXPECT_EQ(tariffs.size(), count);
    EXPECT_EQ(codes.size(), count);
    EXPECT_EQ(quantities.size(), count);
    EXPECT_EQ(amounts.size(), count);
    std::vector<ServiceKey> all;
    // The shortest list sets the bound. If an attribute is missing, the checks above have already
    // failed, and the loop must still not read past the end of a list.
    for (size_t i = 0; i < std::min({tariffs.size(), codes.size(), quantities.size(), amounts.size()}); ++i)
        all.emplace_back(Wide(tariffs[i]), Wide(codes[i]), std::stod(quantities[i]), std::stod(amounts[i]));
    return all;
}

// The walk hands the lists out by kind, not in file order: compared as sorted sets.
void ExpectSameServices(std::vector<ServiceKey> ours, std::vector<ServiceKey> peer) {
    // Tuples sort by tariff, code, quantity and then amount. Duplicates are kept, so a service
    // handed out twice shows up as a different size or a shifted entry.
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    // ASSERT, because the loop below indexes both lists with the size of the first. It leaves only
    // this function, and the caller goes on.
    ASSERT_EQ(ours.size(), peer.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // Names the service code from the file in each failure message, since the position after
        // sorting says nothing about the place in the file.
        SCOPED_TRACE(Utf8(std::get<1>(peer[i])));
        EXPECT_EQ(std::get<0>(ours[i]), std::get<0>(peer[i]));
        EXPECT_EQ(std::get<1>(ours[i]), std::get<1>(peer[i]));
        // Quantities must match practically exactly. The amounts below get the wider 1e-6, which
        // has to stay above the nudge of 1e-7.
        EXPECT_NEAR(std::get<2>(ours[i]), std::get<2>(peer[i]), 1e-9);
        // Amounts come rounded to the cent with a nudge of 1e-7 away from zero.
        EXPECT_NEAR(std::get<3>(ours[i]), std::get<3>(peer[i]), 1e-6);
    }
}

// The slip type of a "type" attribute; an absent one has the schema's default.
EsrType SlipType(const std::string& attribute, const std::string& schemaDefault) {
    // Maps the schema's spelling to the enum. A new slip type needs a row here, otherwise the
    // failure below reports it by name.
    static const std::pair<const char*, EsrType> kTypes[] = {
        {"16or27", en9to16or27},  {"16or27plus", en9to16or27plus}, {"esrQR", enEsrQR},
        {"esrQRplus", enEsrQRplus}, {"redPayinSlipQR", enRedPayinSlipQR},
    };
    // XPathString gives an empty string for a missing attribute, and the default then takes its
    // place. Callers pass "esrQR" for esrQR and "16or27" for esr9.
    const std::string& type = attribute.empty() ? schemaDefault : attribute;
    for (const auto& [name, value] : kTypes)
        if (type == name) return value;
    ADD_FAILURE() << "a slip type without a case: " << type;
    return static_cast<EsrType>(-1);
}

// Everything the result object hands out for a loaded file, compared with xmllint on the file.
void ExpectResultAsPeerReads(IGeneralInvoiceResult* r, IGeneralInvoiceRequest* request, const std::string& file,
                             long version) {
    // Reused as the status output of the calls below and not checked there. The HRESULT decides.
    VARIANT_BOOL s = VARIANT_FALSE;
    // The path is built from local names, so it works for files with any namespace prefix or none.
    const std::string body = "/" + E("request") + "/" + E("payload") + "/" + E("body");
    // An invoice has one of the two tiers elements, so this selects a single node whichever kind
    // the file uses.
    const std::string tiers = body + "/*[local-name()='tiers_garant' or local-name()='tiers_payant']";
    // In 4.50 the balance stands inside the tiers element, in the older versions directly under
    // the body.
    const std::string balance = (version == 450 ? tiers : body) + "/" + E("balance");

    // transport
    {
        // All six outputs have to be passed, but only the sender and the recipient are compared
        // with the file.
        Bstr from, pfx, password, via, to, der;
        ASSERT_EQ(r->GetTransport(from.put(), pfx.put(), password.put(), via.put(), to.put(), der.put(), &s), S_OK);
        const std::string transport = "/" + E("request") + "/" + E("processing") + "/" + E("transport");
        EXPECT_EQ(Utf8(from.str()), XPathString(file, transport + "/@from"));
        EXPECT_EQ(Utf8(to.str()), XPathString(file, transport + "/@to"));
    }

    // parties: GLN, ZSR and the name of the person or company
    for (const PartyCase& party : kParties) {
        SCOPED_TRACE(party.element);
        const std::string p = tiers + "/" + E(party.element);
        const PartyView view = ReadParty(r, party.get);
        // Expected even for a party the file does not contain. The getter then succeeds with empty
        // numbers and no address, matching the empty strings XPath gives for missing attributes.
        EXPECT_EQ(view.hr, S_OK);
        if (party.hasEan) {
            EXPECT_EQ(Utf8(view.ean), XPathString(file, p + "/@ean_party"));
        }
        if (party.hasZsr) {
            EXPECT_EQ(Utf8(view.zsr), XPathString(file, p + "/@zsr"));
        }
        // The file decides which branch applies. The address type must follow it, and only the
        // names of that kind are compared.
        if (PeerCount(file, p + "/" + E("person")) == 1) {
            EXPECT_EQ(view.type, enAddressPerson);
            EXPECT_EQ(Utf8(view.family), XPathString(file, p + "/" + E("person") + "/" + E("familyname")));
            EXPECT_EQ(Utf8(view.given), XPathString(file, p + "/" + E("person") + "/" + E("givenname")));
        } else if (PeerCount(file, p + "/" + E("company")) == 1) {
            EXPECT_EQ(view.type, enAddressCompany);
            EXPECT_EQ(Utf8(view.company), XPathString(file, p + "/" + E("company") + "/" + E("companyname")));
        } else {
            EXPECT_EQ(view.type, enAddressUndefined) << "an address for a party the file does not have";
        }
    }

    // balance: the prepaid and reminder amounts as the file states them; the
    // totals and VAT lines those of the invoice's lines from the load on, so
    // that Finalize (which GetXML and Print run) changes none of them
    {
        // Starts at -1, so an amount the call does not write differs from the sum expected below,
        // which is 0 for a file without that attribute.
        double before[6] = {-1, -1, -1, -1, -1, -1};
        // The order is amount, obligatory, prepaid, reminder, due, VAT. The indexes 2, 3 and 5
        // used below follow from it.
        ASSERT_EQ(r->GetBalance(&before[0], &before[1], &before[2], &before[3], &before[4], &before[5], &s), S_OK);
        // sum() gives 0 when the optional attribute is absent, where number() of the attribute
        // alone would give NaN.
        EXPECT_NEAR(before[2], PeerNumber(file, "sum(" + balance + "/@amount_prepaid)"), 1e-9);
        EXPECT_NEAR(before[3], PeerNumber(file, "sum(" + balance + "/@amount_reminder)"), 1e-9);
        // Starts again with GetFirstVat on each call, so the lines can be read once before and
        // once after Finalize. Any result other than S_OK ends the walk.
        auto vatLines = [&]() {
            std::vector<std::pair<double, double>> lines;
            for (long read = 0;; ++read) {
                double vat = -1, rate = -1;
                const HRESULT hr = read == 0 ? r->GetFirstVat(&vat, &rate, &s) : r->GetNextVat(&vat, &rate, &s);
                if (hr != S_OK) break;
                lines.emplace_back(vat, rate);
            }
            return lines;
        };
        // Must be read before Finalize runs, otherwise both lists would come from the finalized
        // state and the comparison would prove nothing.
        const auto linesBefore = vatLines();
        double round = 0;
        static_cast<void>(request->Finalize(&round, &s));  // a slip it refuses comes after the balance
        double after[6] = {};
        ASSERT_EQ(r->GetBalance(&after[0], &after[1], &after[2], &after[3], &after[4], &after[5], &s), S_OK);
        // Compared exactly and not with a tolerance: Finalize may not even shift a total by a
        // rounding step.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(before[i], after[i]) << "total " << i;
        EXPECT_EQ(linesBefore, vatLines());
        // The check works in one direction only. A file with a VAT number may still have no VAT,
        // for example when all rates are 0.
        const bool vatNumber = !XPathString(file, balance + "/" + E("vat") + "/@vat_number").empty();
        if (!vatNumber) {
            EXPECT_EQ(before[5], 0.0) << "no VAT without a VAT number";
        }
    }

    // payment slip
    {
        // Preset to a value outside the slip table, so a getter that reports success without
        // writing the type does not pass by chance.
        EsrType type = static_cast<EsrType>(-1);
        ASSERT_EQ(r->GetEsrType(&type, &s), S_OK);
        Bstr a, b, c;
        ComPtr<IAddress> bank, creditor;
        LONG period = -1;
        const std::string qr = body + "/" + E("esrQR");
        const std::string esr9 = body + "/" + E("esr9");
        if (PeerCount(file, qr) == 1) {
            // The type read by GetEsrType is checked here. The slip getter below writes the same
            // variable again, and SlipTypeOfTheFileOrTheSchemaDefault compares that one.
            EXPECT_EQ(type, SlipType(XPathString(file, qr + "/@type"), "esrQR"));
            ASSERT_EQ(r->GetEsrQR(&type, a.put(), b.put(), c.put(), bank.put(), creditor.put(), &period, &s), S_OK);
            EXPECT_EQ(Utf8(a.str()), XPathString(file, qr + "/@iban"));
            // The file may group the reference number with blanks while the result object returns
            // plain digits, so translate removes them: "21 00000 00003" becomes "210000000003".
            EXPECT_EQ(Utf8(b.str()), XPathPeer(file, "translate(" + qr + "/@reference_number,' ','')"));
            EXPECT_EQ(Utf8(c.str()), XPathString(file, qr + "/@customer_note"));
        } else {
            ASSERT_EQ(PeerCount(file, esr9), 1) << "a sample with another slip";
            EXPECT_EQ(type, SlipType(XPathString(file, esr9 + "/@type"), "16or27"));
            ASSERT_EQ(r->GetEsr(&type, a.put(), b.put(), c.put(), bank.put(), creditor.put(), &period, &s), S_OK);
            // participant number: the account in the coding line; bank account: the attribute
            EXPECT_EQ(Utf8(a.str()),
                      XPathPeer(file, "substring-before(substring-after(" + esr9 + "/@coding_line,'+ '),'>')"));
            // Blanks are taken out for the same reason as with the QR reference.
            EXPECT_EQ(Utf8(b.str()), XPathPeer(file, "translate(" + esr9 + "/@reference_number,' ','')"));
            EXPECT_EQ(Utf8(c.str()), XPathString(file, esr9 + "/@participant_number"));
        }
        // Whichever of the two slips the branch above has read. The bank check is the same for
        // both.
        const std::string slip = PeerCount(file, qr) == 1 ? qr : esr9;
        // The bank is optional on a slip. If the file has none, the getter must hand out a null
        // pointer and not an empty address.
        if (PeerCount(file, slip + "/" + E("bank")) == 1) {
            ASSERT_TRUE(bank);
            Bstr company, department, sub;
            bank->GetCompany(company.put(), department.put(), sub.put(), &s);
            // The descendant step "//" is needed because the name stands inside the company
            // element and not directly under the bank.
            EXPECT_EQ(Utf8(company.str()), XPathString(file, slip + "/" + E("bank") + "//" + E("companyname")));
        } else {
            EXPECT_FALSE(bank);
        }
        // "P25D" gives "25". Without the attribute the string is empty, and a period of 30 days is
        // expected.
        const std::string days =
            XPathString(file, "substring-before(substring-after(" + tiers + "/@payment_period,'P'),'D')");
        EXPECT_EQ(period, days.empty() ? 30 : std::stol(days));
    }

    // services: both walks together hand out every service element once
    const std::string services = body + "/" + E("treatment") + "/following-sibling::" + E("services") + "/*";
    // Selects which elements the Ex walk is responsible for. The plain walk has to return all the
    // others, whatever their names are.
    const std::string exName = version == 450 ? "service_ex" : "record_tarmed";
    const std::vector<ServiceKey> ex = WalkServicesEx(r);
    const std::vector<ServiceKey> other = WalkServices(r);
    // Catches a service that both walks return or that neither does. The two comparisons below
    // then show which list is wrong.
    EXPECT_EQ(static_cast<long>(ex.size() + other.size()), PeerCount(file, services));
    {
        SCOPED_TRACE("GetFirstServiceEx");
        ExpectSameServices(ex, PeerServices(file, services + "[local-name()='" + exName + "']"));
    }
    {
        SCOPED_TRACE("GetFirstService");
        ExpectSameServices(other, PeerServices(file, services + "[local-name()!='" + exName + "']"));
    }
}

// ------------------------------------------------------------------ fixture

class LoadXmlResultTest : public rechnova::test::LoadXmlFixture {
protected:
    // Before any test sets its own TMPDIR: the keys live in a folder of the suite.
    static void SetUpTestSuite() { TestKeys::Get(); }

    using Loaded = rechnova::test::LoadOutcome;
    Loaded Load(const std::string& file) { return LoadFile(file); }

    // Full path of a file in the suite's key folder, for example "sender.p12" for signing or
    // "A.der" as the recipient certificate.
    static std::string Key(const std::string& name) { return TestKeys::Get().Path(name); }

    // Adds a check that the address was created. Only an EXPECT is possible in a function with a
    // return value, so after a failure the setters still receive the null pointer.
    ComPtr<IAddress> Person(CGeneralInvoiceRequest& r, const wchar_t* family, const wchar_t* given) {
        ComPtr<IAddress> a = rechnova::test::Person(r, family, given, false);
        EXPECT_TRUE(a);
        return a;
    }

    // A physician's invoice (tiers garant, KVG, ESR slip) with three services
    // of two VAT rates, signed with the sender's key and encrypted for recipient A.
    void BuildSecuredInvoice() {
        // This is the request the manager itself owns, so a later GetXml writes exactly what is
        // filled in here.
        CGeneralInvoiceRequest& r = *m_manager->GetRequest();
        VARIANT_BOOL ok;
        ASSERT_EQ(S_OK, r.Initialize(enGerman, &ok));
        ASSERT_EQ(S_OK, r.SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), enNo, enNo, Arg(nullptr),
                                     &ok));
        ASSERT_EQ(S_OK, r.SetProcessing(enNo, enNo, Arg(nullptr), &ok));
        // The PKCS#12 file and its password give the signing key, and the certificate A.der the
        // encryption key. Both are always set, so the attributes passed to GetXml alone decide
        // whether the output is encrypted.
        ASSERT_EQ(S_OK, r.SetTransport(Arg(kGln), Arg(Wide(Key("sender.p12"))), Arg(kTestKeyPassword), Arg(nullptr),
                                       Arg(kGlnInsurance), Arg(Wide(Key("A.der"))), &ok))
            << Utf8(AbortText(&r));
        ASSERT_EQ(S_OK, r.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok));
        // Dates are counted in days, so the invoice is dated five days after the treatment began,
        // and the treatment set below ends after two.
        ASSERT_EQ(S_OK, r.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok));
        // The VAT number is needed for the test: without one the balance is expected to show no
        // VAT, and the signed test wants an amount above 0.
        ASSERT_EQ(S_OK, r.SetTiers(enTiersGarant, Arg(L"CHE-123.456.788"), 0.0, &ok)) << Utf8(AbortText(&r));
        // One address object serves as both biller and provider, which have the same GLN and ZSR
        // here.
        ComPtr<IAddress> doctor = Person(r, L"Muster", L"Hans");
        ASSERT_EQ(S_OK, r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                    doctor.get(), &ok));
        ASSERT_EQ(S_OK, r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                      doctor.get(), &ok));
        ComPtr<IAddress> patient = Person(r, L"Beispiel", L"Anna");
        ASSERT_EQ(S_OK, r.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok));
        // The account 010001628 is what GetEsr later has to match in the coding line: "+
        // 010001628>" gives "010001628". Bank and creditor are left out.
        ASSERT_EQ(S_OK, r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009017"),
                                 Arg(L"01-162-8"), nullptr, nullptr, 30, &ok));
        ASSERT_EQ(S_OK, r.SetLaw(enKVG, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok));
        ASSERT_EQ(S_OK, r.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH,
                                       enAmbulatory, enDisease, 0.0, &ok));
        ASSERT_EQ(S_OK, r.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok));
        // Quantity times unit gives 51.00, 40.00 and 6.65, together 97.65.
        // SignedOutputLoadsEncryptedOutputIsRefused repeats this sum and the number of services,
        // so change both together.
        const struct {
            const wchar_t* code;
            double quantity;
            double unit;
            double vatRate;
        } services[] = {{L"A1", 2.0, 25.5, 0.0}, {L"A2", 1.0, 40.0, 8.1}, {L"B7", 0.5, 13.3, 8.1}};
        for (const auto& s : services) {
            LONG id = -1;
            ASSERT_EQ(S_OK, r.AddService(Arg(L"999"), Arg(s.code), Arg(nullptr), s.quantity, 1, kTreatmentBegin, 0.0,
                                         Arg(kGln), Arg(kGln), Arg(L"Leistung"), s.unit, 1.0, 1.0, 0.0, s.vatRate,
                                         enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok))
                << Utf8(AbortText(&r));
        }
    }

    // GetXML with the attributes; the written file, empty on failure.
    std::string GetXml(LONG attributes) {
        // The validation result starts at -1, so the 0 expected below must have been written by
        // GetXML.
        Bstr file, schema;
        LONG validation = -1, timestamp = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            m_manager->GetXML(attributes, file.put(), &validation, &timestamp, schema.put(), nullptr, &ok);
        // The cast picks the interface whose abort text is wanted, here that of the manager and
        // not of the request.
        EXPECT_EQ(hr, S_OK) << Utf8(AbortText(static_cast<IRechnova*>(m_manager.get())));
        EXPECT_EQ(validation, 0);
        // Callers must test for the empty string before using the name. The failure is already
        // recorded, but an EXPECT does not stop them.
        return hr == S_OK ? Utf8(file.str()) : std::string();
    }
};

// ------------------------------------------------------------------ samples

TEST_F(LoadXmlResultTest, EveryValidSampleReadsBackThroughTheResultObject) {
    size_t valid = 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSamples))
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    // A directory iterator has no defined order. Sorting makes each run load the files in the same
    // sequence, so failures can be compared between runs.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        const std::string file = path.string();
        SCOPED_TRACE(path.filename().string());
        const long version = PeerVersion(file);
        if (!PeerValid(file, version)) continue;  // the refused files belong to loadxml_test
        ++valid;
        const Loaded loaded = Load(file);
        ASSERT_EQ(loaded.hr, S_OK) << Utf8(loaded.abort);
        EXPECT_EQ(loaded.status, VARIANT_TRUE);
        // The manager must report the same schema the file names in its schema location, for
        // example "generalInvoiceRequest_440.xsd" for 440.
        EXPECT_EQ(Utf8(loaded.schema), "generalInvoiceRequest_" + std::to_string(version) + ".xsd");
        // Checked with ASSERT because both pointers are dereferenced in the next call.
        ASSERT_TRUE(loaded.request);
        ASSERT_TRUE(loaded.result);
        // A fatal failure inside the helper leaves only the helper. The loop goes on, so one run
        // shows the problems of all the samples that load.
        ExpectResultAsPeerReads(loaded.result.get(), loaded.request.get(), file, version);
    }
    // 4.50, six 4.40 and two 4.30 files; a folder without them tests nothing.
    EXPECT_GE(valid, 8u);
}

// The slip type as the file gives it, or the schema's default when "type" is absent.
TEST_F(LoadXmlResultTest, SlipTypeOfTheFileOrTheSchemaDefault) {
    // The cases below hold references to these two strings, so they must live as long as the
    // table.
    const std::string qr = rechnova::test::ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    const std::string esr9 = rechnova::test::ReadFileText(kSamples + "elexis_440_tg_mvg_esr9.xml");
    // Each case replaces the first occurrence of "from" by "to". Where both are equal the sample
    // stays as it is, but the search still proves that the expected text is there.
    const struct {
        const char* name;
        const std::string& sample;
        long version;
        const char* from;
        const char* to;
        EsrType expected;
    } cases[] = {
        {"QR without type", qr, 450, "<invoice:esrQR ", "<invoice:esrQR ", enEsrQR},
        {"QR plus", qr, 450, "<invoice:esrQR ", "<invoice:esrQR type=\"esrQRplus\" ", enEsrQRplus},
        {"esr9 16or27", esr9, 440, " type=\"16or27\"", " type=\"16or27\"", en9to16or27},
        {"esr9 without type", esr9, 440, " type=\"16or27\"", "", en9to16or27},
        {"esr9 16or27plus", esr9, 440, " type=\"16or27\"", " type=\"16or27plus\"", en9to16or27plus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.sample;
        const size_t at = text.find(c.from);
        // If a sample is edited and no longer contains the text, the test stops here instead of
        // quietly testing an unchanged file.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string(c.from).size(), c.to);
        // Every case overwrites the same file, so it must be written, validated and loaded before
        // the next one starts.
        const std::string file = Root() + "/slip.xml";
        rechnova::test::WriteFileText(file, text);
        ASSERT_TRUE(PeerValid(file, c.version)) << "the variant must stay valid";
        const Loaded loaded = Load(file);
        ASSERT_EQ(loaded.hr, S_OK) << Utf8(loaded.abort);
        EsrType type = static_cast<EsrType>(-1);
        VARIANT_BOOL s = VARIANT_FALSE;
        EXPECT_EQ(loaded.result->GetEsrType(&type, &s), S_OK);
        EXPECT_EQ(type, c.expected);
        // The slip getter of the kind answers with the same type.
        Bstr a, b, n;
        ComPtr<IAddress> bank, creditor;
        LONG period = 0;
        // Reset, because the variable still holds the right answer from GetEsrType and would hide
        // a slip getter that does not write the type.
        type = static_cast<EsrType>(-1);
        // In this table the version also tells the kind of slip: the 450 cases are QR slips, the
        // 440 cases esr9.
        const HRESULT hr =
            c.version == 450
                ? loaded.result->GetEsrQR(&type, a.put(), b.put(), n.put(), bank.put(), creditor.put(), &period, &s)
                : loaded.result->GetEsr(&type, a.put(), b.put(), n.put(), bank.put(), creditor.put(), &period, &s);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(type, c.expected);
    }
}

// ------------------------------------------------------------------ our own secured output

TEST_F(LoadXmlResultTest, SignedOutputLoadsEncryptedOutputIsRefused) {
    ASSERT_TRUE(TestKeys::Get().ok()) << TestKeys::Get().error();
    BuildSecuredInvoice();
    // An ASSERT inside BuildSecuredInvoice returns only from that function. Without this line the
    // test would go on with a half-filled invoice.
    if (HasFatalFailure()) return;
    // The same request is written twice, once with encryption switched off and once with no
    // attribute set, which signs and encrypts.
    const std::string signedFile = GetXml(enGenerateXMLWithoutEncryption);
    const std::string encryptedFile = GetXml(0);
    ASSERT_FALSE(signedFile.empty());
    ASSERT_FALSE(encryptedFile.empty());
    // What the peers say the two files are.
    ASSERT_TRUE(PeerValid(signedFile, 450));
    // Both files are inspected only after both were written. If the second output had replaced the
    // first, the signed one would now contain EncryptedData and fail here.
    ASSERT_EQ(PeerCount(signedFile, "//" + E("Signature")), 1);
    ASSERT_EQ(PeerCount(signedFile, "//" + E("EncryptedData")), 0);
    ASSERT_EQ(PeerCount(encryptedFile, "//" + E("EncryptedData")), 1);
    // Encryption must replace the body, not add a copy: no body element may remain readable in the
    // file.
    ASSERT_EQ(PeerCount(encryptedFile, "//" + E("body")), 0);

    // signed only: loads, and reads back as the file says
    {
        SCOPED_TRACE("signed");
        const Loaded loaded = Load(signedFile);
        ASSERT_EQ(loaded.hr, S_OK) << Utf8(loaded.abort);
        EXPECT_EQ(loaded.status, VARIANT_TRUE);
        ASSERT_TRUE(loaded.result);
        ExpectResultAsPeerReads(loaded.result.get(), loaded.request.get(), signedFile, 450);
        // what was written, not only what the file says
        double amount = 0, obligatory, prepaid, reminder, due, vat = 0;
        VARIANT_BOOL s;
        ASSERT_EQ(loaded.result->GetBalance(&amount, &obligatory, &prepaid, &reminder, &due, &vat, &s), S_OK);
        // 51.00 + 40.00 + 6.65 = 97.65, with half a cent of tolerance for the rounding of the
        // total.
        EXPECT_NEAR(amount, 2 * 25.5 + 40.0 + 0.5 * 13.3, 0.005);
        // Two of the three services carry a rate of 8.1, so the VAT cannot be 0 when the VAT
        // number and the rates survive the round trip.
        EXPECT_GT(vat, 0.0);
        // All three come from AddService, so the plain walk returns them and the Ex walk stays
        // empty.
        EXPECT_EQ(WalkServices(loaded.result.get()).size(), 3u);
    }
    // signed and encrypted: refused, nothing handed out
    {
        SCOPED_TRACE("encrypted");
        const Loaded loaded = Load(encryptedFile);
        // The HRESULT is the error number plus an offset of 513, so 1021 here. The text below is
        // looked up with the plain 508.
        EXPECT_EQ(loaded.hr, 508 + 513);
        EXPECT_EQ(loaded.status, VARIANT_FALSE);
        EXPECT_FALSE(loaded.request);
        EXPECT_FALSE(loaded.result);
        const wchar_t* inserts[3] = {nullptr, nullptr, nullptr};
        // A named variable, because the insert keeps only a pointer into the string. It has to
        // live until LoadErrorText has run.
        const std::wstring path = Wide(encryptedFile);
        inserts[0] = path.c_str();
        EXPECT_EQ(loaded.abort, CInvoiceBase::LoadErrorText(1, 508, inserts).str());
        // The refusal must leave the manager's own request alone: it must not be marked as loaded
        // from a file.
        EXPECT_FALSE(m_manager->GetRequest()->bLoadedFromXML);
    }
}

TEST_F(LoadXmlResultTest, XsdInfoOfSignedAndEncryptedOutput) {
    ASSERT_TRUE(TestKeys::Get().ok()) << TestKeys::Get().error();
    BuildSecuredInvoice();
    if (HasFatalFailure()) return;
    // The same invoice in both forms. What the handler reports should differ only in the encrypted
    // flag and the key name.
    const struct {
        const char* name;
        LONG attributes;
        bool encrypted;
    } cases[] = {
        {"signed", enGenerateXMLWithoutEncryption, false},
        {"signed and encrypted", 0, true},
    };
    const std::string keyName = OpenSslKeyName(Key("A.der"));
    // Guards the layout the comparison relies on: the CN is the last part of the issuer and
    // contains no comma. In "C=CH, CN=Test,serial=0A" the comma after the CN is at 13 and
    // "serial=" starts at 14.
    ASSERT_EQ(keyName.find("serial="), keyName.find(',', keyName.rfind("CN=")) + 1) << keyName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = GetXml(c.attributes);
        ASSERT_FALSE(file.empty());
        xmlHandler handler(m_manager, m_manager->GetWorkingDir(), m_manager->GetInvoiceBase());
        // A fresh object for each case, so nothing from the signed file can show up in the result
        // for the encrypted one.
        xmlHandler::XSDInfo info;
        ASSERT_EQ(handler.GetXSDInfo(file, info), 0) << Utf8(AbortText(static_cast<IRechnova*>(m_manager.get())));
        EXPECT_EQ(info.version, 450);
        EXPECT_EQ(Utf8(info.schemaFile), "generalInvoiceRequest_450.xsd");
        // The reported schema name has to occur in the file's own schema location and not just
        // equal the expected constant.
        EXPECT_NE(XPathString(file, "/*/@*[local-name()='schemaLocation']").find(Utf8(info.schemaFile)),
                  std::string::npos);
        const std::string transport = "/" + E("request") + "/" + E("processing") + "/" + E("transport");
        EXPECT_EQ(Utf8(info.sender), XPathString(file, transport + "/@from"));
        EXPECT_EQ(Utf8(info.recipient), XPathString(file, transport + "/@to"));
        // The comparison with the file alone would also pass if both sides were empty. The
        // constants tie the values to what BuildSecuredInvoice has set.
        EXPECT_EQ(info.sender, kGln);
        EXPECT_EQ(info.recipient, kGlnInsurance);
        EXPECT_EQ(info.encrypted, c.encrypted);
        // Without encryption the key name must be empty. With it, it must match what openssl reads
        // from the certificate, independently of the file.
        EXPECT_EQ(Utf8(info.keyName), c.encrypted ? keyName : std::string());
        if (c.encrypted) {
            // The second source for the name is the file itself, so openssl, the written XML and
            // the handler all have to agree.
            EXPECT_EQ(Utf8(info.keyName), XPathString(file, "//" + E("EncryptedKey") + "//" + E("KeyName")));
        }
        // Expected in both cases: the signature stays visible in the encrypted file, as the count
        // below confirms with xmllint.
        EXPECT_TRUE(info.isSigned);
        EXPECT_EQ(PeerCount(file, "//" + E("Signature")), 1);
        EXPECT_TRUE(info.prefixed);
    }
}

}  // namespace
