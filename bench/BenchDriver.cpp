// One configuration of the benchmark in a process of its own: maps the counters it shares with
// the server process, forks that process (the project's streaming server, the raw link's far
// end, or the plain nanomsg pair's receiver) before anything else starts a thread, then acts as
// the host, measures one figure and prints it as one line of key=value pairs.
//
//   torvin-bench-driver --impl module|raw|plain --link ipc|ws --mode MODE --size BYTES
//                       [--fragment] [--warmup-ms MS] [--window-ms MS] [--module PATH]
//
// Modes, all timed on the host:
//   out, in   steady state: the sender (host or server) sends payloads without pause, paced only
//             to keep a bounded number in flight; after the warm-up the window measures what
//             arrives, and the host's CPU time, context switches and heap allocations meanwhile.
//   echo      round trips of one payload, each started by the arrival of the previous one on the
//             host's receiving thread, so that no hand-off of the bench's own is timed.
//   out-one, in-one
//             one payload; the host's peak memory above what it held before the payload existed.
// Every frame a peer sends is built before any clock starts.

#include "BenchFrames.h"
#include "BenchPacer.h"
#include "BenchPeers.h"
#include "BenchSupport.h"
#include "PlainIpcPair.h"

#include <fcntl.h>
#include <malloc.h>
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
constexpr auto kStall = 10s;
// What may be in flight in steady state: enough that the link never waits for the sender, and
// bounded so that a queue without bound cannot grow with the run.
constexpr std::uint64_t kInFlightBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMinInFlight = 16;
constexpr std::uint64_t kMaxInFlight = 65536;
constexpr std::size_t kMaxRoundTrips = 1 << 20;

enum class Mode { Out, In, Echo, OutOne, InOne };
enum class Side { Module, Raw, Plain };

struct DriverOptions {
    PeerOptions peer;
    Side side = Side::Module;
    Mode mode = Mode::Out;
    std::size_t size = 64;
    std::chrono::milliseconds warmup = 500ms;
    std::chrono::milliseconds window = 1000ms;
    std::string modulePath = TORVIN_BENCH_MODULE_PATH;
};

bool ParseMode(const std::string& text, Mode& mode) {
    const std::pair<const char*, Mode> modes[] = {{"out", Mode::Out},
                                                  {"in", Mode::In},
                                                  {"echo", Mode::Echo},
                                                  {"out-one", Mode::OutOne},
                                                  {"in-one", Mode::InOne}};
    for (const auto& [name, value] : modes) {
        if (text == name) {
            mode = value;
            return true;
        }
    }
    return false;
}

bool ParseOptions(int argc, char** argv, DriverOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--fragment") {
            options.peer.fragment = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (key == "--impl") {
            options.side = value == "raw"     ? Side::Raw
                           : value == "plain" ? Side::Plain
                                              : Side::Module;
        } else if (key == "--link") {
            options.peer.link = value == "ws" ? Link::WebSocket : Link::Ipc;
        } else if (key == "--mode") {
            if (!ParseMode(value, options.mode)) {
                return false;
            }
        } else if (key == "--size") {
            options.size = std::stoull(value);
        } else if (key == "--warmup-ms") {
            options.warmup = std::chrono::milliseconds(std::stoll(value));
        } else if (key == "--window-ms") {
            options.window = std::chrono::milliseconds(std::stoll(value));
        } else if (key == "--module") {
            options.modulePath = value;
        } else {
            return false;
        }
    }
    options.peer.impl = options.side == Side::Module ? Impl::Module : Impl::Raw;
    options.peer.echo = options.mode == Mode::Echo;
    options.peer.hostReceives =
        options.mode == Mode::In || options.mode == Mode::InOne || options.mode == Mode::Echo;
    const bool plainFits = options.side != Side::Plain ||
                           (options.peer.link == Link::Ipc && options.mode == Mode::Out);
    return options.size > 0 && plainFits;
}

std::uint64_t InFlightCap(std::size_t size) {
    return std::clamp<std::uint64_t>(kInFlightBytes / size, kMinInFlight, kMaxInFlight);
}

// Link messages per payload as the raw peers count them; the module's ends count payloads.
std::uint64_t MessagesPerPayload(const DriverOptions& options, std::size_t frames) {
    return options.side == Side::Module ? 1 : frames;
}

