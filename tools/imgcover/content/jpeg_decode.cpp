// JPEG through libjpeg-turbo. The file's markers are read first, with the known bytes, and the
// decoder is handed a rewritten stream in which no hole is left:
//  - in a scan with restart markers, every interval whose bytes all arrived is copied, and an
//    interval with a hole (or one that cannot be placed for sure) is left empty: its restart
//    marker alone. Prediction starts again at every marker, so each copied interval decodes as
//    in the whole file, and an empty one decodes to a flat block that is painted over;
//  - in a scan without them, the bytes before its first hole are copied and the scan ends
//    there; the decoder tells (as a warning) in which row of blocks it ran out, and every row
//    from there on is painted over.
// A progressive picture's blocks decode when they decode in every scan; a refinement scan
// goes wrong after a block earlier scans lost, so its rows from there are lost too.
#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "decoders.hpp"
#include "picture_limits.hpp"

#ifdef IMGCOVER_HAVE_JPEG
#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>
#endif

namespace imgcover::photo {

namespace {

// Scans a file may have: more are refused (encoders write a dozen at most).
constexpr size_t kMaxScans = 1000;
// Memory libjpeg may use for a picture within the size limit (a progressive one keeps every
// coefficient: two bytes for each of at most three samples a pixel).
[[maybe_unused]] constexpr long kJpegMemory = static_cast<long>(kMaxPicturePixels * 8);

struct Component {
    int id = 0, h = 1, v = 1;
    int64_t bw = 0, bh = 0; // blocks across and down
};

struct Frame {
    bool progressive = false;
    int64_t width = 0, height = 0;
    std::vector<Component> comps;
    int hmax = 1, vmax = 1;
    int64_t mcux = 0, mcuy = 0; // cells: the blocks of every component at one place
};

// A scan as the rewritten stream holds it, and what the decode must be told of it.
struct Scan {
    std::vector<int> comps; // indices in the frame
    int ss = 0, se = 63, ah = 0, al = 0;
    int64_t restart = 0; // MCUs an interval; 0: no restart markers
    bool cut = false;    // without restart markers, its bytes stop at a hole
    int64_t cut_at = 0;  // that hole's first byte (or the 0xFF just before it)
    int64_t cut_end = 0; // and the first known byte after it
    // With restart markers: the intervals left empty.
    std::vector<uint8_t> empty;
    std::vector<std::array<int64_t, 2>> bytes_of; // each interval's bytes (-1: not placed)
    // Per interval: where the restart marker that ends it is, when the walks could tell (also
    // for an interval with a hole); -1 when they could not.
    std::vector<int64_t> marker_at;
    int64_t data_start = 0, data_end = 0; // its data in the file; end: -1 when unknown
};

uint32_t be16(const uint8_t* q) {
    return (uint32_t{q[0]} << 8) | q[1];
}

int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// MCUs of a scan: cells when it holds several components, else its component's blocks.
int64_t mcus_of(const Frame& f, const Scan& s) {
    if (s.comps.size() > 1)
        return f.mcux * f.mcuy;
    const Component& c = f.comps[static_cast<size_t>(s.comps[0])];
    return c.bw * c.bh;
}

// The cell of MCU `m` of a scan with one component `c`, or several.
[[maybe_unused]] int64_t cell_of(const Frame& f, const Scan& s, int64_t m) {
    if (s.comps.size() > 1)
        return m;
    const Component& c = f.comps[static_cast<size_t>(s.comps[0])];
    const int64_t bx = m % c.bw, by = m / c.bw;
    return (by / c.v) * f.mcux + bx / c.h;
}

// Marks by token what the walk over a scan's data found.
struct Token {
    enum Kind { rst, hole, end } kind;
    int64_t at;   // first byte
    int64_t stop; // a hole's end (exclusive); an RST's label in 0..7
};

// Walks the entropy-coded data from `from` until the marker that ends the scan: the restart
// markers and holes on the way. `end_found` tells whether that marker was seen.
std::vector<Token> walk_scan(const uint8_t* bytes, const Holes& holes, int64_t from,
                             bool& end_found) {
    std::vector<Token> tokens;
    const int64_t size = holes.size();
    int64_t i = from;
    end_found = false;
    while (i < size) {
        const int64_t run_end = holes.next_unknown(i);
        int64_t hole_at = run_end;
        while (i < run_end) {
            const void* ff = std::memchr(bytes + i, 0xFF, static_cast<size_t>(run_end - i));
            if (ff == nullptr) {
                i = run_end;
                break;
            }
            const int64_t j = static_cast<const uint8_t*>(ff) - bytes;
            if (j + 1 >= run_end) { // the marker's second byte is in a hole or past the end
                hole_at = j;
                i = run_end;
                break;
            }
            const uint8_t b = bytes[j + 1];
            if (b == 0x00) {
                i = j + 2;
            } else if (b == 0xFF) {
                i = j + 1;
            } else if (b >= 0xD0 && b <= 0xD7) {
                tokens.push_back({Token::rst, j, b - 0xD0});
                i = j + 2;
            } else {
                tokens.push_back({Token::end, j, j});
                end_found = true;
                return tokens;
            }
        }
        if (run_end >= size)
            break;
        const int64_t back = holes.next_known(run_end);
        tokens.push_back({Token::hole, hole_at, back});
        i = back;
    }
    return tokens;
}

// Bytes an interval of a scan takes at least: in a sequential scan every block codes its DC
// difference and an end of block, two bits at least; in a progressive first DC scan or a DC
// refinement one bit a block; an AC scan may code a whole interval in one code.
int64_t least_interval_bytes(const Frame& f, const Scan& s) {
    int64_t blocks = 1;
    if (s.comps.size() > 1) {
        blocks = 0;
        for (int c : s.comps)
            blocks += f.comps[static_cast<size_t>(c)].h * f.comps[static_cast<size_t>(c)].v;
    }
    const int64_t bits = !f.progressive ? 2 : s.ss == 0 ? 1 : 0;
    return std::max<int64_t>(1, ceil_div(bits * blocks * s.restart, 8));
}

// Restart markers a hole of `n` bytes can hide: each takes two bytes, and every interval
// between two of them at least `least` bytes.
int64_t hidden_at_most(int64_t n, int64_t least) {
    return (n + least) / (2 + least);
}

// The one index m in [lo, hi] with m % 8 == label; -1 when none or several.
int64_t only_index(int64_t lo, int64_t hi, int64_t label) {
    if (lo < 0)
        lo = 0;
    if (hi < lo)
        return -1;
    const int64_t first = lo + ((label - lo % 8) % 8 + 8) % 8;
    if (first > hi || first + 8 <= hi)
        return -1;
    return first;
}

// Places the intervals of a scan with restart markers: forward from its start while every
// hole can hide only one count of markers, and backward from its end the same way. Fills
// s.bytes_of and s.empty for `n` intervals.
void place_intervals(const std::vector<Token>& tokens, bool end_found, int64_t n, int64_t least,
                     Scan& s) {
    std::vector<std::array<int64_t, 2>> fwd(static_cast<size_t>(n), {-1, -1});
    std::vector<std::array<int64_t, 2>> bwd(static_cast<size_t>(n), {-1, -1});
    std::vector<int64_t> fwd_marker(static_cast<size_t>(n), -1), bwd_marker(fwd_marker);
    const auto mark = [&](std::vector<int64_t>& into, int64_t k, int64_t at) {
        if (k >= 0 && k < n)
            into[static_cast<size_t>(k)] = at;
    };
    const auto record = [&](std::vector<std::array<int64_t, 2>>& into, int64_t k, int64_t a,
                            int64_t b) {
        if (k >= 0 && k < n)
            into[static_cast<size_t>(k)] = {a, b};
    };
    {
        int64_t cur = 0, start = s.data_start, hidden = 0;
        bool clean = true;
        for (const Token& t : tokens) {
            if (t.kind == Token::hole) {
                clean = false;
                hidden += hidden_at_most(t.stop - t.at, least);
                continue;
            }
            if (t.kind == Token::end) {
                if (clean && cur >= 0)
                    record(fwd, cur, start, t.at);
                break;
            }
            // A restart marker ends interval `cur` (when clean) or one a hole moved on.
            int64_t ended = -1;
            if (cur >= 0)
                ended =
                    clean ? (cur % 8 == t.stop ? cur : -1) : only_index(cur, cur + hidden, t.stop);
            if (clean && ended >= 0)
                record(fwd, ended, start, t.at);
            if (ended >= 0)
                mark(fwd_marker, ended, t.at);
            cur = ended >= 0 ? ended + 1 : -1;
            start = t.at + 2;
            clean = true;
            hidden = 0;
        }
    }
    if (end_found) {
        int64_t cur = n - 1, stop = tokens.back().at, hidden = 0;
        bool clean = true;
        for (size_t i = tokens.size() - 1; i-- > 0;) {
            const Token& t = tokens[i];
            if (t.kind == Token::hole) {
                clean = false;
                hidden += hidden_at_most(t.stop - t.at, least);
                continue;
            }
            // The interval after this marker is `cur` when clean; the marker ends the one
            // before it.
            int64_t ended = -1;
            if (cur >= 0)
                ended = clean ? ((cur - 1) % 8 == t.stop ? cur - 1 : -1)
                              : only_index(cur - 1 - hidden, cur - 1, t.stop);
            if (clean && cur >= 0 && ended >= 0)
                record(bwd, cur, t.at + 2, stop);
            if (ended >= 0)
                mark(bwd_marker, ended, t.at);
            cur = ended;
            stop = t.at;
            clean = true;
            hidden = 0;
        }
        if (clean && cur == 0)
            record(bwd, 0, s.data_start, stop);
    }
    s.bytes_of.assign(static_cast<size_t>(n), {-1, -1});
    s.empty.assign(static_cast<size_t>(n), 1);
    s.marker_at.assign(static_cast<size_t>(n), -1);
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        const int64_t f = fwd_marker[k], b = bwd_marker[k];
        s.marker_at[k] = f >= 0 && b >= 0 && f != b ? -1 : std::max(f, b);
    }
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
        const auto& f = fwd[k];
        const auto& b = bwd[k];
        if (f[0] >= 0 && b[0] >= 0 && f != b)
            continue; // the two ways disagree: not placed
        s.bytes_of[k] = f[0] >= 0 ? f : b;
        s.empty[k] = s.bytes_of[k][0] < 0 ? 1 : 0;
    }
}

