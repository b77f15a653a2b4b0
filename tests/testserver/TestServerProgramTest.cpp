// The test server program's command line and commands: what a host author types must reach
// the session as meant, and a mistyped line must be refused with its reason, not half-read.

#include "ServerSession.h"
#include "TestServerCommands.h"
#include "TestServerOptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Torvin::TestServer {
namespace {

TEST(TestServerOptions, ReadsEveryOption) {
    const ParsedOptions parsed = ParseProgramOptions(
        {"--ipc", "task-1", "--ws", "0", "--caps", "dc,fragment", "--no-handshake", "--echo"});
    ASSERT_EQ(parsed.error, "");
    const ProgramOptions& options = parsed.options;
    EXPECT_EQ(options.ipcAddress, std::optional<std::string>("ipc://task-1"));
    EXPECT_EQ(options.wsPort, std::optional<std::uint16_t>(0));
    EXPECT_EQ(options.capabilityFlags, kCapabilityDataChannel | kCapabilityFragment);
    EXPECT_FALSE(options.answerHandshake);
    EXPECT_TRUE(options.echo);

    const ParsedOptions absolute = ParseProgramOptions({"--ipc", "ipc:///tmp/a.ipc"});
    EXPECT_EQ(absolute.options.ipcAddress, std::optional<std::string>("ipc:///tmp/a.ipc"));
    // Without --caps all three named capabilities are on: 1 for dc, 2 for aivoice and 4 for
    // fragment make 7.
    EXPECT_EQ(absolute.options.capabilityFlags, 7u);
    EXPECT_TRUE(absolute.options.answerHandshake);
    // Help is accepted without a link, though other lines lacking one are refused.
    EXPECT_TRUE(ParseProgramOptions({"--help"}).error.empty());
}

TEST(TestServerOptions, RefusesWhatItCannotServe) {
    // Numbers must be valid to their last character: 80x and 0x1g are refused, not read as 80 and
    // 1. 65536 is one more than a 16-bit port can hold.
    const std::vector<std::vector<std::string>> refused = {
        {},                   // no link
        {"--echo"},           // still no link
        {"--ipc"},            // no value
        {"--ipc", "ipc://"},  // an empty address
        {"--ws", "65536"},    // beyond a port
        {"--ws", "-1"},
        {"--ws", "80x"},
        {"--ws", "1", "--caps", "dc,voice"},  // an unknown capability
        {"--ws", "1", "--caps", "0x1g"},
        {"--ws", "1", "--bogus"},
    };
    for (const auto& arguments : refused) {
        std::string line;
        for (const auto& argument : arguments) {
            line += argument + " ";
        }
        EXPECT_NE(ParseProgramOptions(arguments).error, "") << line;
    }
}

TEST(TestServerOptions, CapabilityFlagsAsNumbersOrNames) {
    // No value means unreadable text, whereas 0 is a valid set with nothing in it. Names add their
    // bits in whatever order they come, so aivoice,dc is 2 + 1 = 3. 4294967296 is 2^32, one past
    // what 32 bits hold.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"7", 7u},
        {"0x5", 5u},
        {"0X2", 2u},
        {"dc", 1u},
        {"aivoice,dc", 3u},
        {"0", 0u},
        {"", std::nullopt},
        {"dc,", std::nullopt},
        {"4294967296", std::nullopt},
        {"0x", std::nullopt},
    };
    for (const auto& [text, flags] : cases) {
        EXPECT_EQ(ParseCapabilityFlags(text), flags) << '"' << text << '"';
    }
    EXPECT_EQ(DescribeCapabilityFlags(7), "dc aivoice fragment");
    EXPECT_EQ(DescribeCapabilityFlags(4), "fragment");
    EXPECT_EQ(DescribeCapabilityFlags(0), "none");
}

