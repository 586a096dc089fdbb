// The main of a fuzz target in a build without libFuzzer: every kept input of
// the corpus folders named on the command line goes once through
// LLVMFuzzerTestOneInput, in name order, so the ordinary and the sanitizer
// builds run each of them as a regression test.
//
//   <name>_fuzz_replay DIR...
//
// Exits 0 once every input has passed, 1 when a folder holds no input (a test
// that replays nothing would pass for ever). A target that aborts, crashes or
// trips a sanitizer ends the process; the line "failing input: PATH" names
// the input it was given. As under libFuzzer, each input lies in a heap
// block of exactly its size, so a read past its end is a sanitizer report.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only the targets that prepare state once define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when a sanitizer runtime is linked: called before it ends the process on a report.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

// UndefinedBehaviorSanitizer's runtime (a library of its own beside
// AddressSanitizer's under g++) calls no callback registered with the other:
// its reports end in abort() instead, which the handler below sees. Options
// given in UBSAN_OPTIONS still apply on top.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1"; }

namespace {

namespace fs = std::filesystem;

// The input under way, for the handlers below; null between inputs.
std::atomic<const char*> current_input = nullptr;

void name_current_input() {
  // Once, though a sanitizer's callback and then its abort may both get here.
  const char* path = current_input.exchange(nullptr);
  if (path == nullptr) return;
  // Only async-signal-safe calls: this runs from signal handlers.
  constexpr char prefix[] = "failing input: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, path, std::strlen(path));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int signal_number) {
  name_current_input();
  // SA_RESETHAND restored the default action: the signal ends the process as it would have.
  ::raise(signal_number);
}

// A sanitizer's own handlers stay in place (it reports, then calls the death
// callback); only a signal nobody handles gets this one.
void name_inputs_on_failure() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(name_current_input);
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal_number, &action, nullptr);
  }
}

std::vector<fs::path> kept_inputs(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

std::vector<char> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replay(const fs::path& file) {
  const std::vector<char> bytes = contents(file);
  // Exactly sized, unlike the vector's own block.
  const auto input = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), input.get());
  const std::string path = file.string();
  current_input.store(path.c_str());
  (void)LLVMFuzzerTestOneInput(input.get(), bytes.size());
  current_input.store(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  name_inputs_on_failure();
  if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> inputs = kept_inputs(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "no kept input in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& file : inputs) replay(file);
    std::printf("%zu kept inputs of %s passed\n", inputs.size(), argv[i]);
  }
  return 0;
}