void put_marker(std::vector<uint8_t>& out, uint8_t m) {
    out.push_back(0xFF);
    out.push_back(m);
}

// What the reading of the markers gave: the stream to decode, the frame and the scans.
struct Parsed {
    std::vector<uint8_t> stream;
    Frame frame;
    bool have_frame = false;
    std::vector<Scan> scans;
    bool lost = false;    // the markers could not be followed to the end of the picture
    int64_t lost_at = -1; // where they were lost
    std::string problem;  // why nothing decodes
};

bool parse_frame(const uint8_t* seg, uint32_t len, Parsed& r, Photo& p) {
    if (len < 8) {
        r.problem = "its frame header is not sound";
        return false;
    }
    Frame& f = r.frame;
    f.height = be16(seg + 3);
    f.width = be16(seg + 5);
    const int n = seg[7];
    p.width = f.width;
    p.height = f.height;
    if (seg[2] != 8) {
        r.problem = "samples of " + std::to_string(seg[2]) + " bits: not decoded";
        return false;
    }
    if (f.width == 0 || f.height == 0 || len != 8u + 3u * static_cast<uint32_t>(n) ||
        (n != 1 && n != 3)) {
        r.problem =
            n == 4 ? "four components (CMYK): not decoded" : "its frame header is not sound";
        return false;
    }
    // Checked before any scan is read: the intervals of a scan are counted from the size.
    if (!within_limit(p, f.width, f.height)) {
        r.problem = p.problem;
        return false;
    }
    for (int i = 0; i < n; ++i) {
        Component c;
        c.id = seg[8 + 3 * i];
        c.h = seg[9 + 3 * i] >> 4;
        c.v = seg[9 + 3 * i] & 15;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) {
            r.problem = "its frame header is not sound";
            return false;
        }
        f.hmax = std::max(f.hmax, c.h);
        f.vmax = std::max(f.vmax, c.v);
        f.comps.push_back(c);
    }
    for (Component& c : f.comps) {
        c.bw = ceil_div(ceil_div(f.width * c.h, f.hmax), 8);
        c.bh = ceil_div(ceil_div(f.height * c.v, f.vmax), 8);
    }
    f.mcux = ceil_div(f.width, 8 * f.hmax);
    f.mcuy = ceil_div(f.height, 8 * f.vmax);
    r.have_frame = true;
    return true;
}

