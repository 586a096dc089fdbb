// ctest-labels: threaded
// The page-message router over fake windows and a main thread that the test
// runs by hand: the origin check, commands through the dispatcher, operations
// by the calling window's grant, and one answer per message on the main thread.
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_platform.hpp"
#include "shell/application.hpp"
#include "shell/config.hpp"
#include "shell/task_pool.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using util::json::Kind;
using util::json::Value;

// The answer to text that parses as JSON but has no string under `cmd` or `op`. Text that doesn't
// parse gets "invalid message: " instead.
constexpr std::string_view bad_message = "a message names a command (`cmd`) or an operation (`op`)";

// Shared by every test: its workers are detached and live as long as the process.
shell::TaskPool& pool() {
  // Held by a pointer that is never deleted, so no destructor runs at exit while a worker may
  // still be using the pool.
  static auto* shared = new shell::TaskPool();
  return *shared;
}

// What one message was answered with, and on which threads.
struct Answers {
  // Guards both vectors, since an answer may arrive on a thread other than the test's. They are
  // appended to under one lock, so the same index in each belongs to the same answer.
  std::mutex mutex;
  std::vector<std::string> envelopes;
  std::vector<std::thread::id> threads;

  // Takes the lock itself, so it must not be called while the caller holds `mutex`, which can't be
  // locked twice by one thread.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return envelopes.size();
  }
};

// Text that doesn't parse is recorded as a failure, but an empty document is returned so that the
// caller can go on and report its own mismatch.
util::json::Document parsed(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : util::json::Document();
}

// The text of an {"err": text} envelope; a marker that fails the comparison otherwise.
std::string err_of(std::string_view envelope) {
  const auto v = parsed(envelope);
  // The order matters: `front()` is reached only once there is known to be exactly one member. An
  // {"ok": null} envelope stops at the key check.
  if (!v.is_object() || v.members().size() != 1 || v.members().front().key != "err" ||
      !v.members().front().value.is_string()) {
    return "<not an err envelope: " + std::string(envelope) + ">";
  }
  return std::string(v.members().front().value.text());
}

class RouterTest : public testing::Test {
 protected:
  // Passes the message to the router without running the main thread, so work posted there waits
  // until the test runs it. The callback shares ownership of the answers, so one that comes after
  // the test has dropped its pointer still writes to live memory.
  std::shared_ptr<Answers> send(std::string_view label, std::string_view message,
                                std::string_view origin = shell::app_origin) {
    auto answers = std::make_shared<Answers>();
    router_.handle(shell::Caller{std::string(label), std::string(origin)}, message, [answers](std::string envelope) {
      std::lock_guard lock(answers->mutex);
      answers->envelopes.push_back(std::move(envelope));
      // Recorded inside the callback, so it is the thread that delivered the answer and not the
      // one that sent the message.
      answers->threads.push_back(std::this_thread::get_id());
    });
    return answers;
  }

  // The one answer that a synchronous message has when `handle` returns.
  std::string answer(std::string_view label, std::string_view message, std::string_view origin = shell::app_origin) {
    // Usable only for messages answered before `handle` returns. An answer that is still queued on
    // the main thread makes the count 0, which fails the test and gives the "<no answer>" marker.
    auto answers = send(label, message, origin);
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->envelopes.size(), 1u) << label << " " << message;
    return answers->envelopes.empty() ? std::string("<no answer>") : answers->envelopes.front();
  }

  // Gives the router its state from a store in the temporary folder. Tests that need the state to
  // be absent send their messages before calling this. It returns void because ASSERT_ can't be
  // used in a function that returns a value.
  void manage() {
    auto opened = storage::open((dir_ / "config").string(), (dir_ / "data").string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    rt_ = model::RuntimeRef(std::move(*opened));
    router_.manage(rt_);
  }

  // Looks at the two events that the tests in this file try to listen to, in whatever window.
  [[nodiscard]] bool listening_anywhere() const {
    return !app_->listeners().windows_listening("state-changed").empty() ||
           !app_->listeners().windows_listening("drag-drop").empty();
  }

  // The order of these members matters: the windows are built on the main thread, the application
  // on both, and the router on all three. Destruction runs the other way, so the temporary folder
  // outlasts the runtime that was opened in it.
  test::TempDir dir_;
  test::QueuedMainThread main_;
  test::FakeWindows windows_{main_};
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(shell::product_config(), main_, windows_);
  // The own origin is the single entry in the list of accepted origins.
  shell::Router router_{app_, main_, windows_, pool(), {std::string(shell::app_origin)}};
  model::RuntimeRef rt_;
};

