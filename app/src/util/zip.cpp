/*
 * Packs a folder, given as an open descriptor, into a new zip archive with libzip. `scan` first
 * walks the tree and records its entries; `pack_folder` then registers each of them, and libzip
 * pulls the file contents through `file_source` only when `zip_close` writes the archive. The
 * entries, the cancel flag and the shared failure text must therefore stay in place until
 * `zip_close` returns. `open_below` opens folders during the walk and files during the writing,
 * both from the same descriptor.
 */
#include "util/zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/system.hpp"
#include "util/utf8.hpp"

namespace util::zip {

namespace {


// Says that devices, FIFOs and sockets cannot be compressed. One such entry fails the whole
// packing.
constexpr std::string_view special_file_reason = "デバイス・FIFO・ソケットは圧縮できません";
// Says that the file changed during compression: another file stands at its path, or it ended
// before its recorded size.
constexpr std::string_view changed_reason = "圧縮中にファイルが変更されました";
// The MS-DOS directory attribute, which readers without Unix modes look at.
constexpr std::uint32_t dos_directory = 0x10;
// A target that fills the buffer is refused, so the longest one accepted has 4095 bytes.
constexpr std::size_t max_link_bytes = 4096;

// File names may hold any bytes, so the entry name is made valid UTF-8 before it goes into an
// error text.
std::string reason(std::string_view entry, std::string_view what) {
  return util::utf8::sanitize(entry) + ": " + std::string(what);
}

enum class Kind : std::uint8_t { folder, file, link };

struct Entry {
  // The name in the archive; a folder's ends in "/".
  std::string name;
  // The path below the packed folder, "" for the folder itself.
  std::string relative;
  Kind kind = Kind::file;
  // The whole `st_mode`, type bits included; `external_attributes` takes only permission bits from
  // it.
  mode_t mode = 0;
  std::uint64_t size = 0;
  time_t mtime = 0;
  // Device and inode identify the file the walk saw. `FileSource::open` compares them, since the
  // path may lead to another file by then.
  dev_t device = 0;
  ino_t inode = 0;
  // Filled for links alone. libzip reads these bytes in place when it writes, so they must not
  // move or change before that.
  std::string target;
};

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Opens `relative` below `folder` without following a symbolic link at any
// component. An empty path opens the folder itself afresh.
Result<UniqueFd> open_below(int folder, const std::string& relative, int flags) {
  // Opening "." gives a directory stream position of its own; a duplicated descriptor would share
  // the caller's, and reading the folder would move it.
  UniqueFd current(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(system::error_text(errno));
  if (relative.empty()) {
    // The empty path is a folder, so a caller that did not ask for a directory gets the error for
    // that.
    if ((flags & O_DIRECTORY) == 0) return std::unexpected(system::error_text(EISDIR));
    return current;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = relative.substr(start, last ? std::string::npos : slash - start);
    const int part_flags = last ? flags : O_RDONLY | O_DIRECTORY;
    // `O_NOFOLLOW` guards only the last component of a path, so the path is opened piece by piece.
    // For "a/b/c", `a` and `b` are opened as directories and `c` with the caller's flags.
    UniqueFd next(::openat(current.get(), part.c_str(), part_flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(system::error_text(errno));
    current = std::move(next);
    if (last) return current;
    start = slash + 1;
  }
}

Entry folder_entry(const std::string& name, const std::string& relative, const struct stat& st) {
  return Entry{.name = name + "/",
               .relative = relative,
               .kind = Kind::folder,
               .mode = st.st_mode,
               .size = 0,
               .mtime = st.st_mtime,
               .device = st.st_dev,
               .inode = st.st_ino,
               .target = {}};
}

Result<std::string> link_target(int dir, const char* name, const std::string& entry) {
  std::string target(max_link_bytes, '\0');
  const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
  if (n < 0) return std::unexpected(reason(entry, system::error_text(errno)));
  // `readlinkat` cuts a long target without an error, so a full buffer may hold only part of one
  // and counts as too long.
  if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(reason(entry, system::error_text(ENAMETOOLONG)));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Every entry of the tree, the folder first, sorted by name.
Result<std::vector<Entry>> scan(int folder, const std::string& top, const std::atomic<bool>& cancel) {
  struct stat root {};
  if (::fstat(folder, &root) != 0) return std::unexpected(reason(top, system::error_text(errno)));
  std::vector<Entry> entries{folder_entry(top, "", root)};
  // Folders still to read, as paths and not as open descriptors, so a wide or deep tree does not
  // use up descriptors. Each is opened again from the top when its turn comes.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    if (cancel.load()) return util::failure(canceled_reason);
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string here = join(top, relative);
    auto dir_fd = open_below(folder, relative, O_RDONLY | O_DIRECTORY);
    // Not TRY: the error names the folder.
    if (!dir_fd) return std::unexpected(reason(here, dir_fd.error()));
    // On success the stream takes over the descriptor, which is why `dir_fd` releases it after the
    // check; closing it twice could hit an unrelated file. On failure `dir_fd` still owns it.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd->get()), ::closedir);
    if (!dir) return std::unexpected(reason(here, system::error_text(errno)));
    (void)dir_fd->release();
    const int fd = ::dirfd(dir.get());
    for (;;) {
      // `readdir` returns null both at the end and on an error, and leaves `errno` alone at the
      // end. Without this reset an old value would look like a failure.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return std::unexpected(reason(here, system::error_text(errno)));
        break;
      }
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      if (cancel.load()) return util::failure(canceled_reason);
      const std::string child = join(relative, name);
      const std::string entry_name = join(top, child);
      struct stat st {};
      // Looks at the entry itself, so a link is recorded as a link and a link to a folder is never
      // walked into.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(reason(entry_name, system::error_text(errno)));
      }
      if (S_ISDIR(st.st_mode)) {
        entries.push_back(folder_entry(entry_name, child, st));
        pending.push_back(child);
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        Entry e{.name = entry_name,
                .relative = child,
                .kind = S_ISREG(st.st_mode) ? Kind::file : Kind::link,
                .mode = st.st_mode,
                .size = static_cast<std::uint64_t>(st.st_size),
                .mtime = st.st_mtime,
                .device = st.st_dev,
                .inode = st.st_ino,
                .target = {}};
        if (e.kind == Kind::link) {
          e.target = TRY(link_target(fd, name.c_str(), entry_name));
        }
        entries.push_back(std::move(e));
      } else {
        return std::unexpected(reason(entry_name, special_file_reason));
      }
    }
  }
  // `readdir` gives no fixed order, so sorting makes the archive's order depend on the names
  // alone. A folder's name with its "/" is a prefix of the names inside it, so "top/a/" comes
  // before "top/a/x".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// ---- the file source: libzip reads each file through this when it writes ----------

struct FileSource {
  int folder;
  const Entry* entry;
  const std::atomic<bool>* cancel;
  // The first failure of any source, in our words, for the packing's error.
  std::optional<std::string>* failure;
  UniqueFd fd;
  // Bytes of the recorded size not yet handed to libzip.
  std::uint64_t left = 0;
  zip_error_t error{};

  // Records a failure twice: as text for the user, where the first one wins, and as a code that
  // libzip fetches with the error command. Returns -1 so that callers can fail in one statement.
  zip_int64_t fail(int code, std::string text) {
    if (!*failure) *failure = std::move(text);
    zip_error_set(&error, code, 0);
    return -1;
  }

  zip_int64_t open() {
    // Should a FIFO have replaced the file since the walk, `O_NONBLOCK` keeps the open from
    // hanging until a writer comes; the type check below then refuses it.
    auto opened = open_below(folder, entry->relative, O_RDONLY | O_NONBLOCK);
    if (!opened) return fail(ZIP_ER_OPEN, reason(entry->name, opened.error()));
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail(ZIP_ER_OPEN, reason(entry->name, system::error_text(errno)));
    // Checked on the opened descriptor and not on the path, so the file compared is the very one
    // that gets read.
    if (!S_ISREG(st.st_mode) || st.st_dev != entry->device || st.st_ino != entry->inode) {
      return fail(ZIP_ER_OPEN, reason(entry->name, changed_reason));
    }
    fd = std::move(*opened);
    left = entry->size;
    return 0;
  }

  // Exactly the size seen during the walk: a file that grew is cut there, one
  // that shrank fails, so the entry always matches its own header.
  zip_int64_t read(void* data, zip_uint64_t length) {
    if (cancel->load()) return fail(ZIP_ER_CANCELLED, std::string(canceled_reason));
    const std::uint64_t want = std::min<std::uint64_t>(length, left);
    // Zero tells libzip that the data has ended. With 10 bytes recorded and a buffer of 8, full
    // reads want 8, then 2, then 0, even if the file holds 20 by now.
    if (want == 0) return 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), data, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ZIP_ER_READ, reason(entry->name, system::error_text(errno)));
      if (n == 0) return fail(ZIP_ER_READ, reason(entry->name, changed_reason));
      left -= static_cast<std::uint64_t>(n);
      return n;
    }
  }

