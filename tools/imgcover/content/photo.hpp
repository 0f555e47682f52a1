// The photo: the image read as the picture file it is (JPEG, PNG, PPM or PGM, known by its
// signature at offset 0), decoded from the bytes received so far. A hole never derails what
// follows it: every part of the picture whose bytes all arrived is decoded exactly as a decoder
// of the whole file decodes it, and every other part is drawn in one flat colour, never garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis.hpp"

namespace imgcover {

enum class PhotoFormat { none, jpeg, png, ppm, pgm };

// The flat colour of every pixel that did not decode: magenta.
inline constexpr uint8_t kNotReceivedRgb[3] = {255, 0, 255};

// Byte spans listed as spoiling the most rows, at most.
inline constexpr size_t kSpoilingSpans = 10;

// Records of the rows the holes spoil that a photo keeps, at most: beyond it, neighbouring
// records are merged (their bytes and rows joined), so that memory stays bounded however
// scattered the holes are.
inline constexpr size_t kHoleRecords = size_t{1} << 16;

// A run of unknown bytes and the rows it keeps from decoding.
struct Spoiling {
    int64_t first = 0, last = 0; // its bytes, inclusive
    int64_t rows = 0;            // rows that do not decode because of it
    int64_t first_row = 0;       // the first of them
};

struct Photo {
    PhotoFormat format = PhotoFormat::none;
    std::string detail;            // "baseline, 4:2:0, restart markers", "interlaced", ...
    int64_t width = 0, height = 0; // pixels; 0 when the header did not arrive
    // What is counted: a JPEG in rows of blocks (the rows its blocks are coded in: 8 or 16
    // pixels), the others in rows of pixels.
    int64_t row_height = 1; // pixels a counted row
    int64_t rows = 0;       // counted rows in the picture
    int64_t rows_decodable = 0;
    // Why nothing decodes: the header did not arrive, the picture is beyond the size limit,
    // the library refused it, the build has no decoder; empty when it decoded.
    std::string problem;
    int64_t first_hole = -1;        // the first unknown byte of the file; -1: none
    int64_t first_hole_row = -1;    // the first row it spoils; -1: none
    std::vector<Spoiling> spoiling; // the spans that spoil the most rows, most first
    // Every hole that spoils a row, in the file's order, as the rows [row_lo, row_hi) it keeps
    // from decoding (neighbouring holes with the same rows joined; at most kHoleRecords).
    struct HoleRows {
        int64_t first = 0, last = 0;    // bytes, inclusive
        int64_t row_lo = 0, row_hi = 0; // counted rows
    };
    std::vector<HoleRows> hole_rows;
    // The decoded picture, width x height RGB pixels (empty when it did not decode), and per
    // counted row whether every pixel of it decoded.
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> row_ok;

    // Whether it decoded (its pixels may have been dropped since: see without_pixels).
    bool decoded() const { return !row_ok.empty(); }
};

// The name of a format: "JPEG", "PNG", "PPM", "PGM" ("none" for none).
const char* format_name(PhotoFormat f);

// The format a file's first bytes say it is; none when they are no picture file's signature
// (or did not arrive: every byte of the signature must be known).
PhotoFormat sniff_photo(const uint8_t* bytes, const uint8_t* known, size_t size);

// Decodes the picture file in `bytes` (`size` of them), of which byte i is known when
// known[i] is not 0 (the others are holes, whatever their value). Never throws but
// std::bad_alloc; never reads past `size`; memory stays within the picture size limit.
Photo decode_photo(const uint8_t* bytes, const uint8_t* known, size_t size);

// The photo of the image as rebuilt so far: its covered, settled bytes are known.
Photo photo_of(const Analysis& a);

// The report's line, without its line end: "photo: JPEG 640x480, 27 of 30 rows of blocks
// decode (90%); the first hole, at byte 30,000, spoils row 12".
std::string photo_line(const Photo& p);

// The watch's short form: "photo JPEG 27 of 30 rows (90%)", "photo PNG not decoded", or empty
// when the image is no picture file.
std::string photo_share(const Photo& p);

// Per span of bytes in `units` (disjoint, in any order): the counted rows of the photo that do
// not decode now and that a hole with a byte in that span keeps from decoding. All 0 when the
// photo did not decode.
std::vector<int64_t> rows_spoiled(const Photo& p, const std::vector<Span>& units);

// Per span of bytes in `units` (disjoint, in any order): the counted rows of the photo that do
// not decode now and that only holes lying wholly within that span keep from decoding, so
// that they decode once its bytes arrive (as far as the decode can tell: where the decode
// stops at a hole for good, in a PNG or a JPEG scan without restart markers, the rows after
// it are counted for that hole alone). All 0 when the photo did not decode.
std::vector<int64_t> rows_unblocked(const Photo& p, const std::vector<Span>& units);

// The photo's figures without its pixels, to keep while a watch goes on.
Photo without_pixels(Photo p);

} // namespace imgcover
