/*
 * Foretells how imgrebuild will end in a working folder by retracing its steps in the same order:
 * the four head lines of file_info.txt, imagesize, output.bin, then each listed capture.
 * predict_rebuild drives the walk and returns the first Outcome that does not succeed, so a
 * default Outcome means the rebuild succeeds. output_outcome and capture_outcome look at files
 * with stat, access and file identity, and never write to them. On Windows the write-permission
 * and device checks always give "writable" and "not a device". outcome_text turns the chosen
 * Outcome into wrapped text for a person.
 */
#include "outcome.hpp"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "capture/input_file.hpp"
#include "capture/line_reader.hpp"
#include "capture/number.hpp"
#include "image/image.hpp"
#include "image/same_file.hpp"
#include "limits.hpp"
#include "log/console.hpp"
#include "run/failures.hpp"
#include "text.hpp"

namespace imgcover {

namespace fs = std::filesystem;
using namespace imgrebuild;

namespace {

// The first of lines 2 to 4 whose second token does not read as a number, as the head reader
// reads it; 0 when each does.
int64_t first_bad_value_line(const std::string (&text)[4]) {
    for (int k = 1; k < 4; ++k) {
        const char* p = text[k].data();
        const char* const end = p + text[k].size();
        next_token(p, end, ' ');
        const Token second = next_token(p, end, ' ');
        if (read_number(second.begin, second.end, 10).error != NumberError::ok)
            return k + 1;
    }
    return 0;
}

// none means stat failed; other covers file types not listed, such as sockets.
enum class Kind { none, regular, directory, pipe, device, other };

// What is at `path`, links followed; `error` is the errno of a failed look.
Kind kind_of(const std::string& path, int& error) {
    struct stat st {};
    // stat follows links, so a link reports what it leads to; a dangling link fails here, which is
    // why output_outcome also looks at symlink_status.
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return Kind::none;
    }
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return Kind::regular;
    case S_IFDIR:
        return Kind::directory;
#ifdef S_IFIFO
    case S_IFIFO:
        return Kind::pipe;
#endif
    // Character and block devices both count as a device; the S_IFIFO and S_IFBLK cases are
    // guarded because a platform may not define them.
    case S_IFCHR:
#ifdef S_IFBLK
    case S_IFBLK:
#endif
        return Kind::device;
    default:
        return Kind::other;
    }
}

// Whether this user may write to `path` (and search it, for a folder). Without such a check
// on the platform, true.
bool may_write(const std::string& path, bool folder) {
#ifdef _WIN32
    (void)path;
    (void)folder;
    return true;
#else
    // A folder also needs X_OK, because creating an entry in it means searching it as well as
    // writing it.
    return ::access(path.c_str(), folder ? W_OK | X_OK : W_OK) == 0;
#endif
}

Outcome failure(const char* log, int64_t line, std::string why, std::string todo) {
    Outcome o;
    o.verdict = Verdict::fails;
    o.log = log;
    o.line = line;
    o.why = std::move(why);
    o.todo = std::move(todo);
    return o;
}

std::string shown_dir(const std::string& dir) {
    // Forward slashes, so the folder reads the same on every platform.
    return fs::path(dir).generic_string();
}

// The device `path` is, when it is the one at `known` (both links followed).
bool is_device(const std::string& path, const char* known) {
#ifdef _WIN32
    (void)path;
    (void)known;
    return false;
#else
    struct stat a {};
    struct stat b {};
    // Both must be character devices with the same st_rdev, so a link to /dev/null, or another
    // node for the same device, is recognised too.
    return ::stat(path.c_str(), &a) == 0 && ::stat(known, &b) == 0 && S_ISCHR(a.st_mode) &&
           S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
#endif
}

// What the rebuild meets when output.bin is a link that leads to nothing: a loop, or a name
// it creates when the link's folder is there and writable.
Outcome dangling_outcome(const std::string& folder, const std::string& path,
                         const std::string& shown, int error, const char* todo) {
    // Any errno but ENOENT means the link cannot be followed at all; ELOOP gets its own wording
    // and the rest get strerror's text.
    if (error != ENOENT)
        return failure(failure_text(Failure::write_open), 0,
                       shown + (error == ELOOP ? " is a link that leads round in a loop"
                                               : " is a link that cannot be followed: " +
                                                     std::string(std::strerror(error))),
                       todo);
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec)
        return failure(failure_text(Failure::write_open), 0,
                       shown + " is a link that cannot be read", todo);
    // A relative target is taken from the link's folder, as the system does: folder "run" and
    // target "out/x.bin" give parent "run/out", while target "x.bin" has no parent and the folder
    // itself is checked.
    const fs::path at = target.is_absolute() ? target : fs::path(folder) / target;
    const std::string parent = at.has_parent_path() ? at.parent_path().string() : folder;
    int parent_error = 0;
    if (kind_of(parent, parent_error) != Kind::directory)
        return failure(failure_text(Failure::write_open), 0,
                       shown + " is a link to " + target.generic_string() +
                           ", whose folder is not there",
                       todo);
    if (!may_write(parent, true))
        return failure(failure_text(Failure::write_open), 0,
                       shown + " is a link to " + target.generic_string() +
                           ", whose folder is not writable",
                       todo);
    // A default Outcome succeeds.
    return {}; // the rebuild creates the file the link names
}

