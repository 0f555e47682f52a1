// Reading a working directory the way the rebuild reads it, and again as it grows: the run
// description, and of every capture only what was appended since the last read. Built on the
// rebuild's own line reader, head reader, name parser, range arithmetic and frame decoder, so
// the two programs never disagree about a line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/range.hpp"
#include "run/run_info.hpp"

namespace imgcover {

// Where a file stands, to tell on the next look whether it changed.
struct FileMark {
    bool exists = false;
    uint64_t device = 0; // the device and the file's serial number on it, where the
    uint64_t inode = 0;  // platform has them (0 where it has not)
    int64_t size = 0;
    int64_t mtime = 0;    // nanoseconds
    int64_t ctime = 0;    // nanoseconds: the last change of the file or its attributes, which
                          // no user can set back (on Windows its change time, not its creation)
    int64_t taken = 0;    // nanoseconds: the clock when the mark was taken
    bool regular = false; // a regular file (a symbolic link is followed)
};

// Nanoseconds before a look within which a change of a file may share its time stamp with the
// look's read (a coarse clock ticks in seconds): a file changed that recently is checked again.
inline constexpr int64_t kRacyNanoseconds = 2'000'000'000;

// Whether a file marked `m` may have changed since without its mark showing it: its last change
// is not older than the look that took the mark (git's "racy" rule).
inline bool racy(const FileMark& m) {
    return m.exists && m.ctime + kRacyNanoseconds >= m.taken;
}

// The mark of the file at `path` now (exists false when there is none).
FileMark mark_of(const std::string& path);

// Whether two marks are of one file in one state (the times the marks were taken aside).
bool same_mark(const FileMark& a, const FileMark& b);

// FNV-1a, 64 bits: folds `n` bytes into the fingerprint `h`, which starts as kFoldStart.
inline constexpr uint64_t kFoldStart = 0xcbf29ce484222325ULL;
uint64_t fold(uint64_t h, const unsigned char* p, size_t n);

// What tells the file `name` in `dir` from every other: the same text for two names of one file
// (a link, "./name", a hard link). Its device and serial number where it exists and the
// platform has them; else its folder's and its file name, where the folder exists; else its
// path made absolute and plain.
std::string file_key(const std::string& dir, const std::string& name);

enum class CaptureStatus {
    ok,         // read to its end
    unreadable, // could not be opened, or a read failed: what was read before still counts
    bad_name,   // the name line states no range
    bad_range,  // the range has fewer than 1 or more than kMaxPages pages
};

const char* status_name(CaptureStatus status);

// How far a capture has been read, and what its file was then: the reader's own state.
struct ReadProgress {
    int64_t offset = 0; // bytes read: the next read starts here
    int64_t lines = 0;  // lines handled as frames
    FileMark mark;      // the file when it was last read
    uint64_t tail = 0;  // a fingerprint of the last kTailBytes bytes read (fewer near the start)
};

// Bytes before the reading's offset whose fingerprint is kept: a capture truncated and written
// again, or rewritten in place, changes them.
inline constexpr int64_t kTailBytes = 1024;

// One name line of the run description, as parsed.
struct Listed {
    std::string name; // the name line's text up to its line feed
    CaptureStatus status = CaptureStatus::ok;
    imgrebuild::PageRange range{};
    imgrebuild::RangeMath math{}; // valid for ok and unreadable

    bool has_range() const {
        return status == CaptureStatus::ok || status == CaptureStatus::unreadable;
    }
    // First and last page, counted from block SC_S page 0.
    int64_t first_page() const { return math.base / imgrebuild::kPageBytes; }
    int64_t last_page() const { return first_page() + math.npage - 1; }
};

// What reading one capture file gave, from its start to where the reading stands: written by
// the reader alone.
struct CaptureRead {
    std::string name;                         // as listed: the file is DIR/name
    imgrebuild::RangeMath math{};             // its range's arithmetic, from its name
    CaptureStatus status = CaptureStatus::ok; // ok or unreadable
    std::string warning;                      // why it is unreadable
    bool read_failed = false; // unreadable because it was opened and a read failed (or it is
                              // no regular file), not because it could not be opened
    int64_t frames = 0;       // sound frames read
    // Per slot: 1 when a sound frame of this file filled it; empty until a sound frame is read
    // (a file not there, or with no sound frame, holds no table however many slots it has).
    std::vector<uint8_t> received;
    std::vector<int32_t> slots; // the slot of every sound frame, in line order
    // What the lines read were (their number is progress.lines):
    int64_t blank_lines = 0;      // empty or only white space
    int64_t bad_lines = 0;        // not a valid frame
    int64_t not_image = 0;        // a frame with another identifier
    int64_t duplicate_frames = 0; // sound frames whose slot this file had already filled
    ReadProgress progress;

    // Whether a sound frame of this file filled slot `PN`.
    bool got(int64_t PN) const {
        return !received.empty() && received[static_cast<size_t>(PN)] != 0;
    }
};

// The capture file a name line with a range names, with nothing read of it yet.
CaptureRead unread(const Listed& c);

// How a capture file differs from what was read of it.
enum class FileChange {
    none,     // as it was when last read
    appended, // grown past what was read (or there now while nothing was read of it): reading
              // on from where the reading stands gives what a read from its start would
    other,    // replaced, shortened, rewritten, gone, or no regular file: read it from its start
};

// How the capture file, whose mark is `now`, differs from `f` as read.
FileChange change_of(const CaptureRead& f, const FileMark& now);

// The run description: its head as the rebuild reads it, its first four lines as they are,
// and its name lines (`numfile` at most; fewer when the file ends first).
using RunDescription = imgrebuild::RunDescription;

// Where the sound frames of a read go, one by one in line order.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // A sound frame for slot `PN`; `values` are its 163 data values (low 8 bits count);
    // `again` when this file filled that slot before.
    virtual void frame(int32_t PN, const int32_t* values, bool again) = 0;
};

// Reads run descriptions and captures. Owns the large buffers a read needs, made once.
class CaptureReader {
  public:
    CaptureReader();
    ~CaptureReader();
    CaptureReader(CaptureReader&&) noexcept;
    CaptureReader& operator=(CaptureReader&&) noexcept;
    // A copy has buffers of its own (where each capture was left is in the capture).
    CaptureReader(const CaptureReader&);
    CaptureReader& operator=(const CaptureReader&);

    // A name line parsed, relative to block `SC_S`.
    Listed listed_of(const std::string& line, int32_t SC_S);

    // Reads what capture file `f` in `dir` holds past what was read of it, handing its sound
    // frames to `sink` and noting the file's mark. A file that is not there, is no regular file
    // or cannot be read makes `f` unreadable, with a warning; what was read before stays.
    void read(const std::string& dir, CaptureRead& f, FrameSink& sink);

    // Whether the last bytes read of `f` in `dir` are still what they were: false when the file
    // was rewritten (or cannot be read), so that only a read from its start tells what it holds.
    bool tail_holds(const std::string& dir, const CaptureRead& f);

    // Bytes fetched from capture files by this reader's reads, since it was made.
    int64_t bytes_fetched() const { return fetched_; }

  private:
    struct Buffers;
    std::unique_ptr<Buffers> b_;
    int64_t fetched_ = 0;
};

} // namespace imgcover
