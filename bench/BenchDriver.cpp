// One configuration of the benchmark in a process of its own: forks the server process (the
// project's streaming server, or the raw link's far end) before anything else starts a thread,
// then acts as the host, measures one figure and prints it as one line of key=value pairs.
//
//   torvin-bench-driver --impl module|raw --link ipc|ws --mode out|in|echo --size BYTES
//                       --count N --reps R [--fragment] [--module PATH]
//
// out: the host sends `count` payloads, timed until the server has received them all; in: the
// server sends them, timed until the host has; echo: `count` round trips of one payload each.
// Each throughput run is repeated `reps` times after one warm-up run; the median is printed.

#include "BenchPeers.h"
#include "BenchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace Torvin::Bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenTimeout = 15s;
constexpr auto kRunTimeout = 120s;
constexpr auto kEchoTimeout = 5s;
constexpr std::size_t kEchoWarmUp = 200;

struct DriverOptions {
    PeerOptions peer;
    std::string mode = "out";
    std::size_t size = 64;
    std::size_t count = 1000;
    int reps = 3;
    std::string modulePath = TORVIN_BENCH_MODULE_PATH;
};

bool ParseOptions(int argc, char** argv, DriverOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const bool hasValue = i + 1 < argc;
        if (key == "--fragment") {
            options.peer.fragment = true;
        } else if (!hasValue) {
            return false;
        } else if (key == "--impl") {
            options.peer.impl = std::strcmp(argv[++i], "raw") == 0 ? Impl::Raw : Impl::Module;
        } else if (key == "--link") {
            options.peer.link = std::strcmp(argv[++i], "ws") == 0 ? Link::WebSocket : Link::Ipc;
        } else if (key == "--mode") {
            options.mode = argv[++i];
        } else if (key == "--size") {
            options.size = std::stoull(argv[++i]);
        } else if (key == "--count") {
            options.count = std::stoull(argv[++i]);
        } else if (key == "--reps") {
            options.reps = std::stoi(argv[++i]);
        } else if (key == "--module") {
            options.modulePath = argv[++i];
        } else {
            return false;
        }
    }
    options.peer.echo = options.mode == "echo";
    return options.size > 0 && options.count > 0 && options.reps > 0;
}

int RunServer(const DriverOptions& options, int fd) {
    ControlChannel control(fd);
    std::unique_ptr<ServerPeer> server;
    if (options.peer.impl == Impl::Module) {
        server = MakeModuleServer(options.peer);
    } else if (options.peer.link == Link::Ipc) {
        server = MakeRawIpcServer(options.peer);
    } else {
        server = MakeRawWebSocketServer(options.peer);
    }
    if (!server->Start()) {
        control.WriteLine("error");
        return 1;
    }
    control.WriteLine("endpoint " + server->Endpoint());
    const std::string payload = Pattern(options.size);
    std::string line;
    while (control.ReadLine(line, 600s)) {
        std::istringstream command(line);
        std::string verb;
        std::size_t count = 0;
        command >> verb >> count;
        if (verb == "expect") {
            const std::size_t base = server->Received();
            control.WriteLine("ready");
            control.WriteLine(server->WaitReceived(base + count, kRunTimeout) ? "done" : "fail");
        } else if (verb == "send") {
            control.WriteLine(server->SendPayloads(count, payload) ? "sent" : "fail");
        } else {
            break;
        }
    }
    return 0;
}

struct Figures {
    bool ok = true;
    std::vector<double> seconds;
    std::chrono::microseconds cpu{0};
    std::size_t messages = 0;
    std::vector<double> roundTripsUs;
};

bool Expect(ControlChannel& control, const char* answer) {
    std::string line;
    return control.ReadLine(line, kRunTimeout) && line == answer;
}

