// imgcover's plan: which pages to ask for again, in runs, joined and cut, and the names the
// planned captures take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.hpp"
#include "common/text.hpp"
#include "expected.hpp"
#include "plan.hpp"
#include "uplink.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using e2e::kFramesim;
using e2e::kImgcover;
using e2e::Ran;
using e2e::read_file;
using e2e::sh;
using e2e::Workdir;
using namespace expected;

namespace {

// imgcover run in `dir` with `args`.
Ran cover(const std::string& dir, const std::string& args) {
    return sh(dir, kImgcover + " " + args);
}

// An analysis with the given uncovered spans, for the plan alone.
imgcover::Analysis with_missing(int32_t imagesize, int32_t SC_S,
                                std::vector<imgcover::Span> missing) {
    imgcover::Analysis a;
    a.head.imagesize = imagesize;
    a.head.SC_S = SC_S;
    a.missing = std::move(missing);
    return a;
}

TEST(Plan, PagesRunsJoinsAndCuts) {
    using R = imgrebuild::PageRange;
    const struct {
        const char* name;
        imgcover::Analysis a;
        int32_t join;
        std::vector<R> want;
    } cases[] = {
        {"nothing missing", with_missing(5000, 3, {}), 0, {}},
        {"one byte", with_missing(5000, 3, {{256, 256}}), 0, {{3, 1, 3, 1}}},
        {"a span over a page boundary", with_missing(5000, 3, {{255, 256}}), 0, {{3, 0, 3, 1}}},
        {"two runs",
         with_missing(5000, 3, {{0, 0}, {1024, 1024}}),
         0,
         {{3, 0, 3, 0}, {3, 4, 3, 4}}},
        {"joined across 3 covered pages",
         with_missing(5000, 3, {{0, 0}, {1024, 1024}}),
         3,
         {{3, 0, 3, 4}}},
        {"not joined across 3 with --join 2",
         with_missing(5000, 3, {{0, 0}, {1024, 1024}}),
         2,
         {{3, 0, 3, 0}, {3, 4, 3, 4}}},
        {"adjacent pages are one run",
         with_missing(5000, 0, {{0, 0}, {256, 256}}),
         0,
         {{0, 0, 0, 1}}},
        {"across a block",
         with_missing(600000, 2, {{1023 * 256, 1025 * 256}}),
         0,
         {{2, 1023, 3, 1}}},
        // 20,000 pages from block 1: one request of 12,734 pages, then the rest.
        {"cut at 12734 pages",
         with_missing(20000 * 256, 1, {{0, 20000 * 256 - 1}}),
         0,
         {{1, 0, 13, 445}, {13, 446, 20, 543}}},
    };
    for (const auto& c : cases) {
        const std::vector<imgcover::Request> plan = imgcover::make_plan(c.a, c.join, "p");
        ASSERT_EQ(plan.size(), c.want.size()) << c.name;
        for (size_t k = 0; k < plan.size(); ++k) {
            const R& got = plan[k].range;
            const R& want = c.want[k];
            EXPECT_TRUE(got.SSC == want.SSC && got.SP == want.SP && got.ESC == want.ESC &&
                        got.EP == want.EP)
                << c.name << ": request " << k << " is " << plan[k].name;
            EXPECT_EQ(plan[k].name, "p_" + std::to_string(want.SSC) + "_" +
                                        std::to_string(want.SP) + "_" + std::to_string(want.ESC) +
                                        "_" + std::to_string(want.EP) + ".txt");
        }
    }
}

// --prefix auto names the next round after the highest one listed: r1 when none is, r4 after
// r1 and r3; names that only look alike (r_, rx1_, r2x_) do not count.
TEST(Plan, PrefixAutoTakesTheNextRound) {
    const struct {
        std::vector<std::string> others;
        std::vector<std::string> on_disk; // files in the folder that are not listed
        const char* want;
    } cases[] = {
        {{}, {}, "r1_0_1_0_3.txt"},
        {{"r1_0_7_0_7.txt", "r3_0_7_0_7.txt"}, {}, "r4_0_1_0_3.txt"},
        {{"r_0_7_0_7.txt", "rx1_0_7_0_7.txt", "r2x_0_7_0_7.txt"}, {}, "r1_0_1_0_3.txt"},
        {{"r12_0_7_0_7.txt"}, {}, "r13_0_1_0_3.txt"},
        // next.txt not put in place: the round on disk is taken, not planned again.
        {{}, {"r1_0_1_0_3.txt", "r2_0_5_0_5.txt"}, "r3_0_1_0_3.txt"},
        {{"r1_0_7_0_7.txt"}, {"r5_0_7_0_7.txt", "r9.txt", "r7_notes.txt"}, "r6_0_1_0_3.txt"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.want);
        Workdir w;
        std::vector<std::string> names{"a_0_0_0_6.txt"};
        names.insert(names.end(), k.others.begin(), k.others.end());
        w.write("file_info.txt", run_info(1792, static_cast<long long>(names.size()), 0, names));
        w.write("a_0_0_0_6.txt", image_frames_except(0, 11, {3, 4}));
        for (const std::string& name : k.on_disk)
            w.write(name, "");
        const Ran r = cover(w.path(), "--prefix auto --plan plan.txt");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(e2e::read_file(w.path() + "/plan.txt"), std::string("0 1 0 3 ") + k.want + "\n");
    }
}

// A planned name that is listed already takes the next free prefix, as --prefix auto takes the
// next round, with one line saying so: the run description never lists a name twice.
TEST(Plan, NeverListsANameTwice) {
    Workdir w;
    const std::vector<std::string> names{"a_0_0_0_6.txt", "retry_0_1_0_3.txt",
                                         "./retry2_0_1_0_3.txt", "retry3_0_7_0_7.txt"};
    w.write("file_info.txt", run_info(1792, static_cast<long long>(names.size()), 0, names));
    w.write("a_0_0_0_6.txt", image_frames_except(0, 11, {3, 4}));
    const Ran r = cover(w.path(), "--plan plan.txt --next-info next.txt");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(w.path() + "/plan.txt"), "0 1 0 3 retry3_0_1_0_3.txt\n");
    const std::string note = "imgcover: warning: names with prefix retry are listed already: the "
                             "plan uses retry3 instead, so that no name is listed twice\n";
    EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("already listed"), std::string::npos) << r.err;
    std::vector<std::string> listed = e2e::lines_of(read_file(w.path() + "/next.txt"));
    listed.erase(listed.begin(), listed.begin() + 4);
    std::set<std::string> distinct;
    for (const std::string& n : listed)
        distinct.insert(fs::path(n).lexically_normal().generic_string());
    EXPECT_EQ(distinct.size(), listed.size()) << read_file(w.path() + "/next.txt");
    EXPECT_TRUE(distinct.count("retry3_0_1_0_3.txt"));
}

