/*
 * Turns an image into the files a reception would leave: numbered frame lines in capture files, a
 * run description and a list of dropped slots. A Sender carries one seeded random sequence through
 * every write_capture call of a simulate or a resend, so the same options and seed give the same
 * files. write_capture builds each capture's text and either writes it at once or, for --live,
 * holds it in the Sender for play. simulate writes file_info.txt first, then the held captures,
 * then dropped.txt, while resend writes no description and appends to dropped.txt. identity_line
 * and identity_of write and read the line-1 form that lets a later resend regenerate the same
 * image.
 */
#include "sim.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "capture/input_file.hpp"
#include "capture/number.hpp"
#include "capture/slip.hpp"
#include "common/names.hpp"
#include "common/sent_image.hpp"
#include "image/replace_file.hpp"
#include "limits.hpp"
#include "run/run_info.hpp"

namespace framesim {

namespace fs = std::filesystem;
using imgrebuild::kBlockPages;

namespace {

// A bound as a person writes it: 0, 0.001, 1e+09.
std::string cli_number(double v) {
    // %g keeps bounds short: 1e9 prints as 1e+09 and 0.5 as 0.5, never with trailing zeros.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

using imgrebuild::kPageBytes;
using imgrebuild::kSlotBytes;

// Each call advances the state by a fixed step and scrambles it with three xor-shifts and two
// multiplies, so the output depends only on the seed and the number of earlier calls.
uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<uint8_t> generated_image(int32_t size, uint64_t seed) {
    // The seed is mixed with a constant here, so the image bytes come from a different sequence
    // than the Sender's, which starts from the plain seed.
    Random rng(seed ^ 0x1234567ull);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(rng.next() >> 56);
    return image;
}

std::string check_options(const Options& o) {
    for (const Bound<int32_t>& b : kCountBounds) {
        // Each table row names an Options member through a member pointer, so one loop checks
        // every counted option; the first option out of range gives the message.
        if (o.*b.field < b.lo || o.*b.field > b.hi)
            return std::string(b.option) + " must be " + std::to_string(b.lo) + " to " +
                   std::to_string(b.hi);
    }
    for (const Bound<double>& b : kRateBounds) {
        const double v = o.*b.field;
        // Written as a negated range test so that NaN fails too; --live alone may also be 0, which
        // means no live pass.
        if (!(v >= b.lo && v <= b.hi) && !(b.field == &Options::live && v == 0))
            return std::string(b.option) + " must be " + cli_number(b.lo) + " to " +
                   cli_number(b.hi);
    }
    return {};
}

namespace {

// Line 1 of a run sent from the image file `file`: its absolute path, when it can be had.
std::string sent_line(const std::string& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(file), ec).lexically_normal();
    return companion::sent_file_line(ec ? std::string() : absolute.string());
}

constexpr char kHex[] = "0123456789ABCDEF";

// Appends a space and two upper-case digits of the low byte; 0x1A gives " 1A". A tidy line is thus
// exactly three characters a token, which restyle depends on.
void put_token(std::string& s, int32_t v) {
    s += ' ';
    s += kHex[(v >> 4) & 0xF];
    s += kHex[v & 0xF];
}

} // namespace

std::string frame_line(int32_t id, int32_t counter, const uint8_t* data) {
    std::string s;
    s.reserve(640);
    // The identifier is the line's first token and has no leading space.
    s += kHex[(id >> 4) & 0xF];
    s += kHex[id & 0xF];
    // Header: a sync word, the spacecraft and channel, and the counter again.
    const int32_t header[18] = {0x1A,
                                0xCF,
                                0xFC,
                                0x1D,
                                0x03,
                                0x21,
                                (counter >> 16) & 0xFF,
                                (counter >> 8) & 0xFF,
                                counter & 0xFF,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0xA5,
                                0x5A};
    for (int32_t h : header)
        put_token(s, h);
    // The checksum is the low byte of the plain sum of the data bytes: data 0xFF and 0x02 sum to
    // 0x101 and send 01. It is taken before escaping, over the data as given, corrupted or not.
    int32_t sum = 0;
    for (int j = 0; j < kSlotBytes; ++j)
        sum += data[j];
    int32_t payload[imgrebuild::kFrameValues];
    payload[0] = (counter >> 16) & 0xFF;
    payload[1] = (counter >> 8) & 0xFF;
    payload[2] = counter & 0xFF;
    payload[3] = 0x00;
    for (int j = 0; j < kSlotBytes; ++j)
        payload[4 + j] = data[j];
    payload[imgrebuild::kFrameValues - 1] = sum & 0xFF;
    for (int32_t v : payload) {
        int32_t sent[2];
        // A value may be sent as more than one escaped token, so a frame line can be longer than
        // the payload's value count.
        const int32_t n = imgrebuild::slip_escape(v, sent);
        for (int32_t k = 0; k < n; ++k)
            put_token(s, sent[k]);
    }
    return s;
}

std::string restyle(const std::string& tidy, Random& rng) {
    static constexpr char kLower[] = "0123456789abcdef";
    std::string s;
    s.reserve(tidy.size() * 2);
    // Steps over the tidy line three characters at a time, a two-digit token and its space; the k
    // + 1 test stops before a token with a single digit left.
    for (size_t k = 0; k + 1 < tidy.size(); k += 3) {
        if (k > 0)
            s.append(rng.chance(0.15) ? 2 + rng.below(2) : 1, ' ');
        const int hi = imgrebuild::digit_of(tidy[k]), lo = imgrebuild::digit_of(tidy[k + 1]);
        // One draw picks the spelling: about 45% upper case, 15% lower, 10% mixed, 12% with the
        // leading zero dropped, 9% with 0x, 9% with 0X. The value never changes.
        const uint32_t form = rng.below(100);
        if (form < 45) {
            s += kHex[hi], s += kHex[lo];
        } else if (form < 60) {
            s += kLower[hi], s += kLower[lo];
        } else if (form < 70) {
            s += kLower[hi], s += kHex[lo];
        } else if (form < 82) {
            // Only a zero high digit is dropped, so 0A becomes a but 3A stays 3a.
            if (hi != 0)
                s += kHex[hi];
            s += kLower[lo];
        } else if (form < 91) {
            s += "0x", s += kLower[hi], s += kLower[lo];
        } else {
            s += "0X", s += kHex[hi], s += kHex[lo];
        }
    }
    // A trailing space on about 30% of lines.
    if (rng.chance(0.3))
        s += ' ';
    return s;
}

namespace {

// Identifiers a receiver also logs that are no image data.
constexpr int32_t kForeignIds[] = {0x7E, 0x00, 0xC2, 0x1F, 0xFF};

// A noise line of the given kind, built from a real frame line where it needs one.
std::string noise_line(NoiseLine& n, const std::string& frame, Random& rng) {
    // Kinds not listed in the switch give an empty line.
    switch (n.kind) {
    case NoiseLine::blank:
        return rng.chance(0.5) ? std::string() : std::string("   \t ");
    case NoiseLine::torn: {
        // Cut after the second token and before the payload's end: too few tokens are left.
        const size_t cut = 6 + rng.below(static_cast<uint32_t>(frame.size() / 3));
        return frame.substr(0, cut);
    }
    case NoiseLine::foreign:
        // The chosen identifier is kept in `n`, so the run records which foreign identifier the
        // line carried.
        n.id = kForeignIds[rng.below(sizeof kForeignIds / sizeof kForeignIds[0])];
        std::string s = frame;
        s[0] = kHex[(n.id >> 4) & 0xF];
        s[1] = kHex[n.id & 0xF];
        return s;
    }
    return {};
}

// The system's reason for the failure that set `err` ("No space left on device"), or for an
// I/O error when the failure set none.
std::string reason(int err) {
    return std::strerror(err != 0 ? err : EIO);
}

// Closes `f`, written to `path` with `written` telling whether every write succeeded (the
// writes' errno still set when not). False, with "cannot write PATH: REASON" in `error`, when a
// write or the close (which writes what is buffered) failed.
bool close_written(std::FILE* f, bool written, const fs::path& path, std::string& error) {
    // errno from the failed write is saved before fclose can change it; errno is cleared so that a
    // failed close reports its own reason.
    const int write_error = written ? 0 : errno;
    errno = 0;
    const bool closed = std::fclose(f) == 0;
    if (written && closed)
        return true;
    // A failed write is reported by its own reason even when the close also failed.
    error = "cannot write " + path.string() + ": " + reason(written ? errno : write_error);
    return false;
}

// Creates the file `path` new (never over a file, never through a link) with `bytes`.
bool write_file(const fs::path& path, const std::string& bytes, std::string& error) {
    errno = 0;
    // Fails when the name already exists, so a capture or description of an old run is never
    // overwritten; main's prepare_out removes those first.
    std::FILE* f = imgrebuild::open_exclusive(path.string().c_str());
    if (f == nullptr) {
        error = "cannot create " + path.string() + ": " + reason(errno);
        return false;
    }
    return close_written(f, std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), path,
                         error);
}

// Adds `lines` to the end of the list at `path` (made when there is none) by replacing the file
// with its old bytes and the new ones: never through a link, never anything but a regular file.
bool append_to_list(const fs::path& path, const std::string& lines, std::string& error) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    std::string bytes;
    // A missing list is not an error: the new lines become the whole file.
    if (st.type() != fs::file_type::not_found) {
        if (st.type() != fs::file_type::regular) {
            error = path.string() + " is not a regular file; framesim writes no file through it";
            return false;
        }
        std::FILE* f = imgrebuild::open_input(path.string().c_str());
        if (f == nullptr) {
            error = "cannot read " + path.string() + ": " + reason(errno);
            return false;
        }
        const imgrebuild::FileGuard guard(f);
        char chunk[1 << 14];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            bytes.append(chunk, n);
        if (std::ferror(f) != 0) {
            error = "cannot read " + path.string() + ": " + reason(errno);
            return false;
        }
    }
    // The old bytes are kept unchanged and the new lines follow them.
    bytes += lines;
    // The whole list goes through replace_file, never written in place.
    if (imgrebuild::replace_file(path.string().c_str(), bytes.data(), bytes.size(), true, ec) !=
        imgrebuild::ReplaceStatus::ok) {
        error = "cannot write " + path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// A capture file held back to be written line by line, as a live pass would.
struct Pending {
    // Where the capture goes and its full text, line endings included.
    fs::path path;
    std::string text;
};

// One sending (a simulate or a resend): the random choices, and the captures it holds back for
// a live run. It goes with the call that made it, whether its files were written or not.
struct Sender {
    // References only: a Sender must not outlive the options and image it was made with.
    const Options& o;
    const std::vector<uint8_t>& image;
    Random rng;
    std::vector<Pending> pending;
    std::string dropped_list; // the lines of dropped.txt it adds

    // Starts `run` empty for the image.
    Sender(const Options& opts, const std::vector<uint8_t>& img, Run& run)
        : o(opts), image(img), rng(opts.seed) {
        // Any captures left in `run` from an earlier call are dropped.
        run = Run{};
        run.imagesize = static_cast<int32_t>(img.size());
        run.SC_S = opts.SC_S;
    }
};

// Writes the held-back captures in order, one line at a time at about `rate` lines a second,
// each line flushed so that a reader sees it at once.
bool play(const std::vector<Pending>& pending, double rate, std::string& error) {
    using Clock = std::chrono::steady_clock;
    // Every line has a fixed time from this one start, across all files: at rate 10, the 26th line
    // sent is due 2.5 seconds in, so slow writes do not add up to drift.
    const auto start = Clock::now();
    int64_t sent = 0;
    for (const Pending& p : pending) {
        errno = 0;
        // Each file is created new and exclusive, like write_file.
        std::FILE* f = imgrebuild::open_exclusive(p.path.string().c_str());
        if (f == nullptr) {
            error = "cannot create " + p.path.string() + ": " + reason(errno);
            return false;
        }
        bool ok = true;
        for (size_t from = 0; ok && from < p.text.size();) {
            const size_t lf = p.text.find('\n', from);
            // Each piece keeps its LF (so a CR LF ending stays whole); a last piece without one is
            // written as it is.
            const size_t to = lf == std::string::npos ? p.text.size() : lf + 1;
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent) / rate)));
            // Flushing after every line lets a reader of the file see the line as soon as it is
            // due.
            ok = std::fwrite(p.text.data() + from, 1, to - from, f) == to - from &&
                 std::fflush(f) == 0;
            from = to;
            ++sent;
        }
        // The first file that cannot be created or written stops the pass; files written before it
        // stay.
        if (!close_written(f, ok, p.path, error))
            return false;
    }
    return true;
}

