// The served page's transport: the listening address, the host names allowed, and the bounded
// HTTP server.
#include "transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#ifdef IMGCOVER_HAVE_HTTPLIB
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace imgcover {

namespace {

// An IPv4 address in dotted decimal, or an IPv6 address (without brackets).
bool is_ip_literal(const std::string& host) {
#ifdef IMGCOVER_HAVE_HTTPLIB
    // The buffer is sized for an IPv6 address, which also holds an IPv4 one; only whether
    // inet_pton accepts the text is used, never the bytes it writes.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
#else
    // Without the socket headers this is only a character test: any non-empty run of digits, dots,
    // colons and hex letters passes, so "cafe" counts as a literal here.
    return !host.empty() && host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
#endif
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
// change.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error) {
    std::string port_text = text;
    host = "127.0.0.1";
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // close + 1 >= size catches "[::1]" with nothing after the bracket.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--serve: an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        if (!is_ip_literal(host) || host.find(':') == std::string::npos) {
            error = "--serve: not an IPv6 address in brackets: " + text;
            return false;
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // A second colon means an IPv6 address without brackets, e.g. "::1:80", which would be
        // ambiguous.
        if (text.find(':') != colon) {
            error = "--serve: an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        const auto name_char = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
        };
        if (host.empty() || !std::all_of(host.begin(), host.end(), name_char)) {
            error = "--serve: the address must be a host name or an IP address, not '" + host + "'";
            return false;
        }
    }
    int value = -1;
    const char* end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
    // ptr != end rejects trailing text such as "80x", and "-1" parses but fails the range. Port 0
    // passes and means a free port.
    if (port_text.empty() || ec != std::errc() || ptr != end || value < 0 || value > 65535) {
        error = "--serve: the port must be a number from 0 to 65535, not '" + port_text + "'";
        return false;
    }
    port = value;
    return true;
}

// The "127." prefix must also be an IP literal, so "127.example" is not loopback. Only the exact
// text "::1" counts as the IPv6 loopback.
bool is_loopback(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1")
        return true;
    if (h.rfind("127.", 0) == 0 && is_ip_literal(h))
        return true;
    return false;
}

// Names are stored the way a Host header carries them, lowercased with IPv6 addresses in brackets,
// so allows() can compare directly once the port is cut off.
AllowedHosts::AllowedHosts(const std::string& host) {
    const std::string h = lower(host);
    hosts_.insert(h.find(':') != std::string::npos ? "[" + h + "]" : h);
    if (is_loopback(h)) {
        hosts_.insert("localhost");
        hosts_.insert("127.0.0.1");
        hosts_.insert("[::1]");
    }
    // An empty host is treated like the any-address forms.
    if (h == "0.0.0.0" || h == "::" || h.empty()) {
        any_ip_ = true;
        hosts_.insert("localhost");
#ifdef IMGCOVER_HAVE_HTTPLIB
        // Passing one less than the buffer leaves the last byte zero, so the name stays terminated
        // even if gethostname truncates it.
        char name[256] = "";
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
            hosts_.insert(lower(name));
#endif
    }
}

// The port is cut off before matching: "[::1]:8080" becomes "[::1]" and "Localhost:80" becomes
// "localhost". An opening bracket with no closing one is refused outright.
bool AllowedHosts::allows(const std::string& header) const {
    std::string name = lower(header);
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos)
            return false;
        name = name.substr(0, close + 1);
    } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
        name = name.substr(0, colon);
    }
    if (hosts_.count(name) != 0)
        return true;
    // When listening on any address, any IP literal is accepted as well, but an unknown host name
    // still is not.
    if (!any_ip_)
        return false;
    // "[]" has size 2 and keeps its brackets, so it fails the literal check.
    const std::string bare =
        name.size() > 2 && name[0] == '[' ? name.substr(1, name.size() - 2) : name;
    return is_ip_literal(bare);
}

} // namespace imgcover

#ifdef IMGCOVER_HAVE_HTTPLIB

