// The manager: as a client sees it (the built module registered with regsvr,
// created by ProgID, driven through IRechnova), and its settings, working
// folder, temporary names and cleanup pass.
#include "coretest.h"

#include "objects/backgroundfree.h"
#include "objects/coresettings.h"
#include "objects/rechnova.h"
#include "xml/xmlbase.h"
#include "staticmanager.h"

#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::ReadFileText;
using rechnova::test::WriteFileText;

namespace {

std::wstring Wide(const std::string& text) { return rechnova::sys::FromUtf8(text); }

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ================================================================== as a client

class ManagerClientTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
    }
};

TEST_F(ManagerClientTest, RegistrationMakesOnlyTheManagerCreatable) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Rechnova);
    ASSERT_EQ(CLSIDFromProgID(L"Rechnova450.Rechnova.1", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Rechnova);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Rechnova, &progId), S_OK);
    EXPECT_STREQ(progId, L"Rechnova450.Rechnova.1");
    CoTaskMemFree(progId);

    namespace reg = rechnova::registry;
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(CLSID_Rechnova);
    EXPECT_EQ(reg::GetValue(key).value_or(L""), L"Rechnova Class");
    EXPECT_EQ(reg::GetValue(key + L"\\ProgID").value_or(L""), L"Rechnova450.Rechnova.1");
    EXPECT_EQ(reg::GetValue(key + L"\\VersionIndependentProgID").value_or(L""), L"Rechnova450.Rechnova");
    EXPECT_TRUE(reg::KeyExists(key + L"\\Programmable"));
    EXPECT_EQ(reg::GetValue(key + L"\\InprocServer32").value_or(L""), Wide(fs::canonical(CoreLibrary()).string()));
    EXPECT_EQ(reg::GetValue(key + L"\\InprocServer32", L"ThreadingModel").value_or(L""), L"Apartment");
    EXPECT_EQ(reg::GetValue(key + L"\\TypeLib").value_or(L""), rechnova::GuidToString(LIBID_RECHNOVA450Lib));
    EXPECT_EQ(reg::GetValue(L"Rechnova450.Rechnova").value_or(L""), L"Rechnova Class");
    EXPECT_EQ(reg::GetValue(L"Rechnova450.Rechnova\\CurVer").value_or(L""), L"Rechnova450.Rechnova.1");
    EXPECT_EQ(reg::GetValue(L"Rechnova450.Rechnova.1").value_or(L""), L"Rechnova Class");
    EXPECT_EQ(reg::GetValue(L"TypeLib\\" + rechnova::GuidToString(LIBID_RECHNOVA450Lib) + L"\\1.0").value_or(L""),
              L"Rechnova450 1.0 Type Library");

    const CLSID* others[] = {&CLSID_GeneralInvoiceRequest, &CLSID_Address, &CLSID_ServiceExInput,
                             &CLSID_GeneralInvoiceResult};
    for (const CLSID* other : others) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(rechnova::GuidToString(*other)));
        EXPECT_FALSE(reg::KeyExists(L"CLSID\\" + rechnova::GuidToString(*other) + L"\\ProgID"));
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(*other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.put_void()),
                  CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_FALSE(unknown);
    }
}

TEST_F(ManagerClientTest, InterfacesVersionsAndProperties) {
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);

    ComPtr<ISupportErrorInfo> support = manager.As<ISupportErrorInfo>(IID_ISupportErrorInfo);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRechnova), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_TRUE(manager.As<IDispatch>(IID_IDispatch));
    EXPECT_FALSE(manager.As<IGeneralInvoiceRequest>(IID_IGeneralInvoiceRequest));

    Bstr version, text;
    EXPECT_EQ(manager->get_ModuleVersion(version.put()), S_OK);
    EXPECT_EQ(version.str(), L"4.50.034");
    EXPECT_EQ(manager->get_ModuleVersionText(text.put()), S_OK);
    EXPECT_EQ(text.str(), L"GeneralInvoiceRequest4.50.034 ATL Module");
    EXPECT_EQ(text.str().size(), 40u);

    ModusType modus = enTest;
    EXPECT_EQ(manager->get_Modus(&modus), S_OK);
    EXPECT_EQ(modus, enProduction);
    EXPECT_EQ(manager->put_Modus(static_cast<ModusType>(5)), S_OK);
    EXPECT_EQ(manager->get_Modus(&modus), S_OK);
    EXPECT_EQ(static_cast<int>(modus), 5);

    const std::pair<int, int> languages[] = {{1, 1}, {2, 2}, {3, 3}, {0, 1}, {4, 1}, {3, 3}, {7, 1}, {-1, 1}};
    for (auto [given, stored] : languages) {
        SCOPED_TRACE(given);
        EXPECT_EQ(manager->put_ModuleLanguage(static_cast<LanguageType>(given)), S_OK);
        LanguageType language{};
        EXPECT_EQ(manager->get_ModuleLanguage(&language), S_OK);
        EXPECT_EQ(static_cast<int>(language), stored);
    }

    // One request for the manager's whole life, handed out with a reference for the caller.
    ComPtr<IGeneralInvoiceRequest> first = GetRequest(manager.get());
    ComPtr<IGeneralInvoiceRequest> second = GetRequest(manager.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first.As<IUnknown>(IID_IUnknown).get(), second.As<IUnknown>(IID_IUnknown).get());
    EXPECT_EQ(AbortText(first.get()), L"");
}

