// Runs every configuration of the benchmark, each in its own driver process (the module reads
// part of its settings only when it is loaded), and prints Markdown tables: the module's figure
// beside the raw link's figure of the same run, their ratio and the target.
//
//   torvin-bench DRIVER [--quick]
//
// The configurations that one ratio compares run interleaved: round by round, each once, in the
// given order on even rounds and the reverse on odd ones; each figure is the median of its
// rounds, and the ratio of each round is shown beside the ratio of the medians.
// --quick runs one short round per configuration, for a check that everything works.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// A driver that takes longer than this is ended and its figures count as missing.
constexpr auto kDriverLimit = 90s;
// Pieces as the module cuts them (IPC from 64 KiB, WebSocket from 16 KiB) and as the server
// cuts them (from 64 KiB).
constexpr std::size_t kIpcFragmentFrom = 64 * KiB;
constexpr std::size_t kWebSocketFragmentFrom = 16 * KiB;
// Largest link message the module takes in. A bigger inbound payload without fragmentation is
// listed as not accepted rather than run: the 64 MiB of a full run is over it, the 8 MiB of
// --quick is not.
constexpr std::size_t kModuleLinkLimit = 10 * MiB;

struct Run {
    std::string impl;  // module, raw or plain
    std::string link;  // ipc or ws
    std::string mode;  // out, in, echo, out-one, in-one
    std::size_t size = 0;
    bool fragment = false;
};

using Figures = std::map<std::string, double>;

// The defaults are those of a full run; main lowers them for --quick. A `rounds` of 1 also picks
// the smaller payload of the memory table.
struct Settings {
    std::string driver;
    int rounds = 3;
    int warmupMs = 500;
    int windowMs = 1000;
};

// One entry per RunDriver call, failed ones included; main prints their minimum, median and
// maximum.
std::vector<double> g_loadAverages;

double LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double oneMinute = 0;
    file >> oneMinute;
    return oneMinute;
}

