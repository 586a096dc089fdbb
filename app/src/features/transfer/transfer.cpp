// Module transfer, its entries: the time windows, the status rules and the
// changes through the store that the sending and the receiving side share,
// the rules of a new entry, the peer's notices and the service's stop, the
// state snapshot's listing, and the page's commands on the table. The name
// rules, the table's admission rules, the sending side and the receiving
// side are transfer_names.cpp, transfer_offers.cpp, transfer_send.cpp and
// transfer_receive.cpp; transfer_parts.hpp is what the five files share.
//
// Map (file: the thread that runs it)
//   this file: any caller's thread; a cancel's notice to the peer on a
//     detached thread of its own
//   transfer_names.cpp: any caller's thread
//   transfer_offers.cpp: the thread of whoever makes the entry (`offer`'s
//     command thread, the handler thread of the peer's "offer")
//   transfer_send.cpp: the detached sender thread of the transfer
//     (offer_worker), started by `offer` on the command's thread
//   transfer_receive.cpp: the request server's handler threads of the
//     peer's "offer", "transfer_status" and "file" requests, and the command
//     thread of `accept`
//
// Threads: one detached sender thread per outgoing transfer (offer_worker).
// The receiver runs on the handler thread of the peer's "file" connection,
// which only decrypts; three threads of the stream's own write the file, hash
// it and store its progress reports (one thread doing all of it cannot keep
// up with a fast link), and are joined when the stream ends. Cancel notices
// run on detached threads. Every thread body ends in a catch-all.
#include "features/transfer/transfer_parts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/store.hpp"
#include "util/decimal.hpp"
#include "util/sha256.hpp"
#include "util/system.hpp"
#include "util/thread.hpp"
#include "util/tls_stream.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace transfer {

// ---- time ---------------------------------------------------------------------------

namespace {

std::atomic<std::int64_t> consent_ms{Windows{}.consent.count()};
std::atomic<std::int64_t> acceptance_ms{Windows{}.acceptance.count()};
std::atomic<std::int64_t> poll_ms{Windows{}.poll.count()};

}  // namespace

// ---- status rules ----------------------------------------------------------------------

bool is_active_outgoing(const Pending& p) { return p.transfer.outgoing && model::is_active_transfer(p.transfer.status); }

bool is_active_incoming(const Pending& p) { return !p.transfer.outgoing && model::is_transfer_in_progress(p.transfer); }

void expire(Pending& p) {
  p.transfer.status = model::transfer_expired;
  p.token.reset();
}

void expire_if_due(Pending& p, Clock::time_point now) {
  if (p.transfer.outgoing || !(p.deadline < now) || !model::is_waiting_transfer(p.transfer.status)) return;
  expire(p);
}

void expire_due(std::map<std::string, Pending>& map) {
  const auto now = Clock::now();
  for (auto& [id, entry] : map) expire_if_due(entry, now);
}

// ---- changes through the store -------------------------------------------------------------

bool advance(Runtime& rt, const std::string& id, const std::function<void(Pending&)>& change) {
  bool applied = false;
  rt.update_transfer(id, [&](Pending& p) {
    if (model::is_finished_transfer(p.transfer.status)) return;
    change(p);
    applied = true;
  });
  return applied;
}

Result<bool> advance_once_stored(Runtime& rt, const std::string& id, const std::function<void(Pending&)>& change) {
  return rt.update_transfer_once_stored(id, [&](Pending& p) {
    if (model::is_finished_transfer(p.transfer.status)) return false;
    change(p);
    return true;
  });
}

void report_progress(Runtime& rt, const std::string& id, std::uint64_t bytes) {
  rt.update_transfer(id, [&](Pending& p) { p.transfer.bytes = std::to_string(bytes); });
}

// The failure change of both sides: a finished status stays, an outgoing
// transfer that was streaming becomes "unconfirmed", any other "failed". A
// canceled entry's run ended because of the cancel, whatever it saw last:
// the peer's notice can mark it while its poll is still on the way back
// with the peer's "canceled", or while the stream breaks as the peer lets
// go, so its text is the cancel's.
void record_failure(Runtime& rt, const std::string& id, const std::string& text) {
  rt.update_transfer(id, [&](Pending& p) {
    std::string& status = p.transfer.status;
    if (!model::is_finished_transfer(status)) {
      const bool streamed = p.transfer.outgoing && status == model::transfer_transferring;
      status = streamed ? model::transfer_unconfirmed : model::transfer_failed;
    }
    // The text may quote what a peer sent; it is stored and in every snapshot.
    p.transfer.error =
        status == model::transfer_canceled ? std::string(canceled_error) : util::utf8::bounded_peer_text(text);
  });
}

std::string failure_text(const std::exception* e) {
  return e ? util::utf8::sanitize(e->what()) : std::string("予期しないエラーが発生しました");
}

// ---- small system helpers ---------------------------------------------------------------------

Result<std::string> system_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail_errno(EINVAL);
  return std::string(text);
}

