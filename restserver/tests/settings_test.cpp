// Server settings, protocol error texts and the command line.
#include "baseservice.h"
#include "resterrors.h"
#include "serversettings.h"
#include "resttest.h"

#include <rechnova/ini.h>
#include <rechnova/test/locale.h>
#include <rechnova/sysutil.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace rechnova::rest {
namespace {

using test::ReadFileText;
using test::WriteFileText;

// Adds nothing to RestTest; it only gives the settings tests a suite name of their own.
class SettingsTest : public test::RestTest {};

using test::Snapshot;

// No settings file is written beforehand, so the getters and the file must agree on the same
// defaults. The file is searched for single lines, which leaves the order of its keys open.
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

// Limits below 300 are raised to 300 for the caller only, while the file keeps what was written:
// "-5" gives 300 and stays "-5". The one exception is the marker -10, which gives the default 3600
// and is replaced in the file by "3600".
TEST_F(SettingsTest, InactivityIsClampedAndMarkerRewritten) {
    struct Case {
        const char* stored;
        int expected;
        // Differs from stored only in the -10 row; in the others it proves that clamping leaves
        // the file alone.
        const char* written;  // the value the file holds afterwards
    };
    const Case cases[] = {{"120", 300, "120"}, {"299", 300, "299"}, {"0", 300, "0"}, {"-5", 300, "-5"},
                          {"300", 300, "300"}, {"7200", 7200, "7200"}, {"-10", 3600, "3600"}};
    // Each row writes a new file and makes a new settings object, so no value read for an earlier
    // row can answer for this one. Init is not called: the getter alone must give the limit, and
    // it runs before the file is checked because the marker has to be replaced by then.
    for (const Case& c : cases) {
        WriteFileText(IniFile(), std::string("[Settings]\r\nInterface_Max_Inactivity_Sec=") + c.stored + "\r\n");
        CServerSettings settings;
        EXPECT_EQ(settings.GetMaxInactivitySec(), c.expected) << c.stored;
        EXPECT_EQ(ini::GetString(IniFile(), L"Settings", L"Interface_Max_Inactivity_Sec", L""),
                  std::wstring(c.written, c.written + strlen(c.written)));
    }
}

// Every numeric key is read as written or refused: whole decimal digits, blanks
// around them allowed (the log level and the idle limit may carry a minus); a
// refusal names the file, the key and the value, and a start refused writes nothing.
TEST_F(SettingsTest, NumbersAreWholeDecimalDigitsOrRefusedNamingFileKeyAndValue) {
    // Keys that take a minus are held to the signed 32-bit range, while the sizes and counts take
    // no minus and may go above 2147483647.
    const struct {
        const wchar_t* key;
        bool takesMinus;
    } keys[] = {{L"logLevel", true},       {L"Interface_Max_Inactivity_Sec", true}, {L"MaxUploadBytes", false},
                {L"MaxJsonBytes", false},  {L"MaxManagers", false},                 {L"MaxManagersPerClient", false},
                {L"MaxWorkingFolderBytes", false}};
    const struct {
        const char* written;  // what follows "<key>="
        const char* value;    // the value as the refusal names it
        // Describes the outcome for keys without a minus; for the others minusTaken decides
        // instead, and two of the reasons are replaced in the loop.
        const char* why;      // empty: taken
        bool minusTaken;      // taken by a key that takes a minus
    } rows[] = {
        {"5 MB", "5 MB", "expected", false},
        {"2e6", "2e6", "expected", false},
        {"1 kB", "1 kB", "expected", false},
        {" 12", "12", "", true},
        {"12 \t", "12", "", true},
        {"0x10", "0x10", "expected", false},
        {"+12", "+12", "expected", false},
        {"99999999999999999999", "99999999999999999999", "at most", false},
        {"-1", "-1", "expected", true},
        {"2147483648", "2147483648", "", false},
        {"-2147483648", "-2147483648", "expected", true},
        {"-2147483649", "-2147483649", "expected", false},
    };
    // Each key meets each row, because the same text can end differently: -1 is taken for logLevel
    // and refused for MaxManagers, while 2147483648 is refused for logLevel and taken for
    // MaxManagers.
    for (const auto& k : keys) {
        const std::string key = sys::ToUtf8(k.key);
        for (const auto& row : rows) {
            SCOPED_TRACE(key + "=" + row.written);
            const std::string content = "[Settings]\r\n" + key + "=" + row.written + "\r\n";
            WriteFileText(IniFile(), content);
            bool taken = row.why[0] == 0;
            std::string why = row.why;
            if (k.takesMinus) {
                taken = row.minusTaken;
                // This row's reason is empty because the other keys take the number. Left empty,
                // the search for it further down would match any refusal, so the limit that was
                // passed is put in.
                if (std::string(row.written) == "2147483648") why = "at most 2147483647";
                // Here the number is well formed for a key with a minus but one below the lowest
                // value, so the refusal must name the limit instead of the expected form.
                if (std::string(row.written) == "-2147483649") why = "at least -2147483648";
            }
            CServerSettings settings;
            std::string refusal;
            const int initialized = settings.Init(&refusal);
            // The refusal can also be asked for by key after Init, with the same text, and it is
            // empty when the value was taken.
            EXPECT_EQ(settings.NumberRefusal(k.key), refusal);
            if (taken) {
                EXPECT_EQ(initialized, 1);
                EXPECT_EQ(refusal, "");
                EXPECT_TRUE(settings.HasSetting(k.key));
                continue;
            }
            EXPECT_EQ(initialized, 0);
            // rfind with position 0 matches only at the start, so the refusal has to begin with
            // file, section, key and value; the reason after it is checked separately.
            EXPECT_EQ(refusal.rfind(IniFile() + ": [Settings] " + key + "=" + row.value + " is refused: ", 0), 0u)
                << refusal;
            EXPECT_NE(refusal.find(why), std::string::npos) << refusal;
            // A refused value counts as not set, although its line still stands in the file.
            EXPECT_FALSE(settings.HasSetting(k.key));
            // The file holds a single key, so exactly one refusal may be listed.
            EXPECT_EQ(settings.NumberRefusals(), std::vector<std::string>{refusal});
            // A start refused writes nothing: not even the log level a file without it would get.
            EXPECT_EQ(ReadFileText(IniFile()), content);
        }
    }
    // Sizes and counts read as written, blanks around them or not.
    WriteFileText(IniFile(), "[Settings]\r\nMaxUploadBytes= 12 \r\nMaxJsonBytes=\t5000000\r\nMaxManagers=7\r\n"
                             "MaxManagersPerClient=3\r\nMaxWorkingFolderBytes=104857600\r\n");
    // The five values all differ, so a getter that reads another key's value would show.
    CServerSettings settings;
    std::string refusal;
    EXPECT_EQ(settings.Init(&refusal), 1);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(settings.GetMaxUploadBytes(), 12);
    EXPECT_EQ(settings.GetMaxJsonBytes(), 5000000);
    EXPECT_EQ(settings.GetMaxManagers(), 7);
    EXPECT_EQ(settings.GetMaxManagersPerClient(), 3);
    EXPECT_EQ(settings.GetMaxWorkingFolderBytes(), 104857600);
}

// A settings file that exists but cannot be read refuses the start, naming
// itself and why, and stays as it was; only a missing one is made with defaults.
TEST_F(SettingsTest, ASettingsFileThatCannotBeReadRefusesTheStart) {
    const struct {
        const char* name;
        // Puts the obstacle at the settings file's path, which must be free when it runs. The text
        // with the NUL byte is built with its length, 12 + 12 + 2 = 26, since a string made from
        // the bare literal would end before the NUL.
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(IniFile()); }, "it is a folder"},
        {"not text", [&] { WriteFileText(IniFile(), std::string("[Settings]\r\nlogLevel=1\r\n\0\x01", 26)); },
         "it is not text (it holds a NUL byte)"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(IniFile().c_str(), 0600), 0); }, "it is not a regular file"},
        {"a link to a folder", [&] {
             std::filesystem::create_directory(DataDir() + "/elsewhere");
             std::filesystem::create_directory_symlink(DataDir() + "/elsewhere", IniFile());
         }, "it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's obstacle, whatever its kind; a path that does not exist is no
        // error. For a symbolic link only the link goes, not the folder behind it.
        std::filesystem::remove_all(IniFile());
        c.make();
        // Taken after the obstacle is in place and before the settings object exists, so changes
        // by the constructor count as well as those by Init.
        const std::string before = Snapshot(DataDir());
        CServerSettings settings;
        std::string refusal;
        EXPECT_EQ(settings.Init(&refusal), 0);
        EXPECT_EQ(refusal, "the settings file " + IniFile() + " cannot be read: " + c.reason);
        EXPECT_EQ(Snapshot(DataDir()), before);
    }
    // The counterpart: with nothing at the path, the same call succeeds and writes the default log
    // level.
    std::filesystem::remove_all(IniFile());
    CServerSettings settings;
    std::string refusal;
    EXPECT_EQ(settings.Init(&refusal), 1);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(ini::GetString(IniFile(), L"Settings", L"logLevel", L""), L"1");
}

