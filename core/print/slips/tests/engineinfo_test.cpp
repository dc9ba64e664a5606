// The print engine's session-start line names the cairo library file and the
// run-time versions of cairo and pango, as pkg-config knows them.
#include "print/slips/engineinfo.h"

#include <rechnova/moduleversion.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Version(const std::string& package) {
    std::string text = rechnova::test::Shell("pkg-config --modversion " + package).output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(EngineInfo, NamesCairoAndPangoWithTheirVersions) {
    const std::string line = rechnova::print::EngineInfoLine();
    const std::string prefix = "**** print engine info: #";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string cairoFile = line.substr(prefix.size(), line.find('#', prefix.size()) - prefix.size());
    EXPECT_NE(cairoFile.find("libcairo"), std::string::npos) << line;
    EXPECT_EQ(line, "**** print engine info: " + rechnova::DescribeFile(cairoFile) + Version("cairo") +
                        "#cairo with pango " + Version("pango") + "#");
}

}  // namespace
