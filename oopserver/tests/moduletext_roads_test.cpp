// The engine's refusals in the module language, in process and over REST: a file the scan does not
// read as a request (501), an amount beyond the maximum (649) and an unknown print form (301, HRESULT
// 814) each give their whole text in German, French or Italian from the message table, with no word
// of another language, ending with the remedy the docs give; file names and values stay as they are.
#include <rechnova/Rechnova450.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include "coretest.h"
#include "restpeer.h"
#include "textwords.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace rechnova;
using rechnova::test::Arg;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

constexpr const char* kGln = "7634567890111";
const std::string kDeclarations =
    " xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
const std::string kLocation = " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice ";
const std::string kTransport = "<invoice:transport from=\"7601000000016\" to=\"7601000000023\"/>";

// A call that is refused: what the engine is asked, and the file it reads (for a load).
enum class Call { kLoad, kAddService, kPrint };
struct Case {
    const char* name;
    Call call;
    std::string file;  // the file's text for a load
    long code;
};
const Case kCases[] = {
    {"an empty file", Call::kLoad, "", 501 + 513},
    {"no schema location", Call::kLoad,
     "<?xml version=\"1.0\"?><invoice:request" + kDeclarations + ">" + kTransport + "</invoice:request>", 501 + 513},
    {"no transport", Call::kLoad,
     "<?xml version=\"1.0\"?><invoice:request" + kDeclarations + kLocation +
         "generalInvoiceRequest_450.xsd\"><invoice:payload/></invoice:request>",
     501 + 513},
    {"two locations", Call::kLoad,
     "<?xml version=\"1.0\"?><invoice:request" + kDeclarations + kLocation +
         "a_450.xsd http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_450.xsd\">" + kTransport +
         "</invoice:request>",
     501 + 513},
    {"an amount beyond the maximum", Call::kAddService, "", 136 + 513},
    {"an unknown print form", Call::kPrint, "", 301 + 513},
};

// Per language, what each case's text holds (in the order of kCases): the part the message table
// gives, its remedy included.
struct Language {
    LanguageType language;
    const char* holds[std::size(kCases)];
};
const Language kLanguages[] = {
    {enGerman,
     {" ist leer)!",
      " wird nicht als generalInvoiceRequest-XML-Datei gelesen (in den ersten 229 Bytes nicht gefunden: das Attribut "
      "xsi:schemaLocation des Namensraums 'http://www.w3.org/2001/XMLSchema-instance' im Start-Tag <invoice:request>; "
      "ergänzen Sie xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_450.xsd\", "
      "_440 oder _430 ebenso))!",
      "Bytes nicht gefunden: das Start-Tag ':transport' oder '<transport'; eine Rechnung nennt Absender und Empfänger "
      "in <invoice:transport from=\"…\" to=\"…\">))!",
      " wird nicht als generalInvoiceRequest-XML-Datei gelesen (xsi:schemaLocation des Wurzelelements ordnet dem "
      "Namensraum 'http://www.forum-datenaustausch.ch/invoice' mehrere Orte zu: 'a_450.xsd', "
      "'generalInvoiceRequest_450.xsd'; nennen Sie nur einen))!",
      "kann nicht gespeichert werden! Teilen Sie die Zeile oder die Rechnung auf.",
      "konnte nicht dekodiert/validiert werden - der Druck/Vorschau wurde abgebrochen! Gültige Namen: summary, detail, "
      "feesummary oder feedetail, allein oder mit 4debitor, 4patient, 4hc oder 4guarantor, etwa summary4debitor."}},
    {enFrench,
     {" est vide)!",
      " n'est pas lu comme fichier XML generalInvoiceRequest (introuvable dans les 229 premiers octets: l'attribut "
      "xsi:schemaLocation de l'espace de noms 'http://www.w3.org/2001/XMLSchema-instance' dans la balise de début "
      "<invoice:request>; ajoutez xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice "
      "generalInvoiceRequest_450.xsd\", _440 ou _430 de même))!",
      "premiers octets: la balise de début ':transport' ou '<transport'; une facture indique l'expéditeur et le "
      "destinataire dans <invoice:transport from=\"…\" to=\"…\">))!",
      " n'est pas lu comme fichier XML generalInvoiceRequest (xsi:schemaLocation de l'élément racine associe plusieurs "
      "emplacements à l'espace de noms 'http://www.forum-datenaustausch.ch/invoice': 'a_450.xsd', "
      "'generalInvoiceRequest_450.xsd'; n'en indiquez qu'un))!",
      "ne peut pas être enregistré! Divisez la ligne ou la facture.",
      "l'impression/aperçu a été interrompu! Noms valides: summary, detail, feesummary ou feedetail, seul ou avec "
      "4debitor, 4patient, 4hc ou 4guarantor, par exemple summary4debitor."}},
    {enItalian,
     {" è vuoto)!",
      " non viene letto come file XML generalInvoiceRequest (non trovato nei primi 229 byte: l'attributo "
      "xsi:schemaLocation dello spazio dei nomi 'http://www.w3.org/2001/XMLSchema-instance' nel tag di apertura "
      "<invoice:request>; aggiungete xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice "
      "generalInvoiceRequest_450.xsd\", _440 o _430 allo stesso modo))!",
      "byte: il tag di apertura ':transport' o '<transport'; una fattura indica mittente e destinatario in "
      "<invoice:transport from=\"…\" to=\"…\">))!",
      " non viene letto come file XML generalInvoiceRequest (xsi:schemaLocation dell'elemento radice associa più "
      "indirizzi allo spazio dei nomi 'http://www.forum-datenaustausch.ch/invoice': 'a_450.xsd', "
      "'generalInvoiceRequest_450.xsd'; indicatene uno solo))!",
      "non può essere registrato! Dividete la riga o la fattura.",
      "la stampa/anteprima è stata interrotta! Nomi validi: summary, detail, feesummary o feedetail, da solo o con "
      "4debitor, 4patient, 4hc o 4guarantor, per esempio summary4debitor."}},
};

