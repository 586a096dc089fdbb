// Module transfer, its sending side: the files' preparation (a bundle packed
// into a temporary ZIP, every file opened and hashed), the offer, the wait
// for the receiving user's consent and the stream of the files.
//
// Threads: everything here runs on the detached sender thread of the
// transfer (offer_worker), which `offer` starts on the command's thread.
// Locks: `offer` holds the speed-check gate and inside it `transfers`; the
// rest takes `transfers` alone, never across file, network or process work.
#include "features/transfer/transfer_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "features/check_record.hpp"
#include "network/identity.hpp"
#include "base/protocol.hpp"
#include "util/decimal.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"
#include "util/thread.hpp"
#include "util/tls_stream.hpp"
#include "util/utf8.hpp"
#include "util/zip.hpp"

namespace transfer {

using util::UniqueFd;
using util::json::is_true;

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

// A failure while preparing the file the user attached as `name`, said of
// that file. A cancel is the user's own doing and about no file.
template <class T>
Result<T> of_file(std::string_view name, Result<T> result) {
  if (result || result.error() == canceled_error) return result;
  return std::unexpected(file_error(name, result.error()));
}

std::unexpected<std::string> file_errno(std::string_view name, int errno_value) {
  return std::unexpected(file_error(name, model::err(errno_value)));
}

// The receiver's rule on the name the file is offered under, and on its
// archive's name when it is a bundle, said of the file.
Status check_offered_name(const std::string& name, bool bundle) {
  TRY(of_file(name, valid_name(name)));
  if (bundle) TRY(of_file(name, valid_name(name + ".zip")));
  return {};
}

Result<SourceFile> open_regular(const std::string& target, const struct stat& seen, const std::string& name) {
  // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not hang.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return file_errno(name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file_errno(name, errno);
  if (!S_ISREG(st.st_mode) || !same_file(st, seen)) return std::unexpected(unsendable_error(name));
  return SourceFile{name, std::nullopt, std::move(fd)};
}

Result<SourceFile> pack_bundle(const std::string& given, const std::string& target, const struct stat& seen,
                               const std::string& name, const std::atomic<bool>& cancel) {
  const std::string archive_name = name + ".zip";
  auto folder = TRY(of_file(name, TemporaryArchive::create()));
  const std::string archive_path = folder.path() + "/" + archive_name;

  UniqueFd bundle(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle) return std::unexpected(pack_error(given, model::err(errno)));
  struct stat st {};
  if (::fstat(bundle.get(), &st) != 0) return std::unexpected(pack_error(given, model::err(errno)));
  if (!same_file(st, seen)) return std::unexpected(unsendable_error(name));
  // Not TRY: a cancel is told as the cancel, any other failure as the bundle's.
  if (auto packed = util::zip::pack_folder(bundle.get(), name, archive_path, cancel); !packed) {
    if (cancel.load()) return failure(canceled_error);
    return std::unexpected(pack_error(given, packed.error()));
  }
  UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!archive) return file_errno(name, errno);
  return SourceFile{archive_name, std::move(folder), std::move(archive)};
}

bool is_bundle(const struct stat& seen, std::string_view name) { return S_ISDIR(seen.st_mode) && is_bundle_name(name); }

// Only a bundle and a regular file are sent: a link is refused whatever it
// points to.
Status sendable(const struct stat& seen, const std::string& name) {
  if (is_bundle(seen, name) || S_ISREG(seen.st_mode)) return {};
  return std::unexpected(unsendable_error(name));
}

// A bundle is packed, a regular file opened. Every failure names the file.
Result<SourceFile> open_source(const std::string& given, const std::string& target, const struct stat& seen,
                               const std::string& name, const std::atomic<bool>& cancel) {
  TRY(sendable(seen, name));
  if (is_bundle(seen, name)) return pack_bundle(given, target, seen, name, cancel);
  return open_regular(target, seen, name);
}

// The record of an open source: its size and digest under a new file id.
Result<FileSpec> describe(const SourceFile& source, const std::atomic<bool>& cancel) {
  struct stat st {};
  if (::fstat(source.file.get(), &st) != 0) return fail_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_file_size) return failure(file_size_error);
  FileSpec spec{model::id(), source.name, std::to_string(size), ""};
  spec.sha256 = TRY(hash(source.file.get(), size, cancel));
  return spec;
}

