// The served view of a watch: the page's state kept under a lock for the HTTP threads, the
// pictures drawn on a thread of their own, and the fixed read-only routes over the bounded
// transport.
#include "serve.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "map.hpp"
#include "photo_png.hpp"
#include "text.hpp"

#ifdef IMGCOVER_HAVE_HTTPLIB
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "page_state.hpp"
#include "plan.hpp"
#endif

namespace imgcover {

#ifndef IMGCOVER_HAVE_HTTPLIB

std::unique_ptr<ServeView> make_serve_view(const ServeSettings&, std::string& error) {
    error = "--serve: this build has no server (it was built without the HTTP library); "
            "use --watch, or run imgcover --serve on a Linux station";
    return nullptr;
}

#else

namespace {

using transport::Clock;
using namespace std::chrono_literals;

// At most this many pages receive pushed updates at once.
constexpr int kMaxStreams = 32;
// A stream with nothing new sends a comment this often, so that a dead client is noticed.
constexpr auto kStreamBeat = 15s;
// How often a waiting stream looks whether its client is still there.
constexpr auto kStreamCheck = 500ms;
// How long finish() waits for the clients to receive the last state.
constexpr auto kFarewell = 2s;
// The picture on the page is scaled to at most this many pixels a side.
constexpr int64_t kPagePictureWide = 1024, kPagePictureHigh = 1536;

// A copy of what the pictures need of an analysis, and the photo when it is to be drawn anew.
struct PictureInput {
    Analysis a;
    Look look;
    std::shared_ptr<const Photo> photo;
    uint64_t version = 0;
};

// The picture of the page: the image shrunk by a whole factor so that it fits
// kPagePictureWide x kPagePictureHigh (`factor`), drawn as the picture is.
bool page_picture_png(const Analysis& a, const Look& look, PictureOptions p, std::string& png,
                      int64_t& factor, std::string& error) {
    int64_t wide = 0, rows = 0;
    png.clear();
    if (!picture_layout(a, p, wide, rows, error))
        return false;
    factor = std::max<int64_t>({1, (wide + kPagePictureWide - 1) / kPagePictureWide,
                                (rows + kPagePictureHigh - 1) / kPagePictureHigh});
    p.shrink = factor;
    return picture_png(a, p, png, error, &look);
}

// The view that serves the page.
class ServerView : public ServeView {
  public:
    explicit ServerView(const ServeSettings& s)
        : settings_(s), plain_(make_plain_view()), hosts_(s.host) {
        std::random_device rd;
        nonce_ = format("%08x", rd());
        start_ = Clock::now();
        state_.picture_enabled(s.picture);
    }

    ~ServerView() override { stop(); }

    bool start(std::string& error) {
        routes();
        server_.new_task_queue = [this] {
            return new transport::ConnectionThreads(server_.connections);
        };
        int port = settings_.port;
        if (port == 0) {
            port = server_.bind_to_any_port(settings_.host);
        } else if (!server_.bind_to_port(settings_.host, port)) {
            port = -1;
        }
        if (port <= 0) {
            error = "--serve: cannot listen on " + settings_.host + " port " +
                    std::to_string(settings_.port) +
                    " (in use, not an address of this machine, or not allowed)";
            return false;
        }
        port_ = port;
        server_.deepen_backlog();
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        painter_ = std::thread([this] { paint(); });
        // stop() ends only a server that runs: wait until it does.
        for (const auto until = Clock::now() + 10s; !server_.is_running() && Clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        return true;
    }

    std::string url() const override {
        const bool v6 = settings_.host.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" +
               std::to_string(port_) + "/";
    }

    void show(const Analysis& a, const Look& look, const Header& h, bool news) override {
        plain_->show(a, look, h, news);
        const bool analysed = !a.image.empty();
        bool offer = false;
        {
            const std::lock_guard<std::mutex> lock(m_);
            last_header_ = h;
            state_.update(a, look, h, analysed, news || !state_.has_texts(), settings_.files);
            take_photo(look.photo_pixels);
            stale_ = stale_ || (analysed && news) || (analysed && pictured_ == 0);
            // The pictures are drawn while a page is open, from the latest look, one drawing
            // at a time.
            offer = stale_ && streams_ > 0 && !painting_ && !pending_.has_value();
        }
        cv_.notify_all();
        if (offer)
            offer_pictures(a, look);
    }

    Command wait(double seconds) override { return plain_->wait(seconds); }

    bool draws_photo() const override { return true; }

    void finish(const Analysis& a, const Look& look, const std::string& report) override {
        const auto until = Clock::now() + kFarewell;
        bool offer = false;
        {
            const std::lock_guard<std::mutex> lock(m_);
            if (!a.image.empty()) {
                take_look(last_header_, look);
                state_.update(a, look, last_header_, true, true, settings_.files);
                take_photo(look.photo_pixels);
                stale_ = true;
                offer = streams_ > 0 && !painting_ && !pending_.has_value();
            }
        }
        // The open pages get the pictures of the last look before they are told it was the last
        // (they stop listening then), unless drawing them takes too long.
        if (offer)
            offer_pictures(a, look);
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_until(lock, until, [this, offer] {
                return !offer || stopping_ || (!painting_ && !pending_.has_value() && !stale_);
            });
            state_.end();
            final_report_ = report;
        }
        cv_.notify_all();
        // Waits, briefly, for every stream to have written the last state.
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_until(lock, until + kFarewell, [this] {
                return std::all_of(sent_.begin(), sent_.end(),
                                   [this](const auto& v) { return *v >= state_.version(); });
            });
        }
        stop();
    }

