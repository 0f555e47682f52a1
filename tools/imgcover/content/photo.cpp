/*
 * Decodes a picture file that has arrived only in part, and works out which rows decode and which
 * missing bytes spoil them. decode_photo sniffs the format from fully known signature bytes. It
 * then builds a Holes index of the runs of unknown bytes and hands both to the format's decoder.
 * The decoder fills rgb and row_ok and, through spoil, marks on each run the rows it kept from
 * decoding. From those marks decode_photo derives the ranked spoiling spans and the bounded
 * hole_rows records, which rows_spoiled and rows_unblocked later attribute to caller-given byte
 * spans; photo_line and photo_share turn the figures into report text.
 */
#include "photo.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "decoders.hpp"
#include "picture_limits.hpp"
#include "text.hpp"

namespace imgcover {

namespace photo {

// Records each maximal run of bytes whose known flag is 0 as an inclusive [first, last] pair, so
// the runs come out ascending and disjoint, which run_at's binary search relies on. For known =
// {1,0,0,1,0} the runs are [1,2] and [4,4].
Holes::Holes(const uint8_t* known, size_t size) : size_(static_cast<int64_t>(size)) {
    const uint8_t* p = known;
    const uint8_t* end = known + size;
    while (p < end) {
        // Unknown bytes are few in a photo worth looking at: skip known ones a word at a time.
        while (p < end && *p != 0)
            ++p;
        if (p == end)
            break;
        const uint8_t* q = p;
        while (q < end && *q == 0)
            ++q;
        // q has stopped on the first known byte after the run, or at end, so the run's last byte
        // is q - 1.
        runs.push_back({p - known, q - known - 1});
        p = q;
    }
}

// Index of the first run ending at or after `at`, found by binary search over the ascending runs;
// runs.size() when all end before it. With runs [5,7] and [12,12], run_at(8) is 1.
size_t Holes::run_at(int64_t at) const {
    return static_cast<size_t>(
        std::partition_point(runs.begin(), runs.end(), [&](const Run& r) { return r.last < at; }) -
        runs.begin());
}

// If `at` lies inside the found run it is itself unknown; otherwise that run starts later. With
// the runs above, next_unknown(6) is 6 and next_unknown(8) is 12.
int64_t Holes::next_unknown(int64_t at) const {
    if (at >= size_)
        return size_;
    const size_t i = run_at(at);
    if (i == runs.size())
        return size_;
    return std::max(at, runs[i].first);
}

// `at` itself unless it lies inside a run, else the byte after that run, capped at size_. With the
// runs above, next_known(6) is 8 and next_known(8) is 8.
int64_t Holes::next_known(int64_t at) const {
    if (at >= size_)
        return size_;
    const size_t i = run_at(at);
    if (i == runs.size() || runs[i].first > at)
        return at;
    return std::min(runs[i].last + 1, size_);
}

// Widens the rows [row_lo, row_hi) recorded on every run overlapping bytes [from, to]. A negative
// row_lo on a run is treated as no rows yet, so the first call sets the range and later calls take
// the hull of both. An empty row range changes nothing.
void Holes::spoil(int64_t from, int64_t to, int64_t row_lo, int64_t row_hi) {
    if (row_lo >= row_hi)
        return;
    for (size_t i = run_at(from); i < runs.size() && runs[i].first <= to; ++i) {
        Run& r = runs[i];
        if (r.row_lo < 0) {
            r.row_lo = row_lo;
            r.row_hi = row_hi;
        } else {
            r.row_lo = std::min(r.row_lo, row_lo);
            r.row_hi = std::max(r.row_hi, row_hi);
        }
    }
}

// The product is only taken once each side is within kMaxPictureSide, which keeps it from
// overflowing. On refusal the reason is left in p.problem for the report.
bool within_limit(Photo& p, int64_t width, int64_t height) {
    if (width <= kMaxPictureSide && height <= kMaxPictureSide &&
        width * height <= kMaxPicturePixels)
        return true;
    p.problem = "beyond the size limit of " + grouped(kMaxPicturePixels) + " pixels and " +
                grouped(kMaxPictureSide) + " a side: not decoded";
    return false;
}

// The far ends are clamped to the picture, but x0 and y0 are used as given, so they must already
// lie within it.
void paint_not_received(Photo& p, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    x1 = std::min(x1, p.width);
    y1 = std::min(y1, p.height);
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* q = p.rgb.data() + (y * p.width + x0) * 3;
        for (int64_t x = x0; x < x1; ++x, q += 3)
            std::memcpy(q, kNotReceivedRgb, 3);
    }
}

namespace {

// The rows each hole spoils, as the photo keeps them: holes that spoil a row that does not
// decode, neighbours with the same rows joined, then neighbours merged until at most
// kHoleRecords are left.
std::vector<Photo::HoleRows> hole_records(const std::vector<Holes::Run>& runs, const Photo& p) {
    std::vector<Photo::HoleRows> out;
    for (const Holes::Run& r : runs) {
        // Rows are clamped to the picture. Runs no decoder spoiled (negative row_lo), and runs
        // whose rows fall outside the picture, are dropped. A run with exactly the previous
        // record's rows only extends that record's last byte.
        const int64_t lo = std::clamp<int64_t>(r.row_lo, 0, p.rows);
        const int64_t hi = std::clamp<int64_t>(r.row_hi, lo, p.rows);
        if (r.row_lo < 0 || lo == hi)
            continue;
        if (!out.empty() && out.back().row_lo == lo && out.back().row_hi == hi)
            out.back().last = r.last;
        else
            out.push_back({r.first, r.last, lo, hi});
    }
    // Each pass merges records pairwise in place (k never passes i), halving the count rounded up:
    // 5 records with a limit of 2 go to 3, then 2. A merged record spans both byte ranges and the
    // hull of both row ranges, so [0,2) and [5,6) become [0,6).
    while (out.size() > kHoleRecords) {
        size_t k = 0;
        for (size_t i = 0; i < out.size(); i += 2, ++k) {
            Photo::HoleRows m = out[i];
            if (i + 1 < out.size()) {
                m.last = out[i + 1].last;
                m.row_lo = std::min(m.row_lo, out[i + 1].row_lo);
                m.row_hi = std::max(m.row_hi, out[i + 1].row_hi);
            }
            out[k] = m;
        }
        out.resize(k);
    }
    return out;
}

} // namespace

} // namespace photo