// Words of the texts these refusals gave in English, and words only one of the three languages
// has; none may stand in a text of another language.
const std::set<std::string> kEnglishWords = {"not", "found", "first", "bytes", "add", "alike", "attribute",
                                             "namespace", "root", "start", "pairs", "with", "locations",
                                             "location", "one", "the", "of", "for", "is", "empty", "names", "sender",
                                             "recipient", "transport's", "read", "as", "file's", "name"};
const std::set<std::string> kGermanWords = {"ist", "nicht", "gefunden", "ersten", "wird", "als", "gelesen", "leer",
                                            "Sie", "Attribut", "Namensraums", "Wurzelelements", "Teilen", "Zeile",
                                            "oder", "Rechnung", "Namen", "allein", "etwa", "Das", "konnte", "werden"};
const std::set<std::string> kFrenchWords = {"est", "pas", "premiers", "octets", "introuvable", "ligne", "facture",
                                            "Noms", "seul", "avec", "exemple", "ou", "Le", "n", "balise", "vide"};
const std::set<std::string> kItalianWords = {"non", "è", "primi", "trovato", "riga", "fattura", "Nomi", "validi",
                                             "solo", "esempio", "Il", "viene", "letto", "vuoto", "stampa"};

struct Answer {
    long code = 0;
    std::string text;
};

class ModuleTextRoads : public test::CoreTest {
protected:
    void SetUp() override {
        test::CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(test::RegisterRenderer());
    }
    void TearDown() override {
        m_rest.reset();
        test::CoreTest::TearDown();
    }