// Where output.bin is, under another name, an input of the run: file_info.txt, or a capture
// that a pass would open (the name lines up to the first the rebuild stops at). The rebuild
// refuses to write there before it writes anything; succeeds when it is no input.
Outcome input_outcome(const std::string& dir, const std::string& path, const std::string& shown,
                      const RunWalk& w) {
    FileIdentity out;
    // When output.bin cannot be identified (for example, it does not exist), it cannot be any
    // input.
    if (!identify(path.c_str(), out))
        return {};
    const char* const todo = "remove output.bin (the input keeps its bytes) and run imgrebuild "
                             "again: it writes a new output.bin";
    FileIdentity info;
    // file_info.txt is compared for any kind of output.bin; captures are compared only when
    // output.bin is a regular file.
    if (identify((fs::path(dir) / kRunInfoName).string().c_str(), info) && same_file(info, out))
        return failure(failure_text(Failure::write_open), 0,
                       shown + " is file_info.txt under another name: imgrebuild refuses to "
                               "write over its run description",
                       todo);
    if (!out.regular)
        return {};
    for (const NameLine& n : w.names) {
        // Stops at the first name line the rebuild would fail on, because the rebuild stops there
        // before opening it or any later capture.
        if (n.parsed != NameStatus::ok || !n.range_ok)
            break;
        FileIdentity capture;
        if (identify((fs::path(dir) / n.name).string().c_str(), capture) &&
            same_file(capture, out)) {
            Outcome o = failure(failure_text(Failure::write_open), n.line,
                                shown + " is the capture " + n.name +
                                    " under another name: imgrebuild refuses to write over it",
                                todo);
            o.name = n.name;
            return o;
        }
    }
    return {};
}

// What stops the rebuild at output.bin's first write, as far as this user can tell; succeeds
// when nothing does.
Outcome output_outcome(const std::string& dir, const RunWalk& w) {
    // An empty dir means the current folder.
    const std::string folder = dir.empty() ? "." : dir;
    const std::string path = (fs::path(folder) / kOutputName).string();
    const std::string shown = (fs::path(folder) / kOutputName).generic_string();
    const char* const todo = "make output.bin a writable file in the working folder (or remove "
                             "it), and the folder writable, before running imgrebuild";
    std::error_code ec;
    // The error code is not checked: a failed look simply does not count as a link.
    const bool link = fs::symlink_status(path, ec).type() == fs::file_type::symlink;
    int error = 0;
    const Kind kind = kind_of(path, error);
    // stat failed while the name is a link, so the link is dangling or loops.
    if (kind == Kind::none && link)
        return dangling_outcome(folder, path, shown, error, todo);
    // ENOENT without a link means there is no output.bin yet, which the rebuild creates, so the
    // walk goes on.
    if (kind == Kind::none && error != ENOENT)
        return failure(failure_text(Failure::write_open), 0,
                       shown + " cannot be looked at: " + std::strerror(error), todo);
    if (kind == Kind::directory)
        return failure(failure_text(Failure::write_open), 0, shown + " is a folder", todo);
    if (kind == Kind::pipe) {
        Outcome o;
        o.verdict = Verdict::unsure;
        o.why = shown + " is a pipe: imgrebuild writes the image to whatever reads it";
        o.todo = "make sure a reader takes the whole image, or remove the pipe";
        return o;
    }
    // /dev/full is checked before other devices because opening it works but writing fails, hence
    // write_write.
    if (kind == Kind::device && is_device(path, "/dev/full"))
        return failure(failure_text(Failure::write_write), 0,
                       shown + " leads to /dev/full, which takes no byte", todo);
    if (kind == Kind::device) {
        Outcome o;
        o.verdict = Verdict::unsure;
        // /dev/null stays unsure but sets keeps_nothing, which changes the wording in
        // outcome_text.
        o.keeps_nothing = is_device(path, "/dev/null");
        o.why = o.keeps_nothing ? shown + " leads to /dev/null: imgrebuild ends as if it "
                                          "succeeded, but the image goes nowhere"
                                : shown + " is a device: imgrebuild writes the image to it";
        o.todo = "make output.bin a regular file in the working folder (remove the link)";
        return o;
    }
    // Checked before writability: an input is refused even when it is writable.
    if (Outcome o = input_outcome(folder, path, shown, w); o.verdict != Verdict::succeeds)
        return o;
    // With no output.bin there is no file to test; only the folder matters.
    if (kind != Kind::none && !may_write(path, false))
        return failure(failure_text(Failure::write_open), 0, shown + " is not writable", todo);
    // A new output.bin, and the final write's temporary file beside it, are made in the folder.
    const bool plain = kind == Kind::none || kind == Kind::regular ||
                       fs::symlink_status(path, ec).type() == fs::file_type::regular;
    // The folder must be writable only when a new file, or a temporary file beside a regular one,
    // will be made in it.
    if (plain && !may_write(folder, true))
        return failure(failure_text(Failure::write_open), 0,
                       "the folder " + shown_dir(folder) + " is not writable", todo);
    return {};
}

