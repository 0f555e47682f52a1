// imgcover's photo: the image decoded as the picture file it is, from the bytes received.
// JPEG files are made by cjpeg and read back by djpeg -nosmooth (the reference decode, with
// the same settings as the photo's); every part whose bytes arrived must equal it pixel for
// pixel, every other part be the flat not-received colour, never anything else.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo.hpp"
#include "png_check.hpp"
#include "report.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using e2e::kFramesim;
using e2e::kImgcover;
using e2e::Ran;
using e2e::read_file;
using e2e::sh;
using e2e::Workdir;
using imgcover::Photo;
using imgcover::PhotoFormat;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A picture with gradients, edges and noise, so that its compressed bytes vary along it.
std::string test_ppm(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int n = static_cast<int>(rng() % 40);
            s += static_cast<char>((x * 255 / w + n) & 255);
            s += static_cast<char>((y * 255 / h + (x / 37) * 20) & 255);
            s += static_cast<char>(((x + y) * 2 + n) & 255);
        }
    }
    return s;
}

// An RGB picture read from a PPM that djpeg wrote.
struct Rgb {
    int64_t w = 0, h = 0;
    std::string px;
};

Rgb read_ppm(const std::string& s) {
    Rgb r;
    int maxval = 0, used = 0;
    if (std::sscanf(s.c_str(), "P6 %lld %lld %d%n", reinterpret_cast<long long*>(&r.w),
                    reinterpret_cast<long long*>(&r.h), &maxval, &used) != 3)
        return r;
    r.px = s.substr(static_cast<size_t>(used) + 1);
    return r;
}

// Runs a shell command in a fresh folder holding `input` as in.ppm or in.jpg; returns out.
std::string tool(const std::string& command, const std::string& input_name,
                 const std::string& input) {
    Workdir w;
    w.write(input_name, input);
    const Ran r = sh(w.path(), command + " > out");
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return read_file(w.path() + "/out");
}

std::string cjpeg(const std::string& args, const std::string& ppm) {
    return tool("cjpeg " + args + " in.ppm", "in.ppm", ppm);
}

Rgb reference(const std::string& jpeg) {
    return read_ppm(tool("djpeg -nosmooth -rgb -pnm in.jpg", "in.jpg", jpeg));
}

// A mask with the given spans (first, length) unknown.
Bytes mask(size_t size, const std::vector<std::array<size_t, 2>>& holes) {
    Bytes known(size, 1);
    for (const auto& [first, n] : holes)
        std::fill(known.begin() + static_cast<long>(std::min(first, size)),
                  known.begin() + static_cast<long>(std::min(first + n, size)), 0);
    return known;
}

Photo decode(const std::string& file, const Bytes& known) {
    const Bytes b = bytes_of(file);
    return imgcover::decode_photo(b.data(), known.data(), b.size());
}

const std::string kMagenta(reinterpret_cast<const char*>(imgcover::kNotReceivedRgb), 3);

// Every counted row of the photo either decoded (every pixel equal to the reference) or not
// (every pixel the not-received colour, however much of the row a hole spoiled: checked per
// cell of `cell` pixels); returns the rows that decoded.
std::vector<bool> check_rows(const Photo& p, const Rgb& ref, int64_t cell) {
    std::vector<bool> ok;
    EXPECT_EQ(p.width, ref.w);
    EXPECT_EQ(p.height, ref.h);
    EXPECT_EQ(p.rgb.size(), ref.px.size());
    if (p.rgb.size() != ref.px.size())
        return ok;
    const std::string got(p.rgb.begin(), p.rgb.end());
    for (int64_t row = 0; row < p.rows; ++row) {
        const bool row_ok = p.row_ok[static_cast<size_t>(row)] != 0;
        ok.push_back(row_ok);
        for (int64_t cx = 0; cx < p.width; cx += cell) {
            bool same = true, flat = true;
            for (int64_t y = row * p.row_height; y < std::min(p.height, (row + 1) * p.row_height);
                 ++y) {
                for (int64_t x = cx; x < std::min(p.width, cx + cell); ++x) {
                    const size_t at = static_cast<size_t>((y * p.width + x) * 3);
                    same = same && got.compare(at, 3, ref.px, at, 3) == 0;
                    flat = flat && got.compare(at, 3, kMagenta) == 0;
                }
            }
            EXPECT_TRUE(same || flat) << "garbage in row " << row << " at x " << cx;
            if (row_ok) {
                EXPECT_TRUE(same) << "row " << row << " said to decode differs at x " << cx;
            }
        }
    }
    return ok;
}

