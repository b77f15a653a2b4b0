#include "DataChannelFrame.h"

#include "AppInputSchema.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstring>

namespace Torvin {

bool WriteDataChannelFrame(const Quintaris::datachannel& message, std::string& frame) {
    frame.clear();
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        // Let the runtime refuse it, so that its own "exceeded maximum protobuf size" line is
        // written exactly as for any other oversized message.
        message.SerializeToString(&frame);
        frame.clear();
        return false;
    }
    frame.resize(size + 1);
    frame[0] = static_cast<char>(kDataChannelFrameType);
    // ByteSizeLong above cached every nested size, as the runtime's own serialisers do.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&frame[1]));
    return true;
}

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

// Writes fields into a small array the way the generated serialiser does: in number order, each
// left out when it holds its default.
class FieldWriter {
public:
    explicit FieldWriter(std::uint8_t* out) : m_begin(out), m_out(out) {}

    void Varint(int field, std::uint64_t value) {
        if (value != 0) {
            *m_out++ = Tag(field, WireFormatLite::WIRETYPE_VARINT);
            m_out = CodedOutputStream::WriteVarint64ToArray(value, m_out);
        }
    }
    // The tag and length of a length-delimited field whose `size` bytes the caller appends.
    void LengthOf(int field, std::uint64_t size) {
        *m_out++ = Tag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
        m_out = CodedOutputStream::WriteVarint64ToArray(size, m_out);
    }
    std::size_t Size() const { return static_cast<std::size_t>(m_out - m_begin); }
    const char* Data() const { return reinterpret_cast<const char*>(m_begin); }

private:
    // Every field number of these messages is below 16, so each tag is one byte.
    static std::uint8_t Tag(int field, WireFormatLite::WireType type) {
        return static_cast<std::uint8_t>(WireFormatLite::MakeTag(field, type));
    }

    std::uint8_t* m_begin;
    std::uint8_t* m_out;
};

// Room for a type byte, a tag and a varint, three times over.
constexpr std::size_t kHeaderRoom = 1 + 3 * (1 + 10);
// Room for the varint fields beside a member's body: four tags and varints.
constexpr std::size_t kFieldsRoom = 4 * (1 + 10);

// The frame of a datachannel whose member `member` is a message made of `body` (its
// length-delimited field, its bytes in `head` and `tail`) between the fields already in `before`
// and `after`, as the runs of bytes it is made of, in order.
class MemberFrame {
public:
    MemberFrame(int member, const FieldWriter& before, int bodyField, std::string_view head,
                std::string_view tail, const FieldWriter& after)
        : MemberFrame(member, before, bodyField, head.size() + tail.size(), after) {
        m_head = head;
        m_tail = tail;
    }
    // Only the layout, for a body of `bodySize` bytes: Size and BodyOffset, no Write.
    MemberFrame(int member, const FieldWriter& before, int bodyField, std::size_t bodySize,
                const FieldWriter& after)
        : m_beforeSize(before.Size()), m_afterSize(after.Size()) {
        std::memcpy(m_before, before.Data(), m_beforeSize);
        std::memcpy(m_after, after.Data(), m_afterSize);
        FieldWriter bodyTag(m_bodyHeader);
        if (bodySize != 0) {
            bodyTag.LengthOf(bodyField, bodySize);
        }
        m_bodyHeaderSize = bodyTag.Size();
        const std::size_t memberSize = m_beforeSize + m_bodyHeaderSize + bodySize + m_afterSize;
        m_prefix[0] = kDataChannelFrameType;
        FieldWriter header(m_prefix + 1);
        header.LengthOf(member, memberSize);
        m_prefixSize = 1 + header.Size();
        m_size = m_prefixSize + memberSize;
    }

    std::size_t Size() const { return m_size; }
    // Where the body's bytes begin inside the frame.
    std::size_t BodyOffset() const { return m_prefixSize + m_beforeSize + m_bodyHeaderSize; }

