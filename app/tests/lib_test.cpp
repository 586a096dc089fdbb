// ctest-labels: threaded
#include "lib/lib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "asleep.hpp"
#include "base/store.hpp"
#include "network/discovery.hpp"
#include "fake_sink.hpp"
#include "identities.hpp"
#include "network/identity.hpp"
#include "network/network.hpp"
#include "scripted_server.hpp"
#include "base/settings.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"
#include "features/chat/chat_detail.hpp"
#include "features/transfer/transfer_detail.hpp"
#include "two_copies.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

namespace {

using util::json::Kind;
using util::json::Value;

// A plain fixed pool, joined when dropped.
class ThreadPool final : public lib::TaskPool {
 public:
  // The threads start in the constructor's body, when the mutex, condition variable and queue that
  // work() uses have all been constructed.
  explicit ThreadPool(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) workers_.emplace_back([this] { work(); });
  }
  // Tasks already queued still run before the join returns, because work() leaves its loop only
  // once the queue is empty. A task that never finishes would therefore hang the destructor.
  ~ThreadPool() override {
    {
      // The flag changes under the mutex so that a worker that has just tested its wait condition,
      // but is not yet asleep, cannot miss the notification.
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    // One notification per waiting worker is needed here, since every one of them has to see
    // closing_ and return.
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a mutex
    // still held here.
    wake_.notify_one();
  }

 private:
  // Each worker repeats: wait, take the oldest task, release the lock, run it. Tasks start in the
  // order they were posted, but with more than one worker they may overlap and finish in another
  // order.
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
        // After the wait an empty queue can only mean closing_. Testing the queue and not the flag
        // is what drains the remaining tasks at shutdown.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run without the lock, so that other workers can take tasks and the task itself may post
      // more. An exception leaving the task would end the process, as it would leave the thread's
      // function.
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// Whether this process sees only loopback addresses, as inside `unshare -n`.
// Tests that start the peer service or open sockets run only then.
bool isolated() {
  // A list that cannot be read counts as not isolated, so the guarded tests are skipped in doubt.
  // An empty list does count as isolated, since all_of holds for no elements.
  auto list = interface_list::interfaces();
  return list && std::ranges::all_of(*list, [](const interface::Interface& i) { return i.address.starts_with("127."); });
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and let the test body run on. TearDown still runs after a skip,
// so the runtime is settled either way.
#define REQUIRE_ISOLATED() \
  if (!isolated()) GTEST_SKIP() << "starts the peer service: run inside `unshare -n` with loopback up"

using test::free_port;

// A text that does not parse is recorded as a failure with the text itself, and the caller goes on
// with a default document instead of an exception.
util::json::Document parsed(const std::string& text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : util::json::Document();
}

// The keys come in the order the object holds them, which lets tests compare field order. They are
// copied, so the result does not depend on the document's lifetime.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& m : object.members()) out.emplace_back(m.key);
  return out;
}

// The first object anywhere in `v` whose keys are not in ascending byte order.
std::optional<std::string> unsorted_object(const Value& v, const std::string& where = "$") {
  // Works depth first and returns a path to the first offender: from "$" through the key "peers"
  // to item 0 gives "$.peers[0]". An object's own keys are tested before its members' values, so
  // the outermost violation on a path is the one named.
  if (v.is_object()) {
    const auto k = keys(v);
    // std::string compares characters as unsigned bytes, so non-ASCII keys sort after ASCII ones.
    // Equal neighbours pass, so this does not detect duplicate keys.
    if (!std::ranges::is_sorted(k)) return where;
    for (const auto& m : v.members()) {
      if (auto bad = unsorted_object(m.value, where + "." + std::string(m.key))) return bad;
    }
  }
  std::size_t i = 0;
  for (const Value& item : v.items()) {
    if (auto bad = unsorted_object(item, where + "[" + std::to_string(i++) + "]")) return bad;
  }
  return std::nullopt;
}

// Each test gets its own temporary folder with a runtime opened on it, and talks to that runtime
// mainly through lib::call, as a page would. Tests also reach into rt_ to prepare state that no
// command creates, or to compare memory with what was stored.
class LibTest : public testing::Test {
 protected:
  void SetUp() override { open(); }

  // Also used by restart(), so it must work on folders that already hold data. The assertions
  // return from this function only; from SetUp, a fatal failure makes GoogleTest skip the test
  // body.
  void open() {
    auto rt = lib::open_runtime(config_dir(), (dir_ / "data").string());
    ASSERT_TRUE(rt.has_value()) << rt.error();
    rt_ = std::move(*rt);
    // Attached to the runtime just opened, so sink_ is replaced at every open. Event counts taken
    // before a restart() must not be compared with ones taken after it.
    sink_ = test::attach_sink(*rt_);
  }
  // As the program's next start finds the folders.
  void restart() {
    // The old runtime is settled and released before the folders are opened again, so what the new
    // one knows comes from the stored files and not from work still in progress.
    ASSERT_TRUE(test::stop_and_settle(rt_));
    rt_.reset();
    open();
  }

  void TearDown() override {
    // TearDown runs even when SetUp failed, and rt_ is then still empty.
    if (rt_) {
      EXPECT_TRUE(test::stop_and_settle(rt_));
    }
  }

  // Turns the callback interface into a blocking call. Asynchronous commands answer from a pool
  // thread, so the future is waited for; the promise may be captured by reference because this
  // function does not return before the answer. An answer given twice would throw from set_value.
  lib::Reply call(std::string_view name, std::string_view args = "{}") {
    std::promise<lib::Reply> answer;
    auto future = answer.get_future();
    lib::call(rt_, pool_, name, args, [&](lib::Reply r) { answer.set_value(std::move(r)); });
    return future.get();
  }

  // The reply's JSON, failing the test on an error reply.
  util::json::Document ok(std::string_view name, std::string_view args = "{}") {
    // Only records the failure and returns a default document, so a test that needs the content
    // should assert on its kind or size before reading further.
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args << ": " << r.error();
    return r ? parsed(*r) : util::json::Document();
  }

  // The transfer ids in the snapshot's order.
  std::vector<std::string> listed_transfers() {
    std::vector<std::string> out;
    // The document is kept in a local for the whole loop, so the values the loop visits do not
    // outlive it.
    const auto snap = ok("snapshot");
    for (const Value& t : snap.find("transfers")->items()) out.emplace_back(t.find("transferId")->text());
    return out;
  }

  std::string config_dir() const { return (dir_ / "config").string(); }
  std::filesystem::path settings_file() const { return dir_ / "config" / "settings.json"; }
  // The reference points into the current runtime. Copy the string if it is needed after restart()
  // has replaced rt_.
  const std::string& own_id() const { return rt_->identity.device_id; }

  // An unread message as received from `peer`, with the text "m<n>" and a fresh id. The trailing 0
  // is the seq; tests that need the stored number read it back through list_messages.
  model::Message incoming(const std::string& peer, int n) {
    return model::Message{model::id(), peer, false, "m" + std::to_string(n), model::now(), "delivered", 0};
  }
  void store(const model::Message& m) { ASSERT_TRUE(storage::save_message(*rt_, m).has_value()); }

  // Puts the peer into the memory map only, with no row in the database. Tests about stored peers
  // must insert that row as well. The host, port and latency are fixed so that a test can
  // recognise them later.
  void add_peer_entry(const std::string& id, const std::string& name) {
    model::Peer p;
    p.deviceId = id;
    p.displayName = name;
    p.host = "10.0.0.9";
    p.port = 24250;
    p.trusted = true;
    p.latencyMs = 1.5;
    p.lastSeen = 7;
    rt_->peers.lock()->insert_or_assign(id, p);
  }

  // Reads the row directly, so it shows what was stored and not what memory holds. A missing row
  // and a failed query both give "". It takes the database lock, so the caller must not be holding
  // that lock already.
  std::string stored_status(const std::string& message_id) {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("SELECT status FROM messages WHERE id=?1");
    stmt->bind(1, message_id);
    if (!stmt->step().value_or(false)) return "";
    return stmt->text(0).value_or("");
  }

  // Members are destroyed in reverse order: the pool joins its workers first, then the sink and
  // the runtime go, and the folder goes last, when nothing in this fixture uses its files any
  // more.
  test::TempDir dir_;
  model::RuntimeRef rt_;
  std::shared_ptr<test::CountingSink> sink_;
  // Three workers, so a command that blocks in the pool, such as add_peer waiting on a silent
  // device, does not hold up the others.
  ThreadPool pool_{3};
};

// ---- dispatching ------------------------------------------------------------------

TEST_F(LibTest, ArgumentsAreDecodedByKeyBeforeTheBodyRuns) {
  struct Case {
    std::string_view command;
    std::string_view args;
    // The reply text, or the beginning of the error text.
    std::string_view expected;
    // Chooses the comparison: an accepted row must match the whole reply, a refused one only the
    // beginning of its error, so details that follow may change.
    bool success;
  };
  // The numbers sit just past a limit: 9223372036854775808 is 2^63, one above the largest i64, and
  // 65536 is one above the largest u16. A row with several faults pins which is reported:
  // {"text":7} lacks peerId and has a wrongly typed text, and the missing peerId wins. In the text
  // "1 OR 1=1" the type alone decides, so it is refused before any query.
  const Case cases[] = {
      {"send_message", R"({})", "invalid args `peerId` for command `send_message`: missing field", false},
      {"send_message", R"({"peerId":5,"text":"x"})",
       "invalid args `peerId` for command `send_message`: invalid type: integer `5`, expected a string", false},
      {"send_message", R"({"peerId":null,"text":"x"})",
       "invalid args `peerId` for command `send_message`: invalid type: null, expected a string", false},
      // The first argument that cannot be read is the one reported.
      {"send_message", R"({"text":7})", "invalid args `peerId` for command `send_message`: missing field", false},
      {"send_message", R"({"peerId":"p"})", "invalid args `text` for command `send_message`: missing field", false},
      {"retry_message", R"({"peerId":"p","messageId":["m"]})",
       "invalid args `messageId` for command `retry_message`: invalid type: sequence, expected a string", false},
      // Only `before` and `after` may be missing or null.
      {"list_messages", R"({"peerId":"p"})", "[]", true},
      {"list_messages", R"({"peerId":"p","before":null})", "[]", true},
      {"list_messages", R"({"peerId":"p","before":"5"})",
       "invalid args `before` for command `list_messages`: invalid type: string \"5\", expected i64", false},
      {"list_messages", R"({"peerId":"p","before":1.5})",
       "invalid args `before` for command `list_messages`: invalid type: floating point `1.5`", false},
      {"list_messages", R"({"peerId":"p","before":9223372036854775808})",
       "invalid args `before` for command `list_messages`: invalid value: integer `9223372036854775808`", false},
      {"list_messages", R"({"before":1})", "invalid args `peerId` for command `list_messages`: missing field", false},
      {"list_messages", R"({"peerId":"p","after":null,"before":null})", "[]", true},
      {"list_messages", R"({"peerId":"p","after":"5"})",
       "invalid args `after` for command `list_messages`: invalid type: string \"5\", expected i64", false},
      {"list_messages", R"({"peerId":"p","after":1.5})",
       "invalid args `after` for command `list_messages`: invalid type: floating point `1.5`", false},
      {"list_messages", R"({"peerId":"p","after":9223372036854775808})",
       "invalid args `after` for command `list_messages`: invalid value: integer `9223372036854775808`", false},
      {"list_messages", R"({"peerId":"p","after":"1 OR 1=1"})",
       "invalid args `after` for command `list_messages`: invalid type: string \"1 OR 1=1\", expected i64", false},
      // Ports: 0 to 65535, integers only; refused before any connection.
      {"add_peer", R"({"host":"127.0.0.1","port":70000})",
       "invalid args `port` for command `add_peer`: invalid value: integer `70000`, expected u16", false},
      {"add_peer", R"({"host":"127.0.0.1","port":"1"})",
       "invalid args `port` for command `add_peer`: invalid type: string \"1\", expected u16", false},
      {"add_peer", R"({"host":"127.0.0.1","port":-1})", "invalid args `port` for command `add_peer`: invalid value",
       false},
      {"add_peer", R"({"host":"127.0.0.1","port":null})", "invalid args `port` for command `add_peer`: invalid type: null",
       false},
      {"add_peer", R"({"host":null,"port":1})", "invalid args `host` for command `add_peer`: invalid type: null", false},
      {"set_presence", R"({"presence":"idle"})", "invalid args `presence` for command `set_presence`: unknown variant",
       false},
      {"set_presence", R"({"presence":{"away":1}})",
       "invalid args `presence` for command `set_presence`: invalid type: map, expected string or map", false},
      {"set_presence", R"({"presence":null})", "invalid args `presence` for command `set_presence`: invalid type: null",
       false},
      {"set_display_name", R"({"displayName":true})",
       "invalid args `displayName` for command `set_display_name`: invalid type: boolean `true`", false},
      {"set_interface_enabled", R"({"name":"lo","enabled":"true"})",
       "invalid args `enabled` for command `set_interface_enabled`: invalid type: string \"true\", expected a boolean",
       false},
      {"set_interface_enabled", R"({"enabled":true})",
       "invalid args `name` for command `set_interface_enabled`: missing field", false},
      {"save_settings", R"({"settings":{"port":1}})",
       "invalid args `settings` for command `save_settings`: missing field `displayName`", false},
      {"save_settings", R"({"settings":{"displayName":"a","port":65536}})",
       "invalid args `settings` for command `save_settings`: invalid value: integer `65536`", false},
      {"save_settings", R"({"settings":null})", "invalid args `settings` for command `save_settings`: invalid type: null",
       false},
      // Keys a command does not use are ignored, also ones naming the state.
      {"mark_read", R"({"peerId":"p","rt":1,"app":{}})", "null", true},
      // Two values under one key: which was meant cannot be known.
      {"mark_read", R"({"peerId":"a","peerId":"b"})", "invalid args `peerId` for command `mark_read`: duplicate field",
       false},
      {"mark_read", R"(["p"])",
       "invalid args `peerId` for command `mark_read`: invalid type: sequence, expected a map", false},
      {"mark_read", R"({"peerId":)", "invalid args for command `mark_read`: ", false},
      // Commands without arguments take any object and an empty text.
      {"stop_service", R"({"x":1})", "null", true},
      {"stop_service", "", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    // Taken anew for every row, because accepted rows do run their command and may emit events of
    // their own.
    const int events = sink_->count.load();
    const auto reply = call(c.command, c.args);
    if (c.success) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, c.expected);
    } else {
      ASSERT_FALSE(reply.has_value()) << *reply;
      EXPECT_TRUE(reply.error().starts_with(c.expected)) << reply.error();
      // The event count stands in for the body having run: a refusal while decoding must leave it
      // as it was.
      EXPECT_EQ(sink_->count.load(), events) << "the body ran";
    }
  }
  // The accepted rows are list_messages, mark_read and stop_service, none of which saves settings,
  // so a file here could only come from a refused row.
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "a refused settings command wrote the file";
}

TEST_F(LibTest, OnlyExactNamesAreCommands) {
  // Near misses of a real name: other case, surrounding blanks, a prefix and a longer word, then
  // the empty name and a plausible name that is no command. None may be matched loosely.
  for (std::string_view name : {"Snapshot", "snapshot ", " snapshot", "snap", "snapshots", "", "offer_file"}) {
    std::optional<lib::Reply> answer;
    // An unknown name returns false and is still answered, before lib::call returns. That is why
    // the answer is read without waiting; a caller that ignores the return value gets its reply
    // all the same.
    EXPECT_FALSE(lib::call(rt_, pool_, name, "{}", [&](lib::Reply r) { answer = std::move(r); })) << name;
    ASSERT_TRUE(answer.has_value()) << "no answer for " << name;
    EXPECT_EQ(answer->error(), "command `" + std::string(name) + "` not found");
  }
  std::vector<std::string_view> async;
  for (std::string_view name : lib::command_names()) {
    if (lib::is_async(name)) async.push_back(name);
  }
  // Sorted so that the comparison does not depend on the order of the command table.
  std::ranges::sort(async);
  EXPECT_EQ(async, (std::vector<std::string_view>{"add_peer", "open_settings", "set_interface_enabled"}));
  // Pins the size of the command table, so adding or removing a command has to be a deliberate
  // change here too.
  EXPECT_EQ(lib::command_names().size(), 26u);
}

TEST_F(LibTest, SettingsWindowIsNotAvailable) {
  // call() hands over no window shell, and without one the command answers with this error and
  // creates nothing.
  EXPECT_EQ(call("open_settings").error(), "設定画面はこのビルドでは利用できません");
}

// A window shell that records what it was asked and fails where told to.
class FakeWindows final : public lib::WindowShell {
 public:
  // The title checked further down ends in this name, which shows that the command asks the shell
  // for it.
  std::string product_name() const override { return "Tovik LAN Messenger"; }
  // Logged like the requests, so the tests can check that the question comes before the action.
  bool has_window(std::string_view label) override {
    log.push_back("has " + std::string(label));
    return open.contains(std::string(label));
  }
  model::Status show_window(std::string_view label) override { return step("show " + std::string(label), fail_show); }
  model::Status focus_window(std::string_view label) override {
    return step("focus " + std::string(label), fail_focus);
  }
  // The options are recorded before the outcome is known, so `created` counts refused attempts
  // too. The label enters `open` only on success, and that decides what has_window answers next
  // time.
  model::Status create_window(const lib::WindowOptions& options) override {
    created.push_back(options);
    auto status = step("create " + options.label, fail_create);
    if (status) open.insert(options.label);
    return status;
  }

