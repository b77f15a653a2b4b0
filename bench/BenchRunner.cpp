// Runs every configuration of the benchmark, each in its own driver process (the module reads
// part of its settings only when it is loaded), and prints one Markdown table: the module's
// figure beside the raw link's figure of the same run, their ratio and the target.
//
//   torvin-bench DRIVER [--quick]
//
// --quick runs fewer messages per configuration, for a check that everything works.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

struct Run {
    std::string impl;  // module or raw
    std::string link;  // ipc or ws
    std::string mode;  // out, in or echo
    std::size_t size = 0;
    std::size_t count = 0;
    int reps = 0;
    bool fragment = false;
};

using Figures = std::map<std::string, double>;

// Runs the driver and parses its one line; nothing when it fails or overruns.
std::optional<Figures> RunDriver(const std::string& driver, const Run& run) {
    std::vector<std::string> args{driver,
                                  "--impl",
                                  run.impl,
                                  "--link",
                                  run.link,
                                  "--mode",
                                  run.mode,
                                  "--size",
                                  std::to_string(run.size),
                                  "--count",
                                  std::to_string(run.count),
                                  "--reps",
                                  std::to_string(run.reps)};
    if (run.fragment) {
        args.push_back("--fragment");
    }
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
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    Figures figures;
    std::istringstream fields(text);
    std::string field;
    while (fields >> field) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) {
            figures[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
        }
    }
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

std::string Rate(const Figures& figures) {
    const double msgps = figures.at("msgps");
    const std::string messages = msgps >= 1e4 ? Number(msgps / 1e3, 0) + "k" : Number(msgps, 0);
    return Number(figures.at("mbps")) + " MB/s, " + messages + " msg/s";
}

double GrowthMiB(const Figures& figures) {
    return (figures.at("peak_kib") - figures.at("start_kib")) / 1024.0;
}

class Table {
public:
    // `higherIsBetter`: the ratio is module / raw; otherwise it is raw / module turned round
    // as module / raw against a maximum.
    void Add(const std::string& figure, const std::string& link, const std::string& fragment,
             const std::string& payload, const std::string& module, const std::string& raw,
             std::optional<double> ratio, const std::string& target, std::optional<bool> met) {
        std::string ratioText = ratio ? Number(*ratio, 2) : "-";
        std::string targetText = target.empty() ? "-" : target;
        if (met) {
            targetText += *met ? " met" : " MISSED";
        }
        m_rows.push_back("| " + figure + " | " + link + " | " + fragment + " | " + payload + " | " +
                         module + " | " + raw + " | " + ratioText + " | " + targetText + " |");
    }
    void Print() const {
        std::printf(
            "| Figure | Link | Fragmentation | Payload | Module | Raw link | Ratio | Target |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        for (const std::string& row : m_rows) {
            std::printf("%s\n", row.c_str());
        }
    }

private:
    std::vector<std::string> m_rows;
};

// Runs each of `runs` `rounds` times, one measured run per driver process, in the given order
// on even rounds and the reverse on odd ones, so that no side of a ratio always runs first.
// Keeps for each the run whose `key` is the median of its successful rounds.
template <typename RunOnce>
std::vector<std::optional<Figures>> RunInterleaved(std::vector<Run> runs, int rounds,
                                                   const std::string& key, RunOnce runOnce) {
    std::vector<std::vector<Figures>> results(runs.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const std::size_t index = round % 2 == 0 ? i : runs.size() - 1 - i;
            if (auto figures = runOnce(runs[index])) {
                results[index].push_back(std::move(*figures));
            }
        }
    }
    std::vector<std::optional<Figures>> medians;
    for (std::vector<Figures>& figures : results) {
        if (figures.empty()) {
            medians.emplace_back();
            continue;
        }
        std::sort(figures.begin(), figures.end(),
                  [&](const Figures& a, const Figures& b) { return a.at(key) < b.at(key); });
        medians.emplace_back(figures[figures.size() / 2]);
    }
    return medians;
}

