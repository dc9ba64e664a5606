// The common object: the status rule, abort information per object, error
// texts by language, and the process-wide session log.
#include <rechnova/invoicebase.h>

#include <rechnova/calvynexcep.h>
#include <rechnova/kavrinlogfile.h>
#include <rechnova/moduleversion.h>
#include <rechnova/sysutil.h>

#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes the address in uppercase hex with no prefix and no leading zeros, because the tests
// compare it character by character with the keys in the log. A 64-bit address needs at most 16
// digits and the terminator, so 32 bytes are enough.
std::string Hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buffer;
}

// Each test gets a fresh data folder, and so a session log of its own.
class InvoiceBaseTest : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // folder that could not be created.
    void SetUp() override { ASSERT_TRUE(folder_.Ok()); }

    std::string LogPath() const { return dir_ + "/Rechnova450.log.txt"; }
    std::string LogBytes() const { return rechnova::test::ReadFileText(LogPath()); }
    // The log's lines without their CR LF ends.
    std::vector<std::string> LogLines() const {
        // Walks from one CR LF to the next. With "a\r\nb\r\n" it collects "a" and "b" and leaves
        // start at 6, the size of the text. A last line without its CR LF leaves start short of
        // the size and fails the check below. An empty log gives no lines and passes.
        std::vector<std::string> lines;
        const std::string bytes = LogBytes();
        size_t start = 0;
        for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(bytes.substr(start, end - start));
        EXPECT_EQ(start, bytes.size()) << "every line ends with CR LF";
        return lines;
    }
    // The text of each comment line, after the date, session id, number and version.
    struct Comment {
        // Both numbers stay text as they stood in the log, so tests compare them with strings such
        // as "614".
        std::string sessionId, number, text;
    };
    std::vector<Comment> Comments() const {
        // The pattern allows exactly one blank before the text, so a text that itself begins with
        // a blank keeps it, as the failure lines do. Lines of another shape, such as the call
        // entries, are passed over without an error, so indexes into the result count comment
        // lines and not log lines.
        static const std::regex kComment(
            R"(^<!--  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000 (-?\d+) (-?\d+) 4\.50\.034 (.*) -->$)");
        std::vector<Comment> comments;
        for (const std::string& line : LogLines()) {
            std::smatch m;
            if (std::regex_match(line, m, kComment)) comments.push_back({m[1], m[2], m[3]});
        }
        return comments;
    }
    // Reads the log anew on each call, so a count taken while an object lives can differ from one
    // taken after it has gone. A text shorter than the prefix compares unequal and is not counted.
    size_t CountComments(const std::string& prefix) const {
        size_t n = 0;
        for (const Comment& c : Comments()) n += c.text.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    // The order of these three members matters: dir_ is taken from folder_, and dataDir_ sets the
    // variable from dir_. All are built before the test body, so the variable is in place before a
    // test creates its first common object.
    rechnova::test::TempFolder folder_{"rechnova-invoicebase"};
    const std::string dir_ = folder_.Path();
    rechnova::test::ScopedEnv dataDir_{"RECHNOVA_DATA_DIR", dir_};
};

// ---------------------------------------------------------------- status rule

