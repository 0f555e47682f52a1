// PNG through libpng's progressive reader: the bytes before the first hole are fed to it, and a
// row is decoded once every pass it needs has come (one pass when not interlaced). A zlib
// stream cannot be entered past a hole, so nothing after the first hole decodes.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "decoders.hpp"
#include "picture_limits.hpp"

#ifdef IMGCOVER_HAVE_PNG
#include <png.h>
#endif

namespace imgcover::photo {

namespace {

uint32_t be32(const uint8_t* q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
}

// Ancillary chunks (text, profiles) libpng holds at most, decompressed: a bomb in one is
// refused, not inflated.
[[maybe_unused]] constexpr size_t kChunkBytes = size_t{8} << 20;

#ifdef IMGCOVER_HAVE_PNG

// Everything the library's callbacks touch: plain data, so that a longjmp out of the library
// skips no destructor.
struct PngJob {
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint8_t* rgb = nullptr;       // width x height x 3, allocated before
    uint8_t* delivered = nullptr; // per row: 1 + the last pass that brought it; 0: none
    uint32_t width = 0, height = 0;
    bool ready = false; // the transforms are set and the rows are RGB
    char message[160] = {};
};

void on_error(png_structp png, png_const_charp message) {
    PngJob* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_info(png_structp png, png_infop info) {
    PngJob* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_image_width(png, info) != job->width ||
        png_get_image_height(png, info) != job->height ||
        png_get_rowbytes(png, info) != size_t{job->width} * 3)
        png_error(png, "unexpected row layout");
    job->ready = true;
}

void on_row(png_structp png, png_bytep row, png_uint_32 y, int pass) {
    PngJob* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
    if (row == nullptr || !job->ready || y >= job->height)
        return;
    png_progressive_combine_row(png, job->rgb + size_t{y} * job->width * 3, row);
    job->delivered[y] = static_cast<uint8_t>(std::max<int>(job->delivered[y], pass + 1));
}

// Hands `n` bytes to the reader, a piece at a time.
void feed_pieces(PngJob* job, const uint8_t* data, size_t n) {
    while (n > 0) {
        const size_t piece = std::min<size_t>(n, size_t{1} << 20);
        png_process_data(job->png, job->info, const_cast<uint8_t*>(data), piece);
        data += piece;
        n -= piece;
    }
}

// Feeds `n` bytes to the reader; false, with the message kept, when libpng refused them. No
// object with a destructor lives here or below: the library's errors jump back to this frame.
bool feed(PngJob* job, const uint8_t* data, size_t n) {
    if (setjmp(png_jmpbuf(job->png)))
        return false;
    feed_pieces(job, data, n);
    return true;
}

#endif

// 1 + the last pass of Adam7 that brings pixels to row `y` of a picture `width` wide (1 when
// not interlaced): passes come in order, so once it brought the row every pass did. (Earlier
// passes hand on rows they only fill in roughly, for a display.)
[[maybe_unused]] uint8_t last_pass_of_row(uint32_t y, uint32_t width, bool interlaced) {
    if (!interlaced)
        return 1;
    static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1},
                          dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint8_t last = 0;
    for (uint8_t i = 0; i < 7; ++i) {
        if (width > x0[i] && y % dy[i] == y0[i])
            last = static_cast<uint8_t>(i + 1);
    }
    return last;
}

} // namespace

void decode_png(const uint8_t* bytes, size_t size, Holes& holes, Photo& p) {
    // The signature, then IHDR: its length, type and 13 bytes of data.
    if (size < 8 + 8 + 13 || !holes.known(8, 8 + 8 + 13)) {
        p.problem = size < 29 ? "the header ends early" : "the header did not arrive";
        return;
    }
    if (be32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0) {
        p.problem = "its header is not sound";
        return;
    }
    const uint32_t width = be32(bytes + 16), height = be32(bytes + 20);
    const bool interlaced = bytes[28] == 1;
    p.detail = interlaced ? "interlaced" : "not interlaced";
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        p.problem = "its header is not sound";
        return;
    }
    p.width = width;
    p.height = height;
    if (!within_limit(p, width, height))
        return;
#ifndef IMGCOVER_HAVE_PNG
    (void)bytes;
    p.problem = "this build has no PNG decoder";
    return;
#else
    p.rows = height;
    p.row_height = 1;
    std::vector<uint8_t> rgb(size_t{width} * height * 3, 0);
    std::vector<uint8_t> delivered(height, 0);
    PngJob job;
    job.rgb = rgb.data();
    job.delivered = delivered.data();
    job.width = width;
    job.height = height;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    if (job.png == nullptr || (job.info = png_create_info_struct(job.png)) == nullptr) {
        png_destroy_read_struct(&job.png, nullptr, nullptr);
        p.problem = "libpng could not start";
        return;
    }
    png_set_user_limits(job.png, static_cast<uint32_t>(kMaxPictureSide),
                        static_cast<uint32_t>(kMaxPictureSide));
    png_set_chunk_malloc_max(job.png, kChunkBytes);
    png_set_progressive_read_fn(job.png, &job, on_info, on_row, nullptr);
    const int64_t first_hole = holes.next_unknown(0);
    const bool fed = feed(&job, bytes, static_cast<size_t>(first_hole));
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    if (!job.ready) {
        p.problem = fed ? "the picture data did not arrive"
                        : std::string("libpng refused it: ") + job.message;
        return;
    }
    p.rgb = std::move(rgb);
    p.row_ok.assign(height, 0);
    int64_t first_bad = -1;
    for (uint32_t y = 0; y < height; ++y) {
        p.row_ok[y] = delivered[y] == last_pass_of_row(y, width, interlaced) ? 1 : 0;
        if (!p.row_ok[y]) {
            if (first_bad < 0)
                first_bad = y;
            paint_not_received(p, 0, width, y, y + 1);
        }
    }
    if (first_bad >= 0 && first_hole < holes.size())
        holes.spoil(first_hole, first_hole, first_bad, height);
#endif
}

} // namespace imgcover::photo