const char* format_name(PhotoFormat f) {
    switch (f) {
    case PhotoFormat::jpeg:
        return "JPEG";
    case PhotoFormat::png:
        return "PNG";
    case PhotoFormat::ppm:
        return "PPM";
    case PhotoFormat::pgm:
        return "PGM";
    case PhotoFormat::none:
        break;
    }
    return "none";
}

// Every signature byte must be both known and equal; a file shorter than the signature is none.
PhotoFormat sniff_photo(const uint8_t* bytes, const uint8_t* known, size_t size) {
    const auto is = [&](const char* signature, size_t n) {
        if (size < n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (known[i] == 0 || bytes[i] != static_cast<uint8_t>(signature[i]))
                return false;
        }
        return true;
    };
    if (is("\xFF\xD8\xFF", 3))
        return PhotoFormat::jpeg;
    if (is("\x89PNG\r\n\x1A\n", 8))
        return PhotoFormat::png;
    // A netpbm header: the magic number, then white space or a comment.
    const auto spaced = size >= 3 && known[2] != 0 &&
                        (std::strchr(" \t\r\n#", bytes[2]) != nullptr && bytes[2] != 0);
    // The bytes[2] != 0 test in `spaced` is needed because strchr also matches the string's
    // terminating NUL.
    if (spaced && is("P6", 2))
        return PhotoFormat::ppm;
    if (spaced && is("P5", 2))
        return PhotoFormat::pgm;
    return PhotoFormat::none;
}

