// Temporary names in the working folder: a run of names made one after the
// other are all different and all of the form <tick><suffix>; a name that the
// file system cannot take gives no name at once.
#include "objects/coresettings.h"

#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(TmpNames, EachNameIsNewAndTickPlusSuffix) {
    rechnova::test::TempEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    const std::string folder = environment.WorkDir() + "/";
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i) {
        std::string emergency;
        const std::string name = rechnova::core::CreateTickName(folder, ".b64", &emergency);
        ASSERT_EQ(0u, name.rfind(folder, 0)) << name;
        const std::string base = name.substr(folder.size());
        ASSERT_GT(base.size(), 4u);
        EXPECT_EQ(".b64", base.substr(base.size() - 4));
        EXPECT_EQ(std::string::npos, base.substr(0, base.size() - 4).find_first_not_of("0123456789")) << base;
        EXPECT_TRUE(emergency.empty());
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // The same through the manager's helper, interleaved.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(names.insert(rechnova::core::MakeTmpFilename(folder, ".b64", nullptr)).second);
    }
}

TEST(TmpNames, ANameTooLongGivesNoName) {
    rechnova::test::TempEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    std::string emergency;
    EXPECT_EQ("", rechnova::core::CreateTickName(environment.WorkDir() + "/", std::string(300, 'x'), &emergency));
    EXPECT_TRUE(emergency.empty());  // no retries, no emergency name
    EXPECT_EQ("", rechnova::core::CreateTickName(environment.WorkDir() + "/missing/", ".xml", &emergency));
}

}  // namespace
