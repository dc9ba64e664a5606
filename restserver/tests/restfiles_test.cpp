// The working-folder files of the managers: the size bound, removal with the
// manager, uploads that no call took, and temporary files of interrupted prints.
#include "restfiles.h"

#include "heavyclients.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/workfolder.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace rechnova::rest {
namespace {

namespace fs = std::filesystem;
using rechnova::test::WriteFileText;

class RestFilesTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_folder = WorkDir() + "/files/";
        fs::create_directories(m_folder);
        m_files.Configure([this] { return m_folder; }, 1000);
    }
    std::string Make(const std::string& name, size_t bytes) {
        WriteFileText(m_folder + name, std::string(bytes, 'x'));
        return m_folder + name;
    }
    void Age(const std::string& path, int64_t seconds) {
        const time_t then = time(nullptr) - static_cast<time_t>(seconds);
        utimbuf times{then, then};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }

    std::string m_folder;
    CRestFiles m_files;
};

TEST_F(RestFilesTest, BoundedTotalAndRemovedWithTheirManager) {
    const std::string a = Make("a.xml", 400);
    const std::string b = Make("b.pdf", 500);
    EXPECT_TRUE(m_files.Claim(7, a));
    m_files.Expect(8, b);  // a print's file before the core writes it
    EXPECT_FALSE(m_files.Full());
    EXPECT_TRUE(m_files.Claim(8, b));
    EXPECT_EQ(m_files.TotalBytes(), 900);

    // Over the bound: refused and removed, the total unchanged.
    const std::string c = Make("c.xml", 200);
    EXPECT_FALSE(m_files.Claim(7, c));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(m_files.TotalBytes(), 900);
    // No manager: refused and removed.
    const std::string d = Make("d.xml", 1);
    EXPECT_FALSE(m_files.Claim(0, d));
    EXPECT_FALSE(fs::exists(d));

    // A file measured again when it grew.
    WriteFileText(b, std::string(600, 'y'));
    EXPECT_TRUE(m_files.Claim(8, b));
    EXPECT_EQ(m_files.TotalBytes(), 1000);
    EXPECT_TRUE(m_files.Full());

    m_files.ReleaseManager(7);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(m_files.TotalBytes(), 600);
    m_files.ReleaseManager(8);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(m_files.TotalBytes(), 0);
    EXPECT_EQ(m_files.Count(), 0u);

    // An upload that no call took is removed; one that a call took stays.
    const std::string kept = Make("kept.xml", 10);
    const std::string stray = Make("stray.xml", 10);
    ASSERT_TRUE(m_files.Claim(9, kept));
    m_files.RemoveUnclaimed(kept);
    m_files.RemoveUnclaimed(stray);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(stray));
}