TEST_F(InvoiceBaseTest, RaiseErrorStatusRule) {
    struct Case {
        BOOL win32;
        LONG id;
        LONG status;
    };
    // Without the win32 flag a positive id gives id + 513, capped at 65535: 65021 gives 65534, and
    // 65022 and above give 65535. Id 0 also gives 65535, and a negative id comes back unchanged.
    // With the flag the low 16 bits are placed under 0x80070000: 101 gives 614, which is 0x266, so
    // 0x80070266. A negative id with the flag ends as 0x8007FFFF.
    const Case cases[] = {
        {FALSE, 101, 614},
        {TRUE, 101, static_cast<LONG>(0x80070266)},
        {FALSE, 1, 514},
        {FALSE, 112, 625},
        {FALSE, 114, 627},
        {FALSE, 245, 758},
        {FALSE, 342, 855},
        {FALSE, 506, 1019},
        {FALSE, 507, 1020},
        {FALSE, 685, 1198},
        {FALSE, 65021, 65534},
        {FALSE, 65022, 65535},
        {FALSE, 0, 65535},
        {TRUE, 0, static_cast<LONG>(0x8007FFFF)},
        {FALSE, 2147483647, 65535},  // id + 513 does not wrap
        {FALSE, -2147467259, -2147467259},
        {TRUE, -2147467259, static_cast<LONG>(0x8007FFFF)},
        {FALSE, -2147483647 - 1, -2147483647 - 1},
    };
    CInvoiceBase base;
    int object = 0;
    // All cases use the same object key, so each pass also shows that the newest failure replaces
    // the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " win32 " << c.win32);
        EXPECT_EQ(base.RaiseError(c.win32, c.id, &object, L"a", L"b"), c.status);
        LONG code = 0;
        base.GetAbortInfoAndCode(&object, &code);
        EXPECT_EQ(code, c.status);
    }
}

// A named message gives the status and text of its id, with or without a
// common object to record it.
TEST_F(InvoiceBaseTest, RaiseOrStatusByName) {
    CInvoiceBase base;
    int object = 0;
    for (const auto& e : rechnova::ErrorTableEntries()) {
        // Table entries without a name have no ErrorId to raise them by and are skipped.
        if (!e.name) continue;
        const auto id = static_cast<rechnova::ErrorId>(e.id);
        SCOPED_TRACE(testing::Message() << e.name);
        // The sum is compared without the cap at 65535, so a named id must be positive and small
        // enough for id + 513 to fit.
        const LONG expected = e.id + 513;
        EXPECT_EQ(CInvoiceBase::ErrorStatus(id), expected);
        // Without a common object the status is still returned. The text read back below therefore
        // comes from the next call, which does have one.
        EXPECT_EQ(CInvoiceBase::RaiseOrStatus(nullptr, id, &object, L"a"), expected);
        EXPECT_EQ(CInvoiceBase::RaiseOrStatus(&base, id, &object, L"a", L"b"), expected);
        LONG code = 0;
        // The null pointer ends the list of inserts.
        const std::array<const wchar_t*, 3> inserts = {L"a", L"b", nullptr};
        EXPECT_EQ(base.GetAbortInfoAndCode(&object, &code).str(), base.GetErrorText(e.id, inserts.data()).str());
        EXPECT_EQ(code, expected);
    }
}

// ---------------------------------------------------------------- abort texts

TEST_F(InvoiceBaseTest, AbortTextsByLanguage) {
    struct Case {
        LONG language;
        LONG id;
        const wchar_t* insert1;
        const wchar_t* insert2;
        const wchar_t* text;
    };
    // Language 4 gives the same German text as language 1. An id that is not in the table gives an
    // English notice naming the id, even though the language is 2.
    const Case cases[] = {
        {1, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {2, 101, L"SetBiller", L"123", L"SetBiller: Le format du numéro EAN '123' est incorrect."},
        {3, 101, L"SetBiller", L"123", L"SetBiller: Il formato del numero EAN '123' non è valido."},
        {4, 101, L"SetBiller", L"123", L"SetBiller: Die EAN Nummer '123' hat kein gültiges EAN-Format!"},
        {2, 245, L"SetLogo1::/x.png", nullptr, L"Le fichier [SetLogo1::/x.png] n'existe pas!"},
        {3, 245, L"SetLogo1::/x.png", nullptr, L"Il file [SetLogo1::/x.png] non esiste!"},
        // Id 0 and negative ids record the first insert as the text.
        {1, 0, L"own text", L"ignored", L"own text"},
        {2, -2147467259, L"passed through", nullptr, L"passed through"},
        {1, 0, nullptr, nullptr, L""},
        {2, 4711, nullptr, nullptr, L"Error description not found in the string table!\n\n(resourceID = '4711')"},
    };
    CInvoiceBase base;
    int object = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "language " << c.language << " id " << c.id);
        // The language is set before the failure is raised and stays the same until the text is
        // read, so the case holds whichever of the two calls builds the text.
        base.language = c.language;
        base.RaiseError(FALSE, c.id, &object, c.insert1, c.insert2);
        EXPECT_EQ(base.GetAbortInfo(&object).str(), c.text);
    }
}