  // The labels of windows that exist. A test clears it to act as the user closing the window.
  std::set<std::string> open;
  std::vector<std::string> log;
  std::vector<lib::WindowOptions> created;
  // While one of these is set, its request fails with that text; it stays in force until the test
  // resets it.
  std::optional<std::string> fail_show, fail_focus, fail_create;

 private:
  // Logs first and fails second, so a refused request still appears in the log.
  model::Status step(std::string what, const std::optional<std::string>& failure) {
    log.push_back(std::move(what));
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

TEST_F(LibTest, OpenSettingsMakesOneWindowAndThenBringsItForward) {
  auto windows = std::make_shared<FakeWindows>();
  // Does the same as call() but passes the window shell along. The command is asynchronous, so the
  // answer has to be waited for.
  auto open_settings = [&] {
    std::promise<lib::Reply> answer;
    auto future = answer.get_future();
    // The page's "app" key is ignored: the handle comes from the shell.
    lib::call(rt_, pool_, "open_settings", R"({"app":"x"})", [&](lib::Reply r) { answer.set_value(std::move(r)); },
              windows);
    return future.get();
  };

  EXPECT_EQ(open_settings(), lib::Reply("null"));
  ASSERT_EQ(windows->created.size(), 1u);
  const lib::WindowOptions& made = windows->created[0];
  EXPECT_EQ(made.label, "settings");
  EXPECT_EQ(made.page, "index.html?view=settings");
  EXPECT_EQ(made.title, "アプリ設定 — Tovik LAN Messenger");
  // Widths and heights are compared in one go, as a tuple of references against a tuple of
  // doubles: 680 by 760, and no smaller than 560 by 520.
  EXPECT_EQ(std::tie(made.width, made.height, made.min_width, made.min_height), std::tuple(680.0, 760.0, 560.0, 520.0));

  EXPECT_EQ(open_settings(), lib::Reply("null"));
  EXPECT_EQ(windows->created.size(), 1u);
  // The first call finds no window and creates one, without a show or focus request. The second
  // finds it and shows it before focusing it.
  EXPECT_EQ(windows->log, (std::vector<std::string>{"has settings", "create settings", "has settings",
                                                     "show settings", "focus settings"}));

  // A failed show is reported and not followed by the focus request.
  windows->log.clear();
  windows->fail_show = "window is gone";
  // The shell's own error text is the reply, passed on unchanged.
  EXPECT_EQ(open_settings(), lib::Reply(std::unexpected("window is gone")));
  EXPECT_EQ(windows->log, (std::vector<std::string>{"has settings", "show settings"}));
  windows->fail_show.reset();
  windows->fail_focus = "cannot focus";
  // Here the show succeeds and the focus fails: a failure in the last step is reported too and not
  // swallowed.
  EXPECT_EQ(open_settings(), lib::Reply(std::unexpected("cannot focus")));

  // Closed by the user: the next call makes a new one; a refused creation is the reply.
  windows->open.clear();
  windows->fail_create = "a window labelled `settings` already exists";
  EXPECT_EQ(open_settings(), lib::Reply(std::unexpected("a window labelled `settings` already exists")));
  windows->fail_create.reset();
  // fail_focus is still set, yet the call succeeds, because a newly created window gets no focus
  // request.
  EXPECT_EQ(open_settings(), lib::Reply("null"));
  // Three attempts: the first window, the refused one and the one made after it. The calls that
  // found an open window added nothing.
  EXPECT_EQ(windows->created.size(), 3u);
}

TEST_F(LibTest, CommandsNeedingTheStateRefuseWithoutIt) {
  const model::RuntimeRef none;
  std::optional<lib::Reply> answer;
  // The call returns true although the reply is an error: the return value tells whether the name
  // is a command, not whether it succeeded. The arguments are valid, so it is the missing state
  // that is reported.
  EXPECT_TRUE(lib::call(none, pool_, "mark_read", R"({"peerId":"p"})", [&](lib::Reply r) { answer = r; }));
  EXPECT_EQ(answer->error(), "state not managed for field `rt` on command `mark_read`");
  answer.reset();
  // Not every command needs the state. Listing the interfaces works without it, so it must not be
  // refused along with the rest.
  lib::call(none, pool_, "list_interfaces", "{}", [&](lib::Reply r) { answer = r; });
  EXPECT_TRUE(answer->has_value());
}

// ---- snapshot ------------------------------------------------------------------------

TEST_F(LibTest, SnapshotHasSortedKeysAtEveryDepth) {
  // One peer and one transfer, with a file in it, so that the arrays have items and the check
  // reaches nested objects.
  add_peer_entry("p1", "Peer");
  model::Pending entry;
  entry.transfer.transferId = "t1";
  entry.transfer.peerId = "p1";
  entry.transfer.status = "completed";
  entry.transfer.files.push_back(model::FileSpec{"f", "name", "1", std::string(64, '0')});
  entry.deadline = model::Clock::now() + std::chrono::hours(1);
  // Written straight into the map, which spares the test a real transfer; the snapshot reads its
  // transfers from there.
  rt_->transfers.lock()->emplace("t1", entry);

  const auto snap = ok("snapshot");
  EXPECT_EQ(keys(snap), (std::vector<std::string>{"discoveryError", "identity", "interfaces", "lowSpace", "now", "peers",
                                                  "running", "settings", "transfers"}));
  // Compared with nullopt so that a failure prints the path of the offending object.
  EXPECT_EQ(unsorted_object(snap), std::nullopt);
  EXPECT_EQ(keys(*snap.find("identity")),
            (std::vector<std::string>{"certificate", "deviceId", "displayName", "fingerprint", "presence"}));
  // The first peer is the own device, which heads the list, and not the entry added above.
  EXPECT_EQ(keys(snap.find("peers")->items().front()),
            (std::vector<std::string>{"deviceId", "displayName", "host", "lastSeen", "latencyMs", "port", "presence",
                                      "trusted", "unread"}));
  EXPECT_EQ(keys(snap.find("transfers")->items().front()),
            (std::vector<std::string>{"bytes", "error", "files", "outgoing", "peerId", "saved", "status", "total",
                                      "transferId"}));
  // A runtime that was just opened and never started has no discovery error, is not running and
  // carries the default name.
  EXPECT_TRUE(snap.find("discoveryError")->is_null());
  EXPECT_FALSE(snap.find("running")->boolean());
  EXPECT_EQ(snap.find("settings")->find("displayName")->text(), "このPC");
  EXPECT_EQ(snap.find("identity")->find("deviceId")->text(), own_id());
}

// Below the floor of free space no peer's message is stored; the snapshot
// says so from a reading of its own at each call, with no message written.
TEST_F(LibTest, SnapshotTellsWhileTheDataFolderIsBelowTheChatFloor) {
  // The floor is set through a free function and so outlives the fixture. Restoring it in a
  // destructor also covers an early return by ASSERT, after which later tests would otherwise run
  // with an unreachable floor.
  struct FloorReset {
    ~FloorReset() { chat::set_space_floor_for_tests(chat::min_free_data_bytes); }
  } reset;
  const std::string data = (dir_ / "data").string();
  // What the field of the next call's answer holds.
  const auto low_space = [&] {
    // Tells a missing key from an explicit null, since the key has to be present in either state.
    // The branches are string literals, hence the C-string comparisons below.
    const auto answer = ok("snapshot");
    const auto low = answer.find("lowSpace");
    return !low ? "missing" : low->is_null() ? "null" : low->is_object() ? "object" : "other";
  };

  // The largest 64-bit value: no disk has that much free space, so the folder counts as low
  // wherever the test runs.
  constexpr std::uint64_t unreachable = std::numeric_limits<std::uint64_t>::max();
  chat::set_space_floor_for_tests(unreachable);
  const auto snap = ok("snapshot");
  const auto below = snap.find("lowSpace");
  ASSERT_TRUE(below && below->is_object());
  EXPECT_EQ(keys(*below), (std::vector<std::string>{"floor", "folder", "free"}));
  // Both amounts travel as decimal text, which keeps a value such as 2^64 - 1 exact; a reader that
  // holds numbers as doubles would round it.
  EXPECT_EQ(below->find("floor")->text(), std::to_string(unreachable));
  EXPECT_EQ(below->find("folder")->text(), data);
  const std::string free(below->find("free")->text());
  // Needed before the next two checks: all_of would accept an empty text, and stoull would throw
  // on it.
  ASSERT_FALSE(free.empty());
  EXPECT_TRUE(std::ranges::all_of(free, [](char c) { return c >= '0' && c <= '9'; })) << free;
  EXPECT_LT(std::stoull(free), unreachable);

  // Space enough again: gone at the next call.
  chat::set_space_floor_for_tests(0);
  EXPECT_STREQ(low_space(), "null");

  // A folder whose space cannot be read holds nothing back, so tells nothing.
  chat::set_space_floor_for_tests(unreachable);
  // The runtime looks for the folder under its old path, so the rename makes the reading fail.
  // Only non-fatal checks stand between the two renames, so the folder gets its name back even if
  // one of them fails.
  std::filesystem::rename(data, data + ".moved");
  EXPECT_STREQ(low_space(), "null");
  std::filesystem::rename(data + ".moved", data);
  EXPECT_STREQ(low_space(), "object");
}

TEST_F(LibTest, SnapshotListsTheOwnDeviceOnceAndFirst) {
  {
    // With no peer added, the list still holds one entry, the device itself. It counts as trusted,
    // has no latency, and its last-seen time is close to now.
    auto single = ok("snapshot");
    const auto& peers = single.find("peers")->items();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.front().find("deviceId")->text(), own_id());
    EXPECT_TRUE(peers.front().find("trusted")->boolean());
    EXPECT_TRUE(peers.front().find("latencyMs")->is_null());
    EXPECT_GE(std::stoull(std::string(peers.front().find("lastSeen")->text())), model::now() - 5);
  }
  // "zzz" would sort last among these names, so finding it first shows that the own device is
  // placed and not sorted.
  ASSERT_TRUE(call("set_display_name", R"({"displayName":"zzz"})").has_value());
  // Byte order: upper case before lower case, a prefix first, non-ASCII last.
  add_peer_entry("a", "beta");
  add_peer_entry("b", "Ärger");
  add_peer_entry("c", "Alpha");
  add_peer_entry("d", "Al");
  // The map should hold no such entry, but if it does, the snapshot must neither list the device
  // twice nor take this name for it.
  add_peer_entry(own_id(), "a stale entry under the own id");
  store(incoming("a", 1));
  store(incoming("a", 2));
  // A message from the own id counts as unread for the own entry, which explains the leading "1"
  // in the expected list.
  store(incoming(own_id(), 3));

  const auto snap = ok("snapshot");
  std::vector<std::string> names;
  std::vector<std::string> unread;
  for (const Value& p : snap.find("peers")->items()) {
    names.emplace_back(p.find("displayName")->text());
    unread.emplace_back(p.find("unread")->text());
  }
  // "Al" is a prefix of "Alpha" and comes before it, both start with a capital and precede "beta",
  // and "Ä" begins with the byte 0xC3, above any ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"zzz", "Al", "Alpha", "beta", "Ärger"}));
  // In the order of the names: one message for the own id, none for "Al" and "Alpha", two for
  // "beta", which is peer "a", and none for "Ärger".
  EXPECT_EQ(unread, (std::vector<std::string>{"1", "0", "0", "2", "0"}));
}

TEST_F(LibTest, SnapshotExpiresOnlyIncomingOffersAndAcceptancesPastTheirDeadline) {
  const auto past = model::Clock::now() - std::chrono::seconds(1);
  const auto future = model::Clock::now() + std::chrono::hours(1);
  struct Entry {
    std::string id;
    bool outgoing;
    std::string status;
    model::Clock::time_point deadline;
    // The status wanted after the snapshot, both in its reply and in the map.
    std::string expected;
  };
  const std::vector<Entry> entries = {
      {"in-offered-late", false, "offered", past, "expired"},
      {"in-accepted-late", false, "accepted", past, "expired"},
      {"in-offered-in-time", false, "offered", future, "offered"},
      {"in-transferring-late", false, "transferring", past, "transferring"},
      {"in-completed-late", false, "completed", past, "completed"},
      // The sender's entry waits for the peer's answer, whatever its own deadline.
      {"out-offered-late", true, "offered", past, "offered"},
      {"out-preparing-late", true, "preparing", past, "preparing"},
  };
  {
    // The lock is confined to this block, because the snapshot needs the same map.
    auto map = rt_->transfers.lock();
    for (const Entry& e : entries) {
      model::Pending p;
      p.transfer.transferId = e.id;
      p.transfer.outgoing = e.outgoing;
      p.transfer.status = e.status;
      // Every entry starts with a token, so the check at the end can tell which ones lost theirs.
      p.token = "token";
      p.deadline = e.deadline;
      map->emplace(e.id, p);
    }
  }
  const int events = sink_->count.load();
  const auto snap = ok("snapshot");
  EXPECT_EQ(sink_->count.load(), events) << "expiry emits no event";
  std::map<std::string, std::string> shown;
  for (const Value& t : snap.find("transfers")->items()) {
    shown[std::string(t.find("transferId")->text())] = t.find("status")->text();
  }
  auto map = rt_->transfers.lock();
  for (const Entry& e : entries) {
    // Checked in the reply and in memory: the snapshot does not merely display "expired", it
    // changes the entry itself.
    EXPECT_EQ(shown[e.id], e.expected) << e.id;
    EXPECT_EQ(map->at(e.id).transfer.status, e.expected) << e.id;
    // Expiring takes the token away with the status; entries that were left alone must keep
    // theirs.
    EXPECT_EQ(map->at(e.id).token.has_value(), e.expected != "expired") << e.id;
  }
}

// The snapshot lists transfers newest first, incoming and outgoing alike; a
// change keeps an entry's place, and so does its stored row, which start-up
// reads newest first.
TEST_F(LibTest, SnapshotListsTransfersNewestFirstAcrossChangesAndRestarts) {
  add_peer_entry("p", "Peer");
  // Offers are taken only from a stored device.
  ASSERT_TRUE(store::upsert_peer(*rt_->db.lock(), "p", "Peer", "10.0.0.9", 24250, store::Bytes{1, 2, 3}).has_value());
  // Acts as the peer: builds an offer with one file, hands it to receive_offer as if it had
  // arrived from the network, and returns its id.
  const auto offer_from_peer = [&] {
    const std::string id = model::id();
    const auto body = parsed(util::json::dump(util::json::Sorted{
        {"files", util::json::Sorted::array({model::to_value(model::FileSpec{model::id(), "a", "1", std::string(64, '0')})})},
        {"transferId", id},
        {"type", "offer"}}));
    EXPECT_TRUE(transfer::receive_offer(*rt_, "p", "192.0.2.1", body).has_value());
    // The change is empty. The call is made because it stores the entry, which has to be in the
    // database to be found after the restart.
    rt_->update_transfer(id, [](model::Pending&) {});
    return id;
  };
  const auto listed = [&] { return listed_transfers(); };
  const auto status_of = [&](const std::string& id) { return rt_->transfers.lock()->at(id).transfer.status; };

  std::vector<std::string> created;  // oldest first
  created.push_back(offer_from_peer());
  created.push_back(offer_from_peer());
  // The device's own offer, whose sender fails at once, at the size of its
  // file, and stores the failure.
  test::sparse_file(dir_ / "too-large.bin", transfer::max_file_size + 1);
  // One byte over the limit, so the send is refused by size and needs no hashing. offer() still
  // returns an id, as the failure comes later and on another thread.
  created.push_back(transfer::offer(rt_, "p", {(dir_ / "too-large.bin").string()}).value());
  ASSERT_TRUE(test::eventually([&] { return status_of(created.back()) == "failed"; }));
  created.push_back(offer_from_peer());
  created.push_back(offer_from_peer());
  // `created` runs from oldest to newest and the snapshot the other way round, hence the reverse
  // iterators.
  const std::vector<std::string> newest_first(created.rbegin(), created.rend());
  EXPECT_EQ(listed(), newest_first);

  // Changes, the oldest entry's last, move nothing.
  for (const std::string& id : newest_first) {
    rt_->update_transfer(id, [](model::Pending& p) { p.transfer.bytes = "1"; });
  }
  EXPECT_EQ(listed(), newest_first);

  restart();
  // The same order again, now rebuilt from the stored rows, which shows that neither the updates
  // nor the mix of incoming and outgoing entries disturbed it.
  EXPECT_EQ(listed(), newest_first);
}

// An entry's place is its creation, not its first stored record: a large
// send that is still hashing when a small one made after it is stored lists
// after the small one, in the session and after a restart alike.
TEST_F(LibTest, TransfersKeepTheirCreationOrderAcrossARestart) {
  add_peer_entry("p", "Peer");
  {
    // Loopback, where nobody serves: the small send is stored "offered", then its offer fails.
    auto peers = rt_->peers.lock();
    peers->at("p").host = "127.0.0.1";
    peers->at("p").port = test::free_port();
  }
  const auto big_path = dir_ / "big.bin";
  // Sparse, so that hashing it takes minutes and no disk.
  test::sparse_file(big_path, transfer::max_file_size);
  test::write_file(dir_ / "small.txt", "x");
  const auto status_of = [&](const std::string& id) { return rt_->transfers.lock()->at(id).transfer.status; };

  // Created first, so it has to be listed last, whichever of the two is stored first.
  const std::string big = transfer::offer(rt_, "p", {big_path.string()}).value();
  const std::string small = transfer::offer(rt_, "p", {(dir_ / "small.txt").string()}).value();
  // The small send runs its whole course while the large one is still being hashed, which makes it
  // the first of the two with a stored record.
  ASSERT_TRUE(test::eventually([&] { return status_of(small) == "failed"; }));
  // The premise of the test: had the large send already moved on, the order of storing would match
  // the order of creation and the checks below would prove nothing.
  ASSERT_EQ(status_of(big), "preparing");
  // Without the cancel, the restart would have to wait for minutes of hashing.
  transfer::cancel(rt_, big);
  // The cancel takes effect on the sending thread, so the test waits for the error it leaves on
  // the entry before going on.
  ASSERT_TRUE(test::eventually([&] { return rt_->transfers.lock()->at(big).transfer.error.has_value(); }));
  const std::vector<std::string> newest_first{small, big};
  EXPECT_EQ(listed_transfers(), newest_first);

  restart();
  EXPECT_EQ(listed_transfers(), newest_first);
}

// ---- settings commands --------------------------------------------------------------------

TEST_F(LibTest, DisplayNameIsTrimmedStoredAndReplied) {
  // In a raw string the escapes reach the JSON parser untouched. The decoded name has two blanks
  // and an ideographic space in front and a tab and a blank behind, so trimming must know more
  // than ASCII whitespace.
  const auto reply = call("set_display_name", R"({"displayName":"  \u3000Tovik\t "})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The settings record keeps its declared field order; its keys are not sorted as the snapshot's
  // are. The reply carries the whole record, not just the name.
  EXPECT_EQ(*reply, R"({"displayName":"Tovik","presence":"online","address":"","port":24250,"disabledInterfaces":[]})");
  EXPECT_EQ(rt_->settings.lock()->displayName, "Tovik");
  // Reply, memory and file have to agree, and all of it makes one event.
  EXPECT_EQ(settings::read_settings_text(test::read_file(settings_file())).value().displayName, "Tovik");
  EXPECT_EQ(sink_->count.load(), 1);
}

TEST_F(LibTest, DisplayNameRules) {
  // Three bytes in UTF-8, which shows that the limit counts bytes and not characters: 85 of them
  // are 255 bytes and pass, 86 are 258 and do not.
  const std::string three_byte = "あ";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    bool accepted;
  };
  // The limit is 256 bytes after trimming. Control characters such as tab, newline, U+0085 and
  // U+007F are refused inside a name, while tab, newline and U+0085 at either end are trimmed away
  // first. The ideographic space counts as blank, so a name made of it is empty; U+200B does not,
  // so it is a name by itself.
  const Case cases[] = {
      {"", false},
      {" \t\n ", false},
      {"\u3000\u3000", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {repeat(three_byte, 85), true},
      {repeat(three_byte, 86), false},
      // Counted after trimming.
      {"  " + std::string(256, 'a') + "  ", true},
      {"a\tb", false},
      {"a\nb", false},
      {"\tab\n", true},
      {"a\u0085b", false},
      {"ab\u0085", true},
      {"a\u007fb", false},
      {"\u200b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::json::Sorted args{{"displayName", c.name}};
    // A copy, made anew for every row since accepted rows change the settings. The lock lives only
    // for this statement and is free again when the command runs.
    const model::Settings before = *rt_->settings.lock();
    const auto reply = call("set_display_name", util::json::dump(args));
    if (c.accepted) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(rt_->settings.lock()->displayName, std::string(util::utf8::trim(c.name)));
    } else {
      EXPECT_EQ(reply.error(), "名前は空白以外の文字を含む256バイト以内で入力してください");
      // The whole record is compared, not just the name, so a refusal that touched another field
      // would show as well.
      EXPECT_EQ(*rt_->settings.lock(), before);
    }
  }
}

TEST_F(LibTest, PresenceIsStoredEvenWhenUnchanged) {
  ASSERT_EQ(ok("set_presence", R"({"presence":"away"})").kind(), Kind::null);
  EXPECT_EQ(rt_->settings.lock()->presence, model::Presence::away);
  // With the file gone, the next call can only leave one behind by writing it, although the value
  // in memory already matches.
  std::filesystem::remove(settings_file());
  ASSERT_EQ(ok("set_presence", R"({"presence":"away"})").kind(), Kind::null);
  EXPECT_EQ(settings::read_settings_text(test::read_file(settings_file())).value().presence, model::Presence::away);
  // Two calls, two events: the second is reported too, even though nothing changed.
  EXPECT_EQ(sink_->count.load(), 2);
}

// The presence argument is read as the Settings record reads its presence,
// the forms "save_settings" takes for the same record.
TEST_F(LibTest, PresenceTakesTheFormsOfTheSettingsRecord) {
  struct Case {
    const char* presence;
    std::optional<model::Presence> stored;  // none: refused
  };
  // A presence is either its name or an object with that name as its single key and null as the
  // value. A value other than null, two keys, no key, another case or an array are all refused.
  const std::vector<Case> cases = {
      {R"("busy")", model::Presence::busy},
      {R"({"away":null})", model::Presence::away},
      {R"({"online":null})", model::Presence::online},
      {R"({"busy":null})", model::Presence::busy},
      {R"({"away":1})", std::nullopt},
      {R"({"away":null,"busy":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Away":null})", std::nullopt},
      {R"(["away"])", std::nullopt},
      {R"("Away")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presence);
    // Gives every row the same start, so a refused row can be checked against a known value. For
    // the row that asks for online, memory alone proves nothing; there it is the file, left at
    // away by the row before, that shows the write happened.
    rt_->settings.lock()->presence = model::Presence::online;
    const auto reply = call("set_presence", std::string(R"({"presence":)") + c.presence + "}");
    if (c.stored) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(rt_->settings.lock()->presence, *c.stored);
      EXPECT_EQ(settings::read_settings_text(test::read_file(settings_file())).value().presence, *c.stored);
      // The record read by "save_settings" takes the same value.
      const auto record = settings::read_settings_text(std::string(R"({"displayName":"x","presence":)") +
                                                       c.presence + R"(,"port":1})");
      // The same text read as part of a whole settings record must give the same result, so the
      // two ways of setting a presence cannot drift apart.
      ASSERT_TRUE(record.has_value()) << record.error();
      EXPECT_EQ(record->presence, *c.stored);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().starts_with("invalid args `presence` for command `set_presence`: ")) << reply.error();
      EXPECT_EQ(rt_->settings.lock()->presence, model::Presence::online);
    }
  }
}

TEST_F(LibTest, FailedSettingsWriteChangesNothing) {
  // A directory in the file's place makes the final rename fail, even for root.
  std::filesystem::create_directories(settings_file() / "occupied");
  const model::Settings before = *rt_->settings.lock();
  // Each of the three commands would write the file with valid arguments, so it is the write that
  // fails. The new value may enter memory only after the file has been stored, or the two would
  // disagree until the next start.
  EXPECT_FALSE(call("set_presence", R"({"presence":"busy"})").has_value());
  EXPECT_FALSE(call("set_display_name", R"({"displayName":"new"})").has_value());
  EXPECT_FALSE(call("save_settings", R"({"settings":{"displayName":"x","port":4000}})").has_value());
  EXPECT_EQ(*rt_->settings.lock(), before);
  EXPECT_EQ(sink_->count.load(), 0);
  // The temporary file written before the failed rename has to be removed as well. The folder
  // exists here in any case, because the directory above was created inside it.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "config")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(LibTest, SavingPortZeroChangesNothing) {
  // Port 0 fits a u16 and passes the decoding, so this refusal comes from the command itself and
  // carries the user's text and not "invalid args".
  EXPECT_EQ(call("save_settings", R"({"settings":{"displayName":"x","port":0}})").error(),
            "ポートは1〜65535で指定してください");
  EXPECT_EQ(rt_->settings.lock()->port, 24250);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(sink_->count.load(), 0);
}

TEST_F(LibTest, SaveSettingsTakesOnlyThePortAndMovesTheService) {
  REQUIRE_ISOLATED();
  const std::uint16_t port = free_port();
  // Every field differs from the current settings, so one that was taken over by mistake would
  // show.
  const util::json::Sorted args{
      {"settings",
       {{"displayName", "other"}, {"presence", "busy"}, {"port", port}, {"disabledInterfaces", {"eth9"}}}}};
  const auto reply = call("save_settings", util::json::dump(args));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const model::Settings now = *rt_->settings.lock();
  // Of the submitted record only the port arrives; name, presence and disabled interfaces keep
  // their defaults.
  EXPECT_EQ(now, (model::Settings{"このPC", model::Presence::online, "", port, {}}));
  EXPECT_EQ(settings::read_settings_text(test::read_file(settings_file())).value(), now);
  // The service was not running before, so saving the port also starts it.
  EXPECT_TRUE(rt_->running.load());
  const auto snap = ok("snapshot");
  // One listening interface is enough, as which ones exist depends on the machine.
  bool listening = false;
  for (const Value& i : snap.find("interfaces")->items()) listening |= i.find("listening")->boolean();
  EXPECT_TRUE(listening);
}

TEST_F(LibTest, InterfaceChoiceNeedsAKnownNameAndEditsTheList) {
  // Needs no network and stands before the isolation check, so this part runs on every machine.
  EXPECT_EQ(call("set_interface_enabled", R"({"name":"no-such-interface0","enabled":false})").error(),
            "インターフェースが見つかりません。表示を更新してください");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  REQUIRE_ISOLATED();
  // Set in memory only, so that the service started by the command listens on a free port and not
  // on the default one.
  rt_->settings.lock()->port = free_port();
  // Starts with a duplicate on purpose. Disabling removes both "lo" entries and appends one,
  // giving x, lo; enabling removes it again and leaves x. The unknown name "x" is kept throughout.
  rt_->settings.lock()->disabledInterfaces = {"lo", "x", "lo"};
  const int events = sink_->count.load();
  // Disabling the only interface leaves nothing to listen on, which is no error.
  ASSERT_EQ(ok("set_interface_enabled", R"({"name":"lo","enabled":false})").kind(), Kind::null);
  EXPECT_EQ(rt_->settings.lock()->disabledInterfaces, (std::vector<std::string>{"x", "lo"}));
  EXPECT_FALSE(rt_->running.load());
  EXPECT_GT(sink_->count.load(), events) << "the service start reports the state";
  ASSERT_EQ(ok("set_interface_enabled", R"({"name":"lo","enabled":true})").kind(), Kind::null);
  EXPECT_EQ(rt_->settings.lock()->disabledInterfaces, (std::vector<std::string>{"x"}));
  // The stored list has to follow the one in memory, or the choice would be lost at the next
  // start.
  EXPECT_EQ(settings::read_settings_text(test::read_file(settings_file())).value().disabledInterfaces,
            (std::vector<std::string>{"x"}));
  EXPECT_TRUE(rt_->running.load());
}

// ---- conversation commands ------------------------------------------------------------------

TEST_F(LibTest, NoteToSelfIsDeliveredAtOnceAndKeptAsWritten) {
  // Built by the serializer, so the text is escaped correctly. The blanks around "hello" are there
  // to show that a message, unlike a display name, is stored untrimmed.
  const std::string args = util::json::dump(util::json::Sorted{{"peerId", own_id()}, {"text", "  hello  "}});
  const auto id = ok("send_message", args);
  ASSERT_EQ(id.kind(), Kind::string);
  // 36 characters is the length of a UUID in its hyphenated form.
  EXPECT_EQ(id.text().size(), 36u);
  EXPECT_EQ(sink_->count.load(), 1);
  const auto page = call("list_messages", util::json::dump(util::json::Sorted{{"peerId", own_id()}}));
  ASSERT_TRUE(page.has_value());
  const auto list = parsed(*page);
  ASSERT_EQ(list.items().size(), 1u);
  const Value m = list.items().front();
  // Messages keep their declared field order, which is not alphabetical, in contrast to the
  // objects in the snapshot.
  EXPECT_EQ(keys(m),
            (std::vector<std::string>{"messageId", "peerId", "outgoing", "text", "timestamp", "status", "seq"}));
  EXPECT_EQ(m.find("messageId")->text(), id.text());
  EXPECT_EQ(m.find("text")->text(), "  hello  ");
  EXPECT_EQ(m.find("status")->text(), "delivered");
  // A note to self is an outgoing message that is already delivered, because there is no other
  // device to wait for.
  EXPECT_TRUE(m.find("outgoing")->boolean());
}

TEST_F(LibTest, SendMessageChecksTheTextBeforeThePeer) {
  auto send = [&](const std::string& peer, const std::string& text) {
    return call("send_message", util::json::dump(util::json::Sorted{{"peerId", peer}, {"text", text}}));
  };
  const std::string bad_text = "本文は空白以外の文字を含む64KiB以内で入力してください";
  // Both the peer and the text are wrong here, and the text is the one reported.
  EXPECT_EQ(send("unknown", " \n ").error(), bad_text);
  EXPECT_EQ(send("unknown", "hi").error(), "端末が見つかりません");
  // 64 KiB is 65536 bytes, which still passes; one byte more does not. The messages go to the own
  // device, so the accepted one causes no traffic.
  EXPECT_TRUE(send(own_id(), std::string(65536, 'x')).has_value());
  EXPECT_EQ(send(own_id(), std::string(65537, 'x')).error(), bad_text);
}

TEST_F(LibTest, MessagesArePagedFromTheNewest) {
  for (int i = 0; i < 120; ++i) store(incoming("p", i));
  // Returns only the seq numbers of one page. Without `before` the argument is left out
  // altogether, which asks for the newest page.
  auto page = [&](std::optional<std::int64_t> before) {
    util::json::Sorted args{{"peerId", "p"}};
    if (before) args["before"] = *before;
    const auto list = ok("list_messages", util::json::dump(args));
    std::vector<std::int64_t> seqs;
    for (const Value& m : list.items()) seqs.push_back(std::stoll(std::string(m.find("seq")->text())));
    return seqs;
  };
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> all;
  std::optional<std::int64_t> cursor;
  for (;;) {
    const auto seqs = page(cursor);
    sizes.push_back(seqs.size());
    if (seqs.empty()) break;
    EXPECT_TRUE(std::ranges::is_sorted(seqs));
    // Pages arrive newest first but each one runs upwards, so an older page goes in front and
    // `all` ends up in ascending order.
    all.insert(all.begin(), seqs.begin(), seqs.end());
    // The smallest seq seen becomes the next bound. `before` excludes the message it names,
    // otherwise the loop would fetch that one again and never reach an empty page.
    cursor = seqs.front();
  }
  // 120 messages in pages of at most 50 are 50, 50 and 20; the empty page after them is how a
  // reader learns that there is no more.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
  EXPECT_TRUE(std::ranges::is_sorted(all));
  // The set drops duplicates, so 120 means that no message was returned twice and none was
  // skipped.
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 120u);
  // Numbers at or below the lowest possible seq are valid input and give an empty page, not an
  // error.
  for (std::int64_t before : {1, 0, -5}) EXPECT_TRUE(page(before).empty()) << before;
}

