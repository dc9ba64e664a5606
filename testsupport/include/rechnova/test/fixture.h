// The GoogleTest fixture of a test in its own temporary environment (see
// environment.h): data folder, registry, working folder, temporary folder and
// special folders, all removed afterwards.
//
//   class MyTest : public rechnova::test::EnvironmentTest {};
//   TEST_F(MyTest, Something) { ... DataDir() ... RegistryFile() ... }
//
// A fixture whose tests must leave no COM object alive sets
// m_expectNoLiveObjects; the count is checked after the test.
#pragma once

#include <rechnova/com.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rechnova::test {

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_environment.emplace();
        ASSERT_TRUE(m_environment->Ok()) << "no temporary folder";
    }

    void TearDown() override {
        // An error record left on this thread would count as a live object.
        TakeErrorInfo();
        if (m_expectNoLiveObjects) {
            EXPECT_EQ(rechnova::LiveObjectCount(), 0);
        }
        m_environment.reset();
    }

    const TempEnvironment& Environment() const { return *m_environment; }
    const std::string& Root() const { return m_environment->Root(); }
    std::string DataDir() const { return m_environment->DataDir(); }
    std::string RegistryFile() const { return m_environment->RegistryFile(); }
    std::string WorkDir() const { return m_environment->WorkDir(); }
    std::string TmpDir() const { return m_environment->TmpDir(); }
    std::string XdgDataHome() const { return m_environment->XdgDataHome(); }
    std::string IniFile() const { return m_environment->IniFile(); }
    std::string SessionLogFile() const { return m_environment->SessionLogFile(); }
    // Writes the text as the file of that name in the test's folder; its path.
    std::string WriteRootFile(const std::string& name, const std::string& text) const {
        const std::string path = Root() + "/" + name;
        WriteFileText(path, text);
        return path;
    }

    bool m_expectNoLiveObjects = false;

private:
    std::optional<TempEnvironment> m_environment;
};

}  // namespace rechnova::test
