/*
 * Prints the demo's lines under one lock and describes payloads; kind, size, CRC and shown text
 * must match the sample host's own lines, because the link run compares the two as strings.
 */
#include "DemoOutput.h"

#include <Poco/Checksum.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace Torvin::Demo {

namespace {

constexpr std::size_t kShownTextBytes = 60;
std::mutex g_outputMutex;

}  // namespace

void Say(const std::string& who, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::printf("  %-6s | %s\n", who.c_str(), text.c_str());
    std::fflush(stdout);
}

std::string Crc32(const std::string& data) {
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(data);
    char hex[9];
    // Eight digits and the closing zero fill the nine bytes; leading zeros are kept, so 0x2a gives
    // "0000002a".
    std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(checksum.checksum()));
    return hex;
}

std::string Describe(bool binary, const std::string& data) {
    std::string text = std::string(binary ? "binary " : "text ") + std::to_string(data.size()) +
                       " bytes crc32 " + Crc32(data);
    if (!binary) {
        text += ": " + data.substr(0, std::min(data.size(), kShownTextBytes));
    }
    return text;
}

}  // namespace Torvin::Demo