// Reads a scan's header; false when it is not sound.
bool parse_scan_header(const uint8_t* seg, uint32_t len, const Frame& f, Scan& s) {
    if (len < 6)
        return false;
    const uint32_t n = seg[2];
    if (n < 1 || n > 4 || len != 6 + 2 * n)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const int id = seg[3 + 2 * i];
        const auto it = std::find_if(f.comps.begin(), f.comps.end(),
                                     [&](const Component& c) { return c.id == id; });
        if (it == f.comps.end())
            return false;
        s.comps.push_back(static_cast<int>(it - f.comps.begin()));
    }
    const uint8_t* tail = seg + 3 + 2 * n;
    s.ss = tail[0];
    s.se = tail[1];
    s.ah = tail[2] >> 4;
    s.al = tail[2] & 15;
    return s.ss <= 63 && s.se <= 63;
}

// Copies the data of scan `s` (from s.data_start) into the stream: with restart markers every
// placed interval and a marker after each, else the bytes before the first hole. False when
// the marker that ends the scan was not seen (nothing after it can be followed).
bool copy_scan(const uint8_t* bytes, const Holes& holes, const Frame& f, Scan& s,
               std::vector<uint8_t>& out) {
    bool end_found = false;
    const std::vector<Token> tokens = walk_scan(bytes, holes, s.data_start, end_found);
    s.data_end = end_found ? tokens.back().at : -1;
    if (s.restart == 0) {
        const auto hole = std::find_if(tokens.begin(), tokens.end(),
                                       [](const Token& t) { return t.kind == Token::hole; });
        int64_t stop = end_found ? s.data_end : holes.next_unknown(s.data_start);
        if (hole != tokens.end()) {
            s.cut = true;
            s.cut_at = hole->at;
            s.cut_end = hole->stop;
            stop = hole->at;
        }
        out.insert(out.end(), bytes + s.data_start, bytes + stop);
        return end_found;
    }
    const int64_t n = ceil_div(mcus_of(f, s), s.restart);
    place_intervals(tokens, end_found, n, least_interval_bytes(f, s), s);
    for (int64_t k = 0; k < n; ++k) {
        const auto& b = s.bytes_of[static_cast<size_t>(k)];
        if (b[0] >= 0)
            out.insert(out.end(), bytes + b[0], bytes + b[1]);
        if (k + 1 < n)
            put_marker(out, static_cast<uint8_t>(0xD0 + k % 8));
    }
    return end_found;
}

