#pragma once
// What module identity exports only for its tests, and what its files
// share: the memory of the new devices that registration entered lately,
// with the instants given (identity_registration.cpp), the pin check of a
// device that gave its place away, and the deadline of the connections this
// device opens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/model.hpp"
#include "network/identity.hpp"
#include "util/sqlite.hpp"

namespace identity {

// Shortens the deadline of each connection this device opens from then on
// (dialled_deadline), so that a stalled peer costs a test a moment.
void set_dialled_deadline_for_tests(std::chrono::milliseconds deadline);

// Holds `identity` to the certificate its device was pinned with: the stored
// one, or, for a device that gave its place away, the one it left a record
// of, since it was paired all the same. Whether the device is stored.
model::Result<bool> check_stored_pin(util::sqlite::Db& db, std::string_view device_id,
                                     const model::PublicIdentity& identity);

// The instants at which each source address entered a new device, within
// the last new_device_window, for at most max_remembered_addresses addresses.
class SourceWindow {
 public:
  // Whether `source` may enter one more new device at `now`. An entry
  // exactly new_device_window old no longer counts.
  [[nodiscard]] bool admits(std::uint32_t source, model::Clock::time_point now);
  // Counts a new device entered from `source` at `now`.
  void record(std::uint32_t source, model::Clock::time_point now);
  [[nodiscard]] std::size_t remembered_addresses() const { return entered_.size(); }

 private:
  // Drops the entries of `source` that no longer count; whether any is left.
  bool prune(std::vector<model::Clock::time_point>& entries, model::Clock::time_point now) const;
  // Forgets addresses until one more fits: first those with nothing left
  // that counts, then the one that entered a device least lately.
  void forget_to_fit_one_more(model::Clock::time_point now);

  // Oldest first, at most max_new_devices_per_address each.
  std::unordered_map<std::uint32_t, std::vector<model::Clock::time_point>> entered_;
};

// The devices entered within the last newcomer_grace, each with the instant
// of its first entry. Only new devices are entered, and a full table refuses
// a new device once every place is held by one of these or kept, so
// there are never many more than the table holds.
class Newcomers {
 public:
  [[nodiscard]] bool contains(const std::string& device_id, model::Clock::time_point now) const;
  void record(const std::string& device_id, model::Clock::time_point now);
  [[nodiscard]] std::size_t size() const { return entered_.size(); }

 private:
  std::map<std::string, model::Clock::time_point> entered_;
};

// What the runtime keeps for registration (model::Runtime::registrations),
// with the bounds and clocks it registers by: a test may shrink the table's
// places and the records' bound, and set both clocks.
struct Registrations {
  SourceWindow sources;
  Newcomers newcomers;
  std::int64_t places = max_stored_peers;
  std::int64_t records = max_given_away_records;
  std::function<model::Clock::time_point()> steady_clock = [] { return model::Clock::now(); };
  // Wall-clock Unix seconds, as model::now.
  std::function<std::uint64_t()> wall_clock = [] { return model::now(); };
};

}  // namespace identity