TEST_F(InvoiceBaseTest, AbortInformationBelongsToOneObject) {
    CInvoiceBase base, other;
    // The objects are plain ints because just their addresses serve as keys.
    int request = 0, result = 0;

    EXPECT_EQ(base.GetAbortInfo(&request).str(), L"");
    base.RaiseError(FALSE, 245, &request, L"first");
    base.RaiseError(FALSE, 342, &request, L"/tmp/x");  // a second failure in one call replaces the first
    base.RaiseError(FALSE, 112, &result, L"410", L"450");

    LONG code = -1;
    EXPECT_EQ(base.GetAbortInfoAndCode(&request, &code).str(),
              L"Es konnte kein temporäres Arbeitsverzeichnis angelegt werden! Die Verarbeitung muss abgebrochen "
              L"werden! [/tmp/x]");
    EXPECT_EQ(code, 855);
    EXPECT_EQ(base.GetAbortInfoAndCode(&result, &code).str(),
              L"Die im XML-File angegebene Schemaversion '410' ist nicht kompatibel zur Schemaversion '450' des "
              L"Programms");
    EXPECT_EQ(code, 625);
    EXPECT_EQ(other.GetAbortInfo(&request).str(), L"") << "another manager's common object knows nothing of it";

    base.ResetAbortInfo(&request);
    EXPECT_EQ(base.GetAbortInfoAndCode(&request, &code).str(), L"");
    // The code variable still holds 625 from the read before, so a call that left it untouched for
    // an unknown key would fail here.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(base.GetAbortInfo(&result).str().empty(), false) << "only the reset key is cleared";

    // SetAbortCode stores the given text and code as they are, without the status rule, and
    // returns the code.
    EXPECT_EQ(base.SetAbortCode(&request, CBstr(L"set"), -5), -5);
    EXPECT_EQ(base.GetAbortInfoAndCode(&request, &code).str(), L"set");
    EXPECT_EQ(code, -5);

    // Keys are whole 64-bit addresses: two that share their low 32 bits differ.
    const void* low = reinterpret_cast<const void*>(uintptr_t{0x100000010});
    // Both addresses end in 0x00000010 and differ above bit 31. Under a key cut to 32 bits the
    // second failure would overwrite the first and both reads would give "high".
    const void* high = reinterpret_cast<const void*>(uintptr_t{0x200000010});
    base.RaiseError(FALSE, 0, low, L"low");
    base.RaiseError(FALSE, 0, high, L"high");
    EXPECT_EQ(base.GetAbortInfo(low).str(), L"low");
    EXPECT_EQ(base.GetAbortInfo(high).str(), L"high");
}

// A COM object in miniature: it records under its address and drops its
// abort information when it goes.
struct Recorder {
    explicit Recorder(CInvoiceBase* base) : base(base) {}
    // The static call needs no common object, which is why the destructor can run after the one it
    // recorded with has been destroyed.
    ~Recorder() { CInvoiceBase::DropAbortInfo(this); }
    void Fail() { base->RaiseError(FALSE, 245, this, L"gone.pdf"); }
    // Not owned, and may dangle by the time the destructor runs, so the destructor must not use
    // it.
    CInvoiceBase* base;
};

