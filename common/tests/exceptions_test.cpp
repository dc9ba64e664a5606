// The exception classes and the per-thread exception message list.
#include <rechnova/calvynexcep.h>

#include <rechnova/comptr.h>
#include <rechnova/comutil.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Passed to the writers as the time text, which they put behind "\tTime: " unchanged, so the
// expected lines don't depend on the clock.
const char kStamp[] = "Mon Mar  4 10:11:12 2024";
// Compared byte for byte with what LoadText returns, so this wording has to stay identical to the
// library's own text.
const char kFallback[] =
    "An error occured!\n\nThe corresponding text could not be found. This is a programming error - please write "
    "down the error code and the module name and contact your Calvyn dealer!";

// Returns a snapshot of the calling thread's list. Lines added later don't show up in a vector
// already taken.
std::vector<std::string> Lines() { return ExceptionMessageList(); }

// The lines after the four head lines.
std::vector<std::string> DetailLines() {
    // One copy is kept in a local because both iterators below must come from the same vector; two
    // calls to Lines() would give two unrelated ones.
    std::vector<std::string> lines = Lines();
    // Guards the begin() + 4 below. A list of exactly four lines gives an empty result too, which
    // is what exceptions without details are expected to produce.
    if (lines.size() < 4) return {};
    return std::vector<std::string>(lines.begin() + 4, lines.end());
}

// Keeps the tests independent of one another. The message list and last code belong to the thread
// running the tests, while the switches, the box handler and the string table are settings that
// would otherwise carry over into the next test.
class ExceptionListTest : public ::testing::Test {
protected:
    // The reset also puts the last exception code back to 0, so a test may rely on both an empty
    // list and a zero code.
    void SetUp() override { ResetExceptionMessages(); }
    // Runs even when a test stops early at a failed ASSERT, so tests may leave a switch or the
    // string table set on their way out.
    void TearDown() override {
        ShowExceptionMessageBox = false;
        BlankExceptionLineBreaks = false;
        SetExceptionMessageBoxHandler(nullptr);
        CalvynException::SetStringTable(nullptr);
    }
};

// ---------------------------------------------------------------- CalvynException texts

const std::map<unsigned, std::string>& Resources() {
    // Several entries aim at one edge: 3 is longer than the text limit, 2 mixes real and unusable
    // placeholders, 6 is empty from the start, and 7 becomes empty when its parameter is missing.
    static const std::map<unsigned, std::string> texts = {
        {1, "File ^1 not found in ^2"},
        {2, "keep ^5 and ^x and ^^1 end^"},
        {3, std::string(300, 'r')},
        {4, "ab^1cd"},
        {5, "^3^4^1"},
        {6, ""},
        {7, "^2"},
    };
    return texts;
}

// Tells two cases apart: an unknown id returns false and leaves *text alone, while id 6 returns
// true with an empty text. LoadText has to reach the fallback from both.
bool TestTable(unsigned id, std::string* text) {
    auto found = Resources().find(id);
    if (found == Resources().end()) return false;
    *text = found->second;
    return true;
}

