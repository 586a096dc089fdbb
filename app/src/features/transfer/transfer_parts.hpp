#pragma once
// What the files of module transfer share among themselves (transfer.cpp,
// transfer_names.cpp, transfer_offers.cpp, transfer_send.cpp,
// transfer_receive.cpp); nothing outside the module includes it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "features/transfer/transfer_detail.hpp"

namespace transfer {

using model::Clock;
using model::FileSpec;
using model::Pending;
using model::Runtime;
using util::json::Sorted;
using util::json::Value;
using util::failure;

inline std::unexpected<std::string> fail_errno(int errno_value) { return std::unexpected(model::err(errno_value)); }

// ---- status rules ----------------------------------------------------------------------

bool is_active_outgoing(const model::Pending& p);
// An incoming entry is in progress from its acceptance on.
bool is_active_incoming(const model::Pending& p);
// An incoming offer or acceptance that was not taken up by its deadline
// expires, and its token goes with it. Outgoing entries are left to their
// sender, which learns the outcome from the peer.
void expire_if_due(model::Pending& p, model::Clock::time_point now);
// expire_if_due on every entry, at one instant.
void expire_due(std::map<std::string, model::Pending>& map);
// "expired", and the token gone: the offer can no longer be taken up.
void expire(model::Pending& p);
// Whether the user sent the entry or accepted it: only those acts make an
// entry outgoing, give it a destination, or have its record stored.
bool sent_or_accepted(const model::Pending& p);

template <class Predicate>
std::size_t count_entries(const std::map<std::string, model::Pending>& map, Predicate&& predicate) {
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [&](const auto& item) { return predicate(item.second); }));
}

// ---- the admission rules (numbered in transfer_detail.hpp) -----------------------------
//
// In transfer_offers.cpp; each changes the table only as its rule says.

// Rule 1.
bool gives_way(const model::Pending& p);
// Rule 2: whether the entry counts against an offer from `peer_id` over a
// connection from `source_address`.
bool is_open_against(const model::Pending& p, const std::string& peer_id, const std::string& source_address);
// Rules 3 and 4: whether an offer of `files` files from `source_address`
// is admitted; the offers not taken up that give way to it expire or leave.
bool admit_offer(std::map<std::string, model::Pending>& map, const std::string& source_address, std::size_t files);
// Rule 5: whether the table admits one more entry; an entry that gives way
// leaves for it.
bool admit_entry(std::map<std::string, model::Pending>& map);

// ---- changes through the store ---------------------------------------------------------

// A status change of the sender or the receiver, refused once the entry has
// finished (a cancel, the service's stop) or is gone (removed after a
// cancel): false then, and the run ends as a cancel does.
bool advance(model::Runtime& rt, const std::string& id, const std::function<void(model::Pending&)>& change);
// advance for a change that the peer hears of next and that the page must
// not show unless a restart would find it (the completion): the store's
// error when the record could not be written, and the entry is then left as
// it was, for the failure change.
Result<bool> advance_once_stored(model::Runtime& rt, const std::string& id,
                                 const std::function<void(model::Pending&)>& change);
void report_progress(model::Runtime& rt, const std::string& id, std::uint64_t bytes);

// The text of an exception that ended a run (null: one of no known type).
std::string failure_text(const std::exception* e);

// ---- small system helpers -----------------------------------------------------------------

// A path text as the system takes it: an embedded NUL would silently name
// another file.
Result<std::string> system_path(std::string_view text);
Status full_sync(int fd);
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out);
// Sleeps for `total`, waking early when the flag is set.
void pause(std::chrono::milliseconds total, const std::atomic<bool>& cancel);

}  // namespace transfer