std::size_t MessageCount(std::size_t size, bool quick) {
    const std::size_t budget = (quick ? 8 : 64) * MiB;
    const std::size_t count = budget / size;
    return std::max<std::size_t>(quick ? 8 : 32,
                                 std::min<std::size_t>(count, quick ? 5000 : 100000));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: torvin-bench DRIVER [--quick]\n");
        return 2;
    }
    const std::string driver = argv[1];
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    const int reps = quick ? 1 : 3;
    const std::vector<std::string> links{"ipc", "ws"};
    const std::vector<std::string> directions{"out", "in"};
    Table table;
    std::vector<std::string> failed;
    const auto run = [&](const Run& r) {
        std::fprintf(stderr, "  %s %s %s %s%s\n", r.impl.c_str(), r.link.c_str(), r.mode.c_str(),
                     SizeText(r.size).c_str(), r.fragment ? " fragmented" : "");
        auto figures = RunDriver(driver, r);
        if (!figures) {
            failed.push_back(r.impl + " " + r.link + " " + r.mode + " " + SizeText(r.size) +
                             (r.fragment ? " fragmented" : ""));
        }
        return figures;
    };

    // Throughput for the four payload sizes, with CPU time and memory of the 1 MiB runs.
    for (const std::string& link : links) {
        for (const std::string& mode : directions) {
            for (const std::size_t size : {64 * std::size_t{1}, 4 * KiB, 64 * KiB, MiB}) {
                const std::size_t count = MessageCount(size, quick);
                const auto figures = RunInterleaved({{"raw", link, mode, size, count, 1, false},
                                                     {"module", link, mode, size, count, 1, false},
                                                     {"module", link, mode, size, count, 1, true}},
                                                    reps, "mbps", run);
                const auto& raw = figures[0];
                for (const bool fragment : {false, true}) {
                    const auto& module = figures[fragment ? 2 : 1];
                    const std::string fragmentText = fragment ? "on" : "off";
                    const std::string figure = mode == "out" ? "outbound" : "inbound";
                    std::optional<double> ratio;
                    if (raw && module) {
                        ratio = module->at("mbps") / raw->at("mbps");
                    }
                    const bool targeted = size >= 4 * KiB;
                    const double minimum = fragment ? 0.6 : 0.8;
                    table.Add(
                        figure, link, fragmentText, SizeText(size),
                        module ? Rate(*module) : "failed", raw ? Rate(*raw) : "failed", ratio,
                        targeted ? ">= " + Number(minimum, 1) : "",
                        targeted && ratio ? std::optional<bool>(*ratio >= minimum) : std::nullopt);
                    if (size == MiB && raw && module) {
                        table.Add(figure + " CPU us/msg", link, fragmentText, SizeText(size),
                                  Number(module->at("cpu_us")), Number(raw->at("cpu_us")),
                                  module->at("cpu_us") / raw->at("cpu_us"), "", std::nullopt);
                        table.Add(figure + " peak RSS MiB", link, fragmentText, SizeText(size),
                                  Number(module->at("peak_kib") / 1024.0),
                                  Number(raw->at("peak_kib") / 1024.0),
                                  module->at("peak_kib") / raw->at("peak_kib"), "", std::nullopt);
                    }
                }
            }
        }
    }

    // Round trips of a 64-byte echo.
    for (const std::string& link : links) {
        const std::size_t count = quick ? 200 : 2000;
        const auto figures = RunInterleaved({{"raw", link, "echo", 64, count, 1, false},
                                             {"module", link, "echo", 64, count, 1, false}},
                                            reps, "p50_us", run);
        const auto& raw = figures[0];
        const auto& module = figures[1];
        for (const auto& [key, maximum] : {std::pair<std::string, double>{"p50_us", 1.5},
                                           std::pair<std::string, double>{"p99_us", 3.0}}) {
            std::optional<double> ratio;
            if (raw && module) {
                ratio = module->at(key) / raw->at(key);
            }
            table.Add("round trip " + key.substr(0, 3) + " us", link, "off", "64 B",
                      module ? Number(module->at(key)) : "failed",
                      raw ? Number(raw->at(key)) : "failed", ratio, "<= " + Number(maximum, 1),
                      ratio ? std::optional<bool>(*ratio <= maximum) : std::nullopt);
        }
    }

    // Growth: single payloads of 1, 8 and 64 MiB, one at a time. Memory is the host process's
    // peak above what it held before the payload existed (the host's own payload included).
    for (const std::string& link : links) {
        for (const std::string& mode : directions) {
            for (const std::size_t size : {MiB, 8 * MiB, 64 * MiB}) {
                if (quick && size > 8 * MiB) {
                    continue;
                }
                // The module refuses single link messages above 10 MiB from the server.
                const bool unfragmentedRefused = mode == "in" && size > 10 * MiB;
                std::vector<Run> runs{{"raw", link, mode, size, 1, 1, false},
                                      {"module", link, mode, size, 1, 1, true}};
                if (!unfragmentedRefused) {
                    runs.insert(runs.begin() + 1, {"module", link, mode, size, 1, 1, false});
                }
                const auto figures = RunInterleaved(runs, reps, "mbps", run);
                const auto& raw = figures[0];
                for (const bool fragment : {false, true}) {
                    const std::string figure = mode == "out" ? "outbound" : "inbound";
                    const std::string fragmentText = fragment ? "on" : "off";
                    if (!fragment && unfragmentedRefused) {
                        table.Add(figure + " growth", link, fragmentText, SizeText(size),
                                  "not accepted (10 MiB link limit)", raw ? Rate(*raw) : "failed",
                                  std::nullopt, "", std::nullopt);
                        continue;
                    }
                    const auto& module = figures[fragment ? figures.size() - 1 : 1];
                    std::optional<double> ratio;
                    if (raw && module) {
                        ratio = module->at("mbps") / raw->at("mbps");
                    }
                    table.Add(figure + " growth", link, fragmentText, SizeText(size),
                              module ? Rate(*module) : "failed", raw ? Rate(*raw) : "failed", ratio,
                              "", std::nullopt);
                    if (module && raw) {
                        const double payloadMiB = static_cast<double>(size) / MiB;
                        const double times = GrowthMiB(*module) / payloadMiB;
                        const bool targeted = size == 64 * MiB;
                        table.Add(figure + " memory growth MiB", link, fragmentText, SizeText(size),
                                  Number(GrowthMiB(*module)) + " (" + Number(times, 2) + "x)",
                                  Number(GrowthMiB(*raw)) + " (" +
                                      Number(GrowthMiB(*raw) / payloadMiB, 2) + "x)",
                                  GrowthMiB(*module) / GrowthMiB(*raw),
                                  targeted ? "<= 4x payload" : "",
                                  targeted ? std::optional<bool>(times <= 4.0) : std::nullopt);
                    }
                }
            }
        }
    }

    table.Print();
    for (const std::string& name : failed) {
        std::printf("\nfailed: %s", name.c_str());
    }
    std::printf("\n");
    return failed.empty() ? 0 : 1;
}