// Where a scan's restart intervals are in a whole JPEG: each interval's first byte and the end
// of the marker after it (of the end marker for the last), for the scan at `sos`.
std::vector<std::array<size_t, 2>> intervals(const std::string& j, size_t sos) {
    const size_t len = (static_cast<uint8_t>(j[sos + 2]) << 8) | static_cast<uint8_t>(j[sos + 3]);
    std::vector<std::array<size_t, 2>> out;
    size_t start = sos + 2 + len;
    for (size_t i = start; i + 1 < j.size(); ++i) {
        if (static_cast<uint8_t>(j[i]) != 0xFF)
            continue;
        const uint8_t b = static_cast<uint8_t>(j[i + 1]);
        if (b == 0 || b == 0xFF)
            continue;
        out.push_back({start, i + 2});
        if (b < 0xD0 || b > 0xD7)
            break;
        start = i + 2;
    }
    return out;
}

size_t first_sos(const std::string& j) {
    size_t i = 2;
    while (static_cast<uint8_t>(j[i + 1]) != 0xDA)
        i += 2 + ((static_cast<uint8_t>(j[i + 2]) << 8) | static_cast<uint8_t>(j[i + 3]));
    return i;
}

struct JpegCase {
    const char* name;
    const char* args;
    int64_t row_height; // pixels a row of blocks
    int64_t cell;       // pixels across a cell
    bool row_intervals; // sequential, one restart interval a row of blocks
};

void PrintTo(const JpegCase& c, std::ostream* os) {
    *os << c.name;
}

class JpegPhoto : public ::testing::TestWithParam<JpegCase> {};