// Reads the markers with the known bytes and writes the stream the decoder is handed.
Parsed parse(const uint8_t* bytes, const Holes& holes, Photo& p) {
    Parsed r;
    std::vector<uint8_t>& out = r.stream;
    const int64_t size = holes.size();
    put_marker(out, 0xD8);
    int64_t pos = 2;
    int64_t restart = 0;
    const auto lose = [&](int64_t at) {
        r.lost = true;
        r.lost_at = at;
    };
    const auto unsound = [&] { r.problem = "its markers are not sound"; };
    for (;;) {
        if (pos + 2 > size || !holes.known(pos, pos + 2)) {
            lose(pos);
            break;
        }
        if (bytes[pos] != 0xFF) {
            unsound();
            break;
        }
        const uint8_t m = bytes[pos + 1];
        if (m == 0xFF) { // fill
            ++pos;
            continue;
        }
        if (m == 0xD9)
            break;
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01 || m == 0xD8) {
            pos += 2;
            continue;
        }
        if (pos + 4 > size || !holes.known(pos + 2, pos + 4)) {
            lose(pos);
            break;
        }
        const uint32_t len = be16(bytes + pos + 2);
        if (len < 2) {
            unsound();
            break;
        }
        const int64_t seg_end = pos + 2 + len;
        const bool whole = seg_end <= size && holes.known(pos, seg_end);
        const uint8_t* seg = bytes + pos + 2;
        if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            // Application data and comments: copied when they arrived (one may say how the
            // colours are coded), else left out.
            if (whole)
                out.insert(out.end(), bytes + pos, bytes + seg_end);
            pos = seg_end;
            continue;
        }
        if (!whole) {
            lose(pos);
            break;
        }
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (r.have_frame) {
                unsound();
                break;
            }
            r.frame.progressive = m == 0xC2;
            if (!parse_frame(seg, len, r, p))
                break;
        } else if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            r.problem = m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF
                            ? "lossless coding: not decoded"
                        : m >= 0xC9 ? "arithmetic coding: not decoded"
                                    : "hierarchical coding: not decoded";
            break;
        } else if (m == 0xDD) {
            if (len != 4) {
                unsound();
                break;
            }
            restart = be16(seg + 2);
        } else if (m == 0xDA) {
            Scan s;
            if (!r.have_frame || !parse_scan_header(seg, len, r.frame, s)) {
                unsound();
                break;
            }
            if (r.scans.size() == kMaxScans) {
                r.problem = "more than " + std::to_string(kMaxScans) + " scans: not decoded";
                break;
            }
            out.insert(out.end(), bytes + pos, bytes + seg_end);
            s.restart = restart;
            s.data_start = seg_end;
            const bool ends = copy_scan(bytes, holes, r.frame, s, out);
            r.scans.push_back(std::move(s));
            if (!ends) {
                lose(r.scans.back().data_start);
                break;
            }
            pos = r.scans.back().data_end;
            continue;
        }
        // Tables and the rest are copied as they are.
        out.insert(out.end(), bytes + pos, bytes + seg_end);
        pos = seg_end;
    }
    put_marker(out, 0xD9);
    if (r.problem.empty() && !r.have_frame)
        r.problem = r.lost ? "the header did not arrive" : "it has no frame header";
    else if (r.problem.empty() && r.scans.empty())
        r.problem = r.lost ? "the header did not arrive" : "it has no scan";
    return r;
}