// Runs the driver and parses its one line; nothing when it fails or overruns.
std::optional<Figures> RunDriver(const Settings& settings, const Run& run) {
    std::vector<std::string> args{settings.driver,
                                  "--impl",
                                  run.impl,
                                  "--link",
                                  run.link,
                                  "--mode",
                                  run.mode,
                                  "--size",
                                  std::to_string(run.size),
                                  "--warmup-ms",
                                  std::to_string(settings.warmupMs),
                                  "--window-ms",
                                  std::to_string(settings.windowMs)};
    if (run.fragment) {
        args.push_back("--fragment");
    }
    // Read before the fork, so the figure does not include the driver about to start.
    g_loadAverages.push_back(LoadAverage());
    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + kDriverLimit;
    int status = 0;
    // Polls instead of blocking, so that the deadline can be checked. Noticing the end up to about
    // 20 ms late does not touch the figures, which come from the driver's own line.
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The blocking waitpid has reaped the child; another round would ask for a process
            // that no longer exists and never get its id back.
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    // The output is read only after the child has ended, so it must fit in the pipe's buffer. The
    // loop stops at end of file, which needs the parent's copy of the write end closed first.
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    Figures figures;
    std::istringstream fields(text);
    std::string field;
    while (fields >> field) {
        // Words without '=' are skipped, and a repeated key keeps its last value. `mbps=812.5`
        // becomes figures["mbps"] = 812.5; what follows the '=' has to begin with a number, as
        // std::stod throws otherwise.
        const auto eq = field.find('=');
        if (eq != std::string::npos) {
            figures[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
        }
    }
    // operator[] adds a 0 for a missing key, so empty output, as after a failed exec, is a failure
    // just like ok=0. The exit status plays no part.
    if (figures["ok"] != 1.0) {
        return std::nullopt;
    }
    return figures;
}

std::string SizeText(std::size_t size) {
    if (size >= MiB) {
        return std::to_string(size / MiB) + " MiB";
    }
    if (size >= KiB) {
        return std::to_string(size / KiB) + " KiB";
    }
    return std::to_string(size) + " B";
}

std::string Number(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Sorts its own copy. `values` must not be empty, as n / 2 - 1 would wrap round; both callers
// check first. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives 2.5, the mean of the middle two.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rounds of one configuration.
struct Rounds {
    // Indexed by round number, with nothing where the driver failed. Keeping the gap lets
    // RoundRatios pair the same round of two configurations.
    std::vector<std::optional<Figures>> each;

    bool Any() const {
        return std::any_of(each.begin(), each.end(), [](const auto& f) { return f.has_value(); });
    }
    // The median of `key` over the rounds that succeeded.
    std::optional<double> At(const std::string& key) const {
        // Failed rounds are left out, so the medians of two configurations may rest on different
        // rounds. Rounds of 10, nothing and 14 give 12.
        std::vector<double> values;
        for (const auto& figures : each) {
            if (figures && figures->count(key) != 0) {
                values.push_back(figures->at(key));
            }
        }
        return values.empty() ? std::nullopt : std::optional<double>(Median(values));
    }
};

// A ratio of medians, not a median of ratios: module rounds 3, 4, 5 against raw rounds 5, 5, 10
// give 4 / 5 = 0.8. Nothing when either side has no figure or raw's is 0.
std::optional<double> Ratio(const Rounds& module, const Rounds& raw, const std::string& key) {
    const auto m = module.At(key);
    const auto r = raw.At(key);
    if (!m || !r || *r == 0) {
        return std::nullopt;
    }
    return *m / *r;
}

// The heap allocations per payload that are the module's own. Over IPC both sides move the same
// link messages through nanomsg, which allocates one chunk per message (beyond its 32-byte inline
// ones) on either side, so raw's count is the link library's share of the module's; over
// WebSocket the module speaks through a client of its own, so every allocation counts.
std::optional<double> OwnAllocations(const Rounds& module, const Rounds& raw,
                                     const std::string& link) {
    const auto m = module.At("allocs");
    const auto r = raw.At("allocs");
    if (!m || (link == "ipc" && !r)) {
        return std::nullopt;
    }
    // Module 3.2 and raw 2.0 give 1.2 over IPC and 3.2 over WebSocket. Raw may come out slightly
    // higher than the module, hence the floor at 0.
    return link == "ipc" ? std::max(0.0, *m - *r) : *m;
}

// The ratio of each round, module and raw of the same round.
std::string RoundRatios(const Rounds& module, const Rounds& raw, const std::string& key) {
    std::string text;
    for (std::size_t i = 0; i < module.each.size() && i < raw.each.size(); ++i) {
        // A round that failed on either side is dropped, so the text may hold fewer ratios than
        // there were rounds. at() throws for an absent key, so a successful driver line has to
        // carry each key asked for here.
        if (module.each[i] && raw.each[i] && raw.each[i]->at(key) != 0) {
            text += (text.empty() ? "" : " ") +
                    Number(module.each[i]->at(key) / raw.each[i]->at(key), 2);
        }
    }
    return text.empty() ? "-" : text;
}

// Without a value the text is the bound alone, with neither `met` nor `MISSED`, so a failed run
// does not read as a missed target.
std::string Verdict(std::optional<double> value, double bound, bool atMost) {
    const std::string bar = (atMost ? "<= " : ">= ") + Number(bound, bound < 1 ? 2 : 1);
    if (!value) {
        return bar;
    }
    // Compares the unrounded value: 0.8496 is shown as 0.85 in its table and still misses a bound
    // of 0.85.
    const bool met = atMost ? *value <= bound : *value >= bound;
    return bar + (met ? " met" : " MISSED");
}

class Runner {
public:
    explicit Runner(Settings settings) : m_settings(std::move(settings)) {}

    // Runs `runs` interleaved over the rounds; the result keeps the order of `runs`.
    std::vector<Rounds> Interleaved(const std::vector<Run>& runs) {
        std::vector<Rounds> results(runs.size());
        for (int round = 0; round < m_settings.rounds; ++round) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                // With three runs, round 0 goes 0, 1, 2 and round 1 goes 2, 1, 0, so a steady
                // drift of the machine does not always fall on the same configuration. Results are
                // stored by `index`, not `i`, which keeps them in the caller's order.
                const std::size_t index = round % 2 == 0 ? i : runs.size() - 1 - i;
                results[index].each.resize(static_cast<std::size_t>(m_settings.rounds));
                results[index].each[static_cast<std::size_t>(round)] = Once(runs[index]);
            }
        }
        return results;
    }

    // One name per failed driver run, so a configuration that fails in three rounds is listed
    // three times.
    const std::vector<std::string>& Failed() const { return m_failed; }

private:
    std::optional<Figures> Once(const Run& r) {
        const std::string name = r.impl + " " + r.link + " " + r.mode + " " + SizeText(r.size) +
                                 (r.fragment ? " fragmented" : "");
        std::fprintf(stderr, "  %s\n", name.c_str());
        auto figures = RunDriver(m_settings, r);
        if (!figures) {
            m_failed.push_back(name);
        }
        return figures;
    }

    const Settings m_settings;
    std::vector<std::string> m_failed;
};

