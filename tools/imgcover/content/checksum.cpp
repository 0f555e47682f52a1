#include "checksum.hpp"

#include <algorithm>
#include <vector>

#include <zlib.h>

namespace imgcover {

bool parse_expect(const std::string& text, Checksum& c, std::string& error) {
    const std::string prefix = "crc32:";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        error = "--expect " + text +
                ": give crc32:HEX (the image's CRC-32, as zlib and memory "
                "checks compute it)";
        return false;
    }
    const std::string hex = text.substr(prefix.size());
    uint32_t v = 0;
    bool ok = !hex.empty() && hex.size() <= 8;
    for (const char ch : hex) {
        const bool digit = ch >= '0' && ch <= '9';
        const bool lower = ch >= 'a' && ch <= 'f';
        const bool upper = ch >= 'A' && ch <= 'F';
        ok = ok && (digit || lower || upper);
        v = (v << 4) | static_cast<uint32_t>(digit   ? ch - '0'
                                             : lower ? ch - 'a' + 10
                                                     : ch - 'A' + 10);
    }
    if (!ok) {
        error = "--expect " + text + ": the CRC-32 is 1 to 8 hex digits";
        return false;
    }
    c.given = true;
    c.algorithm = "crc32";
    c.crc = v;
    char digits[8];
    for (int k = 0; k < 8; ++k)
        digits[k] = "0123456789abcdef"[(v >> (28 - 4 * k)) & 0xF];
    c.expected.assign(digits, 8);
    return true;
}

uint32_t crc32_of(const uint8_t* data, int64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt n = static_cast<uInt>(std::min<int64_t>(size, 1 << 30));
        crc = crc32(crc, data, n);
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(crc);
}

uint32_t crc32_effect(int64_t o, int64_t size, uint8_t delta) {
    // For messages of one length the CRC-32 is affine: the effect of a change is the CRC's
    // linear part of the change alone, the byte's contribution carried through the bytes after it.
    const uint8_t zero = 0;
    const uLong linear = crc32(0L, &delta, 1) ^ crc32(0L, &zero, 1);
    return static_cast<uint32_t>(crc32_combine(linear, 0, static_cast<z_off_t>(size - o - 1)));
}

namespace {

// A byte in doubt and the values it may take besides its decided one, with their effects.
struct Doubt {
    int64_t o;
    std::vector<uint8_t> values;  // the decided one first
    std::vector<uint32_t> effect; // per value, on the decided image's CRC-32
};

// Walks every combination of the doubts' values from `k` on, `crc` the checksum so far; counts
// those that match (two are enough to know), keeping the first.
void search(const std::vector<Doubt>& doubts, size_t k, uint32_t crc, uint32_t want,
            std::vector<size_t>& pick, std::vector<size_t>& found, int& matches) {
    if (matches > 1)
        return;
    if (k == doubts.size()) {
        if (crc == want && ++matches == 1)
            found = pick;
        return;
    }
    for (size_t v = 0; v < doubts[k].values.size(); ++v) {
        pick[k] = v;
        search(doubts, k + 1, crc ^ doubts[k].effect[v], want, pick, found, matches);
    }
}

} // namespace

void check_checksum(Analysis& a) {
    Checksum& c = a.checksum;
    c.matched = false;
    c.settled_bytes = 0;
    c.too_many = false;
    a.settled.clear();
    if (!c.given)
        return;
    const int64_t size = a.head.imagesize;
    const std::string image = decided_image(a);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.data());
    const uint32_t now = crc32_of(bytes, size);
    if (now == c.crc) {
        c.matched = true;
        return;
    }
    if (a.covered_bytes != size || a.stale_bytes != 0 || a.unsettled_bytes == 0)
        return;
    // The unsettled bytes' candidates: the values tied for the most files.
    std::vector<Doubt> doubts;
    int64_t combinations = 1;
    for (const Span& s : a.unsettled) {
        for (int64_t o = s.first; o <= s.last; ++o) {
            uint8_t values[Ledger::kValuesKept], files[Ledger::kValuesKept];
            const int n = a.ledger.values_of(o, a.image.data(), values, files);
            const uint8_t most = *std::max_element(files, files + n);
            Doubt d{o, {bytes[o]}, {0}};
            for (int k = 0; k < n; ++k) {
                if (files[k] == most && values[k] != bytes[o]) {
                    d.values.push_back(values[k]);
                    d.effect.push_back(crc32_effect(o, size, values[k] ^ bytes[o]));
                }
            }
            combinations *= static_cast<int64_t>(d.values.size());
            if (combinations > kMaxCombinations) {
                c.too_many = true;
                return;
            }
            doubts.push_back(std::move(d));
        }
    }
    std::vector<size_t> pick(doubts.size(), 0), found;
    int matches = 0;
    search(doubts, 0, now, c.crc, pick, found, matches);
    if (matches != 1)
        return;
    c.matched = true;
    c.settled_bytes = static_cast<int64_t>(doubts.size());
    for (size_t k = 0; k < doubts.size(); ++k)
        a.settled.push_back({doubts[k].o, doubts[k].values[found[k]]});
    // Where output.bin differs now, with the settled values.
    a.differs.clear();
    a.differs_bytes = 0;
    const std::string settled = decided_image(a);
    for (int64_t o = 0; o < size; ++o) {
        if (static_cast<uint8_t>(settled[static_cast<size_t>(o)]) ==
            a.image[static_cast<size_t>(o)])
            continue;
        ++a.differs_bytes;
        if (!a.differs.empty() && a.differs.back().last == o - 1)
            a.differs.back().last = o;
        else
            a.differs.push_back({o, o});
    }
}

} // namespace imgcover