Status full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

void pause(std::chrono::milliseconds total, const std::atomic<bool>& cancel) {
  constexpr auto slice = std::chrono::milliseconds(50);
  const auto until = Clock::now() + total;
  while (!cancel.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - now));
  }
}

// ---- texts and time ---------------------------------------------------------------------------

std::string unsendable_error(std::string_view name) {
  return "「" + std::string(name) + "」は送信できません。通常のファイルを選ぶか、フォルダやリンクをZIPに圧縮してください";
}

std::string pack_error(std::string_view path, std::string_view reason) {
  return "「" + util::utf8::sanitize(path) + "」をZIPに変換できませんでした: " +
         std::string(util::utf8::trim(util::utf8::sanitize(reason)));
}

std::string file_error(std::string_view name, std::string_view reason) {
  return "「" + util::utf8::bounded(util::utf8::sanitize(name), max_shown_name_chars) + "」: " + std::string(reason);
}

Windows windows() {
  return Windows{std::chrono::milliseconds(consent_ms.load()), std::chrono::milliseconds(acceptance_ms.load()),
                 std::chrono::milliseconds(poll_ms.load())};
}

void set_windows_for_test(const Windows& w) {
  consent_ms.store(w.consent.count());
  acceptance_ms.store(w.acceptance.count());
  poll_ms.store(w.poll.count());
}

// ---- a new entry ---------------------------------------------------------------------------

Result<std::uint64_t> total(const std::vector<FileSpec>& files) {
  if (files.empty() || files.size() > max_files) return failure(file_count_error);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    TRY(valid_name(f.name));
    if (!util::uuid::parse(f.fileId)) return failure(util::uuid::parse_error);
    const bool repeated =
        std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const FileSpec& earlier) { return earlier.fileId == f.fileId; });
    if (repeated || f.sha256.size() != 64) return failure(bad_file_info_error);
    if (!std::all_of(f.sha256.begin(), f.sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      return failure(bad_file_info_error);
    }
    const std::uint64_t size = TRY(util::decimal::parse_u64(f.size));
    if (size > max_file_size) return failure(file_size_error);
    if (size > UINT64_MAX - sum) return failure(total_error);
    sum += size;
  }
  return sum;
}

Result<Pending> pending(const std::string& peer_id, std::vector<FileSpec> files, model::Direction direction,
                        const std::string& transfer_id) {
  const std::uint64_t sum = TRY(total(files));
  Pending entry;
  entry.transfer.transferId = transfer_id;
  entry.transfer.peerId = peer_id;
  entry.transfer.outgoing = direction == model::Direction::outgoing;
  entry.transfer.files = std::move(files);
  entry.transfer.status = model::transfer_offered;
  entry.transfer.bytes = "0";
  entry.transfer.total = std::to_string(sum);
  entry.deadline = Clock::now() + windows().consent;
  return entry;
}

Status canceled(const std::atomic<bool>& flag) {
  if (flag.load()) return failure(canceled_error);
  return {};
}

// ---- the peer's notices and the service's stop -------------------------------------------------------

Result<Sorted> receive_cancel(Runtime& rt, const std::string& device_id, const Value& data) {
  const auto id = data.find("transferId");
  if (!id || !id->is_string()) return failure(transfer_id_missing_error);
  auto transfers = rt.transfers.lock();
  const auto it = transfers->find(std::string(id->text()));
  if (it != transfers->end()) {
    if (it->second.transfer.peerId != device_id) return failure(forbidden_error);
    // In memory only; the token stays. A notice that arrives after the entry
    // finished (a delivered, verified file) leaves its status alone.
    it->second.cancel->store(true);
    if (!model::is_finished_transfer(it->second.transfer.status)) it->second.transfer.status = model::transfer_canceled;
  }
  return Sorted{{"ok", true}};
}

void cancel_active(Runtime& rt) {
  // In memory only: the stored records keep their last written state.
  auto transfers = rt.transfers.lock();
  for (auto& [id, entry] : *transfers) {
    if (!model::is_active_transfer(entry.transfer.status)) continue;
    entry.cancel->store(true);
    entry.transfer.status = model::transfer_canceled;
  }
}

void register_requests(network::RequestTable& table) {
  table.reply("offer", [](Runtime& rt, const std::string& device_id, const Value& data,
                          util::Stream& stream) -> Result<Sorted> {
    const std::string source = TRY(network::source_address(stream));
    return receive_offer(rt, device_id, source, data);
  });
  table.reply("transfer_status", [](Runtime& rt, const std::string& device_id, const Value& data, util::Stream&) {
    return query(rt, device_id, data);
  });
  table.reply("file", [](Runtime& rt, const std::string& device_id, const Value& data,
                         util::Stream& stream) -> Result<Sorted> {
    // The stream's last frame, after every file was published and acknowledged.
    TRY(receive(rt, device_id, data, stream));
    return Sorted{{"ok", true}};
  });
  table.reply("cancel", [](Runtime& rt, const std::string& device_id, const Value& data, util::Stream&) {
    return receive_cancel(rt, device_id, data);
  });
  table.after_stop.push_back(cancel_active);
}