// Captures in the folder that file_info.txt does not list, on any line: one warning counting
// them, naming the first three, and asking whether the next run description was put in place.
// Files whose names state no range, folders, and names listed under another spelling or past
// numfile do not count.
TEST(Plan, CapturesHereThatAreNotListedAreCounted) {
    Workdir w;
    const std::vector<std::string> names{"a_0_0_0_6.txt", "./b_0_0_0_6.txt"};
    std::string info = run_info(1792, 1, 0, names); // b is listed past numfile
    w.write("file_info.txt", info);
    w.write("a_0_0_0_6.txt", image_frames_except(0, 11, {3, 4}));
    w.write("b_0_0_0_6.txt", "");
    for (const char* other : {"notes.txt", "plan.txt", "r1_x.txt", "dropped.txt"})
        w.write(other, "");
    fs::create_directory(w.path() + "/d_0_0_0_1.txt");
    const std::string warning = " not listed in file_info.txt";
    const Ran none = cover(w.path(), "");
    EXPECT_EQ(none.err.find(warning), std::string::npos) << none.err;
    for (const char* resent : {"r1_0_1_0_3.txt", "r1_0_9_0_9.txt", "r1_0_4_0_5.txt",
                               "r1_0_7_0_7.txt", "r1_0_10_0_11.txt"})
        w.write(resent, "");
    const Ran r = cover(w.path(), "--json cover.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("imgcover: warning: 5 captures here are not listed in file_info.txt "
                         "(r1_0_10_0_11.txt, r1_0_1_0_3.txt, r1_0_4_0_5.txt and 2 more): was the "
                         "next run description (--next-info) put in place?"),
              std::string::npos)
        << r.err;
    const nlohmann::json j = nlohmann::json::parse(read_file(w.path() + "/cover.json"));
    bool in_json = false;
    for (const auto& x : j["run_warnings"])
        in_json = in_json || x["kind"] == "unlisted";
    EXPECT_TRUE(in_json) << j["run_warnings"].dump();
}