// A reader who left the newest behind comes back down page by page: each page starts right after the
// message given, runs oldest first, and the last one ends at the newest.
TEST_F(LibTest, MessagesArePagedForwardFromAMessage) {
  for (int i = 0; i < 120; ++i) store(incoming("p", i));
  // Another peer's message with the highest seq of all. It must not turn up at the end of the
  // forward pages.
  store(incoming("q", 500));
  auto page = [&](util::json::Sorted args) {
    args["peerId"] = "p";
    const auto list = ok("list_messages", util::json::dump(args));
    std::vector<std::int64_t> seqs;
    for (const Value& m : list.items()) seqs.push_back(std::stoll(std::string(m.find("seq")->text())));
    return seqs;
  };
  std::vector<std::int64_t> all;
  // First collects the full history backwards, as the reference that the forward pages are
  // compared with.
  for (std::optional<std::int64_t> cursor;;) {
    const auto seqs = page(cursor ? util::json::Sorted{{"before", *cursor}} : util::json::Sorted{});
    if (seqs.empty()) break;
    all.insert(all.begin(), seqs.begin(), seqs.end());
    cursor = seqs.front();
  }
  ASSERT_EQ(all.size(), 120u);

  std::vector<std::size_t> sizes;
  // Starts at the oldest message, which is therefore not fetched again: 119 remain, in pages of
  // 50, 50 and 19.
  std::vector<std::int64_t> forward{all.front()};
  for (;;) {
    const auto seqs = page(util::json::Sorted{{"after", forward.back()}});
    sizes.push_back(seqs.size());
    if (seqs.empty()) break;
    // Fatal, because a page that does not move past the cursor would keep this loop running for
    // ever.
    ASSERT_GT(seqs.front(), forward.back()) << "a page that does not start after the message given";
    forward.insert(forward.end(), seqs.begin(), seqs.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 19, 0}));
  EXPECT_EQ(forward, all);
  // From before the first message, the oldest page; bounded by `before` as well, only what lies between.
  EXPECT_EQ(page(util::json::Sorted{{"after", -5}}), std::vector<std::int64_t>(all.begin(), all.begin() + 50));
  // Both bounds are exclusive: after index 10 and before index 14 leaves 11, 12 and 13. The end
  // iterator is exclusive too, hence begin() + 14.
  EXPECT_EQ(page(util::json::Sorted{{"after", all[10]}, {"before", all[14]}}),
            std::vector<std::int64_t>(all.begin() + 11, all.begin() + 14));
}

