// ctest-labels: threaded
// The set-up hook and shut-down over the real runtime, with the folders in a
// temporary folder: the private configuration folder, the application handle
// stored before the peer service starts, a second copy refused, a failed
// service start reported on the given stream while start-up goes on.
//
// These start the peer service: they run only where the process sees nothing
// but loopback (inside `unshare -n` with lo up).
#include "shell/startup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "network/discovery.hpp"
#include "eventually.hpp"
#include "fake_platform.hpp"
#include "free_port.hpp"
#include "base/settings.hpp"
#include "network/network.hpp"
#include "shell/task_pool.hpp"
#include "storage/storage.hpp"
#include "temp_dir.hpp"
#include "util/fd.hpp"

namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

bool isolated() {
  auto list = interface_list::interfaces();
  return list &&
         std::ranges::all_of(*list, [](const interface::Interface& i) { return i.address.starts_with("127."); });
}

shell::TaskPool& pool() {
  static auto* shared = new shell::TaskPool();
  return *shared;
}

// A stream that collects what is written to it.
class MemoryFile {
 public:
  MemoryFile() : file_(::open_memstream(&buffer_, &size_)) {}
  ~MemoryFile() {
    if (file_) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  [[nodiscard]] std::FILE* get() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return {buffer_, size_};
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A loopback TCP socket bound to a port the system chose and listening; its port.
struct Listener {
  util::UniqueFd fd;
  std::uint16_t port = 0;
};

// Holds a port the service will want. Not one the system picks: once let go,
// such a port can become the local port of another test's connection, or
// stay in TIME_WAIT after one, and the service could not bind it for a minute.
Listener listen_on_loopback() {
  Listener l{util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), test::free_port()};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(l.port);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(l.fd.get(), 1) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  return l;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

bool accepts_connections(std::uint16_t port) {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// One copy of the application: its main thread, windows, handle, router and error stream.
struct Copy {
  test::QueuedMainThread main;
  test::FakeWindows windows{main};
  std::shared_ptr<shell::Application> app =
      std::make_shared<shell::Application>(shell::product_config(), main, windows);
  shell::Router router{app, main, windows, pool(), {std::string(shell::app_origin)}};
  MemoryFile errors;

  std::size_t state_deliveries() const {
    return static_cast<std::size_t>(std::ranges::count(windows.deliveries(), std::string("state-changed"),
                                                       &test::Delivery::event));
  }
};

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "starts the peer service: run inside `unshare -n` with loopback up";
    saved_umask_ = ::umask(022);
  }

  void TearDown() override {
    for (Copy* copy : {&first_, &second_}) {
      shell::shut_down(copy->router);
      // Threads of the service that outlive the test must not reach the fakes.
      if (const model::RuntimeRef& rt = copy->router.managed()) *rt->app.lock() = nullptr;
    }
    ::umask(saved_umask_);
  }

  shell::Started setup(Copy& copy) { return shell::setup(config(), env_, copy.app, copy.router, copy.errors.get()); }

  static const shell::ProductConfig& config() { return shell::product_config(); }
  fs::path config_folder() const { return dir_ / "config-home" / std::string(config().bundle_id); }
  fs::path data_folder() const { return dir_ / "data-home" / std::string(config().bundle_id); }

  // Settings written before start-up, as a user's earlier run would have left them.
  void write_settings(std::uint16_t port) {
    fs::create_directories(config_folder());
    fs::permissions(config_folder(), fs::perms::owner_all);
    test::write_file(config_folder() / "settings.json",
                     R"({"displayName":"Startup","port":)" + std::to_string(port) + "}");
  }

  // A port for a service that must start.
  std::uint16_t free_port() { return test::free_port(); }

  test::TempDir dir_;
  std::map<std::string, std::string, std::less<>> variables_{
      {"XDG_CONFIG_HOME", (dir_ / "config-home").string()},
      {"XDG_DATA_HOME", (dir_ / "data-home").string()},
      {"HOME", (dir_ / "home").string()},
  };
  shell::Environment env_ = [this](std::string_view name) -> std::optional<std::string> {
    const auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  };
  mode_t saved_umask_ = 0;
  Copy first_;
  Copy second_;
};

TEST_F(StartupTest, StoresTheHandleBeforeTheServiceStartsAndShutDownStopsIt) {
  const std::uint16_t port = free_port();
  write_settings(port);
  first_.app->listeners().listen("main", "state-changed");

  ASSERT_TRUE(setup(first_).has_value());
  EXPECT_EQ(first_.errors.text(), "");
  const model::RuntimeRef rt = first_.router.managed();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->app.lock()->get(), first_.app.get());
  EXPECT_TRUE(fs::exists(config_folder() / "identity.json"));
  EXPECT_TRUE(fs::exists(data_folder() / "app.lock"));
  EXPECT_TRUE(rt->running.load());
  EXPECT_TRUE(accepts_connections(port));

  // The service's first reconciliation emitted during set-up, and it reached the handle.
  EXPECT_GE(first_.main.pending(), 1u) << "the change notices of network::start were lost";
  first_.main.run_pending();
  EXPECT_GE(first_.state_deliveries(), 1u);

  shell::shut_down(first_.router);
  EXPECT_FALSE(rt->running.load());
  EXPECT_TRUE(rt->interfaces.lock()->empty());
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  shell::shut_down(first_.router);
  EXPECT_FALSE(rt->running.load());
}