// Placeholders ^1 to ^4 are filled first and the result is then cut to 254 bytes. Resource 4 grows
// to 2 + 300 + 2 = 304 bytes, so "ab" and 252 of the x remain and "cd" is lost.
TEST_F(ExceptionListTest, LoadTextInsertsCutsAndFallsBack) {
    CalvynException::SetStringTable(TestTable);
    const std::string longParam(300, 'x');
    // A null parameter is inserted as an empty text. In resource 2, "^5", "^x" and the last "^"
    // stay as they are, while "^^1" keeps its first caret and has "^1" replaced, giving "^P".
    struct Case {
        unsigned id;
        const char* p1;
        const char* p2;
        const char* p3;
        const char* p4;
        std::string expected;
    } cases[] = {
        {1, "a.xml", nullptr, nullptr, nullptr, "File a.xml not found in "},
        {2, "P", nullptr, nullptr, nullptr, "keep ^5 and ^x and ^P end^"},
        {3, nullptr, nullptr, nullptr, nullptr, std::string(254, 'r')},
        {4, longParam.c_str(), nullptr, nullptr, nullptr, "ab" + std::string(252, 'x')},
        {5, "1", "2", "3", "4", "341"},
        {6, "unused", nullptr, nullptr, nullptr, kFallback},
        {7, "a", nullptr, nullptr, nullptr, kFallback},
        {99, "a", "b", nullptr, nullptr, kFallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalvynException::LoadText(c.id, c.p1, c.p2, c.p3, c.p4), c.expected) << "resource " << c.id;
    }
    // Id 1 was found a moment ago; without a table the same id has to end in the fallback.
    CalvynException::SetStringTable(nullptr);
    EXPECT_EQ(CalvynException::LoadText(1, "a.xml", "b", nullptr, nullptr), kFallback);
    // Falling back is not logged: none of the lookups above may have added a line.
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ExceptionListTest, CalvynExceptionConstructionAndMessageCut) {
    CalvynException::SetStringTable(TestTable);
    // The unsigned second argument selects the constructor that composes its text from a resource;
    // a string in that place, as for the object given below, is taken as the finished text.
    CalvynException* composed = new CalvynException(4711, 1u, "Module", "a.xml", "b");
    EXPECT_EQ(composed->errorId, 4711);
    EXPECT_EQ(composed->module, "Module");
    EXPECT_EQ(composed->text, "File a.xml not found in b");
    // Run-time class checks must accept the base class but reject a sibling, because handlers tell
    // the framework exceptions apart this way.
    EXPECT_TRUE(composed->IsKindOf(RUNTIME_CLASS(CException)));
    EXPECT_FALSE(composed->IsKindOf(RUNTIME_CLASS(CFileException)));
    composed->Delete();

    CalvynException given(12, "0123456789ABC", "Mod");
    // The size counts the terminator. The text has 13 characters, so 14 is the smallest size that
    // holds it whole, 10 leaves 9 characters, and 1 leaves room for the terminator alone.
    struct Case {
        UINT size;
        const char* expected;
    } cases[] = {{10, "012345678"}, {14, "0123456789ABC"}, {100, "0123456789ABC"}, {1, ""}};
    for (const Case& c : cases) {
        char buffer[100];
        // Filled with a visible character so that a missing terminator shows up in the comparison
        // instead of being hidden by a zero that was already there.
        memset(buffer, '#', sizeof buffer);
        // An arbitrary start value; it must still be there afterwards, as the call has no help
        // context to report.
        UINT help = 77;
        EXPECT_TRUE(given.GetErrorMessage(buffer, c.size, &help));
        EXPECT_STREQ(buffer, c.expected) << c.size;
        EXPECT_EQ(help, 77u);
    }
    char untouched[4] = "abc";
    // With size 0 there is no room even for a terminator, so the buffer must not be touched, yet
    // the call still reports success.
    EXPECT_TRUE(given.GetErrorMessage(untouched, 0));
    EXPECT_STREQ(untouched, "abc");
}

// ---------------------------------------------------------------- CWin32Error

TEST_F(ExceptionListTest, Win32ErrorCopiesShareOneBlock) {
    // Created with new so that it can be destroyed before its copies, which shows that the text
    // doesn't depend on the object that first fetched it.
    auto* first = new CWin32Error(ENOENT);
    ASSERT_NE(first->GetText(), nullptr);
    EXPECT_STREQ(first->GetText(), strerror(ENOENT));
    EXPECT_EQ(first->GetCode(), ENOENT);

    CWin32Error second(*first);
    CWin32Error third(EACCES);
    third = second;
    // These compare pointers, not characters: equal addresses prove that copying and assigning
    // share the block instead of duplicating the text.
    EXPECT_EQ(second.GetText(), first->GetText());
    EXPECT_EQ(third.GetText(), first->GetText());
    // Self-assignment must neither let go of the block nor switch to another one.
    third = third;
    EXPECT_EQ(third.GetText(), first->GetText());

    delete first;  // the block lives on in the copies
    EXPECT_STREQ(second.GetText(), strerror(ENOENT));
    EXPECT_EQ(second.GetCode(), ENOENT);

    // Gives up this object's hold alone: its text becomes null and its code -1, while third still
    // reads the shared block.
    second.ReleaseText();
    EXPECT_EQ(second.GetText(), nullptr);
    EXPECT_EQ(second.GetCode(), -1);
    // Releasing an object that holds nothing must have no effect. Were it counted again, the block
    // could vanish under third, which the next line would notice.
    second.ReleaseText();
    EXPECT_STREQ(third.GetText(), strerror(ENOENT));

    // A code without a system text keeps its code and has an empty text.
    CWin32Error unknown(987654);
    // Null is reserved for a released object, so an unknown code has to give a real but empty
    // string.
    ASSERT_NE(unknown.GetText(), nullptr);
    EXPECT_STREQ(unknown.GetText(), "");
    EXPECT_EQ(unknown.GetCode(), 987654);
}

