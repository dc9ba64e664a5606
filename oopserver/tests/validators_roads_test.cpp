// A tariff validator whose table cannot be read, as a client meets it on each road: in process,
// through the out-of-process server and over REST. Each of the seven components is named a
// table of the practice in validators.ini that is missing or faulty; every service of its
// tariffs is then refused with the component's own code and a text naming the table (and the
// faulty line), never taken as a tariff that no component checks.
#include <rechnova/Rechnova450.h>
#include <rechnova/Validators.h>
#include <rechnova/textconv.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include "coretest.h"
#include "restpeer.h"
#include "textwords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <cctype>
#include <memory>
#include <string>

namespace {

using namespace rechnova;
using rechnova::test::Arg;
using rechnova::test::ComPtr;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

constexpr const char* kGln = "7634567890111";

// One service of each component's tariffs; a type of "001" goes through AddServiceEx.
struct Service {
    const char* component;
    const char* type;
    const char* code;
    const char* text = "";  // given: the service is complete without the table
    double unit = 0;
    double unitFactor = 0;
    YesNoType ignore = enNo;
};
const Service kServices[] = {
    {"ambulantChecker", "001", "00.0010"},
    {"assayChecker", "317", "1020.00"},
    {"pharmaChecker", "402", "7680536680544", "Acyclovir Mepha"},  // the drug table gives no text
    {"deviceChecker", "452", "01.01.01.00.1"},
    {"therapyChecker", "311", "7301"},
    {"caseGroupChecker", "010", "P67A"},
    {"otherChecker", "590", "1213"},
    // Given whole but checked: otherChecker cannot tell whether the tariff is its own.
    {"otherChecker", "590", "1255", "Blutegel", 1.0, 2.0},
};

// How a table named in validators.ini cannot be read: where the table should be, the file's text
// (%T stands for the tariff type, %C for the code) and what the component's text says of it.
enum class Place { kFile, kNothing, kFolder };
struct Fault {
    const char* name;
    Place place;
    std::string table;
    const char* reason;
};

// A table whose first 36 services are sound and whose 37th, on line 40, has a unit of two points.
std::string BadLineFarDown() {
    std::string text = "@version;Praxis 2024\n@tariff;%T;Tarif %T;2024\n@columns;tariff;code;unit;name_de\n";
    for (int i = 1; i <= 36; ++i) text += "%T;X" + std::to_string(i) + ";1.5;Name\n";
    return text + "%T;%C;1.0.0;Name\n";
}

const Fault kFaults[] = {
    {"a missing table", Place::kNothing, "", "kann nicht gelesen werden (die Datei fehlt)"},
    {"a folder in the table's place", Place::kFolder, "", "kann nicht gelesen werden (das ist keine Datei)"},
    {"an empty file", Place::kFile, "", "ist fehlerhaft (keine Zeile @columns)"},
    {"a decimal comma", Place::kFile,
     "@version;Praxis 2024\n@tariff;%T;Tarif %T;2024\n@columns;tariff;code;unit;name_de\n%T;%C;2,5;Name\n",
     "ist fehlerhaft (Zeile 4: unit: '2,5' ist keine Zahl)"},
    {"a bad line far down", Place::kFile, BadLineFarDown(), "ist fehlerhaft (Zeile 40: unit: '1.0.0' ist keine Zahl)"},
    {"no name_de column", Place::kFile, "@version;Praxis 2024\n@columns;tariff;code;unit\n%T;%C;2.5\n",
     "ist fehlerhaft (Zeile 2: Spalte 'name_de' fehlt)"},
};

// The remedy that ends the German text of a table that cannot be used.
constexpr const char* kRemedy = " Berichtigen Sie die Tabelle oder ihre Zeile Table= in validators.ini.";

using test::Answer;

class ValidatorTableRoads : public test::ModuleTextTest {
protected:
    void SetUp() override {
        test::ModuleTextTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* component : {"ambulantChecker", "assayChecker", "pharmaChecker", "deviceChecker",
                                      "therapyChecker", "caseGroupChecker", "otherChecker"})
            ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                            ShellQuote(std::string(RECHNOVA_LIB_DIR "/lib") + component + ".so"))
                          .status,
                      0);
        RegisterOutOfProcess();
    }

    // The practice's tables of this fault, one per component, named in validators.ini (a relative
    // path, as a practice writes it); the path each component's text names.
    std::map<std::string, std::string> NameTables(const Fault& fault) {
        std::map<std::string, std::string> paths;
        std::string settings;
        std::filesystem::create_directories(DataDir() + "/tables");
        for (const Service& s : kServices) {
            const std::string relative = std::string("tables/") + s.component + "-praxis.csv";
            const std::string path = DataDir() + "/" + relative;
            std::filesystem::remove_all(path);
            if (fault.place == Place::kFolder) std::filesystem::create_directories(path);
            if (fault.place == Place::kFile)
                test::WriteFileText(path, test::ReplaceAll(test::ReplaceAll(fault.table, "%T", s.type), "%C", s.code));
            if (!paths.count(s.component)) settings += std::string("[") + s.component + "]\nTable=" + relative + "\n";
            paths[s.component] = path;
        }
        test::WriteFileText(DataDir() + "/validators.ini", settings);
        return paths;
    }

    // The service through the COM interfaces of a manager (in process or out of process).
    static Answer ComRoad(IRechnova* manager, const Service& s) {
        Answer a;
        ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager);
        if (!request) return a;
        const std::wstring type = test::W(s.type), code = test::W(s.code), text = test::W(s.text);
        const std::wstring gln = test::W(kGln);
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG id = 0;
        if (std::string(s.type) == "001") {
            ComPtr<IServiceExInput> input;
            EXPECT_EQ(request->get_CreateServiceExInput(Arg(type), input.put()), S_OK);
            if (!input) return a;
            EXPECT_EQ(input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, Arg(gln), Arg(gln), &ok), S_OK);
            EXPECT_EQ(input->SetPatient(31471, enMale, &ok), S_OK);
            EXPECT_EQ(input->SetTreatment(enBS, enKVG, enAmbulatory, enSettlementElectronic, Arg(gln), &ok), S_OK);
            a.code = request->AddServiceEx(input.get(), Arg(type), Arg(code), Arg(L""), 1, 1, 45352, 0, enSideNone,
                                           Arg(text), s.unit, 0.89, 0, 0, 0, 0.89, 0, 0, 0, 0, enObligationAutomatic,
                                           Arg(L""), 0, Arg(L""), s.ignore, 0, &id, &ok);
        } else {
            a.code = request->AddService(Arg(type), Arg(code), Arg(L""), 1, 1, 45352, 0, Arg(gln), Arg(gln), Arg(text),
                                         s.unit, s.unitFactor, 1, 0, 0, enObligationAutomatic, Arg(L""), Arg(L""),
                                         s.ignore, 0, &id, &ok);
        }
        EXPECT_EQ(ok, a.code == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        a.text = test::U(AbortText(request.get()));
        return a;
    }

    Answer InProcess(const Service& s, LanguageType language = enGerman) {
        ComPtr<IRechnova> manager = CreateManager();
        if (!manager) return {};
        EXPECT_EQ(manager->put_ModuleLanguage(language), S_OK);
        return ComRoad(manager.get(), s);
    }

    Answer OutOfProcess(const Service& s, LanguageType language = enGerman) {
        ComPtr<IRechnova> manager = CreateOutOfProcessManager();
        if (!manager) return {};
        EXPECT_EQ(manager->put_ModuleLanguage(language), S_OK);
        return ComRoad(manager.get(), s);
    }

    Answer OverRest(const Service& s, LanguageType language = enGerman) {
        const std::string m = RestManager(language);
        if (m.empty()) return {};
        auto call = [&](const std::string& path, const std::string& json) { return RestCall("POST", path, json); };
        auto member = [&](const std::string& reply, const std::string& key) { return RestMember(reply, key); };
        const std::string r = member(m_rest->Call("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m),
                                     "pIGeneralInvoiceRequest");
        const std::string common = "\"pIGeneralInvoiceRequest\":" + r + ",\"bstrTariffType\":\"" + s.type +
                                   "\",\"bstrCode\":\"" + s.code + "\",\"bstrReferenceCode\":\"\",\"dQuantity\":1,"
                                   "\"lSessionNumber\":1,\"dDateBegin\":\"2024-03-01\",\"dDateEnd\":\"\","
                                   "\"bstrText\":\"" +
                                   s.text + "\",\"dAmount\":0,\"dVatRate\":0,\"eIsObligatory\":0,\"bstrRemark\":\"\","
                                   "\"bstrSectionCode\":\"\",\"eIgnoreValidate\":" + std::to_string(int(s.ignore)) +
                                   ",\"lServiceAttributes\":0";
        std::string reply;
        if (std::string(s.type) == "001") {
            const std::string in = member(
                m_rest->Call("GET", "/IGeneralInvoiceRequest/GetCreateServiceExInput?bstrTariffType=001&"
                                    "pIGeneralInvoiceRequest=" + r),
                "pIServiceExInput");
            const std::string i = "{\"pIServiceExInput\":" + in + ",";
            call("/IServiceExInput/SetPhysician", i + "\"eMedicalRole\":1,\"eBillingRole\":0,"
                                                      "\"bstrEanNumberProvider\":\"" + kGln +
                                                      "\",\"bstrEanNumberResponsible\":\"" + kGln + "\"}");
            call("/IServiceExInput/SetPatient", i + "\"dBirthdate\":\"1986-02-28\",\"eSex\":1}");
            call("/IServiceExInput/SetTreatment", i + "\"eCanton\":3,\"eLaw\":0,\"eTreatmentType\":0,\"eSettlement\":0,"
                                                      "\"bstrEanNumberSection\":\"" + kGln + "\"}");
            reply = call("/IGeneralInvoiceRequest/AddServiceEx",
                         "{\"pIServiceExInput\":" + in + "," + common + ",\"eSide\":0,\"dUnitMT\":" +
                             std::to_string(s.unit) + ",\"dUnitFactorMT\":0.89,\"dUnitInternalScalingFactorMT\":0,"
                             "\"dAmountMT\":0,\"dUnitTT\":0,\"dUnitFactorTT\":0.89,\"dUnitInternalScalingFactorTT\":0,"
                             "\"dAmountTT\":0,\"lGroupSize\":0}");
        } else {
            reply = call("/IGeneralInvoiceRequest/AddService",
                         "{" + common + ",\"bstrProviderEAN\":\"" + kGln + "\",\"bstrResponsibleEAN\":\"" + kGln +
                             "\",\"dUnit\":" + std::to_string(s.unit) + ",\"dUnitFactor\":" +
                             std::to_string(s.unitFactor) + ",\"dExternalFactor\":1}");
        }
        const Answer a = RestAnswer(reply);
        RestDestruct(m);
        return a;
    }
};

