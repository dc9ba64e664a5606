// The error table: texts by language with their inserts, the not-found text,
// the length limits, and the consistency of the three languages.
#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using rechnova::LoadErrorText;

std::wstring Text(int32_t language, int32_t id, const wchar_t* i1 = nullptr, const wchar_t* i2 = nullptr,
                  const wchar_t* i3 = nullptr) {
    const wchar_t* inserts[3] = {i1, i2, i3};
    return LoadErrorText(language, id, inserts);
}

struct TextCase {
    int32_t language;
    int32_t id;
    const wchar_t* insert1;
    const wchar_t* insert2;
    std::wstring expected;
};

// A path that makes a filled text longer than a German text may be (511
// characters) and than any limit of a loaded text.
std::wstring LongPath() {
    std::wstring path = L"/home/praxis-mueller";
    while (path.size() < 1100) path += L"/Abrechnung Tarife Physiotherapie";
    return path + L"/tarif.csv";
}

TEST(ErrorTable, TextsByLanguageWithInserts) {
    const std::wstring longPath = LongPath();
    const wchar_t* const lp = longPath.c_str();
    const std::wstring longNumber(1000, L'7');
    const TextCase cases[] = {
        // A long insert is kept whole and the text stays in its language.
        {1, 245, lp, nullptr, L"Das File [" + longPath + L"] existiert nicht!"},
        {2, 245, lp, nullptr, L"Le fichier [" + longPath + L"] n'existe pas!"},
        {3, 245, lp, nullptr, L"Il file [" + longPath + L"] non esiste!"},
        {1, 101, L"SetBiller", longNumber.c_str(),
         L"SetBiller: Die EAN Nummer '" + longNumber + L"' hat kein gültiges EAN-Format!"},
        {2, 101, lp, L"123", longPath + L": Le format du numéro EAN '123' est incorrect."},
        {1, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {2, 101, L"SetBiller", L"123", L"SetBiller: Le format du numéro EAN '123' est incorrect."},
        {3, 101, L"SetBiller", L"123", L"SetBiller: Il formato del numero EAN '123' non è valido."},
        // English has no texts of its own; unknown languages read as German.
        {4, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {0, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {77, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {1, 245, L"SetLogo1::/tmp/x.png", nullptr, L"Das File [SetLogo1::/tmp/x.png] existiert nicht!"},
        {2, 245, L"SetLogo1::/tmp/x.png", nullptr, L"Le fichier [SetLogo1::/tmp/x.png] n'existe pas!"},
        {3, 245, L"SetLogo1::/tmp/x.png", nullptr, L"Il file [SetLogo1::/tmp/x.png] non esiste!"},
        // Missing inserts are empty; an insert is never expanded again.
        {1, 101, nullptr, nullptr, L": Die EAN Nummer '' hat kein gültiges EAN-Format!"},
        {1, 101, L"%2", L"%%", L"%2: Die EAN Nummer '%%' hat kein gültiges EAN-Format!"},
        // %% is a literal percent sign, left for the form filler's printf.
        {1, 4101, nullptr, nullptr, L"Zahlbar innert %d Tagen rein netto"},
        {2, 4101, nullptr, nullptr, L"Payable à %d jours net"},
        {3, 4101, nullptr, nullptr, L"Pagabile entro %d giorni netto"},
        // Line breaks are real control characters.
        {1, 113, L"-4242", L"why", L"Die angegebenen XML Daten sind nicht \"well formed\" und/oder erzeugen einen "
                                   L"Validierungsfehler! Die Daten können nicht geladen und analysiert "
                                   L"werden.\nERR=-4242\nwhy"},
        {1, 601, L"7", L"x", L"Die XMLSecLibrary kann nicht initialisert werden!\r\nInterner Fehler [7] - [x]"},
        // French and Italian of 123 carry no insert.
        {1, 123, L"CH12AB", nullptr,
         L"Die IBAN-Nummer [CH12AB] enthält Buchstaben und dadurch kann das Bankkonto nicht bestimmt werden! "
         L"Deswegen muss in der IBAN Variable neben der IBAN-Nummer das Bankkonto in der Codierzeilenform im "
         L"Format IBAN#Account angehängt werden."},
        {1, 685, L"glnProvider=7601000000000", nullptr,
         L"Der Empfänger-RHS von queryRHS(glnProvider=7601000000000) konnte auf " RECHNOVA_ROUTING_DIRECTORY_HOST
         L" nicht gefunden werden."},
        {1, 4067, nullptr, nullptr, L"Kreditor"},
        {2, 4067, nullptr, nullptr, L"Créditeur"},
        {3, 4067, nullptr, nullptr, L"Creditore"},
        {3, 4078, nullptr, nullptr, L"Banca"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "language " << c.language << ", id " << c.id);
        EXPECT_EQ(Text(c.language, c.id, c.insert1, c.insert2), c.expected);
    }
    EXPECT_EQ(Text(2, 123, L"CH12AB").find(L"CH12AB"), std::wstring::npos);
}

TEST(ErrorTable, UnknownIdGivesNotFoundTextInEveryLanguage) {
    for (int32_t language : {1, 2, 3, 4}) {
        EXPECT_EQ(Text(language, 4711, L"a", L"b"),
                  L"Error description not found in the string table!\n\n(resourceID = '4711')");
        EXPECT_EQ(Text(language, 108),
                  L"Error description not found in the string table!\n\n(resourceID = '108')");
    }
    EXPECT_EQ(Text(1, -5), L"Error description not found in the string table!\n\n(resourceID = '-5')");
}

// What a text says about its inserts, percent signs and line breaks.
struct Shape {
    std::set<wchar_t> inserts;  // '1'..'9' of each %n
    int percents = 0;           // %% pairs
    int lineFeeds = 0;
    int carriageReturns = 0;
    bool operator==(const Shape&) const = default;
};

Shape ShapeOf(const std::wstring& text) {
    Shape s;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n') ++s.lineFeeds;
        if (text[i] == L'\r') ++s.carriageReturns;
        if (text[i] != L'%' || i + 1 >= text.size()) continue;
        if (text[i + 1] == L'%') {
            ++s.percents;
            ++i;
        } else if (text[i + 1] >= L'1' && text[i + 1] <= L'9') {
            s.inserts.insert(text[i + 1]);
        }
    }
    return s;
}

TEST(ErrorTable, EveryIdHasThreeConsistentTexts) {
    const auto entries = rechnova::ErrorTableEntries();
    ASSERT_EQ(entries.size(), 457u);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        SCOPED_TRACE(testing::Message() << "id " << e.id);
        if (i > 0) {
            EXPECT_LT(entries[i - 1].id, e.id);
        }
        ASSERT_TRUE(e.german && e.french && e.italian);
        const std::wstring de = e.german, fr = e.french, it = e.italian;
        EXPECT_FALSE(de.empty());
        EXPECT_FALSE(fr.empty());
        EXPECT_FALSE(it.empty());
        EXPECT_LE(de.size(), rechnova::kDefaultTextMax);
        EXPECT_LE(std::max(fr.size(), it.size()), rechnova::kLanguageTextMax);

        Shape german = ShapeOf(de);
        for (wchar_t n : german.inserts) {
            EXPECT_TRUE(n >= L'1' && n <= L'3') << "insert %" << char(n);
        }
        if (e.id == 123) german.inserts.erase(L'1');
        EXPECT_TRUE(ShapeOf(fr) == german) << "French differs from German in inserts, %% or line breaks";
        EXPECT_TRUE(ShapeOf(it) == german) << "Italian differs from German in inserts, %% or line breaks";

        // Each language is found by its module language.
        std::wstring text;
        EXPECT_TRUE(rechnova::LoadTableString(e.id, rechnova::kLangGerman, 1023, &text));
        EXPECT_EQ(text, de);
        EXPECT_TRUE(rechnova::LoadTableString(e.id, rechnova::ErrorTableLanguageId(2), 1023, &text));
        EXPECT_EQ(text, fr);
        EXPECT_TRUE(rechnova::LoadTableString(e.id, rechnova::ErrorTableLanguageId(3), 1023, &text));
        EXPECT_EQ(text, it);
        EXPECT_FALSE(rechnova::LoadTableString(e.id, rechnova::kLangEnglish, 1023, &text));
    }
    // The routing host is named in all three texts of 685.
    const std::wstring host = L"" RECHNOVA_ROUTING_DIRECTORY_HOST;
    for (int32_t language : {1, 2, 3}) EXPECT_NE(Text(language, 685).find(host), std::wstring::npos);
}

// The names of the table and the enumeration made from it agree: each message
// row (ids below 4000, and from 4400 on) has a unique name whose ErrorId value
// is its id, form labels (4000 to 4399) have none, and every enumerator is a
// row of the table.
TEST(ErrorTable, MessageNamesMatchTheEnumeration) {
    struct Named {
        rechnova::ErrorId id;
        const char* name;
    };
    const Named enumerators[] = {
#define RECHNOVA_ERROR(name, id, german, french, italian) {rechnova::ErrorId::name, #name},
#define RECHNOVA_LABEL(id, german, french, italian)
#include <rechnova/errortable.inc>
#undef RECHNOVA_ERROR
#undef RECHNOVA_LABEL
    };
    std::map<std::string, int32_t> byName;
    for (const auto& e : rechnova::ErrorTableEntries()) {
        SCOPED_TRACE(testing::Message() << "id " << e.id);
        if (e.id >= 4000 && e.id < 4400) {
            EXPECT_EQ(e.name, nullptr);
            continue;
        }
        ASSERT_NE(e.name, nullptr);
        EXPECT_TRUE(byName.emplace(e.name, e.id).second) << "name used twice: " << e.name;
    }
    ASSERT_EQ(byName.size(), std::size(enumerators));
    for (const Named& n : enumerators) {
        ASSERT_EQ(byName.count(n.name), 1u) << n.name;
        EXPECT_EQ(byName[n.name], rechnova::ErrorNumber(n.id)) << n.name;
    }
    // A few fixed pairs that callers and stored statuses rely on.
    EXPECT_EQ(rechnova::ErrorNumber(rechnova::ErrorId::EanFormat), 101);
    EXPECT_EQ(rechnova::ErrorNumber(rechnova::ErrorId::XmlNotWellFormed), 113);
    EXPECT_EQ(rechnova::ErrorNumber(rechnova::ErrorId::RoutingNotFound), 685);
    EXPECT_EQ(rechnova::ErrorNumber(rechnova::ErrorId::ValidatorUnavailable), 710);
}

// Each text of the rows from `from` to `to` is wholly in its language: no word that marks English
// or one of the other two languages stands in any of them.
void ExpectNoWordOfAnotherLanguage(int32_t from, int32_t to) {
    const std::set<std::wstring> english = {L"the", L"of", L"is", L"not", L"value", L"with", L"without", L"found",
                                            L"which", L"where", L"than", L"more", L"line", L"only", L"holds", L"ends",
                                            L"leaves", L"written", L"save", L"write", L"leave", L"and", L"or",
                                            L"could", L"picture", L"folder", L"taken", L"owned", L"replaced",
                                            L"users", L"every"};
    const std::set<std::wstring> german = {L"der", L"die", L"das", L"ist", L"nicht", L"Datei", L"keine", L"oder",
                                           L"Sie", L"mit", L"ohne", L"Zeile", L"mehr", L"als", L"gefunden", L"Wert"};
    const std::set<std::wstring> french = {L"les", L"est", L"pas", L"fichier", L"sans", L"ligne", L"ou", L"une",
                                           L"trouvé", L"dans", L"valeur", L"plus", L"écrivez", L"enregistrez"};
    const std::set<std::wstring> italian = {L"il", L"è", L"non", L"senza", L"riga", L"nel", L"della", L"dei",
                                            L"oppure", L"valore", L"trovato", L"più", L"scrivete", L"salvate"};
    auto words = [](const std::wstring& text) {
        std::set<std::wstring> found;
        std::wstring word;
        for (wchar_t c : text + L" ") {
            if (std::iswalpha(c) || c > 0x7F) {
                word += c;
            } else if (!word.empty()) {
                found.insert(word);
                word.clear();
            }
        }
        return found;
    };
    size_t rows = 0;
    for (const auto& e : rechnova::ErrorTableEntries()) {
        if (e.id < from || e.id > to) continue;
        ++rows;
        SCOPED_TRACE(testing::Message() << "id " << e.id);
        const struct {
            const wchar_t* text;
            std::vector<const std::set<std::wstring>*> foreign;
        } languages[] = {{e.german, {&english, &french, &italian}},
                         {e.french, {&english, &german, &italian}},
                         {e.italian, {&english, &german, &french}}};
        for (const auto& l : languages)
            for (const std::wstring& word : words(l.text))
                for (const auto* list : l.foreign)
                    EXPECT_EQ(list->count(word), 0u) << rechnova::sys::ToUtf8(word) << " in "
                                                     << rechnova::sys::ToUtf8(l.text);
    }
    EXPECT_GT(rows, 0u);
}

// The load's refusal reasons (from 4400), those of what a document type declares and of an
// entity that expands too far among them.
TEST(ErrorTable, LoadRefusalTextsHaveNoWordOfAnotherLanguage) { ExpectNoWordOfAnotherLanguage(4400, 4499); }

// The system's reasons of a failed write.
TEST(ErrorTable, SystemReasonTextsHaveNoWordOfAnotherLanguage) { ExpectNoWordOfAnotherLanguage(4550, 4561); }

// The engine's own texts of a text that is no XML document, of a print job's file that cannot be
// written and of a working folder that cannot be had.
TEST(ErrorTable, EngineTextsHaveNoWordOfAnotherLanguage) { ExpectNoWordOfAnotherLanguage(4562, 4599); }

// The report renderer's refusals of a form, a picture and an output file, of a print job, a page
// file read back, an EMF page, a text it cannot draw and an operation out of order.
TEST(ErrorTable, RendererTextsHaveNoWordOfAnotherLanguage) { ExpectNoWordOfAnotherLanguage(4600, 4699); }

// A failed write names the system's reason in the module language, each error the engine meets by
// a text of its own (with its remedy where there is one), any other by its number; never the
// system's own English text. English and unknown languages read German.
TEST(ErrorTable, SystemReasonsAreInTheModuleLanguage) {
    const struct {
        int error;
        const wchar_t* texts[3];
    } rows[] = {
        {ENOSPC, {L"der Datenträger ist voll; schaffen Sie Platz, oder wählen Sie einen anderen Ordner",
                  L"le support de données est plein; libérez de la place, ou choisissez un autre dossier",
                  L"il supporto dati è pieno; liberate spazio, oppure scegliete un'altra cartella"}},
        {EACCES, {L"keine Berechtigung; wählen Sie einen Ordner, in den Sie schreiben dürfen",
                  L"autorisation refusée; choisissez un dossier dans lequel vous pouvez écrire",
                  L"autorizzazione negata; scegliete una cartella in cui potete scrivere"}},
        {EPERM, {L"keine Berechtigung; wählen Sie einen Ordner, in den Sie schreiben dürfen",
                 L"autorisation refusée; choisissez un dossier dans lequel vous pouvez écrire",
                 L"autorizzazione negata; scegliete una cartella in cui potete scrivere"}},
        {EROFS, {L"das Dateisystem kann nur gelesen werden; wählen Sie einen Ordner, in den Sie schreiben dürfen",
                 L"le système de fichiers est en lecture seule; choisissez un dossier dans lequel vous pouvez écrire",
                 L"il file system è di sola lettura; scegliete una cartella in cui potete scrivere"}},
        {ENOTDIR, {L"ein Teil des Pfades ist kein Ordner; nennen Sie einen bestehenden Ordner",
                   L"une partie du chemin n'est pas un dossier; indiquez un dossier existant",
                   L"una parte del percorso non è una cartella; indicate una cartella esistente"}},
        {EISDIR, {L"der Pfad ist ein Ordner; nennen Sie eine Datei", L"le chemin est un dossier; indiquez un fichier",
                  L"il percorso è una cartella; indicate un file"}},
        {EEXIST, {L"die Datei besteht bereits", L"le fichier existe déjà", L"il file esiste già"}},
        {ENOENT, {L"die Datei oder der Ordner besteht nicht; nennen Sie einen bestehenden Ordner",
                  L"le fichier ou le dossier n'existe pas; indiquez un dossier existant",
                  L"il file o la cartella non esiste; indicate una cartella esistente"}},
        {ENAMETOOLONG, {L"der Pfad oder ein Name darin ist zu lang; wählen Sie einen kürzeren",
                        L"le chemin ou l'un de ses noms est trop long; choisissez-en un plus court",
                        L"il percorso o un nome in esso è troppo lungo; sceglietene uno più breve"}},
        {EDQUOT, {L"das Speicherkontingent ist erschöpft; schaffen Sie Platz",
                  L"le quota de stockage est épuisé; libérez de la place", L"la quota di spazio è esaurita; liberate spazio"}},
        {EIO, {L"Ein-/Ausgabefehler des Datenträgers", L"erreur d'entrée/sortie du support de données",
               L"errore di ingresso/uscita del supporto dati"}},
        {EFBIG, {L"die Datei überschreitet die zulässige Grösse; wählen Sie einen Ordner auf einem Datenträger ohne diese Grenze",
                 L"le fichier dépasse la taille admise; choisissez un dossier sur un support de données sans cette limite",
                 L"il file supera la dimensione ammessa; scegliete una cartella su un supporto dati senza questo limite"}},
        {EILSEQ, {L"Systemfehler 84", L"erreur système 84", L"errore di sistema 84"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "errno " << row.error);
        const std::wstring system = rechnova::sys::FromUtf8(rechnova::sys::SystemErrorText(row.error));
        for (int32_t language : {1, 2, 3}) {
            const std::wstring text = rechnova::SystemReasonText(language, row.error);
            EXPECT_EQ(text, row.texts[language - 1]) << rechnova::sys::ToUtf8(text);
            EXPECT_EQ(text.find(system), std::wstring::npos);
        }
        EXPECT_EQ(rechnova::SystemReasonText(4, row.error), row.texts[0]);
        EXPECT_EQ(rechnova::SystemReasonText(0, row.error), row.texts[0]);
    }
}

TEST(ErrorTable, LoadedTextsObeyTheirLimits) {
    std::wstring text;
    ASSERT_TRUE(rechnova::LoadTableString(505, rechnova::kLangGerman, 10, &text));
    EXPECT_EQ(text, L"Die Daten ");
    EXPECT_FALSE(rechnova::LoadTableString(108, rechnova::kLangGerman, 511, &text));

    std::wstring out = L"unchanged";
    const wchar_t* inserts[3] = {L"abcdef", nullptr, nullptr};
    EXPECT_FALSE(rechnova::FillInserts(L"[%1]", inserts, 7, &out));
    EXPECT_EQ(out, L"unchanged");
    EXPECT_TRUE(rechnova::FillInserts(L"[%1]", inserts, 8, &out));
    EXPECT_EQ(out, L"[abcdef]");
    // Numbers beyond the three inserts and stray percent signs stay as written.
    EXPECT_TRUE(rechnova::FillInserts(L"%4 %12 %x 100%", inserts, 100, &out));
    EXPECT_EQ(out, L"%4 %12 %x 100%");
}

}  // namespace
