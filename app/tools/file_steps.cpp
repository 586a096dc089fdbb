// The cost of the steps every received file must take, measured alone with
// the program's own code, for the transfer benchmark's per-file breakdown:
//
// - the full data flush of a 1 MiB file written into INBOX (the receiver's
//   destination);
// - the stored `saved` change: Runtime::update_transfer adding one published
//   path to an incoming transfer of FILES files, in a store made in DATA (put
//   it on the file system of the receiver's own store), and of that the
//   serialising of the record alone.
//
//   file-steps INBOX DATA [FILES]     (FILES: 100 by default)
//
// Prints one JSON line of medians in milliseconds over FILES repetitions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "storage/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> flushes(const std::string& inbox, int files) {
  const std::vector<char> content(1 << 20, 'x');
  std::vector<double> times;
  for (int i = 0; i < files; ++i) {
    const std::string path = inbox + "/.file-steps-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("cannot write " + path);
    }
    const auto t0 = Clock::now();
    if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    times.push_back(ms_since(t0));
    ::close(fd);
    ::unlink(path.c_str());
  }
  return times;
}

struct StoreCosts {
  std::vector<double> change;
  std::vector<double> serialising;
};

StoreCosts stored_changes(const std::string& data, int files) {
  auto rt = storage::open(data + "/config", data + "/data");
  if (!rt) throw std::runtime_error(rt.error());
  model::Pending entry;
  entry.transfer.transferId = model::id();
  entry.transfer.peerId = model::id();
  entry.transfer.status = "transferring";
  entry.transfer.bytes = "0";
  entry.transfer.total = std::to_string((std::uint64_t{1} << 20) * static_cast<std::uint64_t>(files));
  for (int i = 0; i < files; ++i) {
    entry.transfer.files.push_back(
        model::FileSpec{model::id(), "part" + std::to_string(i), std::to_string(1 << 20), std::string(64, 'a')});
  }
  const std::string id = entry.transfer.transferId;
  (*rt)->transfers.lock()->emplace(id, entry);
  StoreCosts costs;
  for (int i = 0; i < files; ++i) {
    const std::string saved = data + "/inbox/part" + std::to_string(i);
    auto t0 = Clock::now();
    (*rt)->update_transfer(id, [&](model::Pending& p) {
      p.transfer.saved.push_back(saved);
      p.transfer.bytes = std::to_string(std::uint64_t(i + 1) << 20);
    });
    costs.change.push_back(ms_since(t0));
    t0 = Clock::now();
    const std::string text = model::to_text((*rt)->transfers.lock()->at(id).transfer);
    costs.serialising.push_back(ms_since(t0));
  }
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INBOX DATA [FILES]\n", argv[0]);
    return 2;
  }
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  try {
    const auto flush = flushes(argv[1], files);
    const auto store = stored_changes(argv[2], files);
    std::printf("{\"flushMs\":%.4f,\"storeMs\":%.4f,\"serialiseMs\":%.4f}\n", median(flush), median(store.change),
                median(store.serialising));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file-steps: %s\n", e.what());
    return 1;
  }
  return 0;
}
