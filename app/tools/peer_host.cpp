// peer-host: one copy of the messenger without a window, driven line by line.
//
//   peer-host --config DIR --data DIR [--speed-timing JSON] [--chat-space-floor BYTES]
//             [--registration JSON]
//
// --speed-timing shortens the speed check's durations for a test, as the unit
// tests do: an object of milliseconds keyed by the names of speed::Timing
// ({"offer": 3000}); the durations it leaves out keep the protocol's.
// --chat-space-floor sets the free space below which incoming chat is
// refused, so that a test's small file system can pass below it (0: never).
// --registration shrinks the peers table's places and the records' bound and
// runs registration's steady clock fast (the newcomers' grace, an address's
// window), as the unit tests do, so that a scenario fills a table and sees
// graces pass in seconds: {"places": 200, "records": 400, "clockRate": 10}.
// Stored instants keep the wall clock, so a restart reads them as they
// were; what the object leaves out keeps the real bounds and clock.
//
// Standard input carries one call per line, {"id": N, "cmd": "name", "args": {...}};
// standard output gets exactly one line per call, {"id": N, "ok": result} or
// {"id": N, "err": "text"} (id null when the line gives none that can be
// read), and the line {"event": "state-changed"} for every event. Synchronous
// commands answer one at a time in input order; asynchronous ones answer from
// their own threads when they finish. When standard input closes, the host
// waits for the answers still owed, stops the peer service and exits 0.
//
// Threads: the main thread reads and runs calls; each asynchronous call runs
// on its own detached thread; the service's threads emit events. Every output
// line is written whole under one mutex and flushed at once, so lines never
// interleave and a reader sees each as soon as it is produced.
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/lib.hpp"
#include "network/identity_detail.hpp"
#include "network/network.hpp"
#include "features/chat/chat_detail.hpp"
#include "features/speed/speed_detail.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/thread.hpp"

namespace {

// The exit status when the runtime cannot be opened, as the application's.
constexpr int open_failure_status = 101;
constexpr int usage_status = 2;
constexpr std::string_view event_line = R"({"event": "state-changed"})";

class Output {
 public:
  void line(std::string_view text) {
    std::lock_guard lock(mutex_);
    // A reader that went away is not this process's failure; SIGPIPE is ignored.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class EventLines final : public model::EventSink {
 public:
  explicit EventLines(Output& out) : out_(out) {}
  void emit(std::string_view event) noexcept override {
    if (event != "state-changed") return;
    try {
      out_.line(event_line);
    } catch (...) {
      // An event that cannot be written is dropped; the emitter must not fail.
    }
  }

 private:
  Output& out_;
};

// Runs every task on a thread of its own, so that no slow call (add_peer waits
// on the network) delays another, and counts the tasks still running.
class ThreadPerTask final : public lib::TaskPool {
 public:
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    util::spawn_detached_or_die([this, task = std::move(task)] {
      struct Done {
        ThreadPerTask& pool;
        ~Done() { pool.finished(); }
      } done{*this};
      task();
    });
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

std::string json_text(std::string_view text) { return util::json::dump(util::json::Sorted(std::string(text))); }

std::string reply_line(const std::string& id, const lib::Reply& reply) {
  if (reply) return R"({"id": )" + id + R"(, "ok": )" + *reply + "}";
  return R"({"id": )" + id + R"(, "err": )" + json_text(reply.error()) + "}";
}

// The id as it is echoed: a number as written, or a string; none otherwise.
std::optional<std::string> request_id(const util::json::Value& line) {
  const auto id = line.find("id");
  if (!id) return std::nullopt;
  if (id->kind() == util::json::Kind::number) return std::string(id->text());
  if (id->is_string()) return json_text(id->text());
  return std::nullopt;
}

void handle_line(const model::RuntimeRef& rt, lib::TaskPool& pool, Output& out, std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed) {
    out.line(reply_line("null", std::unexpected("invalid request line: " + parsed.error())));
    return;
  }
  if (!parsed->is_object()) {
    out.line(reply_line("null", std::unexpected("invalid request line: " +
                                                util::json::invalid_type(*parsed, "a map"))));
    return;
  }
  const std::optional<std::string> id = request_id(*parsed);
  if (!id) {
    out.line(reply_line("null", std::unexpected(std::string("invalid request line: no number or string `id`"))));
    return;
  }
  const auto cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) {
    out.line(reply_line(*id, std::unexpected(std::string("invalid request line: no string `cmd`"))));
    return;
  }
  const auto args = parsed->find("args");
  lib::call(rt, pool, cmd->text(), args.value_or(util::json::empty_object()),
            [&out, id = *id](lib::Reply reply) { out.line(reply_line(id, reply)); });
}

template <auto Member>
util::Status read_milliseconds(const util::json::Value& v, speed::Timing& timing) {
  timing.*Member = std::chrono::milliseconds(TRY(util::json::read_integer<std::uint32_t>(v)));
  return {};
}

constexpr std::array<util::json::Field<speed::Timing>, 8> timing_fields{{
    {"offer", read_milliseconds<&speed::Timing::offer>, false},
    {"decision", read_milliseconds<&speed::Timing::decision>, false},
    {"run", read_milliseconds<&speed::Timing::run>, false},
    {"poll", read_milliseconds<&speed::Timing::poll>, false},
    {"warmup", read_milliseconds<&speed::Timing::warmup>, false},
    {"measure", read_milliseconds<&speed::Timing::measure>, false},
    {"report", read_milliseconds<&speed::Timing::report>, false},
    {"receive_limit", read_milliseconds<&speed::Timing::receive_limit>, false},
}};

std::optional<speed::Timing> read_speed_timing(std::string_view text) {
  const auto timing = util::json::read_text(text, [](const util::json::Value& v) -> util::Result<speed::Timing> {
    if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "a map"));
    return util::json::read_record(v, "Timing", timing_fields, speed::timing());
  });
  if (!timing) {
    std::fprintf(stderr, "--speed-timing: %s\n", timing.error().c_str());
    return std::nullopt;
  }
  return *timing;
}

