#include "plan.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "folder.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace imgcover {

using namespace imgrebuild;

namespace {

// The round N of a name rN_..., N of at most 9 digits; 0 when the name is not of that form.
int64_t round_of(const std::string& n) {
    size_t k = 1;
    int64_t round = 0;
    while (k < n.size() && k < 10 && n[k] >= '0' && n[k] <= '9')
        round = round * 10 + (n[k++] - '0');
    return n.size() > 2 && n[0] == 'r' && k > 1 && k < n.size() && n[k] == '_' ? round : 0;
}

// The highest round of the capture files in folder `dir`, the folder listed again only when it
// changed (a watch asks at every look).
int64_t highest_round_in_folder(const std::string& dir) {
    static std::mutex m;
    static std::string seen_dir;
    static FileMark seen_mark;
    static int64_t seen_round = 0;
    const FileMark now = mark_of(dir.empty() ? "." : dir);
    const std::lock_guard<std::mutex> lock(m);
    if (now.exists && dir == seen_dir && same_mark(now, seen_mark))
        return seen_round;
    int64_t highest = 0;
    for (const std::string& name : captures_in_folder(dir).names)
        highest = std::max(highest, round_of(name));
    seen_dir = dir;
    seen_mark = now;
    seen_round = highest;
    return highest;
}

} // namespace

std::string round_prefix(const Analysis& a, const std::string& prefix) {
    if (prefix != "auto")
        return prefix;
    int64_t highest = highest_round_in_folder(a.dir);
    for (const Capture& c : a.captures)
        highest = std::max(highest, round_of(c.name));
    return "r" + std::to_string(highest + 1);
}

