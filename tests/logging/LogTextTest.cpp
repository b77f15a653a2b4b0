// Texts from outside the module cannot forge log lines: every text argument of TORVIN_LOG has its
// control characters written out, and everything else reads as before.

#include "TorvinLog.h"
#include "TorvinLogText.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string input;
    std::string written;
};

class EscapeControlCharactersTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlCharactersTest, WritesControlCharactersOut) {
    EXPECT_EQ(Torvin::EscapeControlCharacters(GetParam().input), GetParam().written);
    // The check must say yes exactly when escaping changes the text; if the two disagreed, a
    // caller relying on the check could let a control character through.
    EXPECT_EQ(Torvin::HasControlCharacters(GetParam().input),
              GetParam().input != GetParam().written);
}

// Line feed and carriage return get their short forms; the other control characters here, DEL
// included, become \x and two lower-case hex digits. The s suffix keeps the text behind the zero
// byte, which a plain literal would lose.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlCharactersTest,
    ::testing::Values(EscapeCase{"task-1", "task-1"}, EscapeCase{"", ""},
                      EscapeCase{"a\nb\rc", "a\\nb\\rc"},
                      EscapeCase{"\t\x1b[31m", "\\x09\\x1b[31m"},
                      EscapeCase{"nul\0end"s, "nul\\x00end"}, EscapeCase{"del\x7f", "del\\x7f"},
                      // Backslashes, printable ASCII and UTF-8 stay as they are.
                      EscapeCase{"C:\\logs\\dc \xe4\xbd\xa0", "C:\\logs\\dc \xe4\xbd\xa0"}));

TEST(LogLineTest, TextArgumentsOfEveryKindAreEscapedAndOtherArgumentsAreNot) {
    TorvinTest::LogCapture capture;
    const std::string forged = "id\n[2027-01-01 00:00:00.000] [error] forged";
    const char* pointer = forged.c_str();
    const char* none = nullptr;
    TORVIN_LOG_INFO("TaskId:{}", forged);
    TORVIN_LOG_INFO("TaskId:{} {}", pointer, std::string_view(forged));
    // Width applies to the escaped text: x\ry written out is four characters, which fill {:>4}
    // without padding, while the raw three would get a leading space. The null pointer is written
    // as (null), wider than its field of 3 and not cut.
    TORVIN_LOG_INFO("{} {} {:>4}|{:<3}|", 42, true, "x\ry", none);
    TORVIN_LOG_INFO("no arguments");

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string escaped = "id\\n[2027-01-01 00:00:00.000] [error] forged";
    EXPECT_EQ(lines[0].text, "TaskId:" + escaped);
    EXPECT_EQ(lines[1].text, "TaskId:" + escaped + " " + escaped);
    EXPECT_EQ(lines[2].text, "42 true x\\ry|(null)|");
    EXPECT_EQ(lines[3].text, "no arguments");
}

}  // namespace