TEST_F(ManagerClientTest, SetLogoAnswersAndAbortTextsInThreeLanguages) {
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    const std::string logo = Root() + "/logo.bmp";
    WriteFileText(logo, "BM");
    const std::string missing = Root() + "/nö.bmp";

    struct Case {
        int language;
        std::wstring file;
        HRESULT hr;
        std::wstring abort;
    };
    const Case cases[] = {
        {1, Wide(logo), S_OK, L""},
        {1, L"", 1, L""},
        {1, Wide(missing), 758, L"Das File [SetLogo1::" + Wide(missing) + L"] existiert nicht!"},
        {2, Wide(missing), 758, L"Le fichier [SetLogo1::" + Wide(missing) + L"] n'existe pas!"},
        {3, Wide(missing), 758, L"Il file [SetLogo1::" + Wide(missing) + L"] non esiste!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.file));
        ASSERT_EQ(manager->put_ModuleLanguage(static_cast<LanguageType>(c.language)), S_OK);
        Bstr file(c.file);
        VARIANT_BOOL status = 7;
        EXPECT_EQ(manager->SetLogo(file.get(), 50, 20, &status), c.hr);
        EXPECT_EQ(status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(AbortText(manager.get()), c.abort);
        EXPECT_EQ(AbortText(manager.get()), c.abort);
        IErrorInfo* info = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE) << "a failed check publishes no error information";
    }
    // A null name counts as empty.
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(manager->SetLogo(nullptr, 0, 0, &status), 1);
    EXPECT_EQ(status, VARIANT_FALSE);
}

TEST_F(ManagerClientTest, NegativeResultPublishesErrorInfoWithTheProgId) {
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->get_GeneralInvoiceRequest(nullptr), E_POINTER);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    Bstr source;
    GUID guid{};
    info->GetSource(source.put());
    info->GetGUID(&guid);
    EXPECT_EQ(source.str(), L"Rechnova450.Rechnova.1");
    EXPECT_TRUE(guid == IID_IRechnova);
    VARIANT_BOOL status = VARIANT_FALSE;
    Bstr abort;
    EXPECT_EQ(manager->GetAbortInfo(abort.put(), &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
}

TEST_F(ManagerClientTest, LogSettingsRoundTripThroughTheSessionLog) {
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    LONG level = -1, size = -1;
    YesNoType archive = enYes;
    Bstr folder;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(manager->GetLogSettings(&level, &size, &archive, folder.put(), &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_EQ(level, 1);  // a new session log starts at level 1
    EXPECT_EQ(archive, enNo);
    EXPECT_FALSE(folder.null());

    const std::string archiveDir = Root() + "/archive";
    Bstr archiveText(Wide(archiveDir));
    EXPECT_EQ(manager->SetLogSettings(2, 3000, enYes, archiveText.get(), &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_EQ(manager->GetLogSettings(&level, &size, &archive, folder.put(), &status), S_OK);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(archive, enYes);
    EXPECT_EQ(folder.str(), Wide(archiveDir));
    // The settings live in the head of the session log for the next process.
    EXPECT_NE(ReadFileText(SessionLogFile()).find("logLevel='2'"), std::string::npos);
}

// In process, as out of process and over REST (each road's own test takes the same rows): the
// archive folder set through the manager is answered as set, stands in the session log's head
// in its written form, and a later session, whose log object reads that head, answers it again;
// so whether the session that sets it has written its log or, with logging off, never opened it.
TEST_F(ManagerClientTest, ArchiveFoldersAreReadBackFromTheHeadByALaterSession) {
    // A new manager that has set the session log's level and folder (null when none was made).
    const auto managerThatSet = [this](LONG level, const std::wstring& folder) {
        ComPtr<IRechnova> manager = CreateManager();
        EXPECT_TRUE(manager);
        if (!manager) return manager;
        Bstr given(folder);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(manager->SetLogSettings(level, 1000, enNo, given.get(), &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return manager;
    };
    // The settings a manager answers: level 1, the size set and the row's folder.
    const auto expectFolder = [](IRechnova* manager, const std::wstring& folder) {
        EXPECT_EQ(rechnova::test::LogSettingsOf(manager), (rechnova::test::LogSettingsView{1, 1000, enNo, folder, VARIANT_TRUE}));
    };
    for (const LONG startLevel : {1, 0}) {
        for (const rechnova::test::LogArchiveFolder& row : rechnova::test::LogArchiveFolders()) {
            SCOPED_TRACE(std::string(row.name) + (startLevel ? ", set in a session that wrote its log"
                                                             : ", set in a session with logging off"));
            // The session that sets the folder starts with this level.
            managerThatSet(startLevel, L"");
            const std::wstring folder = rechnova::test::ArchiveFolderOf(Root(), row);
            {
                ComPtr<IRechnova> manager = managerThatSet(1, folder);
                ASSERT_TRUE(manager);
                expectFolder(manager.get(), folder);
            }
            // The session has ended with its manager; the log restarted with the new head.
            const std::string log = ReadFileText(SessionLogFile());
            rechnova::test::ExpectHeadHoldsArchiveFolder(log, Root(), row);
            EXPECT_EQ(log.find("start session ["), std::string::npos);
            ComPtr<IRechnova> later = CreateManager();
            ASSERT_TRUE(later);
            EXPECT_NE(ReadFileText(SessionLogFile()).find("start session ["), std::string::npos);
            expectFolder(later.get(), folder);
        }
    }
}

TEST_F(ManagerClientTest, ReplayLinesOnePerCallStatusFirst) {
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    VARIANT_BOOL status;
    Bstr empty(L"");
    Bstr abort;
    manager->SetLogo(empty.get(), 3, 4, &status);
    manager->GetAbortInfo(abort.put(), &status);  // no line
    manager->put_ModuleLanguage(static_cast<LanguageType>(4));
    LanguageType language;
    manager->get_ModuleLanguage(&language);
    ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());

    auto entries = SessionLogEntries();
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {
        {"1", "SetLogo", "", "3", "4"},
        {"0", "put_ModuleLanguage", "4"},
        {"0", "get_ModuleLanguage", "1"},
        {"0", "get_GeneralInvoiceRequest"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto& entry = entries[i];
        EXPECT_EQ(entry["status"], expected[i][0]);
        EXPECT_EQ(entry["interface"], "IRechnova");
        EXPECT_EQ(entry["methode"], expected[i][1]);
        EXPECT_EQ(entry["taskID"], "0");
        for (size_t a = 2; a < expected[i].size(); ++a) EXPECT_EQ(entry["argv" + std::to_string(a - 1)], expected[i][a]);
    }
    // The request's address as a hexadecimal number.
    const std::string pointer = entries[3]["argv1"];
    EXPECT_FALSE(pointer.empty());
    EXPECT_EQ(pointer.find_first_not_of("0123456789abcdef"), std::string::npos) << pointer;

    // Logging off: no lines at all (the log restarts with its new settings).
    Bstr archive(L"");
    EXPECT_EQ(manager->SetLogSettings(0, 1000, enNo, archive.get(), &status), S_OK);
    manager->put_Modus(enTest);
    manager->SetLogo(empty.get(), 3, 4, &status);
    EXPECT_TRUE(SessionLogEntries().empty());
}

TEST_F(ManagerClientTest, ConstructionAndReleaseTraces) {
    {
        ComPtr<IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
    }
    const std::string log = ReadFileText(SessionLogFile());
    size_t construct = log.find("rechnova::finalConstruct this=[");
    ASSERT_NE(construct, std::string::npos) << log;
    const std::string line = log.substr(construct, log.find('\n', construct) - construct);
    EXPECT_NE(line.find("] taskID=[0] instanceID=["), std::string::npos) << line;
    EXPECT_NE(line.find("] runAsService=["), std::string::npos) << line;
    EXPECT_NE(line.find("] forcedAsService=[false]"), std::string::npos) << line;
    EXPECT_NE(log.find("rechnova::finalRelease this=[", construct), std::string::npos);
    // The settings file got its forcedAsService default.
    EXPECT_NE(ReadFileText(IniFile()).find("forcedAsService=0"), std::string::npos);
}

TEST_F(ManagerClientTest, RequestHeldPastItsManagerStillAnswers) {
    ComPtr<IGeneralInvoiceRequest> request;
    {
        ComPtr<IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
        request = GetRequest(manager.get());
    }
    ASSERT_TRUE(request);
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(request->Initialize(enFrench, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    EXPECT_EQ(AbortText(request.get()), L"");
}

using ManagerThreads = ManagerClientTest;

TEST_F(ManagerThreads, ManagersReleasedDuringTheirCleanupPass) {
    // Many entries for the passes to scan while their managers go away at once.
    const std::string parent = rechnova::test::CoreProductFolder(WorkDir()) + "/";
    fs::create_directories(parent);
    for (int i = 0; i < 3000; ++i) fs::create_directory(parent + "Fakturo450_young" + std::to_string(i));
    for (int i = 0; i < 10; ++i) {
        ComPtr<IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
    }
    // Young folders stay; every manager left its own folder.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(parent)) folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 3010u);
}

TEST_F(ManagerThreads, LogSettingsChangeWhileTheCleanupPassTraces) {
    // A verbose pass over many entries traces through the manager's common
    // object while the client switches the session log on and off; the
    // ThreadSanitizer run finds any unguarded field they share.
    WriteFileText(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\nverbose=1\r\n");
    const std::string parent = rechnova::test::CoreProductFolder(WorkDir()) + "/";
    fs::create_directories(parent);
    for (int i = 0; i < 2000; ++i) fs::create_directory(parent + "Fakturo450_young" + std::to_string(i));
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    Bstr noArchive(L"");
    for (int i = 0; i < 200; ++i) {
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(manager->SetLogSettings(i % 2, 20000, enNo, noArchive.get(), &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
    }
    manager.reset();  // joins the pass
}

// ================================================================== settings

class CoreSettingsTest : public rechnova::test::CoreTest {};

TEST_F(CoreSettingsTest, ValuesAreClampedAsRead) {
    using rechnova::core::CoreSettings;
    struct Case {
        const char* ini;
        int maxLimit;
        int ttl;
        bool verbose;
    };
    const Case cases[] = {
        {"", 20000, 86400, false},
        {"ttl=0\r\nmaxLimit=10\r\nverbose=7\r\n", 1000, 10800, true},
        {"ttl=1728001\r\nmaxLimit=1000\r\nverbose=-3\r\n", 1000, 1728000, false},
        {"ttl=10801\r\nmaxLimit=999\r\nverbose=2\r\n", 1000, 10801, true},
        {"ttl=abc\r\nmaxLimit=50000\r\nverbose=0\r\n", 50000, 10800, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteFileText(IniFile(), std::string("[PARAMS]\r\n") + c.ini);
        EXPECT_EQ(CoreSettings::MaxLimit(), c.maxLimit);
        EXPECT_EQ(CoreSettings::Ttl(), c.ttl);
        EXPECT_EQ(CoreSettings::Verbose(), c.verbose);
    }
}

TEST_F(CoreSettingsTest, ForcedAsServiceIsWrittenBackWhenMissing) {
    using rechnova::core::CoreSettings;
    fs::remove(IniFile());
    EXPECT_FALSE(CoreSettings::ForcedAsService());
    EXPECT_NE(ReadFileText(IniFile()).find("forcedAsService=0"), std::string::npos);
    WriteFileText(IniFile(), "[params]\r\nFORCEDASSERVICE=1\r\n");
    EXPECT_TRUE(CoreSettings::ForcedAsService());
    WriteFileText(IniFile(), "[PARAMS]\r\nforcedAsService=-1\r\n");
    EXPECT_FALSE(CoreSettings::ForcedAsService());
    EXPECT_NE(ReadFileText(IniFile()).find("forcedAsService=0"), std::string::npos);
}

// ================================================================== working folder

class WorkingFolderTest : public rechnova::test::CoreTest {};

TEST_F(WorkingFolderTest, FolderShapeByTheSetting) {
    using rechnova::core::BuildWorkingDir;
    struct Case {
        std::string value;
        std::string base;  // empty: no folder
    };
    const Case cases[] = {
        {WorkDir(), WorkDir()},
        {WorkDir() + "//", WorkDir()},  // an existing folder with trailing separators
        {"CSIDL_LOCAL_APPDATA", Root() + "/xdg"},
        {"CSIDL_COMMON_DOCUMENTS", Root() + "/xdg/Documents"},
        {"csidl_appdata", ""},  // no name, no folder
        {"", ""},
    };
    LONG id = 4711;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string dir = BuildWorkingDir(c.value, id);
        if (c.base.empty()) {
            EXPECT_EQ(dir, "");
            continue;
        }
        EXPECT_EQ(dir, rechnova::test::CoreProductFolder(c.base) + "/Fakturo450_" + std::to_string(id) + "/");
        EXPECT_EQ(Mode(dir), 0700u);
        ++id;
    }
}

TEST_F(WorkingFolderTest, SameInstanceIdNeverSharesAFolder) {
    using rechnova::core::BuildWorkingDir;
    const std::string first = BuildWorkingDir(WorkDir(), 77);
    const std::string second = BuildWorkingDir(WorkDir(), 77);
    const std::string third = BuildWorkingDir(WorkDir(), 77);
    const std::string stem = rechnova::test::CoreProductFolder(WorkDir()) + "/Fakturo450_77";
    EXPECT_EQ(first, stem + "/");
    EXPECT_EQ(second, stem + "_1/");
    EXPECT_EQ(third, stem + "_2/");
}

TEST_F(WorkingFolderTest, FallsBackToTheTemporaryFolderAndTracesTheOutcome) {
    using rechnova::core::ResolveWorkingDir;
    CInvoiceBase base;  // the session log receives the traces
    WriteFileText(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=csidl_appdata\r\n");
    // The temporary folder is the user's own: the runtime folder of the session ...
    const std::string runtime = Environment().RuntimeDir();
    EXPECT_EQ(ResolveWorkingDir(5, &base), rechnova::test::CoreProductFolder(runtime) + "/Fakturo450_5/");
    // ... else a folder named with the user id in $TMPDIR, made 0700.
    rechnova::test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string own = TmpDir() + "/rechnova-" + std::to_string(::geteuid());
    EXPECT_EQ(ResolveWorkingDir(7, &base), rechnova::test::CoreProductFolder(own) + "/Fakturo450_7/");
    EXPECT_EQ(Mode(own), 0700u);

    rechnova::test::ScopedEnv noTemp("TMPDIR", Root() + "/missing");
    rechnova::core::WorkingDirFault fault;
    EXPECT_EQ(ResolveWorkingDir(6, &base, &fault), "");
    EXPECT_EQ(fault.folder, Root() + "/missing/rechnova-" + std::to_string(::geteuid()));
    EXPECT_EQ(rechnova::core::MakeTmpFilename("", ".xml", &base), "");
    const std::string log = ReadFileText(SessionLogFile());
    EXPECT_NE(log.find("**** workingDir=[" + rechnova::test::CoreProductFolder(runtime) + "/Fakturo450_5/]"), std::string::npos);
    EXPECT_NE(log.find("**** CAUTION workingDir is empty!!!! [" + fault.folder + ": "), std::string::npos);
    EXPECT_NE(log.find("GetTmpFilename: workDir [] empty or not accesssible"), std::string::npos);
}

// A temporary folder that is not the user's own is refused and named: in the
// session log (in its fixed English form), and in LoadXML's error 342 and
// GetXML's error 507 with the reason in the module language. A refusal leaves
// the folders as they were.
TEST_F(WorkingFolderTest, ForeignTemporaryFolderIsRefusedByName) {
    WriteFileText(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=csidl_appdata\r\n");
    rechnova::test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string own = TmpDir() + "/rechnova-" + std::to_string(::geteuid());
    const std::string elsewhere = Root() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    const std::string stranger = std::to_string(::geteuid() + 4711);
    struct Case {
        const char* name;
        std::function<void()> plant;  // makes `own` what the case says
        std::string folder;           // the folder named
        std::string why;              // the reason in the session log
        std::string reason[3];        // the reason in German, French and Italian
    };
    const Case cases[] = {
        {"owned by another user",
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms::owner_all);
             ASSERT_EQ(::chown(own.c_str(), ::geteuid() + 4711, ::getegid()), 0);
         },
         own, "owned by user " + stranger,
         {"gehört dem Benutzer " + stranger, "appartient à l'utilisateur " + stranger, "appartiene all'utente " + stranger}},
        {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere, own); }, own, "a symbolic link",
         {"eine symbolische Verknüpfung", "un lien symbolique", "un collegamento simbolico"}},
        {"open to others",
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms(0755));
         },
         own, "open to other users (mode 0755)",
         {"für andere Benutzer offen (Modus 0755)", "ouvert aux autres utilisateurs (mode 0755)",
          "aperto ad altri utenti (modo 0755)"}},
        {"a file", [&] { WriteFileText(own, "x"); }, own, "not a folder",
         {"kein Ordner", "pas un dossier", "non è una cartella"}},
        {"a link planted as the product folder",
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, own + "/kavrin");
         },
         own + "/kavrin", "a symbolic link", {"eine symbolische Verknüpfung", "un lien symbolique", "un collegamento simbolico"}},
    };
    // The two refusals' texts per module language: 342 (the folder and its reason) and 507 (the
    // folder, then the reason).
    const struct {
        LanguageType language;
        std::wstring noFolder, writeFailed, reasonAfter;
    } languages[] = {
        {enGerman, L"Es konnte kein temporäres Arbeitsverzeichnis angelegt werden! Die Verarbeitung muss abgebrochen werden! ",
         L"Fehler beim Schreiben des XML Inhalts in das File [", L"]!\nErr="},
        {enFrench, L"Aucun répertoire de travail temporaire n'a pu être créé! Le traitement doit être interrompu! ",
         L"Erreur lors de l'écriture du contenu XML dans le fichier [", L"]!\nErr="},
        {enItalian, L"Non è stato possibile creare una cartella di lavoro temporanea! L'elaborazione deve essere interrotta! ",
         L"Errore durante la scrittura del contenuto XML nel file [", L"]!\nErr="},
    };
    // What a refusal must leave as it was: every name below the root (the session log grows) and
    // the temporary folder's files.
    auto disk = [&] {
        std::string names;
        for (const auto& entry : fs::recursive_directory_iterator(Root())) names += entry.path().string() + "\n";
        return names + rechnova::test::Snapshot(TmpDir());
    };
    ASSERT_TRUE(RegisterCore());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.why.rfind("owned by", 0) == 0 && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(own);
        c.plant();
        for (size_t l = 0; l < std::size(languages); ++l) {
            SCOPED_TRACE(int(languages[l].language));
            ComPtr<IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            ASSERT_EQ(manager->put_ModuleLanguage(languages[l].language), S_OK);
            const std::wstring reason = Wide(c.reason[l]);

            Bstr input(Wide(WriteRootFile("in.xml", "<x/>")));
            const std::string before = disk();
            Bstr schema;
            ComPtr<IGeneralInvoiceRequest> request;
            ComPtr<IGeneralInvoiceResult> result;
            VARIANT_BOOL status = VARIANT_TRUE;
            EXPECT_EQ(manager->LoadXML(input.get(), schema.put(), request.put(), result.put(), &status), 342 + 513);
            EXPECT_EQ(AbortText(manager.get()),
                      languages[l].noFolder + L"[" + Wide(c.folder) + L": " + reason + L"]");
            EXPECT_EQ(disk(), before);

            ComPtr<IGeneralInvoiceRequest> api = GetRequest(manager.get());
            ASSERT_TRUE(api);
            ASSERT_EQ(rechnova::test::BuildInvoice(*api, rechnova::test::Basic()), "");
            const std::string built = disk();
            Bstr output, used;
            LONG validation = 0, timestamp = 0;
            EXPECT_EQ(manager->GetXML(0, output.put(), &validation, &timestamp, used.put(), result.put(), &status),
                      507 + 513);
            EXPECT_EQ(AbortText(manager.get()),
                      languages[l].writeFailed + Wide(c.folder) + languages[l].reasonAfter + reason);
            EXPECT_EQ(disk(), built);
        }
        EXPECT_NE(ReadFileText(SessionLogFile()).find("**** CAUTION workingDir is empty!!!! [" + c.folder + ": " +
                                                      c.why + "]"),
                  std::string::npos);
    }
    fs::remove_all(own);
}

TEST_F(WorkingFolderTest, ManagerFolderAndTemporaryNames) {
    const auto manager = rechnova::test::NewStaticManager();
    ASSERT_TRUE(manager);

    const std::string dir = manager->GetWorkingDir();
    EXPECT_EQ(dir, rechnova::test::CoreProductFolder(WorkDir()) + "/Fakturo450_" + std::to_string(manager->GetInstanceId()) + "/");
    EXPECT_EQ(Mode(dir), 0700u);

    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        std::string name = manager->GetTmpFilename(".xml");
        ASSERT_EQ(name.rfind(dir, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".xml");
        EXPECT_EQ(fs::file_size(name), 0u);
        EXPECT_EQ(Mode(name), 0600u);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 2u) << "two calls in a row get different names";

    // A folder that went away is made anew.
    fs::remove_all(dir);
    const std::string again = manager->GetWorkingDir();
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(fs::is_directory(again));
}

TEST_F(WorkingFolderTest, LogoSizesInTwips) {
    const auto manager = rechnova::test::NewStaticManager();
    ASSERT_TRUE(manager);
    const std::string logo = Root() + "/logo.bmp";
    WriteFileText(logo, "BM");
    Bstr file(Wide(logo));
    struct Case {
        LONG mmWidth, mmHeight, width, height;
    };
    const Case cases[] = {
        {50, 20, 2834, 1133}, {0, 0, 300, 100}, {-5, -5, 300, 100}, {6, 2, 340, 113}, {INT32_MAX, 1, INT32_MAX, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mmWidth);
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(manager->SetLogo(file.get(), c.mmWidth, c.mmHeight, &status), S_OK);
        EXPECT_EQ(manager->GetLogoFile(), logo);
        EXPECT_EQ(manager->GetLogoWidth(), c.width);
        EXPECT_EQ(manager->GetLogoHeight(), c.height);
    }
    // A failed call leaves no logo behind.
    Bstr missing(Wide(Root() + "/none.bmp"));
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(manager->SetLogo(missing.get(), 50, 20, &status), 758);
    EXPECT_EQ(manager->GetLogoFile(), "");
    EXPECT_EQ(manager->GetLogoWidth(), 0);
    EXPECT_EQ(manager->GetLogoHeight(), 0);
}

// ================================================================== cleanup pass

class CleanupTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        WriteFileText(IniFile(), "[PARAMS]\r\nttl=10800\r\n");
        m_parent = rechnova::test::CoreProductFolder(WorkDir()) + "/";
        fs::create_directories(m_parent);
    }

    // Runs one pass as if the current time were `now`.
    void Pass(time_t now, const std::string& parent, bool stop = false) {
        std::atomic<bool> stopFlag{stop};
        rechnova::core::RunCleanupPass(parent + "Fakturo450_own/", stopFlag, nullptr, [now] { return now; });
    }

    // The folder that holds a manager's folder, with its trailing '/'.
    static std::string ParentOf(const std::string& folder) {
        return fs::path(folder).parent_path().parent_path().string() + "/";
    }

    static time_t Created(const std::string& path) {
        time_t when = 0;
        EXPECT_TRUE(rechnova::sys::FileCreationTime(path, &when));
        return when;
    }

    std::string m_parent;
};

TEST_F(CleanupTest, DeletesOldFoldersWithoutFollowingLinks) {
    // Outside the tree: must survive whatever links point at it.
    const std::string outside = Root() + "/outside";
    fs::create_directories(outside + "/keep");
    WriteFileText(outside + "/keep/data.txt", "keep");

    const std::string old = m_parent + "Fakturo450_old";
    fs::create_directories(old + "/sub/deeper");
    WriteFileText(old + "/a.xml", "x");
    WriteFileText(old + "/sub/deeper/b.bmp", "y");
    fs::create_directory_symlink(outside + "/keep", old + "/sub/link");
    fs::create_symlink(outside + "/keep/data.txt", old + "/file-link");
    WriteFileText(m_parent + "Fakturo450_x.txt", "plain file");
    fs::create_directory_symlink(outside, m_parent + "Fakturo450_link");

    const time_t created = Created(old);
    Pass(created + 10800, m_parent);  // aged exactly ttl: stays
    EXPECT_TRUE(fs::exists(old + "/sub/deeper/b.bmp"));

    Pass(created + 10800, m_parent, /*stop=*/true);
    Pass(created + 10801, m_parent, /*stop=*/true);  // a stopped pass touches nothing
    EXPECT_TRUE(fs::exists(old));

    Pass(created + 10801, m_parent);  // aged ttl + 1: goes with everything in it
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(m_parent + "Fakturo450_x.txt"));
    EXPECT_TRUE(fs::is_symlink(m_parent + "Fakturo450_link"));
    EXPECT_EQ(ReadFileText(outside + "/keep/data.txt"), "keep");
}

TEST_F(CleanupTest, OnlyTheProductFolderIsCleaned) {
    struct Case {
        std::string parent;
        bool cleaned;
    };
    const Case cases[] = {
        {Root() + "/other/Fakturo450/", false},
        {Root() + "/kavrin/other/", false},
        {Root() + "/KAVRIN/fakturo450/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string old = c.parent + "Fakturo450_old";
        fs::create_directories(old);
        Pass(Created(old) + 20000, c.parent);
        EXPECT_EQ(fs::exists(old), !c.cleaned);
    }
}

// A manager's folder stays while the manager lives, however old, whichever
// process sweeps: here a manager of another process and one of this process.
TEST_F(CleanupTest, LiveFoldersStayInEveryProcess) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: a working folder held as a live manager holds it.
        rechnova::sys::LiveFolderLock lock;
        const std::string dir = rechnova::core::BuildWorkingDir(WorkDir(), 101, nullptr, &lock);
        const char ok = !dir.empty() && lock.Held() ? '1' : '0';
        char done = 0;
        const bool sent = ::write(toParent[1], &ok, 1) == 1;
        const bool told = ::read(toChild[0], &done, 1) == 1;  // until the parent has swept
        _exit(sent && told ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    const std::string other = m_parent + "Fakturo450_101/";

    rechnova::sys::LiveFolderLock ownLock;
    const std::string own = rechnova::core::BuildWorkingDir(WorkDir(), 102, nullptr, &ownLock);
    ASSERT_EQ(own, m_parent + "Fakturo450_102/");
    const std::string ended = m_parent + "Fakturo450_100";
    fs::create_directories(ended);

    const time_t late = Created(other) + 100000;  // all three are older than ttl by then
    Pass(late, m_parent);
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(fs::exists(ended));

    // Once the managers end, their folders go like any other.
    const char done = 1;
    ASSERT_EQ(::write(toChild[1], &done, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    ownLock.Release();
    Pass(late, m_parent);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(own));
}

// Two practices of one user on one base (TMPDIR_CSIDL alike), each with its
// own data folder and ttl: each works in a folder of its own, its session log
// names that one, and the sweep of either deletes only its own practice's
// folders, by its own ttl.
TEST_F(CleanupTest, EachPracticeSweepsOnlyItsOwnFolders) {
    struct Practice {
        std::string data;
        int ttl;
        std::string folder;  // its ended manager's folder
    };
    Practice practices[] = {{DataDir(), 20000, {}}, {Root() + "/data-b", 10800, {}}};
    for (Practice& p : practices) {
        fs::create_directories(p.data);
        WriteFileText(p.data + "/Rechnova450.ini",
                      "[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\nttl=" + std::to_string(p.ttl) + "\r\n");
        rechnova::test::ScopedEnv data("RECHNOVA_DATA_DIR", p.data);
        CInvoiceBase session;  // the first of the process: its session log is the practice's
        p.folder = rechnova::core::ResolveWorkingDir(9, &session);
        ASSERT_FALSE(p.folder.empty());
        EXPECT_EQ(p.folder, rechnova::test::CoreProductFolder(WorkDir()) + "/Fakturo450_9/");
        const std::string log = ReadFileText(p.data + "/Rechnova450.log.txt");
        EXPECT_NE(log.find("**** workingDir=[" + p.folder + "]"), std::string::npos) << log;
    }
    ASSERT_NE(ParentOf(practices[0].folder), ParentOf(practices[1].folder));
    // Older than the second practice's ttl, younger than the first's.
    const time_t now = std::max(Created(practices[0].folder), Created(practices[1].folder)) + 15000;
    struct Sweep {
        size_t by;
        bool firstStays, secondStays;
    };
    const Sweep sweeps[] = {{0, true, true}, {1, true, false}};
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE("the sweep of practice " + std::to_string(sweep.by));
        rechnova::test::ScopedEnv data("RECHNOVA_DATA_DIR", practices[sweep.by].data);
        Pass(now, ParentOf(practices[sweep.by].folder));
        EXPECT_EQ(fs::exists(practices[0].folder), sweep.firstStays);
        EXPECT_EQ(fs::exists(practices[1].folder), sweep.secondStays);
    }
}

// A round that is cut at maxLimit goes on after the last name it looked at,
// whatever the listing order and whatever was deleted or added meanwhile.
TEST_F(CleanupTest, RoundResumesByName) {
    WriteFileText(IniFile(), "[PARAMS]\r\nttl=10800\r\nmaxLimit=10\r\n");  // counts as 1000
    for (int i = 0; i < 1200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Fakturo450_%04d", i);
        fs::create_directory(m_parent + name);
    }
    const time_t late = Created(m_parent + "Fakturo450_0000") + 100000;
    std::atomic<bool> stop{false};
    auto pass = [&](const std::string& after) {
        return rechnova::core::RunCleanupPass(m_parent + "Fakturo450_own/", IniFile(), stop, nullptr,
                                              [late] { return late; }, after);
    };
    const auto first = pass("");
    EXPECT_EQ(first.examined, 1000u);
    EXPECT_EQ(first.deleted, 1000u);
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.last, "Fakturo450_0999");
    fs::create_directory(m_parent + "Fakturo450_0000");  // made anew behind the round: waits for the next
    const auto second = pass(first.last);
    EXPECT_EQ(second.examined, 200u);
    EXPECT_EQ(second.deleted, 200u);
    EXPECT_TRUE(second.complete);
    EXPECT_TRUE(fs::exists(m_parent + "Fakturo450_0000"));
    EXPECT_FALSE(fs::exists(m_parent + "Fakturo450_1199"));
}

TEST_F(CleanupTest, VerboseLinesNameEachStep) {
    WriteFileText(IniFile(), "[PARAMS]\r\nttl=10800\r\nverbose=1\r\n");
    CInvoiceBase base;
    const std::string old = m_parent + "Fakturo450_old";
    fs::create_directories(old);
    WriteFileText(old + "/f.txt", "x");
    const time_t created = Created(old);
    std::atomic<bool> stop{false};
    rechnova::core::RunCleanupPass(m_parent + "Fakturo450_own/", stop, &base, [&] { return created + 10800; });
    rechnova::core::RunCleanupPass(m_parent + "Fakturo450_own/", stop, &base, [&] { return created + 10801; });
    const std::string log = ReadFileText(SessionLogFile());
    EXPECT_NE(log.find("cleanupThread: " + old + "/ scanned/drop[10800,10800]"), std::string::npos) << log;
    EXPECT_NE(log.find("cleanupThread: " + old + "/ scanned/delete[10801,10800]"), std::string::npos) << log;
    EXPECT_NE(log.find("cleanupThread: " + old + "/f.txt scanned/delete["), std::string::npos) << log;
}

}  // namespace

// ======================================================================= freeing off the caller's time

// What a call or a release hands over is freed by the module's freeing thread:
// the hand-over returns before the job has run, every job runs to its end
// while the process lives, and at most kMaxPending jobs wait, a further
// hand-over waiting until the thread has taken one.
TEST(ModuleFreeingTest, HandOverReturnsAtOnceAndWaitingStaysBounded) {
    using rechnova::core::ModuleFreeing;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> ran{0};
    auto blocking = [&](const std::atomic<bool>&) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return open; });
        ++ran;
        return true;
    };
    // The first job holds the thread; kMaxPending more wait; one more must wait to be handed over.
    const int jobs = static_cast<int>(ModuleFreeing::kMaxPending) + 2;
    std::atomic<int> handed{0};
    unsigned long long last = 0;
    std::thread caller([&] {
        for (int i = 0; i < jobs; ++i) {
            last = ModuleFreeing::Hand(blocking);
            ++handed;
        }
    });
    for (int i = 0; i < 200 && handed < jobs - 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handed, jobs - 1);  // returned at once, though no job has run
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handed, jobs - 1);  // the last one waits for room
    EXPECT_EQ(ran, 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    changed.notify_all();
    caller.join();
    ModuleFreeing::WaitFor(last);
    EXPECT_EQ(ran, jobs);
}

