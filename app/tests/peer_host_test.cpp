// ctest-labels: threaded
// The headless host as the multi-copy tests drive it: one process, calls on
// standard input, one answer line per call on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/discovery.hpp"
#include "free_port.hpp"
#include "base/model.hpp"
#include "base/settings.hpp"
#include "temp_dir.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

// posix_spawn takes the child's environment as an argument, and passing this process's own gives
// the host the same variables as the test.
extern char** environ;

namespace {

using util::json::Value;

// A failed interface listing counts as not isolated, so the tests that ask skip instead of running
// on an unknown network. An empty list passes, because all_of holds on an empty range.
bool isolated() {
  auto list = interface_list::interfaces();
  return list && std::ranges::all_of(*list, [](const interface::Interface& i) { return i.address.starts_with("127."); });
}

// One peer-host process with pipes on its three standard streams.
class Host {
 public:
  explicit Host(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // its own copy would hold standard input open and it would never see the end of input. The
    // dup2 copies made below do not carry the flag, so descriptors 0, 1 and 2 survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_text{TLM_PEER_HOST};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, so that vector must be complete before this
    // loop and stay alive until posix_spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves the pid unspecified, so it is set back to -1, the value that started()
    // and the destructor take as no process.
    if (posix_spawn(&pid_, TLM_PEER_HOST, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, the child holds the other side of each pipe, so reads
    // here reach end of file once it exits.
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
  }
  // Kills and reaps a host that a failed assertion left running. Once status_ is set the child has
  // been reaped and its pid may belong to another process, so no signal is sent.
  ~Host() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // The ASSERT returns from send() only. The calling test goes on and notices a lost line by the
  // missing answer.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { stdin_.reset(); }

  // The next line of standard output, or none at its end or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The deadline is fixed once, so output that trickles in without a line feed cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is served before the clock or the pipe is looked at. If one read brings
      // "a\nb\nc", this call returns "a", the next returns "b" without reading, and "c" stays
      // until its line feed arrives.
      if (const auto end = out_buffer_.find('\n'); end != std::string::npos) {
        std::string l = out_buffer_.substr(0, end);
        out_buffer_.erase(0, end + 1);
        return l;
      }
      // The cast drops fractions of a millisecond, so a remainder below 1 ms counts as time run
      // out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_.get(), POLLIN, 0};
      // Time-out and poll error both end as no line. A hang-up wakes poll without being asked for,
      // and the read below then returns 0.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      out_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next answer line, skipping event lines; counts the events skipped.
  std::optional<util::json::Document> reply() {
    // Each line gets the full default time-out afresh, so skipped events prolong the total wait.
    while (auto l = line()) {
      // The comparison is on the exact text, spacing included; an event line of another form would
      // be handed back as an answer.
      if (*l == R"({"event": "state-changed"})") {
        ++events;
        continue;
      }
      auto v = util::json::parse(*l);
      // A line that is not JSON fails the test but does not end the loop; the next line is tried
      // as the answer.
      EXPECT_TRUE(v.has_value()) << *l;
      if (v) return std::move(*v);
    }
    return std::nullopt;
  }

  // Reads until the host closes its standard error, so it blocks while the host runs. Call it
  // after exit_status() has seen the end.
  std::string error_output() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(stderr_.get(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

  // The exit status, waiting at most `timeout`; none when it did not exit normally in time.
  std::optional<int> exit_status(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      // WNOHANG with a short sleep keeps the time-out effective, which a blocking waitpid would
      // not. The stored status answers later calls, since a child can be reaped only once.
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = raw;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A host ended by a signal also yields none, so a crash cannot pass for an exit code.
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // Runs over all reply() calls of this host; events read through line() directly are not counted.
  int events = 0;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  util::UniqueFd stdin_, stdout_, stderr_;
  std::string out_buffer_;
};

std::string id_of(const Value& reply) {
  const auto id = reply.find("id");
  if (!id) return "<none>";
  return id->is_null() ? "null" : std::string(id->text());
}

class PeerHostTest : public testing::Test {
 protected:
  // Hosts started within one test get the same two folders, which is what lets a second host find
  // the first one's data.
  std::vector<std::string> folders() const { return {"--config", (dir_ / "config").string(), "--data", (dir_ / "data").string()}; }

  // A settings file with a port of this run's own, so that parallel tests do not collide.
  void write_settings() {
    std::filesystem::create_directories(dir_ / "config");
    model::Settings s;
    s.port = test::free_port();
    ASSERT_TRUE(settings::write_settings_file((dir_ / "config").string(), s).has_value());
  }

  test::TempDir dir_;
};

TEST_F(PeerHostTest, RefusesBadUsage) {
  // Puts the flag under test behind valid folders, so that the exit code can be put down to that
  // flag. The first case below instead is a lone "--config" without its value.
  const auto with = [&](const std::string& flag, const std::string& value) {
    auto args = folders();
    args.insert(args.end(), {flag, value});
    return args;
  };
  const auto with_timing = [&](const std::string& timing) { return with("--speed-timing", timing); };
  const auto with_registration = [&](const std::string& bounds) { return with("--registration", bounds); };
  const std::vector<std::vector<std::string>> cases = {
      {"--config"},
      with_timing("not json"),
      with_timing("[3000]"),
      with_timing(R"({"offer": -1})"),
      with_timing(R"({"offer": 1.5})"),
      with_timing(R"({"offer": "3000"})"),
      with_timing(R"({"offer": 3000, "offer": 2000})"),
      with_registration("[200]"),
      with_registration(R"({"places": 0})"),
      with_registration(R"({"clockRate": 0})"),
      with_registration(R"({"records": "400"})"),
      with_registration(R"({"places": 200, "places": 300})"),
  };
  for (const auto& args : cases) {
    // The last argument is the refused value, which names the failing case in the output.
    SCOPED_TRACE(args.back());
    Host host(args);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.exit_status(), 2);
  }
}

// The scenarios shorten the speed check's durations as the unit tests do.
TEST_F(PeerHostTest, TakesTheSpeedCheckDurationsOfATest) {
  if (!isolated()) GTEST_SKIP() << "starts the peer service: run inside `unshare -n` with loopback up";
  write_settings();
  auto args = folders();
  args.insert(args.end(), {"--speed-timing", R"({"offer": 3000, "poll": 50})"});
  Host host(args);
  ASSERT_TRUE(host.started());
  host.send(R"({"id": 1, "cmd": "snapshot", "args": {}})");
  const auto snap = host.reply();
  ASSERT_TRUE(snap.has_value());
  // An "ok" answer shows that the host accepted the durations and went on to serve calls.
  EXPECT_TRUE(snap->find("ok").has_value());
  host.close_input();
  EXPECT_EQ(host.exit_status(), 0);
}

TEST_F(PeerHostTest, ExitsWith101WhenTheStoreIsLocked) {
  std::filesystem::create_directories(dir_ / "data");
  // flock locks belong to the open file description, so this one conflicts with the host's own
  // open of the same file. Close-on-exec keeps the host from inheriting the description that holds
  // the lock, and `lock` has to live until the host has exited.
  util::UniqueFd lock(::open((dir_ / "data" / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  Host host(folders());
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.exit_status(), 101);
  EXPECT_EQ(host.error_output(), "すでにアプリが起動しています\n");
}

TEST_F(PeerHostTest, AnswersEveryLineOnceAndExitsWhenInputCloses) {
  if (!isolated()) GTEST_SKIP() << "starts the peer service: run inside `unshare -n` with loopback up";
  write_settings();
  // Declared outside the block because the second host is asked for the messages of the same id.
  std::string own_id;
  {
    Host host(folders());
    ASSERT_TRUE(host.started());
    host.send(R"({"id": 1, "cmd": "snapshot", "args": {}})");
    auto snap = host.reply();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(id_of(*snap), "1");
    ASSERT_TRUE(snap->find("ok").has_value());
    EXPECT_TRUE(snap->find("ok")->find("running")->boolean());
    own_id = snap->find("ok")->find("identity")->find("deviceId")->text();
    // reply() counted the event while looking for the snapshot's answer, so the event line came
    // before that answer.
    EXPECT_GE(host.events, 1) << "the first reconciliation's event is shown";

    const std::map<std::string, std::string> expected_errors = {
        {"not json", "null"},
        {R"([1, 2])", "null"},
        {R"({"cmd": "snapshot"})", "null"},
        {R"({"id": 2, "cmd": "no_such_command"})", "2"},
        {R"({"id": 3, "cmd": "mark_read", "args": {}})", "3"},
        {R"({"id": 4})", "4"},
        {R"({"id": "five", "cmd": "open_settings"})", "five"},
    };
    // The map iterates in key order, not as written above: "[1, 2]" goes first. The calls do not
    // depend on each other, so the order does not matter.
    for (const auto& [line, id] : expected_errors) {
      SCOPED_TRACE(line);
      host.send(line);
      auto r = host.reply();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(id_of(*r), id);
      ASSERT_TRUE(r->find("err").has_value());
      EXPECT_TRUE(r->find("err")->is_string());
    }
    // Blank lines carry no call and get no answer.
    host.send("");
    // Built with the serialiser because the device id is known only at run time. The message goes
    // to the host's own id, so no second peer is needed.
    const std::string note = util::json::dump(util::json::Sorted{
        {"id", 6}, {"cmd", "send_message"}, {"args", {{"peerId", own_id}, {"text", "kept"}}}});
    host.send(note);
    auto sent = host.reply();
    ASSERT_TRUE(sent.has_value());
    // An answer to the blank line would be read here in place of this one and fail the id check.
    EXPECT_EQ(id_of(*sent), "6");
    EXPECT_TRUE(sent->find("ok")->is_string());

    host.close_input();
    std::vector<std::string> extra;
    // Reads on to the end of output, so a late or doubled answer is caught; state events may still
    // appear.
    while (auto l = host.line(std::chrono::seconds(10))) {
      if (*l != R"({"event": "state-changed"})") extra.push_back(*l);
    }
    // The streamed text is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(extra.empty()) << extra.front();
    EXPECT_EQ(host.exit_status(), 0);
  }

  // A restart on the same folders keeps the history.
  Host again(folders());
  ASSERT_TRUE(again.started());
  again.send(util::json::dump(
      util::json::Sorted{{"id", 1}, {"cmd", "list_messages"}, {"args", {{"peerId", own_id}}}}));
  auto page = again.reply();
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->find("ok").has_value());
  // Exactly one message: the refused calls of the first run left nothing in this conversation, and
  // the kept one is not doubled.
  ASSERT_EQ(page->find("ok")->items().size(), 1u);
  EXPECT_EQ(page->find("ok")->items().front().find("text")->text(), "kept");
  again.close_input();
  EXPECT_EQ(again.exit_status(), 0);
}

}  // namespace