TEST_F(InvoiceBaseTest, AbortEntriesGoWithTheirObject) {
    CInvoiceBase base;
    // Raw storage lets two objects be built one after the other at the same address, which is the
    // key of their abort information. Placement new also means that each destructor must be called
    // by hand.
    alignas(Recorder) unsigned char storage[sizeof(Recorder)];

    Recorder* first = new (storage) Recorder(&base);
    first->Fail();
    EXPECT_EQ(base.GetAbortInfo(first).str(), L"Das File [gone.pdf] existiert nicht!");
    first->~Recorder();

    // A new object at the same address starts without the old failure.
    Recorder* second = new (storage) Recorder(&base);
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(storage));
    LONG code = -1;
    EXPECT_EQ(base.GetAbortInfoAndCode(second, &code).str(), L"");
    EXPECT_EQ(code, 0);
    second->~Recorder();

    // An object that outlives its common object drops its entries safely.
    auto other = std::make_unique<CInvoiceBase>();
    {
        Recorder outliving(other.get());
        outliving.Fail();
        // Destroys the common object while the recorder still points to it. The recorder's
        // destructor runs at the closing brace, when the entries it drops belong to an object that
        // is gone.
        other.reset();
    }
    SUCCEED();
}

// ---------------------------------------------------------------- session log

TEST_F(InvoiceBaseTest, SessionStartsWithTheFirstAndEndsWithTheLastObject) {
    // The print engine's line is the one the print road reports.
    rechnova::SetPrintEngineInfoSource([] { return std::string("**** print engine info: #from the print road#"); });
    // The first object's address as the log writes it, taken while the object lives.
    std::string firstAddress;
    {
        CInvoiceBase first;
        // Must be taken from the first object, since both the start and the end line carry its
        // address, although a second object has come and gone in between.
        firstAddress = Hex(&first);
        EXPECT_TRUE(first.logging);
        ASSERT_NE(first.GetSessionLog(), nullptr);
        {
            CInvoiceBase second;
            EXPECT_TRUE(second.logging) << "follows the session log's level";
            EXPECT_EQ(second.GetSessionLog(), first.GetSessionLog());
        }
        EXPECT_EQ(CountComments("end session"), 0u) << "the session lasts while an object lives";
    }

    const std::vector<Comment> comments = Comments();
    // One start line, three information lines and one end line. The second object joined the
    // running session and added none.
    ASSERT_EQ(comments.size(), 5u) << LogBytes();
    EXPECT_EQ(comments[0].text, "start session [" + firstAddress + "]/[" + CInvoiceBase::GetModuleDirectory() + "]");
    // rfind with position 0 looks for the text at the very beginning only, so it serves as a
    // "starts with" test.
    EXPECT_EQ(comments[1].text.rfind("**** system info: " + rechnova::sys::OsDescription() + "#", 0), 0u);
    EXPECT_EQ(comments[2].text.rfind("**** XML parser info: #", 0), 0u) << comments[2].text;
    EXPECT_EQ(comments[3].text, "**** print engine info: #from the print road#");
    // Removes the source again, because it is set for the whole process and would otherwise reach
    // later sessions.
    rechnova::SetPrintEngineInfoSource(nullptr);
    EXPECT_EQ(comments[4].text, "end session [" + firstAddress + "]");
    for (const Comment& c : comments) {
        EXPECT_EQ(c.sessionId, comments[0].sessionId);
        EXPECT_EQ(c.number, "0");
        EXPECT_GE(std::stoll(c.sessionId), 0);
    }
    EXPECT_EQ(CInvoiceBase::GetModuleDirectory(), rechnova::sys::ModuleFolder(nullptr) + "/");

    // After the last object, the next one starts a new session on the same file.
    { CInvoiceBase again; }
    // The counts of two show that the new session appends to the file and keeps the earlier lines.
    EXPECT_EQ(CountComments("start session"), 2u);
    EXPECT_EQ(CountComments("end session"), 2u);
}

