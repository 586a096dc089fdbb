#pragma once
// A folder of the fuzz target's own for the whole process, removed when the
// process exits: the test builds replay the kept corpora on every run, so a
// run leaves nothing behind.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz {

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

// Makes the folder `<base>/<name>-XXXXXX`, once per process; aborts when it
// cannot.
inline const std::string& make_scratch_folder(const std::filesystem::path& base, std::string_view name) {
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch_path() = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch_path(), ec);
  });
  return scratch_path();
}

}  // namespace fuzz