// Complete, the photo is the reference decode; with holes at chosen bytes, every row of blocks
// whose bytes arrived is the reference and the others are the not-received colour.
TEST_P(JpegPhoto, EqualsTheReferenceWhereTheBytesArrived) {
    const JpegCase& c = GetParam();
    const std::string jpeg = cjpeg(c.args, test_ppm(632, 344, 7));
    const Rgb ref = reference(jpeg);
    ASSERT_EQ(ref.w, 632);
    const Photo whole = decode(jpeg, Bytes(jpeg.size(), 1));
    ASSERT_TRUE(whole.decoded()) << whole.problem;
    EXPECT_EQ(whole.format, PhotoFormat::jpeg);
    EXPECT_EQ(whole.row_height, c.row_height);
    EXPECT_EQ(whole.rows, (344 + c.row_height - 1) / c.row_height);
    EXPECT_EQ(whole.rows_decodable, whole.rows);
    EXPECT_EQ(std::string(whole.rgb.begin(), whole.rgb.end()), ref.px);
    EXPECT_EQ(whole.first_hole, -1);

    // Holes: a short one, a single byte and a long one, in the entropy-coded data.
    const size_t n = jpeg.size();
    const std::vector<std::array<size_t, 2>> holes = {
        {n * 3 / 10, 150}, {n / 2, 1}, {n * 7 / 10, 2500}};
    const Photo p = decode(jpeg, mask(n, holes));
    ASSERT_TRUE(p.decoded()) << p.problem;
    const std::vector<bool> ok = check_rows(p, ref, c.cell);
    EXPECT_LT(p.rows_decodable, p.rows);
    EXPECT_GT(p.rows_decodable, 0);
    EXPECT_EQ(p.first_hole, static_cast<int64_t>(holes[0][0]));
    ASSERT_FALSE(p.spoiling.empty());
    if (c.row_intervals) {
        // A plain model: a row decodes when no byte of its interval, nor of the markers at
        // its two ends, is missing.
        const Bytes known = mask(n, holes);
        const auto iv = intervals(jpeg, first_sos(jpeg));
        ASSERT_EQ(static_cast<int64_t>(iv.size()), p.rows);
        for (size_t k = 0; k < iv.size(); ++k) {
            const size_t from = k == 0 ? iv[0][0] : iv[k][0] - 2;
            const bool arrived = std::all_of(known.begin() + static_cast<long>(from),
                                             known.begin() + static_cast<long>(iv[k][1]),
                                             [](uint8_t v) { return v != 0; });
            EXPECT_EQ(ok[k], arrived) << "row " << k;
        }
        // Rows after every hole decode again: the holes did not derail what follows.
        EXPECT_TRUE(ok.back());
    } else {
        // Without restart markers the rows that decode are the ones before the first hole.
        const auto first_bad = std::find(ok.begin(), ok.end(), false);
        EXPECT_TRUE(std::find(first_bad, ok.end(), true) == ok.end() ||
                    std::string(c.args).find("restart") != std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cjpeg, JpegPhoto,
    ::testing::Values(
        JpegCase{"colour_420_restart_rows", "-quality 85 -restart 1", 16, 16, true},
        JpegCase{"colour_444_restart_rows", "-quality 90 -sample 1x1 -restart 1", 8, 8, true},
        JpegCase{"grey_restart_rows", "-quality 90 -grayscale -restart 1", 8, 8, true},
        JpegCase{"colour_420_restart_mcus", "-quality 80 -restart 7B", 16, 16, false},
        JpegCase{"colour_420_plain", "-quality 85", 16, 16, false},
        JpegCase{"grey_plain", "-quality 75 -grayscale", 8, 8, false},
        JpegCase{"colour_444_plain", "-quality 95 -sample 1x1", 8, 8, false},
        JpegCase{"progressive_420", "-quality 85 -progressive", 16, 16, false},
        JpegCase{"progressive_444_restart",
                 "-quality 85 -progressive -sample 1x1 "
                 "-restart 1",
                 8, 8, false},
        JpegCase{"progressive_grey_restart", "-quality 85 -progressive -grayscale -restart 1", 8, 8,
                 false}),
    [](const ::testing::TestParamInfo<JpegCase>& i) { return std::string(i.param.name); });

// The headers: a hole in them leaves nothing to decode, said; a hole in application data only
// (which the decode can do without) leaves the picture whole.
TEST(JpegPhotoHeaders, AHoleInTheTablesStopsAHoleInApplicationDataDoesNot) {
    const std::string jpeg = cjpeg("-quality 80 -restart 1", test_ppm(96, 64, 3));
    const size_t sos = first_sos(jpeg);
    Photo p = decode(jpeg, mask(jpeg.size(), {{sos - 40, 10}}));
    EXPECT_FALSE(p.decoded());
    EXPECT_EQ(p.problem, "the header did not arrive");
    EXPECT_EQ(imgcover::photo_line(p), "photo: JPEG 96x64: the header did not arrive");
    // Only the signature arrived.
    p = decode(jpeg, mask(jpeg.size(), {{3, jpeg.size()}}));
    EXPECT_EQ(p.format, PhotoFormat::jpeg);
    EXPECT_FALSE(p.decoded());
    // JFIF's APP0 data (bytes 6 to 19) missing: the rest decodes as the whole file.
    p = decode(jpeg, mask(jpeg.size(), {{8, 8}}));
    ASSERT_TRUE(p.decoded()) << p.problem;
    EXPECT_EQ(std::string(p.rgb.begin(), p.rgb.end()), reference(jpeg).px);
    EXPECT_EQ(p.rows_decodable, p.rows);
}

// Hostile files: a size beyond the limit is said before anything is allocated; bytes the
// library refuses are said; no input crashes the decoder or leaves garbage.
TEST(JpegPhotoHostile, HugeSizesAndBrokenBytes) {
    std::string jpeg = cjpeg("-quality 80", test_ppm(64, 48, 5));
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    std::string huge = jpeg;
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = '\xFF';
    Photo p = decode(huge, Bytes(huge.size(), 1));
    EXPECT_FALSE(p.decoded());
    EXPECT_EQ(p.width, 65535);
    EXPECT_EQ(imgcover::photo_line(p),
              "photo: JPEG 65535x65535: beyond the size limit of 80,000,000 pixels and "
              "16,777,216 a side: not decoded");
    // Without its quantization tables the library refuses the scan.
    std::string no_tables = jpeg;
    for (size_t at; (at = no_tables.find("\xFF\xDB")) != std::string::npos;) {
        const size_t len = (static_cast<uint8_t>(no_tables[at + 2]) << 8) |
                           static_cast<uint8_t>(no_tables[at + 3]);
        no_tables.erase(at, len + 2);
    }
    p = decode(no_tables, Bytes(no_tables.size(), 1));
    EXPECT_FALSE(p.decoded());
    EXPECT_EQ(p.problem.rfind("libjpeg refused it: ", 0), 0u) << p.problem;
    // Bytes changed anywhere, and every length of header: the decoder says something, and a
    // photo it makes has its size.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string bad = jpeg;
        for (int k = 0; k < 4; ++k)
            bad[rng() % bad.size()] = static_cast<char>(rng());
        const Bytes known = mask(bad.size(), {{rng() % bad.size(), rng() % 300}});
        p = decode(bad, known);
        if (p.decoded()) {
            EXPECT_EQ(p.rgb.size(), static_cast<size_t>(p.width * p.height * 3));
            EXPECT_EQ(p.row_ok.size(), static_cast<size_t>(p.rows));
        } else {
            EXPECT_FALSE(imgcover::photo_line(p).empty());
        }
    }
    for (size_t cut = 0; cut < std::min<size_t>(jpeg.size(), 700); ++cut) {
        const std::string head = jpeg.substr(0, cut);
        p = decode(head, Bytes(head.size(), 1));
        if (cut < 3) {
            EXPECT_EQ(p.format, PhotoFormat::none);
        }
    }
}

// A PNG written by libpng, plain or interlaced, 8-bit RGB.
std::string write_png(int w, int h, bool interlaced, const std::string& rgb) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 8,
                 PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        rows[static_cast<size_t>(y)] =
            reinterpret_cast<png_bytep>(const_cast<char*>(rgb.data())) + y * w * 3;
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// PNG: complete, the pixels as written; with a hole, the rows before it (plain) or the rows
// every pass of which arrived (interlaced) exact, the others not received.
TEST(PngPhoto, RowsBeforeTheFirstHoleOrWhosePassesArrived) {
    const int w = 120, h = 90;
    const std::string ppm = test_ppm(w, h, 9);
    const Rgb ref{w, h, ppm.substr(ppm.size() - static_cast<size_t>(w * h * 3))};
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        const std::string file = write_png(w, h, interlaced, ref.px);
        Photo p = decode(file, Bytes(file.size(), 1));
        ASSERT_TRUE(p.decoded()) << p.problem;
        EXPECT_EQ(p.format, PhotoFormat::png);
        EXPECT_EQ(std::string(p.rgb.begin(), p.rgb.end()), ref.px);
        EXPECT_EQ(p.rows_decodable, h);
        // A hole at 60% of the file: plain, a prefix of rows decodes; interlaced, the hole is in
        // the last pass (half the data: the odd rows), so every even row decodes and a prefix
        // of the odd ones.
        const size_t at = file.size() * 6 / 10;
        p = decode(file, mask(file.size(), {{at, 20}}));
        ASSERT_TRUE(p.decoded()) << p.problem;
        const std::vector<bool> ok = check_rows(p, ref, 1);
        EXPECT_EQ(p.first_hole, static_cast<int64_t>(at));
        if (!interlaced) {
            EXPECT_GT(p.rows_decodable, h / 3);
            EXPECT_LT(p.rows_decodable, h);
            EXPECT_TRUE(std::is_sorted(ok.rbegin(), ok.rend())); // a prefix
            EXPECT_EQ(p.first_hole_row, p.rows_decodable);
            ASSERT_EQ(p.spoiling.size(), 1u);
            EXPECT_EQ(p.spoiling[0].rows, h - p.rows_decodable);
        } else {
            std::vector<bool> odd;
            for (int y = 0; y < h; ++y) {
                if (y % 2 == 0)
                    EXPECT_TRUE(ok[static_cast<size_t>(y)]) << y;
                else
                    odd.push_back(ok[static_cast<size_t>(y)]);
            }
            EXPECT_TRUE(std::is_sorted(odd.rbegin(), odd.rend()));
            EXPECT_FALSE(odd.back());
            EXPECT_TRUE(odd.front());
        }
    }
    // A bomb-sized IHDR: said, not decoded.
    std::string bomb = write_png(4, 4, false, std::string(48, '\x10'));
    const char big[4] = {0, 0x0F, 0x42, 0x40}; // 1,000,000
    bomb.replace(16, 4, big, 4);
    bomb.replace(20, 4, big, 4);
    const Photo p = decode(bomb, Bytes(bomb.size(), 1));
    EXPECT_FALSE(p.decoded());
    EXPECT_EQ(p.width, 1000000);
    EXPECT_NE(p.problem.find("beyond the size limit"), std::string::npos);
}

