#pragma once
// Texts from outside the module (the host's arguments, a peer's messages, the environment) go into
// log lines with their control characters written out: "\n", "\r", or "\xNN" for the others
// (0x00-0x1F and 0x7F). A task id that holds a newline can then never begin a line of its own.
// TORVIN_LOG applies this to every text argument; the module's own message templates hold no
// control characters, so its lines read as before.
//
// Threads: any; nothing here keeps state.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Torvin {

// True when `text` holds a character that EscapeControlCharacters writes out.
bool HasControlCharacters(std::string_view text) noexcept;
// `text` with every control character written out as above.
std::string EscapeControlCharacters(std::string_view text);

// One text argument of a log line, written out escaped.
struct LogText {
    std::string_view text;
};

// Text arguments become LogText; every other argument passes through unchanged.
template <typename T>
decltype(auto) LogArgument(T&& value) {
    using Plain = std::decay_t<T>;
    if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
        return LogText{std::string_view(value)};
    } else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
        return LogText{value != nullptr ? std::string_view(value) : std::string_view("(null)")};
    } else if constexpr (std::is_convertible_v<const Plain&, std::string_view>) {
        return LogText{std::string_view(value)};
    } else {
        return std::forward<T>(value);
    }
}

template <typename T>
using LogArgumentType = decltype(LogArgument(std::declval<T>()));

// Checks `format` against the arguments as they will be written, then writes the line.
template <typename Logger, typename Location, typename Level, typename... Args>
void WriteLogLine(Logger& logger, const Location& location, Level level,
                  fmt::format_string<LogArgumentType<Args>...> format, Args&&... args) {
    logger.log(location, level, fmt::runtime(fmt::string_view(format)),
               LogArgument(std::forward<Args>(args))...);
}

}  // namespace Torvin

template <>
struct fmt::formatter<Torvin::LogText> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const Torvin::LogText& value, FormatContext& context) const
        -> decltype(context.out()) {
        if (!Torvin::HasControlCharacters(value.text)) {
            return fmt::formatter<fmt::string_view>::format(value.text, context);
        }
        const std::string escaped = Torvin::EscapeControlCharacters(value.text);
        return fmt::formatter<fmt::string_view>::format(escaped, context);
    }
};
