#pragma once
// An event sink that counts what the core emits.
#include <atomic>
#include <memory>
#include <string_view>

#include "base/model.hpp"

namespace test {

class CountingSink : public model::EventSink {
 public:
  void emit(std::string_view event) noexcept override {
    if (event == "state-changed") ++count;
  }
  std::atomic<int> count{0};
};

// Stores a new counting sink in the runtime and returns it.
inline std::shared_ptr<CountingSink> attach_sink(model::Runtime& rt) {
  auto sink = std::make_shared<CountingSink>();
  *rt.app.lock() = sink;
  return sink;
}

}  // namespace test