// Every failure but a cancel names the file, so that a send of several
// files tells which one it ended on.
Result<Prepared> prepare(const std::string& given, const std::atomic<bool>& cancel) {
  TRY(canceled(cancel));
  const auto name = last_component(given);
  // The name a failure is told under: the one the user attached, or the path
  // itself when it has none that can be shown.
  const std::string shown = name.value_or(util::utf8::sanitize(given));
  auto checked = TRY(of_file(shown, system_path(given)));
  const std::string target = entry_path(checked);
  struct stat seen {};
  if (::lstat(target.c_str(), &seen) != 0) return file_errno(shown, errno);
  if (!name) return std::unexpected(file_error(shown, bad_path_name_error));
  // `offer` checked the name already; the path may name a folder by now.
  TRY(check_offered_name(*name, is_bundle(seen, *name)));

  auto source = TRY(open_source(given, target, seen, *name, cancel));
  TRY(canceled(cancel));
  auto spec = TRY(of_file(*name, describe(source, cancel)));
  return Prepared{std::move(source), std::move(spec)};
}

// What preparation would refuse of each path by its name and its own
// metadata, found before the entry is made: a name the receiver would
// refuse, a path that is missing, and anything but a regular file or a
// bundle (a link whatever it points to, a plain folder). Such an item then
// fails only the call, which tells the first of them with the text
// preparation gives, and the others are not taken down with it in a send
// that fails while preparing. Preparation checks again: the path may name
// something else by then, and an unreadable file fails only there.
Status check_items(const std::vector<std::string>& paths) {
  for (const std::string& given : paths) {
    const auto name = last_component(given);
    // The preparation tells of a path without a name, after its metadata read.
    if (!name) continue;
    const auto path = system_path(given);
    struct stat seen {};
    const bool found = path && ::lstat(entry_path(*path).c_str(), &seen) == 0;
    const int lstat_errno = errno;
    TRY(check_offered_name(*name, found && is_bundle(seen, *name)));
    if (!path) return std::unexpected(file_error(*name, path.error()));
    if (!found) return file_errno(*name, lstat_errno);
    TRY(sendable(seen, *name));
  }
  return {};
}

}  // namespace

Result<std::string> hash(int fd, std::uint64_t size, const std::atomic<bool>& cancel) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  util::Sha256 sha;
  std::vector<std::uint8_t> buffer(piece_bytes);
  for (std::uint64_t left = size; left > 0;) {
    TRY(canceled(cancel));
    auto n = TRY(read_some(fd, std::span(buffer.data(), std::min<std::uint64_t>(left, buffer.size()))));
    if (n == 0) return failure(size_changed_error);
    sha.update(std::span(buffer.data(), n));
    left -= n;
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
    TRY(canceled(cancel));
    if (Clock::now() > deadline) return failure(consent_timeout_error);
    auto reply = TRY(network_client::request(rt, peer, poll));
    const auto status = reply.find("status");
    if (status && status->is_string() && status->text() == model::transfer_offered) {
      pause(windows().poll, cancel);
      continue;
    }
    if (status && status->is_string() && status->text() == model::transfer_accepted) {
      const auto token = reply.find("token");
      if (token && token->is_string()) return std::string(token->text());
      return failure(token_missing_error);
    }
    return failure(declined_error);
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
  auto ack = TRY(protocol::read(stream));
  const auto id = ack.find("fileId");
  if (id && id->is_string() && id->text() == file_id && is_true(ack.find("ok"))) return {};
  const auto error = ack.find("error");
  if (error && error->is_string()) return std::unexpected(util::utf8::bounded_peer_text(error->text()));
  return failure(file_ack_error);
}

// The sending end of one file stream, from the file request to the final
// acknowledgement.
class Sender {
 public:
  Sender(Runtime& rt, const std::string& id, const std::atomic<bool>& cancel, util::tls::TlsStream stream)
      : rt_(rt), id_(id), cancel_(cancel), stream_(std::move(stream)) {}

  // Asks for the stream with the token; "transferring" once the receiver is ready.
  Status open(const std::string& token) {
    TRY(protocol::set_timeouts(stream_.fd(), stream_timeout, stream_timeout));
    const Sorted request{{"token", token}, {"transferId", id_}, {"type", "file"}};
    TRY(protocol::write(stream_, network_client::envelope(rt_, request)));
    const auto ready = TRY(protocol::read(stream_));
    if (!is_true(ready.find("ready"))) return failure(not_ready_error);
    const bool streaming = advance(rt_, id_, [](Pending& p) { p.transfer.status = model::transfer_transferring; });
    if (!streaming) return failure(canceled_error);
    last_report_ = Clock::now();
    return {};
  }