// A refusal begins with the bound that refused this very call (the client's
// share, half of what the others leave free, or the whole limit, whichever it
// met last, never an earlier cause), then what the call needed, what the
// client holds and, for the whole limit, what the others hold; it advises
// destroying instances only when that would make the call fit.
TEST_F(RestFilesTest, ARefusalNamesTheBoundThatRefusedIt) {
    const std::string a = "10.0.0.1";
    m_files.NotePeer(1, "10.0.0.2");
    m_files.NotePeer(2, "10.0.0.3");
    m_files.NotePeer(3, a);
    struct Step {
        const char* what;
        std::function<bool()> refused;  // the step, true when it was refused
        const char* text;               // the refusal of `a`
    };
    const std::string head = "The files of the working folder exceed ";
    const Step steps[] = {
        {"an upload past its share", [&] { return !m_files.Reserve(m_folder + "up.xml", 600, a); },
         "this client's share of 500 bytes (half of what other clients leave free of the limit of 1000 bytes; they "
         "hold 0 bytes): the upload needs 600 bytes, this client holds 0 bytes (nothing)"},
        {"a file of its own", [&] { return !m_files.Claim(3, Make("own.xml", 100)); }, nullptr},
        {"two other clients take their shares", [&] {
             return !(m_files.Claim(1, Make("b.xml", 450)) && m_files.Claim(2, Make("c.xml", 225)));
         }, nullptr},
        {"a third, past its share", [&] { return m_files.Claim(2, Make("d.xml", 10)); }, nullptr},
        {"an upload that its instance's file would make fit", [&] { return !m_files.Reserve(m_folder + "up.xml", 150, a); },
         "this client's share of 162 bytes (half of what other clients leave free of the limit of 1000 bytes; they "
         "hold 675 bytes): the upload needs 150 bytes, this client holds 100 bytes (1 file of its live instances, 100 "
         "bytes) - destroy unused instances first"},
        {"one that it would not", [&] { return !m_files.Reserve(m_folder + "up.xml", 200, a); },
         "this client's share of 162 bytes (half of what other clients leave free of the limit of 1000 bytes; they "
         "hold 675 bytes): the upload needs 200 bytes, this client holds 100 bytes (1 file of its live instances, 100 "
         "bytes)"},
        // A manager that no client made is held to the limit alone.
        {"the limit full", [&] { return !m_files.Claim(9, Make("e.xml", 225)) || m_files.Full(a); },
         "the limit of 1000 bytes: the upload needs room, this client holds 100 bytes (1 file of its live instances, "
         "100 bytes) and other clients hold 900 bytes - destroy unused instances first"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.refused(), step.text != nullptr);
        if (step.text) {
            EXPECT_EQ(m_files.Refusal(a, "the upload"), head + step.text);
        }
    }
    // A call running in the instance that holds the file is not told to destroy it;
    // one running in another instance of the client's is.
    EXPECT_EQ(m_files.Refusal(a, "the upload", 3),
              head + "the limit of 1000 bytes: the upload needs room, this client holds 100 bytes (1 file of its live "
                     "instances, 100 bytes) and other clients hold 900 bytes");
    m_files.NotePeer(4, a);
    EXPECT_EQ(m_files.Refusal(a, "the upload", 4),
              head + "the limit of 1000 bytes: the upload needs room, this client holds 100 bytes (1 file of its live "
                     "instances, 100 bytes) and other clients hold 900 bytes - destroy unused instances first");
}

// One client holds at most half of what the others leave free: one heavy
// client half the limit, k heavy ones limit/(k+1) each when they grow
// together, and as much is left for everyone else.
TEST_F(RestFilesTest, HeavyClientsLeaveTheirShareToEveryoneElse) {
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(std::to_string(k) + " heavy clients");
        CRestFiles files;
        files.Configure([this] { return m_folder; }, 1200);
        // Round after round each heavy client takes what it may, 10 bytes at a time.
        for (int c = 1; c <= k; ++c) files.NotePeer(c, "10.0.1." + std::to_string(c));
        int serial = 0;
        for (bool grew = true; grew;) {
            grew = false;
            for (int c = 1; c <= k; ++c)
                if (files.Claim(c, Make("f" + std::to_string(++serial), 10))) grew = true;
        }
        for (int c = 1; c <= k; ++c)
            EXPECT_NEAR(static_cast<double>(files.ShareBytes("10.0.1." + std::to_string(c))), 1200.0 / (k + 1), 20);
        // A quiet client is left about as much (half of it at once).
        EXPECT_NEAR(static_cast<double>(1200 - files.TotalBytes()), 1200.0 / (k + 1), 20 * k);
        EXPECT_TRUE(files.Reserve(m_folder + "quiet", 1200 / (k + 1) / 2 - 20, "10.0.2.1"));
        files.RemoveUnclaimed(m_folder + "quiet");
        for (int c = 1; c <= k; ++c) files.ReleaseManager(c);
        EXPECT_EQ(files.TotalBytes(), 0);
        EXPECT_EQ(files.Count(), 0u);
    }
}

