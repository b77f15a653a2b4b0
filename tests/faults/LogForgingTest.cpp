// A task id that holds a line break and a forged log line stays inside the module's own line,
// over either link, in the module's log and in the WebSocket client's.

#include "FaultFixture.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <sstream>

namespace FaultTest {
namespace {

constexpr char kForgedLine[] = "[2027-01-01 00:00:00.000] [error] forged";

// Every line of every log file in `directory` that begins with the forged text.
std::vector<std::string> ForgedLines(const std::filesystem::path& directory) {
    std::vector<std::string> forged;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::istringstream text(ReadFile(entry.path().string()));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind(kForgedLine, 0) == 0) {
                forged.push_back(entry.path().filename().string() + ": " + line);
            }
        }
    }
    return forged;
}

class LogForgingTest : public FaultFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LogForgingTest, ATaskIdWithALineBreakCannotBeginALineOfItsOwn) {
    if (GetParam()) {
        // Nothing listens there: the connection begins and the client keeps trying.
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", "1");
    }
    Load();
    const std::string taskId = m_taskId + "\n" + kForgedLine;
    ASSERT_EQ(m_api.start(taskId.c_str(), OnConnected, OnData, OnDisconnected, &m_recorder), 0);

    EXPECT_TRUE(m_log.WaitFor("TaskId:" + m_taskId + "\\n" + kForgedLine));
    EXPECT_TRUE(
        m_log.WaitFor(GetParam() ? "WS transport initialized" : "IPC transport initialized"));
    EXPECT_THAT(ForgedLines(m_dir.Path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Links, LogForgingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& link) {
                             return link.param ? "WebSocket" : "Ipc";
                         });

}  // namespace
}  // namespace FaultTest
