// Server settings, protocol error texts and the command line.
#include "baseservice.h"
#include "resterrors.h"
#include "serversettings.h"
#include "resttest.h"

#include <rechnova/ini.h>
#include <rechnova/test/locale.h>

namespace rechnova::rest {
namespace {

using test::ReadFileText;
using test::WriteFileText;

class SettingsTest : public test::RestTest {};

TEST_F(SettingsTest, FirstStartWritesDefaults) {
    CServerSettings settings;
    settings.Init();
    EXPECT_EQ(settings.IniPath(), IniFile());
    EXPECT_EQ(settings.LogPath(), LogFile());
    EXPECT_EQ(settings.GetEndpoint(), "http://localhost:35340/rechnovaServer450");
    EXPECT_EQ(settings.GetMaxInactivitySec(), 3600);
    EXPECT_EQ(settings.GetLogLevel(), 1u);
    EXPECT_EQ(settings.GetProcStartTime(), 0);
    const std::string ini = ReadFileText(IniFile());
    EXPECT_NE(ini.find("Endpoint=http://localhost:35340/rechnovaServer450"), std::string::npos) << ini;
    EXPECT_NE(ini.find("logLevel=1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Interface_Max_Inactivity_Sec=3600"), std::string::npos) << ini;
}

TEST_F(SettingsTest, InactivityIsClampedAndMarkerRewritten) {
    struct Case {
        const char* stored;
        int expected;
        const char* written;  // the value the file holds afterwards
    };
    const Case cases[] = {{"120", 300, "120"}, {"299", 300, "299"}, {"0", 300, "0"}, {"-5", 300, "-5"},
                          {"300", 300, "300"}, {"7200", 7200, "7200"}, {"-10", 3600, "3600"}};
    for (const Case& c : cases) {
        WriteFileText(IniFile(), std::string("[Settings]\r\nInterface_Max_Inactivity_Sec=") + c.stored + "\r\n");
        CServerSettings settings;
        EXPECT_EQ(settings.GetMaxInactivitySec(), c.expected) << c.stored;
        EXPECT_EQ(ini::GetString(IniFile(), L"Settings", L"Interface_Max_Inactivity_Sec", L""),
                  std::wstring(c.written, c.written + strlen(c.written)));
    }
}

TEST_F(SettingsTest, EndpointIsTrimmedAndSetPortKeepsThePath) {
    WriteFileText(IniFile(), "[Settings]\r\nEndpoint=https://host.example:8080/api/  \r\n");
    CServerSettings settings;
    EXPECT_EQ(settings.GetEndpoint(), "https://host.example:8080/api");
    EXPECT_TRUE(settings.SetPort(20000));
    EXPECT_EQ(settings.GetEndpoint(), "http://localhost:20000/api");
    EXPECT_FALSE(settings.SetPort(20000));  // unchanged port: nothing written
}

TEST_F(SettingsTest, SetPortAcceptsOnlyTheRange) {
    CServerSettings settings;
    struct Case {
        unsigned port;
        bool accepted;
    };
    for (const Case& c : {Case{15000, false}, Case{15001, true}, Case{65499, true}, Case{65500, false},
                          Case{0, false}}) {
        const std::string before = settings.GetEndpoint();
        EXPECT_EQ(settings.SetPort(c.port), c.accepted) << c.port;
        const std::string after = settings.GetEndpoint();
        if (c.accepted)
            EXPECT_EQ(after, "http://localhost:" + std::to_string(c.port) + "/rechnovaServer450");
        else
            EXPECT_EQ(after, before) << c.port;
    }
}

TEST_F(SettingsTest, CheckInstalledNeedsTheFlagOrTheInstallSwitch) {
    CServerSettings settings;
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -install "));
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -Install "));
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 /install "));
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 "));
    {
        // The switch is an ASCII word: a Turkish locale's "i" does not change it.
        rechnova::test::ScopedTurkishLocale turkish;
        ASSERT_TRUE(turkish.Ok()) << "no Turkish locale";
        EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -install "));
        EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -INSTALL "));
    }
    settings.SetIsInstalled(true);
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 "));
    settings.SetIsInstalled(false);
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 "));
}

TEST(RestErrorText, TableTextsWithInserts) {
    const int language = 1;
    struct Case {
        int id;
        std::vector<const char*> inserts;
        std::string expected;
    };
    const Case cases[] = {
        {401, {"x"}, "The URI path [x] is not valid"},
        {402, {"IAddress", "123"}, "The given interface instance [IAddress::123] does not exist"},
        {403, {"IRechnova", "Foo"}, "The given interface method [IRechnova::Foo] does not exist"},
        {404, {"Rechnova"}, "The main interface instance [Rechnova] could not be created"},
        {405, {}, "The <application/json> could not be read correctly"},
        {406, {"text/plain"}, "The content-type <text/plain> is not allowed - it must be <application/json>"},
        {407, {"IAddress", "SetPostal"}, "The given interface method [IAddress::SetPostal] produced a fatal, undefined error"},
        {408, {"IAddress", "SetPostal", "bstrZip"},
         "The variable [bstrZip] could not be extracted from the JSON of [IAddress::SetPostal]"},
        {409, {}, "The <application/json> can not be decoded"},
        {410, {"IRechnova"}, "The interface address <IRechnova> is undefined or null"},
        {411, {"IRechnova", "123456", "10"},
         "Exclusive access to the COM instance <IRechnova(123456)> was not granted within 10 s "},
        {412, {"IRechnova", "PrintAdjust"}, "The given interface method [IRechnova::PrintAdjust] is NOOP in the rest environment"},
        {499, {"ignored"}, "Error description not found in the string table!\n\n(resourceID = '499')"},
    };
    for (const Case& c : cases) {
        const char* in[3] = {nullptr, nullptr, nullptr};
        for (size_t i = 0; i < c.inserts.size(); ++i) in[i] = c.inserts[i];
        const std::wstring text = GetRestErrorText(language, c.id, in[0], in[1], in[2]);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.expected) << c.id;
    }
    // Every language gives the same text; an insert holding "%2" is not formatted again.
    for (int lang : {1, 2, 3, 7})
        EXPECT_EQ(GetRestErrorText(lang, 402, "%2", "7"), L"The given interface instance [%2::7] does not exist");
}

TEST(CommandLine, SwitchesAndPort) {
    struct Case {
        std::vector<std::string> args;
        int command;
        unsigned port;
    };
    const Case cases[] = {
        {{"p", "-install"}, 1, 0},       {{"p", "/INSTALL"}, 1, 0},       {{"p", "-Install"}, 1, 0},
        {{"p", "install"}, 0, 0},        {{"p", "-remove"}, 2, 0},        {{"p", "-uninstall"}, 2, 0},
        {{"p", "-debug"}, 3, 0},         {{"p", "-help"}, 4, 0},          {{"p", "/?"}, 4, 0},
        {{"p", "--help"}, 4, 0},
        {{"p", "-status"}, 5, 0},        {{"p", "-foo"}, 0, 0},           {{"p"}, 0, 0},
        {{"p", "-setport", "15001", "-status"}, 5, 15001},
        {{"p", "-status", "-setport", "15001"}, 6, 15001},
        {{"p", "-setport"}, 6, 0},
    };
    for (const Case& c : cases) {
        CBaseServiceCommandLineInfo info;
        unsigned port = 99;
        ParseCommandLine(c.args, info, port);
        EXPECT_EQ(info.m_command, c.command) << c.args.back();
        EXPECT_EQ(port, c.port) << c.args.back();
    }
}

}  // namespace
}  // namespace rechnova::rest