  private:
    ServeSettings settings_;
    std::unique_ptr<View> plain_;
    transport::BoundedServer server_;
    int port_ = 0;
    std::string nonce_;
    Clock::time_point start_;
    AllowedHosts hosts_;
    std::thread listener_, painter_;

    std::mutex m_;
    std::condition_variable cv_;
    PageState state_;
    Header last_header_; // the header of the last look shown
    bool stopping_ = false;
    int streams_ = 0;
    // The version each stream has written.
    std::set<std::shared_ptr<uint64_t>> sent_;
    // The connections the streams are written to.
    std::set<int> stream_connections_;
    std::string final_report_;
    std::shared_ptr<const std::string> map_, picture_, photo_;
    int64_t picture_factor_ = 1;
    // The photo of the last look taken in, and the one to draw at the next drawing (none: the
    // one drawn is still right). Not owned: the watch frees a photo's pixels before it decodes
    // the next one.
    std::weak_ptr<const Photo> photo_seen_, photo_owed_;
    // The size and the rows that decode of the photo drawn or owed; rows empty: none.
    int64_t photo_width_ = 0, photo_height_ = 0;
    std::vector<uint8_t> photo_rows_;
    bool photo_due_ = false; // a drawing of them is owed
    uint64_t pictured_ = 0;  // the version the pictures were drawn from
    bool stale_ = false;     // the pictures are older than the last look
    bool painting_ = false;
    std::optional<PictureInput> pending_;

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            if (stopping_ && !listener_.joinable())
                return;
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stopping = true;
        server_.stop();
        if (listener_.joinable())
            listener_.join();
        if (painter_.joinable())
            painter_.join();
    }

    // Takes in the photo of a look (under the lock): a photo whose set of rows that decode
    // differs from the one drawn is owed a drawing; one that did not decode leaves the page
    // without a photo.
    void take_photo(const std::shared_ptr<const Photo>& photo) {
        if (!photo || (!photo_seen_.owner_before(photo) && !photo.owner_before(photo_seen_)))
            return;
        photo_seen_ = photo;
        if (!photo->decoded() || photo->rgb.empty()) {
            photo_due_ = false;
            photo_owed_.reset();
            photo_rows_.clear();
            if (photo_) {
                photo_.reset();
                state_.photo_drawn(false, 1);
            }
            return;
        }
        if (photo->width != photo_width_ || photo->height != photo_height_ ||
            photo->row_ok != photo_rows_) {
            try {
                photo_rows_ = photo->row_ok;
            } catch (...) {
                photo_rows_.clear(); // no memory to remember it by: drawn again at the next decode
            }
            photo_width_ = photo->width;
            photo_height_ = photo->height;
            photo_due_ = true;
        }
        // A drawing still owed is of the latest decode: the watch frees the one before.
        if (photo_due_) {
            photo_owed_ = photo;
            stale_ = true;
        }
    }

    void offer_pictures(const Analysis& a, const Look& look) {
        PictureInput in;
        try {
            in.look = look;
            in.a.changes = a.changes;
            in.a.confirm = a.confirm;
            in.a.stale = a.stale;
            in.a.single_copy = a.single_copy;
            in.a.dir = a.dir;
            in.a.head = a.head;
            in.a.captures.reserve(a.captures.size());
            for (const Capture& c : a.captures) {
                Capture copy;
                copy.status = c.status;
                copy.range = c.range;
                copy.math = c.math;
                in.a.captures.push_back(std::move(copy));
            }
            in.a.coverage = a.coverage;
            if (settings_.picture)
                in.a.image = a.image;
        } catch (...) {
            return; // no memory for a copy: the next look tries again
        }
        const std::lock_guard<std::mutex> lock(m_);
        in.version = state_.version();
        in.photo = photo_owed_.lock();
        photo_owed_.reset();
        photo_due_ = photo_due_ && !in.photo; // owed still when that photo is gone
        pending_ = std::move(in);
        stale_ = false;
        cv_.notify_all();
    }