// What stops the rebuild at capture `k` (name line `n`), which it opens and reads to its end.
Outcome capture_outcome(const std::string& dir, const NameLine& n, const CaptureRead* r) {
    // An empty dir joins to the bare name, which is relative to the current folder.
    const std::string path = (fs::path(dir) / n.name).string();
    const std::string where = "line " + std::to_string(n.line) + ", " + n.name + ",";
    const std::string out_of_run =
        "take line " + std::to_string(n.line) +
        " out of file_info.txt and lower numfile on line 3 by one (imgcover --next-info FILE "
        "writes a run description without it)";
    int error = 0;
    const Kind kind = kind_of(path, error);
    Outcome o;
    // ENOENT is told as missing from the folder; any other errno is given with strerror's text.
    if (kind == Kind::none) {
        o = failure(failure_text(Failure::read_open), n.line,
                    where + (error == ENOENT
                                 ? " is not in the folder " + shown_dir(dir)
                                 : std::string(" cannot be opened: ") + std::strerror(error)),
                    "save the capture there under that name (if it is on its way, wait for "
                    "it), or " +
                        out_of_run);
    } else if (kind == Kind::directory) {
#ifdef _WIN32
        // On Windows opening a folder fails, while elsewhere the open succeeds and the read fails,
        // so the log line differs.
        o = failure(failure_text(Failure::read_open), n.line, where + " is a folder", out_of_run);
#else
        o = failure(failure_text(Failure::read_read), n.line, where + " is a folder", out_of_run);
#endif
    } else if (kind == Kind::pipe || kind == Kind::device) {
        // A pipe or device gets the capture's line but no log, since nothing can tell in advance
        // what the rebuild meets.
        o.verdict = Verdict::unsure;
        o.line = n.line;
        o.why = where + (kind == Kind::pipe ? " is a pipe: imgrebuild waits on it until its writer "
                                              "closes it"
                                            : " is a device: imgrebuild reads whatever it gives");
        o.todo = "save the capture as a regular file under that name";
    } else {
        // Opening is cheap and harmless for a regular file: the rebuild's own open, tried.
        FileGuard file(open_input(path.c_str()));
        // This is the same open the rebuild does; a failure is reported with errno's text.
        if (file.file == nullptr) {
            o = failure(failure_text(Failure::read_open), n.line,
                        where + " cannot be opened: " + std::strerror(errno),
                        "make the capture readable, or " + out_of_run);
        } else if (r != nullptr && r->status == CaptureStatus::unreadable && r->read_failed) {
            o = failure(failure_text(Failure::read_read), n.line,
                        where + " cannot be read to its end",
                        "copy the capture again from the station, or " + out_of_run);
        }
    }
    // The name is set on every result, including a success.
    o.name = n.name;
    return o;
}

// `text` in lines of at most 79 columns.
std::string wrapped(const std::string& text, const std::string& indent) {
    return word_wrapped(text, indent, 79);
}

std::string range_text(const PageRange& r) {
    // Printed as (SSC,SP)-(ESC,EP).
    return format("(%d,%d)-(%d,%d)", r.SSC, r.SP, r.ESC, r.EP);
}

} // namespace