// ---- who may send -----------------------------------------------------------------------

TEST_F(RouterTest, ForeignPagesReachNothing) {
  // With the state in place, a command that got past the origin check could really change the
  // name, so the unchanged name below means something.
  manage();
  const std::string name_before = rt_->settings.lock()->displayName;
  // These go to the router as they stand, without passing through `origin_of`. The own origin with
  // a slash or a port added is therefore a foreign one: the comparison is exact.
  const std::string_view origins[] = {
      "http://localhost", "https://localhost", "tovik://evil", "tovik://localhost.evil", "tovik://localhost:8080",
      "tovik://localhost/", "http://127.0.0.1:1421", "file://", "null", "",
  };
  // The last message isn't JSON, yet it must get the origin error and not a parse error, which
  // shows that the origin is checked before the text is read. Ten origins, two windows and six
  // messages make 120 refusals.
  const std::string_view messages[] = {
      R"({"cmd":"set_display_name","args":{"displayName":"Mallory"}})",
      R"({"op":"event:listen","args":{"event":"state-changed"}})",
      R"({"op":"window:close","args":{}})",
      R"({"op":"dialog:open","args":{"multiple":true}})",
      R"({"cmd":"list_interfaces","args":{}})",
      "not even JSON",
  };
  for (std::string_view origin : origins) {
    for (std::string_view label : {"main", "settings"}) {
      for (std::string_view message : messages) {
        EXPECT_EQ(err_of(answer(label, message, origin)), shell::foreign_origin_error)
            << origin << " " << label << " " << message;
      }
    }
  }
  // A window call may be waiting on the main thread. Without running it, the empty list of calls
  // would prove nothing.
  main_.run_pending();
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{});
  EXPECT_FALSE(listening_anywhere());
  EXPECT_EQ(rt_->settings.lock()->displayName, name_before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config" / "settings.json"));

  // The same message from the own origin does act: the refusals above were the origin's.
  EXPECT_EQ(parsed(answer("main", messages[0])).find("ok")->find("displayName")->text(), "Mallory");
  // Reads the name from the runtime as well, so the change is seen in the state and not just in
  // the answer.
  EXPECT_EQ(rt_->settings.lock()->displayName, "Mallory");
}

