#include "run_walk.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "capture/input_file.hpp"
#include "capture/line_reader.hpp"
#include "capture/number.hpp"
#include "limits.hpp"

namespace imgcover {

using namespace imgrebuild;

namespace {

// The buffers a walk needs: large, so on the heap.
struct WalkBuffers {
    LineReader reader;
    char data[kLineCap];
    char na[kLineCap];
};

// Counts the lines of a file by the reads that take them: a read whose text ends with a line
// feed ends its line; a piece of a longer line leaves the line open.
struct LineCount {
    int64_t next = 1;
    // The line number of a read, counted.
    int64_t take(const char* data, int32_t length) {
        const int64_t at = next;
        if (length > 0 && data[length - 1] == '\n')
            ++next;
        return at;
    }
};

// Whether [p, end) holds only white space.
bool blank_text(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (!is_space(*p))
            return false;
    }
    return true;
}

// Folds a read into the fingerprint: its bytes, then its length, so that reads are told apart
// however the file splits into them.
uint64_t fold_read(uint64_t h, const char* data, int32_t length) {
    h = fold(h, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length));
    return fold(h, reinterpret_cast<const unsigned char*>(&length), sizeof length);
}

} // namespace

RunWalk walk_run(const std::string& path) {
    RunWalk w;
    w.mark = mark_of(path);
    w.print = kFoldStart;
    if (!w.mark.regular)
        return w; // a pipe or a device is never read: it could block
    FileGuard file(open_input(path.c_str()));
    if (file.file == nullptr)
        return w;
    ++description_reads();
    w.opened = true;
    const auto b = std::make_unique<WalkBuffers>();
    LineCount count;
    int32_t length = 0;
    reader_open(b->reader, file.file);
    // The head: lines 1 to 4, its values read by the rebuild's rule; the first fault holds.
    int32_t* const values[4] = {nullptr, &w.head.imagesize, &w.head.numfile, &w.head.SC_S};
    HeadStatus head = HeadStatus::ok;
    for (int k = 0; k < 4; ++k) {
        const ReadStatus status = read_line(b->reader, b->data, length);
        if (status == ReadStatus::failed || status == ReadStatus::no_line) {
            if (head == HeadStatus::ok)
                head = status == ReadStatus::failed ? HeadStatus::read_error
                                                    : HeadStatus::format_error;
            break;
        }
        w.print = fold_read(w.print, b->data, length);
        w.head_text[k] = line_text(b->data, length);
        count.take(b->data, length);
        if (values[k] != nullptr && head == HeadStatus::ok)
            head = head_value(b->data, length, *values[k]);
    }
    w.head_status = head;
    w.end_line = count.next;
    if (w.head_status != HeadStatus::ok)
        return w;
    for (int64_t i = 0;; ++i) {
        const ReadStatus status = read_line(b->reader, b->data, length);
        if (status == ReadStatus::failed) {
            w.names_failed = i < w.head.numfile;
            break;
        }
        if (status == ReadStatus::no_line)
            break;
        w.print = fold_read(w.print, b->data, length);
        const int64_t line = count.take(b->data, length);
        const char* const end = text_end(b->data, length);
        if (i >= w.head.numfile) {
            // Past the lines the rebuild reads: counted, and the first few kept.
            if (!blank_text(b->data, end)) {
                if (w.extra_lines++ == 0)
                    w.first_extra_line = line;
                if (w.extra_at.size() < 8)
                    w.extra_at.push_back(line);
            }
            if (w.later.size() < kLaterNamesKept)
                w.later.push_back(line_text(b->data, length));
            else
                w.later_cut = true;
            continue;
        }
        NameLine n;
        n.line = line;
        n.text = line_text(b->data, length);
        n.parsed = parse_name_line(b->data, end, b->na, n.range);
        n.name = b->na;
        n.blank = blank_text(b->data, end);
        n.range_ok = n.parsed == NameStatus::ok && compute_range(n.range, w.head.SC_S, n.math);
        w.names.push_back(std::move(n));
    }
    w.end_line = count.next;
    return w;
}

bool walk_usable(const RunWalk& w, const std::string& path, std::string& error) {
    const std::string shown = std::filesystem::path(path).generic_string();
    if (w.mark.exists && !w.mark.regular) {
        error = "cannot read " + shown + ": not a regular file";
        return false;
    }
    if (!w.opened) {
        error = "cannot open " + shown;
        return false;
    }
    if (w.head_status == HeadStatus::read_error || w.names_failed) {
        error = "cannot read " + shown;
        return false;
    }
    if (w.head_status == HeadStatus::format_error) {
        error = shown + ": its head is not one imgrebuild reads (lines 2 to 4 need a number as "
                        "their second token)";
        return false;
    }
    if (!imagesize_fits(w.head.imagesize)) {
        error = shown + ": imagesize " + std::to_string(w.head.imagesize) + " is outside 0 to " +
                std::to_string(kMaxImageSize);
        return false;
    }
    return true;
}

std::atomic<int64_t>& description_reads() {
    static std::atomic<int64_t> reads{0};
    return reads;
}

} // namespace imgcover
