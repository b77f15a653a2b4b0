#pragma once
// Table-driven checks of wire bytes. Expected bytes are written as hexadecimal text
// ("0A 03 61 62 63") and compared as hexadecimal text, so a failure shows both sequences.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace TorvinTest {

// "0A 03 61" -> the three bytes; blanks are ignored.
std::string Bytes(std::string_view hex);
// The bytes as upper-case hexadecimal pairs separated by blanks.
std::string Hex(std::string_view bytes);

// Parses `input` as an `M` and serialises it again; nullopt when the parse fails.
template <class M>
std::optional<std::string> Reencode(const std::string& input) {
    M message;
    if (!message.ParseFromArray(input.data(), static_cast<int>(input.size()))) {
        return std::nullopt;
    }
    return message.SerializeAsString();
}

using ReencodeFn = std::optional<std::string> (*)(const std::string&);

// Bytes received from a peer and what the message writes back after parsing them.
struct ReencodeCase {
    const char* name;
    ReencodeFn reencode;
    const char* input;
    const char* output;  // nullptr: the parse must fail
};

// A message built through the generated accessors, its bytes, and the type that parses them.
struct EncodeCase {
    const char* name;
    std::string (*build)();
    ReencodeFn reencode;
    const char* expected;
};

class ReencodeTest : public testing::TestWithParam<ReencodeCase> {};
class EncodeTest : public testing::TestWithParam<EncodeCase> {};

struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

inline void PrintTo(const ReencodeCase& c, std::ostream* os) {
    *os << c.name;
}
inline void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace TorvinTest

// Byte patterns of the values the tables use to tell field kinds apart.
// A uint32 of 0x80000000 + n (n < 128): five bytes, the first one given.
#define BIG_U32(first) first " 80 80 80 08"
// A uint64 of 2^32 + n (n < 128).
#define BIG_U64(first) first " 80 80 80 10"
// An int32 or enum of -n, sign-extended to ten bytes.
#define NEG_I32(first) first " FF FF FF FF FF FF FF FF 01"
