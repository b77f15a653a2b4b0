#include "TorvinLogText.h"

namespace Torvin {

namespace {

bool IsControl(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool HasControlCharacters(std::string_view text) noexcept {
    for (const char c : text) {
        if (IsControl(c)) {
            return true;
        }
    }
    return false;
}

std::string EscapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (!IsControl(c)) {
            escaped.push_back(c);
        } else if (c == '\n') {
            escaped.append("\\n");
        } else if (c == '\r') {
            escaped.append("\\r");
        } else {
            const auto byte = static_cast<unsigned char>(c);
            escaped.append("\\x");
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0xF]);
        }
    }
    return escaped;
}

}  // namespace Torvin