TEST_F(InvoiceBaseTest, FailuresAndCallsAreLogged) {
    CInvoiceBase base;
    int object = 0;
    base.RaiseError(FALSE, 101, &object, L"SetBiller", L"123");
    base.RaiseError(FALSE, 0, &object, L"line\r\nbreak");
    base.RaiseError(FALSE, 0, &object, L"");
    // The first argument is tab-separated: status, interface, method, then the call's arguments.
    // The start time lies 100 seconds back to give a known duration.
    EXPECT_TRUE(base.LogMethodCall(L"614\tIGeneralInvoiceRequest\tSetBiller\t####", time(nullptr) - 100, 7, &object));
    EXPECT_TRUE(base.Trace(L"Müller", 3224, 0));

    const std::vector<Comment> comments = Comments();
    // The session is still open, so the log holds four opening lines, three failures and one
    // trace. The method call is written as an entry element and is not among them, which puts the
    // first failure at index 4.
    ASSERT_GE(comments.size(), 8u);
    const std::string key = Hex(&object);
    // The log is in Windows-1252: "ü" is the byte 0xFC.
    EXPECT_EQ(comments[4].text, " [" + key + "/614]: [SetBiller: Die EAN Nummer '123' hat kein g\xFCltiges EAN-Format!]");
    EXPECT_EQ(comments[4].number, "614");
    // Line breaks inside a text are removed, so one failure stays on one log line. Id 0 shows up
    // with its status 65535.
    EXPECT_EQ(comments[5].text, " [" + key + "/65535]: [linebreak]");
    EXPECT_EQ(comments[6].text, " [" + key + "/65535]: [unknown/empty]");
    EXPECT_EQ(comments[7].text, "M\xFCller");
    EXPECT_EQ(comments[7].number, "3224");

    std::string entry;
    for (const std::string& line : LogLines())
        if (line.rfind("<kavrinLog:entry", 0) == 0) entry = line;
    // The part after the last slash. Without a slash rfind returns npos, and adding 1 wraps to 0,
    // which keeps the whole path.
    const std::string module = rechnova::sys::ModulePath(nullptr).substr(rechnova::sys::ModulePath(nullptr).rfind('/') + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(entry, m, std::regex(" duration=\"(\\d+)\" "))) << entry;
    // The clock may pass a full second between the call and the writing of the entry, so 101 is
    // accepted too.
    EXPECT_TRUE(m[1] == "100" || m[1] == "101") << entry;
    // The search string spans several attributes, so their order and spacing are checked as well.
    // The threadID is the same number as the session id in the comment lines.
    EXPECT_NE(entry.find(" threadID=\"" + comments[0].sessionId + "\" taskID=\"7\" addrID=\"" + key +
                         "\" module=\"" + module + "\" duration="),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find(" status=\"614\" interface=\"IGeneralInvoiceRequest\" methode=\"SetBiller\""),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("argv1=\"####\" argn=\"1\"/>"), std::string::npos) << entry;
}

TEST_F(InvoiceBaseTest, ExistingLogAtLevelZeroStaysSilent) {
    {
        // The log file object is closed by the end of this block, before a common object opens the
        // same file and takes over its stored level.
        rechnova::CKavrinLogFile log(LogPath(), 0);  // a log stored at level 0
    }
    const std::string before = LogBytes();
    ASSERT_NE(before.find("logLevel='0'"), std::string::npos) << before;
    {
        CInvoiceBase base;
        EXPECT_FALSE(base.logging);
        int object = 0;
        base.RaiseError(FALSE, 101, &object, L"SetBiller", L"1");
        EXPECT_TRUE(base.Trace("nothing", 0, 0)) << "true without writing while logging is off";
        EXPECT_TRUE(base.LogMethodCall("0\tIRechnova\tPrint", time(nullptr), 0, &object));
        EXPECT_TRUE(base.WriteLog("nothing\r\n"));
        // Abort information is kept apart from the log, so the text is there although nothing was
        // written.
        EXPECT_EQ(base.GetAbortInfo(&object).str(), L"SetBiller: Die EAN Nummer '1' hat kein gültiges EAN-Format!");
    }
    // Comparing the whole file shows that not even the start and end lines of the session were
    // added.
    EXPECT_EQ(LogBytes(), before);

    // The manager switches an object on by hand; then it writes.
    {
        CInvoiceBase base;
        // Sets the switch on this one object after it was built; the level stored in the file
        // stays 0.
        base.logging = true;
        EXPECT_TRUE(base.Trace("switched on", 0, 0));
    }
    EXPECT_EQ(CountComments("switched on"), 1u);
}