namespace {

// The requests for `runs` (page indexes from offset 0), in their order, named with `prefix`,
// at most `most` pages in all (0: no bound), the request that would pass it cut short; pages no
// name can state are counted in `unnameable`, those past the bound in `left`.
// The pages of each request go in `pages` when given.
std::vector<Request> requests_of(const std::vector<Span>& runs, int32_t SC_S,
                                 const std::string& prefix, int64_t most, int64_t& unnameable,
                                 int64_t& left, std::vector<Span>* pages = nullptr) {
    // The last page a name can state: page 1023 of block 2^31 - 1.
    const int64_t last_named = (int64_t{INT32_MAX} - SC_S + 1) * kBlockPages - 1;
    std::vector<Request> plan;
    unnameable = left = 0;
    int64_t room = most > 0 ? most : INT64_MAX;
    for (const Span& r : runs) {
        const int64_t end = std::min(r.last, last_named);
        unnameable += r.last - std::max(end, r.first - 1);
        for (int64_t first = r.first; first <= end; first += kMaxPages) {
            int64_t last = std::min(end, first + kMaxPages - 1);
            if (room == 0) {
                left += last - first + 1;
                continue;
            }
            if (last - first + 1 > room) {
                left += last - first + 1 - room;
                last = first + room - 1;
            }
            room -= last - first + 1;
            PageRange range{};
            if (range_of_pages(first, last, SC_S, range)) {
                plan.push_back({range, capture_name(prefix, range)});
                if (pages != nullptr)
                    pages->push_back({first, last});
            }
        }
    }
    return plan;
}

// What a page is asked for, in the plan's order: the lowest class a byte of it has.
enum PageClass : uint8_t {
    kUnsettledPage,  // a byte whose last value another frame contradicts, and no copy agrees
    kMissingPage,    // a byte no capture covered
    kStalePage,      // a byte given before the memory changed
    kSuspectPage,    // a byte on one copy, in the range of a capture where corruption was seen
    kSingleCopyPage, // a byte on one copy, elsewhere
    kClasses,
    kNotAsked = 0xff
};

// Per page from offset 0: the class it is asked for in, kNotAsked when none. Single-copy bytes
// count only when the analysis asks to confirm; uncovered bytes within `leave_out` not at all.
std::vector<uint8_t> page_classes(const Analysis& a, const std::vector<Span>* leave_out) {
    const int64_t pages = (a.head.imagesize + kPageBytes - 1) / kPageBytes;
    std::vector<uint8_t> cls(static_cast<size_t>(pages), kNotAsked);
    const auto mark = [&](const std::vector<Span>& spans, uint8_t c) {
        for (const Span& s : spans) {
            for (int64_t p = s.first / kPageBytes; p <= s.last / kPageBytes && p < pages; ++p)
                cls[static_cast<size_t>(p)] = std::min(cls[static_cast<size_t>(p)], c);
        }
    };
    // A checksum that matched vouches for every byte; one that did not asks for the bytes on
    // one copy too. Unless the image was written out, the pages where the rebuild's last frame
    // is not the decided value are asked for with the missing ones (a frame received last puts
    // them right).
    if (!a.checksum.matched)
        mark(a.unsettled, kUnsettledPage);
    if (leave_out != nullptr && !leave_out->empty())
        mark(spans_without(a.missing, *leave_out), kMissingPage);
    else
        mark(a.missing, kMissingPage);
    if (!a.extracted)
        mark(a.differs, kMissingPage);
    mark(a.stale, kStalePage);
    const bool confirming = !a.checksum.matched && (a.needs_confirm() || a.checksum.given);
    if (!confirming || a.single_copy.empty())
        return cls;
    // Pages in the range of a capture where corruption was seen (a contradicted frame, a line
    // that is no valid frame): counted over ranges with a running sum, however many there are.
    std::vector<int32_t> starts(static_cast<size_t>(pages) + 1, 0);
    for (const Capture& c : a.captures) {
        if (!c.has_range())
            continue;
        const CaptureFile& f = a.file_of(c);
        if (f.contradicted_frames == 0 && f.read.bad_lines == 0)
            continue;
        const int64_t first = std::max<int64_t>(0, c.math.base) / kPageBytes;
        const int64_t last = std::min<int64_t>(imgrebuild::range_end(c.math) / kPageBytes, pages);
        if (first < last) {
            ++starts[static_cast<size_t>(first)];
            --starts[static_cast<size_t>(last)];
        }
    }
    int32_t inside = 0;
    std::vector<bool> suspect(static_cast<size_t>(pages));
    for (int64_t p = 0; p < pages; ++p)
        suspect[static_cast<size_t>(p)] = (inside += starts[static_cast<size_t>(p)]) > 0;
    for (const Span& s : a.single_copy) {
        for (int64_t p = s.first / kPageBytes; p <= s.last / kPageBytes && p < pages; ++p) {
            const uint8_t c = suspect[static_cast<size_t>(p)] ? kSuspectPage : kSingleCopyPage;
            cls[static_cast<size_t>(p)] = std::min(cls[static_cast<size_t>(p)], c);
        }
    }
    return cls;
}

// The bytes of runs of pages.
std::vector<Span> bytes_of_pages(const std::vector<Span>& pages) {
    std::vector<Span> bytes;
    bytes.reserve(pages.size());
    for (const Span& p : pages)
        bytes.push_back({p.first * kPageBytes, (p.last + 1) * kPageBytes - 1});
    return bytes;
}

// The runs of pages to ask for, in the plan's order: class by class, each class's runs in the
// order of the image, but for the missing runs with a photo: those whose holes spoil more of
// its rows first. Pages of one class are joined across at most `join` pages that nothing asks for;
// a page asked for in another class is never joined over, so that every page is asked for once.
std::vector<Span> ordered_runs(const std::vector<uint8_t>& cls, int32_t join, const Photo* photo) {
    std::vector<Span> runs;
    const int64_t pages = static_cast<int64_t>(cls.size());
    for (uint8_t k = 0; k < kClasses; ++k) {
        const size_t class_from = runs.size();
        bool open = false, crossed = false; // a run of class k is open; another class since
        for (int64_t p = 0; p < pages; ++p) {
            const uint8_t c = cls[static_cast<size_t>(p)];
            if (c == kNotAsked)
                continue;
            if (c != k) {
                crossed = true;
                continue;
            }
            if (open && !crossed && p <= runs.back().last + 1 + join) {
                runs.back().last = p;
            } else {
                runs.push_back({p, p});
                open = true;
            }
            crossed = false;
        }
        if (k != kMissingPage || photo == nullptr || !photo->decoded())
            continue;
        // A stable sort by the rows each spoils: ties, and runs that spoil none, keep the
        // image's order.
        const std::vector<Span> mine(runs.begin() + static_cast<std::ptrdiff_t>(class_from),
                                     runs.end());
        const std::vector<int64_t> rows = rows_spoiled(*photo, bytes_of_pages(mine));
        std::vector<size_t> order(mine.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return rows[x] > rows[y]; });
        for (size_t i = 0; i < order.size(); ++i)
            runs[class_from + i] = mine[order[i]];
    }
    return runs;
}

// The prefixes that would make a name of `plan` that is listed already (as it is, or with a
// folder part of "."): a listed name that ends as a planned name does after its prefix blocks
// the part before.
std::unordered_set<std::string> taken_prefixes(const Analysis& a, const std::vector<Request>& plan,
                                               const std::string& prefix) {
    std::unordered_set<std::string> suffixes;
    for (const Request& q : plan)
        suffixes.insert(q.name.substr(prefix.size()));
    std::unordered_set<std::string> taken;
    for (const Capture& c : a.captures) {
        const std::string name = std::filesystem::path(c.name).lexically_normal().generic_string();
        size_t cut = name.size();
        for (int k = 0; k < 4 && cut != std::string::npos && cut > 0; ++k)
            cut = name.rfind('_', cut - 1);
        if (cut != std::string::npos && suffixes.count(name.substr(cut)) != 0)
            taken.insert(name.substr(0, cut));
    }
    return taken;
}