TEST_F(LibTest, MarkReadAndDeleteHistoryTouchOnlyThatPeerAndEmitNothing) {
  add_peer_entry("p", "Peer");
  store(incoming("p", 1));
  store(incoming("p", 2));
  store(incoming("q", 3));
  // Read through the snapshot, so it is the count a user would see. Only peers in the map are
  // listed, so "q" would come out as "absent" here.
  auto unread = [&](const std::string& id) {
    const auto snap = ok("snapshot");
    for (const Value& p : snap.find("peers")->items()) {
      if (p.find("deviceId")->text() == id) return std::string(p.find("unread")->text());
    }
    return std::string("absent");
  };
  EXPECT_EQ(unread("p"), "2");
  const int events = sink_->count.load();
  EXPECT_EQ(ok("mark_read", R"({"peerId":"p"})").kind(), Kind::null);
  EXPECT_EQ(unread("p"), "0");
  // Marking as read changes the count alone; the messages themselves stay.
  EXPECT_EQ(ok("list_messages", R"({"peerId":"p"})").items().size(), 2u);

  const auto first_seq = [&] {
    return std::stoll(std::string(ok("list_messages", R"({"peerId":"q"})").items().front().find("seq")->text()));
  };
  // Taken before the deletion. It is the highest seq in the table, as q's message was stored last.
  const std::int64_t last_seq = first_seq();
  EXPECT_EQ(ok("delete_history", R"({"peerId":"q"})").kind(), Kind::null);
  EXPECT_TRUE(ok("list_messages", R"({"peerId":"q"})").items().empty());
  EXPECT_EQ(ok("list_messages", R"({"peerId":"p"})").items().size(), 2u);
  // Deleting the history of a peer that has none is no error.
  EXPECT_EQ(ok("delete_history", R"({"peerId":"nobody"})").kind(), Kind::null);
  EXPECT_EQ(sink_->count.load(), events);

  store(incoming("q", 4));
  // A seq must not be given out twice. Deleting the newest row is the critical case: a plain
  // SQLite rowid is the highest existing one plus one and would return last_seq again, and a
  // reader paging from an old cursor would then miss the new message.
  EXPECT_GT(first_seq(), last_seq);
}