    std::string Sample() const { return RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml"; }

    Answer InProcess(const Case& c, LanguageType language, const std::string& file) {
        Answer a;
        ComPtr<IRechnova> manager = CreateManager();
        if (!manager) return a;
        EXPECT_EQ(manager->put_ModuleLanguage(language), S_OK);
        VARIANT_BOOL status = VARIANT_TRUE;
        if (c.call == Call::kAddService) {
            ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
            if (!request) return a;
            LONG id = 0;
            a.code = request->AddService(Arg(L"312"), Arg(L"A1"), Arg(L""), 1, 1, 45352, 0, Arg(test::W(kGln)),
                                         Arg(test::W(kGln)), Arg(L"Leistung"), 1e13, 1, 1, 0, 0, enObligationAutomatic,
                                         Arg(L""), Arg(L""), enNo, 0, &id, &status);
            a.text = test::U(AbortText(request.get()));
            return a;
        }
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        const std::string input = c.call == Call::kLoad ? file : Sample();
        a.code = manager->LoadXML(Arg(test::W(input)), schema.put(), request.put(), result.put(), &status);
        if (c.call == Call::kPrint) {
            EXPECT_EQ(a.code, S_OK) << test::U(AbortText(manager.get()));
            LONG ts = 0;
            a.code = manager->Print(Arg(L"summary4nobody"), 0, enNo, enYes, enNo, Arg(L""), &ts, nullptr, &status);
        }
        a.text = test::U(AbortText(manager.get()));
        return a;
    }

    Answer OverRest(const Case& c, LanguageType language, const std::string& file) {
        if (!m_rest) {
            m_rest = std::make_unique<test::RestPeer>();
            if (!m_rest->Start(DataDir(), WorkDir(), Root() + "/restserver.txt")) return {};
        }
        const std::string body = Root() + "/call.json";
        auto call = [&](const std::string& method, const std::string& path, const std::string& json) {
            test::WriteFileText(body, json);
            return m_rest->Call(method, path, "application/json", body);
        };
        auto member = [&](const std::string& reply, const std::string& key) {
            test::WriteFileText(Root() + "/reply.json", reply);
            std::string value = Shell("jq -j ." + key + " " + ShellQuote(Root() + "/reply.json")).output;
            return value == "null" ? std::string() : value;
        };
        const std::string m = member(m_rest->Call("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova");
        call("PUT", "/IRechnova/PutModuleLanguage",
             "{\"pIRechnova\":" + m + ",\"eLanguage\":" + std::to_string(int(language)) + "}");
        std::string reply;
        if (c.call == Call::kAddService) {
            const std::string r = member(m_rest->Call("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m),
                                         "pIGeneralInvoiceRequest");
            reply = call("POST", "/IGeneralInvoiceRequest/AddService",
                         "{\"pIGeneralInvoiceRequest\":" + r +
                             ",\"bstrTariffType\":\"312\",\"bstrCode\":\"A1\",\"bstrReferenceCode\":\"\","
                             "\"dQuantity\":1,\"lSessionNumber\":1,\"dDateBegin\":\"2024-03-01\",\"dDateEnd\":\"\","
                             "\"bstrProviderEAN\":\"" + kGln + "\",\"bstrResponsibleEAN\":\"" + kGln +
                             "\",\"bstrText\":\"Leistung\",\"dUnit\":1e13,\"dUnitFactor\":1,\"dExternalFactor\":1,"
                             "\"dAmount\":0,\"dVatRate\":0,\"eIsObligatory\":0,\"bstrRemark\":\"\","
                             "\"bstrSectionCode\":\"\",\"eIgnoreValidate\":0,\"lServiceAttributes\":0}");
        } else {
            const std::string input = c.call == Call::kLoad ? file : Sample();
            const std::string name = input.substr(input.rfind('/') + 1);
            reply = m_rest->Call("POST", "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=" + name,
                                 "application/octet-stream", input);
            if (c.call == Call::kPrint) {
                EXPECT_EQ(member(reply, "pbStatus"), "true") << reply;
                reply = call("POST", "/IRechnova/Print",
                             "{\"pIRechnova\":" + m + ",\"bstrPrintTemplate\":\"summary4nobody\","
                             "\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                             "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
            }
        }
        Answer a;
        a.code = std::atol(member(reply, "abortCode").c_str());
        a.text = member(reply, "pbstrAbort");
        if (a.code == 0) a.text = reply;  // a reply the test did not expect
        call("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + m + "}");
        return a;
    }

    std::unique_ptr<test::RestPeer> m_rest;
};

TEST_F(ModuleTextRoads, RefusalsAreWhollyInTheModuleLanguageWithTheirRemedy) {
    const struct {
        const char* name;
        std::function<Answer(const Case&, LanguageType, const std::string&)> call;
    } roads[] = {
        {"in process", [this](const Case& c, LanguageType l, const std::string& f) { return InProcess(c, l, f); }},
        {"REST", [this](const Case& c, LanguageType l, const std::string& f) { return OverRest(c, l, f); }},
    };
    for (size_t k = 0; k < std::size(kCases); ++k) {
        const Case& c = kCases[k];
        SCOPED_TRACE(c.name);
        const std::string file = Root() + "/refused-" + std::to_string(k) + ".xml";
        if (c.call == Call::kLoad) test::WriteFileText(file, c.file);
        for (const Language& l : kLanguages) {
            SCOPED_TRACE(int(l.language));
            std::set<std::string> foreign = kEnglishWords;
            if (l.language != enGerman) foreign.insert(kGermanWords.begin(), kGermanWords.end());
            if (l.language != enFrench) foreign.insert(kFrenchWords.begin(), kFrenchWords.end());
            if (l.language != enItalian) foreign.insert(kItalianWords.begin(), kItalianWords.end());
            for (const auto& road : roads) {
                SCOPED_TRACE(road.name);
                const Answer a = road.call(c, l.language, file);
                EXPECT_EQ(a.code, c.code) << a.text;
                EXPECT_NE(a.text.find(l.holds[k]), std::string::npos) << a.text;
                for (const std::string& word : test::TextWords(a.text, {file}))
                    EXPECT_EQ(foreign.count(word), 0u) << word << " in " << a.text;
            }
        }
    }
}

}  // namespace
