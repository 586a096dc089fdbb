// File transfer: the consent half, the sender, the receiver and the table
// operations of the page's commands.
//
// Map (section: the thread that runs it)
//   time, status words, changes through the store, system helpers, texts,
//     shared rules: any caller's thread
//   the sending device, preparation and consent and stream: the detached
//     sender thread of the transfer (offer_worker), started by `offer` on the
//     command's thread
//   the receiving device, consent: the request server's handler threads of
//     the peer's "offer" and "transfer_status" requests, and the command
//     thread of `accept`
//   the receiving device, the stream: the handler thread of the peer's "file"
//     connection, with the util::ChunkSink's writer and hasher and the
//     util::Recorder's thread beside it
//   the page's commands: the command's thread; a cancel's notice to the peer
//     on a detached thread of its own
//
// Threads: one detached sender thread per outgoing transfer (offer_worker).
// The receiver runs on the handler thread of the peer's "file" connection,
// which only decrypts; three threads of the stream's own write the file, hash
// it and store its progress reports (one thread doing all of it cannot keep
// up with a fast link), and are joined when the stream ends. Cancel notices
// run on detached threads. Every thread body ends in a catch-all.
#include "transfer_detail.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "check_record.hpp"
#include "identity.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "util/chunk_sink.hpp"
#include "util/decimal.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/openssl.hpp"
#include "util/recorder.hpp"
#include "util/sha256.hpp"
#include "util/system.hpp"
#include "util/thread.hpp"
#include "util/tls_stream.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/zip.hpp"

namespace transfer {

using model::Clock;
using model::FileSpec;
using model::Pending;
using model::Runtime;
using util::UniqueFd;
using util::json::Sorted;
using util::json::Value;
using util::json::is_true;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_errno(int errno_value) { return std::unexpected(model::err(errno_value)); }

// ---- time ---------------------------------------------------------------------------

std::atomic<std::int64_t> consent_ms{Windows{}.consent.count()};
std::atomic<std::int64_t> acceptance_ms{Windows{}.acceptance.count()};
std::atomic<std::int64_t> poll_ms{Windows{}.poll.count()};

// ---- status words ----------------------------------------------------------------------

bool is_active_outgoing(const Pending& p) { return p.transfer.outgoing && model::is_active_transfer(p.transfer.status); }

// An incoming entry is in progress from its acceptance on.
bool is_active_incoming(const Pending& p) { return !p.transfer.outgoing && model::is_transfer_in_progress(p.transfer); }

// What counts against a new offer from this peer over a connection from this
// address: the peer's own open entries, and the open offers that came from
// the same machine under any id, since pairing takes any id a machine makes
// up. Each entry counts once, so copies on one machine keep the bound of ten
// between them.
bool is_open_against(const Pending& p, const std::string& peer_id, const std::string& source_address) {
  if (!model::is_open_transfer(p.transfer.status)) return false;
  return p.transfer.peerId == peer_id || (!p.transfer.outgoing && p.source_address == source_address);
}

// An incoming offer or acceptance that was not taken up by its deadline
// expires, and its token goes with it. Outgoing entries are left to their
// sender, which learns the outcome from the peer.
void expire_if_due(Pending& p, Clock::time_point now) {
  if (p.transfer.outgoing || !(p.deadline < now) || !model::is_waiting_transfer(p.transfer.status)) return;
  p.transfer.status = model::transfer_expired;
  p.token.reset();
}

template <class Predicate>
std::size_t count_entries(const std::map<std::string, Pending>& map, Predicate&& predicate) {
  return static_cast<std::size_t>(
      std::count_if(map.begin(), map.end(), [&](const auto& item) { return predicate(item.second); }));
}

// ---- changes through the store -------------------------------------------------------------

// A status change of the sender or the receiver, refused once the entry has
// finished (a cancel, the service's stop) or is gone (removed after a
// cancel): false then, and the run ends as a cancel does.
bool advance(Runtime& rt, const std::string& id, const std::function<void(Pending&)>& change) {
  bool applied = false;
  rt.update_transfer(id, [&](Pending& p) {
    if (model::is_finished_transfer(p.transfer.status)) return;
    change(p);
    applied = true;
  });
  return applied;
}

// advance for a change that the peer hears of next and that the page must
// not show unless a restart would find it (the completion): the store's
// error when the record could not be written, and the entry is then left as
// it was, for the failure change.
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

}  // namespace

