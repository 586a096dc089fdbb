#pragma once
// A loopback listener that serves peer connections the way the request server
// does up to the request: the identification line, then the identity probe or
// the automatic or pinned handshake under the connection's overall deadline,
// then one frame (the "envelope"), which it echoes back as the reply.
//
// Each connection is served on its own thread; stop() (or the destructor)
// closes the listener and joins every thread. What each connection came to is
// kept in the order the connections were accepted, for the test to inspect:
// a client's identity probe ends before its next connection is opened, but
// the probe's server thread may record it after that connection's.
//
// Header-only and free of GoogleTest, so that the handshake benchmark tool can
// use it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/identity.hpp"
#include "base/protocol.hpp"
#include "util/deadline.hpp"
#include "util/fd.hpp"

namespace test {

// A listening TCP socket on 127.0.0.1 with a port the system chose.
inline util::UniqueFd listen_loopback(std::uint16_t& port) {
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw std::runtime_error("socket: " + model::err(errno));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    throw std::runtime_error("listen: " + model::err(errno));
  }
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return listener;
}

struct Served {
  std::string line;
  // The authenticated device id ("probe" for an identity probe), or the error
  // that ended the connection.
  model::Result<std::string> outcome;
  std::string envelope;
  // Whether the handshake left the socket without the Nagle delay.
  bool no_delay = false;
};

class HandshakeServer {
 public:
  explicit HandshakeServer(model::Runtime& rt, std::chrono::milliseconds deadline = identity::served_deadline)
      : rt_(rt), deadline_(deadline), listener_(listen_loopback(port_)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HandshakeServer() { stop(); }
  HandshakeServer(const HandshakeServer&) = delete;
  HandshakeServer& operator=(const HandshakeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // What the connections came to, waiting up to `timeout` until the first
  // `count` accepted ones have all been served; in order of acceptance, those
  // still being served left out.
  std::vector<Served> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    served_changed_.wait_for(lock, timeout, [&] { return served_in_order() >= count; });
    std::vector<Served> out;
    for (const auto& s : served_) {
      if (s) out.push_back(*s);
    }
    return out;
  }

  // Waits up to `timeout` until the identification lines of `count`
  // connections, counted from the start, have been read: each client has then built what it sends
  // before that line. Whether they were.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return served_changed_.wait_for(lock, timeout, [&] { return lines_read_ >= count; });
  }

  // Forgets what was served so far, and the connections accepted so far
  // that are still being served.
  void clear() {
    std::lock_guard lock(mutex_);
    served_.clear();
    first_kept_ = accepted_;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    // Wakes the blocked accept at once; closing alone would not.
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      util::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      join_finished();
      const std::size_t order = accepted_++;
      workers_.emplace_back(
          [this, order, socket = std::move(fd)]() mutable { record(order, serve(std::move(socket))); });
    }
  }

  Served serve(util::UniqueFd socket) {
    Served out{.line = {}, .outcome = std::string(), .envelope = {}};
    util::Deadline deadline = util::Deadline::within(deadline_, identity::io_timeout);
    if (auto p = protocol::prepare_socket(socket.get(), identity::io_timeout, identity::io_timeout); !p) {
      out.outcome = std::unexpected(p.error());
      return out;
    }
    util::DeadlineStream plain(socket.get(), deadline);
    auto line = protocol::line(plain);
    if (!line) {
      out.outcome = std::unexpected(line.error());
      return out;
    }
    out.line = *line;
    line_read();
    if (*line == identity::identity_line) {
      auto w = protocol::write_text(plain, model::to_text(identity::public_identity(rt_)));
      out.outcome = w ? model::Result<std::string>("probe") : std::unexpected(w.error());
      return out;
    }
    model::Result<identity::Accepted> accepted = std::unexpected(std::string("unknown_protocol"));
    if (*line == identity::auto_tls_line) accepted = identity::accept_auto(rt_, std::move(socket), deadline);
    if (*line == identity::tls_line) accepted = identity::accept(rt_, std::move(socket), deadline);
    if (!accepted) {
      out.outcome = std::unexpected(accepted.error());
      return out;
    }
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ::getsockopt(accepted->stream.fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
    out.no_delay = no_delay != 0;
    auto envelope = protocol::read_body(accepted->stream);
    if (!envelope) {
      out.outcome = std::unexpected(envelope.error());
      return out;
    }
    (void)accepted->stream.end_deadline();
    out.envelope = *envelope;
    if (auto w = protocol::write_text(accepted->stream, *envelope); !w) {
      out.outcome = std::unexpected(w.error());
      return out;
    }
    out.outcome = accepted->device_id;
    return out;
  }

  void line_read() {
    std::lock_guard lock(mutex_);
    ++lines_read_;
    served_changed_.notify_all();
  }

  void record(std::size_t order, Served served) {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
    if (order < first_kept_) return;
    const std::size_t at = order - first_kept_;
    if (served_.size() <= at) served_.resize(at + 1);
    served_[at] = std::move(served);
    served_changed_.notify_all();
  }

  // How many connections from the first kept one on have all been served.
  std::size_t served_in_order() const {
    std::size_t n = 0;
    while (n < served_.size() && served_[n]) ++n;
    return n;
  }

  // Joins the workers that have recorded their connection, under the mutex:
  // their stacks go back to the C library for the next worker, as a
  // detached worker's do in the request server, instead of each connection
  // mapping a fresh one (which the handshake benchmark would time).
  void join_finished() {
    for (const std::thread::id id : finished_) {
      const auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      it->join();
      workers_.erase(it);
    }
    finished_.clear();
  }

  model::Runtime& rt_;
  const std::chrono::milliseconds deadline_;
  std::uint16_t port_ = 0;
  util::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;
  // By order of acceptance from first_kept_ on; empty while being served.
  std::vector<std::optional<Served>> served_;
  std::size_t accepted_ = 0;
  std::size_t first_kept_ = 0;
  std::size_t lines_read_ = 0;
};

}  // namespace test