  // The header, exactly the offered size of content, and the receiver's acknowledgement.
  Status send_file(const FileSpec& spec, int fd) {
    std::size_t held = 0;
    TRY(hold_header(spec.fileId, held));
    auto size = TRY(util::decimal::parse_u64(spec.size));
    for (std::uint64_t left = size; left > 0;) {
      TRY(canceled(cancel_));
      const auto n = TRY(read_some(fd, std::span(buffer_.data() + held, std::min<std::uint64_t>(left, piece_bytes))));
      if (n == 0) return failure(size_changed_error);
      TRY(stream_.write_all(std::span(buffer_.data(), held + n)));
      held = 0;
      sent_ += n;
      left -= n;
      if (Clock::now() - last_report_ > progress_interval) {
        report_progress(rt_, id_, sent_);
        last_report_ = Clock::now();
      }
    }
    if (held > 0) {
      TRY(stream_.write_all(std::span(buffer_.data(), held)));
    }
    return expect_file_ack(stream_, spec.fileId);
  }

  // The final acknowledgement, then "completed", shown only once it is
  // stored: a record the store refuses ends the run with the store's text,
  // and the failure change makes the entry what a restart would find.
  Status finish() {
    const auto final_ack = TRY(protocol::read(stream_));
    if (!is_true(final_ack.find("ok"))) return failure(final_ack_error);
    const bool completed = TRY(advance_once_stored(rt_, id_, [&](Pending& p) {
      p.transfer.bytes = std::to_string(sent_);
      p.transfer.status = model::transfer_completed;
    }));
    if (!completed) return failure(canceled_error);
    return {};
  }

 private:
  // Puts the file's header frame in front of the buffer, where the first
  // piece joins it; `held` is its length (0 when it went out on its own).
  Status hold_header(const std::string& file_id, std::size_t& held) {
    HeldFrames header;
    TRY(protocol::write(header, Sorted{{"fileId", file_id}}));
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
  auto connected = TRY(identity::connect(rt, peer));
  Sender sender(rt, id, cancel, std::move(connected));
  TRY(sender.open(token));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    TRY(sender.send_file(specs[i], sources[i]->file.get()));
    // Closes the file, then removes its archive folder.
    sources[i].reset();
  }
  return sender.finish();
}

void offer_worker(const model::RuntimeRef& rt, const std::string& peer_id, const std::string& id,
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
  const model::Peer peer = TRY(rt.peer(peer_id));

  std::vector<std::optional<SourceFile>> sources;
  std::vector<FileSpec> specs;
  for (const std::string& path : paths) {
    auto prepared = TRY(prepare(path, *cancel));
    sources.emplace_back(std::move(prepared.source));
    specs.push_back(std::move(prepared.spec));
  }
  const std::uint64_t sum = TRY(total(specs));
  const bool offered = advance(rt, transfer_id, [&](Pending& p) {
    p.transfer.files = specs;
    p.transfer.total = std::to_string(sum);
    p.transfer.status = model::transfer_offered;
  });
  // A cancel between the last check and the change must not reach the peer as an offer.
  if (!offered || cancel->load()) return failure(canceled_error);

  Sorted files = Sorted::array();
  for (const FileSpec& f : specs) files.push_back(model::to_value(f));
  const Sorted offer_request{{"files", std::move(files)}, {"transferId", transfer_id}, {"type", "offer"}};
  TRY(network_client::request(rt, peer, offer_request));
  const std::string token = TRY(await_consent(rt, peer, transfer_id, *cancel));
  // A stream broken by the receiver after a cancel's notice still reads as
  // the cancel: the failure change gives a canceled entry the cancel's text.
  return stream_files(rt, peer, transfer_id, token, sources, specs, *cancel);
}

Result<std::string> offer(const model::RuntimeRef& rt, const std::string& peer_id,
                          const std::vector<std::string>& paths) {
  if (peer_id == rt->identity.device_id) return failure(own_device_error);
  if (paths.empty() || paths.size() > max_files) return failure(file_count_error);
  TRY(rt->peer(peer_id));
  TRY(check_items(paths));
  std::string id = model::id();
  {
    const auto gate = TRY(check_record::file_gate(*rt));
    auto map = rt->transfers.lock();
    if (count_entries(*map, is_active_outgoing) >= max_active_sends) return failure(send_limit_error);
    const FileSpec placeholder{model::id(), "準備中", "0", std::string(64, '0')};
    auto entry = TRY(pending(peer_id, {placeholder}, model::Direction::outgoing, id));
    entry.transfer.status = model::transfer_preparing;
    // The one admission rule of the user's own sends (rule 5, transfer_detail.hpp).
    if (!admit_entry(*map)) return failure(entries_full_error);
    map->emplace(id, std::move(entry));
    // Transfers first, then the gate, as they were taken.
    map.unlock();
  }
  rt->changed();
  util::spawn_detached_or_die([rt, peer_id, id, paths] { offer_worker(rt, peer_id, id, paths); });
  return id;
}

}  // namespace transfer
