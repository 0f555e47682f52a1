// The served page's transport, apart from what it shows: the listening address, the host names
// a request may give, and an HTTP server that bounds every connection (its request's size and
// time, how many there are, and how long an idle one is kept).
#pragma once

#include <set>
#include <string>

namespace imgcover {

// Reads "[ADDR:]PORT": an address or name (an IPv6 address in brackets) and a port 0 to 65535.
// False, with a message, when it is not that.
bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error);

// True when `host` names this machine's loopback only (localhost, 127.0.0.0/8, ::1).
bool is_loopback(const std::string& host);

// The host names a request may give: the address served, and for loopback its other names; for
// a wildcard address, any IP address and this machine's name.
class AllowedHosts {
  public:
    // The names allowed when serving on `host`.
    explicit AllowedHosts(const std::string& host);
    // Whether a Host header names this server (its port is not compared: a tunnel may bring the
    // page to another port).
    bool allows(const std::string& header) const;

  private:
    std::set<std::string> hosts_;
    bool any_ip_ = false;
};

} // namespace imgcover

#ifdef IMGCOVER_HAVE_HTTPLIB
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace imgcover::transport {

using Clock = std::chrono::steady_clock;

// A connection is closed after this many requests.
constexpr size_t kRequestsPerConnection = 100;

// The connections being handled, so that an idle one can be ended to make room, and all of
// them when the server stops.
class Connections {
  public:
    // A connection is being handled.
    void add(int fd);
    // A connection is closed.
    void remove(int fd);
    // A connection's request was read: it is busy until its answer is written.
    void busy(int fd, bool on);
    // Ends the connection that has waited longest for a request; false when none waits.
    bool end_oldest_idle();
    // Ends every connection (the server stops).
    void end_all();

  private:
    struct Connection {
        Clock::time_point since;
        bool busy;
        bool ended;
    };
    std::mutex m_;
    std::map<int, Connection> open_;
};

// The threads that handle connections: one each, at most a bounded number; a connection that
// finds them all taken ends the oldest idle one and waits for a thread, newest first; of too
// many waiting, the oldest is closed unheard.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    // Threads that end idle connections of `c` to make room.
    explicit ConnectionThreads(Connections& c) : connections_(c) {}
    ~ConnectionThreads() override { shutdown(); }

    // Handles a connection on a thread, or queues it, or refuses the oldest queued.
    void enqueue(std::function<void()> fn) override;
    // Ends every connection and joins the threads.
    void shutdown() override;

  private:
    Connections& connections_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;

    void work();
};

// The HTTP library's server with our own handling of a connection: bounded requests and idle
// waits that end as soon as the server stops.
class BoundedServer : public httplib::Server {
  public:
    Connections connections;
    std::atomic<bool> stopping{false};

    // A backlog of connections not yet taken that a burst of clients does not overflow (the
    // library's own is 5): those that find it full wait for their connection to be retried.
    void deepen_backlog();

    // Called by a handler on the thread answering a request: the request is read, its
    // connection is busy until the answer is written.
    void answering();
    // Called by a handler on the thread answering a request: the connection ends once it is
    // answered.
    static void close_after_answer();

  private:
    bool process_and_close_socket(socket_t sock) override;
};

} // namespace imgcover::transport
#endif
