/*
 * Keeps per byte a set of bits and a source count, and moves a byte into a small list of kept
 * values once a second value lands on it. place sorts a run into cheap cases (a fresh run, or the
 * same values from a new copy) and hands the rest to place_byte byte by byte. standing, decided
 * and values_of read the evidence back; forget and keep_last drop it for single bytes.
 */
#include "ledger.hpp"

namespace imgcover {

namespace {

// One more source, counted up to 255.
uint8_t one_more(uint8_t n) {
    // Saturates, so a count of many sources never wraps back to 0.
    return n == 255 ? n : static_cast<uint8_t>(n + 1);
}

} // namespace

void Ledger::reset(int64_t size) {
    bits_.assign(static_cast<std::size_t>(size), 0);
    sources_.assign(static_cast<std::size_t>(size), 0);
    values_.clear();
}

void Ledger::forget(int64_t o) {
    uint8_t& b = bits_[static_cast<std::size_t>(o)];
    // Only a contested byte has an entry in values_, so only then is one erased.
    if ((b & kContested) != 0)
        values_.erase(o);
    b = 0;
    sources_[static_cast<std::size_t>(o)] = 0;
}

void Ledger::keep_last(int64_t o) {
    uint8_t& b = bits_[static_cast<std::size_t>(o)];
    if ((b & kPlaced) == 0)
        return;
    if ((b & kContested) != 0)
        values_.erase(o);
    // Left uncontested with one source; its value is already the image's current one.
    b = kPlaced | kTouched;
    sources_[static_cast<std::size_t>(o)] = 1;
}

bool Ledger::any_contested(int64_t first, int64_t last) const {
    // ORs the bits of every byte from first to last inclusive, then tests once.
    uint8_t any = 0;
    for (int64_t o = first; o <= last; ++o)
        any |= bits_[static_cast<std::size_t>(o)];
    return (any & kContested) != 0;
}

Standing Ledger::standing(int64_t o) const {
    const std::size_t k = static_cast<std::size_t>(o);
    if ((bits_[k] & kPlaced) == 0)
        return Standing::none;
    if ((bits_[k] & kContested) == 0)
        return sources_[k] >= 2 ? Standing::confirmed : Standing::one_copy;
    // A contested byte always has an entry: place_byte makes it as it sets kContested, and forget
    // and keep_last drop both together.
    const Values& v = values_.at(o);
    uint8_t most = 0;
    int with_most = 0;
    for (int i = 0; i < v.n; ++i) {
        if (v.kept[i].sources > most) {
            most = v.kept[i].sources;
            with_most = 1;
        } else if (v.kept[i].sources == most) {
            ++with_most;
        }
    }
    // Example: kept counts {3, 3, 1} give most 3 held twice, so unsettled; {3, 1} give confirmed;
    // {1, 1} unsettled.
    return with_most == 1 && most >= 2 ? Standing::confirmed : Standing::unsettled;
}

uint8_t Ledger::decided(int64_t o, const uint8_t* image) const {
    if ((bits_[static_cast<std::size_t>(o)] & kContested) == 0)
        return image[o];
    const Values& v = values_.at(o);
    int best = 0;
    for (int i = 1; i < v.n; ++i) {
        if (v.kept[i].sources > v.kept[best].sources)
            best = i; // strictly more: on a tie the more recent one, first, stays
    }
    return v.kept[best].value;
}

// The caller's arrays need room for kValuesKept entries; an uncontested byte reports its one value
// from the image.
int Ledger::values_of(int64_t o, const uint8_t* image, uint8_t* values, uint8_t* sources) const {
    const std::size_t k = static_cast<std::size_t>(o);
    if ((bits_[k] & kPlaced) == 0)
        return 0;
    if ((bits_[k] & kContested) == 0) {
        values[0] = image[o];
        sources[0] = sources_[k];
        return 1;
    }
    const Values& v = values_.at(o);
    for (int i = 0; i < v.n; ++i) {
        values[i] = v.kept[i].value;
        sources[i] = v.kept[i].sources;
    }
    return v.n;
}

void Ledger::place(uint8_t* image, int64_t first, int64_t last, const uint8_t* values, bool again,
                   bool copy) {
    uint8_t* bits = bits_.data();
    uint8_t* sources = sources_.data();
    // The common cases at once: bytes none placed yet, or bytes given the same values again.
    uint8_t all = 0xFF, any = 0;
    bool same = true;
    for (int64_t o = first; o <= last; ++o) {
        all &= bits[o];
        any |= bits[o];
        same &= image[o] == values[o - first];
    }
    if ((any & kPlaced) == 0) {
        for (int64_t o = first; o <= last; ++o) {
            bits[o] = kPlaced | kTouched;
            sources[o] = 1;
            image[o] = values[o - first];
        }
    } else if ((all & kPlaced) != 0 && (any & kContested) == 0 && same && !again && copy) {
        // Earlier sources placed the same values, none of them this one: one source more.
        for (int64_t o = first; o <= last; ++o) {
            // Setting kTouched marks the bytes as this source's, so a later frame of it with
            // `again` adds no second count.
            bits[o] = kPlaced | kTouched;
            sources[o] = one_more(sources[o]);
        }
    } else {
        // Runs that are partly placed, contested, of other values, repeated or not a copy go byte
        // by byte.
        for (int64_t o = first; o <= last; ++o)
            place_byte(o, image[o], values[o - first], again, copy);
    }
}

void Ledger::place_byte(int64_t o, uint8_t& now, uint8_t v, bool again, bool copy) {
    const std::size_t k = static_cast<std::size_t>(o);
    uint8_t& b = bits_[k];
    if ((b & kPlaced) == 0) {
        b = kPlaced | kTouched;
        sources_[k] = 1;
        now = v;
        return;
    }
    if ((b & kContested) == 0) {
        if (!again)
            b = static_cast<uint8_t>(b & ~kTouched); // no mark on the byte is this source's
        // A copy counts once per source: kTouched is set after the first count.
        if (now == v) {
            if ((b & kTouched) == 0 && copy)
                sources_[k] = one_more(sources_[k]);
            b |= kTouched;
            return;
        }
        // A second value: the byte's values are kept apart from now on.
        Values& vs = values_[o];
        // The new value goes first as the most recent. Example: a byte holding 7 from 2 sources
        // gets 9, and kept becomes {9, 1}, {7, 2}.
        vs.n = 2;
        vs.kept[0] = {v, 1, true};
        vs.kept[1] = {now, sources_[k], (b & kTouched) != 0};
        b = kPlaced | kContested;
        // The counts now live in values_, not sources_.
        sources_[k] = 0;
        now = v;
        return;
    }
    Values& vs = values_[o];
    // A new source clears every touched flag, so each of its values is counted once.
    if (!again) {
        for (int i = 0; i < vs.n; ++i)
            vs.kept[i].touched = false;
    }
    int at = -1;
    for (int i = 0; i < vs.n && at < 0; ++i)
        at = vs.kept[i].value == v ? i : -1;
    Kept got{v, 1, true};
    // A value already kept is lifted to the front with its count; a new one takes a free place or
    // displaces the weakest.
    if (at >= 0) {
        got = vs.kept[at];
        if (!got.touched && copy)
            got.sources = one_more(got.sources);
        got.touched = true;
    } else if (vs.n < kValuesKept) {
        at = vs.n++;
    } else {
        // No room: the value fewest sources placed, the least recently placed of those, goes.
        at = vs.n - 1;
        for (int i = vs.n - 1; i >= 0; --i) {
            if (vs.kept[i].sources < vs.kept[at].sources)
                at = i;
        }
    }
    // Shifting entries 0 to at - 1 down one overwrites the entry at `at`, which `got` already
    // holds or which is dropped.
    for (int i = at; i > 0; --i)
        vs.kept[i] = vs.kept[i - 1]; // most recently placed first
    vs.kept[0] = got;
    now = v;
}

} // namespace imgcover
