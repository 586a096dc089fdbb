#pragma once
// Whether a thread of this process is asleep in the kernel: blocked on a
// mutex, a read or a wait. Tests that must act while another thread is
// blocked at a known point wait for this instead of sleeping a guessed time.
//
// Header-only and free of GoogleTest.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace test {

// The calling thread's kernel id, for asleep().
inline pid_t thread_id() { return ::gettid(); }

// The kernel ids of this process's threads: taken before and after a call
// that starts one, they name the thread it started.
inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Whether thread `tid` of this process is in interruptible sleep ("S" in
// /proc/self/task/<tid>/stat); false once it has ended.
inline bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace test
