// Times one request and its reply over fresh connections, the way every
// exchange with a peer runs: the identity probe, then the automatic TLS
// connection with both hellos and both registrations, one frame out and its
// echo back. Two copies of the program run in this process, each on its own
// temporary folders; the server listens on 127.0.0.1.
//
// Usage: handshake-bench [runs]   (200 by default)
// Run it inside a network namespace of its own (bench/handshake.sh does).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/handshake_server.hpp"
#include "identity.hpp"
#include "protocol.hpp"
#include "storage.hpp"

namespace {

constexpr int default_runs = 200;
constexpr double target_median_ms = 2.0;
constexpr std::string_view envelope = R"({"data":{"type":"ping"},"deviceId":"bench","version":1})";

// A fresh folder under the system's temporary folder, removed on exit.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tlm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  [[nodiscard]] std::string sub(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::unique_ptr<model::Runtime> open_copy(const Folder& folder, const char* name) {
  auto rt = storage::open(folder.sub("config"), folder.sub("data"));
  if (!rt) throw std::runtime_error(rt.error());
  (*rt)->settings.lock()->displayName = name;
  return std::move(*rt);
}

// One exchange; its duration in milliseconds.
model::Result<double> one_exchange(model::Runtime& client, const model::Peer& server) {
  const auto started = std::chrono::steady_clock::now();
  {
    auto stream = identity::connect(client, server);
    if (!stream) return std::unexpected(stream.error());
    if (auto w = protocol::write_text(*stream, envelope); !w) return std::unexpected(w.error());
    auto reply = protocol::read_body(*stream);
    if (!reply) return std::unexpected(reply.error());
    if (*reply != envelope) return std::unexpected(std::string("the reply differs from the request"));
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

double percentile(std::vector<double> sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

int run(int runs) {
  Folder server_folder;
  Folder client_folder;
  auto server = open_copy(server_folder, "bench server");
  auto client = open_copy(client_folder, "bench client");
  test::HandshakeServer served(*server);
  model::Peer target;
  target.deviceId = server->identity.device_id;
  target.host = "127.0.0.1";
  target.port = served.port();

  // First contact pins both certificates; every timed run is a known peer.
  if (auto first = one_exchange(*client, target); !first) {
    std::fprintf(stderr, "first exchange failed: %s\n", first.error().c_str());
    return 1;
  }
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto t = one_exchange(*client, target);
    if (!t) {
      std::fprintf(stderr, "run %d failed: %s\n", i + 1, t.error().c_str());
      return 1;
    }
    times.push_back(*t);
  }
  served.stop();
  std::sort(times.begin(), times.end());
  const double median = percentile(times, 0.5);
  std::printf("handshake + one request and reply, fresh connections, %d runs on loopback\n", runs);
  std::printf("median %.3f ms  p95 %.3f ms  min %.3f ms  max %.3f ms\n", median, percentile(times, 0.95), times.front(),
              times.back());
  std::printf("target median < %.1f ms: %s\n", target_median_ms, median < target_median_ms ? "met" : "missed");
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