void PrintTable(const std::string& title, const std::string& header,
                const std::vector<std::string>& rows) {
    // One column fewer than bars: `| A | B |` has three bars and gives `|---|---|`. The header
    // must therefore start and end with a bar and have none inside a title.
    const auto columns = std::count(header.begin(), header.end(), '|') - 1;
    std::string separator = "|";
    for (long i = 0; i < columns; ++i) {
        separator += "---|";
    }
    std::printf("%s\n\n%s\n%s\n", title.c_str(), header.c_str(), separator.c_str());
    for (const std::string& row : rows) {
        std::printf("%s\n", row.c_str());
    }
    std::printf("\n");
}

std::string Row(const std::vector<std::string>& cells) {
    std::string row = "|";
    for (const std::string& cell : cells) {
        row += " " + cell + " |";
    }
    return row;
}

// The medians of both sides, such as `812 / 950`, with `-` for a side that has none. The tables on
// pieces and on the plain pair pass other configurations here, numerator first.
std::string Pair(const Rounds& module, const Rounds& raw, const std::string& key, int decimals) {
    const auto m = module.At(key);
    const auto r = raw.At(key);
    return (m ? Number(*m, decimals) : "-") + " / " + (r ? Number(*r, decimals) : "-");
}

}  // namespace

// Takes all measurements first, gathering finished rows, and prints the tables at the end. Returns
// 2 for a missing driver path, 1 when any driver run failed and 0 otherwise; a MISSED target does
// not change the status.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: torvin-bench DRIVER [--quick]\n");
        return 2;
    }
    Settings settings;
    settings.driver = argv[1];
    if (argc > 2 && std::string(argv[2]) == "--quick") {
        settings.rounds = 1;
        settings.warmupMs = 200;
        settings.windowMs = 300;
    }
    Runner runner(settings);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> links{"ipc", "ws"};
    const std::vector<std::string> directions{"out", "in"};

    std::vector<std::string> throughputRows;
    std::vector<std::string> pieceRows;
    std::vector<std::string> plainRows;
    for (const std::string& link : links) {
        for (const std::string& mode : directions) {
            for (const std::size_t size : {64 * std::size_t{1}, 4 * KiB, 64 * KiB, MiB}) {
                const std::size_t fragmentFrom =
                    mode == "out" && link == "ws" ? kWebSocketFragmentFrom : kIpcFragmentFrom;
                const bool pieces = size >= fragmentFrom;
                const bool plain = link == "ipc" && mode == "out" && size >= 4 * KiB;
                // The positions are used below: 0 raw, 1 module whole, 2 module with
                // fragmentation, 3 raw in pieces where `pieces` holds, and plain last. A new entry
                // has to keep them.
                std::vector<Run> runs{{"raw", link, mode, size, false},
                                      {"module", link, mode, size, false},
                                      {"module", link, mode, size, true}};
                if (pieces) {
                    runs.push_back({"raw", link, mode, size, true});
                }
                if (plain) {
                    runs.push_back({"plain", link, mode, size, false});
                }
                const std::vector<Rounds> results = runner.Interleaved(runs);
                const Rounds& raw = results[0];
                const std::string direction = mode == "out" ? "outbound" : "inbound";
                for (const bool fragment : {false, true}) {
                    const Rounds& module = results[fragment ? 2 : 1];
                    // Compares like with like: with fragmentation on and a payload big enough to
                    // be cut, raw sends pieces too; otherwise the single-message raw run serves.
                    // The test of `pieces` matters, as for 4 KiB outbound IPC results[3] exists
                    // but is the plain run.
                    const Rounds& rawSide = fragment && pieces ? results[3] : raw;
                    const bool targeted = size >= 4 * KiB;
                    const auto ratio = Ratio(module, rawSide, "mbps");
                    const auto cpuRatio = Ratio(module, rawSide, "cpu_us");
                    // The CPU bound of 1.3 is judged at the two ends of the size range; between
                    // them the ratio is printed without a verdict.
                    const bool cpuTargeted = size == 64 || size == MiB;
                    // The cell below calls a count under 0.005 met, as it prints as 0.00: 0.004
                    // gives `own 0.00, 0 met` and 0.02 gives `own 0.02, 0 MISSED`.
                    const auto allocations = OwnAllocations(module, rawSide, link);
                    throughputRows.push_back(Row(
                        {direction, link, fragment ? "on" : "off", SizeText(size),
                         Pair(module, rawSide, "mbps", 0), ratio ? Number(*ratio, 2) : "-",
                         RoundRatios(module, rawSide, "mbps"),
                         targeted ? Verdict(ratio, fragment ? 0.8 : 0.85, false) : "-",
                         Pair(module, rawSide, "cpu_us", 1) + " (" +
                             (cpuRatio ? Number(*cpuRatio, 2) : "-") +
                             (cpuTargeted ? ", " + Verdict(cpuRatio, 1.3, true) : "") + ")",
                         Pair(module, rawSide, "sys_us", 1), Pair(module, rawSide, "faults", 2),
                         Pair(module, rawSide, "ctx", 3),
                         Pair(module, rawSide, "allocs", 2) +
                             (allocations ? " (own " + Number(*allocations, 2) +
                                                (*allocations < 0.005 ? ", 0 met)" : ", 0 MISSED)")
                                          : "")}));
                }
                if (pieces) {
                    const Rounds& rawPieces = results[3];
                    const auto ratio = Ratio(rawPieces, raw, "mbps");
                    pieceRows.push_back(
                        Row({direction, link, SizeText(size), Pair(rawPieces, raw, "mbps", 0),
                             ratio ? Number(*ratio, 2) : "-", RoundRatios(rawPieces, raw, "mbps"),
                             Pair(rawPieces, raw, "cpu_us", 1)}));
                }
                if (plain) {
                    // Found from the back because its index is 3 or 4, depending on `pieces`. Raw
                    // is the numerator in this table.
                    const Rounds& plainPair = results.back();
                    const auto ratio = Ratio(raw, plainPair, "mbps");
                    plainRows.push_back(
                        Row({SizeText(size), Pair(raw, plainPair, "mbps", 0),
                             ratio ? Number(*ratio, 2) : "-", RoundRatios(raw, plainPair, "mbps"),
                             Pair(raw, plainPair, "cpu_us", 1)}));
                }
            }
        }
    }

    std::vector<std::string> echoRows;
    for (const std::string& link : links) {
        const std::vector<Rounds> results = runner.Interleaved(
            {{"raw", link, "echo", 64, false}, {"module", link, "echo", 64, false}});
        const Rounds& raw = results[0];
        const Rounds& module = results[1];
        // Both percentiles come from the same rounds, so the CPU, context-switch and allocation
        // cells are equal in both rows of a link. The bounds are upper ones: for p50 1.3 over IPC
        // and 1.5 over WebSocket, for p99 2.0 on both.
        for (const auto& [key, bound] :
             {std::pair<std::string, double>{"p50_us", link == "ipc" ? 1.3 : 1.5},
              std::pair<std::string, double>{"p99_us", 2.0}}) {
            const auto ratio = Ratio(module, raw, key);
            echoRows.push_back(Row({key.substr(0, 3), link, Pair(module, raw, key, 1),
                                    ratio ? Number(*ratio, 2) : "-", RoundRatios(module, raw, key),
                                    Verdict(ratio, bound, true), Pair(module, raw, "cpu_us", 1),
                                    Pair(module, raw, "ctx", 2), Pair(module, raw, "allocs", 1)}));
        }
    }

    std::vector<std::string> memoryRows;
    // A single round stands for --quick here. Its 8 MiB stays under the module's link limit, so
    // that run also covers the unfragmented inbound case that 64 MiB rules out.
    const std::size_t oneSize = settings.rounds == 1 ? 8 * MiB : 64 * MiB;
    for (const std::string& link : links) {
        for (const std::string& mode : {std::string("out-one"), std::string("in-one")}) {
            const bool refused = mode == "in-one" && oneSize > kModuleLinkLimit;
            // The fragmented module run comes before the whole one, unlike in the throughput runs,
            // because the whole one may be absent and so has to be last.
            std::vector<Run> runs{{"raw", link, mode, oneSize, false},
                                  {"module", link, mode, oneSize, true}};
            if (!refused) {
                runs.push_back({"module", link, mode, oneSize, false});
            }
            const std::vector<Rounds> results = runner.Interleaved(runs);
            const Rounds& raw = results[0];
            const double payloadKiB = static_cast<double>(oneSize) / KiB;
            // Growth as a multiple of the payload: for 64 MiB, payloadKiB is 65536, and a growth
            // of 163840 KiB gives 2.5, which just meets the bound below.
            const auto times = [&](const Rounds& rounds) -> std::optional<double> {
                const auto kib = rounds.At("growth_kib");
                return kib ? std::optional<double>(*kib / payloadKiB) : std::nullopt;
            };
            const auto text = [](std::optional<double> value, int decimals) {
                return value ? Number(*value, decimals) : std::string("-");
            };
            for (const bool fragment : {false, true}) {
                const std::string direction = mode == "out-one" ? "outbound" : "inbound";
                if (!fragment && refused) {
                    memoryRows.push_back(
                        Row({direction, link, "off", "not accepted (10 MiB link limit)",
                             text(times(raw), 2), "-", "-", "-"}));
                    // Going on would read results[2], which a refused configuration does not have.
                    continue;
                }
                const Rounds& module = results[fragment ? 1 : 2];
                // Both rows are set against the same unfragmented raw run, and the verdict is on
                // the module's own multiple, not on a ratio to raw.
                memoryRows.push_back(
                    Row({direction, link, fragment ? "on" : "off", text(times(module), 2) + "x",
                         text(times(raw), 2) + "x", Verdict(times(module), 2.5, true),
                         text(module.At("seconds"), 3), text(raw.At("seconds"), 3)}));
            }
        }
    }

    PrintTable("Steady-state throughput (module / raw; the raw link moves the same link messages)",
               "| Direction | Link | Fragmentation | Payload | MB/s | Ratio | Each round | Target "
               "| Host CPU us per payload (ratio) | of it in the kernel | Page faults per payload "
               "| Context switches per payload | Heap allocations per payload |",
               throughputRows);
    PrintTable(
        "What the pieces cost the raw link (raw with pieces / raw with one message)",
        "| Direction | Link | Payload | MB/s | Ratio | Each round | Host CPU us per payload |",
        pieceRows);
    PrintTable("The bench's raw IPC side against a plain nanomsg pair (raw / plain, outbound)",
               "| Payload | MB/s | Ratio | Each round | Host CPU us per payload |", plainRows);
    PrintTable("Round trips of a 64-byte echo (module / raw)",
               "| Percentile | Link | us | Ratio | Each round | Target | Host CPU us per round "
               "trip | Context switches per round trip | Heap allocations per round trip |",
               echoRows);
    PrintTable("One payload of " + SizeText(oneSize) +
                   ": the host's peak memory above what it held before the payload existed",
               "| Direction | Link | Fragmentation | Module | Raw | Target | Module s | Raw s |",
               memoryRows);

    const auto minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
    // A sorted copy has the minimum and the maximum at its ends.
    std::vector<double> loads = g_loadAverages;
    std::sort(loads.begin(), loads.end());
    if (!loads.empty()) {
        std::printf(
            "Load average (1 min) at the start of each driver: min %.1f, median %.1f, max "
            "%.1f; whole run %.1f minutes.\n",
            loads.front(), Median(loads), loads.back(), minutes);
    }
    for (const std::string& name : runner.Failed()) {
        std::printf("\nfailed: %s", name.c_str());
    }
    std::printf("\n");
    return runner.Failed().empty() ? 0 : 1;
}
