// Helpers of the validator tests: owned interface pointers and texts, and the
// test support library's temporary environment and shell runner.
#pragma once

#include <rechnova/bstrargs.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace validators_test {

// An interface pointer released at the end of its scope.
template <class I>
using Ptr = rechnova::ComPtr<I>;

// BSTR out- and in-arguments.
using rechnova::InText;
using rechnova::OutText;

using Outcome = rechnova::test::ShellOutcome;
using rechnova::test::Shell;

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    rechnova::test::WriteFileText(path.string(), text);
}

// Each test in its own data folder and registry; no object may outlive it.
class ValidatorTest : public rechnova::test::EnvironmentTest {
protected:
    ValidatorTest() { m_expectNoLiveObjects = true; }
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_data = DataDir();
    }

    std::filesystem::path m_data;
};

}  // namespace validators_test