using ExceptionListThreads = ExceptionListTest;

// The alias uses the same fixture under a second suite name, so the tests with threads can be
// selected by a filter.
TEST_F(ExceptionListThreads, Win32ErrorCopiesAcrossThreads) {
    CWin32Error original(EIO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads refer to original itself, so it has to outlive them; the join below ensures
        // that.
        threads.emplace_back([&original] {
            for (int i = 0; i < 1000; ++i) {
                // Each round takes a hold on the shared block by copying, then a second one by
                // assignment, which also drops the EPERM block. Both holds end with the round, so
                // after 4 times 1000 rounds original should be the sole owner again.
                CWin32Error copy(original);
                CWin32Error other(EPERM);
                other = copy;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Lost updates to the shared count could have freed the block early; the text must still be
    // readable here.
    EXPECT_STREQ(original.GetText(), strerror(EIO));
}

// ---------------------------------------------------------------- the list

TEST_F(ExceptionListTest, ListFormattingAndJoining) {
    EXPECT_EQ(GetExceptionMessages(), "");

    // A line holds at most 1023 bytes, so 977 of the 2000 are dropped.
    AddExceptionMessage("%s", std::string(2000, 'z').c_str());
    AddExceptionMessage("a\r\nb");
    AddExceptionMessage("%d-%s", 42, "x");
    // Works on lines added from now on; the second line, already stored, keeps its break. CR and
    // LF become one blank each, hence the two blanks in "a  b".
    BlankExceptionLineBreaks = true;
    AddExceptionMessage("%s", "a\r\nb");
    EXPECT_THAT(Lines(), ElementsAre(std::string(1023, 'z'), "a\r\nb", "42-x", "a  b"));
    // A newline follows each line, the last included, and breaks inside a line are kept as they
    // are.
    EXPECT_EQ(GetExceptionMessages(), std::string(1023, 'z') + "\na\r\nb\n42-x\na  b\n");

    // A line cut at its most bytes ends on a character's boundary, never inside one.
    ResetExceptionMessages();
    // In UTF-8 these characters take 2, 2, 3 and 4 bytes.
    for (const char* tail : {"\u00E4", "\u05E2", "\u4E2D", "\U0001F600"}) {
        // Moves the character across the limit. Four bytes after 1019 end exactly at 1023 and fit;
        // after 1020 they would need 1024, so the line has to stop at 1020.
        for (size_t before = 1019; before <= 1022; ++before) {
            const std::string text = std::string(before, 'z') + tail + "end";
            AddExceptionMessage("%s", text.c_str());
            const std::string line = Lines().back();
            // The lower bound makes sure that no more than the split character is given up: at
            // worst 3 bytes are missing from 1023.
            EXPECT_TRUE(line.size() <= 1023 && line.size() > 1019) << line.size();
            EXPECT_EQ(text.compare(0, line.size(), line), 0);
            EXPECT_TRUE(rechnova::IsWellFormedUtf8(line)) << tail << " " << before;
        }
    }

    // A line that cannot be formatted (a lone surrogate has no multibyte form).
    ResetExceptionMessages();
    AddExceptionMessage("%ls", L"\xD800");
    // The notice takes the place of the failed line, so the list still shows that something was
    // reported.
    EXPECT_THAT(Lines(), ElementsAre("\t\t\t <<Unable to process error message info.>>"));

    // A code other than 0 is needed here to see that the reset clears it along with the lines.
    SetLastExceptionCode(5);
    ResetExceptionMessages();
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(LastExceptionCode(), 0);
}

TEST_F(ExceptionListTest, LastExceptionHResultMapping) {
    // Codes from 1 to 65535 are put into the low word of 0x80070000, so 2 becomes 0x80070002.
    // Codes from -65535 to 0 give 0, which includes the -1 used for "no code". Values beyond
    // either end, such as E_FAIL, pass unchanged. The rows sit on both sides of these borders.
    struct Case {
        int32_t code;
        HRESULT expected;
    } cases[] = {
        {0, 0},
        {-1, 0},
        {-65535, 0},
        {1, (HRESULT)0x80070001},
        {2, (HRESULT)0x80070002},
        {65535, (HRESULT)0x8007FFFF},
        {65536, 65536},
        {-65536, -65536},
        {-1073741819, -1073741819},
        {E_FAIL, E_FAIL},
        {INT32_MIN, INT32_MIN},
        {INT32_MAX, INT32_MAX},
    };
    for (const Case& c : cases) {
        SetLastExceptionCode(c.code);
        EXPECT_EQ(LastExceptionHResult(), c.expected) << c.code;
    }
}

TEST_F(ExceptionListTest, FileNameOffset) {
    // The offset is the position just after the last slash of either kind. In "a\b/c.cpp" that is
    // 4. A path ending in a slash gives its full length, meaning an empty name, and null gives 0.
    struct Case {
        const char* path;
        size_t offset;
    } cases[] = {
        {"C:\\build\\x\\Foo", 11}, {"Foo", 0},       {"", 0},         {nullptr, 0},
        {"/work/core/a.cpp", 11},  {"a\\b/c.cpp", 4}, {"a/b\\c.cpp", 4}, {"dir\\", 4},
    };
    // The null row needs its own label, because streaming a null char pointer is undefined.
    for (const Case& c : cases) EXPECT_EQ(GetFileNameOffset(c.path), c.offset) << (c.path ? c.path : "null");
}

TEST_F(ExceptionListTest, FillExceptionListBox) {
    std::vector<std::string> box = {"old"};
    // A nonzero second argument empties the box first, 0 appends to what is there. An empty list
    // yields a placeholder line instead of an empty box.
    FillExceptionListBox(box, 1);
    EXPECT_THAT(box, ElementsAre("No Exceptions Logged(!)"));

    AddExceptionMessage("one");
    AddExceptionMessage("two");
    box = {"old"};
    FillExceptionListBox(box, 0);
    EXPECT_THAT(box, ElementsAre("old", "one", "two"));
    FillExceptionListBox(box, 1);
    EXPECT_THAT(box, ElementsAre("one", "two"));
}

// ---------------------------------------------------------------- writers

TEST_F(ExceptionListTest, FileExceptionLineSequence) {
    try {
        throw new CFileException(CFileException::fileNotFound, ENOENT, "a.xml");
    } catch (CException* e) {
        // The last argument would suppress the message box if true. The path is cut down to "Foo"
        // by the time it reaches the File line.
        LogException(e, kStamp, "C:\\build\\x\\Foo", 120, false);  // deletes e
    }
    EXPECT_THAT(Lines(), ElementsAre("MFC Exception(CFileException) thrown:", "\tFile: Foo", "\tLine: #120",
                                     std::string("\tTime: ") + kStamp, "\tMessage: a.xml was not found.",
                                     "\tMessage: FileNotFound", "\tDescription: The file could not be located."));
    EXPECT_EQ(LastExceptionCode(), 2);
    // The recorded code 2 lies in the range 1 to 65535 and is therefore wrapped as an HRESULT.
    EXPECT_EQ(LastExceptionHResult(), (HRESULT)0x80070002);
}

TEST_F(ExceptionListTest, FrameworkExceptionDetails) {
    struct Case {
        const char* name;
        // Each row makes a fresh object on demand, since the writer deletes what it is given. The
        // casts in the rows matter: a lambda converts to this pointer type only if it returns
        // exactly CException*.
        CException* (*make)();
        // The lines expected after the four head lines. "Broken %s text" must come out verbatim,
        // which holds only while exception texts are passed as arguments and not as the format.
        std::vector<std::string> details;
        // Expected both from the direct reader and as the recorded last code. Classes that carry
        // no code of their own give -1.
        int32_t code;
    } cases[] = {
        {"CFileException",
         [] { return (CException*)new CFileException(99); },
         {"\tMessage: Unrecognized Cause", "\tDescription: Unknown."},
         99},
        {"CFileException",
         [] { return (CException*)new CFileException(CFileException::diskFull); },
         {"\tMessage: Disk full while accessing an unnamed file.", "\tMessage: DiskFull",
          "\tDescription: The disk is full."},
         13},
        {"CArchiveException",
         [] { return (CException*)new CArchiveException(CArchiveException::badIndex, "data.bin"); },
         {"\tMessage: data.bin has a bad format.", "\tMessage: BadIndex", "\tDescription: Invalid file format."},
         5},
        {"CArchiveException",
         [] { return (CException*)new CArchiveException(8); },
         {"\tMessage: Unrecognized Cause", "\tDescription: Unknown."},
         8},
        {"COleException",
         [] { return (CException*)new COleException(E_FAIL); },
         {"\tMessage: Unspecified error", "\tCode: -2147467259"},
         E_FAIL},
        {"COleDispatchException",
         [] {
             // Help context 12 and code 7 differ so that swapped constructor arguments would show.
             // The description is expected twice, once as the general message and once among the
             // dispatch fields.
             auto* e = new COleDispatchException("Bad value", 12, 7);
             e->m_strSource = "Src";
             e->m_strHelpFile = "help.chm";
             return (CException*)e;
         },
         {"\tMessage: Bad value", "\tCode: 7", "\tMessage: Bad value", "\tHlpFile: help.chm", "\tHlpContext: 12",
          "\tSource: Src"},
         7},
        {"CalvynException",
         [] { return (CException*)new CalvynException(-77, "Broken %s text", "Core"); },
         {"\tCode: -77", "\tMessage: Broken %s text", "\tSource: Core"},
         -77},
        {"CMemoryException", [] { return (CException*)new CMemoryException; }, {}, -1},
        {"CInternetException", [] { return (CException*)new CInternetException(6, "Could not resolve host"); }, {}, -1},
        {"CException", [] { return new CException; }, {}, -1},
    };
    for (const Case& c : cases) {
        ResetExceptionMessages();
        CException* e = c.make();
        // Has to come before LogException, which deletes e.
        EXPECT_EQ(GetExceptionErrorCode(e), c.code) << c.name;
        LogException(e, kStamp, "Guard", 9);
        ASSERT_GE(Lines().size(), 4u);
        EXPECT_EQ(Lines()[0], std::string("MFC Exception(") + c.name + ") thrown:");
        EXPECT_THAT(DetailLines(), ElementsAreArray(c.details)) << c.name;
        EXPECT_EQ(LastExceptionCode(), c.code) << c.name;
    }
}

TEST_F(ExceptionListTest, ErrorCodeReaders) {
    // The 16-bit code wins when it is not 0; otherwise the status in m_scError is used. So the
    // first object reads as E_INVALIDARG and the second as 3.
    COleDispatchException statusOnly("d", 0, 0);
    statusOnly.m_scError = E_INVALIDARG;
    COleDispatchException both("d", 0, 3);
    both.m_scError = E_INVALIDARG;
    EXPECT_EQ(GetExceptionErrorCode(&statusOnly), E_INVALIDARG);
    EXPECT_EQ(GetExceptionErrorCode(&both), 3);
    // The cast picks the overload for framework exceptions; a null pointer reads as -1.
    EXPECT_EQ(GetExceptionErrorCode(static_cast<const CException*>(nullptr)), -1);
    // The unsigned code keeps its bits but is read as signed, so 0xC0000005 becomes -1073741819.
    EXPECT_EQ(GetExceptionErrorCode(SEH_Exception(0xC0000005)), -1073741819);
    EXPECT_EQ(GetExceptionErrorCode(com_error(E_POINTER)), E_POINTER);
    CWin32Error released(ENOENT);
    EXPECT_EQ(GetExceptionErrorCode(released), ENOENT);
    released.ReleaseText();
    EXPECT_EQ(GetExceptionErrorCode(released), -1);
    EXPECT_EQ(GetExceptionErrorCode(CMyError(0, 42, L"x")), 42);

    // The dispatch writer records the 16-bit code even when it is 0.
    LogException(new COleDispatchException("d", 0, 0), kStamp, "Guard", 1);
    EXPECT_EQ(LastExceptionCode(), 0);
}

TEST_F(ExceptionListTest, StructuredExceptionDetails) {
    // A code without a known name gets a single Message line and no Description, but is still
    // recorded as the last code.
    struct Case {
        uint32_t code;
        std::vector<std::string> details;
        int32_t lastCode;
    } cases[] = {
        {0xC0000005,
         {"\tMessage: EXCEPTION_ACCESS_VIOLATION",
          "\tDescription: The thread attempted to read from or write to a virtual address for which it does not "
          "have the appropriate access."},
         -1073741819},
        {0xE06D7363, {"\tMessage: Unknown Win32 Exception Code"}, (int32_t)0xE06D7363},
        {0xC00000FD, {"\tMessage: EXCEPTION_STACK_OVERFLOW", "\tDescription: The thread used up its stack."},
         (int32_t)0xC00000FD},
    };
    for (const Case& c : cases) {
        ResetExceptionMessages();
        try {
            // Calling the translator directly makes it throw an SEH_Exception without a real
            // fault; the second argument may be null here.
            TranslateSEHException(c.code, nullptr);
        } catch (SEH_Exception& e) {
            LogException(e, kStamp, "/src/core/Guard.cpp", 33);
        }
        std::vector<std::string> lines = Lines();
        ASSERT_GE(lines.size(), 4u);
        // Compares three of the head lines, with the path reduced to its file name. The time line
        // is left out and DetailLines skips it as well.
        EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                    ElementsAre("Win32 Structured Exception thrown:", "\tFile: Guard.cpp", "\tLine: #33"));
        EXPECT_THAT(DetailLines(), ElementsAreArray(c.details));
        EXPECT_EQ(LastExceptionCode(), c.lastCode);
    }
}

TEST_F(ExceptionListTest, ComErrorDetails) {
    LogException(com_error(E_FAIL), kStamp, "Rechnova", 5);
    // Without an error info object the Source and Description lines still appear, just empty. The
    // code is written in hex here, whereas COleException writes it as a signed decimal.
    EXPECT_THAT(Lines(), ElementsAre("_com_error Exception thrown for classes generated by #import", "\tFile: Rechnova",
                                     "\tLine: #5", std::string("\tTime: ") + kStamp, "\tCode: 0x80004005",
                                     "\tMessage: Unspecified error", "\tSource: ", "\tDescription: "));
    EXPECT_EQ(LastExceptionCode(), E_FAIL);

    rechnova::ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    // The COM setters take a non-const LPOLESTR, hence the cast on the literal.
    create->SetSource(const_cast<LPOLESTR>(L"Rechnova450.Rechnova"));
    create->SetDescription(const_cast<LPOLESTR>(L"Größe 100% falsch"));
    IErrorInfo* info = nullptr;  // handed to the com_error below
    // QueryInterface adds a reference that com_error takes over, so there must be no Release on
    // info in this test.
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // Drops the builder's own reference, leaving the one in info, and empties the pointer for its
    // next use.
    create.reset();
    ResetExceptionMessages();
    // This call writes the details without the four head lines, so they make up the whole list.
    // The percent sign in the description must survive, so the text can't serve as a format.
    LogExceptionDetails(com_error(E_INVALIDARG, info));
    EXPECT_THAT(Lines(), ElementsAre("\tCode: 0x80070057", "\tMessage: The parameter is incorrect.",
                                     "\tSource: Rechnova450.Rechnova", "\tDescription: Gr\u00F6\u00DFe 100% falsch"));
    EXPECT_EQ(LastExceptionCode(), E_INVALIDARG);

    // The lines are UTF-8: a description keeps every character, what Windows-1252 lacks too, and
    // its reader takes it back whole.
    const std::wstring whole = L"\u05E2\u05D1 \u4E2D \U0001F600 \u0081 \u20AC";
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(whole.c_str()));
    // The earlier reference went to a com_error that no longer exists, so the old pointer value
    // must not be used again.
    info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create.reset();
    ResetExceptionMessages();
    LogExceptionDetails(com_error(E_FAIL, info));
    EXPECT_EQ(Lines().back(), "\tDescription: \u05E2\u05D1 \u4E2D \U0001F600 \u0081 \u20AC");
    // Takes the way back: the UTF-8 lines converted to wide text must contain the original string
    // unchanged.
    EXPECT_NE(GetExceptionMessagesWide().find(whole), std::wstring::npos);
}

TEST_F(ExceptionListTest, Win32ErrorAndMyErrorWriters) {
    LogException(CWin32Error(EACCES), kStamp, "Enroll", 7);
    EXPECT_THAT(DetailLines(), ElementsAre(std::string("\tDescription: ") + strerror(EACCES)));
    EXPECT_EQ(Lines()[0], "Win32 Error thrown:");
    EXPECT_EQ(LastExceptionCode(), EACCES);

    ResetExceptionMessages();
    CWin32Error released(EACCES);
    // After this the text is null; the writer has to turn it into an empty Description and record
    // -1.
    released.ReleaseText();
    LogExceptionDetails(released);
    EXPECT_THAT(Lines(), ElementsAre("\tDescription: "));
    EXPECT_EQ(LastExceptionCode(), -1);

    ResetExceptionMessages();
    LogException(CMyError(0, 17, L"Modul läuft nicht"), kStamp, "Server", 8);
    EXPECT_EQ(Lines()[0], "MyError thrown:");
    EXPECT_THAT(DetailLines(), ElementsAre("\tDescription: Modul l\u00E4uft nicht"));
    EXPECT_EQ(LastExceptionCode(), 17);

    // Kind 1 replaces the whole list with its text.
    LogException(CMyError(1, -5, L"only \u05E2 this"), kStamp, "Server", 9);
    // The list is not reset before this call on purpose of the check: the lines of the kind 0
    // error above must be gone, and no head lines may surround the new text.
    EXPECT_THAT(Lines(), ElementsAre("only \u05E2 this"));
    EXPECT_EQ(LastExceptionCode(), -5);
}

TEST_F(ExceptionListTest, UnidentifiedExceptionKeepsTheCode) {
    // Set beforehand because an unidentified exception offers no code; the writer with time and
    // place must leave the earlier one standing.
    SetLastExceptionCode(-3);
    try {
        throw 42;
    } catch (...) {
        LogException(kStamp, "Result", 77);
    }
    EXPECT_THAT(Lines(), ElementsAre("Unidentified Exception thrown", "\tFile: Result", "\tLine: #77",
                                     std::string("\tTime: ") + kStamp));
    EXPECT_EQ(LastExceptionCode(), -3);
}

TEST_F(ExceptionListTest, ShortWriterKindLines) {
    LogException(new CFileException(CFileException::none));
    LogException(SEH_Exception(0x80000003));
    LogException(com_error(E_FAIL));
    LogException(CWin32Error(ENOENT));
    LogException(CMyError(1, 3, L"t"));  // the short writer ignores kind 1
    // Clears the 3 left by CMyError, so that the -1 checked at the end can come only from the
    // LogException() below.
    SetLastExceptionCode(0);
    LogException();
    std::vector<std::string> kindLines;
    for (const std::string& line : Lines()) {
        // Details start with a tab and kind lines don't, which is enough to pick one line for each
        // exception.
        if (line[0] != '\t') kindLines.push_back(line);
    }
    EXPECT_THAT(kindLines,
                ElementsAre("MFC Exception(CFileException) thrown:", "Win32 Structured Exception thrown:",
                            "_com_error Exception thrown for classes generated by #import",
                            "CWin32Error Exception thrown Win32 API function failed", "CMyError Exception thrown...",
                            "Unidentified Exception thrown"));
    EXPECT_EQ(LastExceptionCode(), -1);
}

// A framework exception whose own message fails while the writer reads it.
template <typename Thrown>
class FailingMessageException : public COleException {
public:
    explicit FailingMessageException(Thrown thrown) : COleException(E_FAIL), m_thrown(thrown) {}
    // Throws in the middle of the writer's work. The template type decides which of the writer's
    // handlers catches it: a framework pointer, a structured exception or anything else.
    bool GetErrorMessage(char*, UINT, UINT*) const override { throw m_thrown; }
    Thrown m_thrown;
};

TEST_F(ExceptionListTest, FailureWhileWritingBecomesOneLine) {
    // Each failure leaves one line naming what was thrown, with no partial details beside it.
    LogExceptionDetails(new FailingMessageException<CException*>(new CMemoryException));
    LogExceptionDetails(new FailingMessageException<SEH_Exception>(SEH_Exception(0xC0000005)));
    LogExceptionDetails(new FailingMessageException<int>(1));
    EXPECT_THAT(Lines(), ElementsAre("MFC Exception was generated during logging of MFC Exception",
                                     "Win32 Exception was generated during logging of MFC Exception",
                                     "Unidentified Exception was generated during logging of MFC Exception"));
    // The failed attempt counts as having no code, so the E_FAIL of the outer exception is not
    // what remains.
    EXPECT_EQ(LastExceptionCode(), -1);
}

// Global because the handler is a plain function without state of its own; the test therefore
// clears it before use.
std::vector<std::string> g_shown;
void CaptureBox(const std::string& text) { g_shown.push_back(text); }

TEST_F(ExceptionListTest, MessageBoxSwitchAndSuppressFlag) {
    g_shown.clear();
    SetExceptionMessageBoxHandler(CaptureBox);
    // Installing a handler is not enough: as long as the switch is off, it isn't called.
    LogException(SEH_Exception(1), kStamp, "A", 1);  // switch off
    EXPECT_TRUE(g_shown.empty());

    // Installing the translator also turns the message box switch on, and removing it turns the
    // switch off again.
    InstallSETranslator(true);
    EXPECT_TRUE(ShowExceptionMessageBox.load());
    ResetExceptionMessages();
    LogException(SEH_Exception(1), kStamp, "A", 1, true);  // suppressed
    EXPECT_TRUE(g_shown.empty());
    LogException(kStamp, "B", 2);
    ASSERT_EQ(g_shown.size(), 1u);
    // The box receives the whole joined list, so the entry from "A", whose own box was suppressed,
    // is shown together with the one from "B".
    EXPECT_EQ(g_shown[0], GetExceptionMessages());
    InstallSETranslator(false);
    EXPECT_FALSE(ShowExceptionMessageBox.load());
}

TEST_F(ExceptionListTest, SystemErrorTextAndReport) {
    EXPECT_EQ(GetWin32ErrorText(ENOENT), strerror(ENOENT));
    // A code the system can't describe gives an empty text, not the fallback used for resources.
    EXPECT_EQ(GetWin32ErrorText(-12), "");
    ReportWin32Error(ENOENT);
    // The report adds the bare system text, without a tab or head lines, and records the code.
    EXPECT_THAT(Lines(), ElementsAre(strerror(ENOENT)));
    EXPECT_EQ(LastExceptionCode(), ENOENT);
}

TEST_F(ExceptionListThreads, ThreadsKeepTheirOwnListAndCode) {
    // Logged before the other thread starts, so that a shared list or code would be visible there
    // at once.
    LogException(new CFileException(CFileException::accessDenied), kStamp, "Main", 1);
    std::vector<std::string> otherLines;
    int32_t otherCode = 0;
    // Starts at 99, like the size below, so that the 0 expected later must really have been read
    // by the thread.
    int32_t otherStartCode = 99;
    size_t otherStartSize = 99;
    std::thread other([&] {
        // Results are stored here and checked after the join, because a failed ASSERT inside the
        // lambda would leave just the lambda and not the test.
        otherStartSize = ExceptionMessageList().size();
        otherStartCode = LastExceptionCode();
        LogException(SEH_Exception(0xC0000094), kStamp, "Other", 2);
        otherLines = ExceptionMessageList();
        otherCode = LastExceptionCode();
    });
    other.join();
    EXPECT_EQ(otherStartSize, 0u);
    EXPECT_EQ(otherStartCode, 0);
    ASSERT_FALSE(otherLines.empty());
    EXPECT_EQ(otherLines[0], "Win32 Structured Exception thrown:");
    EXPECT_EQ(otherCode, (int32_t)0xC0000094);

    EXPECT_EQ(Lines()[0], "MFC Exception(CFileException) thrown:");
    // Four head lines and three details from this thread's own exception; nothing from the other
    // thread was mixed in.
    EXPECT_EQ(Lines().size(), 7u);
    EXPECT_EQ(LastExceptionCode(), 5);
}

}  // namespace