// PPM and PGM: every pixel whose bytes arrived, the others not received; a 16-bit PGM scaled to
// 8 bits.
TEST(PnmPhoto, EveryPixelWhoseBytesArrived) {
    const int w = 50, h = 20;
    const std::string ppm = test_ppm(w, h, 2);
    const size_t start = ppm.size() - static_cast<size_t>(w * h * 3);
    const std::vector<std::array<size_t, 2>> holes = {{start + 100, 7}, {start + 1000, 400}};
    const Bytes known = mask(ppm.size(), holes);
    Photo p = decode(ppm, known);
    ASSERT_TRUE(p.decoded()) << p.problem;
    EXPECT_EQ(p.format, PhotoFormat::ppm);
    for (int64_t i = 0; i < w * h; ++i) {
        const size_t at = start + static_cast<size_t>(i * 3);
        const bool arrived = known[at] && known[at + 1] && known[at + 2];
        const std::string want = arrived ? ppm.substr(at, 3) : kMagenta;
        ASSERT_EQ(std::string(p.rgb.begin() + i * 3, p.rgb.begin() + i * 3 + 3), want) << i;
    }
    EXPECT_EQ(p.first_hole_row, 100 / (w * 3));
    ASSERT_EQ(p.spoiling.size(), 2u);
    EXPECT_EQ(p.spoiling[0].first, static_cast<int64_t>(holes[1][0])); // the most rows first
    EXPECT_EQ(p.spoiling[0].rows, 4);

    std::string pgm = "P5\n# made by hand\n3 1\n65535\n";
    for (const int v : {0, 32768, 65535}) {
        pgm += static_cast<char>(v >> 8);
        pgm += static_cast<char>(v & 255);
    }
    p = decode(pgm, Bytes(pgm.size(), 1));
    ASSERT_TRUE(p.decoded()) << p.problem;
    EXPECT_EQ(p.format, PhotoFormat::pgm);
    EXPECT_EQ(p.rgb, (Bytes{0, 0, 0, 128, 128, 128, 255, 255, 255}));
    // The header's numbers in a hole: nothing decodes.
    p = decode(pgm, mask(pgm.size(), {{18, 1}}));
    EXPECT_FALSE(p.decoded());
    EXPECT_EQ(p.problem, "the header did not arrive");
}