// Whether the scans read give every coefficient of every component its last bit: when they
// do, scans the markers could not be followed to change nothing.
[[maybe_unused]] bool scans_complete(const Frame& f, const std::vector<Scan>& scans) {
    std::vector<std::array<int, 64>> bits(f.comps.size());
    for (auto& b : bits)
        b.fill(-1);
    for (const Scan& s : scans) {
        const int from = f.progressive ? s.ss : 0, to = f.progressive ? s.se : 63;
        for (int c : s.comps) {
            for (int k = from; k <= to; ++k)
                bits[static_cast<size_t>(c)][static_cast<size_t>(k)] = f.progressive ? s.al : 0;
        }
    }
    for (const auto& b : bits) {
        for (int v : b) {
            if (v != 0)
                return false;
        }
    }
    return true;
}

#ifdef IMGCOVER_HAVE_JPEG

// Everything libjpeg's callbacks touch: plain data, so that a longjmp out of the library
// skips no destructor.
struct JpegJob {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jmp_buf jump;
    const uint8_t* stream = nullptr;
    size_t stream_size = 0;
    uint8_t* rgb = nullptr; // width x height x 3, allocated before
    uint32_t width = 0, height = 0;
    int64_t* ran_out = nullptr; // per scan: the row of blocks it ran out of data in
    size_t scans = 0;
    uint32_t rows_read = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_failed(j_common_ptr c) {
    JpegJob* job = static_cast<JpegJob*>(c->client_data);
    (*c->err->format_message)(c, job->message);
    std::longjmp(job->jump, 1);
}

// A warning: data ran out, or did not make sense, in the scan being read.
void jpeg_note(j_common_ptr c, int level) {
    if (level >= 0)
        return;
    JpegJob* job = static_cast<JpegJob*>(c->client_data);
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(c);
    const int scan = d->input_scan_number;
    if (scan >= 1 && static_cast<size_t>(scan) <= job->scans) {
        int64_t& row = job->ran_out[scan - 1];
        row = std::min<int64_t>(row, d->input_iMCU_row);
    }
}

// Decodes the stream into job->rgb, row after row; false, with the library's message, when it
// stopped. No object with a destructor lives here: the library's errors jump back to this
// frame.
bool run_jpeg(JpegJob* job) {
    job->cinfo.err = jpeg_std_error(&job->err);
    job->err.error_exit = jpeg_failed;
    job->err.emit_message = jpeg_note;
    job->cinfo.client_data = job;
    if (setjmp(job->jump)) {
        jpeg_destroy_decompress(&job->cinfo);
        return false;
    }
    jpeg_create_decompress(&job->cinfo);
    job->cinfo.mem->max_memory_to_use = kJpegMemory;
    jpeg_mem_src(&job->cinfo, job->stream, static_cast<unsigned long>(job->stream_size));
    jpeg_read_header(&job->cinfo, TRUE);
    if (job->cinfo.image_width != job->width || job->cinfo.image_height != job->height)
        ERREXIT(&job->cinfo, JERR_IMAGE_TOO_BIG);
    job->cinfo.out_color_space = JCS_RGB;
    job->cinfo.do_fancy_upsampling = FALSE;
    job->cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&job->cinfo);
    if (job->cinfo.output_components != 3)
        ERREXIT(&job->cinfo, JERR_CONVERSION_NOTIMPL);
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        JSAMPROW row = job->rgb + size_t{job->cinfo.output_scanline} * job->width * 3;
        jpeg_read_scanlines(&job->cinfo, &row, 1);
        job->rows_read = job->cinfo.output_scanline;
    }
    jpeg_destroy_decompress(&job->cinfo);
    return true;
}

