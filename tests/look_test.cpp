// One look a tick: every view reads the same look, made once. A watch makes one plan a look and
// walks the run description again only when something changed; during a live pass, what the
// pass may still bring is pending, never missing, and never asked for; the served page's report
// and figures are the console's, for a table of runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.hpp"
#include "look.hpp"
#include "served.hpp"
#include "view.hpp"
#include "watch.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using served::eventually;

namespace {

// A view that counts its looks and answers its waits from a script.
class CountingView : public imgcover::View {
  public:
    int looks = 0;
    std::function<imgcover::Command(int)> answer;
    int waits = 0;
    void show(const imgcover::Analysis&, const imgcover::Look&, const imgcover::Header&,
              bool) override {
        ++looks;
    }
    imgcover::Command wait(double) override { return answer(waits++); }
};

// Runs framesim in `dir` with `args`; true when it succeeded.
bool framesim(const std::string& dir, const std::string& args) {
    return e2e::sh(dir, e2e::kFramesim + " " + args + " >/dev/null").status == 0;
}

// A look makes its plan at most once, and walks the run description only when the look found
// something new: looks that find nothing new (and leave the same bytes pending) plan nothing and
// check nothing.
TEST(Look, APlanAndACheckOnlyWhenSomethingChanged) {
    e2e::Workdir w;
    ASSERT_TRUE(framesim(w.path(), "--out run --image-size 40000 --pages-per-file 40 --loss 0.1"));
    const std::string dir = w.path() + "/run";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("pass", 0) == 0)
            names.push_back(e.path().string());
    ASSERT_FALSE(names.empty());
    const std::string capture = names.front();
    const std::string text = e2e::read_file(capture);
    const std::string first_line = text.substr(0, text.find('\n') + 1);

    CountingView view;
    // Looks 0 to 2 find nothing new; before look 3 a line is appended (news); then 4 to 7 find
    // nothing new again.
    view.answer = [&](int n) {
        if (n == 2) {
            std::FILE* f = std::fopen(capture.c_str(), "ab");
            std::fputs(first_line.c_str(), f);
            std::fclose(f);
        }
        return n < 7 ? imgcover::Command::none : imgcover::Command::quit;
    };
    imgcover::Analysis a;
    a.dir = dir;
    imgcover::Look look;
    std::string error;
    const int64_t plans = imgcover::look_counts().plans, checks = imgcover::look_counts().checks;
    int fresh = 0;
    ASSERT_TRUE(imgcover::watch(
        a, look, {0.01, false, 0, "retry"}, view,
        [&](const imgcover::Analysis&, const imgcover::Look&) { ++fresh; }, error));
    EXPECT_EQ(view.looks, 8);
    // The first look and the one that saw the appended line; the others keep what they had.
    EXPECT_EQ(imgcover::look_counts().plans - plans, 2);
    EXPECT_EQ(imgcover::look_counts().checks - checks, 2);
    EXPECT_GE(fresh, 2);
}

