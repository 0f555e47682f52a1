#ifdef _WIN32
// The change time of a file is read with GetFileInformationByHandleEx, from Windows Vista on.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#endif

#include "capture_reader.hpp"

#include <sys/stat.h>

#include <chrono>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "capture/capture_file.hpp"
#include "capture/input_file.hpp"
#include "capture/line_reader.hpp"
#include "image/image.hpp"
#include "limits.hpp"
#include "log/console.hpp"

namespace imgcover {

namespace fs = std::filesystem;
using namespace imgrebuild;

const char* status_name(CaptureStatus status) {
    switch (status) {
    case CaptureStatus::ok:
        return "ok";
    case CaptureStatus::unreadable:
        return "unreadable";
    case CaptureStatus::bad_name:
        return "bad_name";
    case CaptureStatus::bad_range:
        return "bad_range";
    }
    return "?";
}

#if !defined(__linux__)
namespace {

#ifdef _WIN32
// The change time of the file at `path` in nanoseconds since 1601: _stat64's st_ctime is its
// creation time there, which a rewrite leaves as it was. Its write time when the file cannot be
// opened to ask.
int64_t change_time(const std::string& path, const struct _stat64& st) {
    const HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILE_BASIC_INFO info{};
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) != 0;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!ok)
        return static_cast<int64_t>(st.st_mtime) * 1000000000;
    // 100-nanosecond ticks since 1601, moved to the Unix epoch as the other times are.
    return (static_cast<int64_t>(info.ChangeTime.QuadPart) - 116444736000000000LL) * 100;
}
#else
// The change time of the file, in nanoseconds, where only seconds are known.
int64_t change_time(const std::string&, const struct stat& st) {
    return static_cast<int64_t>(st.st_ctime) * 1000000000;
}
#endif

} // namespace
#endif

FileMark mark_of(const std::string& path) {
    FileMark m;
#ifdef _WIN32
    struct _stat64 st {};
    if (::_stat64(path.c_str(), &st) != 0)
        return m;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return m;
#endif
    m.exists = true;
    m.regular = (st.st_mode & S_IFMT) == S_IFREG;
    m.device = static_cast<uint64_t>(st.st_dev);
    m.inode = static_cast<uint64_t>(st.st_ino);
    m.size = static_cast<int64_t>(st.st_size);
#if defined(__linux__)
    m.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    m.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#else
    m.mtime = static_cast<int64_t>(st.st_mtime) * 1000000000;
    m.ctime = change_time(path, st);
#endif
    m.taken = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return m;
}

bool same_mark(const FileMark& a, const FileMark& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime == b.mtime && a.ctime == b.ctime && a.regular == b.regular;
}

uint64_t fold(uint64_t h, const unsigned char* p, size_t n) {
    for (size_t k = 0; k < n; ++k)
        h = (h ^ p[k]) * 0x100000001b3ULL;
    return h;
}

std::string file_key(const std::string& dir, const std::string& name) {
    const fs::path p = fs::path(dir) / name;
    const FileMark m = mark_of(p.string());
    if (m.exists && m.inode != 0)
        return "file " + std::to_string(m.device) + " " + std::to_string(m.inode);
    // Not there (or no serial numbers): its folder where that is there, else its path as
    // written, made plain. Each a single look, however long the name.
    const FileMark folder =
        mark_of((p.parent_path().empty() ? fs::path(".") : p.parent_path()).string());
    if (folder.exists && folder.inode != 0)
        return "in " + std::to_string(folder.device) + " " + std::to_string(folder.inode) + " " +
               p.filename().generic_string();
    std::error_code ec;
    const fs::path whole = fs::absolute(p, ec);
    return "name " + (ec ? p : whole).lexically_normal().generic_string();
}

// The buffers a read needs: large, so made once and kept.
struct CaptureReader::Buffers {
    LineReader reader;
    char data[kLineCap];
    char na[kLineCap];
    Frame frame;
};

CaptureReader::CaptureReader() : b_(std::make_unique<Buffers>()) {}
CaptureReader::~CaptureReader() = default;
CaptureReader::CaptureReader(CaptureReader&&) noexcept = default;
CaptureReader& CaptureReader::operator=(CaptureReader&&) noexcept = default;
CaptureReader::CaptureReader(const CaptureReader&) : CaptureReader() {}
CaptureReader& CaptureReader::operator=(const CaptureReader&) {
    return *this; // buffers hold nothing between reads: keep this reader's own
}