// What a span of bytes spoils and unblocks, on a PGM of 10 x 8 (a row is 10 bytes, after a
// header of 12), whose holes spoil the rows their bytes lie in: two holes in row 1, one across
// rows 3 and 4, one in row 6. A span spoils the rows of every hole it touches, and unblocks only
// the rows no hole outside it spoils: a hole it holds in part unblocks nothing.
TEST(PhotoRows, WhatASpanSpoilsAndUnblocks) {
    const std::string pgm = "P5\n10 8\n255\n" + std::string(80, '\x40');
    const int64_t row = 10, at = 12;
    const Bytes known =
        mask(pgm.size(),
             {{at + row + 0, 5}, {at + row + 6, 2}, {at + 3 * row + 8, 4}, {at + 6 * row + 2, 6}});
    const Photo p = decode(pgm, known);
    ASSERT_TRUE(p.decoded()) << p.problem;
    EXPECT_EQ(p.rows_decodable, 4);
    using imgcover::Span;
    const struct {
        const char* name;
        std::vector<Span> units;
        std::vector<int64_t> spoils, unblocks;
    } cases[] = {
        {"each hole apart",
         {{at + row, at + row + 5},
          {at + row + 6, at + row + 9},
          {at + 3 * row, at + 5 * row - 1},
          {at + 6 * row, at + 6 * row + 4},
          {0, at - 1}},
         {1, 1, 2, 1, 0},
         {0, 0, 2, 0, 0}},
        {"both holes of row 1 together, in any order",
         {{at + 3 * row + 8, at + 4 * row + 1}, {at + row, at + 2 * row - 1}},
         {2, 1},
         {2, 1}},
        {"the whole file", {{0, static_cast<int64_t>(pgm.size()) - 1}}, {4}, {4}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imgcover::rows_spoiled(p, c.units), c.spoils);
        EXPECT_EQ(imgcover::rows_unblocked(p, c.units), c.unblocks);
    }
    // A photo that did not decode spoils and unblocks nothing.
    const Photo none = decode("P5\n10", Bytes(5, 1));
    ASSERT_FALSE(none.decoded());
    EXPECT_EQ(imgcover::rows_spoiled(none, {{0, 4}}), std::vector<int64_t>{0});
    EXPECT_EQ(imgcover::rows_unblocked(none, {{0, 4}}), std::vector<int64_t>{0});
}

// Not a picture: said in one line, whatever the bytes.
TEST(PhotoFormats, SignaturesAndNoPicture) {
    const struct {
        std::string bytes;
        PhotoFormat format;
    } cases[] = {{"\xFF\xD8\xFF\xE0", PhotoFormat::jpeg},
                 {"\x89PNG\r\n\x1A\n", PhotoFormat::png},
                 {"P6\n", PhotoFormat::ppm},
                 {"P5 ", PhotoFormat::pgm},
                 {"P6x", PhotoFormat::none},
                 {"\xFF\xD8", PhotoFormat::none},
                 {"GIF89a", PhotoFormat::none},
                 {"", PhotoFormat::none}};
    for (const auto& c : cases) {
        const Bytes b = bytes_of(c.bytes);
        const Bytes known(b.size(), 1);
        EXPECT_EQ(imgcover::sniff_photo(b.data(), known.data(), b.size()), c.format) << c.bytes;
        if (!b.empty()) {
            const Bytes unknown(b.size(), 0); // a signature in a hole is no signature
            EXPECT_EQ(imgcover::sniff_photo(b.data(), unknown.data(), b.size()), PhotoFormat::none);
        }
    }
    EXPECT_EQ(imgcover::photo_line(Photo{}),
              "photo: the image is no picture file (JPEG, PNG, PPM or PGM) as far as received");
}

