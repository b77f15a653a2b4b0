// A host that logs through spdlog with a default logger of its own loads a library built with
// the module's logging code. Each side keeps its own registry and default logger until the host
// hands its logger over.

#include "ModuleExports.h"
#include "TorvinDataChannelLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProbeLibrary {
public:
    ProbeLibrary() : m_handle(dlopen(TORVIN_LOGGING_PROBE, RTLD_NOW | RTLD_LOCAL)) {
        if (m_handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        Find("TorvinProbe_InitLogger", initLogger);
        Find("TorvinProbe_LogInfo", logInfo);
        Find("TorvinProbe_DefaultLoggerName", defaultLoggerName);
        Find("RegiterLoggerInModule", registerLogger);
    }
    // Stays loaded: the library's spdlog registry goes with the process, as the module's does.

    bool Loaded() const { return initLogger && logInfo && defaultLoggerName && registerLogger; }

    void (*initLogger)(const char*) = nullptr;
    void (*logInfo)(const char*) = nullptr;
    const char* (*defaultLoggerName)() = nullptr;
    decltype(&RegiterLoggerInModule) registerLogger = nullptr;

private:
    template <typename Function>
    void Find(const char* name, Function& function) {
        std::string error;
        if (!TorvinHost::FindExport(m_handle, name, function, error)) {
            ADD_FAILURE() << error;
        }
    }

    void* m_handle;
};

TEST(LoggingHostTest, EachSideKeepsItsDefaultLoggerUntilTheHostHandsItsOver) {
    std::ostringstream hostOutput;
    auto hostLogger = std::make_shared<spdlog::logger>(
        "host", std::make_shared<spdlog::sinks::ostream_sink_mt>(hostOutput));
    hostLogger->set_pattern("%l|%!|%v");
    spdlog::set_default_logger(hostLogger);

    ProbeLibrary module;
    ASSERT_TRUE(module.Loaded());
    EXPECT_STREQ(module.defaultLoggerName(), "");  // spdlog's own default, not the host's
    module.initLogger(nullptr);
    EXPECT_STREQ(module.defaultLoggerName(), "Torvin_Default");
    EXPECT_EQ(spdlog::default_logger(), hostLogger);

    module.logInfo("module before");
    spdlog::info("host line");
    EXPECT_THAT(hostOutput.str(), HasSubstr("host line"));
    EXPECT_THAT(hostOutput.str(), Not(HasSubstr("module before")));

    module.registerLogger(hostLogger);
    EXPECT_STREQ(module.defaultLoggerName(), "host");
    module.logInfo("module after");
    EXPECT_THAT(hostOutput.str(), HasSubstr("info|RegiterLoggerInModule|RegiterLoggerInModule\n"));
    EXPECT_THAT(hostOutput.str(), HasSubstr("info|TorvinProbe_LogInfo|module after\n"));
    EXPECT_EQ(spdlog::default_logger(), hostLogger);

    // The module's refusal of a second hand-over reaches the host as spdlog's exception.
    EXPECT_THROW(module.registerLogger(hostLogger), spdlog::spdlog_ex);
    EXPECT_STREQ(module.defaultLoggerName(), "host");
}

}  // namespace
