// Copies and changes: a byte is confirmed only by two capture files (a file listed twice, under
// any of its names, is one), the bytes that rest on one copy are counted and, with --confirm,
// asked for again; and a memory that changed between passes is told apart from corruption,
// its older bytes asked for again, and never called complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "frames.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using e2e::Workdir;
using json = nlohmann::json;

namespace {

const char kCapture[] = "pass1_5_0_5_15.txt";

// A run of 4,000 bytes in one capture of pages (5,0)-(5,15), every frame received.
void one_capture(const std::string& dir, const std::string& more = "") {
    const e2e::Ran r = e2e::sh(dir, e2e::kFramesim +
                                        " --out . --image-size 4000 --pages-per-file 16 --loss 0 "
                                        "--save-image sent.img" +
                                        more);
    ASSERT_EQ(r.status, 0) << r.err;
}

void list(const std::string& dir, const std::vector<std::string>& names) {
    const std::vector<std::string> l = e2e::lines_of(e2e::read_file(dir + "/file_info.txt"));
    std::string s =
        l[0] + "\n" + l[1] + "\nnumfile " + std::to_string(names.size()) + "\n" + l[3] + "\n";
    for (const std::string& n : names)
        s += n + "\n";
    e2e::write_file(dir + "/file_info.txt", s);
}

// The capture `from` with data byte 7 of its first frame changed, written as `to`.
void with_one_byte_changed(const std::string& dir, const std::string& from, const std::string& to) {
    std::vector<std::string> lines = e2e::lines_of(e2e::read_file(dir + "/" + from));
    std::istringstream in(lines.at(0));
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    // Tokens 19 to 22 are the counter and a spare byte; 23 on the data. None before the one
    // changed is an escape here (the first frame of this run), so token 30 is data byte 7.
    for (size_t k = 19; k <= 30; ++k)
        ASSERT_NE(tokens.at(k), "DB");
    tokens[30] = tokens[30] == "5A" ? "A5" : "5A";
    std::string line;
    for (const std::string& t : tokens)
        line += (line.empty() ? "" : " ") + t;
    lines[0] = line;
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    e2e::write_file(dir + "/" + to, s);
}

json cover_json(const std::string& dir, const std::string& options, int& status) {
    const e2e::Ran r = e2e::sh(dir, e2e::kImgcover + " --json cover.json " + options);
    status = r.status;
    return json::parse(e2e::read_file(dir + "/cover.json"));
}

// A capture, another that contradicts it on one byte, then the first again: under its own name,
// under others, or as a true copy. Only a second file confirms the byte.
TEST(Copies, OnlyASecondFileConfirms) {
    struct Way {
        const char* what;
        std::function<std::string(const std::string& dir)> again; // the third name line
        bool confirms;
    };
    const std::vector<Way> ways = {
        {"the same name", [](const std::string&) { return std::string(kCapture); }, false},
        {"./ before the name", [](const std::string&) { return std::string("./") + kCapture; },
         false},
        {"a folder and back",
         [](const std::string& d) {
             fs::create_directory(d + "/sub");
             return std::string("sub/../") + kCapture;
         },
         false},
        {"a hard link",
         [](const std::string& d) {
             fs::create_hard_link(d + "/" + kCapture, d + "/link_5_0_5_15.txt");
             return std::string("link_5_0_5_15.txt");
         },
         false},
        {"a symbolic link",
         [](const std::string& d) {
             fs::create_symlink(kCapture, d + "/sym_5_0_5_15.txt");
             return std::string("sym_5_0_5_15.txt");
         },
         false},
        {"a copy",
         [](const std::string& d) {
             fs::copy_file(d + "/" + kCapture, d + "/copy_5_0_5_15.txt");
             return std::string("copy_5_0_5_15.txt");
         },
         true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        Workdir w;
        const std::string dir = w.path();
        one_capture(dir);
        with_one_byte_changed(dir, kCapture, "bad_5_0_5_15.txt");
        list(dir, {kCapture, "bad_5_0_5_15.txt", way.again(dir)});
        int status = 0;
        const json j = cover_json(dir, "", status);
        EXPECT_EQ(j["contested_bytes"], 1);
        EXPECT_EQ(j["unsettled_bytes"], way.confirms ? 0 : 1);
        EXPECT_EQ(j["complete"], way.confirms);
        EXPECT_EQ(status, way.confirms ? 0 : 1);
        // Every other byte: the bad capture agrees with the first there.
        EXPECT_EQ(j["confirmed_bytes"], way.confirms ? 4000 : 3999);
        EXPECT_EQ(j["single_copy_bytes"], 0);
        if (!way.confirms) {
            EXPECT_EQ(j["plan"].size(), 1u);
        }
    }
}

// One capture alone: every byte rests on one copy. The report says so and names --confirm;
// with --confirm the run is not complete and the plan asks for every page again, and a second
// capture of the pages completes it.
TEST(Copies, OneCopyIsCountedAndConfirmAsksForASecond) {
    Workdir w;
    const std::string dir = w.path();
    one_capture(dir);
    const e2e::Ran plain = e2e::sh(dir, e2e::kImgcover + " --plan plan.txt");
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("copies: 4,000 bytes from one capture file only; --confirm asks for a "
                             "second\ncomplete: every byte was received\n"),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(e2e::read_file(dir + "/plan.txt"), "");

    int status = 0;
    json j = cover_json(dir, "--confirm --plan plan.txt --prefix second", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(j["single_copy_bytes"], 4000);
    EXPECT_EQ(j["confirm"], true);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(e2e::read_file(dir + "/plan.txt"), "5 0 5 15 second_5_0_5_15.txt\n");

    ASSERT_EQ(e2e::sh(dir, e2e::kFramesim + " --out . --ranges plan.txt --loss 0").status, 0);
    list(dir, {kCapture, "second_5_0_5_15.txt"});
    j = cover_json(dir, "--confirm", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["single_copy_bytes"], 0);
    EXPECT_EQ(j["confirmed_bytes"], 4000);
    EXPECT_EQ(j["complete"], true);
}

// A pass from one image, then a capture of some of its pages from another: the image changed
// between the passes. The report names the capture and its pages and the captures from before;
// every byte that still rests on those is asked for again, and only a capture of them from after
// the change completes the run.
TEST(Changes, AChangedMemoryIsToldAndItsOlderBytesAskedForAgain) {
    Workdir w;
    const std::string dir = w.path();
    one_capture(dir, " --seed 1");
    ASSERT_EQ(e2e::sh(dir, e2e::kFramesim +
                               " --out other --image-size 4000 --save-image new.img --seed 9")
                  .status,
              0);
    e2e::write_file(dir + "/part.txt", "5 4 5 7 new_5_4_5_7.txt\n");
    ASSERT_EQ(
        e2e::sh(dir, e2e::kFramesim + " --out . --ranges part.txt --loss 0 --image new.img").status,
        0);
    list(dir, {kCapture, "new_5_4_5_7.txt"});
    const e2e::Ran r = e2e::sh(dir, e2e::kImgcover + " --json cover.json --plan plan.txt");
    EXPECT_EQ(r.status, 1);
    const json j = json::parse(e2e::read_file(dir + "/cover.json"));
    ASSERT_EQ(j["changes"].size(), 1u);
    EXPECT_EQ(j["changes"][0]["name"], "new_5_4_5_7.txt");
    EXPECT_EQ(j["changes"][0]["first_page"], json::array({5, 4}));
    // The pages its name states, though its last frame reaches one byte past them.
    EXPECT_EQ(j["changes"][0]["last_page"], json::array({5, 7}));
    // Pages 4 to 7 and the one byte past them come from after the change; the rest is stale.
    EXPECT_EQ(j["stale_bytes"], 4000 - 4 * 256 - 1);
    EXPECT_EQ(j["stale_spans"], json::parse("[[0, 1023], [2049, 3999]]"));
    EXPECT_EQ(j["complete"], false);
    // The report's lines wrapped, read as one text.
    std::string said;
    for (const std::string& line : e2e::lines_of(r.out))
        said += (line.rfind("  ", 0) == 0 ? line.substr(1) : "\n" + line);
    EXPECT_NE(said.find("changed memory: the image seems to have changed between passes: frames "
                        "of new_5_4_5_7.txt (pages (5,4)-(5,7)) disagree with earlier captures "
                        "over whole frames. 2,975 bytes still rest on captures from before the "
                        "change (pass1_5_0_5_15.txt): the plan asks for every page of them "
                        "again.\n"),
              std::string::npos)
        << r.out;
    for (const std::string& line : e2e::lines_of(r.out))
        EXPECT_LE(line.size(), 80u) << line;
    // Every page that holds a stale byte, in as few requests as the ranges allow: the new
    // capture's values rest on one copy, which no earlier value contests across the change.
    EXPECT_EQ(e2e::read_file(dir + "/plan.txt"),
              "5 0 5 3 retry_5_0_5_3.txt\n5 8 5 15 retry_5_8_5_15.txt\n");

    // Those pages from the new image: complete, and the rebuild gives the new image.
    ASSERT_EQ(
        e2e::sh(dir, e2e::kFramesim + " --out . --ranges plan.txt --loss 0 --image new.img").status,
        0);
    list(dir, {kCapture, "new_5_4_5_7.txt", "retry_5_0_5_3.txt", "retry_5_8_5_15.txt"});
    int status = 0;
    const json after = cover_json(dir, "", status);
    EXPECT_EQ(status, 0) << after.dump(2);
    EXPECT_EQ(after["stale_bytes"], 0);
    const e2e::Ran rebuilt = e2e::sh(dir, e2e::kImgrebuild + " </dev/null");
    ASSERT_EQ(rebuilt.status, 0);
    EXPECT_EQ(e2e::read_file(dir + "/output.bin").substr(0, 4000),
              e2e::read_file(dir + "/new.img"));
}

// The capture that showed the change lost frames of its own: its bytes not received rest on the
// captures from before, which the report names, never the capture that showed the change.
TEST(Changes, TheCaptureThatShowedAChangeIsNotOneFromBefore) {
    Workdir w;
    const std::string dir = w.path();
    one_capture(dir, " --seed 1");
    ASSERT_EQ(e2e::sh(dir, e2e::kFramesim +
                               " --out other --image-size 4000 --save-image new.img --seed 9")
                  .status,
              0);
    e2e::write_file(dir + "/part.txt", "5 4 5 7 new_5_4_5_7.txt\n");
    ASSERT_EQ(
        e2e::sh(dir, e2e::kFramesim + " --out . --ranges part.txt --loss 0 --image new.img").status,
        0);
    // Its third frame lost.
    std::vector<std::string> lines = e2e::lines_of(e2e::read_file(dir + "/new_5_4_5_7.txt"));
    lines.erase(lines.begin() + 2);
    std::string kept;
    for (const std::string& l : lines)
        kept += l + "\n";
    e2e::write_file(dir + "/new_5_4_5_7.txt", kept);
    list(dir, {kCapture, "new_5_4_5_7.txt"});
    int status = 0;
    const json j = cover_json(dir, "", status);
    ASSERT_EQ(j["changes"].size(), 1u);
    EXPECT_GT(j["stale_bytes"], 4000 - 4 * 256 - 1); // its lost frame's bytes too
    const e2e::Ran r = e2e::sh(dir, e2e::kImgcover);
    EXPECT_EQ(r.status, 1);
    std::string said;
    for (const std::string& line : e2e::lines_of(r.out))
        said += (line.rfind("  ", 0) == 0 ? line.substr(1) : "\n" + line);
    EXPECT_NE(said.find("on captures from before the change (pass1_5_0_5_15.txt):"),
              std::string::npos)
        << r.out;
}

// Corruption is no change: resends that each differ from the first pass on a byte or two
// leave no change told.
TEST(Changes, CorruptedFramesAreNoChange) {
    Workdir w;
    const std::string dir = w.path();
    one_capture(dir, " --seed 3");
    with_one_byte_changed(dir, kCapture, "bad_5_0_5_15.txt");
    list(dir, {kCapture, "bad_5_0_5_15.txt"});
    int status = 0;
    const json j = cover_json(dir, "", status);
    EXPECT_EQ(j["changes"], json::array());
    EXPECT_EQ(j["stale_bytes"], 0);
    EXPECT_EQ(j["unsettled_bytes"], 1);
}

// One frame never tells a changed memory, whatever it holds: a second pass with one frame
// corrupted (three bytes, four, a burst of sixteen, every byte) or with a junk frame at a random
// counter leaves no change told, its bytes contested, and the run is not complete while
// output.bin would hold a wrong byte (the junk frame's slot came again, which the first pass
// confirms); a third pass settles them, and the rebuild gives the image.
// Two frames in neighbouring slots that disagree over whole frames do tell a change.
TEST(Changes, OneFrameNeverTellsAChange) {
    constexpr int kSlots = 32; // pages (0,0)-(0,19): 5,120 bytes
    const auto image = [] {
        std::string s;
        for (int slot = 0; slot < kSlots; ++slot) {
            const std::vector<uint8_t> d = testframes::pattern(slot);
            s.append(d.begin(), d.end());
        }
        return s.substr(0, 5120);
    }();
    const auto pass = [](const std::function<void(int, std::vector<uint8_t>&)>& change,
                         const std::string& junk) {
        std::string s = junk;
        for (int slot = 0; slot < kSlots; ++slot) {
            std::vector<uint8_t> d = testframes::pattern(slot);
            change(slot, d);
            s += testframes::frame(slot, d);
        }
        return s;
    };
    const auto flip = [](int first, int count) {
        return [=](int slot, std::vector<uint8_t>& d) {
            for (int j = first; j < first + count && slot == 10; ++j)
                d[static_cast<size_t>(j)] ^= static_cast<uint8_t>(0x5A + j);
        };
    };
    std::vector<uint8_t> noise(163);
    for (size_t j = 0; j < noise.size(); ++j)
        noise[j] = static_cast<uint8_t>(j * 97 + 13);
    const struct {
        std::string what;
        std::function<void(int, std::vector<uint8_t>&)> change;
        std::string junk;
        int64_t unsettled;
        bool told;
    } cases[] = {
        {"three bytes of one frame", flip(5, 3), "", 3, false},
        {"four bytes of one frame", flip(40, 4), "", 4, false},
        {"a burst of sixteen", flip(100, 16), "", 16, false},
        {"every byte of one frame", flip(0, 163), "", 163, false},
        {"a junk frame at a random counter", flip(0, 0), testframes::frame(12345, noise), 0, false},
        {"two neighbouring frames",
         [](int slot, std::vector<uint8_t>& d) {
             for (size_t j = 0; j < d.size() && (slot == 10 || slot == 11); ++j)
                 d[j] = static_cast<uint8_t>(d[j] ^ 0xA5);
         },
         "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workdir w;
        const std::string dir = w.path();
        w.write("a_0_0_0_19.txt", pass(flip(0, 0), ""));
        w.write("b_0_0_0_19.txt", pass(c.change, c.junk));
        w.write("file_info.txt",
                expected::run_info(5120, 2, 0, {"a_0_0_0_19.txt", "b_0_0_0_19.txt"}));
        int status = 0;
        const json j = cover_json(dir, "", status);
        EXPECT_EQ(j["changes"].size(), c.told ? 1u : 0u) << j["changes"];
        EXPECT_EQ(j["stale_bytes"], 0);
        if (c.told) {
            // A whole second pass from the changed memory: its image, complete.
            EXPECT_EQ(status, 0);
            EXPECT_EQ(j["link_corrupts"], false);
            continue;
        }
        EXPECT_EQ(j["unsettled_bytes"], c.unsettled);
        EXPECT_EQ(j["link_corrupts"], true);
        // Complete only where output.bin will hold the image: the junk frame's slot came again
        // in its capture, whose second frame agrees with the first pass.
        EXPECT_EQ(status, c.unsettled > 0 ? 1 : 0) << "complete with a frame nothing corroborates";
        // A third pass agrees with the first: complete, on the image.
        w.write("c_0_0_0_19.txt", pass(flip(0, 0), ""));
        w.write(
            "file_info.txt",
            expected::run_info(5120, 3, 0, {"a_0_0_0_19.txt", "b_0_0_0_19.txt", "c_0_0_0_19.txt"}));
        const json k = cover_json(dir, "", status);
        EXPECT_EQ(status, 0) << k.dump(1).substr(0, 2000);
        EXPECT_EQ(k["changes"], json::array());
        ASSERT_EQ(e2e::sh(dir, e2e::kImgrebuild + " </dev/null").status, 0);
        EXPECT_EQ(e2e::read_file(dir + "/output.bin").substr(0, 5120), image);
    }
}

// The two frames of page `p` (of an image with SC_S 0) from an image whose byte k is
// k * mul + add, with byte `odd` given the value 0x5A instead.
std::string two_frames_of_page(int p, uint8_t mul, uint8_t add, int odd = -1) {
    std::string s;
    for (int slot = 0; slot < 2; ++slot) {
        std::vector<uint8_t> d(163);
        for (int j = 0; j < 163; ++j) {
            const int k = 256 * p + 163 * slot + j;
            d[static_cast<size_t>(j)] = static_cast<uint8_t>(k == odd ? 0x5A : k * mul + add);
        }
        s += testframes::frame(slot, d);
    }
    return s;
}

// A capture listed again after a change of the memory made one of its bytes forget what it gave
// there (the first frame that showed the change keeps only its own values) counts there again:
// its value no longer counts, so the same value given again confirms the new capture's as a
// second file would. Its other bytes still rest on its one file. Under a name stating another
// range (a link), it counts also where its frames reach past the range first listed, which
// placed nothing there.
TEST(Changes, AFileListedAgainCountsWhereAChangeMadeItsValueForgotten) {
    // Page 2 from the image before the change, page 1 and then page 2 from the one after (the
    // two differ on every byte). Page 1's second frame reaches one byte into page 2, byte 512,
    // which page 2's first frame forgets as from before the change.
    struct Way {
        const char* what;
        const char* again; // the fourth name line
        std::function<void(const std::string& dir)> make;
        int64_t confirmed, stale;
    };
    const auto none = [](const std::string&) {};
    const std::vector<Way> ways = {
        // Byte 512 confirmed, and of the era after the change, which gave its value too; page
        // 1 still from before the change.
        {"the same name", "new_0_1_0_1.txt", none, 1, 256},
        {"./ before the name", "./new_0_1_0_1.txt", none, 1, 256},
        {"a hard link", "link_0_1_0_1.txt",
         [](const std::string& d) {
             fs::create_hard_link(d + "/new_0_1_0_1.txt", d + "/link_0_1_0_1.txt");
         },
         1, 256},
        // Placed from page 1 to its second frame's end, byte 581, all after the change.
        {"a link stating pages (0,1)-(0,2)", "link_0_1_0_2.txt",
         [](const std::string& d) {
             fs::create_symlink("new_0_1_0_1.txt", d + "/link_0_1_0_2.txt");
         },
         581 - 512 + 1, 0},
        // A second file: page 1 and byte 512 confirmed, all after the change.
        {"a copy", "copy_0_1_0_1.txt",
         [](const std::string& d) {
             fs::copy_file(d + "/new_0_1_0_1.txt", d + "/copy_0_1_0_1.txt");
         },
         257, 0},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        Workdir w;
        const std::string dir = w.path();
        w.write("old_0_2_0_2.txt", two_frames_of_page(2, 7, 1));
        w.write("new_0_1_0_1.txt", two_frames_of_page(1, 13, 200));
        w.write("new_0_2_0_2.txt", two_frames_of_page(2, 13, 200));
        way.make(dir);
        w.write("file_info.txt", expected::run_info(1024, 4, 0,
                                                    {"old_0_2_0_2.txt", "new_0_1_0_1.txt",
                                                     "new_0_2_0_2.txt", way.again}));
        int status = 0;
        const json j = cover_json(dir, "", status);
        EXPECT_EQ(status, 1);
        ASSERT_EQ(j["changes"].size(), 1u);
        EXPECT_EQ(j["changes"][0]["name"], "new_0_2_0_2.txt");
        EXPECT_EQ(j["covered_bytes"], 768 - 256 + 1);
        EXPECT_EQ(j["contested_bytes"], 0);
        EXPECT_EQ(j["unsettled_bytes"], 0);
        EXPECT_EQ(j["confirmed_bytes"], way.confirmed);
        EXPECT_EQ(j["single_copy_bytes"], 768 - 256 + 1 - way.confirmed);
        EXPECT_EQ(j["stale_bytes"], way.stale);
        EXPECT_EQ(j["rebuild_differs"], 0);
    }
}

// A value that a file from before a change, listed again, gives again after a capture from the
// change on gave it too is of the later era: not from before the change, and a capture after
// the change that disagrees on it contests it (an odd value does not make the byte forget the
// two files that agree on it). The frames that placed it are contradicted, the one from the
// file listed again too, and the value two files gave is the byte's.
TEST(Changes, AValueGivenAgainFromBeforeAChangeIsTheLaterErasToo) {
    Workdir w;
    const std::string dir = w.path();
    w.write("old_0_2_0_2.txt", two_frames_of_page(2, 7, 1));
    w.write("new_0_1_0_1.txt", two_frames_of_page(1, 13, 200));
    w.write("new_0_2_0_2.txt", two_frames_of_page(2, 13, 200));
    // Page 2 again, from after the change, byte 512 corrupted.
    w.write("odd_0_2_0_2.txt", two_frames_of_page(2, 13, 200, 512));
    w.write("file_info.txt",
            expected::run_info(1024, 5, 0,
                               {"old_0_2_0_2.txt", "new_0_1_0_1.txt", "new_0_2_0_2.txt",
                                "new_0_1_0_1.txt", "odd_0_2_0_2.txt"}));
    int status = 0;
    const json j = cover_json(dir, "--extract image.bin", status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(j["changes"].size(), 1u);
    EXPECT_EQ(j["contested_bytes"], 1);
    EXPECT_EQ(j["link_corrupts"], true);
    EXPECT_EQ(j["unsettled_bytes"], 0);
    EXPECT_EQ(j["confirmed_bytes"], 768 - 512 + 1);
    EXPECT_EQ(j["single_copy_bytes"], 256); // page 1, on its one file
    EXPECT_EQ(j["stale_spans"], json::parse("[[256, 511]]"));
    EXPECT_EQ(j["rebuild_differs"], 1); // the rebuild keeps the odd value
    const std::vector<int> contradicted = {0, 1, 1, 1, 1};
    for (size_t i = 0; i < contradicted.size(); ++i) {
        const json& c = j["captures"][i];
        EXPECT_EQ(j["captures"][c.value("same_file_as", i)]["contradicted_frames"], contradicted[i])
            << i;
    }
    EXPECT_EQ(j["captures"][3]["same_file_as"], 1);
    // The decided image holds the value two files gave.
    const std::string image = e2e::read_file(dir + "/image.bin");
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(static_cast<uint8_t>(image[512]), static_cast<uint8_t>(512 * 13 + 200));
}

// A file listed under a name that states another range (a link, a hard link) is still the one
// file: placed under each listing's range, as the rebuild places it, but its values count once.
// With --confirm nothing is confirmed, and the JSON says which listings are one file.
TEST(Copies, ALinkUnderAnotherRangeIsTheSameFile) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        Workdir w;
        const std::string dir = w.path();
        one_capture(dir, " --seed 5");
        std::error_code ec;
        if (hard)
            fs::create_hard_link(dir + "/" + kCapture, dir + "/late_5_0_5_16.txt", ec);
        else
            fs::create_symlink(kCapture, dir + "/late_5_0_5_16.txt", ec);
        ASSERT_FALSE(ec) << ec.message();
        list(dir, {kCapture, "late_5_0_5_16.txt"});
        int status = 0;
        const json j = cover_json(dir, "--confirm", status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(j["confirmed_bytes"], 0);
        EXPECT_EQ(j["single_copy_bytes"], 4000);
        EXPECT_EQ(j["captures"][0]["one_file_with"], 0);
        EXPECT_EQ(j["captures"][1]["one_file_with"], 0);
        EXPECT_EQ(j["captures"][1]["frames"], j["captures"][0]["frames"]);
        // A true copy under that name confirms.
        fs::remove(dir + "/late_5_0_5_16.txt");
        fs::copy_file(dir + "/" + kCapture, dir + "/late_5_0_5_16.txt");
        const json k = cover_json(dir, "--confirm", status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(k["confirmed_bytes"], 4000);
        EXPECT_FALSE(k["captures"][1].contains("one_file_with"));
    }
}

} // namespace