TEST_F(LibTest, RetryOnlyUnconfirmedOrFailedOutgoingMessages) {
  // Stores an outgoing message directly in the wanted status, without a delivery that would have
  // to lead there.
  auto outgoing = [&](const std::string& peer, const std::string& status) {
    model::Message m{model::id(), peer, true, "text", model::now(), status, 0};
    store(m);
    return m.messageId;
  };
  auto retry = [&](const std::string& peer, const std::string& id) {
    return call("retry_message", util::json::dump(util::json::Sorted{{"peerId", peer}, {"messageId", id}}));
  };
  const std::string not_retryable = "再送できる状態ではありません";
  // Delivered needs no second try, and the other two have a delivery ahead of them or in progress,
  // so a retry could send the message twice.
  for (const char* status : {"delivered", "pending", "sending"}) {
    EXPECT_EQ(retry("ghost", outgoing("ghost", status)).error(), not_retryable) << status;
  }
  const model::Message received = incoming("ghost", 1);
  store(received);
  // The lookup covers only outgoing messages of the named peer. A received message, another peer's
  // id and an unknown id all end the same way, as no row found.
  EXPECT_EQ(retry("ghost", received.messageId).error(), "Query returned no rows");
  const std::string unconfirmed = outgoing("ghost", "unconfirmed");
  EXPECT_EQ(retry("other", unconfirmed).error(), "Query returned no rows");
  EXPECT_EQ(retry("ghost", model::id()).error(), "Query returned no rows");

  // The peer is unknown, so the delivery worker gives up without traffic.
  for (const std::string& id : {unconfirmed, outgoing("ghost", "failed")}) {
    // The count is taken after both messages were stored, since the list is built before the
    // loop's first turn.
    const int events = sink_->count.load();
    ASSERT_TRUE(retry("ghost", id).has_value());
    (void)test::eventually([&] { return sink_->count.load() >= events + 2; });
    // The wait's result is dropped on purpose: if the events never come, the checks here fail and
    // say what is wrong.
    EXPECT_EQ(stored_status(id), "unconfirmed");
    // Exactly two events. A third would mean that the worker had tried again or reported a state
    // in between.
    EXPECT_EQ(sink_->count.load(), events + 2) << "sending, then unconfirmed";
  }
}

