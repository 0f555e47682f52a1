// imgcover --serve over HTTP: the address it takes, what a client is sent after each look, the
// fixed read-only routes and their headers, and the attacks a served page must shrug off: a
// wrong Host, paths that climb out, writing methods, a huge header, hundreds of idle
// connections, a client that reads nothing. Every attack leaves the folder as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.hpp"
#include "page_state.hpp"
#include "photo_png.hpp"
#include "png_check.hpp"
#include "report.hpp"
#include "serve.hpp"
#include "served.hpp"
#include "workdir.hpp"

namespace fs = std::filesystem;
using served::eventually;

namespace {

// A finished run to serve: the bundled example.
std::string example_run(const e2e::Workdir& w) {
    const std::string dir = w.path() + "/run";
    fs::copy(IMGREBUILD_TEST_DATA "/../../examples/basic", dir, fs::copy_options::recursive);
    return dir;
}

} // namespace

TEST(ListenAddress, ReadsAddressAndPortOrSaysWhatIsWrong) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"127.0.0.2:65535", true, "127.0.0.2", 65535},
        {"localhost:80", true, "localhost", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"0.0.0.0:1", true, "0.0.0.0", 1},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"80x", false, "", 0},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"::1:8080", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"[nonsense]:80", false, "", 0},
        {"a/b:80", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host, error;
        int port = -1;
        EXPECT_EQ(imgcover::parse_listen_address(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_NE(error.find("--serve"), std::string::npos) << c.text;
        }
    }
    for (const char* h : {"127.0.0.1", "127.9.9.9", "localhost", "LocalHost", "::1"})
        EXPECT_TRUE(imgcover::is_loopback(h)) << h;
    for (const char* h : {"0.0.0.0", "::", "10.0.0.1", "example.org", "128.0.0.1", "127.0.0"})
        EXPECT_FALSE(imgcover::is_loopback(h)) << h;
}

// A client is sent what changed since the version it has: everything at first, then only the
// rows that changed; one that fell behind gets the latest state in one go.
TEST(PageState, SendsOnlyWhatChangedAndNeverABacklog) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    imgcover::Analysis a;
    a.dir = dir;
    std::string error;
    ASSERT_TRUE(imgcover::analyse(a, error)) << error;
    ASSERT_GE(a.captures.size(), 2u);
    imgcover::PageState state;
    // A look whose capture being received is `k` (-1: none).
    const auto receiving = [&](int k) {
        imgcover::Look look = imgcover::one_look(a, {dir, 0, "retry"});
        look.activity.receiving = k;
        look.activity.pass = k >= 0 ? imgcover::Pass::receiving : imgcover::Pass::ended;
        return look;
    };
    const imgcover::Header h = imgcover::make_header(a, receiving(-1), {});
    state.update(a, receiving(-1), h, true, true);
    const uint64_t v1 = state.version();
    const nlohmann::json all = nlohmann::json::parse(state.changes_since(0));
    EXPECT_EQ(all["v"], v1);
    EXPECT_EQ(all["count"], a.captures.size());
    EXPECT_EQ(all["rows"].size(), a.captures.size());
    EXPECT_EQ(all["header"]["covered"], a.covered_bytes);
    EXPECT_FALSE(all["report"].get<std::string>().empty());

    // The same look again changes nothing.
    state.update(a, receiving(-1), h, true, false);
    EXPECT_EQ(state.version(), v1);
    EXPECT_EQ(nlohmann::json::parse(state.changes_since(v1)).size(), 1u); // only "v"

    // The second capture becomes the one received: its row and the header change, not the
    // first row.
    state.update(a, receiving(1), h, true, false);
    const uint64_t v2 = state.version();
    EXPECT_GT(v2, v1);
    const nlohmann::json d2 = nlohmann::json::parse(state.changes_since(v1));
    ASSERT_TRUE(d2.contains("rows"));
    EXPECT_EQ(d2["rows"].size(), 1u);
    EXPECT_TRUE(d2["rows"]["1"]["receiving"].get<bool>());
    EXPECT_EQ(d2["header"]["receiving"], 1);
    EXPECT_FALSE(d2.contains("count"));

    // Then the first: a client still at v1 gets both rows once, as they are now.
    state.update(a, receiving(0), h, true, false);
    const nlohmann::json behind = nlohmann::json::parse(state.changes_since(v1));
    EXPECT_EQ(behind["v"], state.version());
    EXPECT_TRUE(behind["rows"]["0"]["receiving"].get<bool>());
    EXPECT_FALSE(behind["rows"]["1"]["receiving"].get<bool>());

    // No analysis (file_info.txt gone): no rows, the count says so.
    imgcover::Header waiting = h;
    waiting.problem = "cannot open file_info.txt";
    state.update(imgcover::Analysis{}, imgcover::Look{}, waiting, false, true);
    const nlohmann::json gone = nlohmann::json::parse(state.changes_since(v2));
    EXPECT_EQ(gone["count"], 0);
    EXPECT_EQ(gone["header"]["problem"], "cannot open file_info.txt");
    EXPECT_FALSE(gone["header"]["analysed"].get<bool>());
}