TEST_F(InvoiceBaseTest, UnwritableLogMakesLoggingFail) {
    const std::string missing = dir_ + "/missing/folder";
    // Overrides the folder set by the fixture and must come before the first common object, which
    // opens the log.
    setenv("RECHNOVA_DATA_DIR", missing.c_str(), 1);
    // The first session says once on stderr that no log is written, and where to point.
    testing::internal::CaptureStderr();
    { CInvoiceBase first; }
    { CInvoiceBase second; }
    const std::string told = testing::internal::GetCapturedStderr();
    // An exact comparison after two sessions, so a second notice would fail it.
    EXPECT_EQ(told, "Rechnova: the data folder " + missing + " cannot be written (No such file or directory): no "
                    "session log is written; set RECHNOVA_DATA_DIR to a folder you may write\n");
    CInvoiceBase base;
    int object = 0;
    // A failed write gives false, unlike logging that is switched off, which gives true without
    // writing.
    EXPECT_FALSE(base.Trace("lost", 0, 0));
    EXPECT_FALSE(base.LogMethodCall("0\tIRechnova\tPrint", time(nullptr), 0, &object));
    // Failures are still recorded.
    EXPECT_EQ(base.RaiseError(FALSE, 342, &object), 855);
    EXPECT_FALSE(base.GetAbortInfo(&object).IsEmpty());
}

using InvoiceBaseThreads = InvoiceBaseTest;

TEST_F(InvoiceBaseThreads, SessionsStartAndEndSafelyOnSeveralThreads) {
    std::vector<std::thread> threads;
    // Four threads create 25 objects each, 100 in all. Objects that overlap in time share a
    // session, so the number of sessions depends on timing and may be as low as 1.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                CInvoiceBase base;
                int object = 0;
                base.RaiseError(FALSE, 101, &object, L"SetBiller", L"1");
                // The int may get the same stack address in the next round, so its entry is
                // dropped before it goes out of scope.
                CInvoiceBase::DropAbortInfo(&object);
            }
        });
    }
    // The log may be read only after all threads have finished, or a session could still lack its
    // end line.
    for (std::thread& t : threads) t.join();

    // Every session that started also ended (the log ends with an end line),
    // and every line is whole (LogLines checks the CR LF ends).
    const size_t starts = CountComments("start session");
    EXPECT_GE(starts, 1u);
    EXPECT_EQ(CountComments("end session"), starts);
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(Comments().empty());
    EXPECT_EQ(Comments().back().text.rfind("end session [", 0), 0u);
}

// ---------------------------------------------------------------- exceptions

struct ExposedBase : CInvoiceBase {
    using CInvoiceBase::RecordException;
};

TEST_F(InvoiceBaseTest, CaughtExceptionsGoToTheMessageList) {
    ExposedBase base;
    // The message list lives outside the common object and may hold earlier messages, so it is
    // emptied to make lines[0] the first line of this exception.
    ResetExceptionMessages();
    try {
        // MFC exceptions are thrown as pointers. RecordException is not given the exception and
        // has to find the one being handled, so the call must stand inside the catch block.
        throw new CFileException(CFileException::fileNotFound);
    } catch (...) {
        base.RecordException("C:\\build\\x\\Foo", 120);
    }
    const std::vector<std::string>& lines = ExceptionMessageList();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "MFC Exception(CFileException) thrown:");
    // The folder part up to the last backslash is cut off, so "C:\build\x\Foo" is listed as "Foo".
    EXPECT_EQ(lines[1], "\tFile: Foo");
    EXPECT_EQ(lines[2], "\tLine: #120");
    // The value 2 is the cause fileNotFound given to the exception above.
    EXPECT_EQ(LastExceptionCode(), 2);

    ResetExceptionMessages();
    base.RecordException("Foo", 1);  // outside a handler: nothing to record
    EXPECT_TRUE(ExceptionMessageList().empty());
}

}  // namespace
