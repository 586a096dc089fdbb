#pragma once
// A port for a copy of the messenger that a test starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace test {

// Claims `port` for this process until it exits, or says another test
// process holds it. ctest runs test cases side by side, each its own
// process, and two of them could otherwise both find a port free and pick
// it before either copy binds it. The claim is an abstract Unix socket named
// after the port: one network namespace holds the whole test run, binding
// the name is atomic, and the kernel lets go of it with the process.
inline bool claim_port(std::uint16_t port) {
  static std::vector<util::UniqueFd> claims;
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string name = "tovik-test-port-" + std::to_string(port);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());  // sun_path[0] == '\0': abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length) != 0) return false;
  claims.push_back(std::move(fd));
  return true;
}

// A port free for both TCP and UDP on loopback, below the range the system
// takes the local ports of outgoing connections from: ctest runs test cases
// in parallel, each in its own process, and a port the system picked (or a
// fixed one) could be taken by another test's connection before the copy
// binds it. No other test process of the run gets the same port while this
// one lives (see claim_port).
inline std::uint16_t free_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  std::random_device seed;
  std::uniform_int_distribution<int> pick(10000, ephemeral_low - 1);
  const auto bound = [](int type, std::uint32_t address, std::uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  };
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(seed));
    if (claim_port(port) && bound(SOCK_STREAM, INADDR_LOOPBACK, port) && bound(SOCK_DGRAM, INADDR_ANY, port)) {
      return port;
    }
  }
}

}  // namespace test