Outcome predict_rebuild(const std::string& dir, const RunWalk& w, const Analysis& a) {
    // These checks run in the rebuild's order: open, head read, head format, imagesize,
    // output.bin, then the captures.
    if (!w.opened)
        return failure(failure_text(Failure::read_open), 0, "file_info.txt cannot be opened",
                       "put the run description, file_info.txt, in the working folder");
    if (w.head_status == HeadStatus::read_error)
        return failure(failure_text(Failure::read_read), 0, "file_info.txt cannot be read",
                       "copy the run description again");
    if (w.head_status == HeadStatus::format_error) {
        const int64_t bad = first_bad_value_line(w.head_text);
        const int64_t line = bad > 0 && bad < w.end_line ? bad : w.end_line;
        return failure(failure_text(Failure::read_format), line,
                       line == w.end_line
                           ? "file_info.txt ends before its four head lines"
                           : "line " + std::to_string(line) + " has no number as its second token",
                       "correct line " + std::to_string(line) + " of file_info.txt");
    }
    if (!imagesize_fits(w.head.imagesize))
        return failure(failure_text(Failure::imagesize), 2,
                       "imagesize " + std::to_string(w.head.imagesize) + " is outside 0 to " +
                           grouped(kMaxImageSize),
                       "correct line 2 of file_info.txt");
    if (Outcome o = output_outcome(dir, w); o.verdict != Verdict::succeeds)
        return o;
    // Appended to the to-do of every name-line failure.
    const std::string lower =
        " (and lower numfile on line 3 by one if you delete it; imgcover --next-info FILE writes "
        "a run description without it)";
    // Only the first numfile name lines are checked, and further lines are ignored here; numfile 0
    // checks no capture and succeeds.
    for (int64_t i = 0; i < w.head.numfile; ++i) {
        if (i >= static_cast<int64_t>(w.names.size())) {
            const std::string held = std::to_string(w.names.size());
            // Running out of name lines is a read error when reading them failed, and otherwise a
            // format error at end_line. For example, numfile 5 with 3 names held asks for numfile
            // 3.
            if (w.names_failed)
                return failure(failure_text(Failure::read_read), w.end_line,
                               "file_info.txt cannot be read past line " +
                                   std::to_string(w.end_line - 1),
                               "copy the run description again");
            Outcome o = failure(failure_text(Failure::read_format), w.end_line,
                                "file_info.txt ends before line " + std::to_string(w.end_line) +
                                    ": numfile " + std::to_string(w.head.numfile) +
                                    " (line 3) asks for that many name lines, and it holds " + held,
                                "set numfile " + held + " on line 3, or add the missing names");
            return o;
        }
        const NameLine& n = w.names[static_cast<size_t>(i)];
        const std::string at = "line " + std::to_string(n.line);
        // Blank lines and names without a page range get different texts but the same to-do.
        if (n.parsed != NameStatus::ok) {
            Outcome o = failure(
                failure_text(Failure::read_format), n.line,
                n.blank ? at + " is blank, not a capture name"
                        : at + ", " + n.name +
                              ", states no page range: a capture name is PREFIX_SSC_SP_ESC_EP "
                              "with an extension",
                "correct or delete " + at + " of file_info.txt" + lower);
            o.name = n.name;
            return o;
        }
        if (!n.range_ok) {
            Outcome o = failure(failure_text(Failure::range), n.line,
                                at + ", " + n.name + ", states pages " + range_text(n.range) +
                                    ", " + std::to_string(n.math.npage) +
                                    " pages; a capture holds 1 to " + grouped(kMaxPages),
                                "correct or delete " + at + " of file_info.txt" + lower);
            o.name = n.name;
            return o;
        }
        // What the analysis read of the same line's file, when it is the same name.
        const Capture* c = i < static_cast<int64_t>(a.captures.size())
                               ? &a.captures[static_cast<size_t>(i)]
                               : nullptr;
        // The analysis result at the same index is used only when it has the same name and a
        // range, so a shifted list never borrows another file's read.
        const CaptureRead* r =
            c != nullptr && c->name == n.name && c->has_range() ? &a.read_of(*c) : nullptr;
        if (Outcome o = capture_outcome(dir, n, r); o.verdict != Verdict::succeeds)
            return o;
    }
    return {};
}

std::string outcome_text(const Outcome& o) {
    // A success has no text.
    if (o.verdict == Verdict::succeeds)
        return {};
    // A line of 0 leaves out the place.
    const std::string where =
        o.line > 0 ? " at file_info.txt line " + std::to_string(o.line) : std::string();
    std::string s;
    // A failure gives two paragraphs, the second indented by two spaces; unsure gives one, whose
    // wording depends on keeps_nothing.
    if (o.verdict == Verdict::fails)
        s = wrapped("imgrebuild will fail" + where + " with \"" + printable(o.log) +
                        "\": " + printable(o.why) + ".",
                    "") +
            wrapped("It will leave output.bin blank (all 0xFF); imgcover --rebuilt FILE writes "
                    "the image as received so far.",
                    "  ");
    else
        s = wrapped(
            (o.keeps_nothing ? "imgrebuild will keep no image" : "imgrebuild may not finish") +
                where + ": " + printable(o.why) + ".",
            "");
    // Every non-success ends with an indented to-do line.
    return s + wrapped("To do: " + printable(o.todo) + ".", "  ");
}

} // namespace imgcover
