// The fragment sender decides whether a payload already is an AppNotification holding an
// AppDataChannelMessage without parsing payloads that cannot be one. Its answer must be the full
// parse's answer for every input, which these tests compare.

#include "AppInputSchema.pb.h"
#include "DataChannelFragmentHelper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Torvin::DataChannelFragmentHelper::IsWrappedNotification;

namespace {

// Pairs the two results of a check, since the flag matters as much as the yes or no: it comes from
// the envelope when there is one and from the caller otherwise.
struct Verdict {
    bool wrapped;
    bool binary;
    bool operator==(const Verdict& other) const {
        return wrapped == other.wrapped && binary == other.binary;
    }
};

// Lets a failed comparison print both verdicts in words instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    return out << "{wrapped " << verdict.wrapped << ", binary " << verdict.binary << "}";
}

// What a plain parse of the whole payload says.
Verdict ByFullParse(const std::string& payload, bool binary) {
    Quintaris::AppNotification notification;
    // The members share a oneof, so the last one in the payload decides the case. An envelope
    // followed by another member parses well and still is not wrapped.
    if (notification.ParseFromString(payload) &&
        notification.notification_case() == Quintaris::AppNotification::kAppDcMsg) {
        return {true, notification.app_dc_msg().type() == Quintaris::BIN};
    }
    // Covers a failed parse as well as another member. Nothing in the payload tells the type then,
    // so the caller's flag is handed back as it came.
    return {false, binary};
}

Verdict BySender(const std::string& payload, bool binary) {
    // The call takes the flag as input and may replace it with the envelope's own type, so the
    // verdict has to be built after the call.
    const bool wrapped = IsWrappedNotification(payload.data(), payload.size(), binary);
    return {wrapped, binary};
}

std::string Wrapped(const std::string& data, bool binary) {
    Quintaris::AppNotification notification;
    notification.mutable_app_dc_msg()->set_type(binary ? Quintaris::BIN : Quintaris::STRING);
    notification.mutable_app_dc_msg()->set_data(data);
    return notification.SerializeAsString();
}

// A valid notification that holds a different member. Placed before or after an envelope, it tests
// that the last member wins.
std::string OtherMember() {
    Quintaris::AppNotification notification;
    notification.mutable_big_data_packet()->set_data("big");
    return notification.SerializeAsString();
}

