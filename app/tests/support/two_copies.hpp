#pragma once
// Copies of the messenger inside one test process: each with its own folders
// and port, served on loopback (the suites run in a network namespace of
// their own), and the small waits their tests need.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "eventually.hpp"
#include "fake_sink.hpp"
#include "free_port.hpp"
#include "lib/lib.hpp"
#include "network/network.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"

namespace test {

// Stops a started copy and waits until the threads it started (connection
// workers, checks, notices) have let go of its runtime, `rt` then being its
// only holder: the stop does not wait for them, and one still in a
// handshake when the process exits races with the exit's teardown of the
// TLS library. Whether they did.
inline bool stop_and_settle(const model::RuntimeRef& rt) {
  network::stop(*rt);
  return eventually([&] { return rt.use_count() == 1; });
}

struct Copy {
  explicit Copy(std::uint16_t port) {
    auto opened = lib::open_runtime((dir / "config").string(), (dir / "data").string(),
                                    [&](model::Runtime& rt) { rt.settings.lock()->port = port; });
    EXPECT_TRUE(opened.has_value()) << opened.error();
    rt = std::move(*opened);
    sink = attach_sink(*rt);
  }
  ~Copy() { EXPECT_TRUE(stop_and_settle(rt)); }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  [[nodiscard]] const std::string& id() const { return rt->identity.device_id; }

  model::Peer as_peer() const {
    model::Peer p;
    p.deviceId = rt->identity.device_id;
    p.host = "127.0.0.1";
    p.port = rt->settings.lock()->port;
    return p;
  }

  TempDir dir;
  model::RuntimeRef rt;
  std::shared_ptr<CountingSink> sink;
};

}  // namespace test
