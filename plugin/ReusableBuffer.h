#pragma once
// Byte buffers that a thread fills again and again (a frame being built, a message being handed
// on) keep their memory between uses, so that each use does not fault in fresh pages; a buffer
// that grew past the bound gives its memory back, so that one large payload is not held for
// good.

#include <cstddef>
#include <string>

namespace Torvin {

// The largest capacity a reused buffer keeps between uses.
inline constexpr std::size_t kMaxKeptBufferBytes = 4u * 1024u * 1024u;

// Called once a buffer's contents are no longer needed.
inline void ReleaseIfLarge(std::string& buffer) {
    if (buffer.capacity() > kMaxKeptBufferBytes) {
        std::string().swap(buffer);
    }
}

}  // namespace Torvin
