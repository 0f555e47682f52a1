// imgcover --serve in a real browser (headless Chromium): the page opened during a live pass
// follows it and ends with the one-shot analysis' figures, its pictures are sound PNGs, its
// plan download is --plan's file, names from files are text, and it rides out the server going
// away. A screenshot of the page at the end is left in the build folder (serve-page.png).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "browser.hpp"
#include "png_check.hpp"
#include "served.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using served::eventually;

namespace {

std::string digits(const nlohmann::json& text) {
    std::string out;
    if (text.is_string()) {
        for (const char c : text.get<std::string>()) {
            if (c >= '0' && c <= '9')
                out += c;
        }
    }
    return out;
}

// The text of the element with `id` in the page.
std::string text_of(browser::Browser& b, const std::string& id) {
    const nlohmann::json v = b.eval("document.getElementById('" + id + "').textContent");
    return v.is_string() ? v.get<std::string>() : std::string();
}

} // namespace

// The page opened while framesim sends a pass: it follows the capture being received, and once
// the pass is over it shows what the one-shot analysis says; the map and the picture are sound
// PNGs; the plan download is --plan's file; the final report stays when the watch ends.
TEST(ServeInBrowser, FollowsALivePassToTheOneShotFigures) {
    if (browser::chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (./dev test installs it)";
    e2e::Workdir w;
    const std::string dir = w.path() + "/run";
    // The page is open before the pass begins: it says what it waits for.
    fs::create_directory(dir);
    served::Server s(
        w.path(), "--serve 0 --interval 0.2 --pass-ends 1 --width 200 --plan served-plan.txt", dir);
    ASSERT_GT(s.port, 0) << e2e::read_file(w.path() + "/serve.err");
    fs::create_directory(w.path() + "/browser");
    browser::Browser b(w.path() + "/browser", 1200, 900);
    ASSERT_TRUE(b.ok()) << b.error;
    ASSERT_TRUE(b.open(s.url)) << b.error;
    ASSERT_TRUE(eventually([&] { return text_of(b, "connection") == "live"; }))
        << text_of(b, "connection") << b.error;
    EXPECT_TRUE(eventually([&] {
        return b.eval("document.getElementById('waiting').hidden") == false &&
               text_of(b, "problem").find("file_info.txt") != std::string::npos;
    })) << text_of(b, "problem");
    EXPECT_EQ(b.eval("document.getElementById('figures').hidden"), true);

    std::atomic<bool> sent{false};
    std::thread pass([&] {
        e2e::sh(w.path(),
                e2e::kFramesim + " --out run --force --live 60 --image-size 120000"
                                 " --pages-per-file 12 --loss 0.03 --seed 3 >/dev/null",
                300);
        sent = true;
    });

    // While the pass goes on, the capture marked as being received moves on.
    std::set<std::string> followed;
    while (!sent) {
        const nlohmann::json name =
            b.eval("(document.querySelector('#rows tr.receiving td.name') || {}).textContent");
        if (name.is_string())
            followed.insert(name.get<std::string>());
        // Screenshots of the page early in the pass and halfway, part of the test's output
        // beside the one at the end.
        for (const auto& [at, file] :
             {std::pair<size_t, const char*>{1, "serve-page-start.png"},
              std::pair<size_t, const char*>{4, "serve-page-middle.png"}}) {
            const std::string path = std::string(IMGREBUILD_TEST_OUTPUT "/") + file;
            if (followed.size() == at && !fs::exists(path)) {
                const std::string shot = b.screenshot();
                EXPECT_EQ(png_check::read(shot).error, "") << file;
                e2e::write_file(path, shot);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pass.join();
    EXPECT_GE(followed.size(), 3u) << "the followed capture did not change";

    // Once the pass is over, the page's figures are the one-shot analysis'.
    const nlohmann::json one_shot = nlohmann::json::parse(
        e2e::sh(dir, e2e::kImgcover + " --json - . 2>/dev/null").out, nullptr, false);
    ASSERT_TRUE(one_shot.is_object());
    // Once the pass has ended (no capture grew for a second): nothing is pending any more, and
    // every figure is the one-shot analysis'. All are read in one evaluation, so that they come
    // from one state of the page, and waited for together.
    const std::map<std::string, std::string> want = {
        {"frames", std::to_string(one_shot["frames"].get<int64_t>())},
        {"covered", std::to_string(one_shot["covered_bytes"].get<int64_t>())},
        {"missing", std::to_string(one_shot["missing_bytes"].get<int64_t>())},
        {"unsettled", std::to_string(one_shot["unsettled_bytes"].get<int64_t>())},
        {"single-copy", std::to_string(one_shot["single_copy_bytes"].get<int64_t>())},
        {"imagesize", "120000"},
        {"requests", std::to_string(one_shot["plan"].size())},
        {"rows", std::to_string(one_shot["captures"].size())},
        {"pass", "ended"},
        {"pending-hidden", "true"}};
    std::map<std::string, std::string> shown;
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json v =
            b.eval("(() => { const t = id => document.getElementById(id).textContent; return {"
                   "frames: t('frames'), covered: t('covered'), missing: t('missing'), "
                   "unsettled: t('unsettled'), 'single-copy': t('single-copy'), "
                   "imagesize: t('imagesize'), requests: t('requests'), "
                   "rows: String(document.querySelectorAll('#rows tr').length), pass: t('pass'), "
                   "'pending-hidden': String(document.getElementById('pending-figure').hidden)"
                   "}; })()");
        shown.clear();
        if (v.is_object()) {
            for (const auto& [key, text] : v.items()) {
                const bool words = key == "pass" || key == "pending-hidden";
                shown[key] = words && text.is_string() ? text.get<std::string>() : digits(text);
            }
        }
        return shown == want;
    })) << ::testing::PrintToString(shown)
        << " where the one-shot analysis says " << ::testing::PrintToString(want);

    // The map and the picture are shown, and what the server sends for them are sound PNGs of
    // the size the page shows. What the page shows is read in one look at it (the page may
    // load a newer drawing between two), until it is what the server sends.
    for (const char* id : {"map", "picture"}) {
        std::string seen;
        EXPECT_TRUE(eventually([&] {
            const nlohmann::json v = b.eval(
                std::string("(() => { const i = document.getElementById('") + id +
                "'); if (!i.complete || i.naturalWidth === 0) return null; const u = new "
                "URL(i.src); "
                "return {src: u.pathname + u.search, w: i.naturalWidth, h: i.naturalHeight}; })()");
            if (!v.is_object() || !v["src"].is_string())
                return false;
            const served::Answer a = served::get(s.port, v["src"].get<std::string>());
            const png_check::Png png = png_check::read(a.body);
            seen = v.dump() + ": status " + std::to_string(a.status) + ", " +
                   a.header("content-type") + ", " + std::to_string(png.width) + "x" +
                   std::to_string(png.height) + " " + png.error;
            return a.status == 200 && a.header("content-type") == "image/png" && png.ok() &&
                   v["w"] == png.width && v["h"] == png.height;
        })) << id
            << ": " << seen;
    }

    // The plan download, fetched as the page's link does, is --plan's file.
    ASSERT_EQ(e2e::sh(w.path(), e2e::kImgcover + " --plan one-shot-plan.txt run >/dev/null").status,
              1);
    const nlohmann::json plan =
        b.eval("fetch(document.getElementById('plan-link').href).then(r => r.text())", true);
    ASSERT_TRUE(plan.is_string()) << b.error;
    EXPECT_EQ(plan.get<std::string>(), e2e::read_file(w.path() + "/one-shot-plan.txt"));
    EXPECT_FALSE(plan.get<std::string>().empty());

    // The screenshot of the page, as the pass left it, is part of the test's output.
    const std::string shot = b.screenshot();
    const png_check::Png shot_png = png_check::read(shot);
    EXPECT_EQ(shot_png.error, "");
    const std::string shot_path = IMGREBUILD_TEST_OUTPUT "/serve-page.png";
    e2e::write_file(shot_path, shot);
    std::cout << "screenshot of the page: " << shot_path << " (" << shot_png.width << "x"
              << shot_png.height << ")\n";

    // Ctrl-C ends the watch with the report; the page keeps the final one.
    const e2e::Ran ran = s.stop();
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(e2e::read_file(w.path() + "/served-plan.txt"),
              e2e::read_file(w.path() + "/one-shot-plan.txt"));
    std::string report;
    EXPECT_TRUE(eventually([&] {
        report = text_of(b, "report");
        return text_of(b, "report-title") == "Final report" && !report.empty() &&
               ran.out.find(report.substr(0, 60)) != std::string::npos &&
               text_of(b, "connection").find("ended") != std::string::npos;
    })) << report;
}

// The page of a JPEG sent in a live pass with losses shows the photo beside the map, as it grows,
// with the report's photo line under it; the photo shown is what /photo.png serves, and at the
// end the line is the one-shot report's. Screenshots of the page with its photo at the start,
// halfway and at the end of the pass are left in the build folder (serve-page-photo*.png), and
// the photo served at the end (serve-photo.png).
TEST(ServeInBrowser, ShowsThePhotoAsItGrows) {
    if (browser::chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (./dev test installs it)";
    e2e::Workdir w;
    // A test card: bars and gradients under noise (so that it takes a while to send), 640 x
    // 480, with restart markers.
    std::string ppm = "P6\n640 480\n255\n";
    uint32_t noise = 1;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            const int bar = x / 80;
            noise = noise * 1103515245u + 12345u;
            const int n = static_cast<int>((noise >> 16) % 48);
            ppm +=
                static_cast<char>(std::min(255, (bar & 1 ? 255 - y / 2 : x * 255 / 640) / 2 + n));
            ppm += static_cast<char>(std::min(255, (bar & 2 ? 230 : y * 255 / 480) / 2 + n));
            ppm += static_cast<char>(std::min(255, (bar & 4 ? 200 : (x + y) % 256) / 2 + n));
        }
    }
    e2e::write_file(w.path() + "/card.ppm", ppm);
    ASSERT_EQ(e2e::sh(w.path(), "cjpeg -quality 90 -restart 1 card.ppm > card.jpg").status, 0);
    ASSERT_GT(fs::file_size(w.path() + "/card.jpg"), 60000u); // about 15 s at 35 frames a second
    const std::string dir = w.path() + "/run";
    fs::create_directory(dir);
    served::Server s(w.path(), "--serve 0 --interval 0.2 --pass-ends 1", dir);
    ASSERT_GT(s.port, 0) << e2e::read_file(w.path() + "/serve.err");
    fs::create_directory(w.path() + "/browser");
    browser::Browser b(w.path() + "/browser", 1200, 900);
    ASSERT_TRUE(b.ok()) << b.error;
    ASSERT_TRUE(b.open(s.url)) << b.error;
    ASSERT_TRUE(eventually([&] { return text_of(b, "connection") == "live"; })) << b.error;
    std::atomic<bool> sent{false};
    std::thread pass([&] {
        e2e::sh(w.path(),
                e2e::kFramesim + " --image card.jpg --out run --force --live 35 --loss 0.03"
                                 " --seed 5 --pages-per-file 32 >/dev/null",
                300);
        sent = true;
    });
    // The photo shown, as the page has it: its version, whether it is loaded, and its line.
    const std::string photo = "document.getElementById('photo')";
    const auto shown = [&] {
        return b.eval("(() => { const p = " + photo +
                      "; return {v: Number(p.dataset.v || 0), loaded: !p.hidden && p.complete && "
                      "p.naturalWidth > 0, line: document.getElementById('photo-line')"
                      ".textContent}; })()");
    };
    std::set<int64_t> versions;
    for (const char* file : {"serve-page-photo-start.png", "serve-page-photo-middle.png"})
        fs::remove(std::string(IMGREBUILD_TEST_OUTPUT "/") + file); // a run's own, not older
    while (!sent) {
        const nlohmann::json v = shown();
        if (v.is_object() && v["loaded"] == true && v["v"].get<int64_t>() > 0) {
            versions.insert(v["v"].get<int64_t>());
            for (const auto& [at, file] :
                 {std::pair<size_t, const char*>{1, "serve-page-photo-start.png"},
                  std::pair<size_t, const char*>{2, "serve-page-photo-middle.png"}}) {
                const std::string path = std::string(IMGREBUILD_TEST_OUTPUT "/") + file;
                if (versions.size() == at && !fs::exists(path)) {
                    const std::string shot = b.screenshot();
                    EXPECT_EQ(png_check::read(shot).error, "") << file;
                    e2e::write_file(path, shot);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pass.join();
    EXPECT_GE(versions.size(), 2u) << "the photo was not drawn again as it grew";

    // Once the pass has ended, the line is the one-shot report's (which wraps it, indented), and
    // the photo shown is the one served, beside the map.
    std::string report = e2e::sh(dir, e2e::kImgcover + " 2>/dev/null").out;
    for (size_t nl; (nl = report.find("\n  ")) != std::string::npos;)
        report.replace(nl, 3, " ");
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json v = shown();
        return text_of(b, "pass") == "ended" && v.is_object() && v["loaded"] == true &&
               v["line"].get<std::string>().rfind("photo: JPEG 640x480, ", 0) == 0 &&
               report.find(v["line"].get<std::string>()) != std::string::npos;
    })) << shown().dump()
        << " where the report says "
        << report.substr(std::min(report.size(), report.find("photo:")), 200);
    const std::string src =
        b.eval("new URL(" + photo + ".src).pathname + new URL(" + photo + ".src).search")
            .get<std::string>();
    const served::Answer a = served::get(s.port, src);
    EXPECT_EQ(a.status, 200) << src;
    const png_check::Png png = png_check::read(a.body);
    EXPECT_EQ(png.error, "") << src;
    EXPECT_EQ(png.width, 640);
    e2e::write_file(IMGREBUILD_TEST_OUTPUT "/serve-photo.png", a.body); // the photo itself
    EXPECT_EQ(b.eval(photo + ".naturalWidth"), png.width);
    EXPECT_EQ(b.eval(photo + ".naturalHeight"), png.height);
    EXPECT_EQ(b.eval("document.getElementById('photo-figure').getBoundingClientRect().top === "
                     "document.getElementById('map').parentElement.getBoundingClientRect().top"),
              true)
        << "the photo is not beside the map";
    const std::string shot = b.screenshot();
    EXPECT_EQ(png_check::read(shot).error, "");
    const std::string shot_path = IMGREBUILD_TEST_OUTPUT "/serve-page-photo.png";
    e2e::write_file(shot_path, shot);
    // Ctrl-C: the page's final report is the console's (which ends the watch's output), photo
    // line and all.
    const e2e::Ran ran = s.stop();
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_NE(ran.out.find("\nphoto: JPEG 640x480, "), std::string::npos) << ran.out;
    EXPECT_TRUE(eventually([&] {
        const std::string report = text_of(b, "report");
        return text_of(b, "report-title") == "Final report" &&
               report.find("\nphoto: JPEG 640x480, ") != std::string::npos &&
               ran.out.size() > report.size() &&
               ran.out.compare(ran.out.size() - report.size(), report.size(), report) == 0;
    })) << text_of(b, "report")
        << "\n----- where the console says\n"
        << ran.out;
    std::cout << "screenshots of the page with its photo: " << shot_path
              << " (and -start, -middle); the photo served: serve-photo.png\n";
}

// A capture whose name is markup shows as text: no element of it gets into the page.
TEST(ServeInBrowser, NamesFromFilesAreText) {
    if (browser::chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (./dev test installs it)";
    e2e::Workdir w;
    const std::string dir = w.path() + "/run";
    ASSERT_EQ(e2e::sh(w.path(), e2e::kFramesim +
                                    " --out run --image-size 32768 --pages-per-file 64 >/dev/null")
                  .status,
              0);
    const std::string name = "<i>x<i>_5_0_5_63.txt";
    std::string info = e2e::read_file(dir + "/file_info.txt");
    const size_t at = info.find("pass1_5_0_5_63.txt");
    ASSERT_NE(at, std::string::npos);
    info.replace(at, std::strlen("pass1_5_0_5_63.txt"), name);
    e2e::write_file(dir + "/file_info.txt", info);
    fs::rename(dir + "/pass1_5_0_5_63.txt", dir + "/" + name);

    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    fs::create_directory(w.path() + "/browser");
    browser::Browser b(w.path() + "/browser");
    ASSERT_TRUE(b.ok()) << b.error;
    ASSERT_TRUE(b.open(s.url)) << b.error;
    ASSERT_TRUE(eventually([&] {
        return b.eval("document.querySelectorAll('#rows td.name').length") == 2 &&
               text_of(b, "report").find(name) != std::string::npos;
    })) << b.error;
    EXPECT_EQ(b.eval("document.querySelector('#rows td.name').textContent"), name);
    // The image is no picture file: the photo's place says so in one line, with no photo.
    EXPECT_TRUE(eventually([&] {
        return text_of(b, "photo-line") ==
                   "photo: the image is no picture file (JPEG, PNG, PPM or PGM) as far as "
                   "received" &&
               b.eval("document.getElementById('photo').hidden") == true &&
               b.eval("document.getElementById('photo-figure').hidden") == false;
    })) << text_of(b, "photo-line");
    EXPECT_EQ(b.eval("document.querySelectorAll('i').length"), 0);
    EXPECT_EQ(b.eval("document.querySelectorAll('body *').length"),
              b.eval("document.querySelectorAll('body *:not(i)').length"));
    EXPECT_NE(text_of(b, "report").find(name), std::string::npos);
}

// The server going away leaves the page saying so and retrying; a server back on the same
// port brings it back to life.
TEST(ServeInBrowser, DisconnectedThenResumes) {
    if (browser::chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (./dev test installs it)";
    e2e::Workdir w;
    const std::string dir = w.path() + "/run";
    fs::copy(IMGREBUILD_TEST_DATA "/../../examples/basic", dir, fs::copy_options::recursive);
    fs::create_directory(w.path() + "/first");
    fs::create_directory(w.path() + "/second");
    auto first = std::make_unique<served::Server>(w.path() + "/first", "--serve 0", dir);
    const int port = first->port;
    ASSERT_GT(port, 0);
    fs::create_directory(w.path() + "/browser");
    browser::Browser b(w.path() + "/browser");
    ASSERT_TRUE(b.ok()) << b.error;
    ASSERT_TRUE(b.open(first->url)) << b.error;
    ASSERT_TRUE(eventually([&] { return text_of(b, "connection") == "live"; }));
    ::kill(first->pid, SIGKILL); // gone without a word, as a lost link looks
    first.reset();
    EXPECT_TRUE(eventually([&] {
        return text_of(b, "connection").find("disconnected, retrying") != std::string::npos;
    })) << text_of(b, "connection");
    served::Server second(w.path() + "/second", "--serve " + std::to_string(port), dir);
    ASSERT_EQ(second.port, port) << e2e::read_file(w.path() + "/second/serve.err");
    EXPECT_TRUE(eventually([&] { return text_of(b, "connection") == "live"; }, 30))
        << text_of(b, "connection");
}
