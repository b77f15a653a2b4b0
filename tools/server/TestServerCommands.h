#pragma once
// The commands the test server program reads from its standard input, one per line (see
// kProgramUsage for the list).
//
// Pure: parsing reads only its line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Torvin::TestServer {

struct Command {
    enum class Kind { Text, Binary, Fragments, Status, VoiceUrl, Voice, Help, Quit };
    Kind kind = Kind::Help;
    // Text, Binary: the payload. VoiceUrl: the URL. Status: the task id.
    std::string data;
    // VoiceUrl: the result's text.
    std::string nlg;
    // Fragments, Voice: the number of bytes.
    std::size_t size = 0;
    // Fragments: bytes per piece.
    std::size_t chunk = 16384;
    // Voice: the number of slices (1 or more, at most `size` when `size` is above 0).
    std::uint32_t slices = 1;
    // VoiceUrl, Voice: the audio id.
    std::uint32_t audioId = 0;
    // Status: the host's process id and the status (0 or 1).
    std::uint32_t pid = 0;
    std::uint32_t status = 0;
};

struct ParsedCommand {
    // Nothing for a blank line, or when `error` is set.
    std::optional<Command> command;
    std::string error;
};

ParsedCommand ParseCommand(const std::string& line);

}  // namespace Torvin::TestServer