TEST_F(RouterTest, OriginIsSchemeAndAuthorityInLowerCase) {
  struct Case {
    std::string_view address;
    std::string_view origin;
  };
  const Case cases[] = {
      {"tovik://localhost/index.html?view=settings", "tovik://localhost"},
      {"tovik://localhost", "tovik://localhost"},
      {"tovik://localhost?x=1", "tovik://localhost"},
      {"tovik://localhost#top", "tovik://localhost"},
      {"TOVIK://LocalHost/index.html", "tovik://localhost"},
      {"http://127.0.0.1:1421/", "http://127.0.0.1:1421"},
      // Look-alikes keep what makes them another origin.
      {"tovik://localhost.evil.example/", "tovik://localhost.evil.example"},
      {"tovik://localhost@evil/", "tovik://localhost@evil"},
      {"tovik://localhost:1/", "tovik://localhost:1"},
      // No authority, no origin.
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"://localhost/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::origin_of(c.address), c.origin) << c.address;
  // Ties the two helpers together: a page address made by `app_url` must pass the router's own
  // check, or the application's pages would be refused.
  EXPECT_EQ(shell::origin_of(shell::app_url("index.html?view=settings")), shell::app_origin);
}

// ---- commands -----------------------------------------------------------------------------

TEST_F(RouterTest, CommandsGoToTheDispatcherFromAnyWindow) {
  // The interfaces depend on the machine, so the expected text is fetched by calling the
  // dispatcher directly, with nullptr in place of a runtime.
  std::promise<lib::Reply> direct;
  lib::call(nullptr, pool(), "list_interfaces", "{}", [&](lib::Reply r) { direct.set_value(std::move(r)); });
  // Waits for the reply, which also keeps `direct` alive for the callback that refers to it.
  const lib::Reply interfaces = direct.get_future().get();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error();

  // The command's JSON is wrapped as it is; args may be left out; the window's grant plays no part.
  for (std::string_view label : {"main", "settings", "other"}) {
    // "other" has no grant at all and is still answered. The expected envelope is joined from the
    // raw reply, so JSON that was parsed and written again in another form would fail.
    EXPECT_EQ(answer(label, R"({"cmd":"list_interfaces","args":{}})"), R"({"ok":)" + *interfaces + "}") << label;
    EXPECT_EQ(answer(label, R"({"cmd":"list_interfaces"})"), R"({"ok":)" + *interfaces + "}") << label;
  }
  EXPECT_EQ(err_of(answer("main", R"({"cmd":"snapshot","args":{}})")),
            "state not managed for field `rt` on command `snapshot`");
  // The state is still absent here, so an unknown name is reported as such and not as missing
  // state.
  EXPECT_EQ(err_of(answer("main", R"({"cmd":"x","args":{}})")), "command `x` not found");
  // Without the state a command is refused before its arguments are read.
  EXPECT_EQ(err_of(answer("main", R"({"cmd":"list_messages","args":{}})")),
            "state not managed for field `rt` on command `list_messages`");

  manage();
  EXPECT_EQ(parsed(answer("settings", R"({"cmd":"snapshot","args":{}})")).find("ok")->kind(), Kind::object);
  // The same message as before `manage`: with the state present it now gets as far as its
  // arguments, and the missing `peerId` is what stops it.
  EXPECT_EQ(err_of(answer("main", R"({"cmd":"list_messages","args":{}})")),
            "invalid args `peerId` for command `list_messages`: missing field");
  EXPECT_EQ(main_.pending(), 0u) << "a synchronous command answers before handle returns";
}

TEST_F(RouterTest, MalformedMessagesAnswerAnError) {
  struct Case {
    std::string_view message;
    std::string_view error_start;
  };
  // Three stages fail in turn. Text that isn't exactly one JSON value can't be parsed, which
  // includes a second value after a complete first one. Next, the value must be an object with a
  // string under `cmd` or `op`. Last, an operation's `args` must be an object if given; null isn't
  // the same as leaving it out.
  const Case cases[] = {
      {"not json", "invalid message: "},
      {"", "invalid message: "},
      {R"({"cmd":"list_interfaces"} {})", "invalid message: "},
      {R"({"cmd":"snapshot",)", "invalid message: "},
      {"[]", bad_message},
      {R"("cmd")", bad_message},
      {"null", bad_message},
      {"{}", bad_message},
      {R"({"args":{}})", bad_message},
      {R"({"cmd":5})", bad_message},
      {R"({"cmd":null,"op":null})", bad_message},
      {R"({"op":["window:close"]})", bad_message},
      {R"({"op":{"window":"close"}})", bad_message},
      {R"({"op":"window:label","args":[]})",
       "invalid args for operation `window:label`: invalid type: sequence, expected a map"},
      {R"({"op":"window:label","args":null})",
       "invalid args for operation `window:label`: invalid type: null, expected a map"},
  };
  for (const Case& c : cases) {
    const std::string error = err_of(answer("main", c.message));
    // Compares just the start, because the parser's own description follows "invalid message: ".
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.message << " -> " << error;
  }
  main_.run_pending();
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{});
}

TEST_F(RouterTest, AsynchronousCommandsAnswerOnceOnTheMainThread) {
  manage();
  struct Case {
    std::string_view message;
    std::string_view envelope;
  };
  // One command that succeeds and one that fails, since both outcomes must take the same way back
  // through the main thread.
  const Case cases[] = {
      {R"({"cmd":"open_settings","args":{}})", R"({"ok":null})"},
      {R"({"cmd":"set_interface_enabled","args":{"name":"no-such-interface","enabled":false}})",
       R"({"err":"インターフェースが見つかりません。表示を更新してください"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto answers = send("main", c.message);
    // The answer is posted to the main thread, which only this test runs.
    EXPECT_EQ(answers->size(), 0u);
    // Runs the posted work on this thread, so the answer can arrive only during this call.
    ASSERT_TRUE(main_.run_until([&] { return answers->size() > 0; }));
    // Long enough for a second answer to be posted and run.
    main_.run_until([] { return false; }, 200ms);
    // Taken only after the main thread has been run: the callback locks the same mutex on this
    // same thread, so holding it during `run_until` would block for good.
    std::lock_guard lock(answers->mutex);
    ASSERT_EQ(answers->envelopes.size(), 1u);
    EXPECT_EQ(answers->envelopes[0], c.envelope);
    EXPECT_EQ(answers->threads[0], std::this_thread::get_id());
  }
  // "open_settings" reached the windows through the application handle, on the main thread.
  EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"exists settings", "create settings"}));
  // The settings window didn't exist, so the "exists" query was followed by one creation.
  ASSERT_EQ(windows_.created().size(), 1u);
  EXPECT_EQ(windows_.created()[0].page, "index.html?view=settings");
  EXPECT_EQ(windows_.off_main_calls(), 0);
}

