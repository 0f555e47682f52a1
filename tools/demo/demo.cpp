// imgdemo: the showcase, and a transcript to replay. Draws a test card, sends it with framesim
// with a few percent loss, rebuilds it with imgrebuild from one pass and from two merged, then
// runs the operator's loop: imgcover plans what to ask for again, framesim resends just that,
// the next run description takes the place of the old one, until imgcover says complete. Last,
// a reception with corrupted frames, settled the same way; then the test card as a JPEG (made
// with libjpeg-turbo, a restart marker every row of blocks), whose photo imgcover draws after
// the first pass and after each resend. Every program is run as the command
// it prints, in the folder it prints before the prompt, so that a person can run the same
// commands by hand; between them it gives a short account of what came back where.
//
// usage: imgdemo IMGREBUILD IMGCOVER OUTDIR   (framesim is taken from IMGCOVER's folder)
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "analysis.hpp"

#ifdef IMGDEMO_HAVE_JPEG
#include <jpeglib.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const std::string kHeader = "P6\n320 240\n255\n";

// A test card: colour bars, a grey ramp, a grid, and a circle across them.
std::vector<uint8_t> test_card() {
    std::vector<uint8_t> img(kHeader.begin(), kHeader.end());
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t rgb[3];
            if (y < 100) {
                const uint8_t* b = bars[x * 8 / kWidth];
                rgb[0] = b[0], rgb[1] = b[1], rgb[2] = b[2];
            } else if (y < 140) {
                rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
            } else {
                const bool line = x % 20 == 0 || y % 20 == 0;
                rgb[0] = line ? 230 : 40, rgb[1] = line ? 230 : 60, rgb[2] = line ? 230 : 90;
            }
            const int dx = x - kWidth / 2, dy = y - kHeight / 2;
            const int r2 = dx * dx + dy * dy;
            if (r2 >= 90 * 90 && r2 < 94 * 94)
                rgb[0] = 255, rgb[1] = 128, rgb[2] = 0;
            img.insert(img.end(), rgb, rgb + 3);
        }
    }
    return img;
}

// The JPEG test card's quality.
constexpr int kJpegQuality = 85;

#ifdef IMGDEMO_HAVE_JPEG

// Everything libjpeg's callbacks touch: plain data, so that a longjmp out of the library skips
// no destructor.
struct JpegJob {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    jmp_buf jump;
    const uint8_t* rgb = nullptr; // kWidth x kHeight RGB pixels
    unsigned char* out = nullptr; // the file, allocated by the library (free it)
    unsigned long out_size = 0;
};

void jpeg_failed(j_common_ptr c) {
    std::longjmp(static_cast<JpegJob*>(c->client_data)->jump, 1);
}

// Compresses job->rgb into job->out: 4:2:0, a restart marker after every row of blocks; false
// when the library failed. No object with a destructor lives here.
bool run_jpeg(JpegJob* job) {
    job->c.err = jpeg_std_error(&job->err);
    job->err.error_exit = jpeg_failed;
    job->c.client_data = job;
    if (setjmp(job->jump)) {
        jpeg_destroy_compress(&job->c);
        return false;
    }
    jpeg_create_compress(&job->c);
    jpeg_mem_dest(&job->c, &job->out, &job->out_size);
    job->c.image_width = kWidth;
    job->c.image_height = kHeight;
    job->c.input_components = 3;
    job->c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&job->c);
    jpeg_set_quality(&job->c, kJpegQuality, TRUE);
    job->c.restart_in_rows = 1;
    jpeg_start_compress(&job->c, TRUE);
    while (job->c.next_scanline < job->c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(job->rgb + size_t{job->c.next_scanline} * kWidth * 3);
        jpeg_write_scanlines(&job->c, &row, 1);
    }
    jpeg_finish_compress(&job->c);
    jpeg_destroy_compress(&job->c);
    return true;
}

#endif