    // Draws the pictures of the latest analysis offered, one at a time.
    void paint() {
        for (;;) {
            std::optional<PictureInput> in;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
                if (stopping_)
                    return;
                in = std::move(pending_);
                pending_.reset();
                painting_ = true;
            }
            std::string map, picture, photo, error;
            int64_t factor = 1, photo_factor = 1;
            bool drew_map = false, drew_picture = false, drew_photo = false;
            try {
                if (in->photo) {
                    photo =
                        scaled_photo_png(*in->photo, kPagePhotoSide, kPagePhotoSide, photo_factor);
                    drew_photo = !photo.empty();
                }
                drew_map =
                    map_png(in->a, settings_.cell, settings_.map_width, map, error, &in->look);
                if (settings_.picture)
                    drew_picture = page_picture_png(in->a, in->look, settings_.picture_options,
                                                    picture, factor, error) &&
                                   !picture.empty();
            } catch (...) {
                // No memory for a picture: the page keeps the last one.
            }
            {
                const std::lock_guard<std::mutex> lock(m_);
                if (drew_map)
                    map_ = std::make_shared<const std::string>(std::move(map));
                if (drew_picture) {
                    picture_ = std::make_shared<const std::string>(std::move(picture));
                    picture_factor_ = factor;
                }
                pictured_ = in->version;
                painting_ = false;
                if (drew_map || drew_picture)
                    state_.pictures_drawn(drew_map, drew_picture, factor);
                if (drew_photo) {
                    photo_ = std::make_shared<const std::string>(std::move(photo));
                    state_.photo_drawn(true, photo_factor);
                } else if (in->photo) {
                    // Not drawn: owed still, of this photo unless a later one came.
                    photo_due_ = true;
                    if (photo_owed_.expired())
                        photo_owed_ = in->photo;
                }
            }
            cv_.notify_all();
        }
    }

    static void headers(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

    void routes() {
        // Reusing an address (after a server that ended), never a port another one listens on.
        server_.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_keep_alive_max_count(transport::kRequestsPerConnection);
        server_.set_payload_max_length(0);
        server_.set_default_headers(
            {{"Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'"},
             {"X-Content-Type-Options", "nosniff"},
             {"Referrer-Policy", "no-referrer"},
             {"X-Frame-Options", "DENY"}});
        server_.set_pre_routing_handler([this](const httplib::Request& req,
                                               httplib::Response& res) {
            server_.answering();
            if (req.method != "GET" && req.method != "HEAD") {
                transport::BoundedServer::close_after_answer();
                res.status = 405;
                res.set_header("Allow", "GET, HEAD");
                res.set_content("method not allowed: this server only shows\n",
                                "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            // No route takes a body, and the library does not read one of a GET: what a
            // request says follows it is never read as the next request.
            if (req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
                transport::BoundedServer::close_after_answer();
            // One Host header, naming this server: with two, which one a proxy or a cache
            // believed is anyone's guess.
            if (req.get_header_value_count("Host") > 1) {
                transport::BoundedServer::close_after_answer();
                res.status = 400;
                res.set_content("one Host header, please\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!req.has_header("Host") || !hosts_.allows(req.get_header_value("Host"))) {
                transport::BoundedServer::close_after_answer();
                res.status = 421;
                res.set_content("this server does not serve that host name\n",
                                "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.status == 404)
                res.set_content("not found\n", "text/plain; charset=utf-8");
        });
        server_.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 500;
                res.set_content("internal error\n", "text/plain; charset=utf-8");
            });
        for (int k = 0; k < kWebFileCount; ++k) {
            const WebFile& f = kWebFiles[k];
            server_.Get(f.path, [&f](const httplib::Request&, httplib::Response& res) {
                headers(res);
                transport::set_ranged_content(
                    res, std::string_view(reinterpret_cast<const char*>(f.data), f.size),
                    f.content_type);
            });
        }
        server_.Get("/state.json", [this](const httplib::Request&, httplib::Response& res) {
            headers(res);
            const std::lock_guard<std::mutex> lock(m_);
            transport::set_ranged_content(res, state_.changes_since(0), "application/json");
        });
        const auto text = [this](std::string PageTexts::*member, const char* file) {
            return [this, member, file](const httplib::Request&, httplib::Response& res) {
                headers(res);
                const std::lock_guard<std::mutex> lock(m_);
                if (!state_.has_texts()) {
                    res.status = 404;
                    res.set_content("no analysis yet\n", "text/plain; charset=utf-8");
                    return;
                }
                res.set_header("Content-Disposition",
                               std::string("attachment; filename=\"") + file + "\"");
                transport::set_ranged_content(res, state_.texts().*member,
                                              "text/plain; charset=utf-8");
            };
        };
        server_.Get("/plan.txt", text(&PageTexts::plan, "plan.txt"));
        server_.Get("/next-info.txt", text(&PageTexts::next_info, "file_info.txt"));
        server_.Get("/report.txt", [this](const httplib::Request&, httplib::Response& res) {
            headers(res);
            const std::lock_guard<std::mutex> lock(m_);
            transport::set_ranged_content(res,
                                          state_.ended() ? final_report_ : state_.texts().report,
                                          "text/plain; charset=utf-8");
        });
        const auto png = [this](std::shared_ptr<const std::string> ServerView::*member) {
            return [this, member](const httplib::Request&, httplib::Response& res) {
                headers(res);
                std::shared_ptr<const std::string> bytes;
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    bytes = this->*member;
                }
                if (!bytes) {
                    res.status = 404;
                    res.set_content("not drawn\n", "text/plain; charset=utf-8");
                    return;
                }
                transport::set_ranged_content(res, *bytes, "image/png");
            };
        };
        server_.Get("/map.png", png(&ServerView::map_));
        server_.Get("/picture.png", png(&ServerView::picture_));
        server_.Get("/photo.png", png(&ServerView::photo_));
        server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            events(req, res);
        });
    }

    // The stream of updates: the state as it is, then what changed after every look that
    // changed something; a client that falls behind gets the latest state, never a backlog.
    void events(const httplib::Request& req, httplib::Response& res) {
        headers(res);
        uint64_t since = 0;
        const std::string last = req.get_header_value("Last-Event-ID");
        if (last.rfind(nonce_ + ".", 0) == 0) {
            const std::string v = last.substr(nonce_.size() + 1);
            uint64_t n = 0;
            const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && ptr == v.data() + v.size())
                since = n;
        }
        {
            const std::lock_guard<std::mutex> lock(m_);
            // A page closed a moment ago does not count: its stream ends at its next check.
            const auto gone = std::count_if(stream_connections_.begin(), stream_connections_.end(),
                                            transport::client_left);
            if (streams_ - gone >= kMaxStreams || stopping_) {
                res.status = 503;
                res.set_content("too many pages open\n", "text/plain; charset=utf-8");
                return;
            }
            ++streams_;
        }
        if (since > 0) {
            const std::lock_guard<std::mutex> lock(m_);
            if (since > state_.version())
                since = 0;
        }
        auto sent = std::make_shared<uint64_t>(since);
        const int connection = transport::current_connection();
        {
            const std::lock_guard<std::mutex> lock(m_);
            sent_.insert(sent);
            stream_connections_.insert(connection);
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sent, connection, first = true](size_t, httplib::DataSink& sink) mutable {
                std::string out;
                bool done = false;
                uint64_t made = 0;
                {
                    std::unique_lock<std::mutex> lock(m_);
                    // Waits for news, a beat, or the client gone (a page closed: its slot is
                    // freed within kStreamCheck rather than at the failed write of a beat).
                    const auto ready = [&] {
                        return stopping_ || state_.version() > *sent || first;
                    };
                    for (const auto beat = Clock::now() + kStreamBeat;
                         !ready() && Clock::now() < beat;) {
                        if (cv_.wait_for(lock, kStreamCheck, ready))
                            break;
                        lock.unlock();
                        const bool left = transport::client_left(connection);
                        lock.lock();
                        if (left)
                            return false;
                    }
                    // A server that stops still sends the last state it has.
                    if (stopping_ && state_.version() <= *sent)
                        return false;
                    if (first)
                        out = "retry: 2000\n";
                    first = false;
                    if (state_.version() > *sent) {
                        std::string data = state_.changes_since(*sent);
                        data.insert(
                            data.size() - 1,
                            format(",\"t\":%.1f",
                                   std::chrono::duration<double>(Clock::now() - start_).count()));
                        out += "id: " + nonce_ + "." + std::to_string(state_.version()) +
                               "\nevent: state\ndata: " + data;
                        out += "\n\n";
                    } else if (out.empty()) {
                        out = ": beat\n\n";
                    } else {
                        out += "\n";
                    }
                    made = state_.version();
                    done = state_.ended();
                }
                if (!sink.write(out.data(), out.size()))
                    return false;
                {
                    // Written: finish() stops once every stream has written the last state.
                    const std::lock_guard<std::mutex> lock(m_);
                    *sent = std::max(*sent, made);
                }
                cv_.notify_all();
                if (done)
                    sink.done();
                return true;
            },
            [this, sent, connection](bool) {
                {
                    const std::lock_guard<std::mutex> lock(m_);
                    --streams_;
                    sent_.erase(sent);
                    stream_connections_.erase(connection);
                }
                cv_.notify_all();
            });
    }
};

} // namespace

std::unique_ptr<ServeView> make_serve_view(const ServeSettings& s, std::string& error) {
    auto view = std::make_unique<ServerView>(s);
    if (!view->start(error))
        return nullptr;
    return view;
}

#endif

} // namespace imgcover