// A capture whose name ends in a carriage return, listed by a name line that reads as that name
// (CR CR LF, or a last line with no line feed): the next run description names the same file,
// so the rebuild on it makes the same image.
TEST(Plan, TheNextRunDescriptionReadsBackAsTheSameNames) {
    for (const bool last_line : {false, true}) {
        SCOPED_TRACE(last_line ? "the last line, with no line feed" : "a line ended by CR CR LF");
        Workdir w;
        ASSERT_EQ(sh(w.path(), kFramesim + " --out . --image-size 20000 --loss 0 --seed 4").status,
                  0);
        const std::string name = last_line ? "pass1_5_64_5_78.txt" : "pass1_5_0_5_63.txt";
        fs::rename(w.path() + "/" + name, w.path() + "/" + name + "\r");
        std::string info = read_file(w.path() + "/file_info.txt");
        if (last_line)
            info.replace(info.size() - 1, 1, "\r"); // the name's CR ends the file
        else
            info.replace(info.find(name + "\n"), name.size() + 1, name + "\r\r\n");
        e2e::write_file(w.path() + "/file_info.txt", info);
        ASSERT_EQ(sh(w.path(), e2e::kImgrebuild + " </dev/null").status, 0);
        const std::string image = read_file(w.path() + "/output.bin");

        const Ran r = cover(w.path(), "--next-info next.txt");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(read_file(w.path() + "/next.txt").find(name + "\r\r\n"), std::string::npos);
        fs::rename(w.path() + "/next.txt", w.path() + "/file_info.txt");
        fs::remove(w.path() + "/output.bin");
        const Ran again = sh(w.path(), e2e::kImgrebuild + " </dev/null");
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(read_file(w.path() + "/output.bin") == image);
    }
}

// Near the last block a name can state, the plan asks only for pages a name can state, every
// number in it is one the plan reader takes, and a line says what cannot be asked for.
TEST(Plan, NeverOverflowsPastTheLastBlock) {
    Workdir w;
    w.write("file_info.txt", run_info(1048576, 0, 2147483646, {}));
    const Ran r = cover(w.path(), "--plan plan.txt");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(w.path() + "/plan.txt"),
              "2147483646 0 2147483647 1023 retry_2147483646_0_2147483647_1023.txt\n");
    std::vector<imgcover::Request> plan;
    std::string error;
    EXPECT_TRUE(companion::read_plan(w.path() + "/plan.txt", plan, error)) << error;
    EXPECT_NE(r.err.find("imgcover: warning: 2048 missing pages lie past block 2147483647, which "
                         "no capture name can state: the plan cannot ask for them\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("-4,"), std::string::npos) << r.out;
}

// A prefix as long as allowed still gives whole lines: each ends with its line feed and reads
// back as the plan it was.
TEST(Plan, TheLongestPrefixGivesWholeLines) {
    Workdir w;
    w.write("file_info.txt", run_info(1792, 1, 0, {"a_0_0_0_6.txt"}));
    w.write("a_0_0_0_6.txt", image_frames_except(0, 11, {3, 4, 9}));
    const std::string prefix(203, 'p');
    const Ran r = cover(w.path(), "--plan plan.txt --join 0 --prefix " + prefix);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(w.path() + "/plan.txt"),
              "0 1 0 3 " + prefix + "_0_1_0_3.txt\n0 5 0 6 " + prefix + "_0_5_0_6.txt\n");
    std::vector<imgcover::Request> plan;
    std::string error;
    EXPECT_TRUE(companion::read_plan(w.path() + "/plan.txt", plan, error)) << error;
    EXPECT_EQ(companion::format("%s|%s", std::string(600, 'x').c_str(), "end"),
              std::string(600, 'x') + "|end");
}

// Page p (from offset 0) as a byte span.
imgcover::Span page(int64_t p) {
    return {p * 256, p * 256 + 255};
}

// Pages first to last as a byte span.
imgcover::Span pages(int64_t first, int64_t last) {
    return {first * 256, last * 256 + 255};
}

