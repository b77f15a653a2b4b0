#include "WireTestSupport.h"

#include <cstdint>
#include <stdexcept>

namespace TorvinTest {

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
}

}  // namespace

std::string Bytes(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        if (high < 0) {
            high = Nibble(c);
        } else {
            bytes.push_back(static_cast<char>(high * 16 + Nibble(c)));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    return bytes;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (!hex.empty())
            hex.push_back(' ');
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

TEST_P(ReencodeTest, WritesBackWhatItRead) {
    const ReencodeCase& c = GetParam();
    const std::optional<std::string> written = c.reencode(Bytes(c.input));
    if (c.output == nullptr) {
        EXPECT_FALSE(written.has_value()) << "parsed, wrote " << Hex(*written);
    } else {
        ASSERT_TRUE(written.has_value()) << "parse failed";
        EXPECT_EQ(Hex(*written), Hex(Bytes(c.output)));
    }
}

TEST_P(EncodeTest, WritesTheTableBytesAndParsesThemBack) {
    const EncodeCase& c = GetParam();
    const std::string expected = Bytes(c.expected);
    EXPECT_EQ(Hex(c.build()), Hex(expected));
    const std::optional<std::string> again = c.reencode(expected);
    ASSERT_TRUE(again.has_value()) << "parse failed";
    EXPECT_EQ(Hex(*again), Hex(expected));
}

}  // namespace TorvinTest
