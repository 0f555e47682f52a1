// The size limit every picture imgcover draws or decodes passes before anything is allocated.
#pragma once

#include <cstdint>

namespace imgcover {

// Largest picture drawn or decoded, in pixels, and the most pixels along either side: a larger
// one is refused before anything is allocated.
inline constexpr int64_t kMaxPicturePixels = 80'000'000;
inline constexpr int64_t kMaxPictureSide = int64_t{1} << 24;

} // namespace imgcover