void MeasureThroughput(const DriverOptions& options, HostPeer& host, ControlChannel& control,
                       const std::string& payload, Figures& figures) {
    const bool outbound = options.mode == "out";
    for (int rep = 0; rep <= options.reps && figures.ok; ++rep) {
        const std::string command =
            (outbound ? "expect " : "send ") + std::to_string(options.count);
        const std::size_t base = host.Received();
        if (!control.WriteLine(command) || (outbound && !Expect(control, "ready"))) {
            figures.ok = false;
            break;
        }
        const auto cpuStart = ProcessCpuTime();
        const auto start = Clock::now();
        if (outbound) {
            for (std::size_t i = 0; i < options.count && figures.ok; ++i) {
                figures.ok = host.Send(payload);
            }
            figures.ok = Expect(control, "done") && figures.ok;
        } else {
            figures.ok = host.WaitReceived(base + options.count, kRunTimeout);
        }
        const auto elapsed = Clock::now() - start;
        const auto cpu = ProcessCpuTime() - cpuStart;
        if (!outbound) {
            figures.ok = Expect(control, "sent") && figures.ok;
        }
        if (rep > 0) {  // the first run warms up
            figures.seconds.push_back(std::chrono::duration<double>(elapsed).count());
            figures.cpu += cpu;
            figures.messages += options.count;
        }
    }
}

void MeasureRoundTrips(const DriverOptions& options, HostPeer& host, const std::string& payload,
                       Figures& figures) {
    for (std::size_t i = 0; i < kEchoWarmUp + options.count && figures.ok; ++i) {
        const std::size_t base = host.Received();
        const auto start = Clock::now();
        figures.ok = host.Send(payload) && host.WaitReceived(base + 1, kEchoTimeout);
        const auto elapsed = Clock::now() - start;
        if (i >= kEchoWarmUp) {
            figures.roundTripsUs.push_back(
                std::chrono::duration<double, std::micro>(elapsed).count());
        }
    }
}

int RunHost(const DriverOptions& options, int fd, int resultFd) {
    ControlChannel control(fd);
    std::string line;
    Figures figures;
    std::unique_ptr<HostPeer> host;
    if (options.peer.impl == Impl::Module) {
        host = MakeModuleHost(options.peer, options.modulePath);
    } else if (options.peer.link == Link::Ipc) {
        host = MakeRawIpcHost();
    } else {
        host = MakeRawWebSocketHost();
    }
    figures.ok = control.ReadLine(line, kOpenTimeout) && line.rfind("endpoint ", 0) == 0 &&
                 host->Open(line.substr(9), kOpenTimeout);

    // Memory before the payload exists: what the run adds on top is measured against it.
    const std::uint64_t startKiB = PeakResidentKiB();
    if (figures.ok) {
        const std::string payload = Pattern(options.size);
        if (options.mode == "echo") {
            MeasureRoundTrips(options, *host, payload, figures);
        } else {
            MeasureThroughput(options, *host, control, payload, figures);
        }
    }
    const std::uint64_t peakKiB = PeakResidentKiB();
    control.WriteLine("quit");

    std::ostringstream out;
    out << "ok=" << (figures.ok ? 1 : 0) << " start_kib=" << startKiB << " peak_kib=" << peakKiB;
    if (!figures.seconds.empty()) {
        const double seconds = Median(figures.seconds);
        const double bytes = static_cast<double>(options.count) * static_cast<double>(options.size);
        out << " mbps=" << bytes / seconds / 1e6
            << " msgps=" << static_cast<double>(options.count) / seconds << " cpu_us="
            << static_cast<double>(figures.cpu.count()) / static_cast<double>(figures.messages);
    }
    if (!figures.roundTripsUs.empty()) {
        out << " p50_us=" << Percentile(figures.roundTripsUs, 0.50)
            << " p99_us=" << Percentile(figures.roundTripsUs, 0.99);
    }
    out << "\n";
    const std::string text = out.str();
    const ssize_t written = ::write(resultFd, text.data(), text.size());
    return figures.ok && written == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// Waits for the server process, ending it when it does not leave by itself.
void Reap(pid_t child) {
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(child, nullptr, WNOHANG) == child) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace Torvin::Bench

int main(int argc, char** argv) {
    using namespace Torvin::Bench;
    DriverOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the comment at the top of BenchDriver.cpp\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    options.peer.ipcAddress = std::string("ipc://") + (tmp != nullptr ? tmp : "/tmp") +
                              "/torvin-bench-" + std::to_string(::getpid()) + ".ipc";

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(RunServer(options, fds[1]));
    }
    ::close(fds[1]);
    // The module's console log goes nowhere; the figures go to the original output.
    const int resultFd = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
    const int result = RunHost(options, fds[0], resultFd);
    Reap(child);
    // The module's threads live until the process ends; its teardown is not what is measured.
    ::_exit(result);
}
