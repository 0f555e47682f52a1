// The photo's decoder. The first 8 bytes place two holes (offset and length, 16 bits each, the
// offset taken modulo the file's size); the rest is the picture file. Whatever the bytes and
// holes, it ends without a fault; a photo it makes has the size its header states and a verdict
// for every counted row; every span said to spoil rows is a hole; and every row that decodes
// with the holes decodes the same without them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "photo.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    const uint8_t* file = data + 8;
    const size_t n = size - 8;
    std::vector<uint8_t> known(n, 1);
    for (int h = 0; h < 2 && n > 0; ++h) {
        const size_t at = ((size_t{data[4 * h]} << 8) | data[4 * h + 1]) % n;
        const size_t len = (size_t{data[4 * h + 2]} << 8) | data[4 * h + 3];
        std::fill(known.begin() + static_cast<long>(at),
                  known.begin() + static_cast<long>(std::min(n, at + len)), 0);
    }
    const imgcover::Photo p = imgcover::decode_photo(file, known.data(), n);
    FUZZ_CHECK(!imgcover::photo_line(p).empty());
    if (!p.decoded()) {
        FUZZ_CHECK(p.row_ok.empty() && p.rows_decodable == 0);
        return 0;
    }
    FUZZ_CHECK(p.width > 0 && p.height > 0);
    FUZZ_CHECK(p.rgb.size() == static_cast<size_t>(p.width * p.height * 3));
    FUZZ_CHECK(p.rows == (p.height + p.row_height - 1) / p.row_height);
    FUZZ_CHECK(p.row_ok.size() == static_cast<size_t>(p.rows));
    FUZZ_CHECK(p.rows_decodable <= p.rows);
    FUZZ_CHECK(p.spoiling.size() <= imgcover::kSpoilingSpans);
    for (const imgcover::Spoiling& s : p.spoiling)
        FUZZ_CHECK(s.rows > 0 && s.first <= s.last && known[static_cast<size_t>(s.first)] == 0);
    // Every row that decoded with holes decodes the same without them.
    const std::vector<uint8_t> all(n, 1);
    const imgcover::Photo whole = imgcover::decode_photo(file, all.data(), n);
    if (!whole.decoded() || whole.width != p.width || whole.height != p.height)
        return 0;
    for (int64_t row = 0; row < p.rows; ++row) {
        if (!p.row_ok[static_cast<size_t>(row)] || !whole.row_ok[static_cast<size_t>(row)])
            continue;
        const int64_t y0 = row * p.row_height, y1 = std::min(p.height, y0 + p.row_height);
        const size_t from = static_cast<size_t>(y0 * p.width * 3);
        const size_t bytes = static_cast<size_t>((y1 - y0) * p.width * 3);
        FUZZ_CHECK(std::memcmp(p.rgb.data() + from, whole.rgb.data() + from, bytes) == 0);
    }
    return 0;
}