// Writes one pass over a range (or holds it back for a live run); returns the slots it dropped.
bool write_capture(Sender& sender, Capture& cap, const imgrebuild::RangeMath& math,
                   std::string& error) {
    // The result is the success of the write; the dropped slots go into cap.dropped, in ascending
    // order.
    const Options& o = sender.o;
    const std::vector<uint8_t>& image = sender.image;
    Random& rng = sender.rng;
    struct Sent {
        int32_t slot;
        int32_t counter;
    };
    std::vector<Sent> sent;
    for (int32_t pn = 0; pn < math.mcomsize; ++pn) {
        // Each slot of the range is lost on its own draw, before anything else is drawn for it.
        if (rng.chance(o.loss)) {
            cap.dropped.push_back(pn);
            continue;
        }
        int32_t counter = pn;
        // Adds a multiple of the slot count, so counter modulo mcomsize is still the slot. The
        // multiple stays below 0xFFFFFF / mcomsize, so the counter fits its three bytes: with
        // mcomsize 100, at most 99 + 100 * 167771 = 16777199.
        if (o.wrap)
            counter += math.mcomsize * static_cast<int32_t>(rng.below(0xFFFFFF / math.mcomsize));
        sent.push_back({pn, counter});
        if (rng.chance(o.duplicates)) {
            // The copy follows its original at once, unless the reordering below moves one of
            // them.
            sent.push_back({pn, counter});
            ++cap.duplicated;
        }
    }
    for (size_t k = 0; k + 1 < sent.size(); ++k) {
        if (rng.chance(o.reorder)) {
            // Swaps with one of the next eight entries, clamped to the last one. An entry moved
            // ahead can be drawn and moved again later.
            std::swap(sent[k], sent[std::min(sent.size() - 1, k + 1 + rng.below(8))]);
            ++cap.reordered;
        }
    }

    // The untidy style draws from its own sequence, so the frames sent stay those of the seed.
    Random style(o.seed ^ 0x5757E1EDull ^ (static_cast<uint64_t>(math.base) << 20));
    // One ending for the whole file: --crlf always, otherwise about 30% of varied files get CR LF.
    const char* eol = o.crlf || (o.varied && style.chance(0.3)) ? "\r\n" : "\n";
    std::string text;
    text.reserve(sent.size() * 600);
    int32_t line = 0;
    uint8_t data[kSlotBytes];
    for (const Sent& f : sent) {
        const int64_t start = imgrebuild::slot_offset(math, f.slot);
        for (int j = 0; j < kSlotBytes; ++j)
            data[j] = memory_byte(image, start + j);
        // With --corrupt 0 the test stops before the draw, so the rest of the sequence is the same
        // as without the option; --junk does the same below.
        if (o.corrupt > 0 && rng.chance(o.corrupt)) {
            // Data bytes changed on the way, in a row: the frame still reads as a sound one.
            const int32_t n =
                o.burst > 1 ? 1 + static_cast<int32_t>(rng.below(static_cast<uint64_t>(o.burst)))
                            : 1;
            // The start is chosen so that all n changed bytes fall inside the slot: with n equal
            // to kSlotBytes, it can only be 0.
            const uint64_t at = rng.below(static_cast<uint64_t>(kSlotBytes - n + 1));
            for (int32_t j = 0; j < n; ++j)
                data[at + static_cast<uint64_t>(j)] ^= static_cast<uint8_t>(1 + rng.below(255));
            cap.corrupted.push_back(f.slot);
            cap.bytes_changed += n;
        }
        const std::string frame =
            frame_line(0xC0 + static_cast<int32_t>(rng.below(2)), f.counter, data);
        if (rng.chance(o.noise)) {
            NoiseLine n{++line, static_cast<NoiseLine::Kind>(rng.below(3)), 0};
            // Noise is built from the tidy frame even when the frame itself is written restyled.
            text += noise_line(n, frame, rng);
            text += eol;
            cap.noise.push_back(n);
        }
        text += o.varied ? restyle(frame, style) : frame;
        text += eol;
        ++line;
        if (o.junk > 0 && rng.chance(o.junk)) {
            // Noise decoded into a frame: an image identifier, any counter, any data.
            uint8_t noise[kSlotBytes];
            for (uint8_t& b : noise)
                b = static_cast<uint8_t>(rng.below(256));
            // The junk frame's counter is any 24-bit value, not tied to a slot, and it is not
            // recorded in cap.dropped or cap.corrupted.
            text += frame_line(0xC0 + static_cast<int32_t>(rng.below(2)),
                               static_cast<int32_t>(rng.below(0x1000000)), noise);
            text += eol;
            ++line;
            ++cap.junk;
        }
    }
    if (o.live > 0) {
        // Held back with its full text: nothing is created in the folder until play, after the run
        // description.
        sender.pending.push_back({fs::path(o.out) / cap.name, std::move(text)});
        return true;
    }
    return write_file(fs::path(o.out) / cap.name, text, error);
}

