// The ledger of placed values: which value a byte holds, whether frames disagreed on it, the
// value the evidence decides (most sources, the latest on a tie) and where the byte stands,
// after sequences of placements; a source that gives again what an earlier one gave (the same
// file read again) confirms nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "checksum.hpp"
#include "ledger.hpp"

namespace {

using imgcover::Ledger;
using imgcover::Standing;

// One placement on a byte: the source placing it (a small letter: the source of its capital
// letter read again), and the value.
struct Put {
    char source;
    uint8_t value;
};

struct Case {
    std::string what;
    std::vector<Put> puts;
    uint8_t last; // the value placed last: the rebuild's
    bool contested;
    Standing standing;
    uint8_t decided; // the value the evidence decides
};

// Places `puts` on byte 1 of a three-byte image, one byte frames, sources one after another:
// a source that placed the byte in the step before places it again.
void place_all(Ledger& l, std::vector<uint8_t>& image, const std::vector<Put>& puts) {
    char last = 0;
    for (const Put& p : puts) {
        l.place(image.data(), 1, 1, &p.value, p.source == last,
                std::isupper(static_cast<unsigned char>(p.source)) != 0);
        last = p.source;
    }
}

TEST(Ledger, TableOfPlacementSequencesOnOneByte) {
    constexpr Standing one = Standing::one_copy, two = Standing::confirmed,
                       tie = Standing::unsettled;
    const std::vector<Case> cases = {
        {"one source", {{'A', 1}}, 1, false, one, 1},
        {"a slot that came again", {{'A', 1}, {'A', 1}}, 1, false, one, 1},
        {"two sources agree", {{'A', 1}, {'B', 1}}, 1, false, two, 1},
        {"two sources disagree: the later value, unsettled", {{'A', 1}, {'B', 2}}, 2, true, tie, 2},
        {"back to the first value", {{'A', 1}, {'B', 2}, {'C', 1}}, 1, true, two, 1},
        {"a third value, then the second",
         {{'A', 1}, {'B', 2}, {'C', 3}, {'D', 2}},
         2,
         true,
         two,
         2},
        {"a fourth value, then the first",
         {{'A', 1}, {'B', 2}, {'C', 3}, {'D', 4}, {'E', 1}},
         1,
         true,
         two,
         1},
        {"a fourth value, then the third",
         {{'A', 1}, {'B', 2}, {'C', 3}, {'D', 4}, {'E', 3}},
         3,
         true,
         two,
         3},
        {"one source changes its mind", {{'A', 1}, {'A', 2}, {'A', 1}}, 1, true, tie, 1},
        {"one source changes its mind, another agrees",
         {{'A', 1}, {'A', 2}, {'B', 2}},
         2,
         true,
         two,
         2},
        {"the second source takes back its value", {{'A', 1}, {'B', 2}, {'B', 1}}, 1, true, two, 1},
        {"two copies outvote an odd third", {{'A', 5}, {'B', 5}, {'C', 6}}, 6, true, two, 5},
        {"agreement, other value, agreement",
         {{'A', 5}, {'B', 5}, {'C', 6}, {'D', 5}},
         5,
         true,
         two,
         5},
        {"two against two: the later pair, unsettled",
         {{'A', 5}, {'B', 5}, {'C', 6}, {'D', 6}},
         6,
         true,
         tie,
         6},
        {"three against two", {{'A', 5}, {'B', 5}, {'C', 6}, {'D', 6}, {'E', 5}}, 5, true, two, 5},
        {"a value held by one source, then again by it",
         {{'A', 1}, {'B', 2}, {'A', 1}},
         1,
         true,
         two,
         1},
        {"a source read again confirms nothing", {{'A', 1}, {'a', 1}}, 1, false, one, 1},
        {"a source read again after one that disagrees",
         {{'A', 1}, {'B', 2}, {'a', 1}},
         1,
         true,
         tie,
         1},
        {"a source read again, then a copy agrees",
         {{'A', 1}, {'a', 1}, {'B', 1}},
         1,
         false,
         two,
         1},
        {"two copies agree, then one is read again",
         {{'A', 1}, {'B', 1}, {'a', 1}},
         1,
         false,
         two,
         1},
        // Four values kept: a fifth takes the place of the one fewest sources gave, the least
        // recently placed of those; the value two gave stays.
        {"a fifth value and a sixth",
         {{'A', 1}, {'B', 1}, {'C', 2}, {'D', 3}, {'E', 4}, {'F', 5}, {'G', 6}, {'H', 2}},
         2,
         true,
         two,
         1},
        {"a value dropped for a fifth counts anew",
         {{'A', 2}, {'B', 1}, {'C', 3}, {'D', 4}, {'E', 5}, {'F', 2}},
         2,
         true,
         tie,
         2},
    };
    for (const Case& c : cases) {
        Ledger l;
        l.reset(3);
        std::vector<uint8_t> image(3, 0xFF);
        place_all(l, image, c.puts);
        EXPECT_EQ(image[1], c.last) << c.what;
        EXPECT_EQ(l.contested(1), c.contested) << c.what;
        EXPECT_EQ(l.any_contested(0, 2), c.contested) << c.what;
        EXPECT_EQ(l.standing(1), c.standing) << c.what;
        EXPECT_EQ(l.decided(1, image.data()), c.decided) << c.what;
        EXPECT_TRUE(l.placed(1)) << c.what;
        // The bytes beside it are untouched.
        EXPECT_FALSE(l.placed(0) || l.placed(2)) << c.what;
        EXPECT_EQ(l.standing(0), Standing::none) << c.what;
        EXPECT_EQ(image[0], 0xFF) << c.what;
        EXPECT_EQ(image[2], 0xFF) << c.what;
    }
}

// Per byte, the plain model: every value placed and the sources that placed it.
struct ModelByte {
    bool placed = false;
    uint8_t value = 0;
    std::map<uint8_t, std::set<int>> by; // per value, the files that placed it
    std::map<uint8_t, int> when;         // per value, when it was last placed
};

// Random sources, each placing a few frames of four bytes on a twelve-byte image, some slots
// again, from a small alphabet so that bytes see many values, some sources an earlier one read
// again: the ledger says what the model says (two files, not two sources, make a value placed
// twice), whichever of its paths (fresh bytes, agreeing bytes, byte by byte) it took.
TEST(Ledger, AgreesWithThePlainModelOnRandomFrames) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        constexpr int kBytes = 12;
        Ledger l;
        l.reset(kBytes);
        std::vector<uint8_t> image(kBytes, 0xFF);
        std::vector<ModelByte> m(kBytes);
        const int sources = 1 + static_cast<int>(rng() % 6);
        // At most as many values as the ledger keeps: none is dropped.
        const uint8_t alphabet = static_cast<uint8_t>(1 + rng() % Ledger::kValuesKept);
        int step = 0;
        // Per source, its file and its frames (slot and values), so that a source can be an
        // earlier one's file read again: the same frames, confirming nothing.
        struct Frame {
            int slot;
            uint8_t values[4];
        };
        std::vector<int> file_of;
        std::vector<std::vector<Frame>> frames_of;
        for (int s = 0; s < sources; ++s) {
            const bool again_read = s > 0 && rng() % 4 == 0;
            const int earlier = again_read ? static_cast<int>(rng() % static_cast<unsigned>(s)) : s;
            file_of.push_back(again_read ? file_of[static_cast<size_t>(earlier)] : s);
            std::vector<Frame> frames;
            if (again_read) {
                frames = frames_of[static_cast<size_t>(earlier)];
            } else {
                const int n = 1 + static_cast<int>(rng() % 4);
                for (int f = 0; f < n; ++f) {
                    Frame fr{static_cast<int>(rng() % 3), {}};
                    for (uint8_t& v : fr.values)
                        v = static_cast<uint8_t>(rng() % alphabet);
                    if (rng() % 3 == 0) // copy what the image holds: agreeing frames
                        for (int k = 0; k < 4; ++k)
                            fr.values[k] = image[static_cast<size_t>(fr.slot * 4 + k)];
                    frames.push_back(fr);
                }
            }
            frames_of.push_back(frames);
            std::set<int> filled; // slots this source placed
            for (const Frame& fr : frames) {
                l.place(image.data(), fr.slot * 4, fr.slot * 4 + 3, fr.values,
                        filled.count(fr.slot) != 0, !again_read);
                filled.insert(fr.slot);
                for (int k = 0; k < 4; ++k) {
                    ModelByte& b = m[static_cast<size_t>(fr.slot * 4 + k)];
                    b.placed = true;
                    b.value = fr.values[k];
                    b.by[fr.values[k]].insert(file_of.back());
                    b.when[fr.values[k]] = step++;
                }
            }
        }
        for (int o = 0; o < kBytes; ++o) {
            const ModelByte& b = m[static_cast<size_t>(o)];
            const std::string at = "round " + std::to_string(round) + " byte " + std::to_string(o);
            ASSERT_EQ(l.placed(o), b.placed) << at;
            if (!b.placed) {
                EXPECT_EQ(image[static_cast<size_t>(o)], 0xFF) << at;
                continue;
            }
            EXPECT_EQ(image[static_cast<size_t>(o)], b.value) << at;
            EXPECT_EQ(l.contested(o), b.by.size() > 1) << at;
            // The decided value: most files, the latest placed on a tie.
            uint8_t best = b.value;
            size_t tied = 0;
            for (const auto& [v, files] : b.by) {
                const size_t n = files.size(), most = b.by.at(best).size();
                if (n > most || (n == most && b.when.at(v) > b.when.at(best)))
                    best = v;
            }
            for (const auto& [v, files] : b.by)
                tied += files.size() == b.by.at(best).size();
            EXPECT_EQ(l.decided(o, image.data()), best) << at;
            const Standing standing =
                b.by.size() == 1
                    ? (b.by.at(best).size() > 1 ? Standing::confirmed : Standing::one_copy)
                    : (tied == 1 && b.by.at(best).size() > 1 ? Standing::confirmed
                                                             : Standing::unsettled);
            EXPECT_EQ(l.standing(o), standing) << at;
        }
    }
}

