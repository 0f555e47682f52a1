/*
 * Checks a run description, as already walked into a RunWalk, for things that will trouble the
 * rebuild, and returns each as a RunWarning with a kind, the file_info.txt lines concerned and a
 * text for the operator. check_run checks the head and name lines: page ranges against imagesize
 * and SC_S, numfile against the name lines held, blank lines, and names that do not lead to their
 * file as written. For that last check, Folders lists each folder once to find near matches.
 * unlisted_captures goes the other way, from the captures the folder holds to the names listed.
 * check_all puts predict_rebuild's outcome first, then check_run's warnings, then any unlisted
 * warning; lines_text writes the line lists all of them quote.
 */
#include "checks.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "capture/input_file.hpp"
#include "capture/number.hpp"
#include "capture_reader.hpp"
#include "folder.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace imgcover {

namespace fs = std::filesystem;
using namespace imgrebuild;

namespace {

// Entries of folders looked at for near matches, at most, all folders together: a folder of more
// is looked at only this far, so that a check stays quick whatever the folders hold.
constexpr int64_t kFolderScan = 200000;

// Strips white space, as is_space judges it, from both ends; a name of only white space becomes
// empty.
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// A name as compared for a near match: without white space at its ends, ASCII letters small.
std::string folded(const std::string& s) {
    std::string f = trimmed(s);
    for (char& ch : f) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return f;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The page (block, page) of a page number counted from block SC_S page 0.
std::string page_text(int32_t SC_S, int64_t page) {
    // Rounds toward minus infinity, so pages before block SC_S land in earlier blocks: page -1
    // gives block SC_S-1, page kBlockPages-1, where plain division would give block SC_S, page -1.
    const int64_t block =
        SC_S + (page >= 0 ? page / kBlockPages : -((-page + kBlockPages - 1) / kBlockPages));
    const int64_t in_block = page - (block - SC_S) * kBlockPages;
    return format("(%lld,%lld)", static_cast<long long>(block), static_cast<long long>(in_block));
}

// ", "LINE", read as N" when line 2 says more than the number the head reader takes from it.
std::string read_as(const std::string& line, int32_t value) {
    // Skips the first token and reads the second as a decimal number. The suffix is empty only
    // when that number used the whole token and no third token follows. A second token such as
    // "4096k" stops the number before 'k', so the line is quoted with the value the head reader
    // took.
    const char* p = line.data();
    const char* const end = p + line.size();
    next_token(p, end, ' ');
    const Token second = next_token(p, end, ' ');
    const NumberRead n = read_number(second.begin, second.end, 10);
    const Token third = next_token(p, end, ' ');
    if (n.stop == second.end && third.begin == third.end)
        return {};
    return ", \"" + line + "\", read as " + std::to_string(value);
}

// The near matches of names within one folder, by folded name; the folder listed once.
class Folders {
  public:
    // A file in the folder of `name` whose name matches it but for case and white space at
    // its ends; empty when there is none.
    std::string near(const fs::path& dir, const std::string& name) {
        // With no folder part and an empty dir, the folder is ".", so the listing never starts
        // from an empty path.
        const fs::path full = dir / name;
        const fs::path folder = full.parent_path().empty() ? fs::path(".") : full.parent_path();
        // The folder itself, however it is spelled ("./", "sub/../"): listed once.
        const std::string key = file_key(folder.string(), ".");
        auto it = listed_.find(key);
        // A folder whose listing failed or was cut short keeps its partial map, and it is not
        // listed again.
        if (it == listed_.end()) {
            std::map<std::string, std::string> entries;
            std::error_code ec;
            // The kFolderScan cap counts entries over all folders together, so later folders may
            // get no entries at all; a listing error just ends the loop.
            for (fs::directory_iterator d(folder, ec), end;
                 !ec && d != end && scanned_ < kFolderScan; d.increment(ec), ++scanned_) {
                const std::string file = d->path().filename().string();
                // emplace keeps the first file for each folded name. When two files fold alike,
                // directory order decides which one is offered.
                entries.emplace(folded(file), file);
            }
            it = listed_.emplace(key, std::move(entries)).first;
        }
        const auto match = it->second.find(folded(full.filename().string()));
        if (match == it->second.end())
            return {};
        // The match keeps the directory part of the name as written and takes the file name found
        // on disk.
        return (fs::path(name).parent_path() / match->second).generic_string();
    }

  private:
    std::map<std::string, std::map<std::string, std::string>> listed_;
    int64_t scanned_ = 0; // entries listed in all folders: at most kFolderScan
};

} // namespace

std::string lines_text(const std::vector<int64_t>& lines) {
    if (lines.size() == 1)
        return "line " + std::to_string(lines[0]);
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (const int64_t l : lines) {
        if (!runs.empty() && runs.back().second + 1 == l)
            runs.back().second = l;
        else
            runs.push_back({l, l});
    }
    constexpr size_t kShown = 6;
    std::vector<std::string> parts;
    for (size_t k = 0; k < runs.size() && k < kShown; ++k) {
        const auto [a, b] = runs[k];
        if (b == a + 1) { // two lines are two parts, so that "and" comes once
            parts.push_back(std::to_string(a));
            parts.push_back(std::to_string(b));
        } else {
            parts.push_back(a == b ? std::to_string(a)
                                   : std::to_string(a) + " to " + std::to_string(b));
        }
    }
    // Past six runs, the tail is told as a count of lines, not of runs: runs (20,22) and (30,30)
    // add "4 more".
    if (runs.size() > kShown) {
        size_t more = 0;
        for (size_t k = kShown; k < runs.size(); ++k)
            more += static_cast<size_t>(runs[k].second - runs[k].first + 1);
        parts.push_back(std::to_string(more) + " more");
    }
    std::string s = "lines ";
    for (size_t k = 0; k < parts.size(); ++k)
        s += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
    return s;
}

std::vector<RunWarning> check_run(const std::string& dir, const RunWalk& w) {
    std::vector<RunWarning> out;
    // Without an opened file and a readable head there is nothing to measure against, so no
    // warnings come back.
    if (!w.opened || w.head_status != HeadStatus::ok)
        return out;
    const int32_t SC_S = w.head.SC_S;
    const int64_t size = w.head.imagesize;
    // Rounds up, so a final partial page still counts: imagesize kPageBytes+1 gives 2 pages.
    const int64_t pages = (size + kPageBytes - 1) / kPageBytes; // pages of the image
    RunWarning past{"past_image", {}, {}}, before{"before_image", {}, {}},
        blank{"blank_name", {}, {}};
    int64_t furthest = 0, lowest_block = INT64_MAX;
    bool wholly = false; // some capture lies wholly past the image
    for (const NameLine& n : w.names) {
        if (n.blank)
            blank.lines.push_back(n.line);
        // Blank lines are recorded before this, and unparsed ranges are only skipped, so a bad
        // range never hides a blank line.
        if (!n.range_ok)
            continue;
        // A range starting before page 0 is reported only as "before", even if it also runs past
        // the end.
        const int64_t first = n.math.base / kPageBytes, last = first + n.math.npage - 1;
        if (first < 0) {
            before.lines.push_back(n.line);
            // The lowest SSC among the early ranges becomes the SC_S the text suggests.
            lowest_block = std::min<int64_t>(lowest_block, n.range.SSC);
        } else if (last >= pages) {
            past.lines.push_back(n.line);
            furthest = std::max(furthest, last);
            wholly = wholly || first >= pages;
        }
    }
    if (!past.lines.empty()) {
        const std::string line2 = read_as(w.head_text[1], w.head.imagesize);
        past.text = lines_text(past.lines) + " of file_info.txt: captures reach past the image: " +
                    (size > 0 ? "imagesize " + grouped(size) + " (line 2" + line2 +
                                    ") ends in page " + page_text(SC_S, pages - 1)
                              : "imagesize 0 (line 2" + line2 + ") leaves no page") +
                    ", and they go on to page " + page_text(SC_S, furthest) +
                    ". Their bytes past imagesize are not part of the image. If imagesize has a "
                    "typo, correct line 2" +
                    (wholly ? "; if the image starts at a later block than SC_S " +
                                  std::to_string(SC_S) + ", correct line 4."
                            : ".");
        out.push_back(std::move(past));
    }
    if (!before.lines.empty()) {
        before.text = lines_text(before.lines) +
                      " of file_info.txt: captures start before the image's first byte, which "
                      "is block SC_S " +
                      std::to_string(SC_S) +
                      " (line 4) page 0; they start "
                      "at block " +
                      std::to_string(lowest_block) +
                      ". If that is where the image starts, set SC_S " +
                      std::to_string(lowest_block) + " on line 4.";
        out.push_back(std::move(before));
    }

    // A negative numfile counts as zero in both numfile checks.
    const int64_t numfile = std::max<int64_t>(w.head.numfile, 0);
    const int64_t held = static_cast<int64_t>(w.names.size());
    // When reading the names failed, a short count is not blamed on numfile.
    if (held < numfile && !w.names_failed) {
        out.push_back({"numfile_high",
                       {3},
                       "line 3 of file_info.txt: numfile " + std::to_string(w.head.numfile) +
                           " asks for more name lines than the file holds (" +
                           std::to_string(held) +
                           "): imgrebuild stops with a format error where they end. Set numfile " +
                           std::to_string(held) + " on line 3, or add the missing names."});
    }
    if (w.extra_lines > 0) {
        std::vector<int64_t> lines{3};
        lines.insert(lines.end(), w.extra_at.begin(), w.extra_at.end());
        out.push_back(
            {"numfile_low", lines,
             "line 3 of file_info.txt: numfile " + std::to_string(w.head.numfile) + ", but " +
                 std::to_string(w.extra_lines) + " more name line" +
                 (w.extra_lines == 1 ? " follows, on line " : "s follow from line ") +
                 std::to_string(w.first_extra_line) +
                 ": imgrebuild and imgcover read only the first " + std::to_string(numfile) +
                 ", so the captures they name count as not received. If they belong to the run, "
                 "set numfile " +
                 std::to_string(numfile + w.extra_lines) + " on line 3."});
    }
    if (!blank.lines.empty()) {
        blank.text = lines_text(blank.lines) +
                     " of file_info.txt: blank among the name lines: imgrebuild stops at the "
                     "first with a format error. Delete " +
                     (blank.lines.size() == 1 ? "it and lower numfile on line 3 by one."
                                              : "them and lower numfile on line 3 by as many.");
        out.push_back(std::move(blank));
    }

    // Names that do not lead to their capture as written: each name looked at once, however
    // often it is listed, its warning naming every line that lists it.
    Folders folders;
    const fs::path base(dir);
    std::vector<std::string> order;                            // distinct names, as first listed
    std::unordered_map<std::string, const NameLine*> first_of; // name -> its first line
    std::unordered_map<std::string, std::vector<int64_t>> lines_of;
    for (const NameLine& n : w.names) {
        if (n.blank)
            continue;
        // Lines are grouped by the raw name, so names that differ only in white space get separate
        // warnings.
        std::vector<int64_t>& lines = lines_of[n.name];
        if (lines.empty()) {
            order.push_back(n.name);
            // These pointers into w.names stay valid because w is not changed while they are used.
            first_of[n.name] = &n;
        }
        lines.push_back(n.line);
    }
    for (const std::string& name : order) {
        const NameLine& n = *first_of[name];
        std::vector<int64_t>& lines = lines_of[name];
        const std::string at = lines_text(lines) + " of file_info.txt: ";
        const std::string trim = trimmed(n.name);
        const bool there = present(base / n.name);
        // A white space warning replaces the near match check for that name, because of the
        // continue below.
        if (trim != n.name) {
            // trim differing from the name means the name has a space at one end at least, so it
            // is not empty and front() and back() exist.
            const char* ends = is_space(n.name.front())
                                   ? (is_space(n.name.back()) ? "begins and ends" : "begins")
                                   : "ends";
            std::string text = at + "the name \"" + n.name + "\" " + ends +
                               " with white space, which imgrebuild takes as part of the name";
            if (there)
                text += "; a file of that very name is there, but such a name is easily lost "
                        "when the line is copied. Rename the file and the line without it.";
            else if (!trim.empty() && present(base / trim))
                text += ", and no such file is there; " + trim +
                        " is. Delete the white space from the line.";
            else
                text += ", and no such file is there. Delete the white space from the line.";
            out.push_back({"white_space", std::move(lines), text});
            continue;
        }
        // Names that are present, or whose line did not parse, get no near match check.
        if (there || n.parsed != NameStatus::ok)
            continue;
        const std::string near = folders.near(base, n.name);
        if (!near.empty())
            out.push_back({"near_match", std::move(lines),
                           at + n.name + " is not there, but " + near +
                               " is (the names differ in case or white space). Rename the file "
                               "to " +
                               n.name + ", or correct the line to name it."});
    }
    return out;
}

std::optional<RunWarning> unlisted_captures(const std::string& dir, const RunWalk& w) {
    const std::string folder = dir.empty() ? "." : dir;
    // With the tail of the file cut short, the listed set would be incomplete, so no unlisted
    // warning is given.
    if (!w.opened || w.later_cut)
        return std::nullopt; // not read, or too many lines to tell
    // Every name a line gives, as the rebuild reads it, where it names a file of the folder.
    std::set<std::string> listed;
    const auto b = std::make_unique<char[]>(kLineCap);
    // Each line is parsed the way the rebuild parses it. The name, folded and normalized, counts
    // as listed only when it has no folder part, because only the folder's own captures are
    // compared.
    const auto note = [&](const std::string& line) {
        PageRange range{};
        parse_name_line(line.data(), line.data() + line.size(), b.get(), range);
        // A name that differs from a file's only in case or white space at its ends is told by
        // its own warning: the file counts as listed.
        const fs::path p = fs::path(folded(b.get())).lexically_normal();
        if (!p.has_parent_path())
            listed.insert(p.generic_string());
    };
    for (const NameLine& n : w.names)
        note(n.text);
    for (const std::string& line : w.later)
        note(line);
    const FolderCaptures here = captures_in_folder(folder);
    std::vector<std::string> unlisted;
    for (const std::string& name : here.names) {
        // Names on disk are folded the same way, so a case or white space mismatch does not also
        // count as unlisted.
        if (listed.count(folded(name)) == 0)
            unlisted.push_back(name);
    }
    if (unlisted.empty())
        return std::nullopt;
    constexpr size_t kNamed = 3;
    std::vector<std::string> shown;
    // At most three names are quoted, made printable; the rest are given as a count.
    for (size_t k = 0; k < unlisted.size() && k < kNamed; ++k)
        shown.push_back(printable(unlisted[k]));
    if (unlisted.size() > kNamed)
        shown.push_back(std::to_string(unlisted.size() - kNamed) + " more");
    std::string names;
    for (size_t k = 0; k < shown.size(); ++k)
        names += (k == 0 ? "" : k + 1 == shown.size() ? " and " : ", ") + shown[k];
    const size_t n = unlisted.size();
    return RunWarning{
        "unlisted",
        {},
        std::string(here.cut ? "at least " : "") + std::to_string(n) +
            (n == 1 ? " capture here is" : " captures here are") +
            " not listed in file_info.txt (" + names +
            "): was the next run description (--next-info) put in place? The rebuild reads "
            "only what file_info.txt lists."};
}

RunCheck check_all(const std::string& dir, const Analysis& a) {
    const RunWalk& walk = a.walk;
    // predict_rebuild runs before check_run, and the unlisted warning, if any, is appended last.
    RunCheck check{predict_rebuild(dir, walk, a), check_run(dir, walk)};
    if (std::optional<RunWarning> w = unlisted_captures(dir, walk))
        check.warnings.push_back(std::move(*w));
    return check;
}

} // namespace imgcover