Photo decode_photo(const uint8_t* bytes, const uint8_t* known, size_t size) {
    Photo p;
    p.format = sniff_photo(bytes, known, size);
    if (p.format == PhotoFormat::none)
        return p;
    // Holes is built only for a recognised format; first_hole stays -1 when every byte is known.
    photo::Holes holes(known, size);
    if (!holes.runs.empty())
        p.first_hole = holes.runs.front().first;
    switch (p.format) {
    case PhotoFormat::jpeg:
        photo::decode_jpeg(bytes, size, holes, p);
        break;
    case PhotoFormat::png:
        photo::decode_png(bytes, size, holes, p);
        break;
    case PhotoFormat::ppm:
    case PhotoFormat::pgm:
        photo::decode_pnm(bytes, size, holes, p);
        break;
    case PhotoFormat::none:
        break;
    }
    // A decoder that gave up leaves rgb empty. Clearing row_ok makes decoded() false and skips the
    // hole analysis below.
    if (p.rgb.empty()) {
        p.rows_decodable = 0;
        p.row_ok.clear();
        return p;
    }
    p.rows_decodable = std::count(p.row_ok.begin(), p.row_ok.end(), uint8_t{1});
    // What each hole spoils: the rows in its range that do not decode.
    std::vector<int64_t> bad_before(p.row_ok.size() + 1, 0);
    // bad_before[r] counts the rows before r that do not decode, so a range's count is the
    // difference of two entries. For row_ok {1,0,0,1} it is {0,0,1,2,2}, and bad_in(0, 3) is 2.
    for (size_t r = 0; r < p.row_ok.size(); ++r)
        bad_before[r + 1] = bad_before[r] + (p.row_ok[r] ? 0 : 1);
    const auto bad_in = [&](int64_t lo, int64_t hi) {
        lo = std::clamp<int64_t>(lo, 0, p.rows);
        hi = std::clamp<int64_t>(hi, lo, p.rows);
        return bad_before[static_cast<size_t>(hi)] - bad_before[static_cast<size_t>(lo)];
    };
    for (const photo::Holes::Run& r : holes.runs) {
        if (r.row_lo < 0)
            continue;
        const int64_t rows = bad_in(r.row_lo, r.row_hi);
        if (rows == 0)
            continue;
        // Finds the first failing row in the run's range; since bad_in found at least one, the
        // scan stops on it before row_hi.
        int64_t first_row = r.row_lo;
        while (first_row < r.row_hi && p.row_ok[static_cast<size_t>(first_row)])
            ++first_row;
        p.spoiling.push_back({r.first, r.last, rows, first_row});
        // The match is by first byte, so first_hole_row is set only when the first hole spoils at
        // least one row; otherwise it stays -1.
        if (r.first == p.first_hole)
            p.first_hole_row = first_row;
    }
    p.hole_rows = photo::hole_records(holes.runs, p);
    // hole_rows is taken from every run before the cut. The stable sort keeps runs spoiling
    // equally many rows in file order, and then only the kSpoilingSpans largest are kept.
    std::stable_sort(p.spoiling.begin(), p.spoiling.end(),
                     [](const Spoiling& x, const Spoiling& y) { return x.rows > y.rows; });
    if (p.spoiling.size() > kSpoilingSpans)
        p.spoiling.resize(kSpoilingSpans);
    return p;
}

Photo photo_of(const Analysis& a) {
    // The decoded length is the header's imagesize, clamped to the bytes held. Bytes past the end
    // of coverage stay unknown, and a covered byte counts as known only when it is not also
    // unsettled.
    const size_t size = static_cast<size_t>(
        std::clamp<int64_t>(a.head.imagesize, 0, static_cast<int64_t>(a.image.size())));
    std::vector<uint8_t> known(size);
    const size_t have = std::min(size, a.coverage.size());
    for (size_t i = 0; i < have; ++i)
        known[i] = (a.coverage[i] & kCovered) != 0 && (a.coverage[i] & kUnsettled) == 0;
    return decode_photo(a.image.data(), known.data(), size);
}