// A run whose memory changed between passes: the page's "from before a change" is the JSON's
// stale_bytes, and the count of changes its changes.
TEST(PageState, FromBeforeAChangeIsTheJsonsStaleBytes) {
    e2e::Workdir w;
    const std::string dir = w.path();
    const auto ok = [&](const std::string& command) {
        const e2e::Ran r = e2e::sh(dir, command);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    };
    ok(e2e::kFramesim + " --out . --image-size 4000 --pages-per-file 16 --loss 0 --seed 1");
    ok(e2e::kFramesim + " --out other --image-size 4000 --save-image new.img --seed 9");
    e2e::write_file(dir + "/part.txt", "5 4 5 7 new_5_4_5_7.txt\n");
    ok(e2e::kFramesim + " --out . --ranges part.txt --loss 0 --image new.img");
    e2e::write_file(dir + "/file_info.txt", "a run\nimagesize 4000\nnumfile 2\nSC_S 5\n"
                                            "pass1_5_0_5_15.txt\nnew_5_4_5_7.txt\n");
    imgcover::Analysis a;
    a.dir = dir;
    std::string error;
    ASSERT_TRUE(imgcover::analyse(a, error)) << error;
    const imgcover::Look look = imgcover::one_look(a, {dir, 0, "retry"});
    imgcover::PageState state;
    state.update(a, look, imgcover::make_header(a, look, {}), true, true);
    const nlohmann::json page = nlohmann::json::parse(state.changes_since(0));
    const nlohmann::json j = nlohmann::json::parse(imgcover::json_text(a, look));
    EXPECT_GT(j["stale_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(page["header"]["stale"], j["stale_bytes"]);
    EXPECT_EQ(page["header"]["changes"], j["changes"].size());
    EXPECT_EQ(page["header"]["single_copy"], j["single_copy_bytes"]);
}

// The fixed routes, each with the headers that keep a page safe, and every request that is
// not one of them refused: the folder is the same afterwards, and no answer holds its bytes.
TEST(Serve, FixedReadOnlyRoutesAndAttacksRefused) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    const auto before = served::folder(dir);
    const std::string info = e2e::read_file(dir + "/file_info.txt");
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0) << e2e::read_file(w.path() + "/serve.err");
    EXPECT_EQ(s.url, "http://127.0.0.1:" + std::to_string(s.port) + "/");
    ASSERT_TRUE(eventually([&] { return served::get(s.port, "/plan.txt").status == 200; }))
        << "no analysis served";

    const served::Answer page = served::get(s.port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    const std::string csp = page.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("style-src 'self'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("access-control-allow-origin"), "");
    for (const char* path :
         {"/app.js", "/style.css", "/state.json", "/plan.txt", "/next-info.txt", "/report.txt"}) {
        const served::Answer a = served::get(s.port, path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_FALSE(a.body.empty()) << path;
        EXPECT_EQ(a.header("access-control-allow-origin"), "") << path;
        EXPECT_NE(a.header("content-security-policy"), "") << path;
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    const struct {
        const char* what;
        std::string request;
        int status; // 0: any refusal (no answer, or 4xx)
    } attacks[] = {
        {"a wrong Host (DNS rebinding)",
         "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(s.port) +
             "\r\nConnection: close\r\n\r\n",
         421},
        {"a Host naming another machine's address",
         "GET /state.json HTTP/1.1\r\nHost: 10.1.2.3\r\nConnection: close\r\n\r\n", 421},
        {"no Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
        {"a rebinding name on /events",
         "GET /events HTTP/1.1\r\nHost: localhost.attacker.example\r\n\r\n", 421},
        {"/../file_info.txt", "GET /../file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/..%2ffile_info.txt", "GET /..%2ffile_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/%2e%2e/file_info.txt", "GET /%2e%2e/file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/%2E%2E%2Ffile_info.txt", "GET /%2E%2E%2Ffile_info.txt HTTP/1.1\r\n" + host + "\r\n",
         404},
        {"/file_info.txt", "GET /file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/..\\file_info.txt", "GET /..\\file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"//file_info.txt", "GET //file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/%252e%252e/file_info.txt", "GET /%252e%252e/file_info.txt HTTP/1.1\r\n" + host + "\r\n",
         404},
        {"a full URL", "GET http://127.0.0.1/../file_info.txt HTTP/1.1\r\n" + host + "\r\n", 0},
        {"/plan.txt/..", "GET /plan.txt/.. HTTP/1.1\r\n" + host + "\r\n", 404},
        {"/map.png/../../file_info.txt",
         "GET /map.png/../../file_info.txt HTTP/1.1\r\n" + host + "\r\n", 404},
        {"POST", "POST /plan.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 405},
        {"PUT", "PUT /file_info.txt HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 405},
        {"DELETE", "DELETE /file_info.txt HTTP/1.1\r\n" + host + "\r\n", 405},
        {"OPTIONS (no CORS)",
         "OPTIONS / HTTP/1.1\r\n" + host + "Origin: http://attacker.example\r\n\r\n", 405},
        {"PATCH", "PATCH / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 405},
    };
    for (const auto& attack : attacks) {
        const served::Answer a = served::ask(s.port, attack.request);
        if (attack.status != 0) {
            EXPECT_EQ(a.status, attack.status) << attack.what;
        } else {
            EXPECT_TRUE(a.status == 0 || (a.status >= 400 && a.status < 500))
                << attack.what << ": " << a.status;
        }
        EXPECT_EQ(a.body.find(info.substr(0, 40)), std::string::npos) << attack.what;
        EXPECT_EQ(a.header("access-control-allow-origin"), "") << attack.what;
        if (a.status == 405) {
            EXPECT_EQ(a.header("allow"), "GET, HEAD") << attack.what;
        }
    }
    // HEAD is a GET without the body.
    const served::Answer head =
        served::ask(s.port, "HEAD /app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // A header of 1 MB: refused once the request passes its bound; the server's memory does
    // not grow by it, and it goes on answering.
    const long rss_before = served::resident_kib(s.pid);
    for (int k = 0; k < 4; ++k) {
        const served::Answer big = served::ask(
            s.port,
            "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 10);
        EXPECT_TRUE(big.status == 0 || big.status == 400 || big.status == 431) << big.status;
        std::string lines;
        for (int i = 0; i < 16384; ++i)
            lines += "X-Line-" + std::to_string(i) + ": 0123456789012345678901234567890123456\r\n";
        const served::Answer many =
            served::ask(s.port, "GET / HTTP/1.1\r\n" + host + lines + "\r\n", 10);
        EXPECT_TRUE(many.status == 0 || many.status == 400 || many.status == 431) << many.status;
    }
    EXPECT_LT(served::resident_kib(s.pid) - rss_before, 4 * 1024);
    EXPECT_EQ(served::get(s.port, "/").status, 200);

    const e2e::Ran ran = s.stop();
    EXPECT_EQ(ran.status, 1) << ran.err; // the example misses bytes: as the one-shot says
    EXPECT_EQ(served::folder(dir), before);
}

// Hundreds of connections that send nothing, held open: the next client still gets the page
// and its updates, and the server's threads stay bounded.
TEST(Serve, IdleConnectionsHeldOpenDoNotShutOutTheNextClient) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    const auto before = served::folder(dir);
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    std::vector<int> idle;
    for (int k = 0; k < 500; ++k) {
        const int fd = served::connect_to(s.port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 500u);
    // The page at once: an idle connection makes room for it (without that, it would wait
    // for the first idle one to time out, 5 s).
    const auto start = served::Clock::now();
    EXPECT_EQ(served::get(s.port, "/").status, 200);
    EXPECT_LT(std::chrono::duration<double>(served::Clock::now() - start).count(), 2.0);
    for (const char* path : {"/app.js", "/style.css", "/state.json"})
        EXPECT_EQ(served::get(s.port, path).status, 200) << path;
    const int fd = served::connect_to(s.port);
    ASSERT_GE(fd, 0);
    served::send_all(fd, "GET /events HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) +
                             "\r\n\r\n");
    const std::string events = served::receive(fd, 10, [](const std::string& got) {
        return got.find("event: state") != std::string::npos;
    });
    ::close(fd);
    EXPECT_NE(events.find("event: state"), std::string::npos);
    EXPECT_LT(std::chrono::duration<double>(served::Clock::now() - start).count(), 10.0);
    // The threads the server runs stay bounded whatever the number of connections.
    const std::string status = e2e::read_file("/proc/" + std::to_string(s.pid) + "/status");
    const size_t at = status.find("Threads:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(std::atoi(status.c_str() + at + 8), 80);
    for (const int f : idle)
        ::close(f);
    s.stop();
    EXPECT_EQ(served::folder(dir), before);
}

// During a pass, a client that opens the updates and reads nothing for a minute: the looks keep
// their interval for another client, the server's memory stays flat, and the stalled
// connection is let go. The folder ends as framesim alone leaves it.
TEST(Serve, AClientThatReadsNothingHoldsNothingUp) {
    e2e::Workdir w;
    const std::string dir = w.path() + "/run", reference = w.path() + "/reference";
    const std::string sim = " --image-size 300000 --pages-per-file 8 --loss 0.03 --seed 5";
    ASSERT_EQ(e2e::sh(w.path(), e2e::kFramesim + " --out reference" + sim + " >/dev/null").status,
              0);
    std::thread pass([&] {
        e2e::sh(w.path(), e2e::kFramesim + " --out run --live 35" + sim + " >/dev/null", 300);
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/file_info.txt"); }));
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
    const int stalled = served::connect_to(s.port, 2048);
    ASSERT_GE(stalled, 0);
    served::send_all(stalled, request);
    const int healthy = served::connect_to(s.port);
    ASSERT_GE(healthy, 0);
    served::send_all(healthy, request);

    // A minute in which the stalled client reads nothing; the healthy one notes when each
    // update arrives, and the server's memory is sampled.
    std::vector<double> arrivals;
    std::vector<long> memory;
    const auto start = served::Clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(served::Clock::now() - start).count();
    };
    std::string seen;
    size_t counted = 0;
    while (seconds() < 60) {
        seen += served::receive(healthy, 0.2);
        for (size_t at; (at = seen.find("event: state", counted)) != std::string::npos;) {
            arrivals.push_back(seconds());
            counted = at + 1;
        }
        if (memory.size() < static_cast<size_t>(seconds()))
            memory.push_back(served::resident_kib(s.pid));
    }
    pass.join();
    ASSERT_GT(arrivals.size(), 100u) << "the pass did not keep the updates coming";
    double gap = 0;
    for (size_t k = 1; k < arrivals.size(); ++k) {
        if (arrivals[k] < 55) // while framesim still sends
            gap = std::max(gap, arrivals[k] - arrivals[k - 1]);
    }
    EXPECT_LT(gap, 2.5) << "the looks were held up";
    ASSERT_GT(memory.size(), 20u);
    const long settled = *std::min_element(memory.begin() + 10, memory.end());
    const long most = *std::max_element(memory.begin() + 10, memory.end());
    // A sanitizer holds freed memory back in quarantine, so resident memory tells nothing there.
    if (!e2e::kUnderSanitizer) {
        EXPECT_LT(most - settled, 8 * 1024) << "memory grew while a client read nothing";
    }
    // The stalled connection was let go: what is left in its buffers ends in a close.
    const std::string drained = served::receive(stalled, 30);
    EXPECT_LT(drained.size(), 16u * 1024 * 1024);
    char byte;
    const ssize_t end = ::recv(stalled, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(end == 0 || (end < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        << "the stalled connection is still open";
    ::close(stalled);
    ::close(healthy);
    s.stop();
    EXPECT_EQ(served::folder(dir), served::folder(reference));
}

TEST(Serve, AddressErrorsAreUsageErrorsAndABusyPortIsSaid) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    const e2e::Ran bad = e2e::sh(dir, e2e::kImgcover + " --serve 99999 .", 30);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("imgcover: --serve: the port must be a number from 0 to 65535"),
              std::string::npos)
        << bad.err;
    EXPECT_TRUE(bad.out.empty());
    const e2e::Ran json = e2e::sh(dir, e2e::kImgcover + " --serve 0 --json - .", 30);
    EXPECT_EQ(json.status, 2);
    served::Server s(w.path(), "--serve 0", dir);
    ASSERT_GT(s.port, 0);
    const e2e::Ran busy =
        e2e::sh(dir, e2e::kImgcover + " --serve " + std::to_string(s.port) + " .", 30);
    EXPECT_EQ(busy.status, 2);
    EXPECT_NE(busy.err.find("imgcover: --serve: cannot listen on 127.0.0.1 port " +
                            std::to_string(s.port)),
              std::string::npos)
        << busy.err;
    EXPECT_TRUE(busy.out.empty());
}

// Byte ranges are answered within the body, on every route: a range reaching past the end is
// cut to it, one starting past it is 416, several come as parts, and a request asking for more
// than four is answered whole. (The pictures were once sent from past their end: under
// AddressSanitizer, the first case below read outside the picture's buffer.)
TEST(Serve, RangesAreAnsweredWithinTheBody) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    // The pictures are drawn while a page is open.
    const int page = served::connect_to(s.port);
    ASSERT_GE(page, 0);
    served::send_all(page, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string map, plan;
    ASSERT_TRUE(eventually([&] {
        const served::Answer m = served::get(s.port, "/map.png");
        const served::Answer p = served::get(s.port, "/plan.txt");
        map = m.body;
        plan = p.body;
        return m.status == 200 && p.status == 200;
    })) << "no map drawn";
    ASSERT_GT(map.size(), 100u);
    const auto ranged = [&](const std::string& path, const std::string& range) {
        return served::ask(s.port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " +
                                       range + "\r\nConnection: close\r\n\r\n");
    };
    const auto n = [](size_t v) { return std::to_string(v); };
    for (const auto& route :
         {std::pair<std::string, std::string>{"/map.png", map}, {"/plan.txt", plan}}) {
        // Named, not bound: clang lets no lambda capture a structured binding.
        const std::string& path = route.first;
        const std::string& body = route.second;
        const size_t size = body.size();
        const struct {
            std::string range;
            int status;
            size_t first, last; // the bytes answered, for 206
        } cases[] = {
            {"bytes=0-30000000", 206, 0, size - 1},
            {"bytes=" + n(size - 10) + "-" + n(size + 99), 206, size - 10, size - 1},
            {"bytes=10-", 206, 10, size - 1},
            {"bytes=0-0", 206, 0, 0},
            {"bytes=-7", 206, size - 7, size - 1},
            {"bytes=-" + n(size + 1000), 206, 0, size - 1},
            {"bytes=" + n(size) + "-" + n(size + 99), 416, 0, 0},
            {"bytes=20000000-20000099", 416, 0, 0},
            {"bytes=" + n(size) + "-", 416, 0, 0},
        };
        for (const auto& c : cases) {
            const served::Answer a = ranged(path, c.range);
            ASSERT_EQ(a.status, c.status) << path << " " << c.range;
            if (c.status == 206) {
                EXPECT_TRUE(a.body == body.substr(c.first, c.last - c.first + 1))
                    << path << " " << c.range << ": " << a.body.size() << " bytes";
                EXPECT_EQ(a.header("content-range"),
                          "bytes " + n(c.first) + "-" + n(c.last) + "/" + n(size))
                    << path << " " << c.range;
                EXPECT_EQ(a.header("content-length"), n(c.last - c.first + 1));
            } else {
                EXPECT_EQ(a.header("content-range"), "bytes */" + n(size)) << path << c.range;
                EXPECT_EQ(a.body.find(body.substr(0, 8)), std::string::npos);
            }
        }
        // Two ranges, one cut at the end: two parts, each exactly its bytes.
        const served::Answer parts = ranged(path, "bytes=0-3," + n(size - 5) + "-" + n(size + 50));
        ASSERT_EQ(parts.status, 206) << path;
        const std::string type = parts.header("content-type");
        ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
        const std::string boundary = type.substr(type.find('=') + 1);
        const std::string part_type =
            path == "/map.png" ? "image/png" : "text/plain; charset=utf-8";
        const auto part = [&](size_t first, size_t last) {
            return "--" + boundary + "\r\nContent-Type: " + part_type +
                   "\r\nContent-Range: bytes " + n(first) + "-" + n(last) + "/" + n(size) +
                   "\r\n\r\n" + body.substr(first, last - first + 1) + "\r\n";
        };
        EXPECT_TRUE(parts.body ==
                    part(0, 3) + part(size - 5, size - 1) + "--" + boundary + "--\r\n")
            << path << ": " << parts.body.size() << " bytes";
    }
    // Four ranges are answered; more, and the body comes whole, once, whatever the count.
    const served::Answer four = ranged("/map.png", "bytes=0-0,1-1,2-2,3-3");
    EXPECT_EQ(four.status, 206);
    EXPECT_NE(four.header("content-type").find("multipart/byteranges"), std::string::npos);
    for (const int count : {5, 2600}) {
        std::string many = "bytes=0-";
        for (int k = 1; k < count; ++k)
            many += ",0-";
        for (const char* path : {"/map.png", "/state.json", "/report.txt", "/app.js"}) {
            const served::Answer a = ranged(path, many);
            EXPECT_EQ(a.status, 200) << path << " " << count;
            EXPECT_EQ(a.header("content-range"), "") << path;
            EXPECT_EQ(a.body.find("multipart"), std::string::npos) << path;
            if (std::string(path) == "/map.png") {
                EXPECT_TRUE(a.body == map) << a.body.size() << " bytes";
            }
            if (std::string(path) == "/state.json") {
                EXPECT_TRUE(nlohmann::json::accept(a.body)) << a.body.substr(0, 200);
            }
        }
    }
    ::close(page);
}

// One Host header only, in either order; a request line that is not one ends its connection
// with one answer, rather than one for each line that follows it.
TEST(Serve, OneHostHeaderAndABadRequestLineEndsTheConnection) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    const std::string good = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    const std::string evil = "Host: attacker.example\r\n";
    EXPECT_EQ(served::get(s.port, "/state.json").status, 200);
    for (const std::string& hosts : {good + evil, evil + good, good + good}) {
        const served::Answer a =
            served::ask(s.port, "GET /state.json HTTP/1.1\r\n" + hosts + "\r\n", 10);
        EXPECT_EQ(a.status, 400) << hosts;
        EXPECT_EQ(a.body.find("{\"v\":"), std::string::npos) << hosts;
    }
    // A GET with a body: the body is never read as a request of its own.
    for (const std::string& body :
         {"Content-Length: 45\r\n\r\nGET /state.json HTTP/1.1\r\n" + good + "\r\n",
          "Transfer-Encoding: chunked\r\n\r\n2d\r\nGET /state.json HTTP/1.1\r\n" + good +
              "\r\n\r\n0\r\n\r\n"}) {
        const int fd = served::connect_to(s.port);
        ASSERT_GE(fd, 0);
        served::send_all(fd, "GET /plan.txt HTTP/1.1\r\n" + good + body);
        const std::string got = served::receive(fd, 15);
        ::close(fd);
        EXPECT_EQ(served::parse_answer(got).status, 200) << body;
        EXPECT_EQ(got.find("{\"v\":"), std::string::npos) << body << ":\n" << got;
    }
    for (const std::string& line : {std::string("GARBAGE"), std::string("GET /"),
                                    std::string("GET / HTTP/1.1 extra"), std::string("\x01\x02")}) {
        const int fd = served::connect_to(s.port);
        ASSERT_GE(fd, 0);
        served::send_all(fd, line + "\r\n" + good + "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\n\r\n");
        // Everything the server sends until it closes the connection.
        const std::string got = served::receive(fd, 15);
        char byte;
        const ssize_t end = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        ::close(fd);
        EXPECT_EQ(served::parse_answer(got).status, 400) << line;
        size_t answers = 0;
        for (size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
            ++answers;
        EXPECT_EQ(answers, 1u) << line << ":\n" << got;
        EXPECT_TRUE(end == 0 || (end < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            << line << ": the connection is still open";
    }
}

// Pages closed after their first update free their slots for the updates at once, not at the
// failed write of a beat 15 to 30 s on: 40 pages opened and closed one after the other each get
// their updates, and so does the next one.
TEST(Serve, ClosedPagesFreeTheirUpdatesAtOnce) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    served::Server s(w.path(), "--serve 0 --interval 0.2", dir);
    ASSERT_GT(s.port, 0);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
    const auto first_state = [](const std::string& got) {
        const size_t at = got.find("event: state");
        return at != std::string::npos && got.find("\n\n", at) != std::string::npos;
    };
    // A page opened: the status of its answer once it holds its first update or a whole
    // refusal; the page is closed after reading it, or at once when `read` is false.
    const auto open_page = [&](bool read) {
        const int fd = served::connect_to(s.port);
        if (fd < 0)
            return 0;
        served::send_all(fd, request);
        int status = -1;
        if (read) {
            const std::string got = served::receive(fd, 5, [&](const std::string& g) {
                const served::Answer a = served::parse_answer(g);
                return a.status != 0 &&
                       (a.status == 200 ? first_state(g) : served::whole_answer(g));
            });
            const served::Answer a = served::parse_answer(got);
            status = a.status == 200 && !first_state(got) ? 0 : a.status;
        }
        ::close(fd);
        return status;
    };
    ASSERT_TRUE(eventually([&] { return open_page(true) == 200; })) << "no first update";
    const auto start = served::Clock::now();
    std::vector<int> statuses;
    for (int k = 0; k < 40; ++k)
        statuses.push_back(open_page(true));
    for (int k = 0; k < 10; ++k)
        open_page(false);
    EXPECT_EQ(statuses, std::vector<int>(40, 200))
        << "pages closed a moment ago still held their slots";
    EXPECT_TRUE(eventually([&] { return open_page(true) == 200; }, 10));
    EXPECT_LT(std::chrono::duration<double>(served::Clock::now() - start).count(), 5.0);
}

namespace {

// A photo of 40 x 24 pixels in three rows of 8, drawn by hand: the rows `ok` says decoded, in
// colours that `tag` sets apart; the others in the not-received colour.
std::shared_ptr<const imgcover::Photo> hand_photo(const std::vector<uint8_t>& ok, uint8_t tag) {
    auto p = std::make_shared<imgcover::Photo>();
    p->format = imgcover::PhotoFormat::ppm;
    p->width = 40;
    p->height = 24;
    p->row_height = 8;
    p->rows = 3;
    p->row_ok = ok;
    p->rows_decodable = std::count(ok.begin(), ok.end(), uint8_t{1});
    for (int64_t y = 0; y < p->height; ++y) {
        for (int64_t x = 0; x < p->width; ++x) {
            const uint8_t px[3] = {static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 10), tag};
            const uint8_t* c = ok[static_cast<size_t>(y / 8)] ? px : imgcover::kNotReceivedRgb;
            p->rgb.insert(p->rgb.end(), c, c + 3);
        }
    }
    return p;
}

} // namespace

// The page's photo is the one the watch decoded, drawn again only when the rows that decode
// change: a new decode with the same rows (or a look without a photo) leaves the drawing as it
// was, one with more rows is drawn, and one that no longer decodes leaves the page without a
// photo, saying why, until one decodes again.
TEST(ServePhoto, DrawnAgainOnlyWhenTheRowsThatDecodeChange) {
    e2e::Workdir w;
    const std::string dir = example_run(w);
    imgcover::Analysis a;
    a.dir = dir;
    std::string error;
    ASSERT_TRUE(imgcover::analyse(a, error)) << error;
    imgcover::ServeSettings settings;
    const std::unique_ptr<imgcover::ServeView> view = imgcover::make_serve_view(settings, error);
    ASSERT_TRUE(view) << error;
    EXPECT_TRUE(view->draws_photo());
    const int port = std::atoi(view->url().c_str() + view->url().rfind(':') + 1);
    imgcover::Look look = imgcover::one_look(a, {dir, 0, "retry"});
    // Before a page is open (nothing is drawn then), a decode, then another with the same rows
    // once the first is gone: the page opened later is drawn the one still there.
    const auto first = hand_photo({1, 0, 0}, 1);
    for (auto photo : {hand_photo({1, 0, 0}, 9), first}) {
        look.photo_pixels = photo;
        look.photo = std::move(photo);
        view->show(a, look, imgcover::make_header(a, look, {}), true);
    }
    // The pictures are drawn while a page is open.
    const int page = served::connect_to(port);
    ASSERT_GE(page, 0);
    served::send_all(page, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(served::receive(page, 20,
                              [](const std::string& got) {
                                  return got.find("event: state") != std::string::npos;
                              })
                  .find("event: state"),
              std::string::npos);

    nlohmann::json state;
    // Shows a look with `photo` and waits for the drawing it brings (the map is drawn again at
    // every look that brought news); the page's state after it.
    const auto show = [&](std::shared_ptr<const imgcover::Photo> photo) {
        const uint64_t map = state.is_object() ? state["pictures"].value("map", uint64_t{0}) : 0;
        look.photo_pixels = photo;
        look.photo = std::move(photo);
        view->show(a, look, imgcover::make_header(a, look, {}), true);
        return eventually([&] {
            const served::Answer got = served::get(port, "/state.json");
            state = nlohmann::json::parse(got.body, nullptr, false);
            return state.is_object() && state["pictures"].value("map", uint64_t{0}) > map;
        });
    };
    const auto drawn = [&] { return state["pictures"]["photo"].get<uint64_t>(); };
    const auto served_photo = [&] { return served::get(port, "/photo.png"); };
    const auto drawing_of = [](const imgcover::Photo& p) {
        int64_t factor = 0;
        return imgcover::scaled_photo_png(p, imgcover::kPagePhotoSide, imgcover::kPagePhotoSide,
                                          factor);
    };

    ASSERT_TRUE(show(first)) << state.dump();
    const uint64_t v1 = drawn();
    EXPECT_GT(v1, 0u);
    const served::Answer one = served_photo();
    ASSERT_EQ(one.status, 200);
    EXPECT_TRUE(one.body == drawing_of(*first));
    const png_check::Png png = png_check::read(one.body);
    ASSERT_TRUE(png.ok()) << png.error;
    EXPECT_EQ(png.width, 40);
    EXPECT_EQ(state["photo"]["rows_decodable"], 1);
    EXPECT_EQ(state["photo"]["line"], imgcover::photo_line(*first));

    // The same rows decoded anew (other pixels, which a drawing would show), then a look
    // without a photo: the drawing stays.
    ASSERT_TRUE(show(hand_photo({1, 0, 0}, 2))) << state.dump();
    EXPECT_EQ(drawn(), v1);
    EXPECT_TRUE(served_photo().body == one.body);
    ASSERT_TRUE(show(nullptr)) << state.dump();
    EXPECT_EQ(drawn(), v1);
    EXPECT_EQ(state["photo"]["line"], imgcover::photo_line(*first));

    // More rows: drawn again.
    const auto more = hand_photo({1, 0, 1}, 3);
    ASSERT_TRUE(show(more)) << state.dump();
    EXPECT_GT(drawn(), v1);
    EXPECT_TRUE(served_photo().body == drawing_of(*more));
    EXPECT_EQ(state["photo"]["rows_decodable"], 2);

    // No picture file any more: no photo, and the line says why.
    ASSERT_TRUE(show(std::make_shared<const imgcover::Photo>())) << state.dump();
    EXPECT_EQ(drawn(), 0u);
    EXPECT_EQ(served_photo().status, 404);
    EXPECT_EQ(state["photo"]["decoded"], false);
    EXPECT_EQ(state["photo"]["line"], imgcover::photo_line(imgcover::Photo{}));
    // It decodes again, with the rows drawn before: drawn.
    const auto again = hand_photo({1, 0, 1}, 4);
    ASSERT_TRUE(show(again)) << state.dump();
    EXPECT_GT(drawn(), 0u);
    EXPECT_TRUE(served_photo().body == drawing_of(*again));

    // The last look brings more rows: the page is sent their drawing before it is told that
    // the watch has ended.
    const uint64_t before_end = drawn();
    const auto last = hand_photo({1, 1, 1}, 5);
    look.photo = look.photo_pixels = last;
    view->finish(a, look, "the report\n");
    const std::string stream = served::receive(page, 20);
    ::close(page);
    uint64_t photo_at_end = 0;
    bool ended = false, drawn_before_end = false;
    std::string report; // the last report sent: the console's, with the last photo's line
    for (size_t at = 0; (at = stream.find("\ndata: ", at)) != std::string::npos;) {
        at += 7;
        const nlohmann::json d =
            nlohmann::json::parse(stream.substr(at, stream.find('\n', at) - at), nullptr, false);
        ASSERT_TRUE(d.is_object());
        if (d.contains("pictures") && !ended) {
            photo_at_end = d["pictures"]["photo"];
            drawn_before_end = photo_at_end > before_end;
        }
        ended = ended || (d.contains("header") && d["header"].value("ended", false));
        if (d.contains("report"))
            report = d["report"];
    }
    EXPECT_NE(report.find(imgcover::photo_line(*last)), std::string::npos) << report;
    EXPECT_TRUE(ended) << stream;
    EXPECT_TRUE(drawn_before_end) << stream;
}
