// Module transfer, its receiving side: the peer's offer and status polls, the
// user's acceptance, and the "file" stream that writes, verifies, syncs and
// publishes each file.
//
// Threads: the request server's handler threads of the peer's "offer",
// "transfer_status" and "file" requests, and the command thread of
// `accept`. The stream's handler thread only decrypts; util::ChunkSink's
// writer and hasher and util::Recorder's thread beside it write the file,
// hash it and store its progress, and are joined when the stream ends.
// Locks: `accept` holds the speed-check gate and inside it `transfers`;
// `receive_offer` holds `db` and inside it `transfers`; the rest takes
// `transfers` alone, never across file or network work.
#include "features/transfer/transfer_parts.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "features/check_record.hpp"
#include "base/protocol.hpp"
#include "base/store.hpp"
#include "util/chunk_sink.hpp"
#include "util/decimal.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/openssl.hpp"
#include "util/recorder.hpp"
#include "util/sha256.hpp"
#include "util/system.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace transfer {

using util::UniqueFd;

// ---- the receiving device: consent -----------------------------------------------------------------

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Sorted optional_text(const std::optional<std::string>& text) { return text ? Sorted(*text) : Sorted(nullptr); }

Result<std::string> new_token() {
  std::array<std::uint8_t, token_bytes> bytes{};
  util::openssl::clear_ssl_errors();
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(util::openssl::ssl_error_text());
  }
  return util::lower_hex(bytes);
}

}  // namespace

Result<Sorted> receive_offer(Runtime& rt, const std::string& peer_id, const std::string& source_address,
                             const Value& body) {
  const auto id_value = body.find("transferId");
  if (!id_value || !id_value->is_string()) return failure(transfer_id_missing_error);
  const std::string id(id_value->text());
  if (!util::uuid::parse(id)) return failure(util::uuid::parse_error);
  const auto listed = body.find("files");
  if (!listed) return std::unexpected(util::json::detail::missing_field("files", body));
  auto files = TRY(model::read_file_specs(*listed));
  // Digests are compared as lower-case text when the files arrive.
  for (FileSpec& f : files) f.sha256 = ascii_lower(std::move(f.sha256));
  auto entry = TRY(pending(peer_id, std::move(files), model::Direction::incoming, id));
  entry.source_address = source_address;
  const std::size_t file_count = entry.transfer.files.size();
  {
    // Held across the insert: a full peers table gives a device's place away
    // under this lock and spares a device with entries, so the offer is
    // either refused here or shields its device from then on, and never
    // outlives it to show under whichever device takes the id next.
    auto db = rt.db.lock();
    TRY(model::pinned_certificate(*db, peer_id));
    auto map = rt.transfers.lock();
    if (map->contains(id)) return failure(duplicate_transfer_error);
    // Offers whose time ran out while nobody listed them leave their room.
    expire_due(*map);
    // The admission rules 2 to 5 (transfer_detail.hpp), in their order.
    const auto counted = [&](const Pending& p) { return is_open_against(p, peer_id, source_address); };
    if (count_entries(*map, counted) >= max_open_per_peer) return failure(offers_busy_error);
    if (!admit_offer(*map, source_address, file_count)) return failure(offers_busy_error);
    if (!admit_entry(*map)) return failure(busy_error);
    map->emplace(id, std::move(entry));
  }
  rt.changed();
  return Sorted{{"status", std::string(model::transfer_offered)}};
}

Result<Sorted> query(Runtime& rt, const std::string& peer_id, const Value& body) {
  const auto id = body.find("transferId");
  if (!id || !id->is_string()) return failure(transfer_id_missing_error);
  auto map = rt.transfers.lock();
  const auto it = map->find(std::string(id->text()));
  if (it == map->end()) return failure(unknown_transfer_error);
  Pending& p = it->second;
  if (p.transfer.peerId != peer_id || p.transfer.outgoing) return failure(forbidden_error);
  expire_if_due(p, Clock::now());
  return Sorted{{"error", optional_text(p.transfer.error)},
                {"saved", p.transfer.saved},
                {"status", p.transfer.status},
                {"token", optional_text(p.token)}};
}

Status accept(Runtime& rt, const std::string& transfer_id, const std::string& folder) {
  const auto gate = TRY(check_record::file_gate(rt));
  auto checked = TRY(system_path(folder));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(checked.c_str(), nullptr), std::free);
  if (!resolved) return fail_errno(errno);
  const std::string canonical = resolved.get();
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(not_folder_error);

  auto map = rt.transfers.lock();
  if (count_entries(*map, is_active_incoming) >= max_active_receives) return failure(receive_limit_error);
  const auto it = map->find(transfer_id);
  if (it == map->end()) return failure(unknown_entry_error);
  Pending& p = it->second;
  if (p.transfer.outgoing || p.transfer.status != model::transfer_offered || p.deadline < Clock::now()) {
    return failure(not_acceptable_error);
  }
  const std::uint64_t space = TRY(util::system::free_space(canonical));
  const std::uint64_t needed = TRY(util::decimal::parse_u64(p.transfer.total));
  if (space < needed) return failure(no_space_error);
  p.destination = canonical;
  p.token = TRY(new_token());
  p.deadline = Clock::now() + windows().acceptance;
  p.transfer.status = model::transfer_accepted;
  map.unlock();
  // Announced before the gate opens: a speed check reserved right after sees the acceptance.
  rt.changed();
  return {};
}

