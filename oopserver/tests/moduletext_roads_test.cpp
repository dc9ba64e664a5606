// The engine's refusals in the module language, in process and over REST: a file the scan does not
// read as a request (501), an amount beyond the maximum (649) and an unknown print form (301, HRESULT
// 814) each give their whole text in German, French or Italian from the message table, with no word
// of another language, ending with the remedy the docs give; file names and values stay as they are.
// So do a print's output refusals (815), an unregistered report renderer (6) and the reasons of a
// key or certificate that cannot sign or encrypt (10048, 10010), whose signing library's own text
// stays as it is, and the report renderer's own refusals of a form, of a logo and of a PDF it cannot
// write: these also out of process, and in the language of each print where the manager's module
// language changes between two prints.
#include <rechnova/Rechnova450.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include "coretest.h"
#include "restpeer.h"
#include "testkeys.h"
#include "textwords.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace rechnova;
using rechnova::test::Arg;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

constexpr const char* kGln = "7634567890111";
// Starts with a space because it is appended straight to '<invoice:request'. Its length counts:
// the texts of the case without a schema location name the first 229 bytes, which is that whole
// file: 21 for the XML declaration, 16 for '<invoice:request', 113 from here, 1 for '>', 60 for
// the transport and 18 for the end tag.
const std::string kDeclarations =
    " xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
// Left open: it ends after the namespace and a space, and the case adds the location, the closing
// quote and the '>'. The case with two locations adds a second pair of namespace and location
// inside the same quotes.
const std::string kLocation = " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice ";
const std::string kTransport = "<invoice:transport from=\"7601000000016\" to=\"7601000000023\"/>";

// A call that is refused: what the engine is asked, and the file it reads (for a load).
enum class Call { kLoad, kAddService, kPrint };
struct Case {
    const char* name;
    Call call;
    std::string file;  // the file's text for a load
    // The status as the client gets it, 513 above the message number: 501 + 513 = 1014 for a file
    // not read as a request, 136 + 513 = 649 for the amount, 301 + 513 = 814 for the print form.
    long code;
};
// The order matters: the texts in kLanguages are matched to these rows by position alone.
// Inserting a row means inserting its text at the same place in each language.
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
    // Sized from kCases, so too many texts do not compile. Too few do: the rest are null pointers,
    // and a std::string must not be made from one of them, as the test does with each text.
    const char* holds[std::size(kCases)];
};
// The texts are pieces to be searched for, not whole messages. They leave out what varies, such as
// the file's path before ' ist leer)!', and the piece for the missing transport starts after the
// byte count. The count of 229 in the second piece is fixed, since that file's text is fixed.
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
// A set lookup compares a word as it is written, capitals included. That is how the English
// 'bytes' and 'start' can be forbidden while the German texts say 'Bytes' and 'Start-Tag'.
const std::set<std::string> kGermanWords = {"ist", "nicht", "gefunden", "ersten", "wird", "als", "gelesen", "leer",
                                            "Sie", "Attribut", "Namensraums", "Wurzelelements", "Teilen", "Zeile",
                                            "oder", "Rechnung", "Namen", "allein", "etwa", "Das", "konnte", "werden"};
// A word that two of the languages share must stay out of their lists: 'la' is in the French and
// the Italian texts alike, so it appears in neither.
const std::set<std::string> kFrenchWords = {"est", "pas", "premiers", "octets", "introuvable", "ligne", "facture",
                                            "Noms", "seul", "avec", "exemple", "ou", "Le", "n", "balise", "vide"};
const std::set<std::string> kItalianWords = {"non", "è", "primi", "trovato", "riga", "fattura", "Nomi", "validi",
                                             "solo", "esempio", "Il", "viene", "letto", "vuoto", "stampa"};

// Each row on each road in each language: the code, the text the message table gives (per
// language, in the order German, French, Italian) and no foreign word in the whole text; `quoted`
// holds what the text quotes of the file (its words are the file's, not the engine's).
struct TextRow {
    // The members are copies, so a row may be built from texts that exist only while the table is
    // written, as the load tests do with changed copies of the sample.
    Case c;
    std::string holds[3];
    std::string quoted;
};

using test::Answer;

// Runs one refusal in process and over REST and gives both back as the same Answer of code and
// text, so that one checking loop serves both. The fixture for the output refusals builds on it.
class ModuleTextRoads : public test::ModuleTextTest {
protected:
    void SetUp() override {
        test::ModuleTextTest::SetUp();
        // An ASSERT in the base SetUp only leaves that function, so the failure has to be looked
        // for before going on with a half-prepared fixture.
        if (HasFatalFailure()) return;
        // Registered before each test, so a test that ended with the renderer unregistered does
        // not spoil the next.
        ASSERT_TRUE(test::RegisterRenderer());
    }