// ---- operations ---------------------------------------------------------------------------

TEST_F(RouterTest, RefusedOperationsNameTheOperationAndRunNothing) {
  // Both windows are open, so a close or a chooser that slipped through would have a window to act
  // on. Opening them here isn't counted in `calls()`.
  windows_.open("main");
  windows_.open("settings");
  struct Case {
    std::string_view label;
    std::string_view message;
    std::string_view error;
  };
  // An operation that the shell doesn't have is "not found", even for a window with grants. One
  // that it has but the window may not use is "not allowed". The message with 5 as `args` gets the
  // second answer and no complaint about the type.
  const Case cases[] = {
      {"settings", R"({"op":"dialog:open","args":{"multiple":true}})",
       "`dialog:open` is not allowed in window `settings`"},
      {"main", R"({"op":"window:close","args":{}})", "`window:close` is not allowed in window `main`"},
      // The grant is checked before the arguments are read.
      {"main", R"({"op":"window:close","args":5})", "`window:close` is not allowed in window `main`"},
      {"other", R"({"op":"window:label","args":{}})", "`window:label` is not allowed in window `other`"},
      {"other", R"({"op":"event:listen","args":{"event":"drag-drop"}})",
       "`event:listen` is not allowed in window `other`"},
      {"", R"({"op":"dialog:open","args":{}})", "`dialog:open` is not allowed in window ``"},
      {"main", R"({"op":"window:set-title","args":{"title":"x"}})", "operation `window:set-title` not found"},
      {"settings", R"({"op":"dialog:save","args":{}})", "operation `dialog:save` not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err_of(answer(c.label, c.message)), c.error) << c.label << " " << c.message;
  }
  main_.run_pending();
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{});
  // A chooser wouldn't have to show up in `calls()`, so it is looked for separately.
  EXPECT_FALSE(windows_.take_dialog().has_value());
  EXPECT_FALSE(listening_anywhere());
}

TEST_F(RouterTest, OperationsActOnTheCallingWindowWhateverTheArgumentsSay) {
  windows_.open("main");
  windows_.open("settings");

  // Naming the window that does hold the grant doesn't help: the caller is "main", and its own
  // grant decides.
  EXPECT_EQ(err_of(answer("main", R"({"op":"window:close","args":{"label":"settings"}})")),
            "`window:close` is not allowed in window `main`");
  main_.run_pending();
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{});

  // Answered first, since the page goes with its window; the close follows on the main thread.
  EXPECT_EQ(answer("settings", R"({"op":"window:close","args":{"label":"main"}})"), R"({"ok":null})");
  // Still empty although the answer has been given, which fixes the order: answer first, then the
  // close once the main thread runs.
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{});
  main_.run_pending();
  EXPECT_EQ(windows_.calls(), std::vector<std::string>{"close settings"});
  EXPECT_EQ(windows_.off_main_calls(), 0);

  EXPECT_EQ(answer("settings", R"({"op":"window:label","args":{"label":"main"}})"), R"({"ok":"settings"})");
  EXPECT_EQ(answer("main", R"({"op":"window:title","args":{"label":"settings"}})"), R"({"ok":"title of main"})");
  // Whole envelopes are compared as text, so the order of the keys counts too: height comes before
  // width.
  EXPECT_EQ(answer("main", R"({"op":"window:inner-size","args":{}})"), R"({"ok":{"height":760,"width":1080}})");
  EXPECT_EQ(answer("settings", R"({"op":"app:name","args":{}})"), R"({"ok":"Tovik LAN Messenger"})");
  EXPECT_EQ(answer("settings", R"({"op":"app:version"})"), R"({"ok":"1.3.0"})");
  EXPECT_EQ(answer("main", R"({"op":"app:identifier","args":{}})"),
            R"({"ok":")" + std::string(shell::product_config().bundle_id) + R"("})");
}