// The whole program: a JPEG sent by framesim with losses; --photo writes the photo (read back
// strictly) that equals the decode of the image imgrebuild rebuilds with the JSON's missing
// spans as holes, and is the reference wherever it decoded; the report and the JSON agree; the
// exit status is the run's. An image that is no picture: nothing written, said, same status.
TEST(PhotoProgram, WritesThePhotoOfARunAndSaysWhatDecodes) {
    const std::string jpeg = cjpeg("-quality 85 -restart 1", test_ppm(400, 300, 4));
    const Rgb ref = reference(jpeg);
    Workdir w;
    w.write("photo.jpg", jpeg);
    ASSERT_EQ(sh(w.path(), kFramesim + " --image photo.jpg --out run --loss 0.02 --seed 3 "
                                       "--pages-per-file 16")
                  .status,
              0);
    const std::string run = w.path() + "/run";
    const Ran plain = sh(run, kImgcover);
    const Ran r = sh(run, kImgcover + " --photo p.png --json j.json");
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.status, 1) << r.err;
    const png_check::Png png = png_check::read(read_file(run + "/p.png"));
    ASSERT_TRUE(png.ok()) << png.error;
    const nlohmann::json j = nlohmann::json::parse(read_file(run + "/j.json"));
    const nlohmann::json& ph = j.at("photo");
    EXPECT_EQ(ph.at("format"), "JPEG");
    EXPECT_EQ(ph.at("width"), 400);
    EXPECT_EQ(ph.at("rows"), 19);
    const int64_t decodable = ph.at("rows_decodable");
    EXPECT_LT(decodable, 19);
    EXPECT_GT(decodable, 0);
    EXPECT_NE(r.out.find("photo: JPEG 400x300, " + std::to_string(decodable) +
                         " of 19 rows of blocks decode"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ph.at("first_hole"), j.at("missing_spans").at(0).at(0));
    // The same photo from the rebuild's own image, holes from the JSON.
    ASSERT_EQ(sh(run, e2e::kImgrebuild).status, 0);
    const std::string rebuilt = read_file(run + "/output.bin");
    Bytes known(rebuilt.size(), 1);
    for (const auto& s : j.at("missing_spans"))
        std::fill(known.begin() + s.at(0).get<long>(), known.begin() + s.at(1).get<long>() + 1, 0);
    const Photo p = decode(rebuilt, known);
    ASSERT_TRUE(p.decoded());
    EXPECT_EQ(std::string(png.rgb.begin(), png.rgb.end()), std::string(p.rgb.begin(), p.rgb.end()));
    EXPECT_EQ(p.rows_decodable, decodable);
    check_rows(p, ref, 16);

    // Sent again as raw noise: no picture.
    Workdir noise;
    ASSERT_EQ(sh(noise.path(), kFramesim + " --out run --image-size 5000 --loss 0.1").status, 0);
    const Ran none = sh(noise.path() + "/run", kImgcover + " --photo p.png");
    EXPECT_EQ(none.status, 1);
    EXPECT_FALSE(fs::exists(noise.path() + "/run/p.png"));
    EXPECT_NE(none.out.find("photo: the image is no picture file"), std::string::npos);
    EXPECT_NE(none.err.find("imgcover: warning: --photo: the image is no picture file"),
              std::string::npos)
        << none.err;
}

