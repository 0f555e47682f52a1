#include "picture.hpp"

#include <algorithm>
#include <vector>

#include "kinds.hpp"
#include "map.hpp"
#include "png.hpp"
#include "text.hpp"

namespace imgcover {

namespace {

constexpr int32_t kLegendTop = 8;

void put(uint8_t* q, Rgb c) {
    q[0] = c.r, q[1] = c.g, q[2] = c.b;
}

constexpr Rgb kPendingLight{255, 255, 255}; // pending: a coarse checker of white and the
                                            // map's light grey

// A pending pixel at (x, y).
Rgb pending_at(int64_t x, int64_t y) {
    return (((x >> 2) + (y >> 2)) & 1) == 0 ? kPendingColour : kPendingLight;
}

// Half the pixel, half `tint`: data still shown, in a colour that tells its kind.
Rgb tinted(const uint8_t* q, Rgb tint) {
    return {static_cast<uint8_t>((q[0] + tint.r) / 2), static_cast<uint8_t>((q[1] + tint.g) / 2),
            static_cast<uint8_t>((q[2] + tint.b) / 2)};
}

// How a pixel of kind `k` at (x, y) is drawn where its data is not shown, and as a mark: the
// hole colour, the pending or the unsettled checker, the stale or the one-copy colour.
Rgb kind_colour(ByteKind k, const HoleColour& hole, int64_t x, int64_t y) {
    switch (k) {
    case ByteKind::missing:
        return hole.at(x, y);
    case ByteKind::pending:
        return pending_at(x, y);
    case ByteKind::unsettled:
        return unsettled_at(x, y);
    case ByteKind::stale:
        return kStaleColour;
    default:
        return kOneCopyColour;
    }
}

// A line of the legend: the swatch at its left, if any (of a kind, or of the pixels past the
// end), and its text from x.
enum class Swatch { none, kind, past_end };
struct LegendLine {
    Swatch swatch;
    ByteKind kind;
    int32_t x;
    std::string text;
};

// The legend's lines, for a picture `width` pixels wide, each pixel `shrink` x `shrink` pixels
// of the image: one line per kind that can occur, each wrapped to the width, its swatch on its
// first line.
std::vector<LegendLine> legend_lines(const Analysis& a, const PictureOptions& p, int64_t width,
                                     int64_t shrink, bool pending) {
    std::string scale = format("1 pixel = %s, %s a row, from byte %s",
                               p.pixel == Pixel::gray8 ? "1 byte (gray8)" : "3 bytes (rgb24)",
                               grouped(p.width).c_str(), grouped(p.offset).c_str());
    if (shrink > 1)
        scale += format("; shown at 1/%s: each pixel the mean of %sx%s, the worst kind of them",
                        grouped(shrink).c_str(), grouped(shrink).c_str(), grouped(shrink).c_str());
    const struct {
        Swatch swatch;
        ByteKind kind;
        std::string label;
        bool shown;
    } entries[] = {
        {Swatch::kind, ByteKind::missing, "hole: not received", true},
        {Swatch::kind, ByteKind::pending, "pending: the pass may still bring it", pending},
        {Swatch::kind, ByteKind::unsettled, "unsettled: captures disagree", true},
        {Swatch::kind, ByteKind::stale, "tinted: from before a change of the memory",
         !a.changes.empty()},
        {Swatch::kind, ByteKind::one_copy, "tinted: one copy, a second is asked for", a.confirm},
        {Swatch::past_end, ByteKind::first_try, "past the end of the image", true},
        {Swatch::none, ByteKind::first_try, scale, true}};
    std::vector<LegendLine> lines;
    for (const auto& e : entries) {
        if (!e.shown)
            continue;
        const int32_t x = e.swatch == Swatch::none ? kLegendLeft : kLabelLeft;
        Swatch swatch = e.swatch;
        for (std::string& text : wrapped(e.label, static_cast<int32_t>(width) - x - 2)) {
            lines.push_back({swatch, e.kind, x, std::move(text)});
            swatch = Swatch::none;
        }
    }
    return lines;
}

// Rows of a legend strip of `lines` at `width` pixels; 0 when it is below kMinLegendWidth.
int64_t strip_rows(int64_t width, size_t lines) {
    return width < kMinLegendWidth ? 0 : kLegendTop + kLegendRow * static_cast<int64_t>(lines);
}

// Marks drawn over a picture, at most: past this many small spans the picture is full of its
// kinds anyway.
constexpr size_t kMostMarks = 100'000;

// A mark: a kMarkSquare square centred on pixel (x, y), drawn in the colours of `kind`.
struct Mark {
    int64_t y, x;
    ByteKind kind;
};

// The marks of a picture: one at the first pixel of every run of a marked kind that covers
// fewer than kMarkSquare x kMarkSquare pixels, in the order of their rows.
std::vector<Mark> marks_of(const std::vector<ByteKind>& kinds, int64_t from, int64_t channels,
                           int64_t wide, int64_t shrink) {
    std::vector<Mark> marks;
    const int64_t size = static_cast<int64_t>(kinds.size());
    const int64_t small = int64_t{kMarkSquare} * kMarkSquare * channels * shrink * shrink;
    for (int64_t o = std::max<int64_t>(0, from); o < size && marks.size() < kMostMarks;) {
        const ByteKind k = kinds[static_cast<size_t>(o)];
        int64_t end = o + 1;
        while (end < size && kinds[static_cast<size_t>(end)] == k)
            ++end;
        if (marked_kind(k) && end - o < small) {
            const int64_t px = (o - from) / channels;
            marks.push_back({px / wide / shrink, px % wide / shrink, k});
        }
        o = end;
    }
    return marks;
}

} // namespace

int64_t legend_rows(const Analysis& a, const PictureOptions& p, const Look* look) {
    const bool pending = look != nullptr ? look->pending_bytes > 0 : p.live;
    return strip_rows(p.width, legend_lines(a, p, p.width, 1, pending).size());
}

bool parse_hole_colour(const std::string& text, HoleColour& colour) {
    if (text == "checker") {
        colour = HoleColour{};
        return true;
    }
    const std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(hex, nullptr, 16);
    const Rgb c{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
    colour.a = colour.b = c;
    return true;
}

bool picture_layout(const Analysis& a, const PictureOptions& p, int64_t& wide, int64_t& rows,
                    std::string& error) {
    const int64_t channels = p.pixel == Pixel::gray8 ? 1 : 3;
    const int64_t bytes = a.head.imagesize - p.offset;
    wide = p.width;
    rows = 0;
    if (p.width <= 0 || bytes <= 0)
        return true;
    const int64_t pixels = (bytes + channels - 1) / channels;
    rows = (pixels + p.width - 1) / p.width;
    return fits("--picture", wide, rows + legend_rows(a, p), error);
}

bool picture_png(const Analysis& a, const PictureOptions& p, std::string& png, std::string& error,
                 const Look* look) {
    int64_t wide = 0, rows = 0;
    png.clear();
    if (!picture_layout(a, p, wide, rows, error))
        return false;
    if (rows == 0 || a.image.empty())
        return true;
    const int64_t f = std::max<int64_t>(1, p.shrink);
    const int64_t width = (wide + f - 1) / f, high = (rows + f - 1) / f;
    const std::vector<LegendLine> legend_text =
        legend_lines(a, p, width, f, look != nullptr && look->pending_bytes > 0);
    const int64_t legend_height = strip_rows(width, legend_text.size());
    if (f > 1 && !fits("--picture", width, high + legend_height, error))
        return false;
    const int64_t size = a.head.imagesize;
    const int channels = p.pixel == Pixel::gray8 ? 1 : 3;
    const int64_t pixels = (size - p.offset + channels - 1) / channels;
    const std::vector<ByteKind> kinds = byte_kinds(a, look);
    const std::vector<Mark> marks = marks_of(kinds, p.offset, channels, wide, f);
    // Stored: received data barely shrinks, and deflating it at any level costs several
    // analyses.
    PngWriter out(static_cast<int32_t>(width), static_cast<int32_t>(high + legend_height),
                  Compression::stored);
    std::vector<uint8_t> line(static_cast<size_t>(width) * 3);
    const uint8_t* image = a.image.data();
    size_t first_mark = 0; // the first mark that may reach this row or a later one
    for (int64_t y = 0; y < high; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            // The pixels of the image this one stands for: the worst kind of their bytes, and
            // the mean of the bytes received.
            ByteKind worst = ByteKind::first_try;
            int64_t seen = 0, sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            for (int64_t sy = y * f; sy < std::min(rows, (y + 1) * f); ++sy) {
                for (int64_t sx = x * f; sx < std::min(wide, (x + 1) * f); ++sx) {
                    const int64_t px = sy * wide + sx;
                    if (px >= pixels)
                        break;
                    ++seen;
                    const int64_t at = p.offset + px * channels;
                    const int n = static_cast<int>(std::min<int64_t>(channels, size - at));
                    for (int c = 0; c < n; ++c) {
                        const ByteKind k = kinds[static_cast<size_t>(at + c)];
                        worst = std::min(worst, k);
                        if (k != ByteKind::missing && k != ByteKind::pending) {
                            sum[c] += image[at + c];
                            ++count[c];
                        }
                    }
                }
            }
            uint8_t* q = &line[static_cast<size_t>(x) * 3];
            if (seen == 0) {
                put(q, past_end_at(x, y));
                continue;
            }
            if (worst <= ByteKind::unsettled) {
                put(q, kind_colour(worst, p.hole, x, y));
                continue;
            }
            // A last pixel with fewer than three bytes shows the bytes it has, 0 for the rest.
            for (int c = 0; c < 3; ++c) {
                const int from = channels == 1 ? 0 : c;
                q[c] = count[from] > 0 ? static_cast<uint8_t>(sum[from] / count[from]) : 0;
            }
            if (worst == ByteKind::stale)
                put(q, tinted(q, kStaleColour));
            else if (worst == ByteKind::one_copy)
                put(q, tinted(q, kOneCopyColour));
        }
        // The marks that reach this row, over their neighbours.
        while (first_mark < marks.size() && marks[first_mark].y + kMarkSquare / 2 < y)
            ++first_mark;
        for (size_t m = first_mark; m < marks.size() && marks[m].y - (kMarkSquare - 1) / 2 <= y;
             ++m) {
            const Mark& k = marks[m];
            if (y > k.y + kMarkSquare / 2)
                continue;
            const int64_t x0 = k.x - (kMarkSquare - 1) / 2;
            for (int64_t x = std::max<int64_t>(0, x0); x < std::min(width, x0 + kMarkSquare); ++x) {
                put(&line[static_cast<size_t>(x) * 3], kind_colour(k.kind, p.hole, x, y));
            }
        }
        out.row(line.data());
    }
    // The legend strip, wrapped to the picture's width.
    if (legend_height > 0) {
        Canvas legend(static_cast<int32_t>(width), static_cast<int32_t>(legend_height));
        legend.fill(0, 0, legend.width, legend.height, kBackground);
        int32_t y = kLegendTop;
        for (const LegendLine& l : legend_text) {
            switch (l.swatch) {
            case Swatch::kind:
                legend.legend(
                    y, [&](int32_t x, int32_t yy) { return kind_colour(l.kind, p.hole, x, yy); },
                    l.text);
                break;
            case Swatch::past_end:
                legend.legend(y, past_end_at, l.text);
                break;
            case Swatch::none:
                legend.text(l.x, y + 1, l.text, kText);
                break;
            }
            y += kLegendRow;
        }
        for (int32_t r = 0; r < legend_height; ++r)
            out.row(legend.at(0, r));
    }
    png = out.finish();
    return true;
}

} // namespace imgcover
