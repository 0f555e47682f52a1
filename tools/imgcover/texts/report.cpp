#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "checksum.hpp"
#include "common/sent_image.hpp"
#include "image/image.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace imgcover {

namespace {

std::string range_text(const PageRange& r) {
    return format("(%d,%d)-(%d,%d)", r.SSC, r.SP, r.ESC, r.EP);
}

// Per capture: true when no capture after it covers the same exact range, so that its report
// is the one an operator acts on.
std::vector<bool> last_of_range(const Analysis& a) {
    std::vector<bool> last(a.captures.size(), false);
    std::set<PageRange> later;
    for (size_t i = a.captures.size(); i-- > 0;) {
        const Capture& c = a.captures[i];
        if (c.has_range())
            last[i] = later.insert(c.range).second;
    }
    return last;
}

// The report's lines are at most this wide, so that it never wraps on a terminal of 80 columns.
constexpr size_t kReportWidth = 80;

// `items` joined by ", " after `lead`, the line broken before an item that would pass the
// report's width and carried on under `indent` spaces; ends with a line feed.
std::string wrapped(const std::string& lead, const std::vector<std::string>& items, size_t indent) {
    std::string s = lead, line;
    size_t at = columns(lead);
    for (size_t k = 0; k < items.size(); ++k) {
        const std::string item = items[k] + (k + 1 < items.size() ? "," : "");
        if (k > 0 && at + 1 + columns(item) > kReportWidth) {
            s += "\n" + std::string(indent, ' ');
            at = indent;
        } else if (k > 0 || !lead.empty()) {
            s += ' ';
            ++at;
        }
        s += item;
        at += columns(item);
    }
    return s + "\n";
}

// What the lines of a capture were, when any was not a sound frame of its own slot or a frame
// was contradicted; else nothing.
std::string line_quality(const CaptureFile& f) {
    const CaptureRead& c = f.read;
    if (c.blank_lines + c.bad_lines + c.not_image + c.duplicate_frames + f.contradicted_frames == 0)
        return {};
    std::vector<std::string> items;
    const auto add = [&](int64_t n, const char* what) {
        if (n > 0)
            items.push_back(grouped(n) + " " + what);
    };
    add(c.blank_lines, "blank");
    add(c.bad_lines, "not a valid frame");
    add(c.not_image, "not image data");
    add(c.duplicate_frames, "duplicate");
    add(f.contradicted_frames, "contradicted");
    return wrapped("    " + grouped(c.progress.lines) + " lines:", items, 6);
}

// The last byte of the image in the capture's pages.
int64_t last_byte(const Analysis& a, const Capture& c) {
    return std::min<int64_t>(imgrebuild::range_end(c.math) - 1, a.head.imagesize - 1);
}

// Bytes of the image in the slots the capture did not receive.
int64_t missing_in_file(const Analysis& a, const Capture& c) {
    const int64_t last = last_byte(a, c);
    const CaptureRead& r = a.read_of(c);
    if (r.received.empty()) {
        // Nothing received: its slots, one after the other from its base, within the image
        // and the image buffer, as the slots' spans are cut.
        const int64_t first = std::max<int64_t>(0, c.math.base);
        const int64_t end =
            std::min({last, int64_t{imgrebuild::kImageBufSize} - 1,
                      c.math.base + int64_t{c.math.mcomsize} * imgrebuild::kSlotBytes - 1});
        return std::max<int64_t>(0, end - first + 1);
    }
    int64_t n = 0;
    for (int32_t PN = 0; PN < c.math.mcomsize; ++PN) {
        if (r.got(PN))
            continue;
        const Span s = imgrebuild::slot_span(imgrebuild::slot_offset(c.math, PN), last);
        n += std::max<int64_t>(0, s.last - s.first + 1);
    }
    return n;
}

// The uncovered bytes before each of the analysis's missing spans, and in all of them (the
// last), so that the uncovered bytes of any range are counted in a look-up, not byte by byte.
std::vector<int64_t> missing_before(const Analysis& a) {
    std::vector<int64_t> before(a.missing.size() + 1, 0);
    for (size_t k = 0; k < a.missing.size(); ++k)
        before[k + 1] = before[k] + a.missing[k].last - a.missing[k].first + 1;
    return before;
}

// The uncovered bytes from image offset 0 up to, not including, `o`; `before` is
// missing_before(a).
int64_t missing_below(const Analysis& a, const std::vector<int64_t>& before, int64_t o) {
    const auto it = std::lower_bound(a.missing.begin(), a.missing.end(), o,
                                     [](const Span& s, int64_t at) { return s.last < at; });
    const size_t k = static_cast<size_t>(it - a.missing.begin());
    int64_t n = before[k];
    if (it != a.missing.end() && it->first < o)
        n += o - it->first;
    return n;
}

// Bytes of the image in the capture's pages that no capture covered.
int64_t missing_in_image(const Analysis& a, const std::vector<int64_t>& before, const Capture& c) {
    const int64_t first = std::max<int64_t>(0, c.math.base), last = last_byte(a, c);
    if (last < first)
        return 0;
    return missing_below(a, before, last + 1) - missing_below(a, before, first);
}

// The lines on copies: how many covered bytes rest on one capture file, whether they wait for a
// second (--confirm, or a link that corrupted frames) and what that costs; nothing before a byte
// is received.
std::string copies_text(const Analysis& a) {
    if (a.covered_bytes == 0)
        return {};
    if (a.single_copy_bytes == 0)
        return a.confirmed_bytes == a.covered_bytes
                   ? "copies: two capture files or more gave every byte received\n"
                   : "copies: no byte from one capture file only\n";
    const std::string bytes =
        format("copies: %s byte%s from one capture file only", grouped(a.single_copy_bytes).c_str(),
               a.single_copy_bytes == 1 ? "" : "s");
    if (!a.link_corrupts())
        return word_wrapped(
            bytes + (a.confirm ? ", asked for again (--confirm)" : "; --confirm asks for a second"),
            "", kReportWidth - 1);
    // The corruption seen: bytes two files or more gave, and how many of them frames disagreed
    // on. A byte given twice is contested when either copy is corrupted, so a single copy is
    // wrong about half as often.
    const int64_t checked = a.confirmed_bytes + a.unsettled_bytes;
    const double rate =
        checked > 0 ? static_cast<double>(a.contested_bytes) / (2.0 * static_cast<double>(checked))
                    : 0.0;
    const int64_t wrong = static_cast<int64_t>(
        std::ceil(std::min(1.0, rate) * static_cast<double>(a.single_copy_bytes)));
    const std::string guess = format("; about %s of them may be wrong", grouped(wrong).c_str());
    if (!a.needs_confirm())
        return word_wrapped(bytes + guess + ", trusted (--trust-one-copy)", "", kReportWidth - 1);
    return word_wrapped(bytes + guess, "", kReportWidth - 1) +
           (a.confirm ? "  asked for again (--confirm)\n"
                      : "  the link corrupted frames: bytes from one capture wait for a second;\n"
                        "  --trust-one-copy to accept them\n");
}

// The line on the image's checksum, where one was given.
std::string checksum_text(const Analysis& a) {
    const Checksum& c = a.checksum;
    if (!c.given)
        return {};
    const std::string head = "checksum: " + c.algorithm + " " + c.expected;
    if (c.matched && c.settled_bytes > 0)
        return word_wrapped(head + format(" matches once %s contested byte%s take%s the only "
                                          "values that match it",
                                          grouped(c.settled_bytes).c_str(),
                                          c.settled_bytes == 1 ? "" : "s",
                                          c.settled_bytes == 1 ? "s" : ""),
                            "", kReportWidth - 1);
    if (c.matched)
        return head + " matches the image\n";
    std::string s = head + " does not match the image";
    if (c.too_many)
        s += format("; too many contested bytes to settle by it (more than %s combinations)",
                    grouped(kMaxCombinations).c_str());
    else if (a.covered_bytes == a.head.imagesize)
        s += "; the plan asks again for the bytes on one copy";
    return word_wrapped(s, "", kReportWidth - 1);
}

// The line on the rebuild's image: where output.bin, which keeps each byte's last frame, differs
// from the decided image; nothing where it holds the same.
std::string differs_text(const Analysis& a) {
    if (a.differs_bytes == 0)
        return {};
    const std::string where =
        format("output.bin differs at %s byte%s where the rebuild keeps the last frame",
               grouped(a.differs_bytes).c_str(), a.differs_bytes == 1 ? "" : "s");
    return word_wrapped(where + (a.extracted ? ": --extract wrote the image"
                                             : ": imgcover --extract FILE writes the image"),
                        "", kReportWidth - 1);
}

// A page counted from block SC_S page 0, as (block,page).
std::string page_text(const Analysis& a, int64_t p) {
    return format("(%lld,%lld)", static_cast<long long>(a.head.SC_S + p / imgrebuild::kBlockPages),
                  static_cast<long long>(p % imgrebuild::kBlockPages));
}

// The files listed before capture `before` some of whose pages hold a stale byte: their first
// names, at most `most`, and how many there are.
std::vector<std::string> stale_sources(const Analysis& a, size_t before, size_t most,
                                       size_t& count) {
    std::vector<std::string> names;
    std::vector<bool> seen(a.files.size(), false);
    count = 0;
    for (size_t i = 0; i < before; ++i) {
        const Capture& c = a.captures[i];
        if (!c.has_range() || seen[static_cast<size_t>(c.file)])
            continue;
        const int64_t first = c.math.base,
                      last = std::min<int64_t>(c.math.limit, a.head.imagesize - 1);
        const auto hit = std::lower_bound(a.stale.begin(), a.stale.end(), first,
                                          [](const Span& s, int64_t o) { return s.last < o; });
        if (hit == a.stale.end() || hit->first > last)
            continue;
        seen[static_cast<size_t>(c.file)] = true;
        if (++count <= most)
            names.push_back(shortened(c.name, 40));
    }
    return names;
}

// What the report says of a memory that changed between passes: the captures that showed it and
// their pages, and how many bytes still rest on captures from before it, and which.
std::string changes_text(const Analysis& a) {
    if (a.changes.empty())
        return {};
    constexpr size_t kShown = 3;
    const size_t shown = std::min(a.changes.size(), kShown);
    std::string said = "changed memory: the image seems to have changed between passes: frames of";
    for (size_t k = 0; k < shown; ++k) {
        const Change& c = a.changes[a.changes.size() - shown + k];
        said += std::string(k == 0           ? " "
                            : k + 1 == shown ? " and "
                                             : ", ") +
                shortened(a.captures[c.listing].name, 40) + " (pages " +
                page_text(a, c.first_page) + "-" + page_text(a, c.last_page) + ")";
    }
    if (a.changes.size() > shown)
        said += format(" (the last %zu of %zu changes)", shown, a.changes.size());
    said += " disagree with earlier captures over whole frames.";
    if (a.stale_bytes > 0) {
        size_t count = 0;
        const std::vector<std::string> names =
            stale_sources(a, a.changes.back().listing, kShown, count);
        std::string which;
        for (size_t k = 0; k < names.size(); ++k)
            which += (k == 0 ? "" : ", ") + names[k];
        if (count > names.size())
            which += format(" and %zu more", count - names.size());
        said += " " + grouped(a.stale_bytes) +
                (a.stale_bytes == 1 ? " byte still rests" : " bytes still rest") +
                " on captures from before the change" + (which.empty() ? "" : " (" + which + ")") +
                ": the plan asks for every page of them again.";
    }
    return word_wrapped(said, "", kReportWidth - 1);
}

// The columns of the per-capture table: the name's and the range's widths, and the counts'.
struct Columns {
    size_t name = 7, range = 5, slots = 5, got = 3;
};

Columns columns_for(const Analysis& a) {
    Columns w;
    size_t longest = 0;
    for (const Capture& c : a.captures) {
        longest = std::max(longest, columns(printable(c.name)));
        if (c.status == CaptureStatus::bad_name || c.status == CaptureStatus::bad_range)
            continue;
        w.range = std::max(w.range, range_text(c.range).size());
        w.slots = std::max(w.slots, std::to_string(c.math.mcomsize).size());
        w.got = std::max(w.got, std::to_string(c.math.mcomsize).size());
    }
    // The name takes what the other columns leave of the width, never less than 12.
    const size_t rest = 2 + w.range + 2 + w.slots + 2 + w.got + 2 + 12 + 2 + 12;
    w.name = std::max<size_t>(
        w.name, std::min(longest, kReportWidth - std::min<size_t>(rest, kReportWidth - 12)));
    return w;
}

// `text` followed by spaces up to `width` columns.
std::string padded(const std::string& text, size_t width) {
    const size_t n = columns(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

// The table of captures: one row each, with a line under it for what its lines were and for
// what the rebuild's own report says differently; then the notes the marks call for.
// The lines under capture `c`'s row: that it is unreadable, or what the rebuild's own report
// says differently (`last`: no later capture covers its range), and what its lines were.
std::string row_notes(const Analysis& a, const Capture& c, bool last, bool& overstated,
                      bool& understated) {
    const CaptureFile& f = a.file_of(c);
    const int32_t truth = f.all_passes_slots;
    std::string s;
    if (c.status == CaptureStatus::unreadable) {
        s += "    unreadable: not received yet\n";
    } else if (c.reported >= 0 && c.reported < truth) {
        s += format("    ! rebuild lists only %d missing slot%s; %d after every pass\n", c.reported,
                    c.reported == 1 ? "" : "s", truth);
        understated = true;
    } else if (c.reported > truth && last) {
        s += format("    * rebuild lists %d missing slot%s; %d after every pass\n", c.reported,
                    c.reported == 1 ? "" : "s", truth);
        overstated = true;
    }
    return s + line_quality(f);
}

std::string capture_table(const Analysis& a) {
    const Columns w = columns_for(a);
    const int ws = static_cast<int>(w.slots), wg = static_cast<int>(w.got);
    const size_t before_missing = w.name + 2 + w.range + 2 + w.slots + 2 + w.got + 2;
    std::string s = std::string(before_missing + 7, ' ') + "missing bytes\n";
    s += padded("capture", w.name) + "  " + padded("range", w.range) +
         format("  %*s  %*s  %12s  %12s\n", ws, "slots", wg, "got", "in this file", "in the image");
    bool overstated = false, understated = false;
    const std::vector<bool> last = last_of_range(a);
    const std::vector<int64_t> before = missing_before(a);
    // Per file, its counts, made at its first listing: a file listed again costs nothing more.
    // Its row is made once per name: a name listed again repeats it.
    struct Counts {
        int64_t got = -1, in_file = 0, in_image = 0;
        std::string row;             // the row of the name it was last listed under
        const char* named = nullptr; // that name's text, to tell when it is listed again
    };
    std::vector<Counts> counts(a.files.size());
    for (size_t i = 0; i < a.captures.size(); ++i) {
        const Capture& c = a.captures[i];
        if (c.has_range()) {
            Counts& n = counts[static_cast<size_t>(c.file)];
            if (n.named != nullptr && c.name == n.named) {
                s += n.row;
                s += row_notes(a, c, last[i], overstated, understated);
                continue;
            }
        }
        const std::string name = padded(shortened(c.name, w.name), w.name) + "  ";
        if (c.status == CaptureStatus::bad_name) {
            s += name + "not a capture name\n";
            continue;
        }
        if (c.status == CaptureStatus::bad_range) {
            s += name + range_text(c.range) + "\n" +
                 format("    a range of fewer than 1 or more than %d pages\n",
                        imgrebuild::kMaxPages);
            continue;
        }
        const CaptureFile& f = a.file_of(c);
        Counts& n = counts[static_cast<size_t>(c.file)];
        if (n.got < 0) {
            n.got = 0;
            for (uint8_t r : f.read.received)
                n.got += r;
            n.in_file = missing_in_file(a, c);
            n.in_image = missing_in_image(a, before, c);
        }
        n.row = name + padded(range_text(c.range), w.range) +
                format("  %*d  %*lld  %12s  %12s\n", ws, c.math.mcomsize, wg,
                       static_cast<long long>(n.got), grouped(n.in_file).c_str(),
                       grouped(n.in_image).c_str());
        n.named = c.name.c_str();
        s += n.row;
        s += row_notes(a, c, last[i], overstated, understated);
    }
    s += "(missing bytes in this file: of the slots this capture did not receive; in the\n"
         " image: of its range, that no capture has received yet, after every pass and\n"
         " resend)\n";
    if (overstated)
        s += "* the rebuild's report after the last pass over that range lists more: it merges\n"
             "  a pass only with the file just before it.\n";
    if (understated)
        s += "! the rebuild's report lists fewer: it merged that file with another range whose\n"
             "  numbers have the same sum, and takes slots of that range as received.\n";
    return s;
}

// The operator's next steps after a plan, in the spelling of this platform's console.
std::string next_steps(const Analysis& a, const std::vector<Request>& plan,
                       const ReportFiles& files) {
#ifdef _WIN32
    const char* sep = "\\";
    const char* move = "move /y";
    const char* rebuild = "imgrebuild.exe < NUL > imgrebuild.log";
#else
    const char* sep = "/";
    const char* move = "mv";
    const char* rebuild = "imgrebuild </dev/null >imgrebuild.log";
#endif
    // Names go into commands whole, quoted as the console needs, never shortened.
    const bool here = a.dir == ".";
    const std::string dir = companion::console_word(a.dir);
    const std::string plan_file = companion::console_word(files.plan);
    const std::string next_file = companion::console_word(files.next_info);
    // A run sent from an image file is sent again from that file.
    std::string image, sent;
    if (companion::sent_file_of(a.walk.head_text[0], sent))
        image = " --image " + companion::console_word(sent);
    std::string s = "\nnext steps:\n";
    if (!files.uplink.empty())
        s += "  1. send the requests in " + companion::console_word(files.uplink) +
             " to the spacecraft" + (files.plan.empty() ? "\n" : "; in a drill:\n");
    else if (!files.plan.empty())
        s += "  1. send the plan in " + plan_file + " to the spacecraft; in a drill:\n";
    else
        s += "  1. send the requests above to the spacecraft (--plan FILE writes them)\n";
    if (!files.plan.empty())
        s += "       framesim --out " + (here ? std::string(".") : dir) + " --ranges " + plan_file +
             image + "\n";
    s += format("  2. wait until the %s capture%s it asks for %s received, under those names\n",
                grouped(static_cast<int64_t>(plan.size())).c_str(), plan.size() == 1 ? "" : "s",
                plan.size() == 1 ? "is" : "are");
    if (!files.next_info.empty()) {
        s += "  3. replace file_info.txt by the next run description, then rebuild:\n";
        s += "       " + std::string(move) + " " + next_file + " " +
             (here ? std::string() : companion::console_word(a.dir + sep + "file_info.txt")) +
             (here ? "file_info.txt" : "") + "\n";
        s += "       " + (here ? std::string() : "cd " + dir + " && ") + rebuild + "\n";
    } else {
        s += "  3. make the next run description (--next-info FILE), put it in place of\n"
             "     file_info.txt, then rebuild: " +
             std::string(rebuild) + "\n";
    }
    s += "  4. run imgcover again with a new --prefix (auto takes the next round) until it\n"
         "     says complete\n";
    return s;
}

// Spans of bytes, one a line, the first 20 then how many more.
std::string spans_list(const std::vector<Span>& spans) {
    std::string s;
    const size_t shown = std::min<size_t>(spans.size(), 20);
    for (size_t k = 0; k < shown; ++k) {
        const Span& m = spans[k];
        s += format("  bytes %10s - %10s  (%s)\n", grouped(m.first).c_str(),
                    grouped(m.last).c_str(), grouped(m.last - m.first + 1).c_str());
    }
    if (spans.size() > shown)
        s += format("  ... and %zu more\n", spans.size() - shown);
    return s;
}

// A unit of rows for one: "rows of blocks" gives "row of blocks".
std::string singular_unit(const std::string& rows) {
    return rows.rfind("rows", 0) == 0 ? "row" + rows.substr(4) : rows;
}

// Requests whose rows of the photo the report names, at most.
constexpr size_t kUnblockLines = 5;

// With a photo, what the first requests that unblock any of its rows unblock, in the plan's
// order: "  request 1 (pages (1,12)-(1,15)) unblocks 9 rows of blocks", at most kUnblockLines
// of them, then how many more do; nothing without a photo or when none unblocks a row.
std::string unblocks_text(const Look& look) {
    const std::vector<int64_t>& rows = look.notes.unblocks;
    std::string s;
    size_t said = 0, more = 0;
    for (size_t k = 0; k < rows.size() && k < look.plan.size(); ++k) {
        if (rows[k] <= 0)
            continue;
        if (said == kUnblockLines) {
            ++more;
            continue;
        }
        // Within the report's width however far the pages lie.
        s += word_wrapped(format("request %zu (pages %s) unblocks %s %s", k + 1,
                                 range_text(look.plan[k].range).c_str(), grouped(rows[k]).c_str(),
                                 rows[k] == 1 ? singular_unit(look.notes.row_unit).c_str()
                                              : look.notes.row_unit.c_str()),
                          "  ", kReportWidth - 1);
        ++said;
    }
    if (more > 0)
        s += format("  ... and %zu more request%s unblock%s rows of the photo\n", more,
                    more == 1 ? "" : "s", more == 1 ? "s" : "");
    return s;
}

} // namespace

std::string human_report(const Analysis& a, const std::vector<Request>& plan,
                         const ReportFiles& files, const RunCheck* check) {
    return human_report(a, look_of(a, plan, check), files);
}

std::string human_report(const Analysis& a, const Look& look, const ReportFiles& files,
                         const Photo* photo) {
    if (photo == nullptr)
        photo = look.photo.get();
    const std::vector<Request>& plan = look.plan;
    const RunCheck* check = look.checked ? &look.check : nullptr;
    std::string s = "run in " + shortened(a.dir, 30) +
                    format(": imagesize %s, SC_S %d, %d of %d listed captures\n\n",
                           grouped(a.head.imagesize).c_str(), a.head.SC_S,
                           static_cast<int32_t>(a.captures.size()), a.head.numfile);
    s += capture_table(a);

    const int64_t size = a.head.imagesize;
    s += format("\nimage: %s of %s bytes covered (%s)\n", grouped(a.covered_bytes).c_str(),
                grouped(size).c_str(), percent_text(a.covered_bytes, size, a.complete()).c_str());
    if (photo != nullptr)
        s += word_wrapped(photo_line(*photo), "", kReportWidth - 1);
    if (a.contested_bytes > 0) {
        s += format("contested: %s byte%s (sound frames gave %s different values)\n",
                    grouped(a.contested_bytes).c_str(), a.contested_bytes == 1 ? "" : "s",
                    a.contested_bytes == 1 ? "it" : "them");
        if (a.unsettled_bytes == 0)
            s += "unsettled: none (more capture files gave one value than any other)\n";
        else
            s += format("unsettled: %s byte%s in %zu span%s\n", grouped(a.unsettled_bytes).c_str(),
                        a.unsettled_bytes == 1 ? "" : "s", a.unsettled.size(),
                        a.unsettled.size() == 1 ? "" : "s") +
                 "  (as many capture files gave one value as another: the plan asks for their\n"
                 "  pages again, and a copy that agrees with one of them settles them)\n" +
                 spans_list(a.unsettled);
    }
    s += copies_text(a);
    s += checksum_text(a);
    s += differs_text(a);
    s += changes_text(a);
    const bool rebuilds = check == nullptr || check->rebuild.verdict == Verdict::succeeds;
    if (a.complete() && !rebuilds) {
        s += "every byte was received, but imgrebuild will not rebuild the image:\n";
    } else if (a.complete()) {
        s += "complete: every byte was received\n";
        if (a.single_copy_bytes > 0 && !a.checksum.matched)
            s += format("  (%s byte%s rest%s on one copy that nothing checked)\n",
                        grouped(a.single_copy_bytes).c_str(), a.single_copy_bytes == 1 ? "" : "s",
                        a.single_copy_bytes == 1 ? "s" : "");
    } else if (!a.missing.empty() && look.missing.empty()) {
        s += "not complete: the bytes still lacking may yet come in this pass\n";
    } else if (a.missing.empty() && a.checksum.given && !a.checksum.matched && a.stale_bytes == 0) {
        s += "not complete: the image does not match the checksum given\n";
    } else if (a.missing.empty() && a.unsettled_bytes > 0) {
        s += "not complete: unsettled bytes wait for a copy that agrees with one value\n";
    } else if (a.missing.empty() && a.stale_bytes > 0) {
        s += "not complete: bytes from before the memory changed wait for a newer copy\n";
    } else if (a.missing.empty() && a.known()) {
        s += "not complete: output.bin would differ from the image; the plan asks again\n";
    } else if (a.missing.empty()) {
        s += a.confirm ? "not complete: bytes that rest on one copy wait for a second (--confirm)\n"
                       : "not complete: bytes that rest on one copy wait for a second\n";
    } else if (!look.missing.empty()) {
        s += format("missing: %s bytes in %zu span%s\n", grouped(look.missing_bytes).c_str(),
                    look.missing.size(), look.missing.size() == 1 ? "" : "s");
        s += spans_list(look.missing);
    }
    if (look.pending_bytes > 0)
        s += format("pending: %s bytes the pass may still bring (it is %s)\n",
                    grouped(look.pending_bytes).c_str(), pass_name(look.activity.pass));
    if (!rebuilds)
        s += outcome_text(check->rebuild);
    if (plan.empty())
        return s + "plan: nothing to ask for again\n";
    const int64_t pages = planned_pages(plan);
    s += format("\nplan: %zu request%s, %s page%s to send again\n", plan.size(),
                plan.size() == 1 ? "" : "s", grouped(pages).c_str(), pages == 1 ? "" : "s");
    if (look.notes.left_pages > 0)
        s += format("  (cut by --max-pages: %s page%s left for later contacts)\n",
                    grouped(look.notes.left_pages).c_str(), look.notes.left_pages == 1 ? "" : "s");
    if (look.provisional())
        s += "  (provisional: the pass has not ended; pending bytes are not asked for)\n";
    const size_t shown = std::min<size_t>(plan.size(), 20);
    for (size_t k = 0; k < shown; ++k)
        s += format("  pages %-22s ", range_text(plan[k].range).c_str()) +
             shortened(plan[k].name, kReportWidth - 31) + "\n";
    if (plan.size() > shown)
        s += format("  ... and %zu more (see --plan)\n", plan.size() - shown);
    s += unblocks_text(look);
    if (!files.plan.empty() || !files.next_info.empty() || !files.uplink.empty())
        s += next_steps(a, plan, files);
    return s;
}

namespace {

// Spans as the JSON gives them: [first, last] pairs, in order.
nlohmann::json spans_json(const std::vector<Span>& spans) {
    nlohmann::json out = nlohmann::json::array();
    for (const Span& s : spans)
        out.push_back({s.first, s.last});
    return out;
}

} // namespace

// Capture `i`'s entry of the JSON. A file listed again refers to its first listing's entry
// (same_file_as) for what its file holds, and keeps what is its own: its range, whether it is a
// repeat, and the rebuild's report for it.
nlohmann::json capture_json(const Analysis& a, const Look& look, size_t i) {
    using nlohmann::json;
    const Capture& c = a.captures[i];
    json e;
    e["name"] = utf8_clean(c.name);
    // A capture the pass may still bring, or bring more of, is pending rather than unreadable.
    const bool pending = i < look.activity.pending.size() && look.activity.pending[i] != 0;
    e["status"] = pending ? "pending" : status_name(c.status);
    e["frames"] = c.has_range() ? a.read_of(c).frames : 0;
    if (c.has_range() && a.file_of(c).shares) {
        // The same file as listings under other ranges: the first listing of that file.
        e["one_file_with"] = a.files[static_cast<size_t>(a.file_of(c).identity)].first;
    }
    if (c.has_range() && !a.first_listing(i)) {
        e["same_file_as"] = a.file_of(c).first;
        e["SSC"] = c.range.SSC;
        e["SP"] = c.range.SP;
        e["ESC"] = c.range.ESC;
        e["EP"] = c.range.EP;
        e["mcomsize"] = c.math.mcomsize;
        e["repeat"] = c.repeat;
        if (c.reported >= 0)
            e["reported_by_rebuild"] = c.reported;
        return e;
    }
    if (c.has_range()) {
        const CaptureRead& r = a.read_of(c);
        e["lines"] = r.progress.lines;
        e["blank_lines"] = r.blank_lines;
        e["bad_lines"] = r.bad_lines;
        e["not_image"] = r.not_image;
        e["duplicate_frames"] = r.duplicate_frames;
        e["contradicted_frames"] = a.file_of(c).contradicted_frames;
    }
    if (c.status != CaptureStatus::bad_name) {
        e["SSC"] = c.range.SSC;
        e["SP"] = c.range.SP;
        e["ESC"] = c.range.ESC;
        e["EP"] = c.range.EP;
    }
    if (c.has_range()) {
        e["mcomsize"] = c.math.mcomsize;
        // Slots as spans: a capture that received one frame of 20,000 slots is two pairs,
        // not 19,999 numbers.
        int32_t count = 0;
        e["missing_slot_spans"] =
            spans_json(missing_slot_spans(a.read_of(c).received, c.math.mcomsize, count));
        e["missing_slots_count"] = count;
        e["missing_after_all_passes_spans"] = spans_json(a.file_of(c).all_passes);
        e["missing_after_all_passes_count"] = a.file_of(c).all_passes_slots;
        e["repeat"] = c.repeat;
    }
    if (c.reported >= 0)
        e["reported_by_rebuild"] = c.reported;
    if (c.has_range() && !a.read_of(c).warning.empty())
        e["warning"] = utf8_clean(a.read_of(c).warning);
    return e;
}

// The rebuild's outcome as JSON.
nlohmann::json outcome_json(const Outcome& o) {
    static const char* const verdicts[] = {"succeeds", "fails", "unsure"};
    nlohmann::json j;
    j["outcome"] = verdicts[static_cast<int>(o.verdict)];
    if (o.verdict == Verdict::succeeds)
        return j;
    if (o.verdict == Verdict::fails)
        j["log"] = o.log;
    j["line"] = o.line > 0 ? nlohmann::json(o.line) : nlohmann::json(nullptr);
    if (!o.name.empty())
        j["name"] = utf8_clean(o.name);
    j["why"] = utf8_clean(o.why);
    j["todo"] = utf8_clean(o.todo);
    return j;
}

nlohmann::json to_json(const Analysis& a, const std::vector<Request>& plan, bool with_captures,
                       const RunCheck* check) {
    return to_json(a, look_of(a, plan, check), with_captures);
}

nlohmann::json photo_json(const Photo& p) {
    using nlohmann::json;
    json j;
    j["format"] = p.format == PhotoFormat::none ? json(nullptr) : json(format_name(p.format));
    if (p.format == PhotoFormat::none)
        return j;
    j["detail"] = p.detail;
    j["width"] = p.width;
    j["height"] = p.height;
    j["decoded"] = p.decoded();
    if (!p.decoded()) {
        j["problem"] = p.problem;
        return j;
    }
    j["row_unit"] = p.format == PhotoFormat::jpeg ? "rows of blocks" : "rows";
    j["row_height"] = p.row_height;
    j["rows"] = p.rows;
    j["rows_decodable"] = p.rows_decodable;
    j["first_hole"] = p.first_hole >= 0 ? json(p.first_hole) : json(nullptr);
    j["first_hole_row"] = p.first_hole_row >= 0 ? json(p.first_hole_row) : json(nullptr);
    json spans = json::array();
    for (const Spoiling& sp : p.spoiling)
        spans.push_back({{"first", sp.first},
                         {"last", sp.last},
                         {"rows", sp.rows},
                         {"first_row", sp.first_row}});
    j["spoiling_spans"] = std::move(spans);
    return j;
}

nlohmann::json to_json(const Analysis& a, const Look& look, bool with_captures,
                       const Photo* photo) {
    if (photo == nullptr)
        photo = look.photo.get();
    using nlohmann::json;
    const std::vector<Request>& plan = look.plan;
    const RunCheck* check = look.checked ? &look.check : nullptr;
    json j;
    j["imagesize"] = a.head.imagesize;
    j["SC_S"] = a.head.SC_S;
    j["numfile"] = a.head.numfile;
    j["complete"] = look.complete; // as the exit status: the rebuild will make the image too
    j["covered_bytes"] = a.covered_bytes;
    j["missing_bytes"] = look.missing_bytes;
    j["pending_bytes"] = look.pending_bytes;
    j["pass"] = pass_name(look.activity.pass);
    j["provisional"] = look.provisional();
    j["frames"] = total_frames(a);
    j["missing_spans"] = spans_json(look.missing);
    j["pending_spans"] = spans_json(look.pending);
    j["contested_bytes"] = a.contested_bytes;
    j["unsettled_bytes"] = a.unsettled_bytes;
    j["unsettled_spans"] = spans_json(a.unsettled);
    j["confirm"] = a.confirm;
    j["link_corrupts"] = a.link_corrupts();
    j["trust_one_copy"] = a.trust_one_copy;
    j["confirmed_bytes"] = a.confirmed_bytes;
    j["single_copy_bytes"] = a.single_copy_bytes;
    j["rebuild_differs"] = a.differs_bytes;
    j["rebuild_differs_spans"] = spans_json(a.differs);
    if (a.checksum.given)
        j["checksum"] = {{"algorithm", a.checksum.algorithm},
                         {"expected", a.checksum.expected},
                         {"matched", a.checksum.matched},
                         {"settled_bytes", a.checksum.settled_bytes}};
    else
        j["checksum"] = nullptr;
    j["stale_bytes"] = a.stale_bytes;
    j["stale_spans"] = spans_json(a.stale);
    json changes = json::array();
    for (const Change& c : a.changes) {
        const auto at = [&](int64_t p) {
            return json::array(
                {a.head.SC_S + p / imgrebuild::kBlockPages, p % imgrebuild::kBlockPages});
        };
        changes.push_back({{"name", utf8_clean(a.captures[c.listing].name)},
                           {"first_page", at(c.first_page)},
                           {"last_page", at(c.last_page)},
                           {"frames", c.frames}});
    }
    j["changes"] = std::move(changes);
    json captures = json::array();
    for (size_t i = 0; with_captures && i < a.captures.size(); ++i)
        captures.push_back(capture_json(a, look, i));
    j["captures"] = std::move(captures);
    json requests = json::array();
    for (size_t k = 0; k < plan.size(); ++k) {
        const Request& q = plan[k];
        json r = {{"SSC", q.range.SSC},
                  {"SP", q.range.SP},
                  {"ESC", q.range.ESC},
                  {"EP", q.range.EP},
                  {"name", q.name}};
        // With a photo: the rows of it the request's holes spoil, and those it unblocks.
        if (k < look.notes.spoils.size())
            r["spoils_rows"] = look.notes.spoils[k];
        if (k < look.notes.unblocks.size())
            r["unblocks_rows"] = look.notes.unblocks[k];
        requests.push_back(std::move(r));
    }
    j["plan"] = std::move(requests);
    j["plan_pages_left"] = look.notes.left_pages;
    if (check != nullptr) {
        j["rebuild"] = outcome_json(check->rebuild);
        json warnings = json::array();
        for (const RunWarning& w : check->warnings)
            warnings.push_back(
                {{"kind", w.kind}, {"lines", w.lines}, {"text", utf8_clean(w.text)}});
        j["run_warnings"] = std::move(warnings);
    }
    if (photo != nullptr)
        j["photo"] = photo_json(*photo);
    return j;
}

} // namespace imgcover

namespace imgcover {

std::string json_text(const Analysis& a, const std::vector<Request>& plan, const RunCheck* check) {
    return json_text(a, look_of(a, plan, check));
}

std::string json_text(const Analysis& a, const Look& look, const Photo* photo) {
    // The whole object without its captures, then the captures put in one by one, indented as
    // dump(2) indents them, so that no tree of every capture is ever held.
    const std::string head = to_json(a, look, false, photo).dump(2);
    const std::string mark = "\"captures\": []";
    const size_t at = head.find(mark);
    std::string s = head.substr(0, at) + "\"captures\": [";
    for (size_t i = 0; i < a.captures.size(); ++i) {
        std::string e = capture_json(a, look, i).dump(2);
        s += i == 0 ? "\n    " : ",\n    ";
        for (const char ch : e) {
            s += ch;
            if (ch == '\n')
                s += "    ";
        }
    }
    s += a.captures.empty() ? "]" : "\n  ]";
    s += head.substr(at + mark.size());
    return s + "\n";
}

} // namespace imgcover
