// The environment lookup every setting goes through: an unset variable is told apart from one set
// to the empty text, and each call reads the variable afresh.

#include "TorvinEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr const char* kName = "TORVIN_ENV_TEST_SETTING";

class EnvironmentLookupTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv(kName); }
};

TEST_F(EnvironmentLookupTest, TellsUnsetFromEmptyAndReadsAfreshAtEachCall) {
    struct Case {
        const char* value;  // null: not set
        std::optional<std::string> expected;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, "Not found"},  // not set
        {"", std::string(), ""},               // set to the empty text
        {"5", std::string("5"), ""},           // a value
        {" 0x7 ", std::string(" 0x7 "), ""},   // the text as it stands
        {nullptr, std::nullopt, "Not found"},  // unset again after a value
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            ::setenv(kName, c.value, 1);
        } else {
            ::unsetenv(kName);
        }
        std::string why;
        EXPECT_EQ(Torvin::ReadEnvironment(kName, &why), c.expected)
            << (c.value != nullptr ? c.value : "(not set)");
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(Torvin::ReadEnvironmentOrEmpty(kName), c.expected.value_or(""));
    }
}

}  // namespace
