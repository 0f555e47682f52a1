#include "analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "image/reception.hpp"
#include "limits.hpp"

namespace imgcover {

namespace fs = std::filesystem;
using namespace imgrebuild;

namespace {

// Looks again at bytes lo to hi for `spans`, the maximal runs of bytes for which `in(o)` holds,
// ascending: the runs within those bytes are found anew, joined to the parts outside them of
// the spans that cross their ends. Returns how many more bytes the spans hold than before.
template <class In> int64_t respan(std::vector<Span>& spans, int64_t lo, int64_t hi, In&& in) {
    auto from = std::lower_bound(spans.begin(), spans.end(), lo - 1,
                                 [](const Span& s, int64_t o) { return s.last < o; });
    auto to = from;
    int64_t removed = 0;
    for (; to != spans.end() && to->first <= hi + 1; ++to)
        removed += std::max<int64_t>(0, std::min(to->last, hi) - std::max(to->first, lo) + 1);
    std::vector<Span> found;
    if (from != to && from->first < lo)
        found.push_back({from->first, lo - 1}); // the part before the bytes looked at
    int64_t added = 0;
    for (int64_t o = lo; o <= hi; ++o) {
        if (!in(o))
            continue;
        if (!found.empty() && found.back().last == o - 1)
            found.back().last = o;
        else
            found.push_back({o, o});
        ++added;
    }
    if (from != to && std::prev(to)->last > hi) {
        const Span after{hi + 1, std::prev(to)->last}; // the part after them
        if (!found.empty() && found.back().last == hi)
            found.back().last = after.last;
        else
            found.push_back(after);
    }
    const auto at = spans.erase(from, to);
    spans.insert(at, found.begin(), found.end());
    return added - removed;
}

// Capture `i` disagrees over whole frames with what was placed before: from it on, a new era.
// The bytes it placed so far (its slots before the one being placed) move into the new era
// with it, as their final values are its own.
void begin_era(Analysis& a, size_t i) {
    a.changes.push_back({i, INT64_MAX, INT64_MIN, 0});
    const int32_t now = a.era_now();
    const Capture& c = a.captures[i];
    CaptureFile& f = a.files[static_cast<size_t>(c.file)];
    f.era = now;
    const int64_t size = a.head.imagesize;
    if (a.era.empty())
        a.era.assign(static_cast<size_t>(size), 0); // every byte so far of the first era
    for (size_t k = 0; k + 1 < f.read.slots.size(); ++k) {
        const Span s = frame_span(c.math, f.read.slots[k], size);
        for (int64_t o = s.first; o <= s.last; ++o)
            a.era[static_cast<size_t>(o)] = now;
    }
}

// Notes that a frame of capture `i` over image bytes `s` disagrees over whole bytes with the
// values placed before it in the current era.
void note_change(Analysis& a, size_t i, const Span& s) {
    if (a.changes.empty() || a.changes.back().listing != i)
        begin_era(a, i);
    Change& c = a.changes.back();
    // The pages its name states: a range's last frame may reach a byte into the next page.
    const Capture& at = a.captures[i];
    c.first_page = std::min(c.first_page, std::max(at.first_page(), s.first / kPageBytes));
    c.last_page = std::max(c.last_page, std::min(at.last_page(), s.last / kPageBytes));
    ++c.frames;
}

// Whether `values` (from image byte `start` on) differ over the whole frame from the values
// placed on bytes `in` in the current era (for the capture that began it, in the era before
// too), leaving out the bytes frames disagreed on already: a corrupted value there is no sign of
// a change, and a frame that straddles two corrupted ones would meet two of them besides its own.
bool disagrees_wholly(const Analysis& a, size_t i, const Span& in, int64_t start,
                      const uint8_t* values) {
    const int32_t now = a.era_now();
    const int32_t from = !a.changes.empty() && a.changes.back().listing == i ? now - 1 : now;
    int32_t differ = 0, compared = 0;
    for (int64_t o = in.first; o <= in.last; ++o) {
        const size_t k = static_cast<size_t>(o);
        const bool here = a.ledger.placed(o) && !a.ledger.contested(o) && a.era_of(o) >= from;
        compared += here;
        differ += here && a.image[k] != values[o - start];
    }
    return differ >= kChangedBytes && 4 * differ >= kChangedShare * compared;
}

// A frame of capture `i` at slot `PN` over image bytes `in` disagreed over the whole frame.
// When the frame just before it in the capture did so too, at a neighbouring slot, the memory
// changed: told, and the bytes that frame placed keep only its values (what was placed before
// is forgotten, as from before the change). Otherwise the frame is suspected, and its bytes stay
// contested: noise decoded into frames lands at random slots, so two such frames one after the
// other at neighbouring slots are as good as never noise.
void suspect(Analysis& a, size_t i, int32_t PN, const Span& in) {
    if (!a.changes.empty() && a.changes.back().listing == i) {
        note_change(a, i, in); // the capture told the change already
        return;
    }
    const int64_t at = static_cast<int64_t>(a.file_of(a.captures[i]).read.slots.size());
    const Suspect was = a.suspected;
    a.suspected = {i, at, PN, in};
    if (was.listing != i || was.frame != at - 1 || (was.slot != PN - 1 && was.slot != PN + 1))
        return;
    note_change(a, i, was.span); // begins the era
    note_change(a, i, in);
    for (int64_t o = was.span.first; o <= was.span.last; ++o) {
        a.ledger.keep_last(o);
        ++a.forgotten;
        if (a.forgot_at.empty())
            a.forgot_at.assign(static_cast<size_t>(a.head.imagesize), 0);
        a.forgot_at[static_cast<size_t>(o)] = static_cast<int32_t>(i);
    }
}

// Before `values` of era `era` are placed on bytes `in`: a byte whose value is of another era
// and differs forgets what was placed on it, as values from either side of a change do not
// contest each other (the memory changed in between); an equal value still confirms it.
// `i`: the capture placing them. A capture never makes its own values forgotten: its frames
// are of one era (those placed before it began one move into it).
void forget_other_eras(Analysis& a, const Span& in, int32_t era, const uint8_t* values, size_t i) {
    for (int64_t o = in.first; o <= in.last; ++o) {
        const size_t k = static_cast<size_t>(o);
        if (a.era[k] != era && a.image[k] != values[o - in.first] && a.ledger.placed(o)) {
            a.ledger.forget(o);
            ++a.forgotten;
            if (a.forgot_at.empty())
                a.forgot_at.assign(static_cast<size_t>(a.head.imagesize), 0);
            a.forgot_at[k] = static_cast<int32_t>(i);
        }
    }
}

// Whether capture file `g` placed value `v` on image byte `o` at a listing that still counts
// there: its last listing so far, when no capture since made the byte forget what came before.
bool still_gives(const Analysis& a, const CaptureFile& g, int64_t o, uint8_t v) {
    if (g.placed_at < 0 ||
        (!a.forgot_at.empty() && a.forgot_at[static_cast<size_t>(o)] > g.placed_at))
        return false;
    const RangeMath& m = a.captures[static_cast<size_t>(g.first)].math;
    if (o < m.base || o > m.limit)
        return false; // past its range's end, its frames placed nothing
    const int64_t slot = (o - m.base) / kSlotBytes;
    for (size_t k = 0; k < g.read.slots.size() && (k + 1) * kSlotBytes <= g.replay.size(); ++k) {
        if (g.read.slots[k] == slot &&
            g.replay[k * kSlotBytes + static_cast<size_t>(o - slot_offset(m, g.read.slots[k]))] ==
                v)
            return true;
    }
    return false;
}

// Whether value `v`, which file `f` places on image byte `o` at a listing after its first or
// under another range of the same file, counts as one more file: no listing of that file, under
// any range, gave it there so that it still counts. A value forgotten since (as from before a
// change) no longer counts, so the file counts again when it gives it again.
bool another_file(const Analysis& a, const CaptureFile& f, int64_t o, uint8_t v) {
    if (!f.shares)
        return f.placed_at < 0 ||
               (!a.forgot_at.empty() && a.forgot_at[static_cast<size_t>(o)] > f.placed_at);
    for (const CaptureFile& g : a.files) {
        if (g.identity == f.identity && still_gives(a, g, o, v))
            return false;
    }
    return true;
}

// Whether some byte from in.first to in.last forgot its values after file `f` last placed its
// own there.
bool forgot_since(const Analysis& a, const CaptureFile& f, const Span& in) {
    if (a.forgot_at.empty())
        return false;
    for (int64_t o = in.first; o <= in.last; ++o) {
        if (a.forgot_at[static_cast<size_t>(o)] > f.placed_at)
            return true;
    }
    return false;
}

// Places one sound frame of capture `i` (its 163 data values) where the rebuild places it;
// `again` when the capture already filled slot `PN`, `copy` unless the capture is a file
// listed before, whose values are no further copy. Within the image the ledger records it, the
// coverage marks it, a frame that disagrees over whole bytes with the current era's values
// begins a new one, and the bytes take the era of their values; bytes past the image land in
// the output's extra bytes, as in the rebuild. Returns the image bytes it placed.
Span place(Analysis& a, size_t i, int32_t PN, const uint8_t* values, bool again, bool copy) {
    const Capture& c = a.captures[i];
    const int64_t size = a.head.imagesize;
    const int64_t start = slot_offset(c.math, PN);
    const Span s = frame_span(c.math, PN, static_cast<int64_t>(a.image.size()));
    const Span in{s.first, std::min(s.last, size - 1)};
    if (in.first <= in.last) {
        if (copy && !again && disagrees_wholly(a, i, in, start, values))
            suspect(a, i, PN, in);
        const int32_t era = a.file_of(c).era; // a file listed again gives its values' era
        if (!a.changes.empty())
            forget_other_eras(a, in, era, values + (in.first - start), i);
        if (!a.era.empty()) {
            // The bytes take its era, but for a value it gives again that a later era gave too
            // (a file from before a change listed again): that value is still the later era's.
            for (int64_t o = in.first; o <= in.last; ++o) {
                int32_t& e = a.era[static_cast<size_t>(o)];
                const bool same =
                    a.ledger.placed(o) && a.image[static_cast<size_t>(o)] == values[o - start];
                e = same ? std::max(e, era) : era;
            }
        }
        const CaptureFile& f = a.file_of(c);
        if ((copy && f.shares && f.identity != c.file) || (!copy && forgot_since(a, f, in))) {
            // The same file under another range, or listed again where a byte forgot what it
            // gave: a value it gave that still counts is no second copy, one forgotten is.
            for (int64_t o = in.first; o <= in.last; ++o) {
                const uint8_t v = values[o - start];
                a.ledger.place(a.image.data(), o, o, &v, again, another_file(a, f, o, v));
            }
        } else {
            a.ledger.place(a.image.data(), in.first, in.last, values + (in.first - start), again,
                           copy);
        }
        const uint8_t covered = c.repeat ? kCovered : kCovered | kFirstTry;
        for (int64_t o = in.first; o <= in.last; ++o)
            a.coverage[static_cast<size_t>(o)] |= covered;
    }
    for (int64_t o = std::max(s.first, size); o <= s.last; ++o)
        a.image[static_cast<size_t>(o)] = values[o - start];
    return in;
}

// Hands the frames of a capture's file, as they are read, to the image and the ledger; keeps
// their values for a later listing, and the image bytes they placed, where asked.
class Placer final : public FrameSink {
  public:
    Placer(Analysis& a, size_t i, std::vector<uint8_t>* keep, std::vector<Span>* placed)
        : a_(a), i_(i), keep_(keep), placed_(placed) {}
    void frame(int32_t PN, const int32_t* values, bool again) override {
        uint8_t v[kSlotBytes];
        for (int32_t k = 0; k < kSlotBytes; ++k)
            v[k] = static_cast<uint8_t>(values[k]);
        if (keep_ != nullptr)
            keep_->insert(keep_->end(), v, v + kSlotBytes);
        const Span s = place(a_, i_, PN, v, again, true);
        if (placed_ != nullptr && s.first <= s.last)
            placed_->push_back(s);
    }

