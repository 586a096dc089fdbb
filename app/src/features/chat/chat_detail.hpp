#pragma once
// What module chat exports only for its tests: the chat tracker's rules and
// bounds on what peers may have stored here, and the receiving side as the
// request server hands it a "chat" request. Other modules use chat.hpp.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/model.hpp"
#include "features/chat/chat.hpp"
#include "network/identity.hpp"
#include "util/json.hpp"
#include "util/system.hpp"

namespace chat {

// ---- the chat tracker's rules -----------------------------------------------------------
//
// What peers may store here is counted for each sending device (the id its
// connection's handshake authenticated) and for each source address (one
// address can register several devices), by these rules:
//
//  1. A new message is stored only when, at its own instant, it fits within
//     the minute's and the day's bounds of its device and of its address;
//     one beyond them is refused as "busy". A message stored already is
//     acknowledged again without counting.
//  2. Nothing a peer sends is stored while the data folder's file system
//     keeps less than its floor of free space (refused as "busy" too).
//  3. A refused message counts nothing: it enters no sender, pushes none
//     out and does not make its senders look recently seen. Their windows
//     are read at the refused message's own instant all the same, so a
//     sender refused at its bound is taken once that window has passed.
//  4. A full tracker never refuses a message for want of room: a new
//     sender's entry takes the place of another's, by rules 5 and 6.
//  5. A device's entry is kept as long as its device is stored, and the
//     peers table holds fewer devices than the tracker keeps, so no flood of
//     addresses or of devices begins a stored device's minute or day anew.
//     When a new device finds every entry taken, the entries of devices no
//     longer stored give way (were each of them stored, which the peers
//     table's bound rules out, the one that stored a message here least
//     lately would).
//  6. When a new address finds every entry taken, the address that stored a
//     message here least lately gives way.
//
// Past these rules is the design's own limit: an address that gives way
// begins its own minute and day anew when it comes back, so a crowd of more
// addresses than the tracker keeps can store more than one address's bounds
// through its addresses; each of its devices is still held to its own
// bounds (rule 5), and nothing is stored below the floor (rule 2).

// Rule 1: what one device, and one source address, may have stored here in
// any `intake_window`: far above a person's typing, a burst of twenty
// 64 KiB messages (1.25 MiB) and the busiest minute of the crash loop, whose
// chat goes one message at a time as fast as each is acknowledged, while a
// peer that floods stores at most 8 MiB a minute, not whatever an unbounded
// flood brings.
inline constexpr std::chrono::seconds intake_window{60};
inline constexpr std::size_t max_incoming_bytes_per_minute = 8 * 1024 * 1024;
inline constexpr std::size_t max_incoming_messages_per_minute = 3000;
// Rule 1: the minute's bound held all day would still be 11 GiB a day from
// one sender, so the same senders have a bound over any `intake_day` too:
// 256 MiB of text, and 200,000 messages, since each stored message costs
// some hundreds of bytes beside its text whatever its size (one-byte
// messages at the minute's count would store gigabytes a day). Both are far
// above a person's day and the long crash loop's chat.
inline constexpr std::chrono::hours intake_day{24};
inline constexpr std::size_t max_incoming_bytes_per_day = 256 * 1024 * 1024;
inline constexpr std::size_t max_incoming_messages_per_day = 200'000;
// Rule 2: many senders, each within its bounds, can still fill the disk,
// and with it every program of the user. The free space is read at most
// once each `free_space_check_period`.
inline constexpr std::uint64_t min_free_data_bytes = std::uint64_t{1024} * 1024 * 1024;
inline constexpr std::chrono::seconds free_space_check_period{1};
// Rules 4 to 6: the entries of each kind kept, each a fixed handful of
// counters. More than the peers table holds, so that rule 5 always finds a
// device that is no longer stored.
inline constexpr std::size_t max_tracked_senders = 1024;
static_assert(static_cast<std::size_t>(identity::max_stored_peers) < max_tracked_senders);

// The senders' counts by the rules above, in one-second steps over the last
// `intake_window` and in one-hour steps over the last `intake_day`, and the
// free space left on the data folder's file system: one for the whole
// request table, shared by every connection worker.
//
// Its mutexes are taken with no other lock held. Inside its counts' mutex
// it may ask whether devices are still stored (rule 5), which takes the db
// for a moment, and only when every device entry is taken.
class Intake {
 public:
  // The free space, in bytes, of the file system that holds a folder.
  using SpaceProbe = std::function<model::Result<std::uint64_t>(const std::string& folder)>;
  // Whether a device is still stored in the peers table (rule 5); unset,
  // every device is.
  using Stored = std::function<bool(const std::string& device_id)>;

