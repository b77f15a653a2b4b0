#pragma once
// What the demo prints: one line per step, "  <who> | <text>", from any thread without the
// lines of two threads mixing; and payloads described as the sample host describes them.

#include <string>

namespace Torvin::Demo {

void Say(const std::string& who, const std::string& text);

// "text 12 bytes crc32 1a2b3c4d: hello viewer" (at most 60 bytes of a text shown) or
// "binary 8 bytes crc32 1a2b3c4d": the form of the sample host's payload lines.
std::string Describe(bool binary, const std::string& data);

// CRC-32 (IEEE 802.3) in eight hexadecimal digits.
std::string Crc32(const std::string& data);

}  // namespace Torvin::Demo
