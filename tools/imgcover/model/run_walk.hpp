// The run description, file_info.txt, read once from its first line to its end as the rebuild
// reads its head and name lines: what the analysis lists, what the rebuild's outcome is told
// from and what the run checks look at, all from the one read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/range.hpp"
#include "capture_reader.hpp"
#include "run/run_info.hpp"

namespace imgcover {

// Names of lines past the first `numfile` kept for the run checks, at most; the others are
// only counted.
inline constexpr size_t kLaterNamesKept = 4096;

// One name line of the run description, as the rebuild reads it.
struct NameLine {
    int64_t line = 0;  // its line number in file_info.txt, from 1
    std::string text;  // the line as read, up to its line feed or first NUL
    std::string name;  // the name the rebuild opens
    bool blank = true; // empty or only white space
    imgrebuild::NameStatus parsed = imgrebuild::NameStatus::too_few_pieces;
    imgrebuild::PageRange range{};
    bool range_ok = false; // the range holds 1 to kMaxPages pages
    imgrebuild::RangeMath math{};
};

// The run description read as the rebuild reads it, from its first line to its end.
struct RunWalk {
    FileMark mark;       // file_info.txt before it was read
    bool opened = false; // it was opened (only a regular file is)
    imgrebuild::HeadStatus head_status = imgrebuild::HeadStatus::format_error;
    imgrebuild::RunHead head{};
    std::string head_text[4];      // lines 1 to 4 as read, without their line feed
    std::vector<NameLine> names;   // the first `numfile` name lines, fewer when the file ends
    bool names_failed = false;     // a read of the name lines failed
    int64_t end_line = 0;          // the first line number the file does not hold
    int64_t extra_lines = 0;       // lines after the first `numfile` names that are not blank
    int64_t first_extra_line = 0;  // the first of them
    std::vector<int64_t> extra_at; // their line numbers, the first few
    // Their texts, the first kLaterNamesKept; `later_cut` when there were more.
    std::vector<std::string> later;
    bool later_cut = false;
    uint64_t print = 0; // a fingerprint of every read, to tell a rewrite its mark does not show
};

// Reads the run description at `path` once, through to its end.
RunWalk walk_run(const std::string& path);

// Whether the analysis can list the captures of `w`, read from `path`: false, with a message,
// when it could not be read or its head is one the rebuild would refuse.
bool walk_usable(const RunWalk& w, const std::string& path, std::string& error);

// How many times walk_run has opened a run description: a hook for tests.
std::atomic<int64_t>& description_reads();

} // namespace imgcover