// The room left for clients that hold little does not depend on the order in
// which heavy clients came: k heavy identities that take what they may, one
// after the other or together, leave a fresh identity its README calls (an
// upload, LoadXML's hold of its size, a print's and a GetXML's), held all at
// once. One after the other they would leave limit/2^(k+1) but for the
// reserve, which a heavy client's call may not take.
TEST_F(RestFilesTest, HeavyClientsInAnyOrderLeaveTheReserve) {
    const int64_t limit = 400000000;
    const int64_t chunk = 1024 * 1024;
    const int64_t invoice = 50000;
    for (const bool inTurn : {true, false}) {
        for (int k = 1; k <= 8; ++k) {
            SCOPED_TRACE(std::to_string(k) + (inTurn ? " heavy clients in turn" : " heavy clients at once"));
            CRestFiles files;
            files.Configure([this] { return m_folder; }, limit);
            int serial = 0;
            const auto take = [&](int c) {
                return files.Reserve(m_folder + "h" + std::to_string(++serial), chunk, "10.0.1." + std::to_string(c));
            };
            test::FillHeavyClients(k, inTurn, take);
            EXPECT_GE(files.ShareBytes("10.0.2.1"), CRestFiles::kReserveBytes / 10);
            const std::string fresh = "10.0.2.1";
            uint64_t load = 0, print = 0, xml = 0;
            EXPECT_TRUE(files.Reserve(m_folder + "fresh.xml", invoice, fresh)) << files.Refusal(fresh, "the upload");
            EXPECT_TRUE(files.ReserveForCall(invoice, &load, fresh)) << files.Refusal(fresh, "LoadXML");
            EXPECT_TRUE(files.ReserveForCall(CRestFiles::kPrintHoldBytes, &print, fresh)) << files.Refusal(fresh, "Print");
            EXPECT_TRUE(files.ReserveForCall(16 * 1024, &xml, fresh)) << files.Refusal(fresh, "GetXML");
            // Together, as many as may grow that far: limit/(k+1) each while that
            // leaves the reserve.
            if (!inTurn && k <= 7) {
                EXPECT_NEAR(static_cast<double>(files.ShareBytes("10.0.1.1")), static_cast<double>(limit) / (k + 1),
                            2.0 * chunk);
            }
            // A heavy client is told what refused it: the reserve.
            if (inTurn && k == 8) {
                EXPECT_FALSE(take(8));
                EXPECT_NE(files.Refusal("10.0.1.8", "the upload")
                              .find("exceed the limit of 400000000 bytes less the 33554432 bytes kept for clients that "
                                    "hold at most 3355443 bytes: the upload needs 1048576 bytes, this client holds "),
                          std::string::npos)
                    << files.Refusal("10.0.1.8", "the upload");
            }
            for (uint64_t ticket : {load, print, xml}) files.Settle(ticket);
            files.RemoveReserved();
        }
    }
}

TEST_F(RestFilesTest, SweepRemovesOnlyTemporariesOfNoRunningPrint) {
    const std::string running = m_folder + "11111111-2222-3333-4444-555555555555.pdf";
    m_files.Expect(3, running);
    const struct {
        std::string name;
        int64_t age;
        bool removed;
    } cases[] = {
        {"aaaaaaaa-2222-3333-4444-555555555555.pdf.Ab3xYz", 3600, true},   // left by a stop
        {"bbbbbbbb-2222-3333-4444-555555555555.pdf.Q0q0q0", 10, false},    // young: may still be written
        {"11111111-2222-3333-4444-555555555555.pdf.aBcDeF", 3600, false},  // of the print that runs
        {"cccccccc-2222-3333-4444-555555555555.pdf", 3600, false},         // no temporary
        {"dddddddd.pdf.abc", 3600, false},
        {"eeeeeeee.xml.abcdef", 3600, false},
        {"ffffffff.pdf.ab-def", 3600, false},
    };
    for (const auto& c : cases) Age(Make(c.name, 5), c.age);
    m_files.SweepTemporaries(static_cast<int64_t>(time(nullptr)));
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(m_folder + c.name), c.removed) << c.name;
}

