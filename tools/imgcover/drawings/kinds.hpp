// What each byte of the image is, as the map and the picture show it: the one rule both draw
// from, so that they never tell a byte two ways.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis.hpp"
#include "look.hpp"

namespace imgcover {

// What a byte is, worst first: a square or pixel of several bytes shows the worst of them.
enum class ByteKind : uint8_t {
    missing,   // not received, and the pass will not bring it
    pending,   // not received yet: the pass may still bring it
    unsettled, // captures disagree
    stale,     // from before a change of the memory
    one_copy,  // received once, and a second copy is asked for (--confirm)
    repeat,    // received only by a repeat or resend
    first_try, // received the first time
};

// The kind of every byte of the image (imagesize of them). Without `look`, nothing is pending.
std::vector<ByteKind> byte_kinds(const Analysis& a, const Look* look);

// Whether a kind is drawn as a mark as well, larger than its own square or pixel, so that it
// stays in sight however small its span and however the drawing is scaled down.
inline bool marked_kind(ByteKind k) {
    return k == ByteKind::missing || k == ByteKind::unsettled || k == ByteKind::stale ||
           k == ByteKind::one_copy;
}

} // namespace imgcover