    // Calls `append(data, size)` for each run of the frame's bytes, in order.
    template <typename Append>
    void Write(Append&& append) const {
        append(reinterpret_cast<const char*>(m_prefix), m_prefixSize);
        append(reinterpret_cast<const char*>(m_before), m_beforeSize);
        append(reinterpret_cast<const char*>(m_bodyHeader), m_bodyHeaderSize);
        append(m_head.data(), m_head.size());
        append(m_tail.data(), m_tail.size());
        append(reinterpret_cast<const char*>(m_after), m_afterSize);
    }

    void WriteTo(std::string& frame) const {
        frame.clear();
        frame.reserve(m_size);
        Write([&](const char* data, std::size_t size) { frame.append(data, size); });
    }
    void WriteTo(char* out) const {
        Write([&](const char* data, std::size_t size) {
            if (size != 0) {
                std::memcpy(out, data, size);
                out += size;
            }
        });
    }

private:
    std::uint8_t m_prefix[kHeaderRoom];
    std::size_t m_prefixSize = 0;
    std::uint8_t m_bodyHeader[kHeaderRoom];
    std::size_t m_bodyHeaderSize = 0;
    std::uint8_t m_before[kFieldsRoom];
    std::size_t m_beforeSize;
    std::string_view m_head;
    std::string_view m_tail;
    std::uint8_t m_after[kFieldsRoom];
    std::size_t m_afterSize;
    std::size_t m_size = 0;
};

// The frame of a user_data of these fields; with `data` null only its layout.
MemberFrame UserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                          std::uint32_t router) {
    using Member = Quintaris::user_data;
    std::uint8_t none[1];
    const FieldWriter before(none);
    std::uint8_t trailer[3 * (1 + 10)];
    FieldWriter after(trailer);
    after.Varint(Member::kBinaryFieldNumber, binary ? 1 : 0);
    if (hasRouter) {
        after.Varint(Member::kHasRouterFieldNumber, 1);
        after.Varint(Member::kRouterFieldNumber, router);
    }
    if (data == nullptr) {
        return MemberFrame(Quintaris::datachannel::kUserDataFieldNumber, before,
                           Member::kDataFieldNumber, size, after);
    }
    return MemberFrame(Quintaris::datachannel::kUserDataFieldNumber, before,
                       Member::kDataFieldNumber, std::string_view(data, size), {}, after);
}

}  // namespace

std::size_t WriteUserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                               std::uint32_t router, std::string& frame) {
    const MemberFrame layout = UserDataFrame(data, size, binary, hasRouter, router);
    layout.WriteTo(frame);
    return layout.BodyOffset();
}

std::size_t UserDataFrameSize(std::size_t size, bool binary, bool hasRouter, std::uint32_t router) {
    return UserDataFrame(nullptr, size, binary, hasRouter, router).Size();
}

std::size_t WriteUserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                               std::uint32_t router, char* frame) {
    const MemberFrame layout = UserDataFrame(data, size, binary, hasRouter, router);
    layout.WriteTo(frame);
    return layout.BodyOffset();
}

std::string AppNotificationHeader(std::uint64_t size, bool binary) {
    using Message = Quintaris::AppDataChannelMessage;
    std::uint8_t body[2 * (1 + 10)];
    FieldWriter message(body);
    // STRING is the default type, left out as the serialiser leaves it out.
    message.Varint(Message::kTypeFieldNumber, binary ? Quintaris::BIN : Quintaris::STRING);
    message.LengthOf(Message::kDataFieldNumber, size);
    std::uint8_t prefix[1 + 10];
    FieldWriter header(prefix);
    header.LengthOf(Quintaris::AppNotification::kAppDcMsgFieldNumber, message.Size() + size);
    std::string bytes(header.Data(), header.Size());
    bytes.append(message.Data(), message.Size());
    return bytes;
}

namespace {

// The varint fields of a user_data_fragment, those before its data and those after it.
struct FragmentFields {
    FragmentFields(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                   std::uint64_t totalSize, bool isLast, bool binary) {
        using Member = Quintaris::user_data_fragment;
        before.Varint(Member::kSidFieldNumber, sid);
        before.Varint(Member::kPidFieldNumber, pid);
        before.Varint(Member::kPacketsFieldNumber, packets);
        before.Varint(Member::kTotalSizeFieldNumber, totalSize);
        after.Varint(Member::kIsLastFieldNumber, isLast ? 1 : 0);
        after.Varint(Member::kBinaryFieldNumber, binary ? 1 : 0);
    }
    FragmentFields(const FragmentFields&) = delete;
    FragmentFields& operator=(const FragmentFields&) = delete;

