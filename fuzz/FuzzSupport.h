#pragma once
// What the fuzz targets share: a check that stops the run with the failed condition, logging that
// formats every line of the module but writes none, and the split of one input into link
// messages.
//
// Everything here runs on the fuzzer's thread; nothing is shared between targets.

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A fault the fuzzer found: report the condition and abort, which libFuzzer records as a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace TorvinFuzz {

// Every log line of the module is formatted (its arguments are exercised) and then discarded;
// the protobuf runtime's own error lines are dropped too.
inline void QuietLogging() {
    auto logger = spdlog::null_logger_mt("fuzz");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

// An input holds link messages one after another, each as a 16-bit little-endian length and
// that many bytes; a last message shorter than its length is taken as it is.
inline std::vector<std::string> SplitLinkMessages(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
        at += 2;
        const std::size_t taken = length < size - at ? length : size - at;
        messages.emplace_back(reinterpret_cast<const char*>(data + at), taken);
        at += taken;
    }
    return messages;
}

// The inverse of SplitLinkMessages, for seed inputs.
inline std::string JoinLinkMessages(const std::vector<std::string>& messages) {
    std::string joined;
    for (const std::string& message : messages) {
        joined.push_back(static_cast<char>(message.size() & 0xFF));
        joined.push_back(static_cast<char>((message.size() >> 8) & 0xFF));
        joined += message;
    }
    return joined;
}

}  // namespace TorvinFuzz
