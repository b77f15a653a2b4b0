/*
 * Turns the program's arguments into a ProgramOptions, or into one error text for the user.
 * ParseProgramOptions walks the arguments once and hands numbers and capability lists to small
 * parsers that return nothing on bad text. One table of flag names serves both reading and
 * describing capabilities, so the two directions agree. No state is kept between calls.
 */
#include "TestServerOptions.h"

#include "ServerSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace Torvin::TestServer {

// Shown for --help, for the help command and after a command line error. The command syntax is
// parsed elsewhere, so a change there has to be repeated in this text by hand.
const char kProgramUsage[] =
    "usage: torvin-test-server [--ipc ADDRESS] [--ws PORT] [--caps FLAGS] [--no-handshake] "
    "[--echo]\n"
    "\n"
    "Plays the streaming server for a host of the data-channel module, on one link or both.\n"
    "\n"
    "  --ipc ADDRESS   bind a nanomsg PAIR socket: ipc:///absolute/path, or a task id, which\n"
    "                  becomes ipc://<task id> relative to this program's working directory\n"
    "                  (the host must then run in the same directory)\n"
    "  --ws PORT       serve ws://127.0.0.1:PORT/datachannel; 0 picks a free port\n"
    "  --caps FLAGS    capabilities offered in each handshake answer: a number (1 data channel,\n"
    "                  2 voice assistant, 4 fragmentation; decimal or 0x hex) or names joined\n"
    "                  by commas (dc,aivoice,fragment); default dc,aivoice,fragment\n"
    "  --no-handshake  leave handshakes unanswered\n"
    "  --echo          send every received payload back as it came\n"
    "  --help          this text\n"
    "\n"
    "It prints one line per event (listening, connection, handshake, payload) and reads one\n"
    "command per line from standard input; each send goes to every link whose host has shaken\n"
    "hands:\n"
    "\n"
    "  text WORDS...              a text payload\n"
    "  binary HEX                 a binary payload, e.g. binary deadbeef0042\n"
    "  fragments SIZE [CHUNK]     SIZE bytes of a pattern as a binary payload cut into fragments\n"
    "                             of CHUNK bytes (1 to 65535, default 16384)\n"
    "  status PID 0|1 TASKID      a task status to the task-id window of host process PID\n"
    "  voice-url ID URL [TEXT]    a voice-assistant result given as a URL\n"
    "  voice ID SIZE [SLICES]     SIZE bytes of audio in SLICES slices (default 1)\n"
    "  help                       the commands\n"
    "  quit                       stop (as does the end of the input, Ctrl-C or SIGTERM)\n"
    "\n"
    "Exit status: 0 after a stop, 1 when a link cannot be opened, 64 for a wrong command line.\n";

namespace {

constexpr char kIpcScheme[] = "ipc://";

struct NamedFlag {
    const char* name;
    std::uint32_t flag;
};
// The order here is the order in which DescribeCapabilityFlags lists the names.
constexpr NamedFlag kNamedFlags[] = {
    {"dc", kCapabilityDataChannel},
    {"aivoice", kCapabilityAiVoice},
    {"fragment", kCapabilityFragment},
};

std::optional<std::uint32_t> ParseNumber(const std::string& text, int base) {
    // strtoull would read an empty text as 0 and wrap "-1" round to a huge value, so these are
    // refused before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // `end` must have reached the terminator, which refuses "12ab". The last test refuses
    // 4294967296 and above, which the cast would cut down to 32 bits.
    if (errno != 0 || *end != '\0' || value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> ParseFlagNames(const std::string& text) {
    std::uint32_t flags = 0;
    std::size_t start = 0;
    // Every name between commas must be known, an empty one too ("dc," is a typing slip).
    while (start <= text.size()) {
        // Without a further comma, find returns npos and min turns it into the end of the text.
        // For "dc,fragment" the names are [0, 2) and [3, 11); then start becomes 12, past the size
        // of 11, and the loop ends. For "dc," start becomes 3, equal to the size, so one more
        // round sees the empty name and refuses it.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        bool known = false;
        for (const NamedFlag& named : kNamedFlags) {
            if (name == named.name) {
                // Flags are or-ed in, so a repeated name changes nothing.
                flags |= named.flag;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
        start = comma + 1;
    }
    return flags;
}

}  // namespace

// The first characters choose the reading: "0x5" is hex, a leading digit means decimal (so "010"
// is ten), and the rest is taken as names. A number is not checked against the known flags.
std::optional<std::uint32_t> ParseCapabilityFlags(const std::string& text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        return ParseNumber(text.substr(2), 16);
    }
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        return ParseNumber(text, 10);
    }
    return text.empty() ? std::nullopt : ParseFlagNames(text);
}

// Bits without a name in the table are left out of the text.
std::string DescribeCapabilityFlags(std::uint32_t flags) {
    std::string names;
    for (const NamedFlag& named : kNamedFlags) {
        if ((flags & named.flag) != 0) {
            names += (names.empty() ? "" : " ") + std::string(named.name);
        }
    }
    return names.empty() ? "none" : names;
}

// Stops at the first error, with the options read so far still filled in, so the caller has to
// look at `error` before using them. A repeated option overrides the earlier one, and --help does
// not end the parsing: a wrong argument after it is still an error.
ParsedOptions ParseProgramOptions(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    ProgramOptions& options = parsed.options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool takesValue = argument == "--ipc" || argument == "--ws" || argument == "--caps";
        // This check is what lets the branches below read arguments[++i] without a bounds test of
        // their own.
        if (takesValue && i + 1 == arguments.size()) {
            parsed.error = argument + " needs a value";
            return parsed;
        }
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--ipc") {
            const std::string& address = arguments[++i];
            if (address.empty() || address == kIpcScheme) {
                parsed.error = "--ipc needs an address or a task id";
                return parsed;
            }
            options.ipcAddress = address.rfind(kIpcScheme, 0) == 0 ? address : kIpcScheme + address;
        } else if (argument == "--ws") {
            const auto port = ParseNumber(arguments[++i], 10);
            // ParseNumber allows 32 bits, so the port range is tested here; the cast below would
            // turn 70000 into 4464.
            if (!port || *port > std::numeric_limits<std::uint16_t>::max()) {
                parsed.error = "--ws needs a port from 0 to 65535, not \"" + arguments[i] + "\"";
                return parsed;
            }
            options.wsPort = static_cast<std::uint16_t>(*port);
        } else if (argument == "--caps") {
            const auto flags = ParseCapabilityFlags(arguments[++i]);
            if (!flags) {
                parsed.error =
                    "--caps takes a number or dc,aivoice,fragment, not \"" + arguments[i] + "\"";
                return parsed;
            }
            options.capabilityFlags = *flags;
        } else if (argument == "--no-handshake") {
            options.answerHandshake = false;
        } else if (argument == "--echo") {
            options.echo = true;
        } else {
            parsed.error = "unknown argument \"" + argument + "\"";
            return parsed;
        }
    }
    if (!options.help && !options.ipcAddress && !options.wsPort) {
        parsed.error = "give --ipc ADDRESS, --ws PORT or both";
    }
    return parsed;
}

}  // namespace Torvin::TestServer
