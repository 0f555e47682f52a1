// PPM (P6) and PGM (P5): a header in text, then the samples raw, so every pixel whose bytes
// arrived is known wherever the holes are.
#include <cstring>

#include "decoders.hpp"

namespace imgcover::photo {

namespace {

// Reads the header's numbers: width, height and maxval, each after white space and comments.
// Returns the offset of the first sample, or -1 (with the problem said) when the header is not
// all known or not sound.
int64_t read_header(const uint8_t* bytes, size_t size, const Holes& holes, Photo& p,
                    int64_t (&values)[3]) {
    int64_t at = 2;
    const int64_t end = static_cast<int64_t>(size);
    for (int64_t& value : values) {
        // White space and comments: a comment runs to the end of its line.
        for (;;) {
            if (at >= end || !holes.known(at, at + 1)) {
                p.problem = at >= end ? "the header ends early" : "the header did not arrive";
                return -1;
            }
            if (bytes[at] == '#') {
                while (at < end && holes.known(at, at + 1) && bytes[at] != '\n')
                    ++at;
                continue;
            }
            if (std::strchr(" \t\r\n\v\f", bytes[at]) == nullptr || bytes[at] == 0)
                break;
            ++at;
        }
        value = 0;
        int64_t digits = 0;
        while (at < end && holes.known(at, at + 1) && bytes[at] >= '0' && bytes[at] <= '9') {
            if (++digits > 9) {
                p.problem = "a number of its header is too long";
                return -1;
            }
            value = value * 10 + (bytes[at] - '0');
            ++at;
        }
        if (digits == 0) {
            p.problem = at < end && !holes.known(at, at + 1) ? "the header did not arrive"
                                                             : "its header is not sound";
            return -1;
        }
    }
    // One white space character, then the samples.
    if (at >= end || !holes.known(at, at + 1)) {
        p.problem = "the header did not arrive";
        return -1;
    }
    if (std::strchr(" \t\r\n\v\f", bytes[at]) == nullptr || bytes[at] == 0) {
        p.problem = "its header is not sound";
        return -1;
    }
    return at + 1;
}

} // namespace

void decode_pnm(const uint8_t* bytes, size_t size, Holes& holes, Photo& p) {
    int64_t values[3] = {};
    const int64_t start = read_header(bytes, size, holes, p, values);
    if (start < 0)
        return;
    const int64_t width = values[0], height = values[1], maxval = values[2];
    if (width == 0 || height == 0 || maxval == 0 || maxval > 65535) {
        p.problem = "its header is not sound";
        return;
    }
    p.width = width;
    p.height = height;
    p.detail = maxval > 255 ? "16 bits a sample" : "8 bits a sample";
    if (!within_limit(p, width, height))
        return;
    const int64_t channels = p.format == PhotoFormat::ppm ? 3 : 1;
    const int64_t sample = maxval > 255 ? 2 : 1;
    const int64_t pixel_bytes = channels * sample;
    p.rows = height;
    p.row_height = 1;
    p.rgb.assign(static_cast<size_t>(width * height * 3), 0);
    p.row_ok.assign(static_cast<size_t>(height), 1);
    const int64_t end = static_cast<int64_t>(size);
    for (int64_t y = 0; y < height; ++y) {
        const int64_t row = start + y * width * pixel_bytes;
        uint8_t* out = p.rgb.data() + y * width * 3;
        // The row's first unknown byte, or its end: every pixel before it is read as is.
        int64_t x = 0;
        while (x < width) {
            const int64_t at = row + x * pixel_bytes;
            const int64_t stop = std::min(holes.next_unknown(at), end);
            const int64_t good = stop > at ? std::min((stop - at) / pixel_bytes, width - x) : 0;
            for (int64_t i = 0; i < good; ++i, ++x) {
                const uint8_t* q = bytes + row + x * pixel_bytes;
                uint8_t v[3];
                for (int64_t c = 0; c < channels; ++c) {
                    const int64_t s = sample == 2 ? (q[2 * c] << 8) | q[2 * c + 1] : q[c];
                    v[c] = static_cast<uint8_t>((s * 255 + maxval / 2) / maxval);
                }
                uint8_t* o = out + x * 3;
                o[0] = v[0];
                o[1] = channels == 3 ? v[1] : v[0];
                o[2] = channels == 3 ? v[2] : v[0];
            }
            if (x == width)
                break;
            // The pixel at x has a byte missing (or lies past the end of the file): it and
            // every pixel up to the next known whole pixel are not received.
            const int64_t hole_at = row + x * pixel_bytes;
            int64_t resume = stop >= end ? width : (holes.next_known(stop) - row) / pixel_bytes;
            if (resume * pixel_bytes + row < holes.next_known(stop))
                ++resume;
            resume = std::min(std::max(resume, x + 1), width);
            paint_not_received(p, x, resume, y, y + 1);
            holes.spoil(hole_at, std::min(row + resume * pixel_bytes, end) - 1, y, y + 1);
            p.row_ok[static_cast<size_t>(y)] = 0;
            x = resume;
        }
    }
}

} // namespace imgcover::photo