// The plan knows the photo. A JPEG of 320x240 (4:2:0: 20 cells a row of blocks, 15 rows) with a
// restart marker every 30 cells, so that each interval spans two rows of blocks and a hole
// across a marker spoils three or four; sent in one capture, six frames of it lost: one inside
// each of intervals 0 and 9, one across each of the markers that end intervals 2 and 7 (the
// latter a neighbour of interval 9, a row of blocks shared), and two in interval 5, far enough
// apart to be asked for apart. The reference: a lost frame spoils every
// interval whose bytes (its marker included) it touches, and the rows of those intervals; a
// request unblocks the rows no other request's hole spoils. The plan file asks first for the
// holes that spoil the most rows (ties in the image's order), the JSON's plan entries and the
// report say what each request spoils and unblocks (the two holes of interval 5 unblock
// nothing alone); the same run of an image that is no picture is planned in the image's order,
// without those figures.
TEST(PhotoPlan, MissingHolesGoInTheOrderOfTheRowsTheySpoil) {
    const std::string jpeg = cjpeg("-quality 85 -restart 30B", test_ppm(320, 240, 4));
    const std::vector<std::array<size_t, 2>> iv = intervals(jpeg, first_sos(jpeg));
    ASSERT_EQ(iv.size(), 10u);
    constexpr size_t kData = 163; // bytes a frame
    constexpr int64_t kCells = 300, kAcross = 20, kInterval = 30, kRows = 15;
    // The frame (slot) holding byte `at`, and a frame's bytes.
    const auto slot_at = [&](size_t at) { return at / kData; };
    const auto slot_bytes = [&](size_t slot) {
        return std::array<size_t, 2>{slot * kData, std::min(jpeg.size(), (slot + 1) * kData) - 1};
    };
    // The rows of blocks a lost frame spoils, by the reference.
    const auto spoiled = [&](size_t slot) {
        std::set<int64_t> rows;
        const auto [first, last] = slot_bytes(slot);
        for (size_t k = 0; k < iv.size(); ++k) {
            if (iv[k][0] > last || iv[k][1] <= first)
                continue;
            const int64_t lo = static_cast<int64_t>(k) * kInterval;
            for (int64_t cell = lo; cell < std::min(kCells, lo + kInterval); ++cell)
                rows.insert(cell / kAcross);
        }
        return rows;
    };
    // A frame at a share of interval k's bytes; one across the marker that ends it.
    const auto inside = [&](size_t k, size_t quarters) {
        return slot_at(iv[k][0] + (iv[k][1] - iv[k][0]) * quarters / 4);
    };
    const auto across = [&](size_t k) { return slot_at(iv[k][1] - 2); };
    const std::vector<size_t> lost = {inside(0, 2), across(2), inside(5, 1),
                                      inside(5, 3), across(7), inside(9, 2)};
    ASSERT_GT(slot_bytes(lost[3])[0] / 256, slot_bytes(lost[2])[1] / 256 + 1)
        << "the two holes of interval 5 would be one request";
    std::vector<size_t> spoils, unblocks;
    std::set<int64_t> all_spoiled;
    for (size_t i = 0; i < lost.size(); ++i) {
        const std::set<int64_t> rows = spoiled(lost[i]);
        all_spoiled.insert(rows.begin(), rows.end());
        spoils.push_back(rows.size());
        size_t alone = 0;
        for (int64_t r : rows) {
            bool others = false;
            for (size_t o = 0; o < lost.size(); ++o)
                others = others || (o != i && spoiled(lost[o]).count(r) != 0);
            alone += others ? 0 : 1;
        }
        unblocks.push_back(alone);
    }
    ASSERT_EQ(spoils, (std::vector<size_t>{2, 3, 2, 2, 4, 2})) << "frames not where meant";
    ASSERT_EQ(unblocks, (std::vector<size_t>{2, 3, 0, 0, 3, 1}));
    // The expected order: most rows spoiled first, ties in the image's order.
    std::vector<size_t> expected(lost.size());
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](size_t x, size_t y) { return spoils[x] > spoils[y]; });

    // The plan line of a lost frame's pages (SC_S 5, block 5 from page 0).
    const auto plan_line = [&](size_t slot) {
        const auto [first, last] = slot_bytes(slot);
        const std::string r =
            "5 " + std::to_string(first / 256) + " 5 " + std::to_string(last / 256);
        return r + " retry_5_" + std::to_string(first / 256) + "_5_" + std::to_string(last / 256) +
               ".txt\n";
    };
    struct Case {
        const char* name;
        std::string image;
        bool picture;
    };
    std::string not_picture = jpeg;
    not_picture[0] = 'X';
    const Case cases[] = {{"the JPEG", jpeg, true}, {"no picture", not_picture, false}};
    ASSERT_NE(expected, (std::vector<size_t>{0, 1, 2, 3, 4, 5})) << "the order would not show";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        w.write("photo.jpg", c.image);
        ASSERT_EQ(sh(w.path(), kFramesim + " --image photo.jpg --out run --loss 0 "
                                           "--pages-per-file 4096")
                      .status,
                  0);
        const std::string run = w.path() + "/run";
        const std::string capture = run + "/pass1_5_0_5_93.txt";
        std::string kept, lines = read_file(capture);
        size_t line = 0;
        for (size_t at = 0; at < lines.size(); ++line) {
            const size_t end = lines.find('\n', at) + 1;
            if (std::find(lost.begin(), lost.end(), line) == lost.end())
                kept += lines.substr(at, end - at);
            at = end;
        }
        // Slots over the capture's pages, the last image byte's page included.
        ASSERT_EQ(line, slot_at((jpeg.size() + 255) / 256 * 256 - 1) + 1);
        e2e::write_file(capture, kept);
        const Ran r = sh(run, kImgcover + " --plan plan.txt --json j.json");
        ASSERT_EQ(r.status, 1) << r.err;
        const nlohmann::json j = nlohmann::json::parse(read_file(run + "/j.json"));
        // The holes are the lost frames.
        ASSERT_EQ(j.at("missing_spans").size(), lost.size());
        for (size_t i = 0; i < lost.size(); ++i)
            EXPECT_EQ(j.at("missing_spans").at(i),
                      nlohmann::json::array({slot_bytes(lost[i])[0], slot_bytes(lost[i])[1]}));
        std::string want;
        for (size_t i = 0; i < lost.size(); ++i)
            want += plan_line(lost[c.picture ? expected[i] : i]);
        EXPECT_EQ(read_file(run + "/plan.txt"), want);
        const nlohmann::json& plan = j.at("plan");
        ASSERT_EQ(plan.size(), lost.size());
        if (!c.picture) {
            for (const auto& q : plan)
                EXPECT_FALSE(q.contains("unblocks_rows"));
            EXPECT_EQ(r.out.find("unblocks"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(j.at("photo").at("rows_decodable"),
                  kRows - static_cast<int64_t>(all_spoiled.size()));
        // The report names the first five requests that unblock a row, then counts the others.
        std::string said;
        size_t named = 0;
        for (size_t i = 0; i < lost.size(); ++i) {
            const size_t hole = expected[i];
            EXPECT_EQ(plan.at(i).at("spoils_rows"), spoils[hole]);
            EXPECT_EQ(plan.at(i).at("unblocks_rows"), unblocks[hole]);
            const auto [first, last] = slot_bytes(lost[hole]);
            if (unblocks[hole] > 0 && named++ < 5)
                said += "  request " + std::to_string(i + 1) + " (pages (5," +
                        std::to_string(first / 256) + ")-(5," + std::to_string(last / 256) +
                        ")) unblocks " + std::to_string(unblocks[hole]) +
                        (unblocks[hole] == 1 ? " row of blocks\n" : " rows of blocks\n");
        }
        ASSERT_EQ(named, 4u);
        EXPECT_NE(r.out.find(said), std::string::npos) << said << r.out;
    }
}

// A PPM sent with losses: its holes spoil the pixel rows they lie in. The plan's requests go in
// the order of the rows they spoil, most first, each request as many as the JSON says; the
// report names the first five requests that unblock a row and counts the others, as the JSON
// has them.
TEST(PhotoPlan, APictureOfPixelRowsAndTheReportsFiveNamedRequests) {
    Workdir w;
    w.write("photo.ppm", test_ppm(400, 300, 6));
    ASSERT_EQ(sh(w.path(), kFramesim + " --image photo.ppm --out run --loss 0.01 --seed 5").status,
              0);
    const std::string run = w.path() + "/run";
    const Ran r = sh(run, kImgcover + " --json j.json");
    ASSERT_EQ(r.status, 1) << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(run + "/j.json"));
    const nlohmann::json& plan = j.at("plan");
    ASSERT_GT(plan.size(), 6u);
    std::vector<std::string> named;
    size_t more = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        const int64_t spoils = plan[k].at("spoils_rows"), unblocks = plan[k].at("unblocks_rows");
        EXPECT_GE(spoils, unblocks);
        if (k > 0) {
            EXPECT_LE(spoils, plan[k - 1].at("spoils_rows").get<int64_t>()) << "request " << k + 1;
        }
        if (unblocks == 0)
            continue;
        if (named.size() == 5) {
            ++more;
            continue;
        }
        named.push_back("  request " + std::to_string(k + 1) + " (pages (" +
                        std::to_string(plan[k].at("SSC").get<int>()) + "," +
                        std::to_string(plan[k].at("SP").get<int>()) + ")-(" +
                        std::to_string(plan[k].at("ESC").get<int>()) + "," +
                        std::to_string(plan[k].at("EP").get<int>()) + ")) unblocks " +
                        std::to_string(unblocks) + (unblocks == 1 ? " row\n" : " rows\n"));
    }
    ASSERT_GT(more, 0u) << "fewer than six requests unblock a row";
    std::string said;
    for (const std::string& line : named)
        said += line;
    said += "  ... and " + std::to_string(more) + " more request" + (more == 1 ? "" : "s") +
            " unblock" + (more == 1 ? "s" : "") + " rows of the photo\n";
    EXPECT_NE(r.out.find(said), std::string::npos) << said << r.out;
}