// A line of dropped.txt: "name: slot slot ...".
std::string dropped_line(const Capture& cap) {
    // A capture that lost nothing gives just "name:".
    std::string s = cap.name + ':';
    for (int32_t pn : cap.dropped)
        s += ' ' + std::to_string(pn);
    return s + "\n";
}

// Makes the folder opts.out and the folders it is in, unless out_fault refuses it.
bool make_out_dir(const Options& o, std::string& error) {
    error = out_fault(o.out);
    if (!error.empty())
        return false;
    std::error_code ec;
    // Existing folders along the path are not an error.
    fs::create_directories(o.out, ec);
    if (ec)
        error = "cannot create directory " + o.out + ": " + ec.message();
    return !ec;
}

} // namespace

std::string out_fault(const std::string& out) {
    fs::path made;
    std::error_code ec;
    // Builds the path one part at a time; parts that already exist as folders pass, and the first
    // other part with a device name is refused.
    for (const fs::path& part : fs::path(out)) {
        made /= part;
        if (fs::is_directory(made, ec))
            continue;
        const std::string name = part.string();
        if (companion::is_device_name(name))
            return "--out " + out + ": " + name +
                   " is a device name on Windows; name another folder";
    }
    return {};
}

bool simulate(const Options& o, const std::vector<uint8_t>& image, Run& run, std::string& error) {
    error = check_options(o);
    if (!error.empty())
        return false;
    // Checked before the folder is made, so an oversized image leaves nothing behind.
    if (image.size() > static_cast<size_t>(imgrebuild::kMaxImageSize)) {
        error = "the image is larger than " + std::to_string(imgrebuild::kMaxImageSize) + " bytes";
        return false;
    }
    if (!make_out_dir(o, error))
        return false;
    Sender sender(o, image, run);
    // Whole pages, rounded up; an empty image gives no ranges and so a description naming no
    // captures.
    const int32_t pages = (run.imagesize + kPageBytes - 1) / kPageBytes;
    // Splits the pages into consecutive ranges of pages_per_file: 10 pages at 4 a file give 0-3,
    // 4-7 and 8-9. `index` numbers the ranges, and half repeats only those with an even index.
    for (int32_t first = 0, index = 0; first < pages; first += o.pages_per_file, ++index) {
        const int32_t last = std::min(pages, first + o.pages_per_file) - 1;
        imgrebuild::PageRange range{};
        imgrebuild::range_of_pages(first, last, o.SC_S, range);
        imgrebuild::RangeMath math{};
        imgrebuild::compute_range(range, o.SC_S, math);
        std::vector<bool> received(static_cast<size_t>(math.mcomsize), false);
        for (int32_t pass = 1; pass <= o.passes; ++pass) {
            const bool lacking =
                std::find(received.begin(), received.end(), false) != received.end();
            // The first pass is always sent; with lossy a later one is sent only while some slot
            // of the range has been missed by every pass so far.
            if (pass > 1 && ((o.repeat == Repeat::lossy && !lacking) ||
                             (o.repeat == Repeat::half && index % 2 != 0)))
                break;
            Capture cap;
            cap.range = range;
            cap.name = imgrebuild::capture_name("pass" + std::to_string(pass), range);
            if (!write_capture(sender, cap, math, error))
                return false;
            // A slot counts as received if any pass so far got it.
            std::vector<bool> got(received.size(), true);
            for (int32_t pn : cap.dropped)
                got[static_cast<size_t>(pn)] = false;
            for (size_t k = 0; k < received.size(); ++k)
                received[k] = received[k] || got[k];
            sender.dropped_list += dropped_line(cap);
            run.captures.push_back(std::move(cap));
        }
    }

    // Line 1 names a generated image, so that a resend can send it again, or the absolute path
    // of the image file, so that the next steps can give it again.
    std::vector<std::string> names;
    for (const Capture& c : run.captures)
        names.push_back(c.name);
    // The head lists every capture name in the order the captures were made.
    const imgrebuild::RunHead head{run.imagesize, static_cast<int32_t>(names.size()), run.SC_S};
    const std::string info = imgrebuild::description_text(imgrebuild::describe_run(
        o.image_file.empty() ? identity_line(o.seed, run.imagesize) : sent_line(o.image_file), head,
        std::move(names)));
    // The description is written first and dropped.txt last: a live watcher finds file_info.txt
    // before any capture, and a failure stops the later steps.
    return write_file(fs::path(o.out) / imgrebuild::kRunInfoName, info, error) &&
           (o.live <= 0 || play(sender.pending, o.live, error)) &&
           write_file(fs::path(o.out) / kDroppedName, sender.dropped_list, error);
}