// A page's window.close() is the operation window:close by another way in:
// the calling window's grant decides, so "main" stays until its user closes it.
TEST_F(RouterTest, APageClosesItsWindowOnlyWhereTheGrantAllowsTheClose) {
  struct Case {
    std::string_view label;
    std::string_view origin;
    std::vector<std::string> closes;
  };
  // "settings" appears twice to show that the grant isn't enough by itself: the same window with a
  // foreign origin closes nothing.
  const std::vector<Case> cases{
      {"main", shell::app_origin, {}},
      {"settings", shell::app_origin, {"close settings"}},
      {"settings", "http://evil.example", {}},
      {"other", shell::app_origin, {}},
  };
  for (const Case& c : cases) {
    // New windows and a new router for each case keep one case's calls out of the next. The
    // application still belongs to the fixture and its windows, so a close is seen here only if
    // the router uses the windows it was given.
    test::FakeWindows windows{main_};
    windows.open("main");
    windows.open("settings");
    shell::Router router{app_, main_, windows, pool(), {std::string(shell::app_origin)}};
    // There is no answer to look at, so the recorded calls are the only sign of what was decided.
    router.page_asks_to_close(shell::Caller{std::string(c.label), std::string(c.origin)});
    main_.run_pending();
    EXPECT_EQ(windows.calls(), c.closes) << c.label << " " << c.origin;
  }
}

TEST_F(RouterTest, EventListenersAreKeptPerWindow) {
  // Returns the listener's id as the digits that stood in the JSON, so that `unlisten` can put it
  // back into a message as a number.
  auto listen = [&](std::string_view label, std::string_view event) {
    const std::string message = R"({"op":"event:listen","args":{"event":")" + std::string(event) + "\"}}";
    const auto reply = parsed(answer(label, message));
    const auto id = reply.find("ok");
    EXPECT_TRUE(id && id->kind() == Kind::number) << label << " " << event;
    return id ? std::string(id->text()) : std::string();
  };
  // Expects success whatever the id. Whether a listener really went has to be seen from what is
  // delivered afterwards.
  auto unlisten = [&](std::string_view label, const std::string& id) {
    EXPECT_EQ(answer(label, R"({"op":"event:unlisten","args":{"id":)" + id + "}}"), R"({"ok":null})");
  };
  // Sends one event and returns how many deliveries it added, so those of earlier calls don't
  // count.
  auto drops_delivered = [&] {
    const std::size_t before = windows_.deliveries().size();
    app_->send("main", "drag-drop", R"({"type":"leave"})");
    return windows_.deliveries().size() - before;
  };

  const std::string first = listen("main", "drag-drop");
  const std::string second = listen("main", "drag-drop");
  const std::string other = listen("settings", "state-changed");
  EXPECT_NE(first, second);
  EXPECT_NE(first, other);
  // Ids differ across windows as well. If they could be equal, the attempt by "settings" to end
  // `first` might hit a listener of its own.
  EXPECT_NE(second, other);
  EXPECT_TRUE(app_->listeners().listening("main", "drag-drop"));
  EXPECT_FALSE(app_->listeners().listening("main", "state-changed"));
  EXPECT_EQ(app_->listeners().windows_listening("state-changed"), std::vector<std::string>{"settings"});
  // Two listeners of one page: the page gets the event once and dispatches it itself.
  EXPECT_EQ(drops_delivered(), 1u);

  unlisten("main", second);
  // "main" had two listeners and has one left, so it still gets one delivery. The count falls to 0
  // only when `first` is ended by "main" itself.
  EXPECT_EQ(drops_delivered(), 1u);
  // Another window cannot end a listener that is not its own.
  unlisten("settings", first);
  EXPECT_EQ(drops_delivered(), 1u);
  unlisten("main", first);
  EXPECT_EQ(drops_delivered(), 0u);
  unlisten("main", first);  // already gone: still no error
  // The attempts to end `first` left the listener of "settings" alone.
  EXPECT_TRUE(app_->listeners().listening("settings", "state-changed"));

  struct Case {
    std::string_view message;
    std::string_view error_start;
  };
  // An id must be a whole number that isn't negative. The string "1" and the number 1.5 are wrong
  // types, while -1 is a number with an invalid value. Each error names the argument and the
  // operation.
  const Case bad[] = {
      {R"({"op":"event:listen","args":{}})", "invalid args `event` for operation `event:listen`: missing field"},
      {R"({"op":"event:listen","args":{"event":5}})",
       "invalid args `event` for operation `event:listen`: invalid type: integer `5`, expected a string"},
      {R"({"op":"event:unlisten","args":{}})", "invalid args `id` for operation `event:unlisten`: missing field"},
      {R"({"op":"event:unlisten","args":{"id":"1"}})",
       "invalid args `id` for operation `event:unlisten`: invalid type: string \"1\""},
      {R"({"op":"event:unlisten","args":{"id":-1}})",
       "invalid args `id` for operation `event:unlisten`: invalid value"},
      {R"({"op":"event:unlisten","args":{"id":1.5}})",
       "invalid args `id` for operation `event:unlisten`: invalid type"},
  };
  for (const Case& c : bad) {
    const std::string error = err_of(answer("main", c.message));
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.message << " -> " << error;
  }
}