TEST_F(StartupTest, MakesThePrivateConfigFolderFirstAndStopsAtAFailingStep) {
  // The data folder cannot be made: a file stands where its parent should be.
  test::write_file(dir_ / "not-a-folder", "x");
  variables_["XDG_DATA_HOME"] = (dir_ / "not-a-folder").string();
  const std::string data = (dir_ / "not-a-folder" / std::string(config().bundle_id)).string();

  const auto result = setup(first_);
  ASSERT_FALSE(result.has_value());
  // Word for word what the store's start-up said.
  const auto direct = storage::open(config_folder().string(), data);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(result.error().text, direct.error());
  EXPECT_FALSE(result.error().another_copy);

  // The folder of the private key was made before anything else, for this user alone.
  EXPECT_EQ(mode_of(config_folder()), 0700u);
  // No later step ran.
  EXPECT_FALSE(first_.router.managed());
  EXPECT_EQ(first_.app.use_count(), 2) << "the handle was stored somewhere";  // the fixture's and the router's
  EXPECT_EQ(first_.errors.text(), "");
  EXPECT_EQ(first_.main.posts(), 0u);
}

// The data folder holds the chat history: no other account may read it,
// whether start-up makes the folder or finds it left by an earlier build.
TEST_F(StartupTest, MakesANewDataFolderForThisUserAlone) {
  write_settings(free_port());
  ASSERT_TRUE(setup(first_).has_value());
  EXPECT_TRUE(fs::exists(data_folder() / "messenger.sqlite3"));
  EXPECT_EQ(mode_of(data_folder()), 0700u);
}

TEST_F(StartupTest, MakesAnExistingDataFolderThisUsersAlone) {
  write_settings(free_port());
  fs::create_directories(data_folder());
  fs::permissions(data_folder(), static_cast<fs::perms>(0755));
  ASSERT_TRUE(setup(first_).has_value());
  EXPECT_TRUE(fs::exists(data_folder() / "messenger.sqlite3"));
  EXPECT_EQ(mode_of(data_folder()), 0700u);
}

TEST_F(StartupTest, SecondCopyOnTheSameFoldersIsRefusedAndTheFirstRunsOn) {
  const std::uint16_t port = free_port();
  write_settings(port);
  ASSERT_TRUE(setup(first_).has_value());
  const model::RuntimeRef rt = first_.router.managed();
  ASSERT_TRUE(rt && rt->running.load());

  const auto second = setup(second_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "すでにアプリが起動しています");
  // Told by the lock itself, so the dialog leads with it and not with a failure.
  EXPECT_TRUE(second.error().another_copy);
  EXPECT_FALSE(second_.router.managed());
  EXPECT_EQ(second_.errors.text(), "");
  // Nothing registered: shutting the second copy down leaves the first alone.
  shell::shut_down(second_.router);

  EXPECT_EQ(rt->app.lock()->get(), first_.app.get());
  EXPECT_TRUE(rt->running.load());
  EXPECT_TRUE(accepts_connections(port));
  std::string answer;
  first_.router.handle({"main", std::string(shell::app_origin)}, R"({"cmd":"snapshot","args":{}})",
                       [&](std::string envelope) { answer = std::move(envelope); });
  EXPECT_TRUE(answer.starts_with(R"({"ok":{)")) << answer;
}

// Only another copy's lock is told as another copy: a lock file that cannot
// be opened, and every file that does not read, fail the start as faults.
TEST_F(StartupTest, OnlyALockHeldByAnotherCopyIsToldAsOne) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::string settings = (config_folder() / "settings.json").string();
  const Case cases[] = {
      {"app.lock is a folder", [&] { fs::create_directories(data_folder() / "app.lock"); }, model::err(EISDIR)},
      {"settings.json is empty",
       [&] {
         write_settings(free_port());
         test::write_file(settings, "");
       },
       settings + "を読み込めませんでした: " + settings::read_settings_text("").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config-home");
    fs::remove_all(dir_ / "data-home");
    c.arrange();
    const auto result = setup(first_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_FALSE(result.error().another_copy);
    EXPECT_FALSE(first_.router.managed());
  }
}

TEST_F(StartupTest, FailedServiceStartIsReportedAndStartUpGoesOn) {
  write_settings(0);
  ASSERT_TRUE(setup(first_).has_value());
  EXPECT_EQ(first_.errors.text(), "待ち受け開始失敗: " + std::string(network::bad_port_error) + "\n");
  EXPECT_EQ(first_.errors.text(), "待ち受け開始失敗: ポートは1〜65535で指定してください\n");
  const model::RuntimeRef rt = first_.router.managed();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->app.lock()->get(), first_.app.get());
  EXPECT_FALSE(rt->running.load());
}

TEST_F(StartupTest, TakenPortIsReportedAndTheSupervisorBindsItOnceFree) {
  Listener squatter = listen_on_loopback();
  write_settings(squatter.port);
  first_.app->listeners().listen("main", "state-changed");

  ASSERT_TRUE(setup(first_).has_value());
  EXPECT_EQ(first_.errors.text(), "待ち受け開始失敗: " + std::string(network::no_listener_error) + "\n");
  const model::RuntimeRef rt = first_.router.managed();
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->running.load());
  EXPECT_GE(first_.main.pending(), 1u) << "the failed start's change notice was lost";

  squatter.fd = util::UniqueFd();
  EXPECT_TRUE(eventually([&] { return rt->running.load(); })) << "the supervisor did not retry";
  EXPECT_TRUE(accepts_connections(squatter.port));
  EXPECT_EQ(first_.errors.text(), "待ち受け開始失敗: " + std::string(network::no_listener_error) + "\n")
      << "only start-up reports on the stream";
}

}  // namespace