TEST_F(ValidatorTableRoads, ATableThatCannotBeReadRefusesItsTariffsOnEveryRoad) {
    const struct {
        const char* name;
        std::function<Answer(const Service&)> add;
    } roads[] = {
        {"in process", [this](const Service& s) { return InProcess(s); }},
        {"out of process", [this](const Service& s) { return OutOfProcess(s); }},
        {"REST", [this](const Service& s) { return OverRest(s); }},
    };
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        const std::map<std::string, std::string> paths = NameTables(fault);
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            for (const Service& s : kServices) {
                SCOPED_TRACE(std::string(s.component) + " " + s.type + "::" + s.code);
                const Answer a = road.add(s);
                EXPECT_EQ(a.code, long(enCheckerTableError)) << a.text;
                EXPECT_EQ(a.text, std::string(s.component) + ": Die Tariftabelle '" + paths.at(s.component) + "' " +
                                      fault.reason + "." + kRemedy);
            }
        }
    }

    // What a client waives and gives whole is stored as given, as without the component; the
    // tables repaired (no setting), every service is checked and accepted again.
    Service waived = kServices[6];
    waived.text = "Massagetechniken";
    waived.unit = 5;
    waived.unitFactor = 1;
    waived.ignore = enYes;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        EXPECT_EQ(road.add(waived).code, S_OK);
    }
    std::filesystem::remove(DataDir() + "/validators.ini");
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        for (const Service& s : kServices) {
            SCOPED_TRACE(std::string(s.component) + " " + s.type + "::" + s.code);
            const Answer a = road.add(s);
            EXPECT_EQ(a.code, S_OK) << a.text;
        }
        // A tariff that no component checks still meets its own refusal when its text is missing.
        const Service none = {"", "312", "A1", "", 3, 1};
        const Answer a = road.add(none);
        EXPECT_EQ(a.code, 641L) << a.text;
        EXPECT_EQ(a.text, "AddService(bstrText): Die Leistung [312::A1] ist ohne diesen Wert nicht verrechenbar, und "
                          "keine Tariftabelle liefert ihn; die Leistung wird nicht gespeichert!");
    }
}

