// Times one request and its reply over fresh connections, the way every
// exchange with a peer runs: the identity probe, then the automatic TLS
// connection with both hellos and both registrations, one frame out and its
// echo back. Two copies of the program run in this process, each on its own
// temporary folders; the server listens on 127.0.0.1.
//
// Each run also times its parts: the probe and each side's registration (a
// store write) alone, the same functions the exchange calls, and the rest of
// the connection (plain hello, TLS handshake, hellos inside TLS) as what is
// left of it. Beside them, in the same run, one bare mutual TLS 1.3
// handshake with the same key type and one echo of the same frame (OpenSSL
// alone, context made once); the reference is that plus the two
// registration writes.
//
// Usage: handshake-bench [runs]   (200 by default)
// Run it inside a network namespace of its own (bench/handshake.sh does).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/handshake_server.hpp"
#include "bare_tls.hpp"
#include "bench_folder.hpp"
#include "network/identity.hpp"
#include "base/protocol.hpp"
#include "storage/storage.hpp"

namespace {

constexpr int default_runs = 200;
constexpr double target_median_ms = 2.0;
constexpr double target_over_reference = 1.5;
constexpr std::string_view envelope = R"({"data":{"type":"ping"},"deviceId":"bench","version":1})";

using bench::Folder;

std::unique_ptr<model::Runtime> open_copy(const Folder& folder, const char* name) {
  auto rt = storage::open(folder.sub("config"), folder.sub("data"));
  if (!rt) throw std::runtime_error(rt.error());
  (*rt)->settings.lock()->displayName = name;
  return std::move(*rt);
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The parts of one exchange, in milliseconds.
struct Exchange {
  double connect = 0;
  double request = 0;
};

Exchange one_exchange(model::Runtime& client, const model::Peer& server) {
  const auto started = Clock::now();
  auto stream = identity::connect(client, server);
  if (!stream) throw std::runtime_error(stream.error());
  const auto connected = Clock::now();
  if (auto w = protocol::write_text(*stream, envelope); !w) throw std::runtime_error(w.error());
  auto reply = protocol::read_body(*stream);
  if (!reply) throw std::runtime_error(reply.error());
  if (*reply != envelope) throw std::runtime_error("the reply differs from the request");
  return {ms_between(started, connected), ms_between(connected, Clock::now())};
}

// CPU time of the whole process (both copies, every thread) so far.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The step's wall time; its CPU time (the whole process's) is added to `cpu`.
template <class Step>
double timed(double& cpu, Step&& step) {
  const double cpu_before = cpu_ms();
  const auto started = Clock::now();
  step();
  const double wall = ms_between(started, Clock::now());
  cpu += cpu_ms() - cpu_before;
  return wall;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The bare reference's server: one connection at a time, each a mutual
// handshake and the echo of one frame of the envelope's size.
class BareEcho {
 public:
  BareEcho() : identity_(bench::make_identity()), server_(bench::bare_context(identity_, true)),
               client_(bench::bare_context(identity_, false)), listener_(test::listen_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BareEcho() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;

  // One handshake and echo from a fresh TCP connection on; the cipher suite
  // negotiated goes to `cipher` when given.
  double once(std::string* cipher = nullptr) {
    const auto started = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("bare connect failed");
    }
    bench::BareTls tls(client_.get(), fd, false);
    std::array<std::uint8_t, frame_bytes> frame{};
    tls.write_all(frame);
    tls.read_exact(frame);
    if (cipher != nullptr) *cipher = tls.cipher();
    return ms_between(started, Clock::now());
  }

 private:
  // The envelope with its 4-byte length.
  static constexpr std::size_t frame_bytes = envelope.size() + 4;

  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      try {
        bench::BareTls tls(server_.get(), fd, true);
        std::array<std::uint8_t, frame_bytes> frame{};
        tls.read_exact(frame);
        tls.write_all(frame);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bare server: %s\n", e.what());
      }
    }
  }

  util::x509::SelfSigned identity_;
  util::openssl::SslCtx server_;
  util::openssl::SslCtx client_;
  std::uint16_t port_ = 0;
  util::UniqueFd listener_;
  std::thread thread_;
};

struct Part {
  const char* name;
  std::vector<double> times;
  // CPU of both sides over all runs.
  double cpu = 0;
};

void print_part(const Part& part) {
  std::printf("  %-36s median %7.3f ms   p95 %7.3f ms   CPU %7.3f ms\n", part.name, percentile(part.times, 0.5),
              percentile(part.times, 0.95), part.cpu / static_cast<double>(part.times.size()));
}

void register_alone(model::Runtime& rt, const model::PublicIdentity& other, std::uint16_t port) {
  if (auto r = identity::register_authenticated(rt, other, "127.0.0.1", port); !r) throw std::runtime_error(r.error());
}

int run(int runs) {
  Folder server_folder;
  Folder client_folder;
  auto server = open_copy(server_folder, "bench server");
  auto client = open_copy(client_folder, "bench client");
  test::HandshakeServer served(*server);
  BareEcho bare;
  model::Peer target;
  target.deviceId = server->identity.device_id;
  target.host = "127.0.0.1";
  target.port = served.port();
  const auto server_public = identity::public_identity(*server);
  const auto client_public = identity::public_identity(*client);
  const std::uint16_t client_port = client->settings.lock()->port;

  // First contact pins both certificates; every timed run is a known peer.
  (void)one_exchange(*client, target);
  Part probe{"identity probe", {}};
  Part connection{"automatic TLS connection (the rest)", {}};
  Part client_write{"registration, client (store write)", {}};
  Part server_write{"registration, server (store write)", {}};
  Part request{"request and reply", {}};
  Part whole{"whole request", {}};
  Part reference{"bare TLS 1.3 handshake + echo", {}};
  for (int i = 0; i < runs; ++i) {
    probe.times.push_back(timed(probe.cpu, [&] {
      if (auto r = identity::inspect(target.host, target.port); !r) throw std::runtime_error(r.error());
    }));
    client_write.times.push_back(timed(client_write.cpu, [&] { register_alone(*client, server_public, target.port); }));
    server_write.times.push_back(timed(server_write.cpu, [&] { register_alone(*server, client_public, client_port); }));
    Exchange e;
    (void)timed(whole.cpu, [&] { e = one_exchange(*client, target); });
    request.times.push_back(e.request);
    whole.times.push_back(e.connect + e.request);
    connection.times.push_back(e.connect - probe.times.back() - client_write.times.back() - server_write.times.back());
    reference.times.push_back(timed(reference.cpu, [&] { (void)bare.once(); }));
  }
  // The rest's CPU, as its time, is what the measured parts leave of the whole.
  connection.cpu = whole.cpu - probe.cpu - client_write.cpu - server_write.cpu;
  request.cpu = std::numeric_limits<double>::quiet_NaN();
  served.stop();
  std::printf("handshake + one request and reply, fresh connections, %d runs on loopback\n", runs);
  for (const Part* part : {&probe, &connection, &client_write, &server_write, &request, &whole}) print_part(*part);
  std::string cipher;
  (void)bare.once(&cipher);
  std::printf("beside it, OpenSSL alone, mutual, P-256 like every device identity, %s:\n", cipher.c_str());
  print_part(reference);
  const double median = percentile(whole.times, 0.5);
  const double floor = percentile(reference.times, 0.5) + percentile(client_write.times, 0.5) +
                       percentile(server_write.times, 0.5);
  std::printf("reference: bare handshake + echo + both registration writes, medians: %.3f ms\n", floor);
  std::printf("whole request / reference: %.2f (target <= %.1f): %s\n", median / floor, target_over_reference,
              median <= target_over_reference * floor ? "met" : "missed");
  std::printf("median %.3f ms  p95 %.3f ms  min %.3f ms  max %.3f ms (target median < %.1f ms: %s)\n", median,
              percentile(whole.times, 0.95), percentile(whole.times, 0.0), percentile(whole.times, 1.0),
              target_median_ms, median < target_median_ms ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL writes to sockets a peer may have reset.
  std::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::atoi(argv[1]) : default_runs;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  try {
    return run(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