// ---- transfer commands ------------------------------------------------------------------------

// A loopback listener that counts the connections made to it, accepting and
// closing each: enough to see whether a cancel notice was sent.
class CountingListener {
 public:
  // Binds with port 0, so the system picks a free port, and getsockname then tells which one.
  // Tests can therefore run side by side without agreeing on a number.
  CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The system completes connections into this queue by itself. A sender can connect before
    // count_within is called, and the connection is still counted later.
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The connections that arrive within `wait`, counting no further than `enough`.
  int count_within(std::chrono::milliseconds wait, int enough = std::numeric_limits<int>::max()) {
    int count = 0;
    // A fixed end point on a clock that cannot be set back: the remaining time is worked out anew
    // in every turn, so connections do not prolong the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so the last fraction of one counts as over and
      // poll is never called with 0.
      if (left.count() <= 0 || count >= enough) return count;
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout and an interrupted call both go back to the top, where the remaining time
      // decides whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Closed at the end of the turn, so the connecting side sees the end of the connection and
      // does not wait for an answer.
      util::UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) ++count;
    }
  }

 private:
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A peer's status poll can expire an offer while "cancel_transfer" is
// between its test of the entry and its change. An entry that turned final
// in between is left alone: the change does not store the expired entry, its
// stored record stays as it was and no cancel notice goes out.
TEST_F(LibTest, CancelLeavesAnEntryThatAPeerPollExpiredMeanwhile) {
  REQUIRE_ISOLATED();
  CountingListener peer_side;
  add_peer_entry("p", "Peer");
  rt_->peers.lock()->at("p").host = "127.0.0.1";
  rt_->peers.lock()->at("p").port = peer_side.port();
  // Reads the stored record itself, since this test is about memory and database differing. "none"
  // stands for a missing row.
  const auto stored_status_of = [&](const std::string& id) -> std::string {
    auto db = rt_->db.lock();
    auto stmt = db->prepare("SELECT json FROM transfers WHERE id=?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "none";
    return model::read_transfer(stmt->text(0).value()).value().status;
  };
  // The entry "late" is already past its deadline but still "offered": nothing has looked at it
  // yet, and it is the poll below that expires it.
  for (const auto& [id, deadline] :
       {std::pair{"late", model::Clock::now() - std::chrono::seconds(1)},
        std::pair{"in-time", model::Clock::now() + std::chrono::hours(1)}}) {
    model::Pending entry;
    entry.transfer.transferId = id;
    entry.transfer.peerId = "p";
    entry.transfer.status = "offered";
    entry.token = "token";
    entry.deadline = deadline;
    rt_->transfers.lock()->emplace(id, entry);
    // The entry was put straight into the map, so an empty update is used to store it; the next
    // line confirms the row.
    rt_->update_transfer(id, [](model::Pending&) {});
    ASSERT_EQ(stored_status_of(id), "offered");
  }

  {
    // The cancel passes its test, then waits for the store while the poll runs.
    auto held = rt_->db.lock();
    // Atomic because the other thread writes it while this one reads it; 0 means that the thread
    // has not started yet.
    std::atomic<pid_t> canceler{0};
    std::thread canceling([&] {
      canceler = test::thread_id();
      EXPECT_TRUE(call("cancel_transfer", R"({"transferId":"late"})").has_value());
    });
    // The one lock it can wait for is the held one, which it takes after the test.
    EXPECT_TRUE(test::eventually([&] { return canceler.load() != 0 && test::asleep(canceler.load()); }));
    // Runs on the thread that holds the database, so the poll must manage without that lock. It
    // expires the entry in memory only.
    const auto polled = transfer::query(*rt_, "p", parsed(R"({"transferId":"late"})"));
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_EQ(polled->at("status"), "expired");
    // Has to come before the join: the cancel is waiting for this lock, and joining first would
    // leave both threads stuck.
    held.unlock();
    canceling.join();
  }
  EXPECT_EQ(rt_->transfers.lock()->at("late").transfer.status, "expired");
  // Still the record from the beginning: the poll did not store its change, and the cancel,
  // finding a final entry, stored neither "canceled" nor "expired".
  EXPECT_EQ(stored_status_of("late"), "offered");
  // That nothing is sent can only be shown by waiting; half a second is the price of this check on
  // every run.
  EXPECT_EQ(peer_side.count_within(std::chrono::milliseconds(500)), 0) << "a cancel notice was sent";

  // Without the poll the cancel is stored and told to the peer.
  EXPECT_TRUE(call("cancel_transfer", R"({"transferId":"in-time"})").has_value());
  EXPECT_EQ(rt_->transfers.lock()->at("in-time").transfer.status, "canceled");
  EXPECT_EQ(stored_status_of("in-time"), "canceled");
  // Returns as soon as the first connection arrives, so the five seconds are spent only when the
  // notice is missing.
  EXPECT_EQ(peer_side.count_within(std::chrono::seconds(5), 1), 1) << "no cancel notice was sent";
}

// ---- peer commands --------------------------------------------------------------------------

TEST_F(LibTest, ForgetPeerUntrustsAndStopsItsTransfers) {
  // The own device cannot be forgotten, and the refused attempt makes no event.
  EXPECT_EQ(call("forget_peer", util::json::dump(util::json::Sorted{{"peerId", own_id()}})).error(),
            "自分の端末は登録解除できません");
  EXPECT_EQ(sink_->count.load(), 0);

  add_peer_entry("p", "Peer");
  {
    // Forgetting is about the stored record, which add_peer_entry does not create. The block frees
    // the database lock before the next statements need it.
    auto db = rt_->db.lock();
    ASSERT_TRUE(db->exec("INSERT INTO peers(id,name,host,port,certificate) VALUES('p','Peer','10.0.0.9',24250,x'01')").has_value());
  }
  store(incoming("p", 1));
  // Two transfers of the forgotten peer, one running and one finished, and a running one of
  // another peer as the control.
  for (const auto& [id, peer, status] : {std::tuple{"t1", "p", "accepted"}, std::tuple{"t2", "p", "completed"},
                                         std::tuple{"t3", "q", "accepted"}}) {
    model::Pending entry;
    entry.transfer.transferId = id;
    entry.transfer.peerId = peer;
    entry.transfer.status = status;
    entry.token = "token";
    rt_->transfers.lock()->emplace(id, entry);
  }
  EXPECT_EQ(ok("forget_peer", R"({"peerId":"p"})").kind(), Kind::null);
  EXPECT_EQ(sink_->count.load(), 1);
  // Trust comes from the stored certificate, so removing the record is enough to make this lookup
  // fail.
  EXPECT_EQ(rt_->trust("p").error(), "端末との接続準備が完了していません");
  // The entry in memory stays with its address and latency and only loses its trust, so the device
  // can still be listed.
  const model::Peer kept = rt_->peer("p").value();
  EXPECT_FALSE(kept.trusted);
  EXPECT_EQ(kept.host, "10.0.0.9");
  EXPECT_EQ(kept.latencyMs, 1.5);
  {
    auto map = rt_->transfers.lock();
    // Forgetting raises the cancel flag and takes the token away, whatever the status. The status
    // itself is left for the code that runs the transfer, as the two checks below show.
    for (const char* id : {"t1", "t2"}) {
      EXPECT_TRUE(map->at(id).cancel->load()) << id;
      EXPECT_FALSE(map->at(id).token.has_value()) << id;
    }
    EXPECT_EQ(map->at("t1").transfer.status, "accepted");
    EXPECT_EQ(map->at("t2").transfer.status, "completed");
    // The other peer's transfer keeps its token and runs on.
    EXPECT_FALSE(map->at("t3").cancel->load());
    EXPECT_TRUE(map->at("t3").token.has_value());
  }
  // The conversation survives; removing it is a separate command.
  EXPECT_EQ(ok("list_messages", R"({"peerId":"p"})").items().size(), 1u);
  EXPECT_EQ(ok("forget_peer", R"({"peerId":"never-known"})").kind(), Kind::null);
  // Forgetting an unknown peer succeeds and still makes an event, so this count is one higher than
  // before.
  EXPECT_EQ(sink_->count.load(), 2);
}

// Forgetting is the user's word that a device's id is free: a device that
// gave its place away in a full table leaves its record with it, whatever
// spelling of its id the user names.
TEST_F(LibTest, ForgetPeerFreesTheIdOfADeviceThatGaveItsPlaceAway) {
  const std::string gone = model::id();
  {
    auto db = rt_->db.lock();
    ASSERT_TRUE(store::upsert_peer(*db, gone, "n", "10.0.0.9", 1, {1}).has_value());
    // The new device takes the place of `gone`, whose record is replaced by a note of the
    // fingerprint it had. The check after it makes sure that the note exists, otherwise the end of
    // the test would hold for nothing.
    ASSERT_TRUE(store::enter_peer(*db, gone, model::id(), "m", "10.0.0.8", 1, {2}, {.most_records = 10}).value());
    ASSERT_TRUE(store::given_away_fingerprint(*db, gone).value().has_value());
  }
  std::string respelled = gone;
  // The id consists of hex digits and hyphens, so only the letters change.
  std::ranges::transform(respelled, respelled.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The upper-case id is also wrapped in braces, another common way of writing a UUID. The command
  // has to bring it to the stored form before it looks for the note.
  EXPECT_EQ(ok("forget_peer", R"({"peerId":"{)" + respelled + R"(}"})").kind(), Kind::null);
  EXPECT_EQ(store::given_away_fingerprint(*rt_->db.lock(), gone).value(), std::nullopt);
}

// A copy as start-up makes it tells registration which transfer entries in
// memory keep a place: in a full table a peer nobody has written to keeps
// its place while the user's send to it is not yet stored; its own offer
// the user did not accept keeps nothing, and ends as expired when the peer
// gives its place away.
TEST_F(LibTest, AFullTableKeepsThePlaceOfAPeerWithATransferEntry) {
  const std::string held = model::id();
  {
    auto db = rt_->db.lock();
    // One transaction for the whole loop; otherwise every insert would be a commit of its own and
    // the setup very slow.
    ASSERT_TRUE(db->exec("BEGIN").has_value());
    // Starts at 1 and so creates one peer fewer than the limit. The peer `held`, added after the
    // loop, fills the last place.
    for (std::int64_t i = 1; i < identity::max_stored_peers; ++i) {
      const std::string id = "written-to-" + std::to_string(i);
      ASSERT_TRUE(store::upsert_peer(*db, id, "n", "10.0.0.1", 1, {1}).has_value());
      // Each of these peers has been sent a message and therefore keeps its place. That leaves
      // `held`, which has none, as the only one that could be displaced.
      auto message = db->prepare(
          "INSERT INTO messages(id,peer,outgoing,text,time,status) VALUES(?1,?1,1,'hi',1,'delivered')");
      message->bind(1, id);
      ASSERT_TRUE(message->run().has_value());
    }
    ASSERT_TRUE(store::upsert_peer(*db, held, "n", "10.0.0.9", 1, {2}).has_value());
    ASSERT_TRUE(db->exec("COMMIT").has_value());
  }
  model::Pending send;
  // Exists in memory only, as a send does while it is being prepared. A search of the database
  // alone would not find it.
  send.transfer.transferId = model::id();
  send.transfer.peerId = held;
  send.transfer.outgoing = true;
  send.transfer.status = "preparing";
  rt_->transfers.lock()->emplace(send.transfer.transferId, send);

  const auto refused = identity::register_authenticated(*rt_, test::public_of(test::make_identity(), "newcomer"), "10.9.9.9", 1);
  ASSERT_FALSE(refused.has_value()) << "the peer with the user's send gave its place away";
  EXPECT_EQ(refused.error(), identity::peer_limit_error);
  EXPECT_TRUE(rt_->trust(held).has_value());

  model::Pending offer;
  offer.transfer.transferId = model::id();
  offer.transfer.peerId = held;
  offer.transfer.status = "offered";
  // An hour ahead, so that the "expired" at the end cannot come from the deadline having passed.
  offer.deadline = model::Clock::now() + std::chrono::hours(1);
  {
    // The send is replaced by the offer under one lock, so no other thread sees the map without
    // either.
    auto transfers = rt_->transfers.lock();
    transfers->clear();
    transfers->emplace(offer.transfer.transferId, offer);
  }
  // The same kind of newcomer that was refused above now gets in, and `held` is the one that made
  // room.
  EXPECT_TRUE(identity::register_authenticated(*rt_, test::public_of(test::make_identity(), "newcomer"), "10.9.9.9", 1).has_value());
  EXPECT_FALSE(rt_->trust(held).has_value()) << "the peer's own offer kept its place";
  EXPECT_EQ(rt_->transfers.lock()->at(offer.transfer.transferId).transfer.status, "expired");
}

TEST_F(LibTest, AddPeerRefusesBadEndpointsWithoutConnecting) {
  // The host is taken literally: a leading blank is not trimmed and "localhost" is not resolved.
  // No isolation is needed, since all three are refused before a connection is tried.
  EXPECT_EQ(call("add_peer", R"({"host":" 127.0.0.1","port":24250})").error(), "IPv4アドレスを指定してください");
  EXPECT_EQ(call("add_peer", R"({"host":"localhost","port":24250})").error(), "IPv4アドレスを指定してください");
  EXPECT_EQ(call("add_peer", R"({"host":"127.0.0.1","port":0})").error(), "ポートは1〜65535で指定してください");
}

TEST_F(LibTest, AddPeerOfTheOwnAddressReturnsTheOwnDevice) {
  REQUIRE_ISOLATED();
  const std::uint16_t port = free_port();
  // Has to be set before the service starts, which reads its port from the settings.
  rt_->settings.lock()->port = port;
  ASSERT_TRUE(call("start_service").has_value());
  const auto peer = ok("add_peer", util::json::dump(util::json::Sorted{{"host", "127.0.0.1"}, {"port", port}}));
  // A single peer comes in its declared field order, unlike the sorted objects within the
  // snapshot.
  EXPECT_EQ(keys(peer), (std::vector<std::string>{"deviceId", "displayName", "presence", "host", "port", "trusted",
                                                  "latencyMs", "lastSeen", "unread"}));
  EXPECT_EQ(peer.find("deviceId")->text(), own_id());
  EXPECT_TRUE(peer.find("trusted")->boolean());
  // Nothing is registered: not the own device, not a ghost of it.
  std::vector<std::string> listed;
  for (const auto& [id, p] : *rt_->peers.lock()) listed.push_back(id);
  // Reading the first entry is all right here: the message is evaluated only when the check fails,
  // and then the list is not empty.
  EXPECT_TRUE(listed.empty()) << listed.front() << " (own " << own_id() << ")";
}

// A device added by its address that answers in another spelling of an id
// already listed here is that listed device, not a second one.
TEST_F(LibTest, AddPeerOfAListedDeviceInAnotherSpellingReturnsItsEntry) {
  REQUIRE_ISOLATED();
  test::TempDir other_dir;
  std::filesystem::create_directories(other_dir / "config");
  const std::string listed = model::id();
  std::string spoken = listed;
  std::ranges::transform(spoken, spoken.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // Written before the runtime is opened, so that it starts with this identity and does not create
  // one.
  test::write_file(other_dir / "config" / "identity.json", settings::identity_text(test::make_identity(spoken)));
  std::uint16_t port = 0;
  const model::RuntimeRef other = lib::open_runtime((other_dir / "config").string(), (other_dir / "data").string(),
                                                      [&](model::Runtime& rt) {
                                                        // The port is chosen inside the callback, while the
                                                        // runtime is being opened, and kept in `port` for
                                                        // the call to add_peer.
                                                        port = free_port();
                                                        rt.settings.lock()->port = port;
                                                      })
                                        .value();
  ASSERT_TRUE(network::start(other).has_value());
  rt_->settings.lock()->port = free_port();
  ASSERT_TRUE(call("start_service").has_value());
  add_peer_entry(listed, "seen");
  // add_peer_entry marks its peers as trusted. That is undone here, so the trust found at the end
  // must come from add_peer.
  rt_->peers.lock()->at(listed).trusted = false;

  const auto peer = ok("add_peer", util::json::dump(util::json::Sorted{{"host", "127.0.0.1"}, {"port", port}}));
  // Stopped before the checks, because the fixture's TearDown knows only rt_ and would leave this
  // second runtime running.
  EXPECT_TRUE(test::stop_and_settle(other));
  EXPECT_EQ(peer.find("deviceId")->text(), listed);
  EXPECT_TRUE(peer.find("trusted")->boolean());
  // One entry, not two: the answer under the other spelling was merged into the listed device.
  EXPECT_EQ(rt_->peers.lock()->size(), 1u);
  EXPECT_TRUE(rt_->trust(listed).has_value());
}

// The user's own pairing by address is no flood: it pairs a device at an
// address whose share of automatic pairings is spent.
TEST_F(LibTest, AddPeerPairsAtAnAddressWhoseShareOfNewDevicesIsSpent) {
  REQUIRE_ISOLATED();
  // Every turn registers a different identity from the same address, until that address has used
  // up what it may register automatically. The address is the one the real device answers from
  // below.
  for (std::size_t i = 0; i < identity::max_new_devices_per_address; ++i) {
    ASSERT_TRUE(identity::register_authenticated(*rt_, test::public_of(test::make_identity(), "minted"), "127.0.0.1", 1).has_value());
  }
  test::Copy other{free_port()};
  ASSERT_TRUE(network::start(other.rt).has_value());
  const auto peer = call("add_peer", util::json::dump(util::json::Sorted{{"host", "127.0.0.1"},
                                                                         {"port", other.as_peer().port}}));
  ASSERT_TRUE(peer.has_value()) << peer.error();
  // The reply alone could come from memory; this confirms that the certificate was stored as well.
  EXPECT_TRUE(rt_->trust(other.id()).has_value());
}

// A device whose probe answer holds a name of 14,000 digits, a number: the
// refusal names the value by its first characters only.
TEST_F(LibTest, AddPeerOfADeviceWithAWrongTypedNameIsRefusedWithAShortText) {
  REQUIRE_ISOLATED();
  test::Copy hostile{free_port()};
  // Starts from a real identity, so the oversized number in place of the name is the only thing
  // wrong with the answer.
  const std::string answer = test::numeric_name_answer(identity::public_identity(*hostile.rt), 14000);
  test::ScriptedServer server({test::answer_probe_with(answer)});
  const auto reply = call("add_peer", util::json::dump(util::json::Sorted{{"host", "127.0.0.1"}, {"port", server.port()}}));
  ASSERT_FALSE(reply.has_value());
  // Of the 14,000 digits the first 63 are quoted, followed by an ellipsis, so the length of an
  // error no longer depends on what the other device sends.
  EXPECT_TRUE(reply.error().starts_with("invalid type: integer `" + std::string(63, '9') + "…`, expected a string"))
      << reply.error().substr(0, 200);
  EXPECT_LE(reply.error().size(), 200u);
  // The refused device must leave no entry behind.
  EXPECT_TRUE(rt_->peers.lock()->empty());
}

TEST_F(LibTest, SynchronousCommandsAnswerWhileAnAddPeerWaits) {
  REQUIRE_ISOLATED();
  // A device that accepts and then says nothing.
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // The callback refers to this promise on the test's stack, so the test must not end before the
  // answer has come.
  std::promise<lib::Reply> answer;
  auto future = answer.get_future();
  lib::call(rt_, pool_, "add_peer", util::json::dump(util::json::Sorted{{"host", "127.0.0.1"}, {"port", port}}),
            [&](lib::Reply r) { answer.set_value(std::move(r)); });
  pollfd p{listener.get(), POLLIN, 0};
  // Waits until add_peer has really connected. Without this the commands below might run before it
  // had even begun, and the test would show nothing.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // Keeping the connection open without a word is what makes add_peer wait.
  util::UniqueFd silent(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(silent);

  EXPECT_TRUE(call("snapshot").has_value());
  EXPECT_TRUE(call("mark_read", R"({"peerId":"p"})").has_value());
  // A wait of zero only asks for the state: add_peer is still waiting, so the two commands above
  // did answer beside it and not after it.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Closing the connection ends the wait at once, and add_peer then answers with an error.
  silent.reset();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(future.get().has_value());
}

// ---- service commands -----------------------------------------------------------------------

TEST_F(LibTest, ServiceCommandsWhileStopped) {
  EXPECT_EQ(call("refresh_peers").error(), "待ち受け中のインターフェースがありません");
  // Stopping a service that is not running succeeds, and so does stopping it again.
  EXPECT_EQ(*call("stop_service"), "null");
  EXPECT_EQ(*call("stop_service"), "null");
  EXPECT_FALSE(rt_->running.load());
}

TEST_F(LibTest, InterfaceListKeepsItsFieldOrder) {
  const auto list = ok("list_interfaces");
  ASSERT_EQ(list.kind(), Kind::array);
  for (const Value& i : list.items()) {
    // The declared field order, which is not alphabetical. On a machine without interfaces the
    // loop has nothing to check.
    EXPECT_EQ(keys(i), (std::vector<std::string>{"name", "address", "broadcast", "netmask"}));
  }
  // Compares the whole text, so an unused argument may not alter the reply in any way.
  EXPECT_EQ(*call("list_interfaces"), *call("list_interfaces", R"({"ignored":true})"));
}

TEST_F(LibTest, StartAndStopService) {
  REQUIRE_ISOLATED();
  rt_->settings.lock()->port = free_port();
  EXPECT_EQ(*call("start_service"), "null");
  EXPECT_TRUE(rt_->running.load());
  // The same command is refused while nothing is listening, so this reply also shows that the
  // service really listens.
  EXPECT_EQ(*call("refresh_peers"), "null");
  EXPECT_EQ(*call("stop_service"), "null");
  EXPECT_FALSE(rt_->running.load());
  // Starts again on the same port, which works only if the stop has released it.
  EXPECT_EQ(*call("start_service"), "null");
  EXPECT_TRUE(rt_->running.load());
}

}  // namespace