// A job that frees its object in parts looks at the stop flag between parts:
// the tree of a loaded document is freed element by element, a written
// document a block of its store at a time.
TEST(ModuleFreeingTest, TreeFreedInParts) {
    std::string text = "<r>";
    for (int i = 0; i < 100; ++i) text += "<c a=\"value\"><d/></c>";
    text += "</r>";
    rechnova::xml::XmlBase reader;
    std::unique_ptr<rechnova::xml::XmlDocument> loaded = reader.LoadXMLUtf8(text, "", false);
    ASSERT_NE(loaded, nullptr);
    xmlNode* root = loaded->DocumentElement();
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(loaded->FreeTreeInParts(stop));  // stopped: nothing freed, the tree stays whole
    EXPECT_EQ(xmlChildElementCount(root), 100u);
    const std::atomic<bool> go{false};
    EXPECT_TRUE(loaded->FreeTreeInParts(go));
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(loaded->DocumentElement(), root);

    using rechnova::xml::XmlDocument;
    XmlDocument written;
    rechnova::xml::XmlElement* writtenRoot = written.CreateElement("r");
    written.AppendChild(writtenRoot);
    const std::string value(1000, 'v');
    for (int i = 0; i < 3000; ++i) {  // more than one block
        rechnova::xml::XmlElement* child = XmlDocument::AppendChild(writtenRoot, written.CreateElement("c"));
        XmlDocument::SetAttribute(child, "a", std::string_view(value));
    }
    const std::string whole = written.GetXmlUtf8();
    EXPECT_FALSE(written.FreeTreeInParts(stop));
    EXPECT_EQ(written.GetXmlUtf8(), whole);
    EXPECT_TRUE(written.FreeTreeInParts(go));
    EXPECT_EQ(written.GetXmlUtf8(), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n");
}
