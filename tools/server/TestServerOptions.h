#pragma once
// The command line of the test server program:
//
//   torvin-test-server [--ipc ADDRESS] [--ws PORT] [--caps FLAGS] [--no-handshake] [--echo]
//
// Pure: parsing reads only its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Torvin::TestServer {

struct ProgramOptions {
    // A full "ipc://" address; a bare name is taken as "ipc://<name>", as the module does.
    std::optional<std::string> ipcAddress;
    // 0 lets the system pick a free port (the program prints it).
    std::optional<std::uint16_t> wsPort;
    std::uint32_t capabilityFlags = 0x1 | 0x2 | 0x4;
    bool answerHandshake = true;
    bool echo = false;
    bool help = false;
};

struct ParsedOptions {
    ProgramOptions options;
    // Empty when the command line was sound.
    std::string error;
};

// `arguments` without the program name. Without --ipc and --ws (and without --help) it is an error.
ParsedOptions ParseProgramOptions(const std::vector<std::string>& arguments);

// Capability flags as the module's flag variable takes them ("7", "0x5"), or as names joined
// by commas ("dc,aivoice,fragment"); nothing when the text is neither.
std::optional<std::uint32_t> ParseCapabilityFlags(const std::string& text);
// "dc aivoice fragment", or "none".
std::string DescribeCapabilityFlags(std::uint32_t flags);

extern const char kProgramUsage[];

}  // namespace Torvin::TestServer
