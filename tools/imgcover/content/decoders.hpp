// What the photo's decoders share: the holes of the file, and the rows each hole spoils.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "photo.hpp"

namespace imgcover::photo {

// The runs of unknown bytes of a file, ascending, each with the rows it spoils so far.
class Holes {
  public:
    // The runs of bytes with known[i] == 0 among the first `size`.
    Holes(const uint8_t* known, size_t size);

    struct Run {
        int64_t first, last;              // inclusive
        int64_t row_lo = -1, row_hi = -1; // rows it spoils: [row_lo, row_hi); -1: none
    };
    std::vector<Run> runs;

    // The first unknown byte at or after `at`; `size` when none.
    int64_t next_unknown(int64_t at) const;
    // The first known byte at or after `at`; `size` when none.
    int64_t next_known(int64_t at) const;
    // True when bytes [from, to) are all known.
    bool known(int64_t from, int64_t to) const { return next_unknown(from) >= to; }
    // Records that the holes among bytes [from, to] spoil rows [row_lo, row_hi).
    void spoil(int64_t from, int64_t to, int64_t row_lo, int64_t row_hi);
    int64_t size() const { return size_; }

  private:
    int64_t size_;
    // The index of the first run that ends at or after `at`.
    size_t run_at(int64_t at) const;
};

// Each decoder fills the photo's format, size, rows, pixels and per-row verdicts, or says its
// problem; it records in `holes` which rows each hole spoils.
void decode_jpeg(const uint8_t* bytes, size_t size, Holes& holes, Photo& p);
void decode_png(const uint8_t* bytes, size_t size, Holes& holes, Photo& p);
void decode_pnm(const uint8_t* bytes, size_t size, Holes& holes, Photo& p);

// The size check every decoder makes before it allocates: false, with the photo's problem
// said, when `width` x `height` is beyond the picture size limit.
bool within_limit(Photo& p, int64_t width, int64_t height);

// Paints pixel rows [y0, y1) x columns [x0, x1) of the photo in the not-received colour.
void paint_not_received(Photo& p, int64_t x0, int64_t x1, int64_t y0, int64_t y1);

} // namespace imgcover::photo
