#pragma once
// What module chat exports only for its tests: the bounds on what peers may
// have stored here, and the receiving side as the request server hands it a
// "chat" request. Other modules use chat.hpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/model.hpp"
#include "features/chat/chat.hpp"
#include "util/json.hpp"
#include "util/system.hpp"

namespace chat {

// The messages stored from each device and from each source address, in
// one-second steps over the last `intake_window` and in one-hour steps over
// the last `intake_day` (see max_incoming_messages_per_minute and
// max_incoming_messages_per_day), and the free space left on the data
// folder's file system: one for the whole request table, shared by every
// connection worker.
//
// Its mutexes are taken with no other lock held. Each sender costs a fixed
// handful of counters, and at most `max_tracked_senders` of each kind are
// kept, those that stored nothing within the minute's window giving way
// first. A sender forgotten so begins its day anew; pushing one out takes
// that many others, each with a day of its own.
class Intake {
 public:
  // The free space, in bytes, of the file system that holds a folder.
  using SpaceProbe = std::function<model::Result<std::uint64_t>(const std::string& folder)>;

  explicit Intake(SpaceProbe probe = util::system::free_space) : probe_(std::move(probe)) {}

  // Whether a message of `bytes` from `device_id`, over a connection from
  // `source`, fits within both senders' bounds at `now`; one that fits is
  // counted against both.
  [[nodiscard]] bool admit(const std::string& device_id, const std::string& source, std::size_t bytes,
                           model::Clock::time_point now = model::Clock::now());

  // Whether the file system of `folder` keeps at least space_floor() free,
  // by a reading taken at most free_space_check_period before `now`. A
  // reading that fails leaves the question to the store's own errors.
  [[nodiscard]] bool room(const std::string& folder, model::Clock::time_point now = model::Clock::now());

 private:
  // One step's count: never more than one window's bound.
  struct Tally {
    std::uint32_t messages = 0;
    std::uint32_t bytes = 0;
  };
  struct Total {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  // A step counts until `Steps` steps have begun since it began, so any
  // window one step shorter holds no more than one sum of these.
  template <std::size_t Steps>
  struct Window {
    std::int64_t newest = 0;
    std::array<Tally, Steps> steps{};
    void advance(std::int64_t step);
    [[nodiscard]] Total sum() const;
    void count(std::size_t bytes);
  };
  static constexpr std::size_t minute_steps = intake_window.count() + 1;
  static constexpr std::size_t day_steps = std::chrono::hours(intake_day).count() + 1;
  struct Sender {
    Window<minute_steps> minute;  // in seconds
    Window<day_steps> day;        // in hours
  };
  using Senders = std::map<std::string, Sender, std::less<>>;
  // The counts of `key` advanced to `now`; null when every one of the
  // `max_tracked_senders` is in use.
  static Sender* sender_of(Senders& senders, const std::string& key, model::Clock::time_point now);

  std::mutex mutex_;
  Senders devices_;
  Senders sources_;

  std::mutex space_mutex_;
  const SpaceProbe probe_;
  std::optional<model::Clock::time_point> space_read_;
  bool room_ = true;
};

// Sets the space_floor() of this process.
void set_space_floor_for_tests(std::uint64_t bytes);

// The peer's "chat" request from the authenticated `device_id` over a
// connection from `source`: the reply value {"ack": messageId}, or the
// refusal's text.
model::Result<util::json::Sorted> receive(model::Runtime& rt, Intake& intake, const std::string& device_id,
                                          const std::string& source, const util::json::Value& data);

}  // namespace chat
