/*
 * Turns the coverage flags of an Analysis into one ByteKind per image byte, the one rule that both
 * the map and the picture read. Each byte first gets a kind from its own flags. Stale spans and,
 * with confirm, single-copy spans may then make it worse. Last, with a Look, missing bytes inside
 * pending spans become pending.
 */
#include "kinds.hpp"

#include <algorithm>

namespace imgcover {

namespace {

// Sets `kind` on the bytes of `spans` within [0, size) whose kind is later (milder) than it.
void paint(std::vector<ByteKind>& kinds, const std::vector<Span>& spans, ByteKind kind) {
    const int64_t size = static_cast<int64_t>(kinds.size());
    for (const Span& s : spans) {
        for (int64_t o = std::max<int64_t>(0, s.first); o <= s.last && o < size; ++o) {
            ByteKind& k = kinds[static_cast<size_t>(o)];
            // The enum runs worst first, so this only ever worsens a byte. A missing or unsettled
            // byte keeps its kind under a stale span, and where spans overlap the worst kind wins.
            if (k > kind)
                k = kind;
        }
    }
}

} // namespace

std::vector<ByteKind> byte_kinds(const Analysis& a, const Look* look) {
    // The vector holds the smaller of imagesize and the coverage length, never fewer than zero,
    // and every span is clipped to it.
    const int64_t size = std::min<int64_t>(a.head.imagesize, a.coverage.size());
    std::vector<ByteKind> kinds(static_cast<size_t>(std::max<int64_t>(0, size)));
    for (int64_t o = 0; o < size; ++o) {
        const uint8_t c = a.coverage[static_cast<size_t>(o)];
        kinds[static_cast<size_t>(o)] = (c & kCovered) == 0     ? ByteKind::missing
                                        : (c & kUnsettled) != 0 ? ByteKind::unsettled
                                        : (c & kFirstTry) == 0  ? ByteKind::repeat
                                                                : ByteKind::first_try;
    }
    paint(kinds, a.stale, ByteKind::stale);
    if (a.confirm)
        paint(kinds, a.single_copy, ByteKind::one_copy);
    // Uncovered bytes the pass may still bring are pending, not missing.
    if (look != nullptr) {
        for (const Span& s : look->pending) {
            for (int64_t o = std::max<int64_t>(0, s.first); o <= s.last && o < size; ++o) {
                ByteKind& k = kinds[static_cast<size_t>(o)];
                if (k == ByteKind::missing)
                    k = ByteKind::pending;
            }
        }
    }
    return kinds;
}

} // namespace imgcover