    std::string Sample() const { return RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml"; }
    // The working folders as they are.
    std::string Folders() const {
        // One string for both folders, compared before and after a call. A folder that is not
        // there adds nothing, so the comparison also works when neither exists yet.
        std::string state;
        for (const std::string& folder : {WorkDir(), TmpDir()})
            if (std::filesystem::exists(folder)) state += test::Snapshot(folder);
        return state;
    }

    // The words of English and of each module language that mark a text as one of them.
    struct Words {
        // References to the word lists at namespace scope, so passing a Words copies no set. The
        // brace lists in the tests rely on the order English, German, French, Italian; all four
        // have the same type, and a swapped pair would compile.
        const std::set<std::string>& english;
        const std::set<std::string>& german;
        const std::set<std::string>& french;
        const std::set<std::string>& italian;
    };
    void ExpectWhollyInTheModuleLanguage(const std::vector<TextRow>& rows, const Words& words);

    // Makes a manager of its own for each call, so no language or loaded invoice carries over from
    // the call before.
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
            // The date 45352 counts days from 1899-12-30 and is 2024-03-01, the day the REST body
            // spells out; the 0 after it matches the empty end date there. The unit of 1e13 with
            // factors of 1 is what takes the amount past the maximum.
            a.code = request->AddService(Arg(L"312"), Arg(L"A1"), Arg(L""), 1, 1, 45352, 0, Arg(test::W(kGln)),
                                         Arg(test::W(kGln)), Arg(L"Leistung"), 1e13, 1, 1, 0, 0, enObligationAutomatic,
                                         Arg(L""), Arg(L""), enNo, 0, &id, &status);
            // Read from the request, the object that was called; the load and the print below are
            // calls of the manager and leave their text there.
            a.text = test::U(AbortText(request.get()));
            return a;
        }
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        // Only a load case reads the file written for it. A print case first needs an invoice that
        // loads, so it takes the sample.
        const std::string input = c.call == Call::kLoad ? file : Sample();
        // A refused load leaves the working folders as they were.
        const std::string before = c.call == Call::kLoad ? Folders() : std::string();
        // For a load case this is the call under test. For a print case it only prepares, which is
        // why its code is checked and then overwritten below.
        a.code = manager->LoadXML(Arg(test::W(input)), schema.put(), request.put(), result.put(), &status);
        // The print case loads an invoice successfully here, and what that leaves in the folders
        // is not part of this check.
        if (c.call == Call::kLoad) {
            EXPECT_EQ(Folders(), before);
        }
        // Had the load failed, its text would be taken for the print's; the check here tells the
        // two apart. 'summary' is a valid name and '4nobody' is none of the four endings the
        // remedy lists, so the whole name is refused.
        if (c.call == Call::kPrint) {
            EXPECT_EQ(a.code, S_OK) << test::U(AbortText(manager.get()));
            LONG ts = 0;
            a.code = manager->Print(Arg(L"summary4nobody"), 0, enNo, enYes, enNo, Arg(L""), &ts, nullptr, &status);
        }
        a.text = test::U(AbortText(manager.get()));
        return a;
    }

    // Asks the same three things as InProcess with the same values. m is the manager's handle on
    // the server, put into the path or body of the calls, and it is given back by RestDestruct at
    // the end.
    Answer OverRest(const Case& c, LanguageType language, const std::string& file) {
        const std::string m = RestManager(language);
        if (m.empty()) return {};
        std::string reply;
        if (c.call == Call::kAddService) {
            const std::string r = RestMember(m_rest->Call("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m),
                                         "pIGeneralInvoiceRequest");
            reply = RestCall("POST", "/IGeneralInvoiceRequest/AddService",
                         "{\"pIGeneralInvoiceRequest\":" + r +
                             ",\"bstrTariffType\":\"312\",\"bstrCode\":\"A1\",\"bstrReferenceCode\":\"\","
                             "\"dQuantity\":1,\"lSessionNumber\":1,\"dDateBegin\":\"2024-03-01\",\"dDateEnd\":\"\","
                             "\"bstrProviderEAN\":\"" + kGln + "\",\"bstrResponsibleEAN\":\"" + kGln +
                             "\",\"bstrText\":\"Leistung\",\"dUnit\":1e13,\"dUnitFactor\":1,\"dExternalFactor\":1,"
                             "\"dAmount\":0,\"dVatRate\":0,\"eIsObligatory\":0,\"bstrRemark\":\"\","
                             "\"bstrSectionCode\":\"\",\"eIgnoreValidate\":0,\"lServiceAttributes\":0}");
        } else {
            const std::string input = c.call == Call::kLoad ? file : Sample();
            // The client's file name alone goes into the query and the content into the body.
            // Without a slash, rfind gives npos, and npos + 1 is 0, so the whole name would be
            // taken.
            const std::string name = input.substr(input.rfind('/') + 1);
            reply = m_rest->Call("POST", "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=" + name,
                                 "application/octet-stream", input);
            // The reply to the load has to be a success here; then reply is replaced by that of
            // the print, so that the answer read below is that of the refused call.
            if (c.call == Call::kPrint) {
                EXPECT_EQ(RestMember(reply, "pbStatus"), "true") << reply;
                reply = RestCall("POST", "/IRechnova/Print",
                             "{\"pIRechnova\":" + m + ",\"bstrPrintTemplate\":\"summary4nobody\","
                             "\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                             "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
            }
        }
        const Answer a = RestAnswer(reply);
        RestDestruct(m);
        return a;
    }
};

// Three languages on two roads make 6 calls for a row. The checks are EXPECTs, so one wrong text
// does not hide the others, and the traces name the row, the language number and the road of a
// failure.
void ModuleTextRoads::ExpectWhollyInTheModuleLanguage(const std::vector<TextRow>& rows, const Words& words) {
    // Each road is a function of the same shape, so adding one here runs every row on it as well.
    // The lambdas capture this because the roads are members of the fixture.
    const struct {
        const char* name;
        std::function<Answer(const Case&, LanguageType, const std::string&)> call;
    } roads[] = {
        {"in process", [this](const Case& c, LanguageType l, const std::string& f) { return InProcess(c, l, f); }},
        {"REST", [this](const Case& c, LanguageType l, const std::string& f) { return OverRest(c, l, f); }},
    };
    // The index into this list is also the index into holds, so both have to keep German, French,
    // Italian.
    const LanguageType languages[] = {enGerman, enFrench, enItalian};
    for (size_t k = 0; k < rows.size(); ++k) {
        const TextRow& row = rows[k];
        SCOPED_TRACE(row.c.name);
        // Row 0 reads refused-0.xml, row 1 refused-1.xml. The path is made for every row, as it is
        // also handed to the word check, but the file is written for load cases only.
        const std::string file = Root() + "/refused-" + std::to_string(k) + ".xml";
        if (row.c.call == Call::kLoad) test::WriteFileText(file, row.c.file);
        for (size_t i = 0; i < std::size(languages); ++i) {
            const LanguageType language = languages[i];
            SCOPED_TRACE(int(language));
            // Builds what may not occur: English always, and the two languages that were not set.
            // For French that is the English, German and Italian words.
            std::set<std::string> foreign = words.english;
            if (language != enGerman) foreign.insert(words.german.begin(), words.german.end());
            if (language != enFrench) foreign.insert(words.french.begin(), words.french.end());
            if (language != enItalian) foreign.insert(words.italian.begin(), words.italian.end());
            for (const auto& road : roads) {
                SCOPED_TRACE(road.name);
                const Answer a = road.call(row.c, language, file);
                EXPECT_EQ(a.code, row.c.code) << a.text;
                EXPECT_NE(a.text.find(row.holds[i]), std::string::npos) << a.text;
                // The path and the quoted parts come from the caller or the file, so their words
                // are left out. What remains is looked up one by one, and the failing word is
                // printed with its text.
                for (const std::string& word : test::TextWords(a.text, {file, row.quoted}))
                    EXPECT_EQ(foreign.count(word), 0u) << word << " in " << a.text;
            }
        }
    }
}

// A print or GetXML that is refused for its output, its renderer or its keys.
struct OutputCase {
    const char* name;
    // The placeholder is needed because the folder is known only once a test runs, while the table
    // is filled at program start.
    std::string printTemplate;  // a print's template ({out}: the output folder); empty: GetXML
    // An empty string means no key at all: the test looks at the first character only, so this
    // must never be null.
    const char* pfx;            // the sender's key and the recipient's certificate (test keys)
    const wchar_t* password;
    const char* der;
    // The test removes the registration before such a row and puts it back after it, so that the
    // rows that follow find the renderer again.
    bool unregistered;  // the report renderer is not registered
    // False where the case rests on a path in the template, which the REST call does not send: its
    // print asks for a plain 'summary'.
    bool overRest;      // the refusal reaches REST
    // Some codes are a message number plus 513, as 302 + 513 = 815; the others, such as 6, 13, 63,
    // 10010 and 10048, are compared as they stand.
    long code;
    // May also hold {key} for the path of the key file. The test then looks for the pieces around
    // it, because that name differs between the roads.
    const char* holds[3];  // German, French, Italian ({out} as above)
    const char* logo = nullptr;  // a logo (SetLogo) in the output folder, for the print
};

// A name longer than a file system takes (255 bytes).
const std::string kTooLong(300, 'n');

// kTooLong has to be defined before this table: objects in one source file are initialised in the
// order they are written, and a row builds its template from it. A row with an empty template goes
// to GetXML with the keys named in it, the others go to Print. The three texts are German, French
// and Italian, the order of the language loop.
const OutputCase kOutputCases[] = {
    {"an output file that exists", "summary(PDF_NOPRINT={out}/exists.pdf;)", "", L"", "", false, false, 302 + 513,
     {"Die Ausgabedatei des Drucks konnte nicht geschrieben werden: die Datei [{out}/exists.pdf] besteht bereits - "
      "der Druck wurde abgebrochen!",
      "Le fichier de sortie de l'impression n'a pas pu être écrit: le fichier [{out}/exists.pdf] existe déjà - "
      "l'impression a été interrompue!",
      "Il file di uscita della stampa non ha potuto essere scritto: il file [{out}/exists.pdf] esiste già - la "
      "stampa è stata interrotta!"}},
    {"a relative output file", "summary(PDF_NOPRINT=rel/a.pdf;)", "", L"", "", false, false, 302 + 513,
     {"der Ordner von [rel/a.pdf] besteht nicht (der Pfad muss absolut sein, z. B. /home/user/rechnung.pdf) - der "
      "Druck wurde abgebrochen!",
      "le dossier de [rel/a.pdf] n'existe pas (le chemin doit être absolu, p. ex. /home/user/facture.pdf) - "
      "l'impression a été interrompue!",
      "la cartella di [rel/a.pdf] non esiste (il percorso deve essere assoluto, p. es. /home/user/fattura.pdf) - la "
      "stampa è stata interrotta!"}},
    {"a job without its file", "(PDF_NOPRINT={out}/a.pdf,;)", "", L"", "", false, false, 302 + 513,
     {"für den Druckauftrag 2 ist keine Datei genannt - der Druck", "aucun fichier n'est indiqué pour la tâche "
      "d'impression 2 - l'impression", "nessun file è indicato per il lavoro di stampa 2 - la stampa"}},
    {"an EMF name without extension", "(EMF_NOPRINT={out}/nodot;)", "", L"", "", false, false, 302 + 513,
     {"der EMF-Dateiname [{out}/nodot] hat keine Endung - der Druck",
      "le nom de fichier EMF [{out}/nodot] n'a pas d'extension - l'impression",
      "il nome del file EMF [{out}/nodot] non ha estensione - la stampa"}},
    {"an EMF page whose name is a folder", "summary(EMF_NOPRINT={out}/pages.emf;)", "", L"", "", false, false,
     302 + 513,
     {"[{out}/pages_1_1.emf] der Pfad ist ein Ordner; nennen Sie eine Datei - der Druck",
      "[{out}/pages_1_1.emf] le chemin est un dossier; indiquez un fichier - l'impression",
      "[{out}/pages_1_1.emf] il percorso è una cartella; indicate un file - la stampa"}},
    {"an unregistered report renderer", "summary(PDF_NOPRINT={out}/none.pdf;)", "", L"", "", true, true, 6,
     {"ReportViewProError02: [6]/[", "ReportViewProError02: [6]/[", "ReportViewProError02: [6]/["}},
    {"a wrong password", "", "sender.p12", L"Kennwort", "A.der", false, true, 10048,
     {"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert file "
      "[{key}]]: falsches Passwort: die PKCS#12-Datei öffnet sich mit dem angegebenen Passwort nicht",
      "Erreur de la XMLSecLibrary lors du processus de signature!\r\nErreur interne [48] - [Failed to load key from "
      "cert file [{key}]]: mot de passe erroné: le fichier PKCS#12 ne s'ouvre pas avec le mot de passe indiqué",
      "Errore della XMLSecLibrary durante il processo di firma!\r\nErrore interno [48] - [Failed to load key from "
      "cert file [{key}]]: password errata: il file PKCS#12 non si apre con la password indicata"}},
    {"a PEM certificate", "", "sender.p12", rechnova::test::kTestKeyPassword, "ca.pem", false, true, 10010,
     {"]]: PEM, erwartet wird DER (openssl x509 -in certificate.pem -outform DER -out certificate.der wandelt es um)",
      "]]: PEM, DER est attendu (openssl x509 -in certificate.pem -outform DER -out certificate.der le convertit)",
      "]]: PEM, è atteso DER (openssl x509 -in certificate.pem -outform DER -out certificate.der lo converte)"}},
    {"an expired certificate", "", "sender.p12", rechnova::test::kTestKeyPassword, "expired.der", false, true, 10010,
     {"Verschlüsslungs-Prozess!\r\nInterner Fehler [10] - [Failed to load key from cert file [{key}]]: das "
      "Zertifikat ist am 2024-02-01 abgelaufen; verlangen Sie vom Empfänger sein aktuelles Zertifikat",
      "chiffrement!\r\nErreur interne [10] - [Failed to load key from cert file [{key}]]: le certificat a expiré le "
      "2024-02-01; demandez au destinataire son certificat actuel",
      "cifratura!\r\nErrore interno [10] - [Failed to load key from cert file [{key}]]: il certificato è scaduto il "
      "2024-02-01; chiedete al destinatario il suo certificato attuale"}},
    // The report renderer's own refusals: a logo that is no picture, a PDF whose name the file
    // system refuses.
    {"a logo that is no picture", "summary(PDF_NOPRINT={out}/logo.pdf;)", "", L"", "", false, true, 63,
     {"[das Bild {out}/logo.png kann nicht gelesen werden: es ist weder PNG, BMP, SVG noch ein Pfadbild]",
      "[l'image {out}/logo.png ne peut pas être lue: ce n'est ni PNG, ni BMP, ni SVG, ni une image de tracé]",
      "[l'immagine {out}/logo.png non può essere letta: non è né PNG, né BMP, né SVG, né un'immagine di tracciato]"},
     "logo.png"},
    {"a PDF name too long", "summary(PDF_NOPRINT={out}/" + kTooLong + ".pdf;)", "", L"", "", false, false, 302 + 513,
     {".pdf] die Datei kann nicht geschrieben werden: der Pfad oder ein Name darin ist zu lang; wählen Sie einen "
      "kürzeren - der Druck wurde abgebrochen!",
      ".pdf] le fichier ne peut pas être écrit: le chemin ou l'un de ses noms est trop long; choisissez-en un plus "
      "court - l'impression a été interrompue!",
      ".pdf] il file non può essere scritto: il percorso o un nome in esso è troppo lungo; sceglietene uno più breve "
      "- la stampa è stata interrotta!"}},
    // A logo whose PNG data ends after its header.
    {"a logo that is a damaged PNG", "summary(PDF_NOPRINT={out}/cut.pdf;)", "", L"", "", false, true, 63,
     {"[das Bild {out}/cut.png kann nicht gelesen werden: die PNG-Datei ist beschädigt oder unvollständig]",
      "[l'image {out}/cut.png ne peut pas être lue: le fichier PNG est endommagé ou incomplet]",
      "[l'immagine {out}/cut.png non può essere letta: il file PNG è danneggiato o incompleto]"},
     "cut.png"},
    // A form of the caller's (a path after the template) that the renderer refuses, or that has
    // fewer sections than the print fills.
    {"a form with one section", "summary(PDF_NOPRINT={out}/one.pdf;)={out}/one.vps", "", L"", "", false, false, 63,
     {"[das Formular hat keinen Abschnitt 5]", "[le formulaire n'a pas de section 5]",
      "[il modulo non ha la sezione 5]"}},
    {"a form file that is no report form", "summary(PDF_NOPRINT={out}/form.pdf;)={out}/noform.vps", "", L"", "",
     false, false, 13,
     {"die Datei {out}/noform.vps ist kein Berichtsformular (ihr Wurzelelement muss <form> im Namensraum "
      "urn:rechnova:reportform:1 sein)",
      "le fichier {out}/noform.vps n'est pas un formulaire de rapport (son élément racine doit être <form> dans "
      "l'espace de noms urn:rechnova:reportform:1)",
      "il file {out}/noform.vps non è un modulo di rapporto (il suo elemento radice deve essere <form> nello spazio "
      "dei nomi urn:rechnova:reportform:1)"}},
    {"a form object of an unknown kind", "summary(PDF_NOPRINT={out}/form.pdf;)={out}/kind.vps", "", L"", "", false,
     false, 13,
     {"{out}/kind.vps: das Objekt A hat die unbekannte Art \"circle\"",
      "{out}/kind.vps: l'objet A a le type inconnu \"circle\"",
      "{out}/kind.vps: l'oggetto A ha il tipo sconosciuto \"circle\""}},
};

// The renderer's remedy, which the unregistered renderer's text ends with.
const char* const kRendererRemedy[3] = {
    "Der Berichts-Renderer Rechnova.ReportView ist nicht registriert: registrieren Sie ihn mit ctlEnroll (oder "
    "regsvr libReportView.so).",
    "Le moteur de rendu des rapports Rechnova.ReportView n'est pas enregistré: enregistrez-le avec ctlEnroll (ou "
    "regsvr libReportView.so).",
    "Il motore di resa dei rapporti Rechnova.ReportView non è registrato: registratelo con ctlEnroll (o regsvr "
    "libReportView.so)."};

// Words of the English texts these refusals gave, and words of one language of the three; the
// signing library's own text and the conversion command are taken out first.
const std::set<std::string> kOutputEnglish = {
    "the", "exists", "already", "folder", "does", "not", "exist", "path", "must", "be", "absolute", "is",
    "named", "job", "has", "report", "renderer", "registered", "register", "it", "with", "wrong", "open",
    "given", "expected", "expired", "on", "ask", "recipient", "its", "current", "converts", "was", "made", "page",
    "directory", "Is", "cannot", "create", "write", "read", "neither", "nor", "picture", "root", "error", "while",
    "reading", "from", "input", "stream", "no"};
// Indexed like the texts, German first. 'file' is in none of these lists nor in the English one,
// since the Italian texts use that word themselves; capitals keep the German 'Renderer' apart from
// the English 'renderer'.
const std::set<std::string> kOutputOwn[3] = {
    {"die", "Datei", "besteht", "bereits", "Ordner", "von", "nicht", "Pfad", "muss", "sein", "für", "Druckauftrag",
     "ist", "keine", "genannt", "hat", "Endung", "Berichts", "registriert", "registrieren", "Sie", "ihn", "oder",
     "falsches", "Passwort", "öffnet", "sich", "mit", "dem", "angegebenen", "erwartet", "wird", "wandelt", "um",
     "Zertifikat", "abgelaufen", "verlangen", "vom", "Empfänger", "aktuelles", "Druck", "wurde", "abgebrochen",
     "Interner", "Fehler", "beim", "Bild", "gelesen", "werden", "weder", "noch", "Pfadbild", "geschrieben", "zu", "lang", "wählen", "kürzeren",
     "beschädigt", "unvollständig", "Formular", "keinen", "Abschnitt"},
    {"le", "fichier", "existe", "déjà", "dossier", "de", "pas", "chemin", "doit", "être", "absolu", "aucun",
     "indiqué", "pour", "tâche", "moteur", "rendu", "rapports", "enregistré", "enregistrez", "avec", "ou", "mot",
     "passe", "erroné", "ouvre", "attendu", "certificat", "expiré", "demandez", "destinataire", "son", "actuel",
     "convertit", "est", "Erreur", "interne", "lors", "du", "processus", "interrompue", "sortie", "lue", "ni",
     "tracé", "noms", "écrit", "trop", "choisissez", "court", "endommagé", "incomplet", "formulaire", "section"},
    {"il", "cartella", "di", "esiste", "già", "percorso", "deve", "essere", "assoluto", "nessun", "è", "indicato",
     "per", "lavoro", "stampa", "motore", "resa", "rapporti", "registrato", "registratelo", "con", "errata", "si",
     "apre", "atteso", "certificato", "scaduto", "chiedete", "destinatario", "suo", "attuale", "converte",
     "Errore", "interno", "durante", "processo", "firma", "cifratura", "interrotta", "uscita", "immagine",
     "letta", "né", "tracciato", "nomi", "scritto", "troppo", "lungo",
     "sceglietene", "breve", "danneggiato", "incompleto", "modulo", "sezione"},
};

// The roads a client takes to the engine.
enum class Road { kInProcess, kOutOfProcess, kRest };
// Indexed by the number of the Road, so a new road needs its name at the same place.
const char* const kRoadNames[] = {"in process", "out of process", "REST"};

// Adds the out-of-process server as a third road. Prints and signings start from a loaded invoice
// with its logo or keys set, and the refused calls made through COM are framed by two snapshots of
// the folders to show that a refusal left nothing behind.
class ModuleOutputTexts : public ModuleTextRoads {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(test::TestKeys::Get().ok()) << test::TestKeys::Get().error(); }
    void SetUp() override {
        ModuleTextRoads::SetUp();
        if (HasFatalFailure()) return;
        RegisterOutOfProcess();
    }

    std::string Out() const { return Root() + "/out"; }
    std::string Key(const char* name) const { return test::TestKeys::Get().Path(name); }
    // Written at the first call and reused afterwards, so that every manager of a test loads the
    // same file.
    std::string Invoice() {
        const std::string file = Root() + "/payable.xml";
        if (!std::filesystem::exists(file)) test::WritePayableQrSample(Sample(), file);
        return file;
    }
    // What a refusal must leave as it was: the output folder and the working folders.
    std::string State() {
        // Takes in the output folder too, unlike Folders: a print could leave a partial PDF or
        // page there.
        std::string state;
        for (const std::string& folder : {Out(), WorkDir(), TmpDir()})
            if (std::filesystem::exists(folder)) state += test::Snapshot(folder);
        return state;
    }

    // A manager (in process or out of process) in the module language with the payable invoice
    // loaded (its request in `request`) and the logo of the output folder set, where one is named.
    ComPtr<IRechnova> LoadedManager(bool outOfProcess, LanguageType language, const char* logo,
                                    ComPtr<IGeneralInvoiceRequest>& request) {
        ComPtr<IRechnova> manager = outOfProcess ? CreateOutOfProcessManager() : CreateManager();
        if (!manager) return {};
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
        // give back.
        EXPECT_EQ(manager->put_ModuleLanguage(language), S_OK);
        VARIANT_BOOL status = VARIANT_TRUE;
        Bstr schema;
        ComPtr<IGeneralInvoiceResult> result;
        // The request must outlive this function, because the caller sets the keys on it; the
        // result is not needed and goes out of scope here.
        EXPECT_EQ(manager->LoadXML(Arg(test::W(Invoice())), schema.put(), request.put(), result.put(), &status), S_OK)
            << test::U(AbortText(manager.get()));
        // SetLogo has to succeed even for a file that is no picture: the refusal these rows wait
        // for comes from the print.
        if (logo) {
            EXPECT_EQ(manager->SetLogo(Arg(test::W(Out() + "/" + logo)), 0, 0, &status), S_OK)
                << test::U(AbortText(manager.get()));
        }
        return manager;
    }

    // Prepares the manager, sets keys if the row has them, then makes the one call that is to be
    // refused. Code and abort text go back to the test; the unchanged folders are checked here.
    Answer PrintOrSign(const OutputCase& c, LanguageType language, bool outOfProcess) {
        Answer a;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IRechnova> manager = LoadedManager(outOfProcess, language, c.logo, request);
        if (!manager || !request) return a;
        VARIANT_BOOL status = VARIANT_TRUE;
        // Keys are set by SetTransport, which has to accept even a wrong password or an unsuitable
        // certificate with S_OK. The refusal comes later, when GetXML loads the key files to sign
        // and encrypt.
        if (*c.pfx) {
            EXPECT_EQ(request->SetTransport(Arg(L"7601000000016"), Arg(test::W(Key(c.pfx))), Arg(c.password),
                                            Arg(L""), Arg(L"7601003000115"), Arg(test::W(Key(c.der))), &status),
                      S_OK)
                << test::U(AbortText(request.get()));
        }
        // Taken after the load, the logo and the keys, so that only what the refused call itself
        // changes would show.
        const std::string before = State();
        // GetXML is what signs and encrypts, so the rows about keys have no template. Its abort
        // text is read from the manager just as a print's is.
        if (c.printTemplate.empty()) {
            a.code = test::GetXmlOf(manager.get(), 0).hr;
        } else {
            LONG ts = 0;
            // The file name in the template becomes a full path here; for the row with 'rel/a.pdf'
            // there is no placeholder to replace and the relative path goes through as it is.
            a.code = manager->Print(Arg(test::W(test::ReplaceAll(c.printTemplate, "{out}", Out()))), 0, enNo, enYes,
                                    enNo, Arg(L""), &ts, nullptr, &status);
        }
        EXPECT_EQ(State(), before);
        a.text = test::U(AbortText(manager.get()));
        return a;
    }

    // Does over REST what PrintOrSign does through COM, with files sent as request bodies instead
    // of paths. A body carries one file, so keys take two calls before GetXML.
    Answer PrintOrSignOverRest(const OutputCase& c, LanguageType language) {
        const std::string m = RestManager(language);
        if (m.empty()) return {};
        const std::string loaded = m_rest->Call("POST", "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=payable.xml",
                                                "application/octet-stream", Invoice());
        EXPECT_EQ(RestMember(loaded, "pbStatus"), "true") << loaded;
        std::string reply;
        if (*c.pfx) {
            const std::string r = RestMember(m_rest->Call("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m),
                                         "pIGeneralInvoiceRequest");
            const std::string transport = "/IGeneralInvoiceRequest/SetTransport?pIGeneralInvoiceRequest=" + r +
                                          "&bstrFromEAN=7601000000016&bstrViaEAN=&bstrToEAN=7601003000115";
            // First call: only the certificate is sent, with key name and password left empty. The
            // reply names the stored upload.
            const std::string der = m_rest->Call("POST", transport + "&bstrFromPFXFile=&bstrFromPFXPassword="
                                                                     "&bstrToBinDERFile=recipient.der",
                                                 "application/octet-stream", Key(c.der));
            // The name under which the server keeps the certificate; the second call passes it on
            // in place of another upload. An empty one would leave the second call without a
            // certificate, hence the check.
            const std::string storedDer = RestMember(der, "pbstrUploadedFile");
            EXPECT_FALSE(storedDer.empty()) << der;
            const std::string password = test::U(c.password);
            // Second call: the key is the body now, and the certificate is named by its stored
            // file. Of the password only spaces are escaped for the query, so a test password must
            // not hold other characters that mean something in a query.
            const std::string pfx = m_rest->Call("POST", transport + "&bstrFromPFXFile=sender.p12&bstrFromPFXPassword=" +
                                                             test::ReplaceAll(password, " ", "%20") +
                                                             "&bstrToBinDERFile=" + storedDer,
                                                 "application/octet-stream", Key(c.pfx));
            EXPECT_EQ(RestMember(pfx, "pbStatus"), "true") << pfx;
            const std::string before = State();
            reply = RestCall("POST", "/IRechnova/GetXML",
                         "{\"pIRechnova\":" + m + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
            EXPECT_EQ(State(), before);
        } else {
            // Only the logo's name goes into the query, and its content is sent as the body. That
            // is why the expected texts lose the folder before a logo's name on this road.
            if (c.logo) {
                const std::string logo = m_rest->Call("POST", "/IRechnova/SetLogo?pIRechnova=" + m +
                                                                  "&bstrBMPLogoFile=" + c.logo + "&lMMWidth=0&lMMHeigth=0",
                                                      "application/octet-stream", Out() + "/" + c.logo);
                EXPECT_EQ(RestMember(logo, "pbStatus"), "true") << logo;
            }
            // The template is the bare form name, without an output file. The rows allowed on REST
            // fail on the renderer or on the logo, not on where the output goes.
            reply = RestCall("POST", "/IRechnova/Print",
                         "{\"pIRechnova\":" + m + ",\"bstrPrintTemplate\":\"summary\","
                         "\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                         "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}");
        }
        const Answer a = RestAnswer(reply);
        RestDestruct(m);
        return a;
    }
};

TEST_F(ModuleOutputTexts, PrintAndKeyRefusalsAreWhollyInTheModuleLanguageWithTheirRemedy) {
    // The files of all rows are laid out once, before the first print. They are part of the
    // snapshots, so a refused call must leave them alone.
    ASSERT_EQ(Shell("mkdir -p " + ShellQuote(Out())).status, 0);
    test::WriteFileText(Out() + "/exists.pdf", "the caller's file");
    // A folder (not empty) where an EMF page would be moved to.
    ASSERT_EQ(Shell("mkdir -p " + ShellQuote(Out() + "/pages_1_1.emf")).status, 0);
    test::WriteFileText(Out() + "/pages_1_1.emf/kept.txt", "the caller's file");
    test::WriteFileText(Out() + "/logo.png", "no picture");
    // The length of 29 has to be given: the data holds zero bytes, and a string made without it
    // would end at the first one, after 8 characters.
    test::WriteFileText(Out() + "/cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29));
    // This form is readable, so it gets past the checks that refuse the next two files with code
    // 13 and ends with 63 when section 5 is asked for.
    test::WriteFileText(Out() + "/one.vps", "<form xmlns='urn:rechnova:reportform:1'><section/></form>");
    test::WriteFileText(Out() + "/noform.vps", "<report xmlns='urn:rechnova:reportform:1'/>");
    // Root and section are right here; only the kind 'circle' is unknown. The object's name A and
    // the kind appear again in the expected text.
    test::WriteFileText(Out() + "/kind.vps", "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' "
                                             "kind='circle'/></section></form>");
    // Their profiles, which every print of a form writes beside it first.
    for (const char* profile : {"/noform.vpd", "/kind.vpd", "/one.vpd"})
        test::WriteFileText(Out() + profile, "[Globals]\r\nHOSTEX_ENABLED=0\r\n");
    // Same order as holds, kOutputOwn and kRendererRemedy, all of which are read with l.
    const LanguageType languages[3] = {enGerman, enFrench, enItalian};
    for (const OutputCase& c : kOutputCases) {
        SCOPED_TRACE(c.name);
        // The renderer is taken out once for the row and stays out for all its languages and
        // roads. If the removal fails the test ends, since the row would prove nothing.
        if (c.unregistered) {
            const auto removed = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " -u " +
                                       ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"));
            ASSERT_EQ(removed.status, 0) << removed.output;
        }
        for (int l = 0; l < 3; ++l) {
            SCOPED_TRACE(int(languages[l]));
            std::set<std::string> foreign = kOutputEnglish;
            for (int other = 0; other < 3; ++other)
                if (other != l) foreign.insert(kOutputOwn[other].begin(), kOutputOwn[other].end());
            // Up to three calls for each language, so a row on all roads makes nine. Rows that
            // need a path on the caller's side skip REST.
            for (const Road road : {Road::kInProcess, Road::kOutOfProcess, Road::kRest}) {
                if (road == Road::kRest && !c.overRest) continue;
                SCOPED_TRACE(kRoadNames[int(road)]);
                const Answer a = road == Road::kRest ? PrintOrSignOverRest(c, languages[l])
                                                     : PrintOrSign(c, languages[l], road == Road::kOutOfProcess);
                EXPECT_EQ(a.code, c.code) << a.text;
                // The parts around the key file's name (over REST the client's name of its upload, a
                // logo's too).
                const std::string holds = road == Road::kRest ? test::ReplaceAll(c.holds[l], "{out}/", "")
                                                              : test::ReplaceAll(c.holds[l], "{out}", Out());
                // Looks for the pieces of holds on both sides of {key}, in their order. For a
                // wrong password the first piece ends with 'cert file [' and the next starts with
                // ']]: '; the path between them is not compared. from moves behind each piece
                // found, so a later piece cannot match earlier text. Without {key} there is one
                // piece, the whole of holds.
                for (size_t at = 0, from = 0;;) {
                    const size_t next = holds.find("{key}", at);
                    const std::string part = holds.substr(at, next == std::string::npos ? next : next - at);
                    from = a.text.find(part, from);
                    EXPECT_NE(from, std::string::npos) << part << "\nin " << a.text;
                    if (from == std::string::npos || next == std::string::npos) break;
                    from += part.size();
                    at = next + 5;
                }
                // The holds of this row are the same in all languages, a bare
                // 'ReportViewProError02: [6]/[', so the remedy at the end is what shows the
                // language.
                if (c.unregistered) {
                    EXPECT_TRUE(a.text.ends_with(kRendererRemedy[l])) << a.text;
                }
                // Names and fixed phrases are taken out because they contain listed words:
                // 'exists' in exists.pdf, 'expired' in expired.der, 'recipient' in recipient.der,
                // 'from' in the signing library's phrase. A new test file whose name holds such a
                // word has to be added here.
                const std::set<std::string> words = test::TextWords(
                    a.text, {Out(), Root(), test::TestKeys::Get().Path(""), "recipient.der", "sender.p12", "expired.der",
                             "exists.pdf", "pages_1_1.emf", "Failed to load key from cert file",
                             "openssl x509 -in certificate.pem -outform DER -out certificate.der"});
                for (const std::string& word : words) {
                    EXPECT_EQ(foreign.count(word), 0u) << word << " in " << a.text;
                }
            }
        }
        // Put back before the next row. Nothing between the removal and this line leaves the test
        // early, as the checks in between are EXPECTs.
        if (c.unregistered) {
            ASSERT_TRUE(test::RegisterRenderer());
        }
    }
}

// One manager printing twice with a logo that is no picture, its module language changed between
// the prints: each refusal is in the language of its own print, in process and out of process.
TEST_F(ModuleOutputTexts, TheLanguageChangedBetweenTwoPrintsWordsTheSecondRefusal) {
    ASSERT_EQ(Shell("mkdir -p " + ShellQuote(Out())).status, 0);
    test::WriteFileText(Out() + "/logo.png", "no picture");
    // The row is looked up by its logo's name, so template, code and texts stay written in one
    // place. If the name in the table changes, the ASSERT below stops the test.
    const OutputCase* logo = nullptr;
    for (const OutputCase& c : kOutputCases)
        if (c.logo && std::string(c.logo) == "logo.png") logo = &c;
    ASSERT_TRUE(logo);
    // German comes again at the end, which shows that a language once used can come back after
    // others. Each pair joins a language with the index of its text.
    const struct {
        LanguageType language;
        int holds;  // the row's text of this language
    } prints[] = {{enGerman, 0}, {enFrench, 1}, {enItalian, 2}, {enGerman, 0}};
    for (const bool outOfProcess : {false, true}) {
        SCOPED_TRACE(outOfProcess ? "out of process" : "in process");
        ComPtr<IGeneralInvoiceRequest> request;
        // One manager serves all four prints, with invoice and logo set once. A new one for each
        // print would hide a language that is remembered from the first.
        ComPtr<IRechnova> manager = LoadedManager(outOfProcess, enGerman, logo->logo, request);
        ASSERT_TRUE(manager);
        VARIANT_BOOL status = VARIANT_TRUE;
        for (const auto& p : prints) {
            SCOPED_TRACE(int(p.language));
            // An ASSERT, unlike in LoadedManager: this is the test body, and a language that could
            // not be set makes the texts after it pointless.
            ASSERT_EQ(manager->put_ModuleLanguage(p.language), S_OK);
            const std::string before = State();
            LONG ts = 0;
            // The refused print must not use up the logo or the invoice: the next one has to fail
            // again with the same code, in another language.
            EXPECT_EQ(manager->Print(Arg(test::W(test::ReplaceAll(logo->printTemplate, "{out}", Out()))), 0, enNo,
                                     enYes, enNo, Arg(L""), &ts, nullptr, &status),
                      logo->code);
            EXPECT_EQ(State(), before);
            const std::string text = test::U(AbortText(manager.get()));
            EXPECT_NE(text.find(test::ReplaceAll(logo->holds[p.holds], "{out}", Out())), std::string::npos) << text;
        }
    }
}

TEST_F(ModuleTextRoads, RefusalsAreWhollyInTheModuleLanguageWithTheirRemedy) {
    std::vector<TextRow> rows;
    // Joins the two tables by position: row k takes kCases[k] and text k of each language. These
    // rows name nothing to be left out of the word check besides the file's path, hence the empty
    // last member.
    for (size_t k = 0; k < std::size(kCases); ++k)
        rows.push_back({kCases[k], {kLanguages[0].holds[k], kLanguages[1].holds[k], kLanguages[2].holds[k]}, ""});
    ExpectWhollyInTheModuleLanguage(rows, {kEnglishWords, kGermanWords, kFrenchWords, kItalianWords});
}

// The sample with a documents element of one document after the services.
std::string WithDocument(const std::string& sample, const std::string& content) {
    // ReplaceAll acts on every end tag of that name, so this relies on the sample having one
    // services element. content goes in unescaped, as some rows put a start tag into it.
    return test::ReplaceAll(sample, "</invoice:services>",
                            "</invoice:services><invoice:documents number=\"1\"><invoice:document filename=\"scan.pdf\" "
                            "mimeType=\"application/pdf\" title=\"scan\">" + content +
                                "</invoice:document></invoice:documents>");
}

// Words of the texts these load refusals gave in English, and words only one of the three
// languages has.
const std::set<std::string> kLoadEnglishWords = {
    "value", "whole", "number", "engine", "cannot", "hold", "duration", "write", "days", "leave", "finite", "begins",
    "order", "mark", "which", "decides", "its", "declaration", "names", "save", "without", "request", "files", "are",
    "holds", "low", "surrogate", "high", "valid", "atomic", "found", "where", "only", "may", "stand", "attributes",
    "namespace", "declarations", "more", "than", "of", "is", "the", "not", "as"};
// 'Attribut' here and 'attribut' in the French list are different words to the check, because
// capitals count. A German noun written small would be missed or taken for French.
const std::set<std::string> kLoadGermanWords = {
    "Der", "Wert", "Attributs", "ist", "keine", "Zahl", "Datei", "Sie", "oder", "Dauer", "ganze", "Tage",
    "schreiben", "speichern", "Marke", "beginnt", "Deklaration", "Codierung", "gefunden", "Zeile", "Dokuments", "mehr",
    "als", "Surrogat", "ohne", "endliche", "Programm", "Datum", "Leistung", "Attribut"};
// 'déclaration' and 'declaration' differ by the accent, so the English word can be listed although
// the French texts use theirs.
const std::set<std::string> kLoadFrenchWords = {
    "La", "valeur", "de", "attribut", "est", "pas", "une", "fichier", "ou", "commence", "par", "marque", "enregistrez",
    "trouvé", "dans", "ligne", "durée", "écrivez", "omettez", "nombre", "fini", "balise", "texte", "début", "jours"};
const std::set<std::string> kLoadItalianWords = {
    "Il", "valore", "dell", "attributo", "è", "una", "durata", "programma", "scrivete", "giorni", "interi", "oppure",
    "omettete", "numero", "finito", "inizia", "contrassegno", "salvate", "codifica", "trovato", "riga", "documento",
    "testo", "della", "nella", "senza", "surrogato"};

// What the load refuses in a file's values, its encoding or a document's text (error 113) is
// named in the module language, remedy included, on both roads; values, names and what the
// file declares stay as written.
TEST_F(ModuleTextRoads, LoadRefusalsAreWhollyInTheModuleLanguageWithTheirRemedy) {
    const std::string sample = test::ReadFileText(Sample());
    // If the sample lost this attribute, the replacement below would change nothing and the row
    // would load an invoice without the fault it is about. The check says so at once.
    ASSERT_NE(sample.find("payment_period=\"P30D\""), std::string::npos);
    const long refused = 113 + 513;
    const std::string iso = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    std::string namespaces;
    for (int i = 0; i < 300; ++i) namespaces += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    // The sample as its declaration names another encoding.
    auto declaring = [&](const std::string& encoding) {
        // Changes the declaration only; the bytes stay UTF-8. Rows that need the bytes in another
        // encoding pass the result through InCodeUnits.
        return test::ReplaceAll(sample, "encoding=\"UTF-8\"?>", "encoding=\"" + encoding + "\"?>");
    };
    // Kept apart because two rows need it: one puts a UTF-8 mark before these UTF-8 bytes, the
    // other converts them and splits them around a surrogate.
    const std::string utf16 = declaring("UTF-16");
    const std::string utf16Declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    const std::string utf16beDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>";
    // The place where a row cuts the text to put in a lone surrogate. Each character before it
    // becomes 2 bytes after a mark of 2 bytes, so the byte named in the text is 2 + 2 *
    // processing: for a position of 1000 it would be 2002. That holds while the text before it is
    // plain ASCII, one byte a character.
    const size_t processing = utf16.find("<invoice:processing");
    ASSERT_NE(processing, std::string::npos);
    // Each row spoils one thing in the sample, so that the refusal has one cause. Strings with
    // zero bytes, such as the UTF-32 mark and the surrogate, are made with their length, or they
    // would end at the zero. The start tag within a document's text fills two rows: the line
    // number in the middle of the message is not fixed here, so one row looks for the part before
    // it and one for the part after.
    const std::vector<TextRow> rows = {
        {{"a payment period of hours", Call::kLoad,
          test::ReplaceAll(sample, "payment_period=\"P30D\"", "payment_period=\"PT36H\""), refused},
         {"Der Wert 'PT36H' des Attributs 'payment_period' ist eine Dauer, die das Programm nicht führen kann (ganze "
          "Tage von 1 bis 2147483647, ein Jahr zu 365 Tagen und ein Monat zu 30 gezählt); schreiben Sie ganze Tage, "
          "etwa P1D, oder lassen Sie das Attribut weg.",
          "La valeur 'PT36H' de l'attribut 'payment_period' est une durée que le programme ne peut pas gérer (jours "
          "entiers de 1 à 2147483647, une année comptée pour 365 jours et un mois pour 30); écrivez des jours entiers, "
          "par exemple P1D, ou omettez l'attribut.",
          "Il valore 'PT36H' dell'attributo 'payment_period' è una durata che il programma non può gestire (giorni "
          "interi da 1 a 2147483647, un anno contato come 365 giorni e un mese come 30); scrivete giorni interi, per "
          "esempio P1D, oppure omettete l'attributo."},
         ""},
        {{"a birthdate of the year 1", Call::kLoad,
          std::regex_replace(sample, std::regex("birthdate=\"[^\"]*\""), "birthdate=\"0001-01-01T00:00:00\""), refused},
         {"Der Wert '0001-01-01T00:00:00' des Attributs 'birthdate' ist kein Datum, das das Programm führen kann "
          "(0100-01-01 bis 9999-12-31, aber nicht 1899-12-30T00:00:00, das für kein Datum steht).",
          "La valeur '0001-01-01T00:00:00' de l'attribut 'birthdate' n'est pas une date que le programme peut gérer "
          "(0100-01-01 à 9999-12-31, mais pas 1899-12-30T00:00:00, qui signifie aucune date).",
          "Il valore '0001-01-01T00:00:00' dell'attributo 'birthdate' non è una data che il programma può gestire (da "
          "0100-01-01 a 9999-12-31, ma non 1899-12-30T00:00:00, che significa nessuna data)."},
         ""},
        {{"a VAT line amount NaN", Call::kLoad, test::ReplaceAll(sample, "amount=\"2700.0\"", "amount=\"NaN\""), refused},
         {"Der Wert 'NaN' von 'amount' in der MWST-Zeile mit vat_rate '8.0' ist keine endliche Zahl.",
          "La valeur 'NaN' de 'amount' dans la ligne TVA de vat_rate '8.0' n'est pas un nombre fini.",
          "Il valore 'NaN' di 'amount' nella riga IVA con vat_rate '8.0' non è un numero finito."},
         ""},
        {{"a UTF-8 mark and ISO-8859-1 declared", Call::kLoad,
          "\xEF\xBB\xBF" + test::ReplaceAll(sample, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", iso), refused},
         {"Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber "
          "ihre Deklaration " + iso + " nennt die Codierung 'ISO-8859-1'; schreiben Sie encoding=\"UTF-8\" in die "
          "Deklaration, oder speichern Sie die Datei in ISO-8859-1 ohne die Marke.",
          "Le fichier commence par la marque d'ordre des octets de UTF-8 (EF BB BF), qui détermine son codage, mais sa "
          "déclaration " + iso + " indique le codage 'ISO-8859-1'; écrivez encoding=\"UTF-8\" dans la déclaration, ou "
          "enregistrez le fichier en ISO-8859-1 sans la marque.",
          "Il file inizia con il contrassegno dell'ordine dei byte di UTF-8 (EF BB BF), che ne determina la codifica, "
          "ma la sua dichiarazione " + iso + " indica la codifica 'ISO-8859-1'; scrivete encoding=\"UTF-8\" nella "
          "dichiarazione, oppure salvate il file in ISO-8859-1 senza il contrassegno."},
         iso},
        {{"a UTF-32 mark", Call::kLoad, std::string("\xFF\xFE\0\0", 4) + test::InCodeUnits(declaring("UTF-32"), 4, true), refused},
         {"Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-32 (FF FE 00 00), einer Codierung, in der "
          "Rechnungsdateien nicht gelesen werden; speichern Sie die Datei als UTF-8.",
          "Le fichier commence par la marque d'ordre des octets de UTF-32 (FF FE 00 00), un codage dans lequel les "
          "fichiers de facture ne sont pas lus; enregistrez le fichier en UTF-8.",
          "Il file inizia con il contrassegno dell'ordine dei byte di UTF-32 (FF FE 00 00), una codifica in cui i file "
          "di fattura non vengono letti; salvate il file in UTF-8."},
         ""},
        {{"a UTF-8 mark and UTF-16 declared", Call::kLoad, "\xEF\xBB\xBF" + utf16, refused},
         {"Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber "
          "ihre Deklaration " + utf16Declaration + " nennt die Codierung 'UTF-16'; schreiben Sie encoding=\"UTF-8\" in "
          "die Deklaration, oder speichern Sie die Datei als UTF-16 mit ihrer Byte-Reihenfolge-Marke.",
          "Le fichier commence par la marque d'ordre des octets de UTF-8 (EF BB BF), qui détermine son codage, mais sa "
          "déclaration " + utf16Declaration + " indique le codage 'UTF-16'; écrivez encoding=\"UTF-8\" dans la "
          "déclaration, ou enregistrez le fichier en UTF-16 avec sa marque d'ordre des octets.",
          "Il file inizia con il contrassegno dell'ordine dei byte di UTF-8 (EF BB BF), che ne determina la codifica, "
          "ma la sua dichiarazione " + utf16Declaration + " indica la codifica 'UTF-16'; scrivete encoding=\"UTF-8\" "
          "nella dichiarazione, oppure salvate il file in UTF-16 con il suo contrassegno dell'ordine dei byte."},
         ""},
        {{"a UTF-16 mark (little endian) and UTF-16BE declared", Call::kLoad,
          "\xFF\xFE" + test::InCodeUnits(declaring("UTF-16BE"), 2, true), refused},
         {"Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-16 (FF FE), die ihre Codierung bestimmt, aber "
          "ihre Deklaration " + utf16beDeclaration + " nennt die Codierung 'UTF-16BE'; speichern Sie die Datei als "
          "UTF-8, oder als UTF-16 mit ihrer Byte-Reihenfolge-Marke und encoding=\"UTF-16\" in der Deklaration.",
          "Le fichier commence par la marque d'ordre des octets de UTF-16 (FF FE), qui détermine son codage, mais sa "
          "déclaration " + utf16beDeclaration + " indique le codage 'UTF-16BE'; enregistrez le fichier en UTF-8, ou en "
          "UTF-16 avec sa marque d'ordre des octets et encoding=\"UTF-16\" dans la déclaration.",
          "Il file inizia con il contrassegno dell'ordine dei byte di UTF-16 (FF FE), che ne determina la codifica, ma "
          "la sua dichiarazione " + utf16beDeclaration + " indica la codifica 'UTF-16BE'; salvate il file in UTF-8, "
          "oppure in UTF-16 con il suo contrassegno dell'ordine dei byte e encoding=\"UTF-16\" nella dichiarazione."},
         ""},
        {{"a UTF-16 mark and a lone low surrogate", Call::kLoad,
          "\xFF\xFE" + test::InCodeUnits(utf16.substr(0, processing), 2, true) + std::string("\x00\xDC", 2) +
              test::InCodeUnits(utf16.substr(processing), 2, true),
          refused},
         {"Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-16 (FF FE), aber enthält bei Byte " +
              std::to_string(2 + 2 * processing) + " ein tiefes Surrogat ohne sein hohes; speichern Sie die Datei "
              "als UTF-8, oder ganz als UTF-16.",
          "Le fichier commence par la marque d'ordre des octets de UTF-16 (FF FE), mais contient à l'octet " +
              std::to_string(2 + 2 * processing) + " un substitut bas sans son substitut haut; enregistrez le fichier "
              "en UTF-8, ou entièrement en UTF-16.",
          "Il file inizia con il contrassegno dell'ordine dei byte di UTF-16 (FF FE), ma contiene al byte " +
              std::to_string(2 + 2 * processing) + " un surrogato basso senza il suo surrogato alto; salvate il file "
              "in UTF-8, oppure interamente in UTF-16."},
         ""},
        {{"a start tag in a document's text", Call::kLoad,
          WithDocument(sample, "<invoice:base64>QUJD<invoice:x/>REVG</invoice:base64>"), refused},
         {"}base64' des Dokuments 1 auf Zeile ",
          "}base64' du document 1 à la ligne ",
          "}base64' del documento 1 alla riga "},
         ""},
        {{"a start tag in a document's text, its remedy", Call::kLoad,
          WithDocument(sample, "<invoice:base64>QUJD<invoice:x/>REVG</invoice:base64>"), refused},
         {": das Start-Tag '<invoice:x' gefunden, wo nur Base64-Text stehen darf.",
          ": trouvé la balise de début '<invoice:x', là où seul du texte base64 peut figurer.",
          ": trovato il tag di apertura '<invoice:x', dove può stare solo testo base64."},
         ""},
        {{"a document's text of no canonical end", Call::kLoad,
          WithDocument(sample, "<invoice:base64>QUJDRgn=</invoice:base64>"), refused},
         {": der Text ist kein gültiger Wert des atomaren Typs 'xs:base64Binary' (das Zeichen vor der Auffüllung hat "
          "Bits, die die Auffüllung verwirft).",
          ": le texte n'est pas une valeur valide du type atomique 'xs:base64Binary' (le caractère avant le remplissage "
          "a des bits que le remplissage rejette).",
          ": il testo non è un valore valido del tipo atomico 'xs:base64Binary' (il carattere prima del riempimento ha "
          "bit che il riempimento scarta)."},
         ""},
        {{"a start tag of 302 attributes and declarations", Call::kLoad,
          test::ReplaceAll(sample, "<invoice:body role=\"physician\"", "<invoice:body" + namespaces + " role=\"physician\""),
          refused},
         {"Element 'invoice:body' auf Zeile 10: 302 Attribute und Namensraumdeklarationen in einem Start-Tag, mehr "
          "als 256.",
          "Élément 'invoice:body' à la ligne 10: 302 attributs et déclarations d'espace de noms dans une balise de "
          "début, plus de 256.",
          "Elemento 'invoice:body' alla riga 10: 302 attributi e dichiarazioni di spazio dei nomi in un tag di "
          "apertura, più di 256."},
         ""},
    };
    ExpectWhollyInTheModuleLanguage(rows, {kLoadEnglishWords, kLoadGermanWords, kLoadFrenchWords, kLoadItalianWords});
}

// Words of the texts the refusals of a document type gave in English, and words only one of the
// three languages has.
const std::set<std::string> kDoctypeEnglishWords = {
    "names", "external", "subset", "which", "never", "read", "declares", "entity", "parameter", "value",
    "attribute", "holds", "reference", "where", "expanded", "write", "stands", "nothing", "beyond",
    "limit", "namespace", "declaration", "default", "start", "tags", "only", "must", "hold", "all", "the", "of",
    "its", "file's", "for", "one"};
// 'Entität', the French 'entité' and the Italian 'entità' differ by their endings, so each list
// can name its own form.
const std::set<std::string> kDoctypeGermanWords = {
    "Dokumenttyp", "nennt", "Teilmenge", "nie", "gelesen", "wird", "deklariert", "Wert", "Attributs",
    "Elements", "Rechnungsdatei", "enthält", "Entitätsverweis", "Sie", "schreiben", "Stelle", "nichts", "erweitert",
    "Grenze", "Namensraumdeklaration", "Vorgabe", "nur", "aus", "ihren", "muss", "alles", "Entität"};
// 'document' and 'type' are French words as well, so neither the English list nor this one holds
// them.
const std::set<std::string> kDoctypeFrenchWords = {
    "sous", "ensemble", "jamais", "lu", "lue", "déclare", "valeur", "attribut", "élément", "fichier", "facture",
    "balise", "écrivez", "rien", "étend", "octets", "entité", "qui", "est", "seulement", "espace", "noms", "Le"};
const std::set<std::string> kDoctypeItalianWords = {
    "tipo", "sottoinsieme", "mai", "letto", "letta", "dichiara", "valore", "attributo", "elemento", "fattura",
    "scrivete", "nulla", "estende", "entità", "esterno", "esterna", "viene", "solo", "Il", "dell", "nel"};

// What a document type declares that a request file may not is refused (113) in the module
// language, remedy included, on both roads; the declarations, names and entities quoted stay as
// written.
TEST_F(ModuleTextRoads, DocumentTypeRefusalsAreWhollyInTheModuleLanguage) {
    const std::string sample = test::ReadFileText(Sample());
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // typed puts the document type right behind the declaration by counting its characters, so the
    // sample must begin with exactly this text.
    ASSERT_EQ(sample.find(declaration), 0u);
    // The entity row replaces this city. Were it missing, find would give npos and replace would
    // throw std::out_of_range; here the test ends with a plain failure instead.
    ASSERT_NE(sample.find("<invoice:city>Unbekannt</invoice:city>"), std::string::npos);
    // 113 + 513 = 626, as for the other load refusals: the message number is shared, and only the
    // text tells the causes apart.
    const long refused = 113 + 513;
    // The sample with a document type after its declaration.
    auto typed = [&](const std::string& doctype, const std::string& from = {}, const std::string& to = {}) {
        std::string text = declaration + doctype + sample.substr(declaration.size());
        // Replaces the first match only, and does nothing when from is empty, as for the rows that
        // change the document type alone.
        if (!from.empty()) text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The last member holds the declaration as the row wrote it, so its keywords and names are not
    // taken for words of a language. The last row declares an entity for the city's own name and
    // uses it in the element, so that what is refused is the reference '&city;' and not an unknown
    // value.
    const std::vector<TextRow> rows = {
        {{"an external subset", Call::kLoad, typed("<!DOCTYPE invoice:request SYSTEM \"sub.dtd\">"), refused},
         {"Der Dokumenttyp nennt die externe Teilmenge SYSTEM \"sub.dtd\", die nie gelesen wird; der Dokumenttyp "
          "einer Rechnungsdatei muss alles enthalten, was er deklariert.",
          "Le type de document nomme le sous-ensemble externe SYSTEM \"sub.dtd\", qui n'est jamais lu; le type de "
          "document d'un fichier de facture doit contenir toutes ses déclarations.",
          "Il tipo di documento nomina il sottoinsieme esterno SYSTEM \"sub.dtd\", che non viene mai letto; il tipo di "
          "documento di un file di fattura deve contenere tutto ciò che dichiara."},
         "SYSTEM \"sub.dtd\""},
        {{"an external parameter entity", Call::kLoad,
          typed("<!DOCTYPE invoice:request [<!ENTITY % ext SYSTEM \"sub.dtd\">]>"), refused},
         {"Der Dokumenttyp deklariert die externe Parameter-Entität '<!ENTITY % ext SYSTEM \"sub.dtd\">', die nie "
          "gelesen wird; der Dokumenttyp einer Rechnungsdatei muss alles enthalten, was er deklariert.",
          "Le type de document déclare l'entité paramètre externe '<!ENTITY % ext SYSTEM \"sub.dtd\">', qui n'est "
          "jamais lue; le type de document d'un fichier de facture doit contenir toutes ses déclarations.",
          "Il tipo di documento dichiara l'entità parametro esterna '<!ENTITY % ext SYSTEM \"sub.dtd\">', che non "
          "viene mai letta; il tipo di documento di un file di fattura deve contenere tutto ciò che dichiara."},
         "<!ENTITY % ext SYSTEM \"sub.dtd\">"},
        {{"an attribute default", Call::kLoad,
          typed("<!DOCTYPE invoice:request [<!ATTLIST invoice:request modus CDATA \"test\">]>"), refused},
         {"Der Dokumenttyp deklariert den Wert 'test' des Attributs 'modus' des Elements 'invoice:request' (<!ATTLIST "
          "invoice:request modus CDATA \"test\">); die Werte einer Rechnungsdatei werden nur aus ihren Start-Tags "
          "gelesen. Schreiben Sie den Wert in den Start-Tag.",
          "Le type de document déclare la valeur 'test' de l'attribut 'modus' de l'élément 'invoice:request' "
          "(<!ATTLIST invoice:request modus CDATA \"test\">); les valeurs d'un fichier de facture sont lues de ses "
          "balises de début seulement. Écrivez la valeur dans la balise de début.",
          "Il tipo di documento dichiara il valore 'test' dell'attributo 'modus' dell'elemento 'invoice:request' "
          "(<!ATTLIST invoice:request modus CDATA \"test\">); i valori di un file di fattura sono letti solo dai suoi "
          "tag di apertura. Scrivete il valore nel tag di apertura."},
         "<!ATTLIST invoice:request modus CDATA \"test\">"},
        {{"a namespace declaration as a default", Call::kLoad,
          typed("<!DOCTYPE invoice:request [<!ATTLIST invoice:body xmlns CDATA \"urn:plain\">]>"), refused},
         {"Der Dokumenttyp deklariert die Namensraumdeklaration 'xmlns=\"urn:plain\"' als Vorgabe des Elements "
          "'invoice:body'; die Namensräume einer Rechnungsdatei werden nur aus ihren Start-Tags gelesen. Schreiben "
          "Sie sie in den Start-Tag.",
          "Le type de document déclare la déclaration d'espace de noms 'xmlns=\"urn:plain\"' comme défaut de "
          "l'élément 'invoice:body'; les espaces de noms d'un fichier de facture sont lus de ses balises de début "
          "seulement. Écrivez-la dans la balise de début.",
          "Il tipo di documento dichiara la dichiarazione di spazio dei nomi 'xmlns=\"urn:plain\"' come predefinita "
          "dell'elemento 'invoice:body'; gli spazi dei nomi di un file di fattura sono letti solo dai suoi tag di "
          "apertura. Scrivetela nel tag di apertura."},
         "<!ATTLIST invoice:body xmlns CDATA \"urn:plain\">"},
        {{"an entity reference in an element's text", Call::kLoad,
          typed("<!DOCTYPE invoice:request [<!ENTITY city \"Unbekannt\">]>", "<invoice:city>Unbekannt<",
                "<invoice:city>&city;<"),
          refused},
         {"Das Element 'invoice:city' enthält in seinem Text den Entitätsverweis '&city;', wo keine Entität erweitert "
          "wird; schreiben Sie an seiner Stelle den Text, für den er steht.",
          "L'élément 'invoice:city' contient dans son texte la référence d'entité '&city;', là où aucune entité n'est "
          "étendue; écrivez à sa place le texte qu'elle représente.",
          "L'elemento 'invoice:city' contiene nel suo testo il riferimento di entità '&city;', dove nessuna entità "
          "viene estesa; scrivete al suo posto il testo che rappresenta."},
         "<!ENTITY city \"Unbekannt\">"},
    };
    ExpectWhollyInTheModuleLanguage(
        rows, {kDoctypeEnglishWords, kDoctypeGermanWords, kDoctypeFrenchWords, kDoctypeItalianWords});
}

}  // namespace