  zip_int64_t stat(void* data, zip_uint64_t length) {
    // The macro checks the buffer's size and sets `error` itself, so this path does not go through
    // `fail`.
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
    if (st == nullptr) return -1;
    zip_stat_init(st);
    // Only the fields flagged here count as known to libzip. The size is the recorded one, the
    // same that `open` puts in `left`.
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    st->size = entry->size;
    st->mtime = entry->mtime;
    return sizeof(zip_stat_t);
  }
};

// The callback through which libzip drives a `FileSource`: open, reads until 0, close. When a
// command returns -1, libzip asks for the details with the error command.
zip_int64_t file_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return source->open();
    case ZIP_SOURCE_READ:
      return source->read(data, length);
    case ZIP_SOURCE_CLOSE:
      source->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT:
      return source->stat(data, length);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    // The last command a source gets; `state` must not be used after it.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Must list the commands handled above. Seeking is not among them, so libzip reads the file
      // from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// ---- the archive ---------------------------------------------------------------------

struct Discard {
  // Drops the archive without writing it, so an early return in `pack_folder` leaves no
  // half-written one behind.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

std::string archive_error(zip_t* archive) { return util::utf8::sanitize(zip_strerror(archive)); }

std::uint32_t external_attributes(const Entry& e) {
  const mode_t type = e.kind == Kind::folder ? S_IFDIR : e.kind == Kind::link ? S_IFLNK : S_IFREG;
  // Set-user-ID and set-group-ID are left out, while the sticky bit stays.
  const mode_t permissions = e.mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // The Unix mode goes in the upper 16 bits and the DOS attributes in the lower ones. A file with
  // mode 0644 gives 0x81A40000, a folder with 0755 gives 0x41ED0010.
  return static_cast<std::uint32_t>(type | permissions) << 16 | (e.kind == Kind::folder ? dos_directory : 0);
}

// Valid UTF-8 names are marked as such, so that readers do not take them for CP437.
zip_flags_t name_flags(const std::string& name) {
  // libzip refuses a name that is flagged as UTF-8 but is not, so other names are added without
  // that claim.
  return util::utf8::valid(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
}

// Registers one entry and returns its index, which the caller needs for the attributes. No file is
// opened here; its source keeps the address of `e`, so `e` must be the element in the caller's
// vector and not a copy.
Result<zip_int64_t> add_entry(zip_t* archive, int folder, const Entry& e, const std::atomic<bool>& cancel,
                              std::optional<std::string>& failure) {
  if (e.kind == Kind::folder) {
    const zip_int64_t index = zip_dir_add(archive, e.name.c_str(), name_flags(e.name));
    if (index < 0) return std::unexpected(reason(e.name, archive_error(archive)));
    return index;
  }
  zip_source_t* source = nullptr;
  if (e.kind == Kind::link) {
    // The final 0 says that libzip must not free the buffer, as it belongs to `e.target`.
    source = zip_source_buffer(archive, e.target.data(), e.target.size(), 0);
  } else {
    auto* state = new FileSource{folder, &e, &cancel, &failure, UniqueFd(), 0, {}};
    zip_error_init(&state->error);
    source = zip_source_function(archive, file_source, state);
    // Without a source libzip will never send the free command, so the state is freed here.
    if (source == nullptr) {
      zip_error_fini(&state->error);
      delete state;
    }
  }
  if (source == nullptr) return std::unexpected(reason(e.name, archive_error(archive)));
  const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, name_flags(e.name));
  if (index < 0) {
    // `zip_file_add` takes the source over only when it succeeds. Freeing it here also sends the
    // free command, which deletes the `FileSource`.
    zip_source_free(source);
    return std::unexpected(reason(e.name, archive_error(archive)));
  }
  if (e.kind == Kind::link &&
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    return std::unexpected(reason(e.name, archive_error(archive)));
  }
  return index;
}

// A nonzero result makes libzip stop, and `zip_close` then fails.
int stop_when_canceled(zip_t*, void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; }

}  // namespace

std::expected<void, std::string> pack_folder(int folder, const std::string& top, const std::string& archive_path,
                                             const std::atomic<bool>& cancel) {
  // The walk ends before the archive is opened, so an archive written inside the folder does not
  // become an entry of itself.
  const auto entries = TRY(scan(folder, top, cancel));

  int code = 0;
  // `ZIP_EXCL` makes an existing file an error, so none is overwritten. When opening fails there
  // is no archive to ask, so the text is built from `code` alone.
  Archive archive(zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = util::utf8::sanitize(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_register_cancel_callback_with_state(archive.get(), stop_when_canceled, nullptr,
                                          const_cast<std::atomic<bool>*>(&cancel));

  // Shared by all file sources and read after `zip_close` fails.
  std::optional<std::string> failure;
  for (const Entry& e : entries) {
    if (cancel.load()) return util::failure(canceled_reason);
    const auto at = static_cast<zip_uint64_t>(TRY(add_entry(archive.get(), folder, e, cancel, failure)));
    if (zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, external_attributes(e)) != 0 ||
        zip_file_set_mtime(archive.get(), at, e.mtime, 0) != 0) {
      return std::unexpected(reason(e.name, archive_error(archive.get())));
    }
  }
  // libzip writes everything here; the sources are read one after another.
  if (zip_close(archive.get()) != 0) {
    // Cancelling also surfaces as a failed close, so it is checked first and reported as such. A
    // failed close leaves the archive open for its owner to discard; a successful one has already
    // freed it, hence the release below.
    if (cancel.load()) return util::failure(canceled_reason);
    // The source's text names the file at fault; libzip's own text serves when no source failed,
    // for example when the archive could not be written.
    return std::unexpected(failure ? *failure : archive_error(archive.get()));
  }
  (void)archive.release();
  return {};
}

}  // namespace util::zip
