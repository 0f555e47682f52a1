// The demo's claims hold, its transcript replays as printed, and the README shows its real
// output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "png_check.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;

namespace {

// The demo run in `dir` as `./dev demo` runs it from the top of the clone: its output, and
// its files in dir/build/demo.
e2e::Ran run_demo(const std::string& dir) {
    return e2e::sh(dir,
                   e2e::quoted(IMGDEMO_EXE) + " " + e2e::quoted(IMGREBUILD_EXE) + " " +
                       e2e::quoted(IMGCOVER_EXE) + " build/demo",
                   300);
}

// The commands of a transcript: per "FOLDER$ COMMAND" line, the folder and the command.
std::vector<std::pair<std::string, std::string>> commands_of(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> commands;
    const std::regex prompt("([^ $]+)\\$ (.*)");
    for (const std::string& line : e2e::lines_of(out)) {
        std::smatch m;
        if (std::regex_match(line, m, prompt))
            commands.emplace_back(m[1], m[2]);
    }
    return commands;
}

// The demo's claims hold: the merged picture is the test card, the first pass's picture differs
// from it only where a byte is missing, which is white there, and as many slots as the first
// pass's log lists are said; the loops end with the whole picture, and the maps and pictures
// are sound PNGs.
TEST(Demo, ItsClaimsHold) {
    e2e::Workdir w;
    const e2e::Ran r = run_demo(w.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string dir = w.path() + "/build/demo";
    const std::string card = e2e::read_file(dir + "/testcard.ppm");
    const std::string first = e2e::read_file(dir + "/first-pass.ppm");
    ASSERT_GT(card.size(), 200000u);
    EXPECT_EQ(e2e::read_file(dir + "/merged.ppm"), card);
    ASSERT_EQ(first.size(), card.size());
    size_t differing = 0;
    for (size_t k = 0; k < card.size(); ++k) {
        if (first[k] != card[k]) {
            ++differing;
            ASSERT_EQ(first[k], '\xFF') << "byte " << k;
        }
    }
    EXPECT_GT(differing, 0u);
    const std::string log = e2e::read_file(dir + "/first-pass/imgrebuild.log");
    size_t lacked = 0;
    for (size_t p = log.find("is lacked."); p != std::string::npos;
         p = log.find("is lacked.", p + 1))
        ++lacked;
    EXPECT_NE(r.out.find("  the log lists " + std::to_string(lacked) +
                         " missing slots after the last pass: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::read_file(dir + "/resent.ppm"), card);
    EXPECT_EQ(e2e::read_file(dir + "/corrupted.ppm"), card);
    const std::string corrupted = r.out.substr(r.out.find("== a reception with every range twice"));
    EXPECT_NE(corrupted.find("\n  contested: "), std::string::npos) << corrupted;
    EXPECT_NE(corrupted.find("\n  complete: every byte was received\n"), std::string::npos)
        << corrupted;
    for (const char* png :
         {"map-pass1.png", "map-final.png", "picture-pass1.png", "picture-final.png"})
        EXPECT_EQ(png_check::read_file(dir + "/" + png).error, "") << png;
    // The JPEG test card: rebuilt whole, its photo partly not received after the first pass
    // (and some request said to unblock rows of it), whole after the last resend.
    const std::string jpeg = e2e::read_file(dir + "/testcard.jpg");
    ASSERT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(e2e::read_file(dir + "/photo.jpg"), jpeg);
    const std::string photo = r.out.substr(r.out.find("== the test card as a JPEG"));
    EXPECT_NE(photo.find("\n  photo: JPEG 320x240, "), std::string::npos) << photo;
    EXPECT_NE(photo.find(" rows of blocks\n"), std::string::npos) << photo;
    EXPECT_NE(photo.find("\n  photo: JPEG 320x240, 15 of 15 rows of blocks decode (100%)\n"),
              std::string::npos)
        << photo;
    const png_check::Png first_photo = png_check::read_file(dir + "/photo-0.png");
    ASSERT_EQ(first_photo.error, "");
    EXPECT_EQ(first_photo.width, 320);
    EXPECT_EQ(first_photo.height, 240);
    size_t magenta = 0;
    for (size_t k = 0; k + 2 < first_photo.rgb.size(); k += 3)
        magenta += first_photo.rgb[k] == 255 && first_photo.rgb[k + 1] == 0 &&
                   first_photo.rgb[k + 2] == 255;
    EXPECT_GT(magenta, 0u);
    int last = 0;
    while (fs::exists(dir + "/photo-" + std::to_string(last + 1) + ".png"))
        ++last;
    ASSERT_GT(last, 0);
    const png_check::Png final_photo =
        png_check::read_file(dir + "/photo-" + std::to_string(last) + ".png");
    ASSERT_EQ(final_photo.error, "");
    for (size_t k = 0; k + 2 < final_photo.rgb.size(); k += 3)
        ASSERT_FALSE(final_photo.rgb[k] == 255 && final_photo.rgb[k + 1] == 0 &&
                     final_photo.rgb[k + 2] == 255)
            << "a not-received pixel in the last photo, at " << k / 3;
}

// Every command the demo prints, run by a shell in the folder printed before it, with the
// programs on the path, gives the same runs: the same reports and the same rebuilt images.
TEST(Demo, TheTranscriptReplaysAsPrinted) {
    e2e::Workdir w;
    const e2e::Ran r = run_demo(w.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto commands = commands_of(r.out);
    ASSERT_GT(commands.size(), 10u) << r.out;
    e2e::Workdir by_hand;
    fs::create_directories(by_hand.path() + "/build/demo");
    for (const char* card : {"testcard.ppm", "testcard.jpg"})
        fs::copy_file(w.path() + "/build/demo/" + card, by_hand.path() + "/build/demo/" + card);
    const std::string path = "PATH=" +
                             e2e::quoted(fs::path(IMGCOVER_EXE).parent_path().string() + ":" +
                                         fs::path(IMGREBUILD_EXE).parent_path().string()) +
                             ":\"$PATH\"; ";
    for (const auto& [folder, command] : commands) {
        const e2e::Ran step =
            e2e::sh(by_hand.path(), path + "cd " + e2e::quoted(folder) + " && " + command);
        // imgcover says 1 while bytes are missing; everything else ends with 0.
        EXPECT_TRUE(step.status == 0 || (step.status == 1 && command.rfind("imgcover", 0) == 0))
            << folder << "$ " << command << "\n"
            << step.err;
    }
    for (const char* file :
         {"first-pass/output.bin", "merged/output.bin", "resent/output.bin", "resent/file_info.txt",
          "corrupted/output.bin", "corrupted/file_info.txt", "resent/imgrebuild.log",
          "map-final.png", "photo/output.bin", "photo-0.png"}) {
        std::string demo = e2e::read_file(w.path() + "/build/demo/" + file);
        std::string replayed = e2e::read_file(by_hand.path() + "/build/demo/" + file);
        EXPECT_FALSE(demo.empty()) << file;
        if (fs::path(file).filename() == "file_info.txt") {
            // Line 1 names the image file sent, by its absolute path: each run's own.
            EXPECT_NE(demo.rfind("framesim image from a file '", 0), std::string::npos) << demo;
            demo.erase(0, demo.find('\n'));
            replayed.erase(0, replayed.find('\n'));
        }
        EXPECT_TRUE(demo == replayed) << file;
    }
}

// The README's sample of the demo's output, the block after the line
// "<!-- the demo's output -->", is the demo's output as it is.
TEST(Demo, TheReadmeShowsItsRealOutput) {
    e2e::Workdir w;
    const e2e::Ran r = run_demo(w.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string readme = e2e::read_file(IMGREBUILD_SOURCE_DIR "/README.md");
    const std::string mark = "<!-- the demo's output -->\n```text\n";
    const size_t at = readme.find(mark);
    ASSERT_NE(at, std::string::npos) << "no sample of the demo in the README";
    const size_t from = at + mark.size();
    const std::string sample = readme.substr(from, readme.find("\n```\n", from) + 1 - from);
    EXPECT_EQ(sample, r.out);
}

} // namespace
