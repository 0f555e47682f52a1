// The photo as a PNG for a window: the decoded picture scaled down by a whole factor, with what
// did not decode kept in the not-received colour at every scale.
#pragma once

#include <cstdint>
#include <string>

#include "photo.hpp"

namespace imgcover {

// The photo scaled down by the least whole factor (into `factor`) that makes it fit `wide` x
// `high` pixels, as PNG bytes through the one PNG writer: each pixel the average of the pixels it
// stands for, or the not-received colour when any of them did not decode. At factor 1 these are
// the bytes --photo writes. Empty when the photo has no pixels. Throws only std::bad_alloc.
std::string scaled_photo_png(const Photo& p, int64_t wide, int64_t high, int64_t& factor);

} // namespace imgcover