// An analysis of 64 pages from block 0 with the given spans of each kind; with `confirm` and a
// capture of pages [suspect_first, suspect_last] in which a frame was contradicted.
imgcover::Analysis with_kinds(std::vector<imgcover::Span> unsettled,
                              std::vector<imgcover::Span> missing,
                              std::vector<imgcover::Span> stale,
                              std::vector<imgcover::Span> single_copy, int64_t suspect_first = -1,
                              int64_t suspect_last = -1) {
    imgcover::Analysis a = with_missing(64 * 256, 0, std::move(missing));
    a.unsettled = std::move(unsettled);
    a.stale = std::move(stale);
    a.single_copy = std::move(single_copy);
    a.confirm = !a.single_copy.empty();
    if (suspect_first >= 0) {
        imgcover::Capture c;
        c.name = "pass1_0_" + std::to_string(suspect_first) + "_0_" + std::to_string(suspect_last) +
                 ".txt";
        c.range = {0, static_cast<int32_t>(suspect_first), 0, static_cast<int32_t>(suspect_last)};
        EXPECT_TRUE(imgrebuild::compute_range(c.range, 0, c.math));
        c.file = 0;
        a.captures.push_back(c);
        a.files.emplace_back();
        a.files.back().first = 0;
        a.files.back().contradicted_frames = 1;
    }
    return a;
}

// The plan's order, cut or not: unsettled pages, then missing ones in the image's order, then
// stale ones, then single-copy ones (those of a capture where corruption was seen first); each
// page once, in the first kind it belongs to. A cut takes requests in that order and shortens
// the one it falls in; what it leaves is counted.
TEST(PlanOrder, KindsInOrderAndCutsInThatOrder) {
    using R = imgrebuild::PageRange;
    const struct {
        const char* name;
        imgcover::Analysis a;
        int32_t join;
        int64_t max_pages;
        std::vector<R> want;
        int64_t left;
    } cases[] = {
        {"every kind in its place",
         with_kinds({page(10)}, {page(2), pages(20, 21)}, {page(5)}, {page(1), page(30)}, 28, 40),
         0,
         0,
         {{0, 10, 0, 10}, {0, 2, 0, 2}, {0, 20, 0, 21}, {0, 5, 0, 5}, {0, 30, 0, 30}, {0, 1, 0, 1}},
         0},
        {"single copies in image order without --confirm are not asked for",
         [] {
             imgcover::Analysis a = with_kinds({}, {page(9)}, {}, {page(1)});
             a.confirm = false;
             return a;
         }(),
         0,
         0,
         {{0, 9, 0, 9}},
         0},
        {"a page of two kinds is asked for once, in the first",
         with_kinds({{3 * 256 + 7, 3 * 256 + 7}}, {pages(2, 4)}, {pages(4, 5)}, {}),
         0,
         0,
         {{0, 3, 0, 3}, {0, 2, 0, 2}, {0, 4, 0, 4}, {0, 5, 0, 5}},
         0},
        {"joined across pages nothing asks for, never across another kind's",
         with_kinds({page(6)}, {page(2), page(4), page(8)}, {}, {}),
         3,
         0,
         {{0, 6, 0, 6}, {0, 2, 0, 4}, {0, 8, 0, 8}},
         0},
        {"a cut at 1 page",
         with_kinds({page(10)}, {pages(2, 4)}, {}, {}),
         0,
         1,
         {{0, 10, 0, 10}},
         3},
        {"a cut at 1 page inside the first request",
         with_kinds({}, {pages(2, 4), page(9)}, {}, {}),
         0,
         1,
         {{0, 2, 0, 2}},
         3},
        {"a cut at exactly a request's edge",
         with_kinds({page(10)}, {pages(2, 4), page(9)}, {}, {}),
         0,
         4,
         {{0, 10, 0, 10}, {0, 2, 0, 4}},
         1},
        {"a cut inside the second request",
         with_kinds({page(10)}, {pages(2, 4), page(9)}, {}, {}),
         0,
         3,
         {{0, 10, 0, 10}, {0, 2, 0, 3}},
         2},
        {"a cut larger than the plan",
         with_kinds({page(10)}, {pages(2, 4), page(9)}, {}, {}),
         0,
         1000,
         {{0, 10, 0, 10}, {0, 2, 0, 4}, {0, 9, 0, 9}},
         0},
        {"a cut past the longest request",
         with_missing(20000 * 256, 1, {{0, 20000 * 256 - 1}}),
         0,
         13000,
         {{1, 0, 13, 445}, {13, 446, 13, 711}},
         7000},
    };
    for (const auto& c : cases) {
        imgcover::PlanNotes notes;
        const std::vector<imgcover::Request> plan =
            imgcover::make_plan(c.a, c.join, "p", &notes, nullptr, c.max_pages);
        std::vector<std::string> got, want;
        for (const imgcover::Request& q : plan)
            got.push_back(q.name);
        for (const R& r : c.want)
            want.push_back(imgrebuild::capture_name("p", r));
        EXPECT_EQ(got, want) << c.name;
        EXPECT_EQ(notes.left_pages, c.left) << c.name;
        if (c.max_pages > 0) {
            EXPECT_LE(imgcover::planned_pages(plan), c.max_pages) << c.name;
        }
    }
}

