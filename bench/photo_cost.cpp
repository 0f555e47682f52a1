// The photo's cost against the analysis it is decoded from: for the run in DIR, the fastest of
// five one-shot analyses and of five decodes of the photo from it, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "analysis.hpp"
#include "photo.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: photo_cost DIR\n");
        return 2;
    }
    double analysis = 1e9, decode = 1e9;
    imgcover::Photo photo;
    for (int round = 0; round < 5; ++round) {
        imgcover::Analysis a;
        a.dir = argv[1];
        std::string error;
        auto t0 = std::chrono::steady_clock::now();
        if (!imgcover::analyse(a, error)) {
            std::fprintf(stderr, "photo_cost: %s\n", error.c_str());
            return 2;
        }
        analysis = std::min(analysis, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        photo = imgcover::photo_of(a);
        decode = std::min(decode, seconds_since(t0));
    }
    std::printf("%s\none-shot analysis %.3f s, photo %.3f s: %.2f analyses\n",
                imgcover::photo_line(photo).c_str(), analysis, decode, decode / analysis);
    return 0;
}
