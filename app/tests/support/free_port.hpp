#pragma once
// A port for a copy of the messenger that a test starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <random>

#include "util/fd.hpp"

namespace test {

// A port free for both TCP and UDP on loopback, below the range the system
// takes the local ports of outgoing connections from: ctest runs test cases
// in parallel, each in its own process, and a port the system picked (or a
// fixed one) could be taken by another test's connection before the copy
// binds it.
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
    if (bound(SOCK_STREAM, INADDR_LOOPBACK, port) && bound(SOCK_DGRAM, INADDR_ANY, port)) return port;
  }
}

}  // namespace test
