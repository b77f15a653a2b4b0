/*
 * Checks how the process-wide default logger is set up and later replaced: the file name made from
 * a path, the sinks and their output, the fall-back when the file cannot be opened, and the
 * hand-over to a host's logger. ReadFile and SplitLines bring the log file back as lines, and
 * IsPatternLine compares them by shape, because the time stamp differs from run to run. Since the
 * set-up changes state shared by the whole process, the fixture skips a test once a named default
 * logger is in place.
 */
#include "TorvinLogger.h"

#include "../../include/TorvinDataChannelLogger.h"
#include "DebugOutputSink.h"
#include "TorvinLog.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, not an error, so the comparison in the
// caller is what fails.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// A line of the module's pattern: "[YYYY-mm-dd HH:MM:SS.eee] [level] message".
bool IsPatternLine(const std::string& line, const std::string& level, const std::string& message) {
    // A 0 stands for any digit and every other character for itself, so the check covers the
    // layout, not whether the date is possible. The rest of the line must match in full.
    const std::string stamp = "[0000-00-00 00:00:00.000] ";
    if (line.size() < stamp.size()) {
        return false;
    }
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (stamp[i] == '0' ? !digit : line[i] != stamp[i]) {
            return false;
        }
    }
    return line.substr(stamp.size()) == "[" + level + "] " + message;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline drops the line ends, and a final one gives no extra empty line; the test of the log
    // file therefore checks separately that the content ends in one.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(LogFileNameTest, AppendsTxtUnlessThePathEndsInItInAnyCase) {
    // Only the ending counts: txt lacks the dot and gets .txt appended, .txt alone already
    // qualifies, and a path ending in a separator yields a file named just .txt.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\logs\\dc", "C:\\logs\\dc.txt"},
        {"C:\\logs\\DC.TXT", "C:\\logs\\DC.TXT"},
        {"/var/log/dc.TxT", "/var/log/dc.TxT"},
        {"txt", "txt.txt"},
        {".txt", ".txt"},
        {"C:\\logs\\", "C:\\logs\\.txt"},
        {"dc.log", "dc.log.txt"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Torvin::LogFileName(path), expected) << path;
    }
}

// The set-up happens once per process, as at the module's load: each case needs a process of its
// own, which is how ctest runs them.
class InitLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // spdlog's own default logger has an empty name; any other name means that an earlier test
        // already did the set-up.
        if (!spdlog::default_logger()->name().empty()) {
            GTEST_SKIP() << "needs a process of its own (run through ctest)";
        }
    }

    TorvinTest::TempDir m_dir;
};

TEST_F(InitLoggerTest, WithAPathLogsToDebuggerConsoleAndAppendedFileInThePattern) {
    const fs::path file = m_dir.Path() / "logs" / "dc.txt";
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // logger opens the file.
    std::ofstream(file) << "earlier line\n";

    Torvin::InitLogger((m_dir.Path() / "logs" / "dc").c_str());
    const auto logger = spdlog::default_logger();
    EXPECT_EQ(logger->name(), "Torvin_Default");
    ASSERT_EQ(logger->sinks().size(), 3u);
    EXPECT_NE(std::dynamic_pointer_cast<Torvin::DebugOutputSink_mt>(logger->sinks()[0]), nullptr);
    EXPECT_NE(
        std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(logger->sinks()[1]),
        nullptr);
    const auto fileSink =
        std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(logger->sinks()[2]);
    ASSERT_NE(fileSink, nullptr);
    EXPECT_EQ(fileSink->filename(), file.string());

    testing::internal::CaptureStdout();
    TORVIN_LOG_INFO("hello {}", 42);
    TORVIN_LOG_WARN("careful");
    const std::string console = testing::internal::GetCapturedStdout();

    // Lines of level info and above reach the file at once, behind what it held.
    const std::string content = ReadFile(file);
    EXPECT_EQ(content.back(), '\n');
    const std::vector<std::string> lines = SplitLines(content);
    ASSERT_EQ(lines.size(), 3u) << content;
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(IsPatternLine(lines[1], "info", "hello 42")) << lines[1];
    EXPECT_TRUE(IsPatternLine(lines[2], "warning", "careful")) << lines[2];
    EXPECT_THAT(console, HasSubstr("] hello 42\n"));
}

