// Module version records, file descriptions and the session-start system
// lines, checked against what the system's own tools report.
#include <rechnova/moduleversion.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The first line that a shell command prints, without its line end.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        if (fgets(buffer, sizeof buffer, p)) out = buffer;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/rechnova-moduleversion-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ModuleVersion, ReadsTheCoreRecordByFileName) {
    TempDir dir;
    const std::string core = dir.path() + "/" + rechnova::kCoreModuleFileName;
    std::ofstream(core) << "x";

    CModuleVersion version;
    EXPECT_EQ(version.GetValue("FileVersion"), "");

    ASSERT_TRUE(version.ReadVersion(core.c_str()));
    EXPECT_EQ(version.dwSignature, kFixedFileInfoSignature);
    EXPECT_EQ(version.dwFileVersionMS, (4u << 16) | 50u);
    EXPECT_EQ(version.dwFileVersionLS, 34u << 16);
    EXPECT_EQ(version.GetValue("FileVersion"), "4.50.034");
    EXPECT_EQ(version.GetValue("ProductVersion"), "4.50.034");
    EXPECT_EQ(version.GetValue("NoSuchEntry"), "");

    // A module that is not one of the product's, a missing name and the test
    // program itself give false and leave nothing of the earlier read.
    for (const char* name : {"libxml2.so.2", "no-such-module.so", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_FALSE(version.ReadVersion(name));
        EXPECT_EQ(version.dwSignature, 0u);
        EXPECT_EQ(version.dwFileVersionMS, 0u);
        EXPECT_EQ(version.GetValue("FileVersion"), "");
    }
}

TEST(ModuleVersion, DescribesFilesAsStatSeesThem) {
    TempDir dir;
    const std::string file = dir.path() + "/a file.txt";
    std::ofstream(file) << "12345";
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);

    // stat(1): birth time (0 when the file system keeps none), modification time, size.
    const std::string peer = Shell("stat -c '%W %Y %s' '" + file + "'");
    long long birth = 0, modified = 0, size = 0;
    ASSERT_EQ(std::sscanf(peer.c_str(), "%lld %lld %lld", &birth, &modified, &size), 3) << peer;
    if (birth == 0) birth = modified;
    EXPECT_EQ(modified, 1700000000);
    EXPECT_EQ(rechnova::DescribeFile(file), "#" + file + "#" + std::to_string(birth) + "#1700000000#5#");

    EXPECT_EQ(rechnova::DescribeFile(dir.path() + "/missing"), "#" + dir.path() + "/missing#ERR#");
}

TEST(ModuleVersion, SessionStartLinesNameTheSystemAndTheLibraries) {
    const std::string os = Shell(". /etc/os-release && printf '%s' \"$PRETTY_NAME\"");
    const std::string kernel = Shell("uname -r") + " " + Shell("uname -m");
    EXPECT_EQ(rechnova::SystemInfoLine(), "**** system info: " + os + "#" + kernel + "#");

    const std::string xml = rechnova::XmlParserInfoLine();
    const std::string xmlPrefix = "**** XML parser info: #";
    ASSERT_EQ(xml.compare(0, xmlPrefix.size(), xmlPrefix), 0) << xml;
    const std::string xmlFile = xml.substr(xmlPrefix.size(), xml.find('#', xmlPrefix.size()) - xmlPrefix.size());
    EXPECT_NE(xmlFile.find("libxml2"), std::string::npos) << xml;
    const std::string xmlTail = rechnova::DescribeFile(xmlFile) + Shell("pkg-config --modversion libxml-2.0") +
                                "#libxml2#";
    EXPECT_EQ(xml, "**** XML parser info: " + xmlTail);

    // The print engine's line is made of what the print road reads from its libraries.
    EXPECT_EQ(rechnova::PrintEngineInfoLine(xmlFile, "1.16.0", "1.50.12"),
              "**** print engine info: " + rechnova::DescribeFile(xmlFile) + "1.16.0#cairo with pango 1.50.12#");
    EXPECT_EQ(rechnova::PrintEngineInfoLine("", "1.16.0", "1.50.12"),
              "**** print engine info !!!!!!!!!! not possible due to errors");
    EXPECT_EQ(rechnova::PrintEngineInfoLine(), "**** print engine info !!!!!!!!!! not possible due to errors")
        << "no print road in this program";
}

}  // namespace