TEST(TestServerCommands, ReadsEachCommand) {
    using Kind = Command::Kind;
    {
        // The text keeps its inner blanks as typed.
        const ParsedCommand parsed = ParseCommand("text  hello   host ");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::Text);
        // Only the first blank after the word separates; the second one and the trailing one
        // belong to the text.
        EXPECT_EQ(parsed.command->data, " hello   host ");
    }
    {
        const ParsedCommand parsed = ParseCommand("binary de00AD");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::Binary);
        // The length of 3 is spelled out because the middle byte is zero and would otherwise end
        // the string. Hex digits are read in upper and lower case.
        EXPECT_EQ(parsed.command->data, std::string("\xde\x00\xad", 3));
    }
    {
        const ParsedCommand parsed = ParseCommand("fragments 100000 30000");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::Fragments);
        EXPECT_EQ(parsed.command->size, 100000u);
        EXPECT_EQ(parsed.command->chunk, 30000u);
        // A missing chunk size falls back to 16384.
        EXPECT_EQ(ParseCommand("fragments 10").command->chunk, 16384u);
    }
    {
        const ParsedCommand parsed = ParseCommand("status 4242 1 task-9");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::Status);
        EXPECT_EQ(parsed.command->pid, 4242u);
        EXPECT_EQ(parsed.command->status, 1u);
        EXPECT_EQ(parsed.command->data, "task-9");
    }
    {
        // The URL's own text may repeat the id; the result's text is what follows the URL.
        const ParsedCommand parsed = ParseCommand("voice-url 3 https://v/3.mp3 It is  sunny");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::VoiceUrl);
        EXPECT_EQ(parsed.command->audioId, 3u);
        EXPECT_EQ(parsed.command->data, "https://v/3.mp3");
        EXPECT_EQ(parsed.command->nlg, "It is  sunny");
        EXPECT_EQ(ParseCommand("voice-url 3 https://v/3.mp3").command->nlg, "");
    }
    {
        const ParsedCommand parsed = ParseCommand("voice 4 3000 3");
        ASSERT_TRUE(parsed.command);
        EXPECT_EQ(parsed.command->kind, Kind::Voice);
        EXPECT_EQ(parsed.command->audioId, 4u);
        EXPECT_EQ(parsed.command->size, 3000u);
        EXPECT_EQ(parsed.command->slices, 3u);
        // Zero bytes are allowed, and a missing slice count means one.
        EXPECT_EQ(ParseCommand("voice 4 0").command->slices, 1u);
    }
    EXPECT_EQ(ParseCommand("quit").command->kind, Kind::Quit);
    EXPECT_EQ(ParseCommand("  help").command->kind, Kind::Help);
    const ParsedCommand blank = ParseCommand("   ");
    EXPECT_FALSE(blank.command);
    // A blank line gives neither a command nor an error, so a caller has to test both before it
    // reports anything.
    EXPECT_EQ(blank.error, "");
}

TEST(TestServerCommands, RefusesMistypedLines) {
    // Too many words are refused as well as too few. Among the ranges, binary data needs an even
    // number of hex digits, a chunk of 65536 is too large, and three slices cannot be cut from two
    // bytes.
    const char* const refused[] = {
        "send hello",      "binary abc",      "binary zz",       "binary -1",
        "binary",          "fragments 0",     "fragments 10 0",  "fragments 10 65536",
        "fragments ten",   "fragments 1 2 3", "status 1 2 task", "status 1 1",
        "status x 1 task", "voice-url 3",     "voice-url x u",   "voice 4 10 0",
        "voice 4 2 3",     "voice 4 -5",      "voice 4",
    };
    for (const char* line : refused) {
        const ParsedCommand parsed = ParseCommand(line);
        EXPECT_FALSE(parsed.command) << line;
        // The reason must be there too, since no command with an empty error would read as a blank
        // line.
        EXPECT_NE(parsed.error, "") << line;
    }
}

}  // namespace
}  // namespace Torvin::TestServer