// An offer's acceptance sets its destination, and a record is stored only
// after a send or an acceptance; an entry that is running has been accepted.
bool sent_or_accepted(const Pending& p) { return p.transfer.outgoing || p.destination || p.recorded; }

namespace {

bool offer_not_accepted(const Pending& p) {
  return !sent_or_accepted(p) && p.transfer.status == model::transfer_offered;
}

}  // namespace

void register_holders(Runtime& rt) {
  rt.transfer_holders = [](Runtime& held) {
    std::set<std::string> out;
    for (const auto& [id, entry] : *held.transfers.lock()) {
      if (sent_or_accepted(entry)) out.insert(entry.transfer.peerId);
    }
    return out;
  };
  rt.expire_offers_of = [](Runtime& held, const std::string& peer_id) {
    for (auto& [id, entry] : *held.transfers.lock()) {
      if (entry.transfer.peerId == peer_id && offer_not_accepted(entry)) expire(entry);
    }
  };
}

// ---- the state snapshot and the forgetting of a peer --------------------------------------------

std::vector<model::Transfer> listing(Runtime& rt) {
  auto transfers = rt.transfers.lock();
  std::vector<model::Transfer> records;
  records.reserve(transfers->size());
  expire_due(*transfers);
  for (const Pending* entry : model::newest_first(*transfers)) records.push_back(entry->transfer);
  return records;
}

void forget_peer(Runtime& rt, const std::string& peer_id) {
  auto transfers = rt.transfers.lock();
  for (auto& [id, entry] : *transfers) {
    if (entry.transfer.peerId != peer_id) continue;
    entry.cancel->exchange(true);
    entry.token.reset();
  }
}

// ---- the page's commands on the transfer table ------------------------------------------------------

Status reject(Runtime& rt, const std::string& transfer_id) {
  {
    auto map = rt.transfers.lock();
    const auto it = map->find(transfer_id);
    if (it == map->end()) return failure(unknown_entry_error);
    Pending& p = it->second;
    if (p.transfer.outgoing || p.transfer.status != model::transfer_offered) return failure(not_rejectable_error);
    p.transfer.status = model::transfer_rejected;
  }
  rt.changed();
  return {};
}

void cancel(const model::RuntimeRef& rt, const std::string& transfer_id) {
  std::optional<std::string> peer_id;
  {
    auto map = rt->transfers.lock();
    const auto it = map->find(transfer_id);
    if (it != map->end() && model::is_finished_transfer(it->second.transfer.status)) {
      // A finished entry keeps its status; only a straggling thread is stopped.
      it->second.cancel->store(true);
    } else if (it != map->end()) {
      peer_id = it->second.transfer.peerId;
    }
  }
  if (!peer_id) {
    rt->changed();
    return;
  }
  // An entry that turned final since the test above (a peer's status poll
  // expires it in memory) is left as it is: nothing is stored, nothing sent.
  const bool canceled_now = rt->update_transfer_if(transfer_id, [&](Pending& p) {
    // The flag and the status change together, so that a worker's failure
    // change, made under the same lock, always finds "canceled".
    p.cancel->store(true);
    if (model::is_finished_transfer(p.transfer.status)) return false;
    p.token.reset();
    p.transfer.status = model::transfer_canceled;
    return true;
  });
  if (!canceled_now) return;
  auto peer = rt->peer(*peer_id);
  if (!peer) return;
  util::spawn_detached_or_die([rt, peer = std::move(*peer), transfer_id] {
    (void)network_client::request(*rt, peer, Sorted{{"transferId", transfer_id}, {"type", "cancel"}});
  });
}

Status remove(Runtime& rt, const std::string& transfer_id) {
  {
    auto db = rt.db.lock();
    auto map = rt.transfers.lock();
    const auto it = map->find(transfer_id);
    if (it != map->end() && !model::is_finished_transfer(it->second.transfer.status)) return failure(active_removal_error);
    TRY(store::delete_transfer(*db, transfer_id));
    if (it != map->end()) {
      it->second.cancel->store(true);
      map->erase(it);
    }
    map.unlock();
  }
  rt.changed();
  return {};
}

Status clear_finished(Runtime& rt) {
  auto db = rt.db.lock();
  auto map = rt.transfers.lock();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : *map) {
    if (model::is_finished_transfer(entry.transfer.status)) ids.push_back(id);
  }
  if (ids.empty()) return {};
  auto transaction = TRY(util::sqlite::Transaction::begin(*db));
  for (const std::string& id : ids) TRY(store::delete_transfer(*db, id));
  TRY(transaction.commit());
  for (const std::string& id : ids) {
    const auto it = map->find(id);
    it->second.cancel->store(true);
    map->erase(it);
  }
  return {};
}

}  // namespace transfer