// The checksum's arithmetic: the effect of changing one byte, from the byte's place and the
// change alone, is what recomputing the whole CRC-32 gives; and only crc32:HEX is read.
TEST(Checksum, OneBytesEffectIsTheWholeRecomputation) {
    std::mt19937 rng(11);
    for (const int64_t size : {1, 2, 163, 4096, 100001}) {
        std::vector<uint8_t> image(static_cast<size_t>(size));
        for (uint8_t& b : image)
            b = static_cast<uint8_t>(rng());
        const uint32_t before = imgcover::crc32_of(image.data(), size);
        for (int k = 0; k < 20; ++k) {
            const int64_t o = static_cast<int64_t>(rng() % static_cast<uint32_t>(size));
            const uint8_t delta = static_cast<uint8_t>(1 + rng() % 255);
            image[static_cast<size_t>(o)] ^= delta;
            EXPECT_EQ(imgcover::crc32_of(image.data(), size),
                      before ^ imgcover::crc32_effect(o, size, delta))
                << "size " << size << " byte " << o;
            image[static_cast<size_t>(o)] ^= delta;
        }
    }
    // zlib's value for "123456789", the check value of CRC-32.
    const char* nine = "123456789";
    EXPECT_EQ(imgcover::crc32_of(reinterpret_cast<const uint8_t*>(nine), 9), 0xCBF43926u);
    const struct {
        const char* text;
        bool ok;
        const char* expected;
    } specs[] = {{"crc32:CBF43926", true, "cbf43926"},
                 {"crc32:1", true, "00000001"},
                 {"crc32:", false, ""},
                 {"crc32:123456789", false, ""},
                 {"crc32:12g4", false, ""},
                 {"sha256:00", false, ""},
                 {"CRC32:00", false, ""}};
    for (const auto& s : specs) {
        imgcover::Checksum c;
        std::string error;
        EXPECT_EQ(imgcover::parse_expect(s.text, c, error), s.ok) << s.text;
        EXPECT_EQ(c.given, s.ok) << s.text;
        if (s.ok)
            EXPECT_EQ(c.expected, s.expected);
        else
            EXPECT_NE(error.find("--expect"), std::string::npos) << error;
    }
}

} // namespace
