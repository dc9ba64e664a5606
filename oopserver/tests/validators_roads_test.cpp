// A tariff validator whose table cannot be read, as a client meets it on each road: in process,
// through the out-of-process server and over REST. Each of the seven components is named a
// table of the practice in validators.ini that is missing or faulty; every service of its
// tariffs is then refused with the component's own code and a text naming the table (and the
// faulty line), never taken as a tariff that no component checks.
#include <rechnova/Rechnova450.h>
#include <rechnova/Validators.h>
#include <rechnova/ini.h>
#include <rechnova/rpc.h>
#include <rechnova/textconv.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include "coretest.h"
#include "restpeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
    {"a missing table", Place::kNothing, "", "kann nicht gelesen werden (No such file or directory)"},
    {"a folder in the table's place", Place::kFolder, "", "kann nicht gelesen werden (not a file)"},
    {"an empty file", Place::kFile, "", "ist fehlerhaft (no @columns line)"},
    {"a decimal comma", Place::kFile,
     "@version;Praxis 2024\n@tariff;%T;Tarif %T;2024\n@columns;tariff;code;unit;name_de\n%T;%C;2,5;Name\n",
     "ist fehlerhaft (line 4: unit: '2,5' is no number)"},
    {"a bad line far down", Place::kFile, BadLineFarDown(), "ist fehlerhaft (line 40: unit: '1.0.0' is no number)"},
    {"no name_de column", Place::kFile, "@version;Praxis 2024\n@columns;tariff;code;unit\n%T;%C;2.5\n",
     "ist fehlerhaft (line 2: column 'name_de' missing)"},
};

// What a road answered to one service.
struct Answer {
    long code = 0;
    std::string text;
};

class ValidatorTableRoads : public test::CoreTest {
protected:
    void SetUp() override {
        test::CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        for (const char* component : {"ambulantChecker", "assayChecker", "pharmaChecker", "deviceChecker",
                                      "therapyChecker", "caseGroupChecker", "otherChecker"})
            ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                            ShellQuote(std::string(RECHNOVA_LIB_DIR "/lib") + component + ".so"))
                          .status,
                      0);
        ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/oopProxyRechnova450") + " /RegServer").status, 0);
        ini::WriteInt(DataDir() + "/oopProxyRechnovaApp450.ini", L"PARAMS", L"ExeTimeOut", 300);
    }
    void TearDown() override {
        m_rest.reset();
        // The out-of-process server ends one time-out after its last client.
        rpc::DisconnectAll();
        if (m_serverPid > 0) {
            for (int i = 0; i < 1500 && ::kill(m_serverPid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(::kill(m_serverPid, 0), 0);
        }
        test::CoreTest::TearDown();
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

    Answer InProcess(const Service& s) {
        ComPtr<IRechnova> manager = CreateManager();
        return manager ? ComRoad(manager.get(), s) : Answer{};
    }

    Answer OutOfProcess(const Service& s) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"oopProxyRechnova450.Rechnova", &clsid), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()), S_OK);
        if (!unknown) return {};
        m_serverPid = rpc::ServerProcessId(clsid);
        EXPECT_NE(m_serverPid, ::getpid());
        ComPtr<IRechnova> manager = unknown.As<IRechnova>(IID_IRechnova);
        return manager ? ComRoad(manager.get(), s) : Answer{};
    }

    Answer OverRest(const Service& s) {
        if (!m_rest) {
            m_rest = std::make_unique<test::RestPeer>();
            if (!m_rest->Start(DataDir(), WorkDir(), Root() + "/restserver.txt")) return {};
        }
        const std::string body = Root() + "/call.json";
        auto call = [&](const std::string& path, const std::string& json) {
            test::WriteFileText(body, json);
            return m_rest->Call("POST", path, "application/json", body);
        };
        auto member = [&](const std::string& reply, const std::string& key) {
            test::WriteFileText(Root() + "/reply.json", reply);
            std::string value = Shell("jq -j ." + key + " " + ShellQuote(Root() + "/reply.json")).output;
            return value == "null" ? std::string() : value;
        };
        const std::string m = member(m_rest->Call("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova");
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
        Answer a;
        a.code = std::atol(member(reply, "abortCode").c_str());
        a.text = member(reply, "pbstrAbort");
        if (member(reply, "pbStatus") != "true" && a.code == 0) a.text = reply;  // a reply the test did not expect
        call("/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + m + "}");
        return a;
    }

    pid_t m_serverPid = 0;
    std::unique_ptr<test::RestPeer> m_rest;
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
                                      fault.reason + ".");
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

// The component's text of a table it cannot use is in the module language, as its other texts are;
// the path and the table's own words stay as they are.
TEST_F(ValidatorTableRoads, ATableThatCannotBeUsedIsRefusedInTheModuleLanguage) {
    const struct {
        LanguageType language;
        const char* unreadable;
        const char* faulty;
    } languages[] = {
        {enGerman, "Die Tariftabelle '%P' kann nicht gelesen werden", "Die Tariftabelle '%P' ist fehlerhaft"},
        {enFrench, "La table tarifaire '%P' ne peut pas être lue", "La table tarifaire '%P' est erronée"},
        {enItalian, "La tabella tariffale '%P' non può essere letta", "La tabella tariffale '%P' è errata"},
    };
    const Service& s = kServices[2];  // pharmaChecker
    for (const auto& l : languages) {
        SCOPED_TRACE(int(l.language));
        for (const Fault* fault : {&kFaults[0], &kFaults[3]}) {
            SCOPED_TRACE(fault->name);
            const std::string path = NameTables(*fault).at(s.component);
            const std::string start = fault == &kFaults[0] ? l.unreadable : l.faulty;
            const std::string reason = std::string(fault->reason).substr(std::string(fault->reason).find(" ("));
            ComPtr<IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            EXPECT_EQ(manager->put_ModuleLanguage(l.language), S_OK);
            const Answer a = ComRoad(manager.get(), s);
            EXPECT_EQ(a.code, long(enCheckerTableError)) << a.text;
            EXPECT_EQ(a.text, std::string(s.component) + ": " + test::ReplaceAll(start, "%P", path) + reason + ".");
        }
    }
}

}  // namespace