namespace imgcover::transport {

namespace {

using namespace std::chrono_literals;

// Bounds of the server. A request (its line and headers; no route takes a body) is at most
// kRequestBytes and must arrive within kRequestTime; a connection waits kIdleTime for its next
// request; at most kMaxConnections are handled at once (the oldest idle one makes room for a
// new one); a write that cannot go on for kWriteTime ends its connection.
constexpr size_t kRequestBytes = 16 * 1024;
constexpr auto kRequestTime = 10s;
constexpr auto kIdleTime = 5s;
constexpr size_t kMaxConnections = 64;
// Jobs queued while every thread is taken; beyond this the oldest queued one is refused.
constexpr size_t kMaxWaiting = 64;
constexpr auto kWriteTime = 5s;
// Passed to listen() again by deepen_backlog after the bind.
constexpr int kBacklog = 256;

// A deadline already past gives 0, so poll returns at once; a longer wait is cut to one minute.
int milliseconds_until(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(ms.count(), 0, 60'000));
}

// Waits until `fd` has `events` or `until` passes; false on timeout or a dead connection.
bool wait_for(int fd, short events, Clock::time_point until) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, milliseconds_until(until));
        // A hangup or error also counts as ready, so the recv or send that follows sees the
        // failure instead of waiting out the deadline.
        if (n > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n == 0)
            return false;
        // On EINTR the loop polls again with the time that remains until the same deadline.
        if (errno != EINTR)
            return false;
    }
}

std::string address_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    return buf;
}

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// What the thread that handles a connection knows of it.
struct Current {
    int fd = -1;
    bool close_after = false; // the request is answered, then the connection ends
};
// Set by process_and_close_socket for the thread handling a connection; while it is nullptr,
// answering() and close_after_answer() do nothing.
thread_local Current* current = nullptr;
// True only while enqueue runs a refused job on its own thread.
thread_local bool refusing = false;

// The HTTP library's stream over a connection, bounding what a request may send and how long
// it may take, and how long a write may wait.
class BoundedStream : public httplib::Stream {
  public:
    explicit BoundedStream(int fd) : fd_(fd) {}

    // Called before each request on a kept-alive connection, so every request gets its own byte
    // budget and deadline.
    void begin_request() {
        budget_ = kRequestBytes;
        until_ = Clock::now() + kRequestTime;
    }
    bool failed() const { return failed_; }
    // Bytes of the next request may arrive with the previous one; then the idle wait is skipped.
    bool has_buffered() const { return at_ < end_; }

    bool is_readable() const override { return at_ < end_ || wait_for(fd_, POLLIN, until_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTime); }
    // The socket is read only when the buffer is empty, at most min(4096, budget) bytes at a time.
    // Once kRequestBytes are spent the next refill fails, so a 16 KiB request with a header still
    // unfinished ends as a failure.
    ssize_t read(char* ptr, size_t size) override {
        if (at_ == end_) {
            if (budget_ == 0 || !wait_for(fd_, POLLIN, until_)) {
                failed_ = true;
                return -1;
            }
            const ssize_t n = ::recv(fd_, buf_, std::min(sizeof buf_, budget_), 0);
            if (n <= 0) {
                failed_ = true;
                // A peer that closed returns 0, an error -1; both mark the stream failed.
                return n < 0 ? -1 : 0;
            }
            budget_ -= static_cast<size_t>(n);
            at_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - at_);
        std::memcpy(ptr, buf_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    // Each chunk waits up to kWriteTime to become writable, so a client that stops reading ends
    // its connection after five seconds. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!wait_for(fd_, POLLOUT, Clock::now() + kWriteTime))
                return -1;
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    // A failed getpeername leaves the address zeroed, which the helpers turn into an empty ip and
    // port -1.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        ip = address_text(a);
        port = port_of(a);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        ip = address_text(a);
        port = port_of(a);
    }
    socket_t socket() const override { return fd_; }

  private:
    int fd_;
    char buf_[4096];
    size_t at_ = 0, end_ = 0;
    size_t budget_ = kRequestBytes;
    Clock::time_point until_ = Clock::now() + kRequestTime;
    bool failed_ = false;
};

} // namespace

void Connections::add(int fd) {
    const std::lock_guard<std::mutex> lock(m_);
    open_[fd] = {Clock::now(), false, false};
}

void Connections::remove(int fd) {
    const std::lock_guard<std::mutex> lock(m_);
    open_.erase(fd);
}