// Totals of every capture's faults, for the summary line.
Injected injected(const Run& run) {
    Injected n;
    for (const Capture& c : run.captures) {
        n.dropped += static_cast<int64_t>(c.dropped.size());
        n.duplicated += c.duplicated;
        n.corrupted += static_cast<int64_t>(c.corrupted.size());
        n.bytes_changed += c.bytes_changed;
        n.junk += c.junk;
        n.noise += static_cast<int64_t>(c.noise.size());
        n.reordered += c.reordered;
    }
    return n;
}

std::string summary_line(const Run& run, const std::string& out) {
    const Injected n = injected(run);
    // Singular only for exactly one: 1 frame, 0 frames, 2 frames.
    const auto counted = [](int64_t k, const char* one, const char* many) {
        return std::to_string(k) + " " + (k == 1 ? one : many);
    };
    // Capture files and dropped frames are always named; the other faults only when above zero,
    // e.g. "framesim: 3 capture files in run, 1 frame dropped, 2 duplicated".
    std::string s =
        "framesim: " +
        counted(static_cast<int64_t>(run.captures.size()), "capture file", "capture files") +
        " in " + out + ", " + counted(n.dropped, "frame", "frames") + " dropped";
    // Each other kind of fault, when it was injected (a new kind goes here too).
    if (n.duplicated > 0)
        s += ", " + std::to_string(n.duplicated) + " duplicated";
    if (n.corrupted > 0)
        s += ", " + std::to_string(n.corrupted) + " corrupted (" +
             counted(n.bytes_changed, "byte", "bytes") + " changed)";
    if (n.junk > 0)
        s += ", " + counted(n.junk, "junk frame", "junk frames");
    if (n.noise > 0)
        s += ", " + counted(n.noise, "noise line", "noise lines");
    if (n.reordered > 0)
        s += ", " + std::to_string(n.reordered) + " reordered";
    return s + "\n";
}