std::string Bytes(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (const unsigned byte : bytes) {
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

void ExpectSameVerdict(const std::string& payload) {
    // Both flag values are tried because an unwrapped payload must return the flag unchanged. With
    // one value alone, a helper that always wrote that value would pass. A failed assertion leaves
    // this function but not the caller's loop.
    for (const bool binary : {false, true}) {
        ASSERT_EQ(BySender(payload, binary), ByFullParse(payload, binary))
            << "binary argument " << binary;
    }
}

}  // namespace

TEST(WrappedNotificationTest, AgreesWithTheFullParse) {
    const std::string bin = Wrapped("payload", true);
    const std::string text = Wrapped("payload", false);
    // 0x3A is app_dc_msg's tag (field 7, length-delimited).
    struct Case {
        const char* name;
        std::string payload;
        bool wrapped;  // what the full parse says, so that the table shows both sides are covered
    };
    // A tag's varint may be longer than it needs to be: 0xBA 0x00 has the low seven bits 0x3A and
    // then zero, so it is the same tag as 0x3A. In the five-byte form, the bits of 0x70 land at
    // positions 32 to 34 and are dropped. Six bytes for a tag, or eleven for a varint value, make
    // the parse fail. The envelope inside a group is skipped as part of an unknown field, and that
    // case is wrapped because of the one after it.
    const std::vector<Case> cases = {
        {"wrapped BIN", bin, true},
        {"wrapped STRING", text, true},
        {"empty app_dc_msg", Bytes({0x3A, 0x00}), true},
        {"tag written in two bytes", Bytes({0xBA, 0x00, 0x00}), true},
        {"tag in five bytes whose bits beyond 32 are dropped",
         Bytes({0xBA, 0x80, 0x80, 0x80, 0x70, 0x00}), true},
        {"unknown fields of every wire type before it",
         Bytes({0x08, 0x96, 0x01, 0x11, 1, 2, 3,    4,    5,    6,   7,
                8,    0x1D, 1,    2,    3, 4, 0xD2, 0x02, 0x01, 0x55}) +
             bin,
         true},
        {"another member before it", OtherMember() + bin, true},
        {"another member after it", bin + OtherMember(), false},
        {"an empty payload", "", false},
        {"plain text", "hello, world", false},
        {"a zero first byte", std::string("\0abc", 4), false},
        {"app_dc_msg's number with the varint wire type", Bytes({0x38, 0x01}), false},
        {"app_dc_msg's number as a group", Bytes({0x3B, 0x3A, 0x00, 0x3C}), false},
        {"app_dc_msg inside a group", Bytes({0x0B, 0x3A, 0x00, 0x0C}) + bin, true},
        {"cut off in its data", bin.substr(0, bin.size() - 1), false},
        {"cut off in its length", Bytes({0x3A}), false},
        {"length past the end", Bytes({0x3A, 0x05, 'a', 'b'}), false},
        {"cut off tag before it", Bytes({0x80}), false},
        {"cut off varint before it", Bytes({0x08, 0x80}) + bin, false},
        {"cut off fixed64 before it", Bytes({0x09, 1, 2, 3}), false},
        {"cut off fixed32 before it", Bytes({0x0D, 1, 2}), false},
        {"varint of eleven bytes before it",
         Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}) + bin,
         false},
        {"length in ten bytes",
         Bytes({0x3A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
        {"tag in six bytes", Bytes({0xBA, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}), false},
        {"tag 0 after it", bin + Bytes({0x00}), false},
        {"field number 0 before it", Bytes({0x02, 0x00}) + bin, false},
        {"end-group tag before it", Bytes({0x0C}) + bin, false},
        {"wire type 6 before it", Bytes({0x0E}) + bin, false},
        {"wire type 7 after it", bin + Bytes({0x0F}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table itself against the parser first, so a wrong expectation is told apart
        // from a disagreement of the sender.
        EXPECT_EQ(ByFullParse(c.payload, false).wrapped, c.wrapped);
        ExpectSameVerdict(c.payload);
    }
}

// Byte strings made of the pieces a wire-format walk can get wrong: app_dc_msg's tag in its
// forms, other tags of every wire type, short and long varints, lengths that fit and that do not,
// and envelopes cut short or with a byte changed.
TEST(WrappedNotificationTest, AgreesWithTheFullParseOnRandomInputs) {
    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    // Gives a number from 0 to n - 1. n must not be 0, because n - 1 would wrap around to the
    // largest size.
    const auto below = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    // Complete envelopes and other members stand beside single bytes so that a random sequence can
    // also be a valid payload, with the members in either order.
    const std::vector<std::string> tokens = {
        Bytes({0x3A}),       Bytes({0xBA, 0x00}), Bytes({0x38}),       Bytes({0x3B}),
        Bytes({0x3C}),       Bytes({0x0A}),       Bytes({0x08}),       Bytes({0x09}),
        Bytes({0x0D}),       Bytes({0x0B}),       Bytes({0x0C}),       Bytes({0x00}),
        Bytes({0x02}),       Bytes({0x0F}),       Bytes({0x80}),       Bytes({0x01}),
        Bytes({0x3A, 0x00}), Bytes({0x05}),       Bytes({0x7F}),       Bytes({0xFF, 0x01}),
        Wrapped("ab", true), OtherMember(),       Bytes({0x08, 0x01}),
    };
    int wrapped = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string payload;
        // One round in four, 5000 in all, starts from a real envelope. Purely random pieces would
        // seldom get far into one.
        if (round % 4 == 0) {
            payload = Wrapped(std::string(below(20), 'x'), below(2) == 1);
            // The envelope is never empty, as it holds at least a tag and a length, so there is a
            // byte to change. The new byte may equal the old one, which leaves some envelopes
            // intact.
            payload[below(payload.size())] = static_cast<char>(below(256));
            payload.resize(payload.size() - below(2));
        } else {
            // Joins 0 to 7 pieces, so the empty payload occurs too. About one piece in five is a
            // random byte instead of a token.
            for (std::size_t count = below(8); count > 0; --count) {
                payload += below(5) == 0 ? std::string(1, static_cast<char>(below(256)))
                                         : tokens[below(tokens.size())];
            }
        }
        SCOPED_TRACE(testing::PrintToString(payload));
        ExpectSameVerdict(payload);
        wrapped += ByFullParse(payload, false).wrapped ? 1 : 0;
    }
    // Both answers came up often enough for the comparison to mean something.
    EXPECT_GT(wrapped, 1000);
    EXPECT_LT(wrapped, 19000);
}