// Words of the texts the components gave in English and German before their table had French and
// Italian ones; none may stand in a text of another language.
const char* const kEnglishWords[] = {"line", "is", "no", "number", "missing", "given", "twice", "unknown", "fields",
                                     "where", "empty", "negative", "not", "read", "error", "such", "directory",
                                     "cannot", "faulty", "whole", "takes", "without", "second", "the", "of"};
const char* const kGermanWords[] = {"Die", "die", "ist", "Zeile", "Spalte", "keine", "fehlt", "Datei", "Tariftabelle",
                                    "nicht", "werden", "fehlerhaft", "Berichtigen", "Sie", "Tabelle", "oder", "ihre"};
const char* const kFrenchWords[] = {"La", "la", "le", "est", "ligne", "colonne", "fichier", "pas", "erronée",
                                    "Corrigez", "ou", "sa", "dans"};
const char* const kItalianWords[] = {"il", "è", "riga", "colonna", "non", "errata", "tabella", "Correggete", "sua",
                                     "può", "essere"};

// A table the component cannot use is refused in the module language on every road, as its other
// texts are: the table's fault and the remedy too, with no word of another language; the path,
// the line and what the line holds stay as they are.
TEST_F(ValidatorTableRoads, ATableThatCannotBeUsedIsRefusedInTheModuleLanguage) {
    const Fault date = {"a date that is none", Place::kFile, "@columns;tariff;code;to;name_de\n%T;%C;2024-13-01;Name\n",
                        ""};
    const Fault count = {"a line short of a field", Place::kFile, "@columns;tariff;code;name_de\n%T;%C\n", ""};
    const struct {
        const Fault* fault;
        const char* reason[3];  // German, French, Italian: what follows the path
    } faults[] = {
        {&kFaults[0], {"kann nicht gelesen werden (die Datei fehlt)", "ne peut pas être lue (le fichier n'existe pas)",
                       "non può essere letta (il file non esiste)"}},
        {&kFaults[1], {"kann nicht gelesen werden (das ist keine Datei)", "ne peut pas être lue (ce n'est pas un fichier)",
                       "non può essere letta (non è un file)"}},
        {&kFaults[2], {"ist fehlerhaft (keine Zeile @columns)", "est erronée (aucune ligne @columns)",
                       "è errata (nessuna riga @columns)"}},
        {&kFaults[3], {"ist fehlerhaft (Zeile 4: unit: '2,5' ist keine Zahl)",
                       "est erronée (ligne 4: unit: '2,5' n'est pas un nombre)",
                       "è errata (riga 4: unit: '2,5' non è un numero)"}},
        {&kFaults[5], {"ist fehlerhaft (Zeile 2: Spalte 'name_de' fehlt)",
                       "est erronée (ligne 2: colonne 'name_de' manquante)",
                       "è errata (riga 2: colonna 'name_de' mancante)"}},
        {&date, {"ist fehlerhaft (Zeile 2: to: '2024-13-01' ist kein Datum JJJJ-MM-TT)",
                 "est erronée (ligne 2: to: '2024-13-01' n'est pas une date AAAA-MM-JJ)",
                 "è errata (riga 2: to: '2024-13-01' non è una data AAAA-MM-GG)"}},
        {&count, {"ist fehlerhaft (Zeile 2: 2 Felder, wo @columns 3 nennt)",
                  "est erronée (ligne 2: 2 champs là où @columns en nomme 3)",
                  "è errata (riga 2: 2 campi dove @columns ne nomina 3)"}},
    };
    const struct {
        LanguageType language;
        const char* table;
        const char* remedy;
    } languages[] = {
        {enGerman, "Die Tariftabelle", "Berichtigen Sie die Tabelle oder ihre Zeile Table= in validators.ini."},
        {enFrench, "La table tarifaire", "Corrigez la table ou sa ligne Table= dans validators.ini."},
        {enItalian, "La tabella tariffale", "Correggete la tabella o la sua riga Table= in validators.ini."},
    };
    auto foreignWords = [&](LanguageType language) {
        std::set<std::string> words(std::begin(kEnglishWords), std::end(kEnglishWords));
        if (language != enGerman) words.insert(std::begin(kGermanWords), std::end(kGermanWords));
        if (language != enFrench) words.insert(std::begin(kFrenchWords), std::end(kFrenchWords));
        if (language != enItalian) words.insert(std::begin(kItalianWords), std::end(kItalianWords));
        for (const auto& l : languages)  // a word both languages share is no sign of the other one
            if (l.language == language)
                for (const std::string& own : test::TextWords(std::string(l.table) + " " + l.remedy, {}))
                    words.erase(own);
        return words;
    };
    const struct {
        const char* name;
        std::function<Answer(const Service&, LanguageType)> add;
    } roads[] = {
        {"in process", [this](const Service& s, LanguageType l) { return InProcess(s, l); }},
        {"out of process", [this](const Service& s, LanguageType l) { return OutOfProcess(s, l); }},
        {"REST", [this](const Service& s, LanguageType l) { return OverRest(s, l); }},
    };
    const Service& s = kServices[2];  // pharmaChecker
    for (const auto& f : faults) {
        SCOPED_TRACE(f.fault->name);
        const std::string path = NameTables(*f.fault).at(s.component);
        for (size_t i = 0; i < std::size(languages); ++i) {
            const auto& l = languages[i];
            SCOPED_TRACE(int(l.language));
            const std::set<std::string> foreign = foreignWords(l.language);
            for (const auto& road : roads) {
                SCOPED_TRACE(road.name);
                const Answer a = road.add(s, l.language);
                EXPECT_EQ(a.code, long(enCheckerTableError)) << a.text;
                EXPECT_EQ(a.text, std::string(s.component) + ": " + l.table + " '" + path + "' " + f.reason[i] + ". " +
                                      l.remedy);
                for (const std::string& word : test::TextWords(a.text, {path, s.component}))
                    EXPECT_EQ(foreign.count(word), 0u) << word << " in " << a.text;
            }
        }
    }
}

}  // namespace