  // The instant a received message is taken at.
  using Now = model::Clock::time_point (*)();

  explicit Intake(SpaceProbe probe = util::system::free_space, Now now = model::Clock::now)
      : probe_(std::move(probe)), now_(now) {}

  [[nodiscard]] model::Clock::time_point now() const { return now_(); }

  // Whether a message of `bytes` from `device_id`, over a connection from
  // `source`, is taken at `now` by rules 1 and 3 to 6; one taken is counted
  // against both senders.
  [[nodiscard]] bool admit(const std::string& device_id, const std::string& source, std::size_t bytes,
                           model::Clock::time_point now = model::Clock::now(), const Stored& stored = {});

  // Whether the file system of `folder` keeps at least space_floor() free
  // (rule 2), by a reading taken at most free_space_check_period before
  // `now`. A reading that fails leaves the question to the store's own
  // errors.
  [[nodiscard]] bool room(const std::string& folder, model::Clock::time_point now = model::Clock::now());

  // The entries tracked: devices, then source addresses.
  [[nodiscard]] std::pair<std::size_t, std::size_t> tracked();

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
    // What still counts at `step`, read without changing anything (rule 3).
    [[nodiscard]] Total sum_at(std::int64_t step) const;
    // Counts a message at `step`, forgetting the steps that no longer count.
    void count(std::int64_t step, std::size_t bytes);
  };
  static constexpr std::size_t minute_steps = intake_window.count() + 1;
  static constexpr std::size_t day_steps = std::chrono::hours(intake_day).count() + 1;
  // A message's instant in both windows' steps.
  struct Instant {
    std::int64_t second = 0;
    std::int64_t hour = 0;
  };
  struct Sender {
    Window<minute_steps> minute;  // in seconds
    Window<day_steps> day;        // in hours
    // The order of its last message taken among all taken (rules 5 and 6).
    std::uint64_t last_taken = 0;
    [[nodiscard]] bool fits(Instant at, std::size_t bytes) const;
    void count(Instant at, std::size_t bytes, std::uint64_t order);
  };
  using Senders = std::map<std::string, Sender, std::less<>>;
  // The entry of `key`, made for it when it has none, in the place of
  // others in a full tracker: every entry of a device `still_stored` denies
  // gives way, or failing that (or unset) the one that took a message least
  // lately (rules 5 and 6).
  static Sender& entry(Senders& senders, const std::string& key, const Stored& still_stored);

  std::mutex mutex_;
  Senders devices_;
  Senders sources_;
  std::uint64_t taken_ = 0;

  std::mutex space_mutex_;
  const SpaceProbe probe_;
  std::optional<model::Clock::time_point> space_read_;
  bool room_ = true;
  const Now now_;
};

// Sets the space_floor() of this process.
void set_space_floor_for_tests(std::uint64_t bytes);

// The peer's "chat" request from the authenticated `device_id` over a
// connection from `source`: the reply value {"ack": messageId}, or the
// refusal's text.
model::Result<util::json::Sorted> receive(model::Runtime& rt, Intake& intake, const std::string& device_id,
                                          const std::string& source, const util::json::Value& data);

}  // namespace chat
