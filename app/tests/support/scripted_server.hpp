#pragma once
// A loopback server that runs one scripted handler per accepted connection,
// in order, for tests that play a peer answering exactly as told: a refusal,
// a hostile identity, a frame of any size.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handshake_server.hpp"
#include "base/model.hpp"
#include "base/protocol.hpp"
#include "util/fd.hpp"
#include "util/stream.hpp"

namespace test {

// `body` behind its 4-byte big-endian length.
inline std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n & 0xFF)};
  return out.append(body);
}

class ScriptedServer {
 public:
  using Handler = std::function<void(util::UniqueFd&)>;
  explicit ScriptedServer(std::vector<Handler> handlers) : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this, handlers = std::move(handlers)] {
      for (const Handler& handle : handlers) {
        util::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        (void)protocol::set_timeouts(fd.get(), std::chrono::seconds(5), std::chrono::seconds(5));
        handle(fd);
      }
    });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  util::UniqueFd listener_;
  std::thread thread_;
};

// Answers an identity probe with `body`, whatever it holds.
inline ScriptedServer::Handler answer_probe_with(std::string body) {
  return [body = std::move(body)](util::UniqueFd& fd) {
    protocol::FdStream s(fd.get());
    (void)protocol::line(s);
    (void)protocol::write_text(s, body);
  };
}

// Sends `bytes` on `stream` one at a time, `interval` apart, never letting a
// 10 s time-out run out, until they are all sent, the client has closed the
// socket `fd` under it, or `cap` has passed.
inline void trickle(int fd, util::Stream& stream, std::span<const std::uint8_t> bytes,
                    std::chrono::milliseconds interval, std::chrono::milliseconds cap) {
  const auto until = std::chrono::steady_clock::now() + cap;
  for (const std::uint8_t& byte : bytes) {
    if (std::chrono::steady_clock::now() >= until) return;
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) != 0) return;
    if (!stream.write_all({&byte, 1})) return;
  }
}

// The start of a frame that announces 16 KiB: what a trickling responder
// sends one byte at a time.
inline std::vector<std::uint8_t> announced_frame() {
  std::vector<std::uint8_t> out = {0x00, 0x00, 0x40, 0x00, '{', '"', 'a', '"', ':'};
  out.resize(4 + 16384, ' ');
  return out;
}

// Reads the identification line and trickles the answer.
inline ScriptedServer::Handler trickle_probe_answer(std::chrono::milliseconds interval,
                                                    std::chrono::milliseconds cap) {
  return [=](util::UniqueFd& fd) {
    protocol::FdStream s(fd.get());
    (void)protocol::line(s);
    trickle(fd.get(), s, announced_frame(), interval, cap);
  };
}

// The probe's answer for `identity` with a number of `digits` nines as its
// display name: a value of the wrong type, as long as a probe frame allows.
inline std::string numeric_name_answer(model::PublicIdentity identity, std::size_t digits) {
  constexpr std::string_view placeholder = "numeric-name";
  identity.displayName = placeholder;
  std::string text = model::to_text(identity);
  const std::string quoted = "\"" + std::string(placeholder) + "\"";
  return text.replace(text.find(quoted), quoted.size(), std::string(digits, '9'));
}

}  // namespace test