// The failure change of both sides: a finished status stays, an outgoing
// transfer that was streaming becomes "unconfirmed", any other "failed". A
// canceled entry's run ended because of the cancel, whatever it saw last:
// the peer's notice can mark it while its poll is still on the way back
// with the peer's "canceled", or while the stream breaks as the peer lets
// go, so its text is the cancel's.
void record_failure(Runtime& rt, const std::string& id, const std::string& text) {
  rt.update_transfer(id, [&](Pending& p) {
    std::string& status = p.transfer.status;
    if (!model::is_finished_transfer(status)) status = p.transfer.outgoing && status == "transferring" ? "unconfirmed" : "failed";
    p.transfer.error = status == "canceled" ? std::string(canceled_error) : text;
  });
}

namespace {

std::string failure_text(const std::exception* e) {
  return e ? util::utf8::sanitize(e->what()) : std::string("予期しないエラーが発生しました");
}

// ---- small system helpers ---------------------------------------------------------------------

// A path text as the system takes it: an embedded NUL would silently name
// another file.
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

// Sleeps for `total`, waking early when the flag is set.
void pause(std::chrono::milliseconds total, const std::atomic<bool>& cancel) {
  constexpr auto slice = std::chrono::milliseconds(50);
  const auto until = Clock::now() + total;
  while (!cancel.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - now));
  }
}


}  // namespace

// ---- texts and time ---------------------------------------------------------------------------

std::string unsendable_error(std::string_view name) {
  return "「" + std::string(name) + "」は送信できません。通常のファイルを選ぶか、フォルダやリンクをZIPに圧縮してください";
}