  private:
    Analysis& a_;
    size_t i_;
    std::vector<uint8_t>* keep_;
    std::vector<Span>* placed_;
};

// Places the frames of capture `i`'s file again, as the rebuild does when it reads a file
// listed before: what the file holds was read once.
void replay(Analysis& a, size_t i) {
    const Capture& c = a.captures[i];
    const CaptureFile& f = a.file_of(c);
    if (f.read.slots.empty())
        return; // nothing received: a file not there costs nothing however often listed
    std::vector<uint8_t> filled(f.read.received.size(), 0);
    for (size_t k = 0; k < f.read.slots.size(); ++k) {
        uint8_t& again = filled[static_cast<size_t>(f.read.slots[k])];
        place(a, i, f.read.slots[k], f.replay.data() + k * kSlotBytes, again != 0, false);
        again = 1;
    }
}

// The full path of a file of the run.
std::string path_in(const Analysis& a, const std::string& name) {
    return (fs::path(a.dir) / name).string();
}

// What tells capture `c`'s file from every other: the file (however it is named) and the range
// its name states.
std::string key_of(const std::string& file, const Listed& c) {
    return file + " " + std::to_string(c.range.SSC) + " " + std::to_string(c.range.SP) + " " +
           std::to_string(c.range.ESC) + " " + std::to_string(c.range.EP);
}

// A file that was not there when the run was analysed is now: true when it turns out to be a
// file listed under another name too (a link made since), which only a fresh analysis reads as
// one; else its key is brought up to date.
bool joins_another(Analysis& a, size_t k) {
    CaptureFile& f = a.files[k];
    const Listed& c = a.captures[static_cast<size_t>(f.first)];
    const std::string file = file_key(a.dir, c.name);
    f.key = key_of(file, c);
    for (size_t other = 0; other < a.files.size(); ++other) {
        const Listed& o = a.captures[static_cast<size_t>(a.files[other].first)];
        if (other != k && o.range != c.range && file_key(a.dir, o.name) == file)
            return true; // the same file as one listed under another range
    }
    for (size_t other = 0; other < a.files.size(); ++other) {
        if (other != k && a.files[other].key == f.key)
            return true;
    }
    return false;
}

// Sets up the captures of the run description `walk` read and their files, with nothing read
// yet; false, with a message, when it could not be read or its head is one the rebuild would
// refuse.
bool load_description(Analysis& a, RunWalk walk, std::string& error) {
    if (!walk_usable(walk, path_in(a, kRunInfoName), error))
        return false;
    a.walk = std::move(walk);
    a.head = a.walk.head;
    a.captures.clear();
    a.files.clear();
    a.captures.reserve(a.walk.names.size());
    // Each name looked up once; two names of one file (a link, "./name") with the same range
    // are one file.
    std::unordered_map<std::string, int32_t> file_named, file_keyed, identity;
    for (const NameLine& line : a.walk.names) {
        Capture c;
        static_cast<Listed&>(c) = a.reader.listed_of(line.text, a.head.SC_S);
        const int32_t i = static_cast<int32_t>(a.captures.size());
        if (c.has_range()) {
            auto named = file_named.find(c.name);
            if (named == file_named.end()) {
                const std::string file = file_key(a.dir, c.name);
                const std::string key = key_of(file, c);
                const auto [it, fresh] =
                    file_keyed.emplace(key, static_cast<int32_t>(a.files.size()));
                if (fresh) {
                    a.files.emplace_back();
                    a.files.back().read = unread(c);
                    a.files.back().first = i;
                    a.files.back().key = key;
                    const auto [same, first] =
                        identity.emplace(file, static_cast<int32_t>(a.files.size() - 1));
                    a.files.back().identity = same->second;
                    if (!first) {
                        a.files.back().shares = true;
                        a.files[static_cast<size_t>(same->second)].shares = true;
                    }
                } else {
                    // Another name of a listed file, watched as it stands now.
                    a.files[static_cast<size_t>(it->second)].aliases.push_back(
                        {c.name, mark_of(path_in(a, c.name))});
                }
                named = file_named.emplace(c.name, it->second).first;
            }
            c.file = named->second;
            ++a.files[static_cast<size_t>(c.file)].listings;
        }
        a.captures.push_back(std::move(c));
    }
    return true;
}

// Sets every capture's status from its file's.
void take_statuses(Analysis& a) {
    for (Capture& c : a.captures) {
        if (c.has_range())
            c.status = a.read_of(c).status;
    }
}

} // namespace

void mark_repeats(Analysis& a) {
    // Pages of the captures seen so far, as disjoint runs: first page -> last page.
    std::map<int64_t, int64_t> seen;
    for (Capture& c : a.captures) {
        c.repeat = false;
        if (!c.has_range())
            continue;
        int64_t first = c.first_page(), last = c.last_page();
        auto it = seen.upper_bound(last); // runs starting after `last` cannot overlap
        while (it != seen.begin()) {
            auto before = std::prev(it);
            if (before->second < first)
                break;
            c.repeat = true;
            first = std::min(first, before->first);
            last = std::max(last, before->second);
            it = seen.erase(before);
        }
        seen.emplace(first, last);
    }
}

void place_all(Analysis& a) {
    const int64_t size = a.head.imagesize;
    a.image.assign(static_cast<size_t>(size) + kOutputExtra, 0xFF);
    a.ledger.reset(size);
    a.coverage.assign(static_cast<size_t>(size), 0);
    a.era.clear(); // made at the first change
    a.changes.clear();
    a.forgotten = 0;
    a.forgot_at.clear();
    a.suspected = Suspect{};
    for (CaptureFile& f : a.files)
        f.placed_at = -1;
    for (size_t i = 0; i < a.captures.size(); ++i) {
        const Capture& c = a.captures[i];
        if (!c.has_range())
            continue;
        CaptureFile& f = a.files[static_cast<size_t>(c.file)];
        if (!a.first_listing(i)) {
            replay(a, i);
            f.placed_at = static_cast<int32_t>(i);
            continue;
        }
        f.read = unread(c);
        f.replay.clear();
        f.era = a.era_now();
        Placer sink(a, i, f.listings > 1 || f.shares ? &f.replay : nullptr, nullptr);
        a.reader.read(a.dir, f.read, sink);
        f.placed_at = static_cast<int32_t>(i);
    }
    take_statuses(a);
}

void find_missing_spans(Analysis& a) {
    const int64_t size = a.head.imagesize;
    a.missing.clear();
    const uint8_t* cov = a.coverage.data();
    a.covered_bytes =
        size - respan(a.missing, 0, size - 1, [&](int64_t o) { return (cov[o] & kCovered) == 0; });
}

namespace {

// A frame over image bytes `s` of a file last listed at capture `i` is contradicted: a byte it
// placed is contested, its value not forgotten since that listing (as one from before a change).
bool contradicted(const Analysis& a, const Span& s, size_t i) {
    if (a.forgot_at.empty())
        return a.ledger.any_contested(s.first, s.last);
    for (int64_t o = s.first; o <= s.last; ++o) {
        if (a.ledger.contested(o) && a.forgot_at[static_cast<size_t>(o)] <= static_cast<int32_t>(i))
            return true;
    }
    return false;
}

} // namespace

void find_unsettled(Analysis& a) {
    const int64_t size = a.head.imagesize;
    uint8_t* cov = a.coverage.data();
    a.contested_bytes = 0;
    for (int64_t o = 0; o < size; ++o)
        a.contested_bytes += a.ledger.contested(o);
    a.unsettled_bytes = 0;
    a.unsettled.clear();
    for (CaptureFile& f : a.files)
        f.contradicted_frames = 0;
    // Marks of earlier looks go first: a look keeps no mark a one-shot analysis would not make.
    for (int64_t o = 0; o < size; ++o)
        cov[o] &= static_cast<uint8_t>(~kUnsettled);
    if (a.contested_bytes == 0)
        return; // no frame is contradicted, so every byte is settled
    // A frame is contradicted when a byte it placed is contested.
    for (size_t i = 0; i < a.captures.size(); ++i) {
        const Capture& c = a.captures[i];
        if (!c.has_range() || !a.first_listing(i))
            continue;
        CaptureFile& f = a.files[static_cast<size_t>(c.file)];
        // A file listed again placed its frames again: what they placed last still counts.
        const size_t last = std::max(i, static_cast<size_t>(std::max(f.placed_at, 0)));
        for (const int32_t PN : f.read.slots)
            f.contradicted_frames += contradicted(a, frame_span(c.math, PN, size), last);
    }
    // A byte is unsettled when two values or more share the most capture files.
    for (int64_t o = 0; o < size; ++o) {
        if (a.ledger.contested(o) && a.ledger.standing(o) == Standing::unsettled)
            cov[o] |= kUnsettled;
    }
    a.unsettled_bytes =
        respan(a.unsettled, 0, size - 1, [&](int64_t o) { return (cov[o] & kUnsettled) != 0; });
}

namespace {

// find_copies for bytes lo to hi, the others being as they were; the unsettled bytes and the
// covered ones already counted.
void find_copies_in(Analysis& a, int64_t lo, int64_t hi) {
    const uint8_t* cov = a.coverage.data();
    const int32_t now = a.era_now();
    a.single_copy_bytes += respan(a.single_copy, lo, hi, [&](int64_t o) {
        return (cov[o] & kCovered) != 0 && a.ledger.standing(o) == Standing::one_copy;
    });
    const uint8_t* image = a.image.data();
    a.differs_bytes += respan(a.differs, lo, hi, [&](int64_t o) {
        return a.ledger.contested(o) && a.ledger.decided(o, image) != image[o];
    });
    a.stale_bytes += respan(
        a.stale, lo, hi, [&](int64_t o) { return (cov[o] & kCovered) != 0 && a.era_of(o) != now; });
    // Every covered byte is confirmed, unsettled or on one copy: unsettled bytes are never
    // confirmed.
    a.confirmed_bytes = a.covered_bytes - a.unsettled_bytes - a.single_copy_bytes;
}

} // namespace

void find_copies(Analysis& a) {
    a.single_copy.clear();
    a.stale.clear();
    a.differs.clear();
    a.single_copy_bytes = a.stale_bytes = a.differs_bytes = 0;
    find_copies_in(a, 0, a.head.imagesize - 1);
}

namespace {

// The slots no file of range `key` filled, for every file of that range.
void find_missing_after_all_passes_of(Analysis& a, const PageRange& key,
                                      std::vector<CaptureFile*>& group) {
    group.clear();
    for (CaptureFile& f : a.files) {
        if (a.captures[static_cast<size_t>(f.first)].range == key)
            group.push_back(&f);
    }
    if (group.empty())
        return;
    std::vector<uint8_t> u;
    for (const CaptureFile* f : group) {
        if (f->read.received.empty())
            continue;
        u.resize(f->read.received.size(), 0);
        for (size_t k = 0; k < u.size(); ++k)
            u[k] |= f->read.received[k];
    }
    int32_t count = 0;
    const std::vector<Span> missing = missing_slot_spans(u, group[0]->read.math.mcomsize, count);
    for (CaptureFile* f : group) {
        f->all_passes = missing;
        f->all_passes_slots = count;
    }
}

} // namespace

void find_missing_after_all_passes(Analysis& a) {
    // Per range, the slots its files received (none: no table), then its missing spans, made
    // once for all its files.
    struct Union {
        std::vector<uint8_t> received;
        std::vector<Span> missing;
        int32_t count = -1;
    };
    std::map<PageRange, Union> unions;
    const auto range_of = [&](const CaptureFile& f) {
        return a.captures[static_cast<size_t>(f.first)].range;
    };
    for (const CaptureFile& f : a.files) {
        Union& u = unions[range_of(f)];
        if (f.read.received.empty())
            continue;
        u.received.resize(f.read.received.size(), 0);
        for (size_t k = 0; k < f.read.received.size(); ++k)
            u.received[k] |= f.read.received[k];
    }
    for (CaptureFile& f : a.files) {
        Union& u = unions[range_of(f)];
        if (u.count < 0)
            u.missing = missing_slot_spans(u.received, f.read.math.mcomsize, u.count);
        f.all_passes = u.missing;
        f.all_passes_slots = u.count;
    }
}

std::vector<Span> missing_slot_spans(const std::vector<uint8_t>& received, int32_t slots,
                                     int32_t& count) {
    std::vector<Span> spans;
    count = 0;
    const int64_t n = slots;
    const int64_t held = std::min<int64_t>(n, static_cast<int64_t>(received.size()));
    for (int64_t k = 0; k < n;) {
        if (k < held && received[static_cast<size_t>(k)] != 0) {
            ++k;
            continue;
        }
        const int64_t first = k;
        while (k < held && received[static_cast<size_t>(k)] == 0)
            ++k;
        if (k >= held)
            k = n; // past the table: none received
        spans.push_back({first, k - 1});
        count += static_cast<int32_t>(k - first);
    }
    return spans;
}

namespace {

// The rebuild's merge of capture `i`, which it could read, into `rec`: whether it merged with
// the file before it, and how many slots its report lists (rec.judgeo holds them).
int32_t merge_capture(const Analysis& a, size_t i, Reception& rec, bool& merges) {
    const Capture& c = a.captures[i];
    const CaptureRead& r = a.read_of(c);
    start_file(rec, c.math.mcomsize);
    for (int32_t PN = 0; PN < c.math.mcomsize; ++PN) {
        if (r.got(PN))
            mark_slot(rec, PN);
    }
    merges = merges_with_previous(rec, c.math.rangekey);
    return end_file(rec, c.math.mcomsize, c.math.rangekey);
}

// predict_reports for captures `changed` and later, the ones before being as they were: goes on
// from the merge point when it stands at or before `changed`, else from the start. Leaves the
// merge point before the last capture the rebuild reads, the one most likely to grow next.
void predict_reports_from(Analysis& a, size_t changed) {
    const MergePoint from = a.merged.at <= changed ? a.merged : MergePoint{};
    const auto rec = std::make_unique<Reception>();
    if (from.rec)
        *rec = *from.rec;
    else
        reception_reset(*rec);
    const size_t n = a.captures.size();
    size_t last = n;
    for (size_t i = from.at; i < n; ++i) {
        Capture& c = a.captures[i];
        c.reported = -1;
        c.report_final = false;
        if (c.status == CaptureStatus::ok)
            last = i;
    }
    int32_t previous = from.previous; // the last file the rebuild read
    if (previous >= 0)
        a.captures[static_cast<size_t>(previous)].report_final = true;
    for (size_t i = from.at; i < n; ++i) {
        if (i == last)
            a.merged = {i, previous, std::make_shared<const Reception>(*rec)};
        Capture& c = a.captures[i];
        if (c.status != CaptureStatus::ok)
            continue;
        bool merges = false;
        c.reported = merge_capture(a, i, *rec, merges);
        if (previous >= 0 && merges)
            a.captures[static_cast<size_t>(previous)].report_final = false;
        c.report_final = true;
        previous = static_cast<int32_t>(i);
    }
}

} // namespace

void predict_reports(Analysis& a) {
    a.merged = MergePoint{};
    predict_reports_from(a, 0);
}

std::vector<int32_t> reported_slots(const Analysis& a, size_t i) {
    const auto rec = std::make_unique<Reception>();
    reception_reset(*rec);
    bool merges = false;
    for (size_t k = 0; k < i; ++k) {
        if (a.captures[k].status == CaptureStatus::ok)
            merge_capture(a, k, *rec, merges);
    }
    std::vector<int32_t> slots;
    if (i >= a.captures.size() || a.captures[i].status != CaptureStatus::ok)
        return slots;
    merge_capture(a, i, *rec, merges);
    for (int32_t PN = 0; PN < a.captures[i].math.mcomsize; ++PN) {
        if (rec->judgeo[PN] == 0)
            slots.push_back(PN);
    }
    return slots;
}

std::string decided_image(const Analysis& a) {
    const int64_t size = a.head.imagesize;
    std::string out(a.image.begin(), a.image.begin() + size);
    for (int64_t o = 0; o < size; ++o) {
        if (a.ledger.contested(o))
            out[static_cast<size_t>(o)] = static_cast<char>(a.ledger.decided(o, a.image.data()));
    }
    for (const auto& [o, v] : a.settled)
        out[static_cast<size_t>(o)] = static_cast<char>(v);
    return out;
}

int64_t total_frames(const Analysis& a) {
    int64_t n = 0;
    for (const Capture& c : a.captures) {
        if (c.has_range())
            n += a.read_of(c).frames;
    }
    return n;
}

namespace {

// Everything derived from what the captures received, in its order.
void derive(Analysis& a) {
    find_missing_spans(a);
    find_unsettled(a);
    find_copies(a);
    find_missing_after_all_passes(a);
    predict_reports(a);
}

// True when capture files `grown` (by index, each listed once, in the order listed) can be read
// on from where they stand: no frame of a capture listed after the first of them was placed.
bool extends(const Analysis& a, const std::vector<int32_t>& grown) {
    const size_t first = static_cast<size_t>(a.files[static_cast<size_t>(grown.front())].first);
    for (size_t i = first + 1; i < a.captures.size(); ++i) {
        const Capture& c = a.captures[i];
        if (c.has_range() && a.read_of(c).frames > 0)
            return false;
    }
    return true;
}

// Reads on the grown files and extends every derived part with what they placed. False when a
// read failed, so that only a fresh analysis tells what the files hold.
bool extend(Analysis& a, const std::vector<int32_t>& grown) {
    std::vector<Span> placed;
    const size_t changes = a.changes.size();
    const int64_t forgotten = a.forgotten;
    for (const int32_t k : grown) {
        CaptureFile& f = a.files[static_cast<size_t>(k)];
        if (f.read.frames == 0)
            f.era = a.era_now(); // as a full analysis gives it, after every capture before it
        Placer sink(a, static_cast<size_t>(f.first), nullptr, &placed);
        a.reader.read(a.dir, f.read, sink);
        if (f.read.status != CaptureStatus::ok)
            return false;
    }
    // The memory changed (bytes anywhere may now be stale), or values were forgotten (frames
    // placed before may no longer be contradicted): the contests and copies are found anew.
    const bool eras_moved = a.changes.size() != changes || a.forgotten != forgotten;
    take_statuses(a);
    const int64_t size = a.head.imagesize;
    int64_t lo = size, hi = -1;
    bool contested = false;
    for (const Span& s : placed) {
        lo = std::min(lo, s.first);
        hi = std::max(hi, s.last);
        contested = contested || a.ledger.any_contested(s.first, s.last);
    }
    uint8_t* cov = a.coverage.data();
    if (hi >= lo)
        a.covered_bytes -=
            respan(a.missing, lo, hi, [&](int64_t o) { return (cov[o] & kCovered) == 0; });
    if (contested || eras_moved) {
        find_unsettled(a);
        find_copies(a);
    } else if (hi >= lo) {
        // No frame placed now is contradicted, and none placed before became so: the bytes
        // placed now are settled, the others as they were.
        for (const Span& s : placed) {
            for (int64_t o = s.first; o <= s.last; ++o)
                cov[o] &= static_cast<uint8_t>(~kUnsettled); // none of them is contested
        }
        a.unsettled_bytes +=
            respan(a.unsettled, lo, hi, [&](int64_t o) { return (cov[o] & kUnsettled) != 0; });
        find_copies_in(a, lo, hi);
    }
    std::vector<CaptureFile*> group;
    for (const int32_t k : grown) {
        const CaptureFile& f = a.files[static_cast<size_t>(k)];
        find_missing_after_all_passes_of(a, a.captures[static_cast<size_t>(f.first)].range, group);
    }
    predict_reports_from(a, static_cast<size_t>(a.files[static_cast<size_t>(grown.front())].first));
    return true;
}

// Analyses the run from the run description `walk` read.
bool analyse_walked(Analysis& a, RunWalk walk, std::string& error) {
    if (!load_description(a, std::move(walk), error))
        return false;
    mark_repeats(a);
    place_all(a);
    derive(a);
    return true;
}

} // namespace

bool analyse(Analysis& a, std::string& error) {
    return analyse_walked(a, walk_run(path_in(a, kRunInfoName)), error);
}

bool look(Analysis& a, bool& changed, std::string& error) {
    changed = true;
    // The run description changed, or changed so recently that its mark may not show it and
    // its bytes are no longer what was read.
    const std::string info = path_in(a, kRunInfoName);
    const FileMark info_now = mark_of(info);
    if (!same_mark(info_now, a.walk.mark))
        return analyse(a, error);
    if (racy(a.walk.mark)) {
        // Read once more: what this read found is the run, whether or not it changed.
        RunWalk again = walk_run(info);
        if (again.print != a.walk.print)
            return analyse_walked(a, std::move(again), error);
        a.walk.mark = info_now; // as read, and now older than this look
    }
    // Each file looked at once, however often it is listed.
    std::vector<int32_t> grown;
    bool other = false;
    for (size_t k = 0; k < a.files.size() && !other; ++k) {
        CaptureFile& f = a.files[k]; // joins_another may bring its key up to date
        for (const Alias& alias : f.aliases)
            other = other || !same_mark(mark_of(path_in(a, alias.name)), alias.mark);
        const FileMark now = mark_of(path_in(a, f.read.name));
        FileChange change = change_of(f.read, now);
        // A file grown, or changed too recently for its mark to show it, whose last bytes read
        // are no longer there (truncated and written again, rewritten in place): read anew.
        if (change == FileChange::appended ||
            (change == FileChange::none && racy(f.read.progress.mark))) {
            if (!a.reader.tail_holds(a.dir, f.read))
                change = FileChange::other;
            else if (change == FileChange::none)
                f.read.progress.mark = now; // as read, and now older than this look
        }
        switch (change) {
        case FileChange::none:
            break;
        case FileChange::appended:
            if (f.listings > 1 || f.shares)
                other = true; // its frames are placed at every listing, or told apart
            else if (!f.read.progress.mark.exists && joins_another(a, k))
                other = true; // there now, as another name of a listed file
            grown.push_back(static_cast<int32_t>(k));
            break;
        case FileChange::other:
            other = true;
            break;
        }
    }
    if (!other && grown.empty()) {
        changed = false;
        return true;
    }
    if (!other && extends(a, grown) && extend(a, grown))
        return true;
    return analyse(a, error);
}

} // namespace imgcover