std::string identity_line(uint64_t seed, int32_t size) {
    // identity_of reads this exact form back: seed 1 and size 65536 give "framesim seed 1
    // imagesize 65536".
    return "framesim seed " + std::to_string(seed) + " imagesize " + std::to_string(size);
}

bool identity_of(const std::string& line, uint64_t& seed, int32_t& size) {
    static constexpr std::string_view kSeed = "framesim seed ", kSize = " imagesize ";
    const char* p = line.data();
    const char* const end = line.data() + line.size();
    // The prefix must match exactly, case included.
    if (line.compare(0, kSeed.size(), kSeed) != 0)
        return false;
    p += kSeed.size();
    uint64_t s = 0;
    // from_chars accepts only decimal digits here, so a sign, spaces or a number past 64 bits
    // fails.
    auto [after_seed, seed_error] = std::from_chars(p, end, s);
    if (seed_error != std::errc() ||
        std::string_view(after_seed, static_cast<size_t>(end - after_seed))
                .compare(0, kSize.size(), kSize) != 0)
        return false;
    p = after_seed + kSize.size();
    int32_t n = -1;
    auto [after_size, size_error] = std::from_chars(p, end, n);
    // The size must end the line and be one imagesize_fits accepts; `seed` and `size` are set only
    // when every part matched.
    if (size_error != std::errc() || after_size != end || !imgrebuild::imagesize_fits(n))
        return false;
    seed = s;
    size = n;
    return true;
}