// What an earlier server's notes may name, planted before a start: the start-up
// pass removes only the dead manager folder of the core's own product folder.
class StartUpPassTest : public RestFilesTest {
protected:
    void SetUp() override {
        RestFilesTest::SetUp();
        m_product = WorkDir() + "/base/kavrin/Fakturo450/";
        m_notes = WorkDir() + "/files.managers/";
        fs::create_directories(m_product);
        fs::create_directories(m_notes);
        ::chmod(m_notes.c_str(), 0700);
    }
    // A folder with a file inside, to be seen whole afterwards.
    std::string Plant(const std::string& folder) {
        fs::create_directories(folder + "/sub");
        std::ofstream(folder + "/sub/data.txt") << "mine";
        return folder;
    }
    static bool Whole(const std::string& folder) { return fs::exists(folder + "/sub/data.txt"); }

    std::string m_product;
    std::string m_notes;
};

TEST_F(StartUpPassTest, OnlyDeadManagerFoldersOfTheProductFolderGo) {
    const std::string work = WorkDir();
    fs::create_directories(work + "/linked");
    fs::create_directory_symlink(work + "/base", work + "/linked/base");
    sys::LiveFolderLock held;
    ASSERT_TRUE(held.Acquire(Plant(m_product + "Fakturo450_2")));
    const struct {
        const char* what;
        std::string folder;  // planted
        std::string target;  // the note's text
        bool gone;
        bool noteStays;  // a note goes with its folder: one of a live folder stays
    } cases[] = {
        {"dead manager", m_product + "Fakturo450_1", m_product + "Fakturo450_1", true, false},
        {"dead manager, second name", m_product + "Fakturo450_3_1", m_product + "Fakturo450_3_1/", true, false},
        {"live manager", m_product + "Fakturo450_2", m_product + "Fakturo450_2", false, true},
        {"below another kavrin (another product's, kept for a pass of its own)", work + "/other/kavrin/Fakturo450/Fakturo450_4",
         work + "/other/kavrin/Fakturo450/Fakturo450_4", false, true},
        {"'..' after kavrin", work + "/mine", work + "/base/kavrin/../../mine", false, false},
        {"'..' to a manager name", m_product + "Fakturo450_5", m_product + "../Fakturo450/Fakturo450_5", false, false},
        {"'.' inside", m_product + "Fakturo450_6", m_product + "./Fakturo450_6", false, false},
        {"relative", m_product + "Fakturo450_7", "../base/kavrin/Fakturo450/Fakturo450_7", false, false},
        {"the product folder", m_product + "Fakturo450_8", work + "/base/kavrin/Fakturo450", false, false},
        {"a link on the way", m_product + "Fakturo450_9", work + "/linked/base/kavrin/Fakturo450/Fakturo450_9", false, false},
        {"no manager name", m_product + "Invoices", m_product + "Invoices", false, false},
        {"a name with more", m_product + "Fakturo450_10x", m_product + "Fakturo450_10x", false, false},
    };
    int note = 100;
    for (const auto& c : cases) {
        Plant(c.folder);
        fs::create_symlink(c.target, m_notes + std::to_string(++note));
    }
    WriteFileText(m_notes + "plain", "a file, no link");
    const std::string upload = Make("upload.xml", 10);

    ASSERT_EQ(m_files.TakeFolder(m_product), CRestFiles::Take::kTaken);
    note = 100;
    for (const auto& c : cases) {
        EXPECT_EQ(!Whole(c.folder), c.gone) << c.what;
        EXPECT_EQ(fs::is_symlink(m_notes + std::to_string(++note)), c.noteStays) << c.what;
    }
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_FALSE(fs::exists(m_notes + "plain"));
    EXPECT_TRUE(m_files.NotesRefused().empty());

    // The live server notes its managers' folders by their own paths.
    EXPECT_TRUE(m_files.NoteCoreFolder(7, work + "/linked/base/kavrin/Fakturo450/Fakturo450_2/"));
    EXPECT_EQ(fs::read_symlink(m_notes + "7").string(), m_product + "Fakturo450_2");
    m_files.DropCoreNote(7);
    EXPECT_FALSE(fs::is_symlink(m_notes + "7"));
}