// A watch plans with the latest photo: the first look decodes the photo before it plans, so
// that its plan, and the outputs written from it, are in the photo's order, the one a one-shot
// run makes; looks after it, which find nothing new, keep that plan.
TEST(Look, AWatchPlansWithTheLatestPhoto) {
    e2e::Workdir w;
    // A picture with edges everywhere, as a JPEG with a restart marker every row of blocks.
    std::string ppm = "P6\n320 240\n255\n";
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            for (int c = 0; c < 3; ++c)
                ppm += static_cast<char>((x * 7 + y * 13 + c * 50 + (x ^ y) * 3) & 255);
    w.write("in.ppm", ppm);
    ASSERT_EQ(e2e::sh(w.path(), "cjpeg -quality 85 -restart 1 in.ppm > photo.jpg").status, 0);
    ASSERT_TRUE(framesim(w.path(), "--image photo.jpg --out run --loss 0.02 --seed 6"));
    imgcover::Analysis a;
    a.dir = w.path() + "/run";
    std::string error;
    ASSERT_TRUE(imgcover::analyse(a, error)) << error;
    const imgcover::Photo photo = imgcover::photo_of(a);
    ASSERT_TRUE(photo.decoded()) << photo.problem;
    imgcover::PlanNotes notes;
    const std::vector<imgcover::Request> ordered =
        imgcover::make_plan(a, 0, "retry", &notes, nullptr, 0, &photo);
    const std::vector<imgcover::Request> plain = imgcover::make_plan(a, 0, "retry");
    const auto names = [](const std::vector<imgcover::Request>& plan) {
        std::vector<std::string> n;
        for (const imgcover::Request& q : plan)
            n.push_back(q.name);
        return n;
    };
    ASSERT_NE(names(ordered), names(plain)) << "the photo's order would not show";

    CountingView view;
    view.answer = [](int n) { return n < 3 ? imgcover::Command::none : imgcover::Command::quit; };
    imgcover::Analysis watched;
    watched.dir = a.dir;
    imgcover::Look look;
    const int64_t plans = imgcover::look_counts().plans;
    std::vector<std::vector<std::string>> written; // the plans the outputs were written from
    ASSERT_TRUE(imgcover::watch(
        watched, look, {0.01, false, 0, "retry"}, view,
        [&](const imgcover::Analysis&, const imgcover::Look& l) {
            written.push_back(names(l.plan));
        },
        error));
    EXPECT_EQ(view.looks, 4);
    EXPECT_EQ(imgcover::look_counts().plans - plans, 1);
    ASSERT_FALSE(written.empty());
    for (const std::vector<std::string>& plan : written)
        EXPECT_EQ(plan, names(ordered));
    ASSERT_TRUE(look.photo);
    EXPECT_EQ(look.planned_with, look.photo);
    EXPECT_EQ(names(look.plan), names(ordered));
    EXPECT_EQ(look.notes.unblocks, notes.unblocks);
}

// A capture whose file comes only during the pass, or that is listed only then, is pending
// from the look that finds it there, even empty: what it lacks is still to come until it has
// shown for --pass-ends that it does not grow. (It was missing at once when the pass had run
// longer than that, until its first frame made it pending again.)
TEST(Look, ACaptureThatComesEmptyIsPendingUntilItShowsItDoesNotGrow) {
    imgcover::Analysis a;
    a.files.resize(3);
    const auto listed = [&](int32_t file, imgcover::CaptureStatus status) {
        imgcover::Capture c;
        c.status = status;
        c.file = file;
        a.files[static_cast<size_t>(file)].read.frames = 0;
        return c;
    };
    a.captures = {listed(0, imgcover::CaptureStatus::ok),
                  listed(1, imgcover::CaptureStatus::unreadable)};
    a.files[0].read.frames = 10;
    imgcover::ActivityTracker tracker(10.0);
    const auto pending = [&](double now) { return tracker.update(a, now).pending; };
    EXPECT_EQ(pending(0), (std::vector<uint8_t>{1, 1})); // the first look: all may grow
    a.files[0].read.frames = 20;
    EXPECT_EQ(pending(5), (std::vector<uint8_t>{1, 1})); // the second is not there yet
    // At 12 s the second capture's file is there, empty, while the first still grows.
    a.files[0].read.frames = 30;
    a.captures[1].status = imgcover::CaptureStatus::ok;
    EXPECT_EQ(pending(12), (std::vector<uint8_t>{1, 1}));
    // At 23 s it has been there, empty, for longer than the pass ends: its bytes are missing.
    // A third capture listed now, there and empty, is pending.
    a.files[0].read.frames = 40;
    a.captures.push_back(listed(2, imgcover::CaptureStatus::ok));
    EXPECT_EQ(pending(23), (std::vector<uint8_t>{1, 0, 1}));
}

