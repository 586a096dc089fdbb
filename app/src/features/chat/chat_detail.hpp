#pragma once
// What module chat exports only for its tests: the bound on what peers may
// have stored here, and the receiving side as the request server hands it a
// "chat" request. Other modules use chat.hpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/model.hpp"
#include "features/chat/chat.hpp"
#include "util/json.hpp"

namespace chat {

// The messages stored from each device and from each source address, in
// one-second steps over the last `intake_window` (see
// max_incoming_messages_per_minute): one for the whole request table, shared
// by every connection worker.
//
// Its mutex is taken with no other lock held. Each sender costs a fixed
// handful of counters, and at most `max_tracked_senders` of each kind are
// kept, those that stored nothing within the window giving way first.
class Intake {
 public:
  // Whether a message of `bytes` from `device_id`, over a connection from
  // `source`, fits within both senders' bounds at `now`; one that fits is
  // counted against both.
  [[nodiscard]] bool admit(const std::string& device_id, const std::string& source, std::size_t bytes,
                           model::Clock::time_point now = model::Clock::now());

 private:
  // One second's count: never more than one window's bound.
  struct Tally {
    std::uint32_t messages = 0;
    std::uint32_t bytes = 0;
  };
  struct Total {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  // A second counts until `intake_seconds` have passed it, so any
  // `intake_window` holds no more than one sum of these.
  static constexpr std::size_t intake_seconds = intake_window.count() + 1;
  struct Window {
    std::int64_t newest = 0;
    std::array<Tally, intake_seconds> seconds{};
    void advance(std::int64_t second);
    [[nodiscard]] Total sum() const;
  };
  using Windows = std::map<std::string, Window, std::less<>>;
  // The window of `key` advanced to `second`; null when every one of the
  // `max_tracked_senders` is in use.
  static Window* window_of(Windows& windows, const std::string& key, std::int64_t second);

  std::mutex mutex_;
  Windows devices_;
  Windows sources_;
};

// The peer's "chat" request from the authenticated `device_id` over a
// connection from `source`: the reply value {"ack": messageId}, or the
// refusal's text.
model::Result<util::json::Sorted> receive(model::Runtime& rt, Intake& intake, const std::string& device_id,
                                          const std::string& source, const util::json::Value& data);

}  // namespace chat
