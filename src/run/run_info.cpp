/*
 * Reads and writes the run description: a title line, value lines for imagesize, numfile and SC_S
 * (each value the second space-separated token, in decimal), then one capture name per line.
 * read_head serves the rebuild: it logs each value as it is read and stops at the first bad line.
 * read_description reads the text for tools, keeping each line's text and the first failure with
 * its line number. describe_run and set_names build a description, and description_text writes it
 * back in the form the readers take.
 */
#include "run/run_info.hpp"

#include <memory>
#include <utility>

#include "capture/number.hpp"
#include "limits.hpp"

namespace imgrebuild {

HeadStatus head_value(const char* data, int32_t length, int32_t& value) {
    const char* p = data;
    const char* const end = text_end(data, length);
    // The first token, the key, is skipped unchecked, so "imagesize 4096" and "numfile 4096" both
    // give 4096.
    next_token(p, end, ' ');
    const Token second = next_token(p, end, ' ');
    const NumberRead number = read_number(second.begin, second.end, 10);
    if (number.error != NumberError::ok)
        return HeadStatus::format_error;
    value = number.value;
    return HeadStatus::ok;
}

std::string line_text(const char* data, int32_t length) {
    const char* end = text_end(data, length);
    // A line read with its line feed keeps it; it is dropped here, so "a\n" gives "a".
    if (end > data && end[-1] == '\n')
        --end;
    return std::string(data, end);
}

namespace {

// Reads one line of the head; a file that ends before it is a format error.
HeadStatus read_head_line(LineReader& reader, char* data, int32_t& length) {
    const ReadStatus status = read_line(reader, data, length);
    if (status == ReadStatus::failed)
        return HeadStatus::read_error;
    // A file that ends before the head is complete is a format error, so the driver prints "read
    // file format error.", not the read error.
    if (status == ReadStatus::no_line)
        return HeadStatus::format_error;
    return HeadStatus::ok;
}

// Reads one value line: the second token, read as a decimal number.
HeadStatus read_value(LineReader& reader, char* data, int32_t& value) {
    int32_t length = 0;
    const HeadStatus status = read_head_line(reader, data, length);
    if (status != HeadStatus::ok)
        return status;
    return head_value(data, length, value);
}

} // namespace

HeadStatus read_head(LineReader& reader, char* data, RunHead& head, Console& con) {
    int32_t length = 0;
    const HeadStatus first = read_head_line(reader, data, length);
    if (first != HeadStatus::ok)
        return first;

    struct Field {
        int32_t* value;
        const char* format;
    };
    const Field fields[] = {{&head.imagesize, "imagesize=%d\r\n"},
                            {&head.numfile, "numfile=%d\r\n"},
                            {&head.SC_S, "SC_S=%d\r\n"}};
    for (const Field& f : fields) {
        const HeadStatus status = read_value(reader, data, *f.value);
        if (status != HeadStatus::ok)
            return status;
        // Each value is logged as soon as it is read, so on a bad line the log stops after the
        // last good value.
        say(con, f.format, *f.value);
    }
    return HeadStatus::ok;
}

bool imagesize_fits(int32_t imagesize) {
    return imagesize >= 0 && imagesize <= kMaxImageSize;
}

DescriptionRead read_description(std::FILE* file, RunDescription& d, NameLines which) {
    struct Buffers {
        LineReader reader;
        char data[kLineCap];
    };
    // The buffer holds the longest allowed line, so it and the reader are put on the heap instead
    // of the stack.
    const auto b = std::make_unique<Buffers>();
    reader_open(b->reader, file);
    d = RunDescription{};
    // The title line has no slot: its text is kept, but no value is read from it.
    int32_t* const values[kHeadLines] = {nullptr, &d.head.imagesize, &d.head.numfile, &d.head.SC_S};
    DescriptionRead result{HeadStatus::ok, 0};
    int64_t line = 1;
    for (; line <= kHeadLines; ++line) {
        int32_t length = 0;
        HeadStatus status = read_head_line(b->reader, b->data, length);
        if (status == HeadStatus::ok) {
            d.head_lines[line - 1] = line_text(b->data, length);
            if (values[line - 1] != nullptr)
                status = head_value(b->data, length, *values[line - 1]);
        }
        // Only the first failure is kept. A read error, or any failure when only the listed names
        // are wanted, ends the read; otherwise the later head lines are still kept.
        if (status != HeadStatus::ok && result.status == HeadStatus::ok) {
            result = {status, line};
            if (status == HeadStatus::read_error || which == NameLines::listed)
                return result;
        }
    }
    // With NameLines::listed, line runs from kHeadLines + 1 to kHeadLines + numfile, one name
    // each; with all, it reads to the end of the file.
    for (; which == NameLines::all || line < int64_t{kHeadLines} + 1 + d.head.numfile; ++line) {
        int32_t length = 0;
        const ReadStatus status = read_line(b->reader, b->data, length);
        if (status == ReadStatus::failed) {
            // A failed read after a bad head keeps the head's failure, which came first.
            if (result.status == HeadStatus::ok)
                result = {HeadStatus::read_error, line};
            return result;
        }
        if (status == ReadStatus::no_line)
            break;
        d.names.push_back(line_text(b->data, length));
        if (status == ReadStatus::last_line)
            break;
    }
    return result;
}

std::string head_line(const char* key, int32_t value) {
    return std::string(key) + " " + std::to_string(value);
}

RunDescription describe_run(const std::string& title, const RunHead& head,
                            std::vector<std::string> names) {
    RunDescription d;
    d.head = head;
    d.head_lines[0] = title;
    d.head_lines[1] = head_line("imagesize", head.imagesize);
    d.head_lines[2] = head_line("numfile", head.numfile);
    d.head_lines[3] = head_line("SC_S", head.SC_S);
    d.names = std::move(names);
    return d;
}

void set_names(RunDescription& d, std::vector<std::string> names) {
    // numfile follows the names, and its head line is rewritten to match, so the written text
    // states the count it holds.
    d.head.numfile = static_cast<int32_t>(names.size());
    d.head_lines[2] = head_line("numfile", d.head.numfile);
    d.names = std::move(names);
}

namespace {

// The end of a written line: a line feed; CR LF after a line whose own text ends in a carriage
// return, since the reader takes a carriage return before a line feed as part of the line end.
const char* line_end(const std::string& line) {
    // For example, "a\r" is written as "a\r\r\n", which the reader takes back as "a\r".
    return !line.empty() && line.back() == '\r' ? "\r\n" : "\n";
}

} // namespace

std::string description_text(const RunDescription& d) {
    std::string s;
    for (const std::string& line : d.head_lines)
        s += line + line_end(line);
    for (const std::string& name : d.names)
        s += name + line_end(name);
    return s;
}

} // namespace imgrebuild