int RunServer(const DriverOptions& options, int fd, SharedCounters& counters) {
    ControlChannel control(fd);
    if (options.side == Side::Plain) {
        return PlainIpcServe(options.peer.ipcAddress, control, counters);
    }
    PeerOptions peer = options.peer;
    peer.received = &counters.serverReceived;
    std::unique_ptr<ServerPeer> server;
    if (options.side == Side::Module) {
        server = MakeModuleServer(peer);
    } else if (peer.link == Link::Ipc) {
        server = MakeRawIpcServer(peer);
    } else {
        server = MakeRawWebSocketServer(peer);
    }
    if (!server->Start()) {
        control.WriteLine("error");
        return 1;
    }
    control.WriteLine("endpoint " + server->Endpoint());
    const bool sends = options.mode == Mode::In || options.mode == Mode::InOne;
    const std::vector<std::string> frames =
        sends ? ServerFrames(Pattern(options.size), peer.fragment) : std::vector<std::string>{};
    const std::uint64_t perPayload = MessagesPerPayload(options, frames.size());
    const auto sendPayload = [&] {
        for (const std::string& frame : frames) {
            if (!server->SendLinkMessage(frame)) {
                return false;
            }
        }
        return true;
    };
    std::string line;
    while (control.ReadLine(line, 600s)) {
        if (line == "steady") {
            Pacer pacer(InFlightCap(options.size), [&] {
                return counters.hostReceived.load(std::memory_order_acquire) / perPayload;
            });
            control.WriteLine("sending");
            bool ok = true;
            while (ok && !counters.stopSending.load(std::memory_order_relaxed)) {
                ok = pacer.Send(sendPayload, kStall);
                counters.serverSent.store(pacer.Sent(), std::memory_order_release);
            }
            control.WriteLine(ok ? "stopped" : "fail");
        } else if (line == "one") {
            control.WriteLine(sendPayload() ? "sent" : "fail");
        } else {
            break;
        }
    }
    return 0;
}

// key=value pairs of one result line.
class Result {
public:
    void Add(const std::string& key, double value) { m_text << ' ' << key << '=' << value; }
    std::string Line(bool ok) const { return "ok=" + std::to_string(ok ? 1 : 0) + m_text.str(); }

private:
    std::ostringstream m_text;
};

