/*
 * Carries newline-ended text over a descriptor, samples what the process has used from getrusage
 * and /proc/self, and computes percentiles and a repeatable payload. Lines may arrive split or
 * several at once, so bytes read past a newline stay in the channel for the next ReadLine.
 * TakeUsage gives running totals, so the cost of a stretch of work is the difference of two
 * samples. ResetPeakResident has to come before the growth whose peak is wanted.
 */
#include "BenchSupport.h"

#include "HeapAllocations.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <new>

namespace Torvin::Bench {

ControlChannel::~ControlChannel() {
    ::close(m_fd);
}

bool ControlChannel::WriteLine(const std::string& line) {
    // The newline is what ends a line for ReadLine, so `line` itself must not contain one.
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool ControlChannel::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = m_buffered.find('\n');
        if (end != std::string::npos) {
            line = m_buffered.substr(0, end);
            m_buffered.erase(0, end + 1);
            return true;
        }
        // Worked out anew on each pass, so the timeout bounds the whole call however many reads a
        // line takes. A line already buffered is returned before this, even with a timeout of 0.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd request{m_fd, POLLIN, 0};
        const int ready = ::poll(&request, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t n = ::read(m_fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        m_buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

SharedCounters* MapSharedCounters() {
    void* page = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : new (page) SharedCounters;
}

Usage TakeUsage() {
    Usage usage;
    usage.heapAllocations = HeapAllocations();
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    usage.at = Clock::now();
    const auto micros = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    usage.systemUs = micros(self.ru_stime);
    usage.cpuUs = micros(self.ru_utime) + usage.systemUs;
    usage.pageFaults = static_cast<std::uint64_t>(self.ru_minflt);
    usage.contextSwitches = static_cast<std::uint64_t>(self.ru_nvcsw + self.ru_nivcsw);
    return usage;
}

namespace {

// `key` includes the colon, because >> reads up to the next blank. Gives 0 when no line starts
// with it.
std::uint64_t StatusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == key) {
            std::uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        // Skips the rest of the line, so that only the first word of each line is compared.
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace

std::uint64_t PeakResidentKiB() {
    return StatusKiB("VmHWM:");
}

std::uint64_t ResidentKiB() {
    return StatusKiB("VmRSS:");
}

void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Starts 7, 138, 13 and repeats after 256 bytes; 131 is odd, so each byte value occurs
        // once per period.
        data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return data;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Truncates to a real sample, without interpolation: 0.99 of 100 values is index 98.
    // `fraction` must lie between 0 and 1.
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

double Median(std::vector<double> values) {
    // An even count gives the lower middle value: {1, 2, 3, 4} gives 2, not 2.5.
    return Percentile(std::move(values), 0.5);
}

}  // namespace Torvin::Bench