// The run description is read at most once a look: once at the look that finds it changed,
// and not at all by looks that find nothing new once its last change is too old for its time
// stamp to hide another (a change within kRacyNanoseconds is read again to be sure).
TEST(Look, TheRunDescriptionIsReadOnceALookAndNotWhenNothingChanged) {
    e2e::Workdir w;
    ASSERT_TRUE(framesim(w.path(), "--out run --image-size 20000 --pages-per-file 40 --loss 0.1"));
    const std::string dir = w.path() + "/run";
    const std::string info = dir + "/file_info.txt";
    using Clock = std::chrono::steady_clock;
    const auto racy = std::chrono::nanoseconds(imgcover::kRacyNanoseconds);
    const auto margin = std::chrono::milliseconds(500);
    Clock::time_point written = Clock::now(); // no earlier than the last write
    std::vector<int64_t> reads;               // read so far, after each look
    int changed_at = -1;                      // the look before which it was rewritten
    int quiet_from[2] = {-1, -1};             // looks from here on found nothing new
    imgcover::Analysis a;
    a.dir = dir;
    CountingView view;
    const int64_t before = imgcover::description_reads();
    view.answer = [&](int n) {
        reads.push_back(imgcover::description_reads() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // pace the looks
        const int phase = changed_at < 0 ? 0 : 1;
        if (quiet_from[phase] < 0) {
            if (Clock::now() > written + racy + margin)
                quiet_from[phase] = n + 1;
            return imgcover::Command::none;
        }
        if (n + 1 < quiet_from[phase] + 5)
            return imgcover::Command::none; // five quiet looks
        if (phase == 1)
            return imgcover::Command::quit;
        // A new title on line 1: the run is the same, its description is not.
        std::string text = e2e::read_file(info);
        text = "retitled" + text.substr(text.find('\n'));
        e2e::write_file(info, text);
        written = Clock::now();
        changed_at = n + 1;
        return imgcover::Command::none;
    };
    imgcover::Look look;
    std::string error;
    ASSERT_TRUE(imgcover::watch(
        a, look, {0.01, false, 0, "retry"}, view,
        [](const imgcover::Analysis&, const imgcover::Look&) {}, error))
        << error;
    ASSERT_GT(changed_at, 0);
    ASSERT_EQ(reads.size(), static_cast<size_t>(view.looks));
    EXPECT_EQ(reads[0], 1) << "the first look reads it";
    for (size_t n = 1; n < reads.size(); ++n)
        EXPECT_LE(reads[n] - reads[n - 1], 1) << "look " << n;
    // The look after the rewrite read it once and saw the new title.
    EXPECT_EQ(reads[static_cast<size_t>(changed_at)] - reads[static_cast<size_t>(changed_at) - 1],
              1);
    EXPECT_EQ(a.walk.head_text[0], "retitled");
    // Quiet looks read nothing.
    for (const int from : quiet_from)
        for (int n = from; n < from + 5; ++n)
            EXPECT_EQ(reads[static_cast<size_t>(n)], reads[static_cast<size_t>(from) - 1])
                << "look " << n;
}

// A live pass, watched: at every look written, covered + missing + pending bytes make the
// image, the plan asks for no pending page, and what is missing is only what the final state
// lacks too (a live pass without repeats never gets back a slot it lost). Once the pass has
// ended the watch's JSON is the one-shot analysis'.
TEST(Look, ALivePassKeepsPendingApartFromMissing) {
    e2e::Workdir w;
    const std::string dir = w.path() + "/run";
    fs::create_directory(dir);
    const std::string json_path = w.path() + "/watch.json";
    std::thread watcher([&] {
        e2e::sh(w.path(),
                "echo $$ >watch.pid; exec " + e2e::kImgcover +
                    " --watch --interval 0.1 --pass-ends 1 --json watch.json run"
                    " </dev/null >watch.out 2>watch.err",
                300);
    });
    std::atomic<bool> sent{false};
    std::thread pass([&] {
        framesim(w.path(), "--out run --force --live 400 --image-size 60000 --pages-per-file 24 "
                           "--loss 0.05 --seed 5");
        sent = true;
    });
    std::vector<json> seen;
    std::string last;
    const auto take = [&] {
        const std::string now = e2e::read_file(json_path);
        if (now.empty() || now == last)
            return;
        last = now;
        const json j = json::parse(now, nullptr, false);
        if (j.is_object())
            seen.push_back(j);
    };
    while (!sent) {
        take();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    pass.join();
    const std::string one_shot = e2e::sh(dir, e2e::kImgcover + " --json - . 2>/dev/null").out;
    ASSERT_FALSE(one_shot.empty());
    EXPECT_TRUE(eventually([&] {
        take();
        return last == one_shot;
    })) << "the watch's JSON did not come to the one-shot analysis";
    const int pid = std::atoi(e2e::read_file(w.path() + "/watch.pid").c_str());
    if (pid > 0)
        ::kill(pid, SIGINT);
    watcher.join();

    const json final_state = json::parse(one_shot);
    std::set<std::pair<int64_t, int64_t>> final_missing;
    std::vector<std::pair<int64_t, int64_t>> lacks;
    for (const json& s : final_state["missing_spans"])
        lacks.emplace_back(s[0].get<int64_t>(), s[1].get<int64_t>());
    const auto lacked = [&](int64_t first, int64_t last_byte) {
        return std::any_of(lacks.begin(), lacks.end(), [&](const auto& s) {
            return s.first <= first && last_byte <= s.second;
        });
    };
    ASSERT_GE(seen.size(), 3u);
    bool any_pending = false;
    for (const json& j : seen) {
        const int64_t size = j["imagesize"], covered = j["covered_bytes"],
                      missing = j["missing_bytes"], pending = j["pending_bytes"];
        EXPECT_EQ(covered + missing + pending, size);
        any_pending = any_pending || pending > 0;
        EXPECT_EQ(j["provisional"].get<bool>(), j["pass"] != "ended");
        for (const json& s : j["missing_spans"])
            EXPECT_TRUE(lacked(s[0], s[1]))
                << "bytes " << s[0] << "-" << s[1] << " missing, though the pass brought them";
        // No request reaches a pending byte: pages are 256 bytes from block SC_S page 0.
        for (const json& q : j["plan"]) {
            const int64_t first = ((q["SSC"].get<int64_t>() - j["SC_S"].get<int64_t>()) * 1024 +
                                   q["SP"].get<int64_t>()) *
                                  256;
            const int64_t end = ((q["ESC"].get<int64_t>() - j["SC_S"].get<int64_t>()) * 1024 +
                                 q["EP"].get<int64_t>() + 1) *
                                256;
            for (const json& p : j["pending_spans"]) {
                const bool apart = p[1].get<int64_t>() < first || p[0].get<int64_t>() >= end;
                if (!apart) {
                    // A page may hold both a missing and a pending byte: then it is asked for.
                    bool also_missing = false;
                    for (const json& m : j["missing_spans"])
                        also_missing = also_missing ||
                                       (m[1].get<int64_t>() >= first && m[0].get<int64_t>() < end);
                    EXPECT_TRUE(also_missing) << q.dump() << " reaches pending " << p.dump();
                }
            }
        }
    }
    EXPECT_TRUE(any_pending) << "no look during the pass had anything pending";
}

// A folder for the table below, made in `w`; false when it could not be made.
struct Folder {
    const char* name;
    const char* options; // imgcover's, both ways
    std::function<bool(const std::string& base)> make;
};

// The served page's report is the console's, byte for byte, once the pass has ended, and its
// figures are the JSON's: complete, missing, unsettled, a listed capture missing (the rebuild
// fails), a changed memory, --confirm.
TEST(Look, ThePageTellsWhatTheConsoleTells) {
    const auto sim = [](const std::string& base, const std::string& args) {
        return framesim(base, "--out run --image-size 30000 --pages-per-file 30 " + args);
    };
    const Folder folders[] = {
        {"complete", "", [&](const std::string& b) { return sim(b, "--loss 0"); }},
        {"missing", "", [&](const std::string& b) { return sim(b, "--loss 0.1 --seed 2"); }},
        {"unsettled", "",
         [&](const std::string& b) {
             return sim(b, "--loss 0 --passes 2 --repeat all --corrupt 0.2 --seed 3");
         }},
        {"a missing capture", "",
         [&](const std::string& b) {
             if (!sim(b, "--loss 0"))
                 return false;
             for (const auto& e : fs::directory_iterator(b + "/run"))
                 if (e.path().filename().string().rfind("pass1_5_30", 0) == 0)
                     return fs::remove(e.path());
             return false;
         }},
        {"a changed memory", "",
         [&](const std::string& b) {
             if (!sim(b, "--loss 0 --seed 4") ||
                 !framesim(b, "--out other --image-size 30000 --pages-per-file 30 --loss 0 "
                              "--seed 9"))
                 return false;
             // The second image's captures, renamed, listed after the first's; numfile, on
             // line 3, counts them all.
             const std::vector<std::string> lines =
                 e2e::lines_of(e2e::read_file(b + "/run/file_info.txt"));
             std::vector<std::string> names(lines.begin() + 4, lines.end());
             for (const auto& e : fs::directory_iterator(b + "/other")) {
                 const std::string n = e.path().filename().string();
                 if (n.rfind("pass", 0) != 0)
                     continue;
                 fs::copy_file(e.path(), b + "/run/late" + n);
                 names.push_back("late" + n);
             }
             std::string out = lines[0] + "\n" + lines[1] + "\nnumfile " +
                               std::to_string(names.size()) + "\n" + lines[3] + "\n";
             for (const std::string& n : names)
                 out += n + "\n";
             e2e::write_file(b + "/run/file_info.txt", out);
             return true;
         }},
        {"--confirm", "--confirm", [&](const std::string& b) { return sim(b, "--loss 0.02"); }},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        e2e::Workdir w;
        ASSERT_TRUE(f.make(w.path()));
        const std::string dir = w.path() + "/run";
        const std::string opts = f.options;
        const e2e::Ran console =
            e2e::sh(dir, e2e::kImgcover + " " + opts + " " + e2e::quoted(dir) + " 2>/dev/null");
        const json j =
            json::parse(e2e::sh(dir, e2e::kImgcover + " " + opts + " --json - . 2>/dev/null").out,
                        nullptr, false);
        ASSERT_TRUE(j.is_object());
        fs::create_directory(w.path() + "/serve");
        served::Server s(w.path() + "/serve", "--serve 0 --interval 0.1 --pass-ends 0.1 " + opts,
                         dir);
        ASSERT_GT(s.port, 0);
        json header;
        EXPECT_TRUE(eventually([&] {
            const json state = json::parse(served::get(s.port, "/state.json").body, nullptr, false);
            if (!state.is_object() || !state.contains("header"))
                return false;
            header = state["header"];
            return header.value("pass", "") == "ended";
        })) << header.dump();
        // The report as the console prints it.
        EXPECT_EQ(served::get(s.port, "/report.txt").body, console.out);
        EXPECT_EQ(header["covered"], j["covered_bytes"]);
        EXPECT_EQ(header["missing"], j["missing_bytes"]);
        EXPECT_EQ(header["pending"], 0);
        EXPECT_EQ(header["unsettled"], j["unsettled_bytes"]);
        EXPECT_EQ(header["single_copy"], j["single_copy_bytes"]);
        EXPECT_EQ(header["stale"], j["stale_bytes"]);
        EXPECT_EQ(header["complete"], j["complete"]);
        EXPECT_EQ(header["requests"], j["plan"].size());
        EXPECT_EQ(header["complete"].get<bool>(), console.status == 0);
    }
}

} // namespace