namespace {

// The indexes of `units` in the file's order.
std::vector<size_t> in_file_order(const std::vector<Span>& units) {
    std::vector<size_t> order(units.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t x, size_t y) { return units[x].first < units[y].first; });
    return order;
}

} // namespace

std::vector<int64_t> rows_spoiled(const Photo& p, const std::vector<Span>& units) {
    std::vector<int64_t> rows(units.size(), 0);
    if (!p.decoded() || p.hole_rows.empty() || units.empty())
        return rows;
    const std::vector<size_t> order = in_file_order(units);
    // Per unit, the rows of each hole with a byte in it: the records and the units are both
    // ascending and disjoint, so the pairs are at most as many as both together.
    struct Part {
        size_t unit;
        int64_t lo, hi;
    };
    std::vector<Part> parts;
    // A two-pointer walk. u skips the units ending before the hole but is not moved past the units
    // it collects, so a unit spanning several holes is paired with each of them.
    size_t u = 0;
    for (const Photo::HoleRows& h : p.hole_rows) {
        while (u < order.size() && units[order[u]].last < h.first)
            ++u;
        for (size_t v = u; v < order.size() && units[order[v]].first <= h.last; ++v)
            parts.push_back({order[v], h.row_lo, h.row_hi});
    }
    // Sorting by unit, then row_lo, lets each unit's row ranges be merged into disjoint stretches
    // below, so a row spoiled by two of its holes is counted once.
    std::sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) {
        return x.unit != y.unit ? x.unit < y.unit : x.lo < y.lo;
    });
    // Rows that do not decode, counted before each row.
    std::vector<int64_t> bad_before(p.row_ok.size() + 1, 0);
    for (size_t r = 0; r < p.row_ok.size(); ++r)
        bad_before[r + 1] = bad_before[r] + (p.row_ok[r] ? 0 : 1);
    const auto bad_in = [&](int64_t lo, int64_t hi) {
        const int64_t n = static_cast<int64_t>(p.row_ok.size());
        lo = std::clamp<int64_t>(lo, 0, n);
        hi = std::clamp<int64_t>(hi, lo, n);
        return bad_before[static_cast<size_t>(hi)] - bad_before[static_cast<size_t>(lo)];
    };
    for (size_t i = 0; i < parts.size();) {
        const size_t unit = parts[i].unit;
        int64_t lo = parts[i].lo, hi = parts[i].hi;
        for (++i; i < parts.size() && parts[i].unit == unit; ++i) {
            // A gap starts a new stretch; touching or overlapping ranges join. For ranges [2,5),
            // [4,8) and [10,11), the failing rows of [2,8) and [10,11) are added.
            if (parts[i].lo > hi) {
                rows[unit] += bad_in(lo, hi);
                lo = parts[i].lo;
            }
            hi = std::max(hi, parts[i].hi);
        }
        rows[unit] += bad_in(lo, hi);
    }
    return rows;
}