std::string pack_error(std::string_view path, std::string_view reason) {
  return "「" + util::utf8::sanitize(path) + "」をZIPに変換できませんでした: " +
         std::string(util::utf8::trim(util::utf8::sanitize(reason)));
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

// ---- shared rules -------------------------------------------------------------------------------

namespace {

constexpr std::string_view refused_characters = "/\\:<>|?*\"";

bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

Status valid_name(std::string_view name) {
  const auto refuse = fail(bad_name_error);
  if (name.empty() || name.size() > max_name_bytes) return refuse;
  if (name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return refuse;
  const auto code_points = util::utf8::decode(name);
  if (!code_points) return refuse;
  for (const char32_t c : *code_points) {
    if (util::utf8::is_control(c)) return refuse;
    if (c < 0x80 && refused_characters.find(static_cast<char>(c)) != std::string_view::npos) return refuse;
  }
  if (is_reserved_stem(name)) return refuse;
  return {};
}

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (!last || *last == ".." || !util::utf8::valid(*last)) return std::nullopt;
  return std::string(*last);
}

std::optional<std::string_view> extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_bundle_name(std::string_view name) {
  const auto ext = extension(name);
  if (!ext || ext->size() != 3) return false;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "app";
}

std::optional<std::string> collision_name(std::string_view name, unsigned i) {
  const auto ext = extension(name);
  std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (stem.empty() || !util::utf8::valid(stem)) stem = "file";
  std::string suffix = " (" + std::to_string(i) + ")";
  if (ext && util::utf8::valid(*ext)) suffix += "." + std::string(*ext);
  if (stem.size() + suffix.size() > max_name_bytes) {
    if (suffix.size() >= max_name_bytes) return std::nullopt;
    std::size_t keep = max_name_bytes - suffix.size();
    // Back to the start of the character that would be cut.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    if (keep == 0) return std::nullopt;
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + suffix;
}

Result<std::uint64_t> total(const std::vector<FileSpec>& files) {
  if (files.empty() || files.size() > max_files) return fail(file_count_error);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    if (auto r = valid_name(f.name); !r) return std::unexpected(r.error());
    if (!util::uuid::parse(f.fileId)) return fail(util::uuid::parse_error);
    const bool repeated =
        std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const FileSpec& earlier) { return earlier.fileId == f.fileId; });
    if (repeated || f.sha256.size() != 64) return fail(bad_file_info_error);
    if (!std::all_of(f.sha256.begin(), f.sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      return fail(bad_file_info_error);
    }
    auto size = util::decimal::parse_u64(f.size);
    if (!size) return std::unexpected(size.error());
    if (*size > max_file_size) return fail(file_size_error);
    if (*size > UINT64_MAX - sum) return fail(total_error);
    sum += *size;
  }
  return sum;
}

Result<Pending> pending(const std::string& peer_id, std::vector<FileSpec> files, bool outgoing,
                        const std::string& transfer_id) {
  auto sum = total(files);
  if (!sum) return std::unexpected(sum.error());
  Pending entry;
  entry.transfer.transferId = transfer_id;
  entry.transfer.peerId = peer_id;
  entry.transfer.outgoing = outgoing;
  entry.transfer.files = std::move(files);
  entry.transfer.status = "offered";
  entry.transfer.bytes = "0";
  entry.transfer.total = std::to_string(*sum);
  entry.deadline = Clock::now() + windows().consent;
  return entry;
}

Status canceled(const std::atomic<bool>& flag) {
  if (flag.load()) return fail(canceled_error);
  return {};
}

// ---- the sending device: preparation --------------------------------------------------------------

namespace {

// A fresh folder for one archive in the process's temporary folder, removed
// with everything in it when dropped. Mode 0700: the archive is the user's
// data and no other account may read it there.
class TemporaryArchive {
 public:
  static Result<TemporaryArchive> create() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail_errno(ec.value());
    std::string path = (base / ("tlm-app-" + model::id())).string();
    if (::mkdir(path.c_str(), 0700) != 0) return fail_errno(errno);
    return TemporaryArchive(std::move(path));
  }
  TemporaryArchive(TemporaryArchive&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryArchive& operator=(TemporaryArchive&&) = delete;
  TemporaryArchive(const TemporaryArchive&) = delete;
  ~TemporaryArchive() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit TemporaryArchive(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// One file being sent. The file closes before its archive folder goes.
struct SourceFile {
  std::string name;
  std::optional<TemporaryArchive> archive;
  UniqueFd file;
};

struct Prepared {
  SourceFile source;
  FileSpec spec;
};

// The path without trailing separators and "." components, so that the
// metadata read below sees the entry the name is taken from: "X.app/" would
// otherwise follow a link named X.app.
std::string entry_path(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<SourceFile> open_regular(const std::string& target, const struct stat& seen, const std::string& name) {
  // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not hang.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode) || !same_file(st, seen)) return std::unexpected(unsendable_error(name));
  return SourceFile{name, std::nullopt, std::move(fd)};
}

Result<SourceFile> pack_bundle(const std::string& given, const std::string& target, const struct stat& seen,
                               const std::string& name, const std::atomic<bool>& cancel) {
  const std::string archive_name = name + ".zip";
  if (auto r = valid_name(archive_name); !r) return std::unexpected(r.error());
  auto folder = TemporaryArchive::create();
  if (!folder) return std::unexpected(folder.error());
  const std::string archive_path = folder->path() + "/" + archive_name;

  UniqueFd bundle(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle) return std::unexpected(pack_error(given, model::err(errno)));
  struct stat st {};
  if (::fstat(bundle.get(), &st) != 0) return std::unexpected(pack_error(given, model::err(errno)));
  if (!same_file(st, seen)) return std::unexpected(unsendable_error(name));
  if (auto packed = util::zip::pack_folder(bundle.get(), name, archive_path, cancel); !packed) {
    if (cancel.load()) return fail(canceled_error);
    return std::unexpected(pack_error(given, packed.error()));
  }
  UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archive) return fail_errno(errno);
  return SourceFile{archive_name, std::move(*folder), std::move(archive)};
}

// A bundle is packed, a regular file opened; nothing else is sent (a link
// is refused whatever it points to).
Result<SourceFile> open_source(const std::string& given, const std::string& target, const struct stat& seen,
                               const std::string& name, const std::atomic<bool>& cancel) {
  if (S_ISDIR(seen.st_mode) && is_bundle_name(name)) return pack_bundle(given, target, seen, name, cancel);
  if (S_ISREG(seen.st_mode)) return open_regular(target, seen, name);
  return std::unexpected(unsendable_error(name));
}

Result<Prepared> prepare(const std::string& given, const std::atomic<bool>& cancel) {
  if (auto c = canceled(cancel); !c) return std::unexpected(c.error());
  auto checked = system_path(given);
  if (!checked) return std::unexpected(checked.error());
  const std::string target = entry_path(*checked);
  struct stat seen {};
  if (::lstat(target.c_str(), &seen) != 0) return fail_errno(errno);
  const auto name = last_component(given);
  if (!name) return fail(bad_path_name_error);
  if (auto r = valid_name(*name); !r) return std::unexpected(r.error());

  auto source = open_source(given, target, seen, *name, cancel);
  if (!source) return std::unexpected(source.error());
  if (auto c = canceled(cancel); !c) return std::unexpected(c.error());

  struct stat st {};
  if (::fstat(source->file.get(), &st) != 0) return fail_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_file_size) return fail(file_size_error);
  FileSpec spec{model::id(), source->name, std::to_string(size), ""};
  auto digest = hash(source->file.get(), size, cancel);
  if (!digest) return std::unexpected(digest.error());
  spec.sha256 = std::move(*digest);
  return Prepared{std::move(*source), std::move(spec)};
}

}  // namespace

Result<std::string> hash(int fd, std::uint64_t size, const std::atomic<bool>& cancel) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  util::Sha256 sha;
  std::vector<std::uint8_t> buffer(piece_bytes);
  for (std::uint64_t left = size; left > 0;) {
    if (auto c = canceled(cancel); !c) return std::unexpected(c.error());
    auto n = read_some(fd, std::span(buffer.data(), std::min<std::uint64_t>(left, buffer.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(size_changed_error);
    sha.update(std::span(buffer.data(), *n));
    left -= *n;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail_errno(errno);
  return sha.hex();
}

// ---- the sending device: consent and stream ---------------------------------------------------------

namespace {

Result<std::string> await_consent(Runtime& rt, const model::Peer& peer, const std::string& id,
                                  const std::atomic<bool>& cancel) {
  // From the offer's answer on: preparing the files does not use up the wait.
  const auto deadline = Clock::now() + windows().consent;
  const Sorted poll{{"transferId", id}, {"type", "transfer_status"}};
  for (;;) {
    if (auto c = canceled(cancel); !c) return std::unexpected(c.error());
    if (Clock::now() > deadline) return fail(consent_timeout_error);
    auto reply = network::request(rt, peer, poll);
    if (!reply) return std::unexpected(reply.error());
    const auto status = reply->find("status");
    if (status && status->is_string() && status->text() == "offered") {
      pause(windows().poll, cancel);
      continue;
    }
    if (status && status->is_string() && status->text() == "accepted") {
      const auto token = reply->find("token");
      if (token && token->is_string()) return std::string(token->text());
      return fail(token_missing_error);
    }
    return fail(declined_error);
  }
}

// Collects the frames written to it. A file's header then leaves in one
// write with the first piece of the file, which saves a record and a wake-up
// of the receiver per file.
class HeldFrames final : public protocol::Stream {
 public:
  Result<std::size_t> read_some(std::span<std::uint8_t>) override { return fail_errno(EBADF); }
  Status write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

// More than a header with a 36-character file id needs.
constexpr std::size_t header_room = 256;

Status expect_file_ack(protocol::Stream& stream, const std::string& file_id) {
  auto ack = protocol::read(stream);
  if (!ack) return std::unexpected(ack.error());
  const auto id = ack->find("fileId");
  if (id && id->is_string() && id->text() == file_id && is_true(ack->find("ok"))) return {};
  const auto error = ack->find("error");
  if (error && error->is_string()) return std::unexpected(util::utf8::bounded_peer_text(error->text()));
  return fail(file_ack_error);
}

// The sending end of one file stream, from the file request to the final
// acknowledgement.
class Sender {
 public:
  Sender(Runtime& rt, const std::string& id, const std::atomic<bool>& cancel, util::tls::TlsStream stream)
      : rt_(rt), id_(id), cancel_(cancel), stream_(std::move(stream)) {}

  // Asks for the stream with the token; "transferring" once the receiver is ready.
  Status open(const std::string& token) {
    if (auto r = protocol::set_timeouts(stream_.fd(), stream_timeout, stream_timeout); !r) return r;
    const Sorted request{{"token", token}, {"transferId", id_}, {"type", "file"}};
    if (auto r = protocol::write(stream_, network::envelope(rt_, request)); !r) return r;
    auto ready = protocol::read(stream_);
    if (!ready) return std::unexpected(ready.error());
    if (!is_true(ready->find("ready"))) return fail(not_ready_error);
    if (!advance(rt_, id_, [](Pending& p) { p.transfer.status = "transferring"; })) return fail(canceled_error);
    last_report_ = Clock::now();
    return {};
  }

  // The header, exactly the offered size of content, and the receiver's acknowledgement.
  Status send_file(const FileSpec& spec, int fd) {
    std::size_t held = 0;
    if (auto r = hold_header(spec.fileId, held); !r) return r;
    auto size = util::decimal::parse_u64(spec.size);
    if (!size) return std::unexpected(size.error());
    for (std::uint64_t left = *size; left > 0;) {
      if (auto c = canceled(cancel_); !c) return c;
      auto n = read_some(fd, std::span(buffer_.data() + held, std::min<std::uint64_t>(left, piece_bytes)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail(size_changed_error);
      if (auto r = stream_.write_all(std::span(buffer_.data(), held + *n)); !r) return r;
      held = 0;
      sent_ += *n;
      left -= *n;
      if (Clock::now() - last_report_ > progress_interval) {
        report_progress(rt_, id_, sent_);
        last_report_ = Clock::now();
      }
    }
    if (held > 0) {
      if (auto r = stream_.write_all(std::span(buffer_.data(), held)); !r) return r;
    }
    return expect_file_ack(stream_, spec.fileId);
  }

  // The final acknowledgement, then "completed".
  Status finish() {
    auto final_ack = protocol::read(stream_);
    if (!final_ack) return std::unexpected(final_ack.error());
    if (!is_true(final_ack->find("ok"))) return fail(final_ack_error);
    const bool completed = advance(rt_, id_, [&](Pending& p) {
      p.transfer.bytes = std::to_string(sent_);
      p.transfer.status = "completed";
    });
    if (!completed) return fail(canceled_error);
    return {};
  }

 private:
  // Puts the file's header frame in front of the buffer, where the first
  // piece joins it; `held` is its length (0 when it went out on its own).
  Status hold_header(const std::string& file_id, std::size_t& held) {
    HeldFrames header;
    if (auto r = protocol::write(header, Sorted{{"fileId", file_id}}); !r) return r;
    if (header.bytes.size() > header_room) return stream_.write_all(header.bytes);
    std::copy(header.bytes.begin(), header.bytes.end(), buffer_.begin());
    held = header.bytes.size();
    return {};
  }

  Runtime& rt_;
  const std::string& id_;
  const std::atomic<bool>& cancel_;
  util::tls::TlsStream stream_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(header_room + piece_bytes);
  // Content bytes written, over all files.
  std::uint64_t sent_ = 0;
  Clock::time_point last_report_;
};

Status stream_files(Runtime& rt, const model::Peer& peer, const std::string& id, const std::string& token,
                    std::vector<std::optional<SourceFile>>& sources, const std::vector<FileSpec>& specs,
                    const std::atomic<bool>& cancel) {
  auto connected = identity::connect(rt, peer);
  if (!connected) return std::unexpected(connected.error());
  Sender sender(rt, id, cancel, std::move(*connected));
  if (auto r = sender.open(token); !r) return r;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (auto r = sender.send_file(specs[i], sources[i]->file.get()); !r) return r;
    // Closes the file, then removes its archive folder.
    sources[i].reset();
  }
  return sender.finish();
}

void offer_worker(const network::RuntimeRef& rt, const std::string& peer_id, const std::string& id,
                  const std::vector<std::string>& paths) {
  Status result;
  try {
    result = send_files(*rt, peer_id, id, paths);
  } catch (const std::exception& e) {
    result = std::unexpected(failure_text(&e));
  } catch (...) {
    result = std::unexpected(failure_text(nullptr));
  }
  if (!result) record_failure(*rt, id, result.error());
}

}  // namespace

Status send_files(Runtime& rt, const std::string& peer_id, const std::string& transfer_id,
                  const std::vector<std::string>& paths) {
  model::CancelFlag cancel;
  {
    auto map = rt.transfers.lock();
    const auto it = map->find(transfer_id);
    // Removed before the thread ran: nobody waits for this run any more.
    if (it == map->end()) return {};
    cancel = it->second.cancel;
  }
  auto peer = rt.peer(peer_id);
  if (!peer) return std::unexpected(peer.error());

  std::vector<std::optional<SourceFile>> sources;
  std::vector<FileSpec> specs;
  for (const std::string& path : paths) {
    auto prepared = prepare(path, *cancel);
    if (!prepared) return std::unexpected(prepared.error());
    sources.emplace_back(std::move(prepared->source));
    specs.push_back(std::move(prepared->spec));
  }
  auto sum = total(specs);
  if (!sum) return std::unexpected(sum.error());
  const bool offered = advance(rt, transfer_id, [&](Pending& p) {
    p.transfer.files = specs;
    p.transfer.total = std::to_string(*sum);
    p.transfer.status = "offered";
  });
  // A cancel between the last check and the change must not reach the peer as an offer.
  if (!offered || cancel->load()) return fail(canceled_error);

  Sorted files = Sorted::array();
  for (const FileSpec& f : specs) files.push_back(model::to_value(f));
  const Sorted offer_request{{"files", std::move(files)}, {"transferId", transfer_id}, {"type", "offer"}};
  if (auto reply = network::request(rt, *peer, offer_request); !reply) return std::unexpected(reply.error());
  auto token = await_consent(rt, *peer, transfer_id, *cancel);
  if (!token) return std::unexpected(token.error());
  // A stream broken by the receiver after a cancel's notice still reads as
  // the cancel: the failure change gives a canceled entry the cancel's text.
  return stream_files(rt, *peer, transfer_id, *token, sources, specs, *cancel);
}

Result<std::string> offer(const network::RuntimeRef& rt, const std::string& peer_id,
                          const std::vector<std::string>& paths) {
  if (peer_id == rt->identity.device_id) return fail(own_device_error);
  if (paths.empty() || paths.size() > max_files) return fail(file_count_error);
  if (auto known = rt->peer(peer_id); !known) return std::unexpected(known.error());
  std::string id = model::id();
  {
    auto gate = speed::file_gate(*rt);
    if (!gate) return std::unexpected(gate.error());
    auto map = rt->transfers.lock();
    if (count_entries(*map, is_active_outgoing) >= max_active_sends) return fail(send_limit_error);
    if (map->size() >= max_entries) return fail(entries_full_error);
    const FileSpec placeholder{model::id(), "準備中", "0", std::string(64, '0')};
    auto entry = pending(peer_id, {placeholder}, true, id);
    if (!entry) return std::unexpected(entry.error());
    entry->transfer.status = "preparing";
    map->emplace(id, std::move(*entry));
    // Transfers first, then the gate, as they were taken.
    map.unlock();
  }
  rt->changed();
  util::spawn_detached_or_die([rt, peer_id, id, paths] { offer_worker(rt, peer_id, id, paths); });
  return id;
}

// ---- the receiving device: consent -----------------------------------------------------------------

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Sorted optional_text(const std::optional<std::string>& text) { return text ? Sorted(*text) : Sorted(nullptr); }

// Free space open to an unprivileged user.
Result<std::uint64_t> free_space(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return fail_errno(errno);
  const auto blocks = static_cast<std::uint64_t>(fs.f_bavail);
  const auto fragment = static_cast<std::uint64_t>(fs.f_frsize);
  if (fragment != 0 && blocks > UINT64_MAX / fragment) return UINT64_MAX;
  return blocks * fragment;
}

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
  if (!id_value || !id_value->is_string()) return fail("transfer_id_missing");
  const std::string id(id_value->text());
  if (!util::uuid::parse(id)) return fail(util::uuid::parse_error);
  const auto listed = body.find("files");
  if (!listed) return std::unexpected(util::json::detail::missing_field("files", body));
  auto files = model::read_file_specs(*listed);
  if (!files) return std::unexpected(files.error());
  // Digests are compared as lower-case text when the files arrive.
  for (FileSpec& f : *files) f.sha256 = ascii_lower(std::move(f.sha256));
  auto entry = pending(peer_id, std::move(*files), false, id);
  if (!entry) return std::unexpected(entry.error());
  entry->source_address = source_address;
  {
    auto map = rt.transfers.lock();
    if (map->contains(id)) return fail("duplicate_transfer");
    const auto counted = [&](const Pending& p) { return is_open_against(p, peer_id, source_address); };
    if (count_entries(*map, counted) >= max_open_per_peer || map->size() >= max_entries) return fail(busy_error);
    map->emplace(id, std::move(*entry));
  }
  rt.changed();
  return Sorted{{"status", "offered"}};
}

Result<Sorted> query(Runtime& rt, const std::string& peer_id, const Value& body) {
  const auto id = body.find("transferId");
  if (!id || !id->is_string()) return fail("transfer_id_missing");
  auto map = rt.transfers.lock();
  const auto it = map->find(std::string(id->text()));
  if (it == map->end()) return fail("unknown_transfer");
  Pending& p = it->second;
  if (p.transfer.peerId != peer_id || p.transfer.outgoing) return fail("forbidden");
  expire_if_due(p, Clock::now());
  return Sorted{{"error", optional_text(p.transfer.error)},
                {"saved", p.transfer.saved},
                {"status", p.transfer.status},
                {"token", optional_text(p.token)}};
}

Status accept(Runtime& rt, const std::string& transfer_id, const std::string& folder) {
  auto gate = speed::file_gate(rt);
  if (!gate) return std::unexpected(gate.error());
  auto checked = system_path(folder);
  if (!checked) return std::unexpected(checked.error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(checked->c_str(), nullptr), std::free);
  if (!resolved) return fail_errno(errno);
  const std::string canonical = resolved.get();
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(not_folder_error);

  auto map = rt.transfers.lock();
  if (count_entries(*map, is_active_incoming) >= max_active_receives) return fail(receive_limit_error);
  const auto it = map->find(transfer_id);
  if (it == map->end()) return fail(unknown_entry_error);
  Pending& p = it->second;
  if (p.transfer.outgoing || p.transfer.status != "offered" || p.deadline < Clock::now()) {
    return fail(not_acceptable_error);
  }
  auto space = free_space(canonical);
  if (!space) return std::unexpected(space.error());
  auto needed = util::decimal::parse_u64(p.transfer.total);
  if (!needed) return std::unexpected(needed.error());
  if (*space < *needed) return fail(no_space_error);
  p.destination = canonical;
  auto token = new_token();
  if (!token) return std::unexpected(token.error());
  p.token = std::move(*token);
  p.deadline = Clock::now() + windows().acceptance;
  p.transfer.status = "accepted";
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
    return fail(destination_changed_error);
  }
  struct stat named {};
  if (::lstat(destination.c_str(), &named) != 0) return fail_errno(errno);
  if (!S_ISDIR(named.st_mode)) return fail(destination_changed_error);
  struct stat open {};
  if (::fstat(held, &open) != 0) return fail_errno(errno);
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) return fail(destination_changed_error);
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
    if (!candidate) return fail(too_many_names_error);
    if (::linkat(folder, partial.c_str(), folder, candidate->c_str(), 0) == 0) return *candidate;
    if (errno != EEXIST) return link_failure(errno);
  }
  return fail(too_many_names_error);
}

class Receiver {
 public:
  Receiver(Runtime& rt, const std::string& peer_id, const std::string& id, const Admitted& admitted,
           protocol::Stream& stream)
      : rt_(rt), peer_id_(peer_id), id_(id), admitted_(admitted), stream_(stream) {}

  Status run() {
    UniqueFd folder(::open(admitted_.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail_errno(errno);
    if (auto r = protocol::write(stream_, Sorted{{"ready", true}}); !r) return r;
    last_report_ = Clock::now();
    for (const FileSpec& spec : admitted_.files) {
      if (auto received = receive_file(folder.get(), spec); !received) return received;
    }
    // Stored after every change recorded before it.
    recorder_.drain();
    auto completed = advance_once_stored(rt_, id_, [](Pending& p) { p.transfer.status = "completed"; });
    if (!completed) return std::unexpected(completed.error());
    if (!*completed) return fail(canceled_error);
    return {};
  }

 private:
  Status receive_file(int folder, const FileSpec& spec) {
    const std::atomic<bool>& cancel = *admitted_.cancel;
    if (auto c = canceled(cancel); !c) return c;
    if (auto trusted = rt_.trust(peer_id_); !trusted) return std::unexpected(trusted.error());
    auto header = protocol::read(stream_);
    if (!header) return std::unexpected(header.error());
    const auto file_id = header->find("fileId");
    if (!file_id || !file_id->is_string() || file_id->text() != spec.fileId) return fail(bad_file_id_error);
    if (auto r = verify_destination(admitted_.destination, folder); !r) return r;

    const std::string partial = ".tlm-" + model::id() + ".part";
    UniqueFd file(::openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail_errno(errno);
    Temporary temporary(folder, partial);
    // Declared after the file: runs before it closes, so no write reaches a closed descriptor.
    struct Settle {
      util::ChunkSink& sink;
      ~Settle() { sink.settle(); }
    } settle{sink_};
    auto size = util::decimal::parse_u64(spec.size);
    if (!size) return std::unexpected(size.error());
    sink_.begin(file.get(), *size);
    for (std::uint64_t left = *size; left > 0;) {
      if (auto c = canceled(cancel); !c) return c;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_bytes));
      if (auto r = protocol::read_exact(stream_, sink_.buffer().first(n)); !r) return r;
      received_ += n;
      left -= n;
      if (auto r = sink_.add(n, left); !r) return r;
      if (Clock::now() - last_report_ > progress_interval) {
        recorder_.record([bytes = received_](Pending& p) { p.transfer.bytes = std::to_string(bytes); });
        last_report_ = Clock::now();
      }
    }
    auto digest = sink_.finish();
    if (!digest) return std::unexpected(digest.error());
    if (*digest != spec.sha256) return fail(digest_mismatch_error);
    if (auto r = full_sync(file.get()); !r) return r;
    file.reset();
    if (auto c = canceled(cancel); !c) return c;
    if (auto r = valid_name(spec.name); !r) return r;
    auto used = publish(folder, partial, spec.name);
    if (!used) return std::unexpected(used.error());
    // The new name survives a power cut before the sender hears "ok".
    if (auto r = full_sync(folder); !r) return r;
    if (auto r = store_published(util::utf8::sanitize((std::filesystem::path(admitted_.destination) / *used).string()));
        !r) {
      return r;
    }
    if (auto r = protocol::write(stream_, Sorted{{"fileId", spec.fileId}, {"ok", true}}); !r) return r;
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
  if (!id_value || !id_value->is_string()) return fail("transfer_id_missing");
  const std::string id(id_value->text());
  Admitted admitted;
  {
    auto map = rt.transfers.lock();
    const auto it = map->find(id);
    if (it == map->end()) return fail("unknown_transfer");
    Pending& p = it->second;
    const bool admissible = p.transfer.peerId == peer_id && !p.transfer.outgoing &&
                            p.transfer.status == "accepted" && !(Clock::now() > p.deadline) && p.token &&
                            same_token(*p.token, data.find("token"));
    if (!admissible) return fail(invalid_admission_error);
    // Served once: no second stream can be admitted for this transfer.
    p.token.reset();
    p.transfer.status = "transferring";
    if (!p.destination) return fail(no_destination_error);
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

// ---- the peer's notices and the service's stop -------------------------------------------------------

Result<Sorted> receive_cancel(Runtime& rt, const std::string& device_id, const Value& data) {
  const auto id = data.find("transferId");
  if (!id || !id->is_string()) return std::unexpected(std::string("transfer_id_missing"));
  auto transfers = rt.transfers.lock();
  const auto it = transfers->find(std::string(id->text()));
  if (it != transfers->end()) {
    if (it->second.transfer.peerId != device_id) return std::unexpected(std::string("forbidden"));
    // In memory only; the token stays. A notice that arrives after the entry
    // finished (a delivered, verified file) leaves its status alone.
    it->second.cancel->store(true);
    if (!model::is_finished_transfer(it->second.transfer.status)) it->second.transfer.status = "canceled";
  }
  return Sorted{{"ok", true}};
}

void cancel_active(Runtime& rt) {
  // In memory only: the stored records keep their last written state.
  auto transfers = rt.transfers.lock();
  for (auto& [id, entry] : *transfers) {
    if (!model::is_active_transfer(entry.transfer.status)) continue;
    entry.cancel->store(true);
    entry.transfer.status = "canceled";
  }
}

namespace {

// Where the connection of a peer's request comes from. Every request
// connection is a TLS socket; anything else has no address to go by.
Result<std::string> source_address_of(util::Stream& stream) {
  const auto* tls = dynamic_cast<const util::tls::TlsStream*>(&stream);
  if (!tls) return fail_errno(ENOTSOCK);
  auto address = util::system::peer_address(tls->fd());
  if (!address) return std::unexpected(address.error());
  return std::move(address->text);
}

}  // namespace

void register_requests(network::RequestTable& table) {
  table.reply("offer", [](Runtime& rt, const std::string& device_id, const Value& data,
                          util::Stream& stream) -> Result<Sorted> {
    const std::string source = TRY(source_address_of(stream));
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

// ---- the state snapshot and the forgetting of a peer --------------------------------------------

std::vector<model::Transfer> listing(Runtime& rt) {
  auto transfers = rt.transfers.lock();
  std::vector<model::Transfer> records;
  records.reserve(transfers->size());
  for (auto& [id, entry] : *transfers) expire_if_due(entry, Clock::now());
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
    if (it == map->end()) return fail(unknown_entry_error);
    Pending& p = it->second;
    if (p.transfer.outgoing || p.transfer.status != "offered") return fail(not_rejectable_error);
    p.transfer.status = "rejected";
  }
  rt.changed();
  return {};
}

void cancel(const network::RuntimeRef& rt, const std::string& transfer_id) {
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
    p.transfer.status = "canceled";
    return true;
  });
  if (!canceled_now) return;
  auto peer = rt->peer(*peer_id);
  if (!peer) return;
  util::spawn_detached_or_die([rt, peer = std::move(*peer), transfer_id] {
    (void)network::request(*rt, peer, Sorted{{"transferId", transfer_id}, {"type", "cancel"}});
  });
}

Status remove(Runtime& rt, const std::string& transfer_id) {
  {
    auto db = rt.db.lock();
    auto map = rt.transfers.lock();
    const auto it = map->find(transfer_id);
    if (it != map->end() && !model::is_finished_transfer(it->second.transfer.status)) return fail(active_removal_error);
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
  auto transaction = util::sqlite::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  for (const std::string& id : ids) TRY(store::delete_transfer(*db, id));
  TRY(transaction->commit());
  for (const std::string& id : ids) {
    const auto it = map->find(id);
    it->second.cancel->store(true);
    map->erase(it);
  }
  return {};
}

}  // namespace transfer