struct Registration {
  std::int64_t places = identity::max_stored_peers;
  std::int64_t records = identity::max_given_away_records;
  std::uint32_t clock_rate = 1;
};

template <auto Member>
util::Status read_positive(const util::json::Value& v, Registration& r) {
  const auto n = TRY(util::json::read_integer<std::uint32_t>(v));
  if (n == 0) return std::unexpected(std::string("must be at least 1"));
  r.*Member = n;
  return {};
}

constexpr std::array<util::json::Field<Registration>, 3> registration_fields{{
    {"places", read_positive<&Registration::places>, false},
    {"records", read_positive<&Registration::records>, false},
    {"clockRate", read_positive<&Registration::clock_rate>, false},
}};

std::optional<Registration> read_registration(std::string_view text) {
  const auto read = util::json::read_text(text, [](const util::json::Value& v) -> util::Result<Registration> {
    if (!v.is_object()) return std::unexpected(util::json::invalid_type(v, "a map"));
    return util::json::read_record(v, "Registration", registration_fields);
  });
  if (!read) {
    std::fprintf(stderr, "--registration: %s\n", read.error().c_str());
    return std::nullopt;
  }
  return *read;
}

// Registration's bounds and steady clock as the option gives them; the
// clock runs `clock_rate` times as fast from this start.
std::shared_ptr<identity::Registrations> registrations(const Registration& r) {
  auto out = std::make_shared<identity::Registrations>();
  out->places = r.places;
  out->records = r.records;
  const auto rate = static_cast<std::int64_t>(r.clock_rate);
  const auto started = model::Clock::now();
  out->steady_clock = [started, rate] { return started + (model::Clock::now() - started) * rate; };
  return out;
}

struct Options {
  std::string config;
  std::string data;
  std::optional<speed::Timing> speed_timing;
  std::optional<std::uint64_t> chat_space_floor;
  std::optional<Registration> registration;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--config") {
      options.config = argv[i + 1];
    } else if (flag == "--data") {
      options.data = argv[i + 1];
    } else if (flag == "--speed-timing") {
      options.speed_timing = read_speed_timing(argv[i + 1]);
      if (!options.speed_timing) return std::nullopt;
    } else if (flag == "--chat-space-floor") {
      const auto bytes = util::decimal::parse_u64(argv[i + 1]);
      if (!bytes) {
        std::fprintf(stderr, "--chat-space-floor: %s\n", bytes.error().c_str());
        return std::nullopt;
      }
      options.chat_space_floor = *bytes;
    } else if (flag == "--registration") {
      options.registration = read_registration(argv[i + 1]);
      if (!options.registration) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.config.empty() || options.data.empty()) return std::nullopt;
  return options;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a write to a socket the peer reset must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto options = read_options(argc, argv);
  if (!options) {
    std::fputs("usage: peer-host --config DIR --data DIR [--speed-timing JSON] [--chat-space-floor BYTES]"
               " [--registration JSON]\n",
               stderr);
    return usage_status;
  }
  // Before any check can start: the durations hold for the whole process.
  if (options->speed_timing) speed::set_timing_for_tests(*options->speed_timing);
  if (options->chat_space_floor) chat::set_space_floor_for_tests(*options->chat_space_floor);
  // Lives to the end of the process: worker threads may still emit after main
  // has left, which is why the process ends with _exit below.
  static Output out;
  static ThreadPerTask pool;
  // The event sink is stored before the service starts, so that the first
  // reconciliation's events show.
  auto opened = lib::open_runtime(options->config, options->data,
                                  [](model::Runtime& rt) { *rt.app.lock() = std::make_shared<EventLines>(out); });
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return open_failure_status;
  }
  const model::RuntimeRef rt = std::move(*opened);
  // Before the service starts: no registration runs by the real bounds first.
  if (options->registration) *rt->registrations.lock() = registrations(*options->registration);
  lib::start_peer_service(rt, stderr);

  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) break;
    const std::string_view line(buffer, static_cast<std::size_t>(length));
    if (is_blank_line(line)) continue;
    handle_line(rt, pool, out, line);
  }
  std::free(buffer);

  // Every call gets its answer before the host goes.
  pool.wait_idle();
  network::stop(*rt);
  std::fflush(stdout);
  // Detached service threads may still run: static destructors must not run under them.
  ::_exit(0);
}