std::vector<int64_t> rows_unblocked(const Photo& p, const std::vector<Span>& units) {
    std::vector<int64_t> rows(units.size(), 0);
    if (!p.decoded() || p.hole_rows.empty() || units.empty())
        return rows;
    // The units in the file's order, to find the one a hole lies in.
    const std::vector<size_t> order = in_file_order(units);
    constexpr int64_t kNone = -1;
    // Finds the first unit ending at or after the hole's first byte by binary search. Gives kNone
    // when the hole starts in no unit or runs past that unit's end.
    const auto unit_of = [&](const Photo::HoleRows& h) -> int64_t {
        const auto it = std::partition_point(order.begin(), order.end(),
                                             [&](size_t u) { return units[u].last < h.first; });
        if (it == order.end() || units[*it].first > h.first || units[*it].last < h.last)
            return kNone;
        return static_cast<int64_t>(*it);
    };
    // A sweep down the rows with the units of the holes that spoil each: a row that does not
    // decode is unblocked by a unit when every hole spoiling it lies in that one unit.
    struct Event {
        int64_t row;
        int64_t unit;
        bool opens;
    };
    std::vector<Event> events;
    events.reserve(p.hole_rows.size() * 2);
    for (const Photo::HoleRows& h : p.hole_rows) {
        const int64_t u = unit_of(h);
        events.push_back({h.row_lo, u, true});
        events.push_back({h.row_hi, u, false});
    }
    // Every record has row_lo < row_hi, so each close sorts after its own open. The order among
    // events on one row does not matter, because all of them are applied before that row is
    // judged.
    std::sort(events.begin(), events.end(),
              [](const Event& x, const Event& y) { return x.row < y.row; });
    std::multiset<int64_t> active;
    size_t e = 0;
    const int64_t last_row = std::min<int64_t>(p.rows, static_cast<int64_t>(p.row_ok.size()));
    for (int64_t row = 0; row < last_row; ++row) {
        for (; e < events.size() && events[e].row <= row; ++e) {
            if (events[e].opens)
                active.insert(events[e].unit);
            else
                active.erase(active.find(events[e].unit));
        }
        if (active.empty() || p.row_ok[static_cast<size_t>(row)] != 0)
            continue;
        // The multiset holds one entry per hole spoiling this row, so its smallest and largest
        // being the same unit means all of them lie in it. kNone is -1, the smallest value, so a
        // single hole outside every unit keeps the row from being credited.
        const int64_t u = *active.begin();
        if (u != kNone && *active.rbegin() == u)
            ++rows[static_cast<size_t>(u)];
    }
    return rows;
}

Photo without_pixels(Photo p) {
    // Assigning a fresh vector releases the pixel memory, not just its size. row_ok stays, so
    // decoded() still holds.
    p.rgb = std::vector<uint8_t>();
    return p;
}

std::string photo_share(const Photo& p) {
    if (p.format == PhotoFormat::none)
        return {};
    const std::string name = std::string("photo ") + format_name(p.format);
    if (!p.decoded())
        return name + " not decoded";
    // Integer division rounds down, so 29 of 30 rows shows 96%. A picture with no counted rows
    // shows 100%.
    const int64_t percent = p.rows > 0 ? p.rows_decodable * 100 / p.rows : 100;
    return name + " " + grouped(p.rows_decodable) + " of " + grouped(p.rows) + " rows (" +
           std::to_string(percent) + "%)";
}

std::string photo_line(const Photo& p) {
    if (p.format == PhotoFormat::none)
        return "photo: the image is no picture file (JPEG, PNG, PPM or PGM) as far as received";
    std::string line = std::string("photo: ") + format_name(p.format);
    // width stays 0 until a decoder has read the header, so the size is left out before then.
    if (p.width > 0)
        line += " " + std::to_string(p.width) + "x" + std::to_string(p.height);
    // The problem text was set by the decoder or by within_limit.
    if (!p.decoded())
        return line + ": " + p.problem;
    const char* unit = p.format == PhotoFormat::jpeg ? " rows of blocks" : " rows";
    // Never 100% while a row is owed.
    int64_t percent = p.rows > 0 ? p.rows_decodable * 100 / p.rows : 100;
    line += ", " + grouped(p.rows_decodable) + " of " + grouped(p.rows) + unit + " decode (" +
            std::to_string(percent) + "%)";
    // first_hole_row stays -1 when the first hole spoils no row, which selects the second wording.
    if (p.first_hole >= 0) {
        line += "; the first hole, at byte " + grouped(p.first_hole);
        line +=
            p.first_hole_row >= 0 ? ", spoils row " + grouped(p.first_hole_row) : ", spoils no row";
    }
    return line;
}

} // namespace imgcover