namespace {

bool seek(std::FILE* f, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, offset, SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// The fingerprint of the kTailBytes bytes (fewer near the start) before `offset` of `file`.
bool tail_of(std::FILE* file, int64_t offset, uint64_t& tail) {
    const int64_t from = std::max<int64_t>(0, offset - kTailBytes);
    unsigned char buf[kTailBytes];
    const size_t want = static_cast<size_t>(offset - from);
    if (!seek(file, from) || std::fread(buf, 1, want, file) != want)
        return false;
    tail = fold(kFoldStart, buf, want);
    return true;
}

} // namespace

bool CaptureReader::tail_holds(const std::string& dir, const CaptureRead& f) {
    const ReadProgress& p = f.progress;
    if (p.offset == 0)
        return true;
    FileGuard file(open_input((fs::path(dir) / f.name).string().c_str()));
    uint64_t now = 0;
    return file.file != nullptr && tail_of(file.file, p.offset, now) && now == p.tail;
}

Listed CaptureReader::listed_of(const std::string& line, int32_t SC_S) {
    Listed c;
    const NameStatus parsed =
        parse_name_line(line.data(), line.data() + line.size(), b_->na, c.range);
    c.name = b_->na;
    if (parsed != NameStatus::ok) {
        c.status = CaptureStatus::bad_name;
        return c;
    }
    if (!compute_range(c.range, SC_S, c.math))
        c.status = CaptureStatus::bad_range;
    return c;
}

CaptureRead unread(const Listed& c) {
    CaptureRead f;
    f.name = c.name;
    f.math = c.math;
    return f;
}

FileChange change_of(const CaptureRead& f, const FileMark& now) {
    const ReadProgress& p = f.progress;
    if (same_mark(now, p.mark))
        return FileChange::none;
    if (!now.regular)
        return FileChange::other;
    if (p.offset == 0 && p.lines == 0)
        return FileChange::appended; // nothing read of it yet: all of it is new
    if (f.status != CaptureStatus::ok || now.device != p.mark.device || now.inode != p.mark.inode ||
        now.size <= p.mark.size || now.size < p.offset)
        return FileChange::other; // replaced, shortened, or rewritten in place
    return FileChange::appended;
}

void CaptureReader::read(const std::string& dir, CaptureRead& f, FrameSink& sink) {
    ReadProgress& p = f.progress;
    const fs::path path = fs::path(dir) / f.name;
    const FileMark now = mark_of(path.string());
    p.mark = now;
    if (!now.exists) {
        // Not there (yet): nothing received.
        f.status = CaptureStatus::unreadable;
        f.read_failed = false;
        f.warning = "cannot open " + path.generic_string();
        return;
    }
    if (!now.regular) {
        // A pipe, device or folder: reading it could block, or take data meant for the rebuild.
        f.status = CaptureStatus::unreadable;
        f.read_failed = true;
        f.warning = "cannot read " + path.generic_string() + ": not a regular file";
        return;
    }
    Buffers& b = *b_;
    FileGuard file(open_input(path.string().c_str()));
    if (file.file == nullptr || !seek(file.file, p.offset)) {
        f.status = CaptureStatus::unreadable;
        f.read_failed = false;
        f.warning = "cannot open " + path.generic_string();
        p.mark = FileMark{}; // try again on the next look
        return;
    }
    reader_open(b.reader, file.file);
    bool r_failed = false;
    const FramesRead r =
        read_frames(b.reader, b.data, b.frame, p.lines + 1, [&](int64_t, FrameStatus status) {
            if (status != FrameStatus::ok) {
                if (status == FrameStatus::blank)
                    ++f.blank_lines;
                else if (status == FrameStatus::not_image)
                    ++f.not_image;
                else if (is_invalid(status))
                    ++f.bad_lines;
                return;
            }
            const int32_t PN = slot_of(b.frame.counter, f.math.mcomsize);
            if (f.received.empty())
                f.received.assign(static_cast<size_t>(f.math.mcomsize), 0);
            uint8_t& got = f.received[static_cast<size_t>(PN)];
            const bool again = got != 0;
            f.duplicate_frames += got;
            got = 1;
            f.slots.push_back(PN);
            ++f.frames;
            sink.frame(PN, b.frame.rda + kFrameDataFirst, again);
        });
    fetched_ += b.reader.taken;
    p.offset += r.end;
    p.lines += r.lines;
    if (r.status != ReadStatus::failed && !tail_of(file.file, p.offset, p.tail))
        r_failed = true;
    if (r.status == ReadStatus::failed || r_failed) {
        f.status = CaptureStatus::unreadable;
        f.read_failed = true;
        f.warning = "cannot read " + path.generic_string();
        p.mark = FileMark{}; // try again on the next look
    } else {
        f.status = CaptureStatus::ok;
        f.read_failed = false;
        f.warning.clear();
    }
}

} // namespace imgcover
