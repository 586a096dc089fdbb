// Module speed, its bulk phases: one direction of the throughput
// measurement, sent in data units sized to a quarter second of the last
// report and received with a report at each request, after a warm-up whose
// bytes do not count.
//
// Threads: the requester's run thread on one device and the handler thread
// of the "speed_run" connection on the other, each sending one direction and
// receiving the other on the measurement connection. Locks: each report and
// phase change takes `speed` alone, never across the connection's I/O.
#include "features/speed/speed_detail.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "base/protocol.hpp"

namespace speed {

using model::Clock;
using model::Runtime;
using util::json::Sorted;
using util::failure;

// ---- the bulk phases ------------------------------------------------------------------------

namespace {

// getentropy refuses more than this per call.
constexpr std::size_t entropy_chunk = 256;

void put_header(std::span<std::uint8_t, 4> out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

Status write_header(protocol::Stream& stream, std::uint32_t value) {
  std::array<std::uint8_t, 4> header{};
  put_header(header, value);
  return stream.write_all(header);
}

Status fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), entropy_chunk);
    if (::getentropy(out.data(), n) != 0) return std::unexpected(model::err(errno));
    out = out.subspan(n);
  }
  return {};
}

// Seconds as whole seconds plus nanoseconds / 10^9, never below a microsecond.
double seconds_since(Clock::time_point t0, Clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count();
  const double s = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return std::max(s, 0.000001);
}

}  // namespace

Status marker(protocol::Stream& stream) { return write_header(stream, end_marker); }

Status send(Runtime& rt, const std::string& check_id, protocol::Stream& stream, End end) {
  const bool upload = end == End::requester;
  const Timing t = timing();
  TRY(phase(rt, check_id, upload, Stage::warmup));
  // One buffer for the whole phase: a data unit is its 4-byte header and the
  // first n payload bytes, handed to the stream in one write so that the
  // header does not travel as a record of its own.
  std::vector<std::uint8_t> unit(4 + max_data_unit, 0);
  TRY(fill_random(std::span(unit).subspan(4)));
  auto start = Clock::now();
  auto timer = start;
  TRY(alive(rt, check_id));
  std::uint64_t target = min_block_target;
  std::uint64_t sent = 0;
  bool warmup = true;
  for (;;) {
    if (warmup && Clock::now() - start >= t.warmup) {
      TRY(write_header(stream, warmup_end));
      auto ready = TRY(protocol::read(stream, util::json::read_bool));
      if (!ready) return failure(warmup_refused_error);
      TRY(phase(rt, check_id, upload, Stage::measured));
      start = timer = Clock::now();
      sent = 0;
      warmup = false;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - sent, max_data_unit));
    put_header(std::span(unit).first<4>(), n);
    TRY(stream.write_all(std::span(unit).first(4 + n)));
    sent += n;
    const auto now = Clock::now();
    if (sent >= target || now - timer >= t.report) {
      if (!warmup && now - start >= t.measure) {
        // The final report takes the place of the one that fell due, so that
        // it covers a full interval like every other.
        TRY(marker(stream));
        auto final_report = TRY(protocol::read(stream, read_metric));
        if (!final_report.complete) return failure(incomplete_error);
        return metric(rt, check_id, upload, std::move(final_report));
      }
      TRY(write_header(stream, report_request));
      auto report = TRY(protocol::read(stream, read_metric));
      target = block_target(report.currentMbps);
      if (!warmup) {
        TRY(metric(rt, check_id, upload, std::move(report)));
      }
      timer = Clock::now();
      sent = 0;
    }
    TRY(alive(rt, check_id));
  }
}

Status receive(Runtime& rt, const std::string& check_id, protocol::Stream& stream, End end) {
  const bool upload = end == End::responder;
  const Timing t = timing();
  TRY(phase(rt, check_id, upload, Stage::warmup));
  std::vector<std::uint8_t> buffer(max_data_unit);
  auto start = Clock::now();
  auto timer = start;
  TRY(alive(rt, check_id));
  bool warmup = true;
  std::uint64_t total = 0;
  std::uint64_t previous = 0;
  for (;;) {
    if (Clock::now() - start > t.receive_limit) return failure(overtime_error);
    std::array<std::uint8_t, 4> bytes{};
    TRY(protocol::read_exact(stream, bytes));
    const std::uint32_t header = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    if (header == report_request || header == end_marker) {
      const bool final_report = header == end_marker;
      if (final_report && warmup) return failure(out_of_order_error);
      const auto now = Clock::now();
      const double interval = seconds_since(timer, now);
      const double seconds = seconds_since(start, now);
      Metric m{std::to_string(total), seconds,
               (static_cast<double>(total) - static_cast<double>(previous)) * 8.0 / interval / 1e6,
               static_cast<double>(total) * 8.0 / seconds / 1e6, final_report};
      if (!warmup) {
        TRY(metric(rt, check_id, upload, m));
      }
      TRY(protocol::write(stream, to_ordered(m)));
      timer = Clock::now();
      if (final_report) return {};
      previous = total;
    } else if (header == warmup_end) {
      if (!warmup) return failure(bad_data_error);
      TRY(phase(rt, check_id, upload, Stage::measured));
      start = timer = Clock::now();
      TRY(protocol::write(stream, Sorted(true)));
      total = 0;
      previous = 0;
      warmup = false;
    } else {
      if (header > max_data_unit) return failure(bad_data_error);
      TRY(protocol::read_exact(stream, std::span(buffer).first(header)));
      if (total > std::numeric_limits<std::uint64_t>::max() - header) return failure(too_much_data_error);
      total += header;
    }
    TRY(alive(rt, check_id));
  }
}

}  // namespace speed
