// What one bare TLS 1.3 stream carries between two hosts: the reference the
// transfer and speed-check benchmarks print beside their own figures. OpenSSL
// with its defaults on a plain socket, mutually authenticated with one P-256
// certificate, 256 KiB writes and reads, no framing.
//
//   tls-floor identity DIR               writes DIR/cert.der and DIR/key.der
//   tls-floor serve DIR ADDRESS PORT     serves streams one after the other
//   tls-floor upload DIR ADDRESS PORT BYTES     sends BYTES to the server
//   tls-floor download DIR ADDRESS PORT BYTES   receives BYTES from it
//   tls-floor ping DIR ADDRESS PORT COUNT       COUNT small round trips
//
// The client prints one JSON line: bytes, seconds (from the request to the
// acknowledgement of the last byte, handshake excluded), MB/s and the cipher;
// for ping the median round trip of a 64-byte message and its echo.
// The server prints "listening" once it accepts. Run both inside network
// namespaces made for the run: the server listens on ADDRESS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bare_tls.hpp"

namespace {

constexpr std::size_t io_bytes = 256 * 1024;
constexpr std::uint8_t upload_op = 'u';
constexpr std::uint8_t download_op = 'd';
constexpr std::uint8_t ping_op = 'p';
constexpr std::size_t ping_bytes = 64;

util::x509::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const util::x509::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

util::x509::SelfSigned load_identity(const std::string& dir) {
  return {read_file(dir + "/cert.der"), read_file(dir + "/key.der")};
}

sockaddr_in address_of(const char* host, const char* port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
  return address;
}

void send_bytes(bench::BareTls& tls, std::uint64_t total) {
  const std::vector<std::uint8_t> block(io_bytes, 0x5a);
  for (std::uint64_t left = total; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    tls.write_all(std::span(block).first(n));
    left -= n;
  }
}

void receive_bytes(bench::BareTls& tls, std::uint64_t total) {
  std::vector<std::uint8_t> block(io_bytes);
  for (std::uint64_t left = total; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::size_t got = tls.read_some(std::span(block).first(n));
    if (got == 0) throw std::runtime_error("the stream ended early");
    left -= got;
  }
}

int serve(const std::string& dir, const char* host, const char* port) {
  const auto identity = load_identity(dir);
  const auto ctx = bench::bare_context(identity, true);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = address_of(host, port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    try {
      bench::BareTls tls(ctx.get(), fd, true);
      std::array<std::uint8_t, 9> request{};
      tls.read_exact(request);
      std::uint64_t total = 0;
      for (std::size_t i = 1; i < request.size(); ++i) total = total << 8 | request[i];
      std::array<std::uint8_t, 1> ack{1};
      if (request[0] == upload_op) {
        receive_bytes(tls, total);
        tls.write_all(ack);
      } else if (request[0] == download_op) {
        send_bytes(tls, total);
        tls.read_exact(ack);
      } else if (request[0] == ping_op) {
        std::array<std::uint8_t, ping_bytes> message{};
        for (std::uint64_t i = 0; i < total; ++i) {
          tls.read_exact(message);
          tls.write_all(message);
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tls-floor: %s\n", e.what());
    }
  }
}

int ping(bench::BareTls& tls, std::uint64_t count) {
  std::array<std::uint8_t, ping_bytes> message{};
  std::vector<double> times;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    tls.write_all(message);
    tls.read_exact(message);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("{\"roundTripMs\":%.4f,\"cipher\":\"%s\"}\n", times[times.size() / 2], tls.cipher());
  return 0;
}

int stream(const std::string& dir, const char* host, const char* port, std::uint8_t op, std::uint64_t total) {
  const auto identity = load_identity(dir);
  const auto ctx = bench::bare_context(identity, false);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = address_of(host, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  bench::BareTls tls(ctx.get(), fd, false);
  std::array<std::uint8_t, 9> request{op};
  for (std::size_t i = 0; i < 8; ++i) request[8 - i] = static_cast<std::uint8_t>(total >> (8 * i));
  tls.write_all(request);
  if (op == ping_op) return ping(tls, total);
  const auto started = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 1> ack{1};
  if (op == upload_op) {
    send_bytes(tls, total);
    tls.read_exact(ack);
  } else {
    receive_bytes(tls, total);
    tls.write_all(ack);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"megabytesPerSecond\":%.1f,\"cipher\":\"%s\"}\n",
              static_cast<unsigned long long>(total), seconds, static_cast<double>(total) / seconds / 1e6,
              tls.cipher());
  return 0;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s identity DIR | serve DIR ADDRESS PORT | upload|download|ping DIR ADDRESS PORT BYTES|COUNT\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return usage(argv[0]);
  const std::string command = argv[1];
  try {
    if (command == "identity" && argc == 3) {
      const auto identity = bench::make_identity();
      write_file(std::string(argv[2]) + "/cert.der", identity.certificate);
      write_file(std::string(argv[2]) + "/key.der", identity.key);
      return 0;
    }
    if (command == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
    if ((command == "upload" || command == "download" || command == "ping") && argc == 6) {
      const std::uint8_t op = command == "upload" ? upload_op : command == "download" ? download_op : ping_op;
      return stream(argv[2], argv[3], argv[4], op, std::max<std::uint64_t>(1, std::strtoull(argv[5], nullptr, 10)));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tls-floor: %s\n", e.what());
    return 1;
  }
  return usage(argv[0]);
}