// The product folder swapped for a link (itself or a folder on its way): the
// pass is refused, with the reason for the log, and nothing outside goes.
TEST_F(StartUpPassTest, ProductFolderBehindALinkIsRefused) {
    const std::string work = WorkDir();
    const struct {
        const char* what;
        std::string linked;  // the path replaced by a link
        std::string outside;  // where the link leads: the same layout below it
    } cases[] = {
        {"the product folder", work + "/base/kavrin/Fakturo450", work + "/outside/Fakturo450"},
        {"a folder on the way", work + "/base/kavrin", work + "/outside/kavrin"},
        {"the top folder", work + "/base", work + "/outside/base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work + "/base");
        fs::remove_all(work + "/outside");
        fs::create_directories(c.outside);
        fs::create_directories(fs::path(c.linked).parent_path());
        fs::create_directory_symlink(c.outside, c.linked);
        fs::create_directories(m_product);  // through the link: lands outside
        const std::string dead = Plant(m_product + "Fakturo450_1");
        fs::create_symlink(m_product + "Fakturo450_1", m_notes + "1");
        {
            CRestFiles files;
            files.Configure([this] { return m_folder; }, 1000);
            ASSERT_EQ(files.TakeFolder(m_product), CRestFiles::Take::kTaken);
            EXPECT_NE(files.ProductFolderRefused().find("a link"), std::string::npos) << files.ProductFolderRefused();
        }
        EXPECT_TRUE(Whole(dead));
        EXPECT_TRUE(fs::is_empty(m_notes));  // the note went, not followed
    }
    // The product folder itself again: the pass works and says nothing.
    fs::remove_all(work + "/base");
    fs::create_directories(m_product);
    const std::string dead = Plant(m_product + "Fakturo450_1");
    fs::create_symlink(m_product + "Fakturo450_1", m_notes + "1");
    ASSERT_EQ(m_files.TakeFolder(work + "//base/kavrin/Fakturo450"), CRestFiles::Take::kTaken);
    EXPECT_TRUE(m_files.ProductFolderRefused().empty());
    EXPECT_FALSE(Whole(dead));
}

TEST_F(StartUpPassTest, ForeignNotesFolderIsNeitherReadNorWritten) {
    const std::string dead = Plant(m_product + "Fakturo450_1");
    const std::string attacker = WorkDir() + "/attacker/";
    for (const char* kind : {"a link", "writable by others"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(WorkDir() + "/files.managers");
        fs::create_directories(attacker);
        fs::create_symlink(dead, attacker + "1");
        WriteFileText(attacker + "keep.txt", "mine");
        if (std::string(kind) == "a link") {
            fs::create_directory_symlink(attacker, WorkDir() + "/files.managers");
        } else {
            fs::create_directories(m_notes);
            fs::create_symlink(dead, m_notes + "1");
            ::chmod(m_notes.c_str(), 0777);
        }
        CRestFiles files;
        files.Configure([this] { return m_folder; }, 1000);
        ASSERT_EQ(files.TakeFolder(m_product), CRestFiles::Take::kTaken);
        EXPECT_FALSE(files.NotesRefused().empty());
        EXPECT_TRUE(Whole(dead));
        EXPECT_TRUE(fs::is_symlink(attacker + "1"));
        EXPECT_TRUE(fs::exists(attacker + "keep.txt"));
        EXPECT_FALSE(files.NoteCoreFolder(7, dead));
        EXPECT_FALSE(fs::exists(attacker + "7"));
        EXPECT_FALSE(fs::is_symlink(WorkDir() + "/files.managers/7"));
        fs::remove_all(attacker);
        ::chmod(m_notes.c_str(), 0700);
    }
}

}  // namespace
}  // namespace rechnova::rest
