/*
 * Draws the coverage map as PNG bytes. map_layout picks the cell size, using default_cell when
 * none is given, along with the rows and margins, and it refuses a picture beyond the limits
 * before any canvas exists. map_png reduces byte_kinds to one worst kind per cell and paints each
 * cell as a kMapSquare square. It then paints the rare kinds again as larger marks on top. Last it
 * adds the scale, the capture range ticks and the legend, then encodes.
 */
#include "map.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kinds.hpp"
#include "png.hpp"
#include "text.hpp"

namespace imgcover {

namespace {

constexpr Rgb kTick{20, 20, 20};
// This counts the seven legend entries at most, plus the two lines of text under them.
constexpr int32_t kMapLegendLines = 9;
constexpr int32_t kLabelEvery = 8; // rows of cells between two scale labels

// The offset label of a map row, and its page as (block,page).
std::string offset_label(int64_t offset) {
    return grouped(offset);
}
std::string page_label(const Analysis& a, int64_t offset) {
    const imgrebuild::PagePlace at =
        imgrebuild::page_at(offset / imgrebuild::kPageBytes, a.head.SC_S);
    return format("(%lld,%d)", static_cast<long long>(at.block), at.page);
}

} // namespace

int64_t default_cell(int64_t imagesize, int32_t width) {
    int64_t cell = 1;
    // The cell doubles until the cells fit. For example, 10,000,000 bytes at width 1,000 allow
    // 1,024,000 cells: cells of 1, 2, 4 and 8 bytes give too many, and 16 gives 625,000.
    while ((imagesize + cell - 1) / cell > int64_t{width} * kMapRows)
        cell *= 2;
    return cell;
}

std::string pages_text(int64_t bytes) {
    const int64_t page = imgrebuild::kPageBytes;
    const int64_t whole = bytes / page, rest = bytes % page;
    if (rest == 0)
        return grouped(whole) + (whole == 1 ? " page" : " pages");
    // The remainder is reduced by the gcd, so one page and a half gives "1 1/2 pages", and a
    // quarter page alone gives "1/4 page".
    const int64_t common = std::gcd(rest, page);
    const std::string part = format("%lld/%lld", static_cast<long long>(rest / common),
                                    static_cast<long long>(page / common));
    return whole == 0 ? part + " page" : grouped(whole) + " " + part + " pages";
}

bool map_layout(const Analysis& a, int64_t cell, int32_t width, MapLayout& m, std::string& error) {
    const int64_t size = a.head.imagesize;
    m.cell = cell > 0 ? cell : default_cell(size, width);
    m.width = width;
    const int64_t cells = (size + m.cell - 1) / m.cell;
    m.rows = std::max<int64_t>(1, (cells + width - 1) / width);
    const int64_t last = std::max<int64_t>(0, size - 1);
    // The left margin is sized to the label of the last offset, the largest one, with 8 pixels on
    // each side.
    m.left = 8 + text_width(offset_label(last)) + 8;
    const int32_t right = 8 + text_width(page_label(a, last)) + 8;
    m.top = 6;
    const int64_t map_wide = int64_t{kMapSquare} * width, map_high = kMapSquare * m.rows;
    m.pixels_wide = std::max<int64_t>(m.left + map_wide + right, 330);
    // The height holds the map, a 10-pixel gap, every legend line that kMapLegendLines allows, and
    // 4 pixels below.
    m.pixels_high = m.top + map_high + 10 + kMapLegendLines * kLegendRow + 4;
    return fits("--map", m.pixels_wide, m.pixels_high, error);
}

bool map_png(const Analysis& a, int64_t cell, int32_t width, std::string& png, std::string& error,
             const Look* look) {
    MapLayout m;
    if (!map_layout(a, cell, width, m, error))
        return false;
    const int64_t size = a.head.imagesize;
    Canvas canvas(static_cast<int32_t>(m.pixels_wide), static_cast<int32_t>(m.pixels_high));
    canvas.fill(0, 0, canvas.width, canvas.height, kBackground);
    const int64_t cells = (size + m.cell - 1) / m.cell;
    const auto square = [&](int64_t k) {
        return std::pair<int32_t, int32_t>{
            static_cast<int32_t>(m.left + kMapSquare * (k % m.width)),
            static_cast<int32_t>(m.top + kMapSquare * (k / m.width))};
    };
    // A square shows the worst kind of its bytes.
    const std::vector<ByteKind> bytes = byte_kinds(a, look);
    std::vector<ByteKind> kinds(static_cast<size_t>(cells));
    for (int64_t k = 0; k < cells; ++k) {
        // The last cell may be short: with cells of 16 bytes and 100 bytes in all, cell 6 covers
        // bytes 96 to 99.
        const int64_t first = k * m.cell, last = std::min(size, first + m.cell) - 1;
        ByteKind worst = ByteKind::first_try;
        for (int64_t o = first; o <= last; ++o)
            worst = std::min(worst, bytes[static_cast<size_t>(o)]);
        kinds[static_cast<size_t>(k)] = worst;
    }
    const auto colour_of = [](ByteKind q) {
        switch (q) {
        case ByteKind::missing:
            return kMissingColour;
        case ByteKind::pending:
            return kPendingColour;
        case ByteKind::unsettled:
            return kUnsettledColour;
        case ByteKind::stale:
            return kStaleColour;
        case ByteKind::one_copy:
            return kOneCopyColour;
        case ByteKind::repeat:
            return kRepeatColour;
        case ByteKind::first_try:
            break;
        }
        return kFirstTryColour;
    };
    // Paints a square (or a mark of `side` pixels centred on it, which may reach into the
    // margins), the unsettled ones as a checker.
    const int32_t map_right = canvas.width, map_bottom = canvas.height;
    const auto paint = [&](int64_t k, int32_t side) {
        const ByteKind q = kinds[static_cast<size_t>(k)];
        const auto [x0, y0] = square(k);
        // A mark of 6 pixels around a 2-pixel square starts (6 - 2) / 2 = 2 pixels left of and
        // above it, so it reaches 2 pixels past the square on each side. Its pixels are clipped to
        // the canvas, not to the map.
        const int32_t x = x0 - (side - kMapSquare) / 2, y = y0 - (side - kMapSquare) / 2;
        for (int32_t dy = 0; dy < side; ++dy) {
            for (int32_t dx = 0; dx < side; ++dx) {
                if (x + dx < 0 || x + dx >= map_right || y + dy < 0 || y + dy >= map_bottom)
                    continue;
                canvas.put(x + dx, y + dy,
                           q == ByteKind::unsettled ? unsettled_mark_at(dx, dy) : colour_of(q));
            }
        }
    };
    for (int64_t k = 0; k < cells; ++k)
        paint(k, kMapSquare);
    // The rare kinds again, larger, over their neighbours.
    const auto kind_at = [&](int64_t k) {
        return k >= 0 && k < cells ? kinds[static_cast<size_t>(k)] : ByteKind::first_try;
    };
    // This pass runs after every square is painted, so the marks lie over their neighbours. A
    // missing cell is marked only when the cells before and after it in cell order are not
    // missing; that order wraps across rows. Long missing runs therefore stay plain squares.
    for (int64_t k = 0; k < cells; ++k) {
        const ByteKind q = kinds[static_cast<size_t>(k)];
        const bool lone_missing = q == ByteKind::missing && kind_at(k - 1) != ByteKind::missing &&
                                  kind_at(k + 1) != ByteKind::missing;
        if (marked_kind(q) && (q != ByteKind::missing || lone_missing))
            paint(k, kMarkSquare);
    }
    // The scale: every kLabelEvery rows, the row's first offset on the left, its page on the
    // right, each with a short line to the row.
    const int32_t right_x = m.left + kMapSquare * m.width;
    for (int64_t r = 0; r < m.rows; r += kLabelEvery) {
        // This is the first byte of row r. For example, width 512 with 16-byte cells gives 8,192
        // bytes a row, so the label at row 8 reads 65,536.
        const int64_t offset = r * m.width * m.cell;
        const int32_t y = static_cast<int32_t>(m.top + kMapSquare * r);
        const std::string left = offset_label(offset);
        canvas.text(m.left - 10 - text_width(left), y - 2, left, kText);
        canvas.text(right_x + 10, y - 2, page_label(a, offset), kText);
        canvas.fill(m.left - 8, y, 3, 1, kText);
        canvas.fill(right_x + 5, y, 3, 1, kText);
    }
    // Ticks at capture range boundaries: beside the row that holds the boundary, on both sides.
    for (const Capture& c : a.captures) {
        if (!c.has_range())
            continue;
        // Both the range start and imgrebuild::range_end get a tick. Ends outside [0, size) are
        // skipped, and each tick spans the height of its cell's row.
        const int64_t ends[2] = {c.math.base, imgrebuild::range_end(c.math)};
        for (const int64_t b : ends) {
            if (b < 0 || b >= size)
                continue;
            const int32_t y = square(b / m.cell).second;
            canvas.fill(m.left - 4, y, 4, kMapSquare, kTick);
            canvas.fill(right_x, y, 4, kMapSquare, kTick);
        }
    }
    // The legend.
    int32_t y = static_cast<int32_t>(m.top + kMapSquare * m.rows + 10);
    const struct {
        Rgb colour;
        const char* label;
        bool shown;
    } legend[] = {{kMissingColour, "missing", true},
                  {kPendingColour, "pending: the pass may still bring it",
                   look != nullptr && look->pending_bytes > 0},
                  {kUnsettledColour, "unsettled: captures disagree", true},
                  {kStaleColour, "from before a change of the memory", !a.changes.empty()},
                  {kOneCopyColour, "one copy: a second is asked for", a.confirm},
                  {kRepeatColour, "received only by a repeat or resend", true},
                  {kFirstTryColour, "received the first time", true}};
    for (const auto& e : legend) {
        if (!e.shown)
            continue;
        canvas.legend(
            y,
            [&](int32_t x, int32_t yy) {
                // The checker is chosen by comparing colours, so the unsettled swatch shows the
                // same pattern as its squares.
                return e.colour == kUnsettledColour ? unsettled_mark_at(x, yy) : e.colour;
            },
            e.label);
        y += kLegendRow;
    }
    const std::string square_text =
        format("1 square (%dx%d pixels) = %s byte%s = %s", kMapSquare, kMapSquare,
               grouped(m.cell).c_str(), m.cell == 1 ? "" : "s", pages_text(m.cell).c_str());
    canvas.text(kLegendLeft, y + 1, square_text, kText);
    y += kLegendRow;
    canvas.text(kLegendLeft, y + 1,
                "left: byte offset, right: (block,page); ticks: capture range ends", kText);
    // Flat colours: the fastest level shrinks them many times.
    png = encode_png(canvas.width, canvas.height, canvas.rgb.data(), Compression::fastest);
    return true;
}

} // namespace imgcover
