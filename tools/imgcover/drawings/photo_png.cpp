/*
 * Scales a decoded Photo down to fit a window and encodes it as PNG. The factor is the larger
 * ceiling of the photo's size over the window's size, taken on each axis. At factor 1 the RGB goes
 * to encode_png unchanged. Otherwise each band of factor source rows is summed into per-column
 * totals and written as one output row through PngWriter, so only one output row's sums are held
 * at a time.
 */
#include "photo_png.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "png.hpp"

namespace imgcover {

std::string scaled_photo_png(const Photo& p, int64_t wide, int64_t high, int64_t& factor) {
    factor = 1;
    // A photo that fails these checks gives empty bytes, with factor left at 1.
    if (!p.decoded() || p.width <= 0 || p.height <= 0 || p.row_height <= 0 ||
        p.rgb.size() != static_cast<size_t>(p.width * p.height * 3))
        return {};
    wide = std::max<int64_t>(1, wide);
    high = std::max<int64_t>(1, high);
    // For example, 4000 x 3000 pixels in a 1000 x 1000 window gives max(1, 4, 3) = 4, and an
    // output of 1000 x 750.
    factor = std::max<int64_t>({1, (p.width + wide - 1) / wide, (p.height + high - 1) / high});
    if (factor == 1)
        return encode_png(static_cast<int32_t>(p.width), static_cast<int32_t>(p.height),
                          p.rgb.data(), Compression::fastest);
    const int64_t w = (p.width + factor - 1) / factor;
    const int64_t h = (p.height + factor - 1) / factor;
    // A pixel did not decode when it has the not-received colour in a row that did not decode
    // (every pixel of a row that decoded is the picture's own, whatever its colour).
    const auto not_received = [&](int64_t y, const uint8_t* q) {
        const size_t row = static_cast<size_t>(y / p.row_height);
        // Rows past the end of row_ok count as not decoded.
        return (row >= p.row_ok.size() || p.row_ok[row] == 0) &&
               std::memcmp(q, kNotReceivedRgb, 3) == 0;
    };
    PngWriter png(static_cast<int32_t>(w), static_cast<int32_t>(h), Compression::fastest);
    std::vector<uint64_t> sum(static_cast<size_t>(w * 3));
    std::vector<uint64_t> count(static_cast<size_t>(w));
    std::vector<uint8_t> hole(static_cast<size_t>(w));
    std::vector<uint8_t> out(static_cast<size_t>(w * 3));
    for (int64_t y = 0; y < h; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(count.begin(), count.end(), 0);
        std::fill(hole.begin(), hole.end(), 0);
        for (int64_t sy = y * factor; sy < std::min(p.height, (y + 1) * factor); ++sy) {
            const uint8_t* q = p.rgb.data() + sy * p.width * 3;
            for (int64_t sx = 0; sx < p.width; ++sx, q += 3) {
                const size_t x = static_cast<size_t>(sx / factor);
                if (not_received(sy, q)) {
                    // One not-received source pixel makes the whole output pixel not-received, so
                    // holes survive at any factor. Such a pixel is left out of the sums.
                    hole[x] = 1;
                    continue;
                }
                sum[x * 3] += q[0];
                sum[x * 3 + 1] += q[1];
                sum[x * 3 + 2] += q[2];
                ++count[x];
            }
        }
        for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
            for (size_t c = 0; c < 3; ++c)
                out[x * 3 + c] = hole[x] != 0 || count[x] == 0
                                     ? kNotReceivedRgb[c]
                                     : static_cast<uint8_t>(sum[x * 3 + c] / count[x]);
        }
        png.row(out.data());
    }
    return png.finish();
}

} // namespace imgcover