// The test card (a PPM) as a JPEG file made by libjpeg-turbo, its magenta bar purple (magenta
// is the colour of what the photo did not receive); empty when this build has no JPEG encoder
// or it failed.
std::string jpeg_card(const std::string& ppm) {
#ifdef IMGDEMO_HAVE_JPEG
    std::vector<uint8_t> rgb(ppm.begin() + static_cast<std::ptrdiff_t>(kHeader.size()), ppm.end());
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (rgb[i] == 255 && rgb[i + 1] == 0 && rgb[i + 2] == 255)
            rgb[i] = 128, rgb[i + 1] = 64, rgb[i + 2] = 192;
    }
    JpegJob job;
    job.rgb = rgb.data();
    const bool ok = run_jpeg(&job);
    std::string file;
    if (ok && job.out != nullptr)
        file.assign(reinterpret_cast<const char*>(job.out), job.out_size);
    std::free(job.out);
    return file;
#else
    (void)ppm;
    return {};
#endif
}

// A path as the person who ran the demo would type it: relative to where they stand.
std::string shown(const fs::path& p) {
    std::error_code ec;
    const fs::path r = fs::relative(p, fs::current_path(), ec);
    return ec || r.empty() ? p.string() : r.string();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a whole file; false when it cannot.
bool write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

// The words of a command that picture options take: the test card's pixels.
const std::string kPictures = "--pixel rgb24 --width " + std::to_string(kWidth) + " --offset " +
                              std::to_string(kHeader.size());

// Runs `command` in `dir` as the shell runs it, after printing it as "DIR$ COMMAND"; its
// standard output and error go to `out`. Returns its exit status (-1: it could not be run).
int run(const fs::path& dir, const std::string& command, std::string& out) {
    std::printf("%s$ %s\n", shown(dir).c_str(), command.c_str());
    std::fflush(stdout);
    const std::string line = "cd '" + dir.string() + "' && " + command + " 2>&1";
    out.clear();
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int raw = pclose(p);
    return raw == -1 || !WIFEXITED(raw) ? -1 : WEXITSTATUS(raw);
}

// Runs `command` in `dir` and prints what it said, indented; false when it did not end with
// exit status 0 (or `also`).
bool run_shown(const fs::path& dir, const std::string& command, int also = 0) {
    std::string out;
    const int status = run(dir, command, out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        std::printf("  %s\n", line.c_str());
    if (status != 0 && status != also)
        std::printf("  (exit status %d)\n", status);
    return status == 0 || status == also;
}

// The rebuild in `dir`, as an operator runs it; false when it fails.
bool rebuild(const fs::path& dir) {
    return run_shown(dir, "imgrebuild </dev/null >imgrebuild.log");
}

// A short account of the rebuild in `dir`: the missing slots its log lists after the last pass
// over each range (a report that the next pass's merge takes over is not the last), and the
// bytes no capture covered and the picture's rows they lie in, as imgcover's analysis finds
// them with the rebuild's own rules.
void account(const fs::path& dir) {
    imgcover::Analysis a;
    a.dir = dir.string();
    std::string error;
    if (!imgcover::analyse(a, error)) {
        std::printf("  %s\n", error.c_str());
        return;
    }
    size_t lacked = 0;
    for (size_t i = 0; i < a.captures.size(); ++i) {
        if (a.captures[i].reported >= 0 && a.captures[i].report_final)
            lacked += imgcover::reported_slots(a, i).size();
    }
    const int64_t missing = a.head.imagesize - a.covered_bytes;
    std::printf("  the log lists %zu missing slot%s after the last pass", lacked,
                lacked == 1 ? "" : "s");
    if (missing == 0) {
        std::printf("; every byte of the image was received\n");
        return;
    }
    const int64_t pixels = static_cast<int64_t>(kHeader.size());
    const auto row = [&](int64_t o) { return o < pixels ? 0 : (o - pixels) / (kWidth * 3); };
    std::printf(": %lld bytes in %zu spans, in picture rows %lld to %lld\n",
                static_cast<long long>(missing), a.missing.size(),
                static_cast<long long>(row(a.missing.front().first)),
                static_cast<long long>(row(a.missing.back().last)));
}

// The image a rebuild in `dir` made, cut to the test card's size, written as NAME in `out`;
// whether it equals the card.
bool keep_picture(const fs::path& dir, const fs::path& out, const char* name,
                  const std::string& card, const char* note) {
    const std::string image = read_file(dir / "output.bin").substr(0, card.size());
    if (!write_file(out / name, image))
        std::printf("  cannot write %s\n", shown(out / name).c_str());
    std::printf("  picture: %s%s\n", shown(out / name).c_str(), note);
    return image == card;
}

// The report lines of imgcover's output in `out` that tell the outcome and the plan: the
// short account of a look; with `photo`, also the photo's line (and the line it wraps onto),
// the plan's requests and what they unblock of it.
void show_outcome(const std::string& out, bool photo = false) {
    std::istringstream lines(out);
    bool in_photo = false;
    for (std::string line; std::getline(lines, line);) {
        if (in_photo && line.rfind("  ", 0) == 0) {
            std::printf("  %s\n", line.c_str());
            continue;
        }
        in_photo = photo && line.rfind("photo: ", 0) == 0;
        if (in_photo ||
            (photo && (line.rfind("  request ", 0) == 0 || line.rfind("  pages ", 0) == 0))) {
            std::printf("  %s\n", line.c_str());
            continue;
        }
        for (const char* start : {"image: ", "contested: ", "unsettled: ", "copies: ", "missing: ",
                                  "complete", "not complete", "plan: ", "  (cut by"}) {
            if (line.rfind(start, 0) == 0) {
                std::printf("  %s\n", line.c_str());
                break;
            }
        }
    }
}

// What the operator's loop sends and shows.
struct LoopSettings {
    std::string image = "testcard.ppm"; // the file framesim sends again, in the demo's folder
    std::string photo;                  // with a name, each look writes ../NAME-N.png (N: resends)
};

// The operator's loop in `dir`: imgcover plans (with `first_args` the first time, or every
// time when `every_look`), framesim
// sends the plan from the test card, the next run description takes the place of the old one,
// until imgcover says complete (at most `rounds` resends); then the rebuild. Returns the resends
// it took, or -1.
int operators_loop(const fs::path& dir, const std::string& first_args, int seed, int rounds,
                   bool every_look = false, const LoopSettings& settings = {}) {
    int resends = 0;
    for (;;) {
        std::string out;
        const std::string photo = settings.photo.empty() ? std::string()
                                                         : " --photo ../" + settings.photo + "-" +
                                                               std::to_string(resends) + ".png";
        const int status =
            run(dir,
                "imgcover --prefix auto --plan plan.txt --next-info next.txt" +
                    (resends == 0 || every_look ? first_args : std::string()) + photo,
                out);
        show_outcome(out, !settings.photo.empty());
        if (status == 0)
            break;
        if (status != 1 || resends == rounds)
            return -1;
        if (!run_shown(dir, "framesim --out . --ranges plan.txt --image ../" + settings.image +
                                " --seed " + std::to_string(seed + resends)) ||
            !run_shown(dir, "mv next.txt file_info.txt"))
            return -1;
        ++resends;
    }
    return rebuild(dir) ? resends : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: imgdemo IMGREBUILD IMGCOVER OUTDIR\n");
        return 2;
    }
    // The programs are called by name, as the transcript shows them: their folders go first
    // on the path.
    const fs::path rebuild_dir = fs::absolute(argv[1]).parent_path();
    const fs::path tools_dir = fs::absolute(argv[2]).parent_path();
    const char* path = std::getenv("PATH");
    const std::string search =
        tools_dir.string() + ":" + rebuild_dir.string() + (path ? ":" + std::string(path) : "");
    setenv("PATH", search.c_str(), 1);
    const fs::path out = fs::absolute(argv[3]);
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out, ec);

    const std::vector<uint8_t> bytes = test_card();
    const std::string card(bytes.begin(), bytes.end());
    if (!write_file(out / "testcard.ppm", card)) {
        std::fprintf(stderr, "imgdemo: cannot write %s\n", (out / "testcard.ppm").c_str());
        return 1;
    }
    std::printf("test card: %s, %zu bytes, a %dx%d picture\n", shown(out / "testcard.ppm").c_str(),
                card.size(), kWidth, kHeight);

    std::printf("\n== one pass over the image, 3%% of the frames lost\n");
    bool ok = run_shown(out, "framesim --out first-pass --image testcard.ppm --loss 0.03 --seed 7");
    ok = ok && rebuild(out / "first-pass");
    account(out / "first-pass");
    keep_picture(out / "first-pass", out, "first-pass.ppm", card,
                 " (missing frames show as white streaks)");

    std::printf("\n== a second pass over every range that lost a frame, merged by the rebuild\n");
    ok = run_shown(out, "framesim --out merged --image testcard.ppm --loss 0.03 --passes 2 "
                        "--seed 7") &&
         ok;
    ok = rebuild(out / "merged") && ok;
    account(out / "merged");
    const bool merged = keep_picture(out / "merged", out, "merged.ppm", card, "");
    std::printf("  equals the test card byte for byte: %s\n", merged ? "yes" : "no");

    std::printf("\n== the operator's loop on the first pass: plan, resend, rebuild, until "
                "complete\n");
    ok = run_shown(out, "cp -R first-pass resent") && ok;
    const int rounds = operators_loop(
        out / "resent", " --map ../map-pass1.png --picture ../picture-pass1.png " + kPictures, 101,
        6);
    run_shown(out / "resent", "imgcover --map ../map-final.png --picture ../picture-final.png " +
                                  kPictures + " >/dev/null");
    const bool resent = keep_picture(out / "resent", out, "resent.ppm", card, "");
    std::printf("  maps: %s, %s\n", shown(out / "map-pass1.png").c_str(),
                shown(out / "map-final.png").c_str());
    std::printf("  pictures: %s, %s\n", shown(out / "picture-pass1.png").c_str(),
                shown(out / "picture-final.png").c_str());
    std::printf("  after %d resend round%s, equals the test card byte for byte: %s\n", rounds,
                rounds == 1 ? "" : "s", resent ? "yes" : "no");

    std::printf("\n== a reception with every range twice and 2%% of the frames corrupted\n");
    ok = run_shown(out, "framesim --out corrupted --image testcard.ppm --loss 0.03 --passes 2 "
                        "--repeat all --corrupt 0.02 --seed 11") &&
         ok;
    // A corrupted byte that only one capture gave contests nothing: --confirm asks for a
    // second copy of every byte, those of captures where corruption was seen first.
    const int settled = operators_loop(out / "corrupted", " --confirm", 200, 8, true);
    const bool corrupted = keep_picture(out / "corrupted", out, "corrupted.ppm", card, "");
    std::printf("  after %d resend round%s, equals the test card byte for byte: %s\n", settled,
                settled == 1 ? "" : "s", corrupted ? "yes" : "no");
    std::printf("\n== the test card as a JPEG, a restart marker every row of blocks: its "
                "photo after\n   the first pass and after each resend\n");
    const std::string jpeg = jpeg_card(card);
    bool photo_ok = true;
    if (jpeg.empty()) {
        std::printf("  skipped: this build has no JPEG encoder (libjpeg62-turbo-dev)\n");
    } else if (!write_file(out / "testcard.jpg", jpeg)) {
        std::printf("  cannot write %s\n", shown(out / "testcard.jpg").c_str());
        photo_ok = false;
    } else {
        std::printf("photo card: %s, %zu bytes (libjpeg-turbo, quality %d, 4:2:0)\n",
                    shown(out / "testcard.jpg").c_str(), jpeg.size(), kJpegQuality);
        photo_ok = run_shown(out, "framesim --out photo --image testcard.jpg --loss 0.05 --seed 1");
        LoopSettings photo;
        photo.image = "testcard.jpg";
        photo.photo = "photo";
        const int photo_rounds =
            photo_ok ? operators_loop(out / "photo", "", 300, 6, false, photo) : -1;
        const bool same = keep_picture(out / "photo", out, "photo.jpg", jpeg, "");
        std::printf(
            "  photos: %s (after the first pass) to %s\n", shown(out / "photo-0.png").c_str(),
            shown(out / ("photo-" + std::to_string(std::max(photo_rounds, 0)) + ".png")).c_str());
        std::printf("  after %d resend round%s, equals the JPEG byte for byte: %s\n", photo_rounds,
                    photo_rounds == 1 ? "" : "s", same ? "yes" : "no");
        photo_ok = photo_ok && same && photo_rounds > 0;
    }
    std::printf("\nthe tool's logs: first-pass/imgrebuild.log, merged/imgrebuild.log, "
                "resent/imgrebuild.log,\ncorrupted/imgrebuild.log and photo/imgrebuild.log\n");
    return ok && merged && resent && corrupted && rounds > 0 && settled > 0 && photo_ok ? 0 : 1;
}