// Figures over a steady-state window from two usage snapshots.
void AddWindow(const DriverOptions& options, const Usage& first, const Usage& last,
               std::uint64_t payloads, std::uint64_t ownSleeps, Result& result) {
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    const double count = static_cast<double>(std::max<std::uint64_t>(payloads, 1));
    const std::uint64_t switches = last.contextSwitches - first.contextSwitches;
    result.Add("payloads", static_cast<double>(payloads));
    result.Add("window_s", seconds);
    result.Add("mbps",
               static_cast<double>(payloads) * static_cast<double>(options.size) / seconds / 1e6);
    result.Add("msgps", static_cast<double>(payloads) / seconds);
    result.Add("cpu_us", (last.cpuUs - first.cpuUs) / count);
    result.Add("sys_us", (last.systemUs - first.systemUs) / count);
    result.Add("faults", static_cast<double>(last.pageFaults - first.pageFaults) / count);
    result.Add("ctx", static_cast<double>(switches - std::min(switches, ownSleeps)) / count);
    result.Add("allocs", static_cast<double>(last.heapAllocations - first.heapAllocations) / count);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The host sends; `delivered` counts what has arrived at the server.
template <typename SendOne>
bool SendSteadily(const DriverOptions& options, SendOne&& sendOne,
                  const std::function<std::uint64_t()>& delivered, Result& result) {
    Pacer pacer(InFlightCap(options.size), delivered);
    const auto warmEnd = Clock::now() + options.warmup;
    Clock::time_point windowEnd;
    Usage first;
    std::uint64_t firstDelivered = 0;
    std::uint64_t firstSleeps = 0;
    bool inWindow = false;
    for (;;) {
        if (!pacer.Send(sendOne, kStall)) {
            return false;
        }
        const auto now = Clock::now();
        if (!inWindow && now >= warmEnd) {
            first = TakeUsage();
            firstDelivered = delivered();
            firstSleeps = pacer.Sleeps();
            windowEnd = first.at + options.window;
            inWindow = true;
        } else if (inWindow && now >= windowEnd) {
            break;
        }
    }
    const Usage last = TakeUsage();
    AddWindow(options, first, last, delivered() - firstDelivered, pacer.Sleeps() - firstSleeps,
              result);
    return pacer.Drain(kRunTimeout);
}

// The server sends; the host only receives.
bool ReceiveSteadily(const DriverOptions& options, ControlChannel& control,
                     SharedCounters& counters, std::uint64_t perPayload, Result& result) {
    std::string line;
    if (!control.WriteLine("steady") || !control.ReadLine(line, kOpenTimeout) ||
        line != "sending") {
        return false;
    }
    const auto arrived = [&] {
        return counters.hostReceived.load(std::memory_order_acquire) / perPayload;
    };
    std::this_thread::sleep_for(options.warmup);
    const Usage first = TakeUsage();
    const std::uint64_t firstArrived = arrived();
    std::this_thread::sleep_for(options.window);
    const Usage last = TakeUsage();
    // The one sleep of this thread across the window is the bench's own.
    AddWindow(options, first, last, arrived() - firstArrived, 1, result);
    counters.stopSending.store(true);
    if (!control.ReadLine(line, kRunTimeout) || line != "stopped") {
        return false;
    }
    return WaitUntil([&] { return arrived() >= counters.serverSent.load(); }, kRunTimeout);
}

class RoundTrips {
public:
    explicit RoundTrips(HostPeer& host) : m_host(host) { m_micros.reserve(kMaxRoundTrips); }

    // On the host's receiving thread: the round trip just ended starts the next one.
    void OnArrival() {
        const auto now = Clock::now();
        const std::size_t index = m_count.load(std::memory_order_relaxed);
        if (index < kMaxRoundTrips) {
            m_micros.push_back(std::chrono::duration<double, std::micro>(now - m_sentAt).count());
            m_count.store(index + 1, std::memory_order_release);
        }
        if (m_stop.load(std::memory_order_acquire) || index + 1 >= kMaxRoundTrips) {
            m_done.store(true, std::memory_order_release);
            return;
        }
        m_sentAt = now;
        if (!m_host.SendOne()) {
            m_failed.store(true);
            m_done.store(true, std::memory_order_release);
        }
    }

    bool Run(const DriverOptions& options, Result& result) {
        m_sentAt = Clock::now();
        if (!m_host.SendOne()) {
            return false;
        }
        std::this_thread::sleep_for(options.warmup);
        const Usage first = TakeUsage();
        const std::size_t begin = m_count.load(std::memory_order_acquire);
        std::this_thread::sleep_for(options.window);
        const Usage last = TakeUsage();
        const std::size_t end = m_count.load(std::memory_order_acquire);
        m_stop.store(true, std::memory_order_release);
        if (!WaitUntil([&] { return m_done.load(std::memory_order_acquire); }, 5s) ||
            m_failed.load() || end <= begin) {
            return false;
        }
        const std::vector<double> window(m_micros.begin() + static_cast<std::ptrdiff_t>(begin),
                                         m_micros.begin() + static_cast<std::ptrdiff_t>(end));
        const double trips = static_cast<double>(window.size());
        const std::uint64_t switches = last.contextSwitches - first.contextSwitches;
        result.Add("trips", trips);
        result.Add("p50_us", Percentile(window, 0.50));
        result.Add("p99_us", Percentile(window, 0.99));
        result.Add("cpu_us", (last.cpuUs - first.cpuUs) / trips);
        result.Add("ctx",
                   static_cast<double>(switches - std::min<std::uint64_t>(switches, 1)) / trips);
        result.Add("allocs",
                   static_cast<double>(last.heapAllocations - first.heapAllocations) / trips);
        return true;
    }

private:
    HostPeer& m_host;
    // Written only on the receiving thread once the first send has gone; read after m_done.
    std::vector<double> m_micros;
    Clock::time_point m_sentAt;
    std::atomic<std::size_t> m_count{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
};

// One payload: the host's peak memory above what it held before the payload existed, its own
// payload buffer counted as exactly 1x (outbound) and nothing else that the bench built first.
bool MeasureOnePayload(const DriverOptions& options, HostPeer& host, ControlChannel& control,
                       const std::function<std::uint64_t()>& delivered, Result& result) {
    const bool outbound = options.mode == Mode::OutOne;
    if (outbound) {
        host.Prepare(Pattern(options.size));
    }
    // Freed memory that stays resident would be taken again by the link unseen.
    ::malloc_trim(0);
    const std::uint64_t startKiB = ResidentKiB();
    ResetPeakResident();
    const auto start = Clock::now();
    std::string line;
    const bool sent = outbound ? host.SendOne()
                               : control.WriteLine("one") && control.ReadLine(line, kRunTimeout) &&
                                     line == "sent";
    if (!sent || !WaitUntil([&] { return delivered() >= 1; }, kRunTimeout)) {
        return false;
    }
    result.Add("seconds", std::chrono::duration<double>(Clock::now() - start).count());
    const double ownKiB = outbound ? static_cast<double>(options.size) / 1024 : 0;
    result.Add("growth_kib", static_cast<double>(PeakResidentKiB() - startKiB) + ownKiB);
    return true;
}

bool RunPlainHost(const DriverOptions& options, ControlChannel& control, SharedCounters& counters,
                  Result& result) {
    std::string line;
    PlainIpcSender sender;
    if (!control.ReadLine(line, kOpenTimeout) || line.rfind("endpoint ", 0) != 0 ||
        !sender.Open(line.substr(9), kOpenTimeout)) {
        return false;
    }
    const std::string frame = HostFrames(Pattern(options.size), Link::Ipc, false).front();
    const bool ok = SendSteadily(
        options, [&] { return sender.Send(frame); },
        [&] { return counters.serverReceived.load(std::memory_order_acquire); }, result);
    counters.stopSending.store(true);
    return ok;
}

bool RunPeerHost(const DriverOptions& options, ControlChannel& control, SharedCounters& counters,
                 Result& result) {
    PeerOptions peer = options.peer;
    peer.received = &counters.hostReceived;
    std::unique_ptr<HostPeer> host;
    if (options.side == Side::Module) {
        host = MakeModuleHost(peer, options.modulePath);
    } else if (peer.link == Link::Ipc) {
        host = MakeRawIpcHost(peer);
    } else {
        host = MakeRawWebSocketHost(peer);
    }
    RoundTrips roundTrips(*host);
    if (options.mode == Mode::Echo) {
        host->SetArrivalHook([&roundTrips] { roundTrips.OnArrival(); });
    }
    std::string line;
    if (!control.ReadLine(line, kOpenTimeout) || line.rfind("endpoint ", 0) != 0 ||
        !host->Open(line.substr(9), kOpenTimeout)) {
        return false;
    }
    const bool outbound = options.mode == Mode::Out || options.mode == Mode::OutOne;
    const std::uint64_t perPayload = MessagesPerPayload(
        options, outbound ? HostFrameCount(options.size, peer.link, peer.fragment)
                          : ServerFrameCount(options.size, peer.fragment));
    std::atomic<std::uint64_t>& counter =
        outbound ? counters.serverReceived : counters.hostReceived;
    const auto delivered = [&] { return counter.load(std::memory_order_acquire) / perPayload; };
    bool ok = false;
    switch (options.mode) {
        case Mode::Out:
            host->Prepare(Pattern(options.size));
            ok = SendSteadily(
                options, [&] { return host->SendOne(); }, delivered, result);
            break;
        case Mode::In:
            ok = ReceiveSteadily(options, control, counters, perPayload, result);
            break;
        case Mode::Echo:
            host->Prepare(Pattern(options.size));
            ok = roundTrips.Run(options, result);
            break;
        case Mode::OutOne:
        case Mode::InOne:
            ok = MeasureOnePayload(options, *host, control, delivered, result);
            break;
    }
    control.WriteLine("quit");
    if (options.side == Side::Module) {
        // The module may still call back until the process ends, as a host's module would.
        static_cast<void>(host.release());
    }
    return ok;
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
    SharedCounters* counters = MapSharedCounters();
    int fds[2];
    if (counters == nullptr || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(RunServer(options, fds[1], *counters));
    }
    ::close(fds[1]);
    // The module's console log goes nowhere; the figures go to the original output.
    const int resultFd = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
    Result result;
    bool ok = false;
    {
        ControlChannel control(fds[0]);
        ok = options.side == Side::Plain ? RunPlainHost(options, control, *counters, result)
                                         : RunPeerHost(options, control, *counters, result);
    }
    counters->stopSending.store(true);
    Reap(child);
    const std::string text = result.Line(ok) + "\n";
    const ssize_t written = ::write(resultFd, text.data(), text.size());
    // The module's threads live until the process ends; its teardown is not what is measured.
    ::_exit(ok && written == static_cast<ssize_t>(text.size()) ? 0 : 1);
}