bool run_image(const std::string& dir, uint64_t& seed, int32_t& size, std::string& error) {
    const std::string path = (fs::path(dir) / imgrebuild::kRunInfoName).string();
    std::FILE* f = imgrebuild::open_input(path.c_str());
    if (f == nullptr) {
        error = "cannot read " + path + " to find the image of the run (give it with --image)";
        return false;
    }
    const imgrebuild::FileGuard guard(f);
    imgrebuild::RunDescription d;
    imgrebuild::read_description(f, d, imgrebuild::NameLines::listed);
    const std::string& line = d.head_lines[0];
    if (identity_of(line, seed, size))
        return true;
    std::string sent;
    if (companion::sent_file_of(line, sent))
        error = "the run in " + dir + " was sent from the image file " +
                companion::console_word(sent) + ": give it again with --image " +
                companion::console_word(sent);
    else if (line.compare(0, companion::kFromAFile.size(), companion::kFromAFile) == 0)
        error =
            "the run in " + dir + " was sent from an image file: give it again with --image FILE";
    else
        error = "line 1 of " + path +
                " is not framesim's, so the image of the run is unknown: give it with --image";
    return false;
}

bool run_head(const std::string& dir, imgrebuild::RunHead& head, bool& described,
              std::string& error) {
    const fs::path path = fs::path(dir) / imgrebuild::kRunInfoName;
    std::error_code ec;
    described = false;
    // No description is not an error: `described` stays false and main keeps the --sc-s it was
    // given.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return true;
    std::FILE* f = imgrebuild::open_input(path.string().c_str());
    if (f == nullptr) {
        error = "cannot read " + path.string() + " for the run's SC_S: " + std::strerror(errno);
        return false;
    }
    const imgrebuild::FileGuard guard(f);
    imgrebuild::RunDescription d;
    const imgrebuild::DescriptionRead read =
        imgrebuild::read_description(f, d, imgrebuild::NameLines::listed);
    if (read.status == imgrebuild::HeadStatus::read_error) {
        error = "cannot read " + path.string() + " for the run's SC_S";
        return false;
    }
    // `head` is copied whatever the status, but only a head that read as ok sets `described`, so
    // only then does main take its SC_S.
    described = read.status == imgrebuild::HeadStatus::ok;
    head = d.head;
    return true;
}

bool resend(const Options& o, const std::vector<uint8_t>& image, const std::vector<Resend>& plan,
            Run& run, std::string& error) {
    error = check_options(o);
    if (!error.empty() || !make_out_dir(o, error))
        return false;
    Sender sender(o, image, run);
    for (const Resend& r : plan) {
        imgrebuild::RangeMath math{};
        // Ranges come from the plan as written, so each is checked here; captures of earlier plan
        // lines already written stay when a later one fails.
        if (!imgrebuild::compute_range(r.range, o.SC_S, math)) {
            error = "the plan's range for " + r.name + " has fewer than 1 or more than " +
                    std::to_string(imgrebuild::kMaxPages) + " pages";
            return false;
        }
        Capture cap;
        cap.range = r.range;
        cap.name = r.name;
        if (!write_capture(sender, cap, math, error))
            return false;
        sender.dropped_list += dropped_line(cap);
        run.captures.push_back(std::move(cap));
    }
    // No description is written: the resend's captures and their dropped lines are added to the
    // run that is already there.
    return (o.live <= 0 || play(sender.pending, o.live, error)) &&
           append_to_list(fs::path(o.out) / kDroppedName, sender.dropped_list, error);
}

} // namespace framesim
