/*
 * Checks where Torvin_DataChannel_GetTaskId takes its answer from, using a real environment
 * variable, loaded modules and shared memory. A non-empty variable wins over a published region,
 * so does a loaded sandbox module that has the export, and otherwise the fake job's processes are
 * searched in order. Each test prepares its sources before calling the look-up. All three outlive
 * a single test unless undone, which is the work of the fixture and PublishedRegion.
 */
#include "FakeJob.h"
#include "TorvinDataChannelTaskId.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string RegionName(unsigned long pid) {
    // Nothing formats the percent sign and question mark; they are part of the name, and the id is
    // simply appended: 421 gives "/TORVIN_TASKID_%?d421".
    return "/TORVIN_TASKID_%?d" + std::to_string(pid);
}

// A region as a job's process publishes it; removed again by the test, as its owner would.
class PublishedRegion {
public:
    // The object is first sized, which fills it with zeros, then written from the start: five
    // bytes in a region of 1024 leave 1019 zeros behind them. O_EXCL makes a leftover of the same
    // name fail the test.
    PublishedRegion(unsigned long pid, const std::string& content, std::size_t size)
        : m_name(RegionName(pid)) {
        const int fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE(fd, 0) << m_name;
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // Closing the descriptor leaves the object in place, so without the unlink the next test using
    // the same fake id would fail on O_EXCL.
    ~PublishedRegion() { ::shm_unlink(m_name.c_str()); }
    PublishedRegion(const PublishedRegion&) = delete;
    PublishedRegion& operator=(const PublishedRegion&) = delete;

    // What the region holds now, or nothing when it no longer exists.
    std::optional<std::string> Content() const { return ContentOf(m_name); }

    static std::optional<std::string> ContentOf(const std::string& name) {
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            return std::nullopt;
        }
        // At most 64 bytes are read, so a larger region compares by its start. An existing region
        // without bytes gives an empty string, which differs from nullopt.
        std::string content(64, '\0');
        const ssize_t got = ::read(fd, content.data(), content.size());
        ::close(fd);
        content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return content;
    }

private:
    std::string m_name;
};

// Process ids for the fake job, unique to this test process so parallel tests do not meet.
unsigned long FakePid(unsigned long index) {
    // One decimal digit is left for the index, so 4321 with index 3 gives 43213; indexes above 9
    // could meet another process's ids.
    return static_cast<unsigned long>(::getpid()) * 10 + index;
}

class TaskIdLookupTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("TORVIN_ENV_TASKID"); }
    void TearDown() override {
        ::unsetenv("TORVIN_ENV_TASKID");
        if (m_sandbox != nullptr) {
            ::dlclose(m_sandbox);
        }
    }
    void LoadSandbox(const char* path) {
        m_sandbox = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_sandbox, nullptr) << ::dlerror();
    }

    void* m_sandbox = nullptr;
};

TEST_F(TaskIdLookupTest, VariableIsTheAnswer) {
    ::setenv("TORVIN_ENV_TASKID", "room-7", 1);
    FakeJob job({FakePid(1)});
    PublishedRegion region(FakePid(1), std::string("t-42\0", 5), 1024);

    EXPECT_EQ(Torvin_DataChannel_GetTaskId(), "room-7");
}

TEST_F(TaskIdLookupTest, EmptyVariableLeadsToTheFirstProcessThatPublishes) {
    ::setenv("TORVIN_ENV_TASKID", "", 1);
    FakeJob job({FakePid(1), FakePid(2), FakePid(3), FakePid(4), FakePid(5)});
    // 1 publishes nothing, 2 an empty region, 3 an empty text, 4 t-42, 5 another id.
    PublishedRegion noBytes(FakePid(2), "", 0);
    PublishedRegion emptyText(FakePid(3), std::string(1024, '\0'), 1024);
    PublishedRegion taskId(FakePid(4), std::string("t-42\0", 5), 1024);
    PublishedRegion later(FakePid(5), std::string("t-99\0", 5), 1024);

    EXPECT_EQ(Torvin_DataChannel_GetTaskId(), "t-42");

    // The look-up neither creates a region nor removes or changes a publisher's.
    EXPECT_FALSE(PublishedRegion::ContentOf(RegionName(FakePid(1))).has_value());
    EXPECT_EQ(noBytes.Content(), std::string());
    EXPECT_EQ(taskId.Content(), std::string("t-42\0", 5) + std::string(59, '\0'));
    EXPECT_TRUE(emptyText.Content().has_value());
    EXPECT_TRUE(later.Content().has_value());
}

TEST_F(TaskIdLookupTest, RegionWithoutNulGivesItsFirst1024Bytes) {
    FakeJob job({FakePid(1)});
    PublishedRegion region(FakePid(1), std::string(2048, 'x'), 2048);

    EXPECT_EQ(Torvin_DataChannel_GetTaskId(), std::string(1024, 'x'));
}

TEST_F(TaskIdLookupTest, LoadedSandboxAnswerIsFinal) {
    struct Case {
        const char* sandbox;
        std::string expected;
    };
    const Case cases[] = {
        {SANDBOX_EMPTY, ""},
        {SANDBOX_NULL, ""},
        {SANDBOX_TEXT, "sandbox-9"},
        {SANDBOX_NO_EXPORT, "t-42"},  // without the export the job is searched
    };
    FakeJob job({FakePid(1)});
    // The region offers t-42 in every case, so an empty result proves that the sandbox's answer,
    // even NULL, ended the search.
    PublishedRegion region(FakePid(1), std::string("t-42\0", 5), 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sandbox);
        LoadSandbox(c.sandbox);
        EXPECT_EQ(Torvin_DataChannel_GetTaskId(), c.expected);
        ::dlclose(m_sandbox);
        m_sandbox = nullptr;
    }
}

TEST_F(TaskIdLookupTest, SandboxThatIsNotLoadedIsNotLoaded) {
    FakeJob job({FakePid(1)});
    PublishedRegion region(FakePid(1), std::string("t-42\0", 5), 1024);

    EXPECT_EQ(Torvin_DataChannel_GetTaskId(), "t-42");
    // RTLD_NOLOAD returns a handle only for a library already in the process, so null shows that
    // the look-up did not bring it in.
    EXPECT_EQ(::dlopen("libQuintarisSandbox64.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST_F(TaskIdLookupTest, NoSourceGivesAnEmptyAnswer) {
    FakeJob job({FakePid(1)}, "/");

    EXPECT_EQ(Torvin_DataChannel_GetTaskId(), "");
}

}  // namespace