TEST_F(InitLoggerTest, PathEndingInASeparatorGivesTxtInsideNewDirectories) {
    Torvin::InitLogger((m_dir.Path().string() + "/new/dir/").c_str());
    TORVIN_LOG_INFO("in the directory");
    EXPECT_THAT(ReadFile(m_dir.Path() / "new" / "dir" / ".txt"), HasSubstr("in the directory"));
}

TEST_F(InitLoggerTest, UnopenableFileLeavesSpdlogsOwnConsoleLogger) {
    // A plain file in the place of a directory makes the open fail whatever rights the user has.
    std::ofstream(m_dir.Path() / "blocker") << "a file, not a directory";
    const std::string path = (m_dir.Path() / "blocker" / "dc").string();

    testing::internal::CaptureStdout();
    Torvin::InitLogger(path.c_str());
    TORVIN_LOG_INFO("still on the console");
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_THAT(console, HasSubstr("Log initialization failed: Failed opening file " + path +
                                   ".txt for writing"));
    EXPECT_THAT(console, HasSubstr("still on the console"));
    EXPECT_EQ(spdlog::default_logger()->name(), "");
    // No half-made logger may stay registered under the name, since the retry below uses the same
    // one.
    EXPECT_EQ(spdlog::get("Torvin_Default"), nullptr);

    // The failed set-up counts as not done.
    Torvin::InitLogger(nullptr);
    EXPECT_EQ(spdlog::default_logger()->name(), "Torvin_Default");
}

TEST_F(InitLoggerTest, WithoutAPathThereIsNoFileAndLaterSetUpsDoNothing) {
    Torvin::InitLogger(nullptr);
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 2u);

    // Holding the first logger keeps its address in use, so equal pointers prove that no new
    // logger was made.
    const auto first = spdlog::default_logger();
    Torvin::InitLogger((m_dir.Path() / "dc").c_str());
    EXPECT_EQ(spdlog::default_logger(), first);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "dc.txt"));
}

TEST_F(InitLoggerTest, LoggingErrorsGoToTheErrorHandler) {
    Torvin::InitLogger(nullptr);
    testing::internal::CaptureStdout();
    // fmt::runtime puts off the format check to run time; {:d} with text then throws inside the
    // logger, which passes the error to its handler instead of the caller.
    spdlog::default_logger_raw()->info(fmt::runtime("{:d}"), "not a number");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_THAT(console, HasSubstr("*** Custom log error handler: "));
}

TEST_F(InitLoggerTest, HostLoggerReplacesTheModulesOnce) {
    Torvin::InitLogger(nullptr);
    const auto moduleLogger = spdlog::default_logger();

    // Null is ignored and, like the refused name below, does not use up the one hand-over: the
    // real one further down still succeeds.
    RegiterLoggerInModule(nullptr);
    EXPECT_EQ(spdlog::default_logger(), moduleLogger);

    // A host logger named like the module's own is refused while that one is the default.
    EXPECT_THROW(RegiterLoggerInModule(std::make_shared<spdlog::logger>("Torvin_Default")),
                 spdlog::spdlog_ex);
    EXPECT_EQ(spdlog::default_logger(), moduleLogger);

    const TorvinTest::LogCapture host(false);
    const auto& hostLogger = host.Logger();
    RegiterLoggerInModule(hostLogger);

    EXPECT_EQ(spdlog::default_logger(), hostLogger);
    EXPECT_EQ(spdlog::get("Torvin_Default"), nullptr);
    // The announcement reaches the host's logger, which shows that the module switches loggers
    // first and logs afterwards.
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, "RegiterLoggerInModule");
    EXPECT_EQ(host.Lines()[0].level, spdlog::level::info);
    EXPECT_EQ(host.Lines()[0].function, "RegiterLoggerInModule");

    EXPECT_THROW(RegiterLoggerInModule(hostLogger), spdlog::spdlog_ex);
    EXPECT_EQ(spdlog::default_logger(), hostLogger);
    EXPECT_EQ(host.Lines().size(), 1u);
}

}  // namespace
