// Counts this program's heap allocations through operator new, which is why it is a program of
// its own: a steady stream of fragmented payloads, read the way the client reads them, must make
// the reassembler allocate nothing once the first payloads have left their memory behind.

#include "DataChannelFragmentReassembler.h"

#include "AppInputSchema.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// GCC takes a replaced operator delete freeing what the replaced operator new took from malloc
// for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

// `payload` cut into `pieces` pieces, the last one shorter.
std::vector<std::string> Cut(const std::string& payload, std::size_t pieces) {
    const std::size_t size = (payload.size() + pieces - 1) / pieces;
    std::vector<std::string> cut;
    for (std::size_t at = 0; at < payload.size(); at += size) {
        cut.push_back(payload.substr(at, size));
    }
    return cut;
}

TEST(ReassemblerAllocationTest, ASteadyStreamOfPayloadsAllocatesNothing) {
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(std::string(5000, 'e'));
    const struct Case {
        const char* name;
        std::string joined;
        std::string payload;
    } kCases[] = {
        {"unwrapped", input.SerializeAsString(), input.client_dc_msg().data()},
        {"raw", std::string(1, '\0') + std::string(4999, 'r'), ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> pieces = Cut(c.joined, 4);
        const auto packets = static_cast<std::uint32_t>(pieces.size());
        DataChannelFragmentReassembler reassembler;
        std::string payload;  // kept across payloads, as the delivery queue keeps its slots
        std::size_t allocations = 0;
        for (std::uint32_t sid = 1; sid <= 20; ++sid) {
            const std::size_t before = g_allocations.load();
            bool completed = false;
            bool binary = false;
            // In the server's order, but the second piece last.
            for (const std::uint32_t pid : {0u, 2u, 3u, 1u}) {
                std::string buffer = reassembler.TakePieceBuffer();
                buffer.assign(pieces[pid]);  // as the piece's message is parsed into it
                completed =
                    reassembler.FeedCommon(sid, pid, packets, c.joined.size(), std::move(buffer),
                                           pid + 1 == packets, false, payload, binary);
            }
            // The first two payloads leave the memory the ones after them reuse.
            if (sid > 2) {
                allocations += g_allocations.load() - before;
            }
            ASSERT_TRUE(completed) << "sid " << sid;
            EXPECT_EQ(payload, c.payload.empty() ? c.joined : c.payload) << "sid " << sid;
        }
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