// ---- the receiving device: the stream -----------------------------------------------------------------

namespace {

// A partial file in the destination folder, removed when dropped.
class Temporary {
 public:
  Temporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { remove(); }
  void remove() {
    if (name_.empty()) return;
    (void)::unlinkat(folder_, name_.c_str(), 0);
    name_.clear();
  }

 private:
  int folder_;
  std::string name_;
};

// The receiver's threads besides the connection's: a util::ChunkSink writes
// and hashes each file as it arrives, and a util::Recorder stores the
// progress reports in the order in which they were made, so that a database
// commit (the whole record written and synced, about a millisecond with a
// hundred files) never holds up the stream. Reports made within
// `progress_commit_spacing` of the last commit wait and are applied together.
// Only what no acknowledgement vouches for may wait there: a published file's
// change is stored by the stream itself, with the reports still waiting
// (take()), in one commit.
using ProgressChange = std::function<void(Pending&)>;
using ProgressRecorder = util::Recorder<ProgressChange>;
constexpr std::chrono::milliseconds progress_commit_spacing{100};

// Applies every change of `batch` to the entry in one stored change.
void store_changes(Runtime& rt, const std::string& id, const std::vector<ProgressChange>& batch) {
  rt.update_transfer(id, [&](Pending& p) {
    for (const ProgressChange& change : batch) change(p);
  });
}

struct Admitted {
  std::string destination;
  std::vector<FileSpec> files;
  model::CancelFlag cancel;
};

// The destination is still the folder accepted into, and the descriptor held
// open is still that folder.
Status verify_destination(const std::string& destination, int held) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(destination.c_str(), nullptr), std::free);
  if (!resolved) return fail_errno(errno);
  if (std::filesystem::path(resolved.get()) != std::filesystem::path(destination)) {
    return failure(destination_changed_error);
  }
  struct stat named {};
  if (::lstat(destination.c_str(), &named) != 0) return fail_errno(errno);
  if (!S_ISDIR(named.st_mode)) return failure(destination_changed_error);
  struct stat open {};
  if (::fstat(held, &open) != 0) return fail_errno(errno);
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) return failure(destination_changed_error);
  return {};
}

std::unexpected<std::string> link_failure(int errno_value) {
  return std::unexpected(std::string(link_error_prefix) + model::err(errno_value));
}

// Gives the partial file its name by a new hard link: the offered name, else
// the first free collision name. An existing entry is never replaced.
Result<std::string> publish(int folder, const std::string& partial, const std::string& name) {
  if (::linkat(folder, partial.c_str(), folder, name.c_str(), 0) == 0) return name;
  if (errno != EEXIST) return link_failure(errno);
  for (unsigned i = 1; i <= 9999; ++i) {
    const auto candidate = collision_name(name, i);
    if (!candidate) return failure(too_many_names_error);
    if (::linkat(folder, partial.c_str(), folder, candidate->c_str(), 0) == 0) return *candidate;
    if (errno != EEXIST) return link_failure(errno);
  }
  return failure(too_many_names_error);
}

class Receiver {
 public:
  Receiver(Runtime& rt, const std::string& peer_id, const std::string& id, const Admitted& admitted,
           protocol::Stream& stream)
      : rt_(rt), peer_id_(peer_id), id_(id), admitted_(admitted), stream_(stream) {}