// End to end: the report says what a cut left, and the plan file, the uplink file and the next
// run description ask for exactly the cut plan's captures.
TEST(PlanOrder, ACutPlanIsWhatEveryOutputAsksFor) {
    Workdir w;
    ASSERT_EQ(sh(w.path(), kFramesim + " --out . --loss 0.1 --seed 3 >/dev/null").status, 0);
    const Ran whole = cover(w.path(), "--plan whole.txt");
    std::vector<imgcover::Request> all;
    std::string error;
    ASSERT_TRUE(companion::read_plan(w.path() + "/whole.txt", all, error)) << error;
    const int64_t total = imgcover::planned_pages(all);
    ASSERT_GT(total, 4);
    const Ran r = cover(w.path(), "--max-pages 4 --plan plan.txt --uplink up.txt "
                                  "--uplink-format '{NAME}' --next-info next.txt");
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<imgcover::Request> cut;
    ASSERT_TRUE(companion::read_plan(w.path() + "/plan.txt", cut, error)) << error;
    EXPECT_EQ(imgcover::planned_pages(cut), 4);
    std::string names;
    for (const imgcover::Request& q : cut)
        names += q.name + "\n";
    EXPECT_EQ(read_file(w.path() + "/up.txt"), names);
    const std::string next = read_file(w.path() + "/next.txt");
    EXPECT_EQ(next.substr(next.size() - names.size()), names);
    EXPECT_EQ(next.find("retry_"), next.size() - names.size()) << next;
    EXPECT_NE(r.out.find("(cut by --max-pages: " + std::to_string(total - 4) +
                         " pages left for later contacts)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(whole.out.find("left for later"), std::string::npos);
    const Ran j = cover(w.path(), "--max-pages 4 --json -");
    EXPECT_EQ(nlohmann::json::parse(j.out)["plan_pages_left"], total - 4);
    // The next steps send the uplink's file, and play the plan file in a drill.
    EXPECT_NE(r.out.find("  1. send the requests in up.txt to the spacecraft; in a drill:\n"
                         "       framesim --out . --ranges plan.txt\n"),
              std::string::npos)
        << r.out;
}

// The uplink's template: every field filled in from the request (the offset counted from block
// SC_S, the bytes not cut at the image's end), braces doubled for a brace, and every fault of
// the template said with its fix.
TEST(Uplink, TemplatesFillEveryFieldAndRefuseWhatTheyCannotMean) {
    // Block 7 from SC_S 5, pages 1020 to 1023 of block 7 and 0 to 5 of block 8: 10 pages.
    const std::vector<imgcover::Request> plan = {
        {{7, 1020, 8, 5}, "r1_7_1020_8_5.txt"},
        {{5, 0, 5, 0}, "r1_5_0_5_0.txt"},
    };
    const struct {
        const char* format;
        const char* want; // the file; empty: refused
        const char* error;
    } cases[] = {
        {"{SSC} {SP} {ESC} {EP} {NAME}", "7 1020 8 5 r1_7_1020_8_5.txt\n5 0 5 0 r1_5_0_5_0.txt\n",
         ""},
        {"{PAGES}:{OFFSET}:{BYTES}", "10:785408:2560\n1:0:256\n", ""},
        {"UL SEND({SSC},{SP})..({ESC},{EP}) {{raw}} x}}{{",
         "UL SEND(7,1020)..(8,5) {raw} x}{\n"
         "UL SEND(5,0)..(5,0) {raw} x}{\n",
         ""},
        {"{NAME}\t{NAME}", "r1_7_1020_8_5.txt\tr1_7_1020_8_5.txt\nr1_5_0_5_0.txt\tr1_5_0_5_0.txt\n",
         ""},
        {"plain", "plain\nplain\n", ""},
        {"", "",
         "--uplink-format is empty: give the line a request takes, such as 'SEND {SSC} {SP} {ESC} "
         "{EP}' (fields: {SSC} {SP} {ESC} {EP} {NAME} {PAGES} {OFFSET} {BYTES})"},
        {"send {ssc}", "",
         "--uplink-format: unknown field {ssc}; the fields are {SSC} {SP} {ESC} {EP} {NAME} "
         "{PAGES} {OFFSET} {BYTES}, and {{ and }} give a brace"},
        {"{}", "",
         "--uplink-format: unknown field {}; the fields are {SSC} {SP} {ESC} {EP} {NAME} {PAGES} "
         "{OFFSET} {BYTES}, and {{ and }} give a brace"},
        {"{SSC", "",
         "--uplink-format: the '{' at character 1 opens no field; write {{ for a brace"},
        {"a{{SSC}", "",
         "--uplink-format: the '}' at character 7 closes no field; write }} for a brace"},
        {"{ {SSC}", "",
         "--uplink-format: the '{' at character 1 opens no field; write {{ for a brace"},
        {"a}b", "",
         "--uplink-format: the '}' at character 2 closes no field; write }} for a brace"},
        {"{SSC}\n{SP}", "",
         "--uplink-format holds a control character at character 6: a request is one line; write "
         "the template without it"},
    };
    for (const auto& c : cases) {
        imgcover::UplinkTemplate t;
        std::string error;
        const bool ok = imgcover::parse_uplink_template(c.format, t, error);
        EXPECT_EQ(error, c.error) << c.format;
        EXPECT_EQ(ok, *c.error == 0) << c.format;
        if (ok) {
            EXPECT_EQ(imgcover::uplink_text(plan, t, 5), c.want) << c.format;
        }
    }
}

// Written by imgcover, the uplink file holds the plan file's requests, in its order, line for
// line; a template it cannot take is a usage error that writes nothing.
TEST(Uplink, ImgcoverWritesThePlanASecondTime) {
    Workdir w;
    ASSERT_EQ(sh(w.path(), kFramesim + " --out . --loss 0.1 --seed 3 >/dev/null").status, 0);
    const Ran r = cover(w.path(), "--plan plan.txt --uplink up.txt --uplink-format "
                                  "'X {NAME} {SSC}.{SP}-{ESC}.{EP} {PAGES} {OFFSET} {BYTES}'");
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<imgcover::Request> plan;
    std::string error;
    ASSERT_TRUE(companion::read_plan(w.path() + "/plan.txt", plan, error)) << error;
    ASSERT_FALSE(plan.empty());
    std::string want;
    for (const imgcover::Request& q : plan) {
        const int64_t pages = imgrebuild::page_count(q.range);
        const int64_t first = (int64_t{q.range.SSC} - 5) * 1024 + q.range.SP;
        want += "X " + q.name + " " + std::to_string(q.range.SSC) + "." +
                std::to_string(q.range.SP) + "-" + std::to_string(q.range.ESC) + "." +
                std::to_string(q.range.EP) + " " + std::to_string(pages) + " " +
                std::to_string(first * 256) + " " + std::to_string(pages * 256) + "\n";
    }
    EXPECT_EQ(read_file(w.path() + "/up.txt"), want);
    for (const char* bad : {"''", "'{X}'", "'{SSC'"}) {
        const Ran refused = cover(w.path(), std::string("--uplink up2.txt --uplink-format ") + bad);
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.err.find("imgcover: --uplink-format"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "") << bad;
        EXPECT_FALSE(fs::exists(w.path() + "/up2.txt")) << bad;
    }
    const Ran alone = cover(w.path(), "--uplink-format '{SSC}'");
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "imgcover: --uplink-format needs --uplink FILE, the file it shapes\n");
}

} // namespace