#endif

// The detail the report and JSON give: coding, subsampling and restart markers.
std::string detail_of(const Frame& f, const std::vector<Scan>& scans) {
    std::string d = f.progressive ? "progressive" : "sequential";
    if (f.comps.size() == 1) {
        d += ", grey";
    } else {
        const Component& y = f.comps[0];
        const bool same = std::all_of(f.comps.begin() + 1, f.comps.end(),
                                      [](const Component& c) { return c.h == 1 && c.v == 1; });
        d += ", ";
        if (same && y.h == 1 && y.v == 1)
            d += "4:4:4";
        else if (same && y.h == 2 && y.v == 2)
            d += "4:2:0";
        else if (same && y.h == 2 && y.v == 1)
            d += "4:2:2";
        else
            d += "other subsampling";
    }
    const bool restarts =
        std::any_of(scans.begin(), scans.end(), [](const Scan& s) { return s.restart > 0; });
    d += restarts ? ", restart markers" : ", no restart markers";
    return d;
}

} // namespace

void decode_jpeg(const uint8_t* bytes, size_t size, Holes& holes, Photo& p) {
    (void)size;
    Parsed r = parse(bytes, holes, p);
    const Frame& f = r.frame;
    if (!r.problem.empty()) {
        p.problem = r.problem;
        return;
    }
    p.detail = detail_of(f, r.scans);
    if (!within_limit(p, f.width, f.height))
        return;
#ifndef IMGCOVER_HAVE_JPEG
    p.problem = "this build has no JPEG decoder";
    return;
#else
    const int64_t cells = f.mcux * f.mcuy;
    const int64_t row_px = 8 * f.vmax, col_px = 8 * f.hmax;
    p.rows = f.mcuy;
    p.row_height = row_px;
    std::vector<uint8_t> rgb(static_cast<size_t>(f.width * f.height * 3), 0);
    std::vector<int64_t> ran_out(r.scans.size(), INT64_MAX);
    JpegJob job;
    job.stream = r.stream.data();
    job.stream_size = r.stream.size();
    job.rgb = rgb.data();
    job.width = static_cast<uint32_t>(f.width);
    job.height = static_cast<uint32_t>(f.height);
    job.ran_out = ran_out.data();
    job.scans = r.scans.size();
    const bool ran = run_jpeg(&job);
    if (!ran && job.rows_read == 0) {
        p.problem = std::string("libjpeg refused it: ") + job.message;
        return;
    }
    // Per cell: lost in some scan; per component: lost so far, for the refinement scans.
    std::vector<uint8_t> bad(static_cast<size_t>(cells), 0);
    std::vector<std::vector<uint8_t>> comp_bad(f.comps.size(),
                                               std::vector<uint8_t>(static_cast<size_t>(cells)));
    const auto lose_rows = [&](const Scan& s, int64_t from_row) {
        for (int64_t cell = from_row * f.mcux; cell < cells; ++cell) {
            for (int c : s.comps)
                comp_bad[static_cast<size_t>(c)][static_cast<size_t>(cell)] = 1;
        }
    };
    for (size_t i = 0; i < r.scans.size(); ++i) {
        const Scan& s = r.scans[i];
        const bool refines = s.ah > 0 && s.ss > 0;
        const int64_t mcus = mcus_of(f, s);
        // A refinement scan reads a block as earlier scans left it: after a lost block it
        // reads wrong, until its next restart marker.
        const auto history_bad = [&](int64_t m) {
            const int64_t cell = cell_of(f, s, m);
            for (int c : s.comps) {
                if (comp_bad[static_cast<size_t>(c)][static_cast<size_t>(cell)])
                    return true;
            }
            return false;
        };
        if (s.restart == 0) {
            int64_t from_row = ran_out[i] == INT64_MAX ? f.mcuy : ran_out[i];
            int64_t first_bad = f.mcuy;
            if (refines) {
                for (int64_t m = 0; m < mcus; ++m) {
                    if (history_bad(m)) {
                        first_bad = cell_of(f, s, m) / f.mcux;
                        break;
                    }
                }
            }
            if (s.cut && from_row < f.mcuy)
                holes.spoil(s.cut_at, s.cut_end - 1, from_row, f.mcuy);
            lose_rows(s, std::min(from_row, first_bad));
            continue;
        }
        const int64_t n = static_cast<int64_t>(s.empty.size());
        std::vector<uint8_t> lost(static_cast<size_t>(n), 0);
        for (int64_t k = 0; k < n; ++k) {
            bool l = s.empty[static_cast<size_t>(k)] != 0;
            for (int64_t m = k * s.restart;
                 !l && refines && m < std::min(mcus, (k + 1) * s.restart); ++m)
                l = history_bad(m);
            lost[static_cast<size_t>(k)] = l ? 1 : 0;
        }
        for (int64_t k = 0; k < n;) {
            if (!lost[static_cast<size_t>(k)]) {
                ++k;
                continue;
            }
            int64_t e = k;
            while (e + 1 < n && lost[static_cast<size_t>(e + 1)])
                ++e;
            // The rows of blocks of intervals [m0, m1] of the run, marked lost.
            const auto lose_intervals = [&](int64_t m0, int64_t m1) {
                std::array<int64_t, 2> rows = {INT64_MAX, 0};
                for (int64_t m = m0 * s.restart; m < std::min(mcus, (m1 + 1) * s.restart); ++m) {
                    const int64_t cell = cell_of(f, s, m);
                    for (int c : s.comps)
                        comp_bad[static_cast<size_t>(c)][static_cast<size_t>(cell)] = 1;
                    rows[0] = std::min(rows[0], cell / f.mcux);
                    rows[1] = std::max(rows[1], cell / f.mcux + 1);
                }
                return rows;
            };
            // The bytes between the placed intervals around the run: the holes there spoil it.
            // Where the markers around an interval of the run were found, the holes between
            // them spoil that interval's rows alone; the others, the intervals not told apart.
            const int64_t from = k > 0 && s.bytes_of[static_cast<size_t>(k - 1)][0] >= 0
                                     ? s.bytes_of[static_cast<size_t>(k - 1)][1]
                                     : s.data_start;
            const int64_t to = e + 1 < n && s.bytes_of[static_cast<size_t>(e + 1)][0] >= 0
                                   ? s.bytes_of[static_cast<size_t>(e + 1)][0]
                               : s.data_end >= 0 ? s.data_end
                                                 : holes.size();
            const auto start_of = [&](int64_t m) {
                const int64_t before = m > 0 ? s.marker_at[static_cast<size_t>(m - 1)] : -1;
                return m == 0 ? s.data_start : before >= 0 ? before + 2 : -1;
            };
            const auto end_of = [&](int64_t m) {
                return m == n - 1 ? s.data_end : s.marker_at[static_cast<size_t>(m)];
            };
            int64_t seg_from = from, untold = k; // the first interval not yet given its holes
            for (int64_t m = k; m <= e; ++m) {
                const int64_t a = start_of(m), b = end_of(m);
                if (a < seg_from || b < a)
                    continue;
                if (untold < m) {
                    const auto rows = lose_intervals(untold, m - 1);
                    holes.spoil(seg_from, a - 1, rows[0], rows[1]);
                }
                const auto rows = lose_intervals(m, m);
                holes.spoil(a, b - 1, rows[0], rows[1]);
                seg_from = b;
                untold = m + 1;
            }
            if (untold <= e) {
                const auto rows = lose_intervals(untold, e);
                holes.spoil(seg_from, to, rows[0], rows[1]);
            }
            k = e + 1;
        }
    }
    for (size_t c = 0; c < f.comps.size(); ++c) {
        for (int64_t cell = 0; cell < cells; ++cell)
            bad[static_cast<size_t>(cell)] |= comp_bad[c][static_cast<size_t>(cell)];
    }
    // Markers lost before every coefficient had its last bit: later scans are missing
    // everywhere.
    if (r.lost && !scans_complete(f, r.scans)) {
        std::fill(bad.begin(), bad.end(), 1);
        const int64_t hole = holes.next_unknown(r.lost_at);
        holes.spoil(hole, hole, 0, f.mcuy);
    }
    // Rows the decoder never gave (it stopped on an error).
    const int64_t rows_given = job.rows_read / row_px;
    if (!ran) {
        for (int64_t cell = rows_given * f.mcux; cell < cells; ++cell)
            bad[static_cast<size_t>(cell)] = 1;
    }
    p.rgb = std::move(rgb);
    p.row_ok.assign(static_cast<size_t>(f.mcuy), 1);
    for (int64_t cell = 0; cell < cells; ++cell) {
        if (!bad[static_cast<size_t>(cell)])
            continue;
        const int64_t x = cell % f.mcux, y = cell / f.mcux;
        p.row_ok[static_cast<size_t>(y)] = 0;
        paint_not_received(p, x * col_px, (x + 1) * col_px, y * row_px, (y + 1) * row_px);
    }
#endif
}

} // namespace imgcover::photo