// Whether `text`, the text of `d`, reads back as `d` with the rebuild's reader: every name line
// the same name. Else `why` names the first line that would read as another file.
bool reads_back(const std::string& text, const RunDescription& d, std::string& why) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
    RunDescription back;
    if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
        std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        read_description(file.get(), back, NameLines::listed).status != HeadStatus::ok) {
        why = "cannot check the next run description: no temporary file";
        return false;
    }
    for (size_t k = 0; k < d.names.size(); ++k) {
        if (k >= back.names.size() || back.names[k] != d.names[k]) {
            why = "the next run description cannot name " + printable(d.names[k]) + " (line " +
                  std::to_string(k + kHeadLines + 1) +
                  "): the rebuild would read that line as another name";
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<Span> spans_without(const std::vector<Span>& spans, const std::vector<Span>& cut) {
    std::vector<Span> out;
    size_t j = 0;
    for (Span s : spans) {
        while (j < cut.size() && cut[j].last < s.first)
            ++j;
        for (size_t k = j; k < cut.size() && cut[k].first <= s.last && s.first <= s.last; ++k) {
            if (cut[k].first > s.first)
                out.push_back({s.first, cut[k].first - 1});
            s.first = std::max(s.first, cut[k].last + 1);
        }
        if (s.first <= s.last)
            out.push_back(s);
    }
    return out;
}

std::vector<std::string> plan_note_lines(const PlanNotes& n) {
    std::vector<std::string> lines;
    if (n.prefix != n.asked)
        lines.push_back("names with prefix " + n.asked + " are listed already: the plan uses " +
                        n.prefix + " instead, so that no name is listed twice");
    if (n.unnameable_pages > 0)
        lines.push_back(std::to_string(n.unnameable_pages) +
                        " missing pages lie past block 2147483647, which no capture name can "
                        "state: the plan cannot ask for them");
    return lines;
}

std::vector<Request> make_plan(const Analysis& a, int32_t join, const std::string& option,
                               PlanNotes* notes, const std::vector<Span>* leave_out,
                               int64_t max_pages, const Photo* photo) {
    const std::string asked = round_prefix(a, option);
    const std::vector<Span> runs = ordered_runs(page_classes(a, leave_out), join, photo);
    int64_t unnameable = 0, left = 0;
    std::string prefix = asked;
    std::vector<Span> pages;
    std::vector<Request> plan =
        requests_of(runs, a.head.SC_S, prefix, max_pages, unnameable, left, &pages);
    const std::unordered_set<std::string> taken = taken_prefixes(a, plan, prefix);
    if (taken.count(prefix) != 0) {
        // The first free one of PREFIX2, PREFIX3, ...: at most one more than the names listed.
        for (int64_t next = 2; taken.count(prefix) != 0; ++next)
            prefix = asked + std::to_string(next);
        plan = requests_of(runs, a.head.SC_S, prefix, max_pages, unnameable, left);
    }
    if (notes != nullptr) {
        *notes = {asked, prefix, unnameable, left, {}, {}, {}};
        if (photo != nullptr && photo->decoded()) {
            notes->spoils = rows_spoiled(*photo, bytes_of_pages(pages));
            notes->unblocks = rows_unblocked(*photo, bytes_of_pages(pages));
            notes->row_unit = photo->format == PhotoFormat::jpeg ? "rows of blocks" : "rows";
        }
    }
    return plan;
}

int64_t planned_pages(const std::vector<Request>& plan) {
    int64_t pages = 0;
    for (const Request& q : plan)
        pages += page_count(q.range);
    return pages;
}

std::string next_info(const Analysis& a, const std::vector<Request>& plan,
                      std::vector<std::string>& warnings, const std::vector<uint8_t>* pending,
                      std::string* refused) {
    std::vector<std::string> names;
    for (size_t k = 0; k < a.captures.size(); ++k) {
        const Capture& c = a.captures[k];
        const bool coming = pending != nullptr && k < pending->size() && (*pending)[k] != 0;
        if (c.status == CaptureStatus::ok || coming)
            names.push_back(c.name);
        else
            warnings.push_back("left out of the next run description: " + c.name + " (" +
                               status_name(c.status) + ")");
    }
    for (const Request& q : plan)
        names.push_back(q.name);
    RunDescription next;
    next.head = a.head;
    for (int k = 0; k < kHeadLines; ++k)
        next.head_lines[k] = a.walk.head_text[k];
    set_names(next, std::move(names));
    std::string text = description_text(next);
    if (refused != nullptr && !reads_back(text, next, *refused))
        return {};
    return text;
}

} // namespace imgcover