  Status run() {
    UniqueFd folder(::open(admitted_.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail_errno(errno);
    TRY(protocol::write(stream_, Sorted{{"ready", true}}));
    last_report_ = Clock::now();
    for (const FileSpec& spec : admitted_.files) {
      TRY(receive_file(folder.get(), spec));
    }
    // Stored after every change recorded before it.
    recorder_.drain();
    auto completed = TRY(advance_once_stored(rt_, id_, [](Pending& p) { p.transfer.status = model::transfer_completed; }));
    if (!completed) return failure(canceled_error);
    return {};
  }

 private:
  Status receive_file(int folder, const FileSpec& spec) {
    const std::atomic<bool>& cancel = *admitted_.cancel;
    TRY(canceled(cancel));
    TRY(rt_.trust(peer_id_));
    const auto header = TRY(protocol::read(stream_));
    const auto file_id = header.find("fileId");
    if (!file_id || !file_id->is_string() || file_id->text() != spec.fileId) return failure(bad_file_id_error);
    TRY(verify_destination(admitted_.destination, folder));

    const std::string partial = ".tlm-" + model::id() + ".part";
    UniqueFd file(::openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail_errno(errno);
    Temporary temporary(folder, partial);
    // Declared after the file: runs before it closes, so no write reaches a closed descriptor.
    struct Settle {
      util::ChunkSink& sink;
      ~Settle() { sink.settle(); }
    } settle{sink_};
    const std::uint64_t size = TRY(util::decimal::parse_u64(spec.size));
    sink_.begin(file.get(), size);
    for (std::uint64_t left = size; left > 0;) {
      TRY(canceled(cancel));
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_bytes));
      TRY(protocol::read_exact(stream_, sink_.buffer().first(n)));
      received_ += n;
      left -= n;
      TRY(sink_.add(n, left));
      if (Clock::now() - last_report_ > progress_interval) {
        recorder_.record([bytes = received_](Pending& p) { p.transfer.bytes = std::to_string(bytes); });
        last_report_ = Clock::now();
      }
    }
    const std::string digest = TRY(sink_.finish());
    if (digest != spec.sha256) return failure(digest_mismatch_error);
    TRY(full_sync(file.get()));
    file.reset();
    TRY(canceled(cancel));
    TRY(valid_name(spec.name));
    const std::string used = TRY(publish(folder, partial, published_name(spec.name)));
    // The new name survives a power cut before the sender hears "ok".
    TRY(full_sync(folder));
    TRY(store_published(util::utf8::sanitize((std::filesystem::path(admitted_.destination) / used).string())));
    TRY(protocol::write(stream_, Sorted{{"fileId", spec.fileId}, {"ok", true}}));
    temporary.remove();
    return {};
  }

  // Lists the published file in the entry and stores it, before the sender
  // hears "ok": a file that the sender counts as delivered is in `saved` and
  // `bytes` from then on, in the page and after a crash. The commit runs on
  // this thread: the sender sends nothing of the next file before that "ok",
  // so there is nothing to receive meanwhile. Progress reported before and
  // not yet stored is applied first, in the same commit: `bytes` never goes
  // back, and the file costs one commit, not two. A record that cannot be
  // stored (a full disk) ends the stream with the store's text,
  // unacknowledged; the file stays published.
  Status store_published(std::string saved) {
    const std::vector<ProgressChange> reported = recorder_.take();
    return rt_.update_transfer_stored(id_, [&, bytes = std::to_string(received_)](Pending& p) {
      for (const ProgressChange& change : reported) change(p);
      p.transfer.saved.push_back(std::move(saved));
      p.transfer.bytes = bytes;
    });
  }

  Runtime& rt_;
  const std::string& peer_id_;
  const std::string& id_;
  const Admitted& admitted_;
  protocol::Stream& stream_;
  util::ChunkSink sink_{piece_bytes};
  ProgressRecorder recorder_{[this](const std::vector<ProgressChange>& batch) { store_changes(rt_, id_, batch); },
                             progress_commit_spacing};
  std::uint64_t received_ = 0;
  Clock::time_point last_report_;
};

// Equal tokens, compared in constant time.
bool same_token(const std::string& expected, const std::optional<Value>& presented) {
  if (!presented || !presented->is_string() || presented->text().size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented->text().data(), expected.size()) == 0;
}

}  // namespace

Status receive(Runtime& rt, const std::string& peer_id, const Value& data, protocol::Stream& stream) {
  const auto id_value = data.find("transferId");
  if (!id_value || !id_value->is_string()) return failure(transfer_id_missing_error);
  const std::string id(id_value->text());
  Admitted admitted;
  {
    auto map = rt.transfers.lock();
    const auto it = map->find(id);
    if (it == map->end()) return failure(unknown_transfer_error);
    Pending& p = it->second;
    const bool admissible = p.transfer.peerId == peer_id && !p.transfer.outgoing &&
                            p.transfer.status == model::transfer_accepted && !(Clock::now() > p.deadline) && p.token &&
                            same_token(*p.token, data.find("token"));
    if (!admissible) return failure(invalid_admission_error);
    // Served once: no second stream can be admitted for this transfer.
    p.token.reset();
    p.transfer.status = model::transfer_transferring;
    if (!p.destination) return failure(no_destination_error);
    admitted = Admitted{*p.destination, p.transfer.files, p.cancel};
  }
  Status result;
  try {
    result = Receiver(rt, peer_id, id, admitted, stream).run();
  } catch (const std::exception& e) {
    result = std::unexpected(failure_text(&e));
  } catch (...) {
    result = std::unexpected(failure_text(nullptr));
  }
  if (!result) record_failure(rt, id, result.error());
  return result;
}

}  // namespace transfer