TEST_F(RouterTest, DialogAnswersWithWhatTheUserChose) {
  struct Case {
    std::string_view args;
    bool multiple;
    bool directory;
    shell::DialogPaths chosen;
    std::string_view envelope;
  };
  // Both options count as false when left out, as "{}" shows. A cancelled chooser gives null,
  // which is a success and not an error. The file name with quotes and a backslash must come back
  // escaped, so that the envelope stays valid JSON.
  const Case cases[] = {
      {R"({"multiple":true,"directory":false})", true, false, std::nullopt, R"({"ok":null})"},
      {R"({"multiple":false,"directory":true})", false, true, std::vector<std::string>{"/home/u/受信"},
       R"({"ok":"/home/u/受信"})"},
      {R"({"multiple":true,"directory":false})", true, false,
       std::vector<std::string>{"/a/1.txt", R"(/a/2 "q" \.txt)"}, R"({"ok":["/a/1.txt","/a/2 \"q\" \\.txt"]})"},
      {"{}", false, false, std::vector<std::string>{"/a/f"}, R"({"ok":"/a/f"})"},
      // One name the page could not hand back to a command refuses the whole choice.
      {R"({"multiple":true})", true, false, std::vector<std::string>{"/a/ok.txt", "/a/\xff.txt"},
       R"({"err":"UTF-8以外のファイル名は扱えません"})"},
      {R"({"directory":true})", false, true, std::vector<std::string>{"/a/\xc3"},
       R"({"err":"UTF-8以外のファイル名は扱えません"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto answers = send("main", R"({"op":"dialog:open","args":)" + std::string(c.args) + "}");
    EXPECT_EQ(answers->size(), 0u) << "answered before the user chose";
    // Takes the request that the fake windows kept, with the callback that stands for the user's
    // choice.
    auto dialog = windows_.take_dialog();
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(dialog->label, "main");
    EXPECT_EQ(dialog->options.multiple, c.multiple);
    EXPECT_EQ(dialog->options.directory, c.directory);
    // Answers before it returns, without the main thread being run. The lock is taken afterwards
    // because the answer's callback locks the same mutex.
    dialog->done(c.chosen);
    std::lock_guard lock(answers->mutex);
    ASSERT_EQ(answers->envelopes.size(), 1u);
    EXPECT_EQ(answers->envelopes[0], c.envelope);
  }

  // Bad arguments are answered at once, with no chooser to wait for, so `answer` can be used here.
  EXPECT_TRUE(err_of(answer("main", R"({"op":"dialog:open","args":{"multiple":"yes"}})"))
                  .starts_with("invalid args `multiple` for operation `dialog:open`: invalid type: string \"yes\", "
                               "expected a boolean"));
  // An option set to null is refused, unlike one that is left out, which counts as false.
  EXPECT_TRUE(err_of(answer("main", R"({"op":"dialog:open","args":{"directory":null}})"))
                  .starts_with("invalid args `directory` for operation `dialog:open`: invalid type: null"));
  EXPECT_FALSE(windows_.take_dialog().has_value()) << "a chooser opened for bad arguments";
}

}  // namespace
