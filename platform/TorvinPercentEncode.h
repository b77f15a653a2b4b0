#pragma once
// Percent-encoding of bytes into a name or a URL: letters and digits stay, so do the punctuation
// characters the caller keeps, and every other byte becomes "%XX" (upper-case hexadecimal).
// Shared by the window names of the stand-ins and the WebSocket URL of the module.
//
// Threads: any; no state.

#include <string>
#include <string_view>

namespace TorvinPlatform {

inline void AppendPercentEncoded(std::string_view bytes, std::string_view keptPunctuation,
                                 std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') ||
                          keptPunctuation.find(c) != std::string_view::npos;
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
}

}  // namespace TorvinPlatform
