#include "watch.hpp"

#include "checksum.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>

#include "photo.hpp"

namespace imgcover {

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_flag = 0;

// The first signal asks the watch to end; a second one, while it ends, ends the process.
extern "C" void on_stop_signal(int) {
    if (stop_flag != 0)
        std::_Exit(130);
    stop_flag = 1;
}

// Sound frames a second over the last ten seconds.
class Rate {
  public:
    void add(Clock::time_point t, int64_t frames) {
        samples_.emplace_back(t, frames);
        while (samples_.size() > 2 && t - samples_[1].first >= std::chrono::seconds(10))
            samples_.pop_front();
    }
    double per_second() const {
        if (samples_.size() < 2)
            return 0;
        const double dt =
            std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
        return dt > 0 ? static_cast<double>(samples_.back().second - samples_.front().second) / dt
                      : 0;
    }

  private:
    std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

} // namespace

bool stop_requested() {
    return stop_flag != 0;
}

void catch_stop_signals() {
#ifdef _WIN32
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    // No SA_RESTART: a wait in progress returns at once.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif
}

bool watch(Analysis& a, Look& seen, const WatchOptions& o, View& view,
           const std::function<void(const Analysis&, const Look&)>& changed, std::string& error) {
    stop_flag = 0;
    const auto start = Clock::now();
    bool analysed = o.analysed;
    Rate rate;
    ActivityTracker activity(o.pass_ends);
    const LookSettings settings{a.dir, o.join, o.prefix, o.max_pages};
    Figures f;
    bool quit = false;
    // The photo is decoded at the first look, then at most every kPhotoEvery while looks find
    // something new: a large picture costs about an analysis to decode. Its pixels are kept only
    // for a view or an output that draws it (the served page, --photo), and only the latest
    // decode's.
    const bool keep_pixels = view.draws_photo() || o.photo_pixels;
    Clock::time_point photo_at{};
    bool photo_owed = true;
    std::shared_ptr<const Photo> photo, pixels;
    for (bool first = true; !quit && !stop_requested(); first = false) {
        bool fresh = false;
        std::string problem;
        if (!analysed) {
            analysed = analyse(a, problem);
            fresh = analysed;
        } else if (!look(a, fresh, problem)) {
            fresh = false; // keep the last state; say why the look failed
        }
        fresh = fresh || (first && analysed); // the first look is news, however it was made
        const auto now = Clock::now();
        f.watched = std::chrono::duration<double>(now - start).count();
        f.frames = analysed ? total_frames(a) : 0;
        rate.add(now, f.frames);
        f.rate = rate.per_second();
        const bool problem_changed = problem != f.problem;
        f.problem = problem;
        // A look whose pass began or ended, or whose pending bytes came or went, is news too:
        // what is missing is then told otherwise.
        bool moved = false;
        if (analysed) {
            const Pass pass = seen.activity.pass;
            const int64_t pending = seen.pending_bytes;
            if (fresh)
                check_checksum(a); // the image as it stands against the checksum given, if any
            // The photo first: the look plans with it, so that the plan's order and the
            // outputs written from this look are of the newest decode.
            photo_owed = photo_owed || fresh;
            if (photo_owed && (photo_at == Clock::time_point{} || now - photo_at >= kPhotoEvery)) {
                // The last pixels go before the next are made: one picture at a time.
                pixels.reset();
                seen.photo_pixels.reset();
                Photo decoded = photo_of(a);
                if (keep_pixels) {
                    std::vector<uint8_t> rgb;
                    rgb.swap(decoded.rgb); // the figures are copied without them
                    photo = std::make_shared<const Photo>(decoded);
                    decoded.rgb.swap(rgb);
                    pixels = std::make_shared<const Photo>(std::move(decoded));
                } else {
                    photo = std::make_shared<const Photo>(without_pixels(std::move(decoded)));
                }
                f.photo = photo_share(*photo);
                photo_at = now;
                photo_owed = false;
                moved = true; // the report, the line and the plan show the new photo
            }
            seen.photo = photo;
            seen.photo_pixels = pixels;
            make_look(a, settings, activity.update(a, f.watched), fresh, seen);
            moved = moved || seen.activity.pass != pass || seen.pending_bytes != pending;
            if (fresh || moved)
                changed(a, seen);
        }
        if (!problem.empty())
            error = problem;
        const Header header = make_header(a, seen, f);
        view.show(a, seen, header, fresh || moved || problem_changed);
        if (analysed && o.until_complete && a.complete())
            break;
        for (Command c = view.wait(o.interval); !stop_requested(); c = view.wait(o.interval)) {
            quit = c == Command::quit;
            if (c != Command::redraw)
                break;
            view.show(a, seen, header, false);
        }
    }
    return analysed;
}

BackgroundOutputs::BackgroundOutputs(std::function<void(const Analysis&, const Look&)> write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

BackgroundOutputs::~BackgroundOutputs() {
    finish();
}

void BackgroundOutputs::offer(const Analysis& a, const Look& look) {
    std::optional<std::pair<Analysis, Look>> copy;
    try {
        copy.emplace(a, look);
    } catch (...) {
        return; // no memory for a copy: the outputs wait for the next look
    }
    const std::lock_guard<std::mutex> lock(m_);
    pending_ = std::move(copy);
    cv_.notify_one();
}

void BackgroundOutputs::finish() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        pending_.reset();
    }
    cv_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundOutputs::run() {
    for (;;) {
        std::optional<std::pair<Analysis, Look>> next;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return done_ || pending_.has_value(); });
            if (done_)
                return;
            next = std::move(pending_);
            pending_.reset();
        }
        try {
            write_(next->first, next->second);
        } catch (...) {
            // A failed writing leaves the files as they were; the next state tries again.
        }
    }
}

} // namespace imgcover
