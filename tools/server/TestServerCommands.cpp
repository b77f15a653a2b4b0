/*
 * Turns one line of text into a Command or a usage error, without carrying anything out.
 * ParseCommand splits the line into words, picks a branch by the first one and checks the
 * arguments with ReadCount and ParseHex before it fills in the command. Free text is cut from the
 * raw line by TextAfter instead, because splitting loses the blanks. The argument count is tested
 * before a word is indexed, and that order must be kept when a branch changes.
 */
#include "TestServerCommands.h"

#include "ServerSession.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

namespace Torvin::TestServer {

namespace {

// Payloads a command may ask for stay well below what the module takes (2^31 bytes).
constexpr std::uint64_t kMaxCommandBytes = 256u * 1024 * 1024;
// Ids, process ids and counts travel as 32-bit numbers.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max();

// A decimal count from 0 to `max`; false for anything else (a sign, other characters).
bool ReadCount(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long read = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || read > max) {
        return false;
    }
    // Written on success only, so a caller's default survives a refusal.
    value = read;
    return true;
}

// Two digits make one byte: "0aFF" gives 0x0A and 0xFF. An odd number of digits is refused.
std::optional<std::string> ParseHex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        // Both characters must be consumed, which refuses "0x" and "1g". The sign needs its own
        // test, because strtol would read "-1" as a complete number.
        if (end != pair.c_str() + 2 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// The rest of `line` after its first `count` words and the one blank after them; blanks inside
// the rest are kept.
std::string TextAfter(const std::string& line, std::size_t count) {
    std::size_t at = 0;
    // Each round skips the blanks before a word and stops at the blank that ends it. For "text
    // hi" and a count of 1, `at` ends at 4 and the result is " hi", with the second blank kept. A
    // line that ends with the last counted word gives an empty string.
    for (std::size_t i = 0; i < count && at != std::string::npos; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = at == std::string::npos ? at : line.find_first_of(" \t", at);
    }
    return at == std::string::npos ? std::string() : line.substr(at + 1);
}

ParsedCommand Error(const std::string& error) {
    return ParsedCommand{std::nullopt, error};
}

}  // namespace

ParsedCommand ParseCommand(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    // A blank line gives neither a command nor an error text.
    if (words.empty()) {
        return {};
    }
    const std::string& name = words[0];
    const std::size_t arguments = words.size() - 1;
    Command command;
    if (name == "help" || name == "quit") {
        command.kind = name == "help" ? Command::Kind::Help : Command::Kind::Quit;
    } else if (name == "text") {
        command.kind = Command::Kind::Text;
        command.data = TextAfter(line, 1);
    } else if (name == "binary") {
        const auto bytes = arguments == 1 ? ParseHex(words[1]) : std::nullopt;
        if (!bytes) {
            return Error("usage: binary HEX (two hex digits per byte)");
        }
        command.kind = Command::Kind::Binary;
        command.data = *bytes;
    } else if (name == "fragments") {
        std::uint64_t size = 0;
        // Starts from the command's own default, which stays when CHUNK is left out.
        std::uint64_t chunk = command.chunk;
        if (arguments < 1 || arguments > 2 || !ReadCount(words[1], kMaxCommandBytes, size) ||
            size == 0 || (arguments == 2 && !ReadCount(words[2], kMaxFragmentPiece, chunk)) ||
            chunk == 0) {
            return Error("usage: fragments SIZE [CHUNK] (SIZE above 0, CHUNK 1 to 65535)");
        }
        command.kind = Command::Kind::Fragments;
        command.size = static_cast<std::size_t>(size);
        command.chunk = static_cast<std::size_t>(chunk);
    } else if (name == "status") {
        std::uint64_t pid = 0;
        std::uint64_t status = 0;
        if (arguments != 3 || !ReadCount(words[1], kMaxId, pid) ||
            !ReadCount(words[2], 1, status)) {
            return Error("usage: status PID 0|1 TASKID");
        }
        command.kind = Command::Kind::Status;
        command.pid = static_cast<std::uint32_t>(pid);
        command.status = static_cast<std::uint32_t>(status);
        command.data = words[3];
    } else if (name == "voice-url") {
        std::uint64_t id = 0;
        // There is no upper limit on the arguments, because the words after the URL belong to
        // TEXT.
        if (arguments < 2 || !ReadCount(words[1], kMaxId, id)) {
            return Error("usage: voice-url ID URL [TEXT]");
        }
        command.kind = Command::Kind::VoiceUrl;
        command.audioId = static_cast<std::uint32_t>(id);
        command.data = words[2];
        command.nlg = TextAfter(line, 3);
    } else if (name == "voice") {
        std::uint64_t id = 0;
        std::uint64_t size = 0;
        std::uint64_t slices = 1;
        // SIZE may be 0. The comparison of slices with size is skipped then, as the default of 1
        // slice would otherwise be refused.
        if (arguments < 2 || arguments > 3 || !ReadCount(words[1], kMaxId, id) ||
            !ReadCount(words[2], kMaxCommandBytes, size) ||
            (arguments == 3 && !ReadCount(words[3], kMaxId, slices)) || slices == 0 ||
            (size > 0 && slices > size)) {
            return Error("usage: voice ID SIZE [SLICES] (SLICES 1 to SIZE)");
        }
        command.kind = Command::Kind::Voice;
        command.audioId = static_cast<std::uint32_t>(id);
        command.size = static_cast<std::size_t>(size);
        command.slices = static_cast<std::uint32_t>(slices);
    } else {
        return Error("unknown command \"" + name + "\" (help lists them)");
    }
    return ParsedCommand{command, {}};
}

}  // namespace Torvin::TestServer
