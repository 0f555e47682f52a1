// The ledger of placed values: what the frames placed on every byte of an image, in the order
// the rebuild places them, so that each byte's value can be decided from the evidence (the value
// the most capture files gave) without keeping the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace imgcover {

// Where a byte stands by the evidence placed on it.
enum class Standing : uint8_t {
    none,      // nothing placed on it
    confirmed, // its decided value came from two sources or more, and no other value from as many
    one_copy,  // one source gave its only value
    unsettled, // two values or more share the most sources
};

// Placements come source by source: a source (one listing of a capture) places all its frames
// before the next source places any. The image the placements go to holds each byte's current
// value: the last value placed on it, as the rebuild keeps it. Per byte the ledger keeps the
// values placed (kValuesKept at most), each with how many sources that are copies placed it; the
// decided value is the one most sources placed, the most recently placed of those on a tie.
class Ledger {
  public:
    // Values kept per byte. A further value takes the place of the kept one fewest sources
    // placed (the least recently placed of those): what that value had is no longer counted, and
    // the byte stays contested.
    static constexpr int kValuesKept = 4;

    // Forgets every placement: `size` bytes, none placed.
    void reset(int64_t size);

    // Places values[0 .. last - first] on bytes first to last of `image`, recording them.
    // `again`: the source placing them placed these bytes before (its frame's slot came again);
    // otherwise none of them was placed by this source yet. `copy`: the source is a copy of its
    // own; false for one that gives again what an earlier source gave (the same file read again),
    // whose values count only where nothing placed them.
    void place(uint8_t* image, int64_t first, int64_t last, const uint8_t* values, bool again,
               bool copy);

    // Forgets every value placed on byte `o`, as if none had been.
    void forget(int64_t o);
    // Forgets every value placed on byte `o` but its current one, which the current source
    // placed: as if only that source had placed it.
    void keep_last(int64_t o);

    // Some frame placed a value on byte `o`.
    bool placed(int64_t o) const { return (bits_[static_cast<std::size_t>(o)] & kPlaced) != 0; }
    // Frames placed different values on byte `o`.
    bool contested(int64_t o) const {
        return (bits_[static_cast<std::size_t>(o)] & kContested) != 0;
    }
    // Where byte `o` stands by the evidence.
    Standing standing(int64_t o) const;
    // The value the evidence decides for byte `o` of `image` (the image placements went to):
    // the one most sources placed, the most recently placed on a tie; `image[o]` when nothing
    // contests it.
    uint8_t decided(int64_t o, const uint8_t* image) const;
    // The values kept for byte `o` of `image`, most recently placed first, with how many sources
    // placed each: how many there are (0 when nothing was placed).
    int values_of(int64_t o, const uint8_t* image, uint8_t* values, uint8_t* sources) const;
    // Some byte from first to last is contested.
    bool any_contested(int64_t first, int64_t last) const;
    // Bytes the ledger covers.
    int64_t size() const { return static_cast<int64_t>(bits_.size()); }

  private:
    static constexpr uint8_t kPlaced = 1;    // some frame placed a value on it
    static constexpr uint8_t kTouched = 2;   // uncontested: the current source placed its value
    static constexpr uint8_t kContested = 4; // frames placed different values: see `values_`

    // A value placed on a contested byte.
    struct Kept {
        uint8_t value;
        uint8_t sources; // sources that placed it (at most 255 counted)
        bool touched;    // the current source placed it
    };
    // The values placed on a contested byte, most recently placed first.
    struct Values {
        Kept kept[kValuesKept];
        uint8_t n;
    };

    // Records that the current source put `v` on byte `o`, whose current value is `now`.
    void place_byte(int64_t o, uint8_t& now, uint8_t v, bool again, bool copy);

    std::vector<uint8_t> bits_;    // per byte: the bits above
    std::vector<uint8_t> sources_; // per uncontested byte: sources that placed its value
    std::unordered_map<int64_t, Values> values_; // per contested byte
};

} // namespace imgcover