// Hostile pictures sent whole: a JPEG claiming 65,535 x 65,535 and a PNG whose IHDR claims a
// million pixels a side. The report says so in one line, --photo writes nothing and says why,
// the exit status is the run's (complete: 0), and memory stays small (under a limit of 512 MB
// of address space, where the sanitizer does not reserve more).
TEST(PhotoProgram, HostileSizesAreSaidInBoundedMemory) {
    std::string jpeg = cjpeg("-quality 80 -restart 1", test_ppm(64, 48, 5));
    const size_t sof = jpeg.find("\xFF\xC0");
    jpeg.replace(sof + 5, 4, "\xFF\xFF\xFF\xFF");
    std::string png = write_png(4, 4, false, std::string(48, '\x10'));
    png.replace(16, 8, std::string("\x00\x0F\x42\x40\x00\x0F\x42\x40", 8));
    const struct {
        std::string file, line;
    } cases[] = {{jpeg, "photo: JPEG 65535x65535: beyond the size limit of 80,000,000 pixels"},
                 {png, "photo: PNG 1000000x1000000: beyond the size limit of 80,000,000 pixels"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Workdir w;
        w.write("pic", c.file);
        ASSERT_EQ(sh(w.path(), kFramesim + " --image pic --out run --loss 0").status, 0);
        const std::string limit = e2e::kUnderSanitizer ? "" : "ulimit -v 524288 && ";
        const Ran r = sh(w.path() + "/run", limit + kImgcover + " --photo p.png --json j.json");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("imgcover: warning: --photo: "), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(w.path() + "/run/p.png"));
        const nlohmann::json j = nlohmann::json::parse(read_file(w.path() + "/run/j.json"));
        EXPECT_EQ(j.at("photo").at("decoded"), false);
        EXPECT_NE(j.at("photo").at("problem").get<std::string>().find("size limit"),
                  std::string::npos);
    }
}

// A watch's plain lines carry the photo's share; a run that is no picture has none.
TEST(PhotoProgram, TheWatchLineSaysHowMuchOfThePhotoDecodes) {
    Workdir w;
    w.write("photo.jpg", cjpeg("-quality 85 -restart 1", test_ppm(400, 300, 4)));
    ASSERT_EQ(sh(w.path(), kFramesim + " --image photo.jpg --out run --loss 0").status, 0);
    Ran r = sh(w.path() + "/run", kImgcover + " --watch --until-complete");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("requests 0  idle  photo JPEG 19 of 19 rows (100%)\n"), std::string::npos)
        << r.out;
    Workdir noise;
    ASSERT_EQ(sh(noise.path(), kFramesim + " --out run --image-size 5000 --loss 0").status, 0);
    r = sh(noise.path() + "/run", kImgcover + " --watch --until-complete");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("requests 0  idle\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("photo JPEG"), std::string::npos);
}

} // namespace