    std::uint8_t leading[4 * (1 + 10)];
    std::uint8_t trailer[2 * (1 + 10)];
    FieldWriter before{leading};
    FieldWriter after{trailer};
};

constexpr int kFragmentMember = Quintaris::datachannel::kUserDataFragmentFieldNumber;
constexpr int kFragmentData = Quintaris::user_data_fragment::kDataFieldNumber;

}  // namespace

void WriteUserDataFragmentFrame(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view head,
                                std::string_view tail, bool isLast, bool binary,
                                std::string& frame) {
    const FragmentFields fields(sid, pid, packets, totalSize, isLast, binary);
    MemberFrame(kFragmentMember, fields.before, kFragmentData, head, tail, fields.after)
        .WriteTo(frame);
}

std::size_t UserDataFragmentFrameSize(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                      std::uint64_t totalSize, std::size_t dataSize, bool isLast,
                                      bool binary) {
    const FragmentFields fields(sid, pid, packets, totalSize, isLast, binary);
    return MemberFrame(kFragmentMember, fields.before, kFragmentData, dataSize, fields.after)
        .Size();
}

void WriteUserDataFragmentFrame(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view head,
                                std::string_view tail, bool isLast, bool binary, char* frame) {
    const FragmentFields fields(sid, pid, packets, totalSize, isLast, binary);
    MemberFrame(kFragmentMember, fields.before, kFragmentData, head, tail, fields.after)
        .WriteTo(frame);
}

bool ReadDataChannelFrame(const void* data, std::size_t size, Quintaris::datachannel& message) {
    if (size == 0 || size - 1 > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes[0] != kDataChannelFrameType) {
        return false;
    }
    return message.ParseFromArray(bytes + 1, static_cast<int>(size - 1));
}

namespace {

// Parses a link message that is a frame of a datachannel made of the member `field` alone into
// `member`, keeping the buffers `member` already holds; false for any other link message.
bool ReadSoleMemberFrame(const void* data, std::size_t size, int field,
                         google::protobuf::MessageLite& member) {
    if (size < 2 || size - 1 > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint8_t memberTag = static_cast<std::uint8_t>(
        WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    if (bytes[0] != kDataChannelFrameType || bytes[1] != memberTag) {
        return false;
    }
    google::protobuf::io::CodedInputStream input(bytes + 2, static_cast<int>(size - 2));
    std::uint64_t length = 0;
    if (!input.ReadVarint64(&length)) {
        return false;
    }
    // The member must end the frame and its length be written in the shortest form: anything
    // else is left to the full reader.
    const auto offset = static_cast<std::size_t>(input.CurrentPosition()) + 2;
    if (length != size - offset || offset - 2 != CodedOutputStream::VarintSize64(length)) {
        return false;
    }
    // The full reader parses the member one level down inside the datachannel, so groups nested
    // in it have one level less before the runtime's depth limit.
    google::protobuf::io::CodedInputStream memberInput(bytes + offset, static_cast<int>(length));
    memberInput.SetRecursionLimit(
        google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit() - 1);
    // Parsing clears the message first, which keeps its buffers; a zero tag ends it early.
    return member.ParseFromCodedStream(&memberInput) && memberInput.ConsumedEntireMessage();
}

}  // namespace

bool ReadUserDataFrame(const void* data, std::size_t size, Quintaris::user_data& userData) {
    return ReadSoleMemberFrame(data, size, Quintaris::datachannel::kUserDataFieldNumber, userData);
}

bool ReadUserDataFragmentFrame(const void* data, std::size_t size,
                               Quintaris::user_data_fragment& piece) {
    return ReadSoleMemberFrame(data, size, Quintaris::datachannel::kUserDataFragmentFieldNumber,
                               piece);
}

}  // namespace Torvin
