// The working-folder files of the managers: the size bound, removal with the
// manager, uploads that no call took, and temporary files of interrupted prints.
#include "restfiles.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>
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

}  // namespace
}  // namespace rechnova::rest