// Each change stamps `since`, so for an idle connection it is when its last answer finished.
void Connections::busy(int fd, bool on) {
    const std::lock_guard<std::mutex> lock(m_);
    const auto it = open_.find(fd);
    if (it != open_.end()) {
        it->second.busy = on;
        it->second.since = Clock::now();
    }
}

// Only marks and shuts down the socket; the thread handling it sees the failure and removes it.
// Connections already ended are skipped so the same one is not chosen twice.
bool Connections::end_oldest_idle() {
    const std::lock_guard<std::mutex> lock(m_);
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (!it->second.busy && !it->second.ended &&
            (oldest == open_.end() || it->second.since < oldest->second.since))
            oldest = it;
    }
    if (oldest == open_.end())
        return false;
    oldest->second.ended = true;
    ::shutdown(oldest->first, SHUT_RDWR);
    return true;
}

void Connections::end_all() {
    const std::lock_guard<std::mutex> lock(m_);
    for (auto& [fd, c] : open_) {
        c.ended = true;
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
    std::function<void()> refused;
    {
        const std::lock_guard<std::mutex> lock(m_);
        if (stopping_) {
            refused = std::move(fn);
        } else if (idle_ > jobs_.size()) {
            jobs_.push_back(std::move(fn));
            cv_.notify_one();
        } else if (threads_.size() < kMaxConnections) {
            jobs_.push_back(std::move(fn));
            threads_.emplace_back([this] { work(); });
        } else {
            // All taken: the connection that has waited longest for a request makes room,
            // and the newest waiting is handled first; too many waiting, the oldest of
            // them is closed.
            connections_.end_oldest_idle();
            // With all kMaxConnections threads taken, the queue is capped: the oldest queued job
            // is refused to make room.
            if (jobs_.size() >= kMaxWaiting) {
                refused = std::move(jobs_.front());
                jobs_.pop_front();
            }
            jobs_.push_back(std::move(fn));
        }
    }
    // A refused job runs here with `refusing` set, so process_and_close_socket only closes its
    // socket.
    if (refused) {
        // Handled here with the refusal flag: the connection is closed without a word.
        refusing = true;
        refused();
        refusing = false;
    }
}

void ConnectionThreads::shutdown() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
    }
    // Shutting the sockets down wakes threads blocked in poll on them, so the joins below return;
    // a second call after the threads are gone returns at once.
    connections_.end_all();
    cv_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}

void ConnectionThreads::work() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(m_);
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Jobs still queued when stopping are run before the thread ends; it returns only once
            // the queue is empty.
            if (jobs_.empty())
                return;
            // Taking from the back serves the newest connection first, as enqueue's comment says.
            fn = std::move(jobs_.back()); // the newest connection first
            jobs_.pop_back();
        }
        try {
            fn();
        } catch (...) {
            // A connection that failed is closed by the library; the thread goes on.
        }
    }
}

void BoundedServer::deepen_backlog() {
    ::listen(svr_sock_, kBacklog);
}

void BoundedServer::answering() {
    if (current != nullptr)
        connections.busy(current->fd, true);
}

void BoundedServer::close_after_answer() {
    if (current != nullptr)
        current->close_after = true;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    if (refusing) {
        ::close(sock);
        return false;
    }
    connections.add(sock);
    Current here;
    here.fd = sock;
    current = &here;
    BoundedStream stream(sock);
    bool ok = false;
    // The last allowed request is flagged to process_request so that answer closes the connection.
    for (size_t n = 0; n < kRequestsPerConnection && !stopping; ++n) {
        if (!stream.has_buffered() && !wait_for(sock, POLLIN, Clock::now() + kIdleTime))
            break;
        if (stopping)
            break;
        stream.begin_request();
        bool closed = false;
        ok = process_request(stream, n + 1 == kRequestsPerConnection, closed, nullptr);
        // Marked idle after every answer, so end_oldest_idle may pick it while it waits for its
        // next request.
        connections.busy(sock, false);
        if (!ok || closed || here.close_after || stream.failed())
            break;
    }
    // `current` is cleared before the entry goes, so answering() cannot mark a removed fd busy.
    current = nullptr;
    connections.remove(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace imgcover::transport

#endif