TEST_F(SettingsTest, EndpointIsTrimmedAndSetPortKeepsThePath) {
    WriteFileText(IniFile(), "[Settings]\r\nEndpoint=https://host.example:8080/api/  \r\n");
    CServerSettings settings;
    EXPECT_EQ(settings.GetEndpoint(), "https://host.example:8080/api");
    EXPECT_TRUE(settings.SetPort(20000));
    EXPECT_EQ(settings.GetEndpoint(), "http://localhost:20000/api");
    EXPECT_FALSE(settings.SetPort(20000));  // unchanged port: nothing written
}

// Ports 15001 to 65499 are accepted, both ends included; the rows test each end and its neighbour
// outside.
TEST_F(SettingsTest, SetPortAcceptsOnlyTheRange) {
    CServerSettings settings;
    struct Case {
        unsigned port;
        bool accepted;
    };
    // All rows share one settings object, so the endpoint carries over: 65500 and 0 are tried
    // while port 65499 is set and must leave it standing.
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

// Either the stored flag or "-install" in the command line is enough, in upper or lower case. The
// slash form does not count here, although ParseCommandLine accepts it.
TEST_F(SettingsTest, CheckInstalledNeedsTheFlagOrTheInstallSwitch) {
    CServerSettings settings;
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -install "));
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -Install "));
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 /install "));
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 "));
    {
        // The switch is an ASCII word: a Turkish locale's "i" does not change it.
        rechnova::test::ScopedTurkishLocale turkish;
        // Stops the test when the locale is not available; the two checks below would otherwise
        // run under ordinary case rules and prove nothing.
        ASSERT_TRUE(turkish.Ok()) << "no Turkish locale";
        EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -install "));
        // Turkish rules lower "I" to a dotless letter, so a comparison that followed the locale
        // would miss this spelling.
        EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 -INSTALL "));
    }
    settings.SetIsInstalled(true);
    EXPECT_TRUE(settings.CheckInstalled("RechnovaServer450 "));
    // Clearing the flag must take effect at once on the same object, not just after a new start.
    settings.SetIsInstalled(false);
    EXPECT_FALSE(settings.CheckInstalled("RechnovaServer450 "));
}

// An id without a text, such as 499, gives a fallback that names the id and ignores the inserts.
TEST(RestErrorText, TableTextsWithInserts) {
    const int language = 1;
    struct Case {
        int id;
        std::vector<const char*> inserts;
        // Compared in full, including the blank that ends the text of 411.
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
        // Inserts a row does not give are passed as null. There are three slots, so a row may hold
        // three inserts at most.
        const char* in[3] = {nullptr, nullptr, nullptr};
        for (size_t i = 0; i < c.inserts.size(); ++i) in[i] = c.inserts[i];
        const std::wstring text = GetRestErrorText(language, c.id, in[0], in[1], in[2]);
        // Narrowing character by character is enough because the expected texts are plain ASCII.
        EXPECT_EQ(std::string(text.begin(), text.end()), c.expected) << c.id;
    }
    // Every language gives the same text; an insert holding "%2" is not formatted again.
    for (int lang : {1, 2, 3, 7})
        EXPECT_EQ(GetRestErrorText(lang, 402, "%2", "7"), L"The given interface instance [%2::7] does not exist");
}

// The last switch decides the command, but a port given earlier is kept: "-setport 15001 -status"
// gives command 5 with port 15001, and the reverse order gives 6. "-setport" without a number
// still gives 6, with port 0. A word without "-" or "/" and an unknown switch both leave the
// command at 0.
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
        // Starts at a value no row expects, so the rows with port 0 prove that ParseCommandLine
        // sets the port even when no switch names one.
        unsigned port = 99;
        ParseCommandLine(c.args, info, port);
        // The label is the last argument, so each row needs at least one.
        EXPECT_EQ(info.m_command, c.command) << c.args.back();
        EXPECT_EQ(port, c.port) << c.args.back();
    }
}

}  // namespace
}  // namespace rechnova::rest
