#pragma once
// Packing a folder into a ZIP archive, in-process (libzip), for sending an
// application bundle as one file.
//
// The archive holds the folder itself as its first entry "<top>/" and every
// entry below it as "<top>/<relative path>", "/"-separated, directories as
// entries of their own. Unix modes are kept (made-by Unix) without the setuid
// and setgid bits, which a receiver must never get from a peer's archive.
// Symbolic links are stored as links whose content is the target text and are
// never followed; a device, FIFO or socket inside the folder fails the packing.
// Entries are written sorted by name, so one tree always gives the same bytes
// and the same digest. ZIP64 records appear where sizes or counts need them.
//
// The walk opens every path below the folder's descriptor one component at a
// time with O_NOFOLLOW, and each file is checked again when it is read (still
// a regular file, same device and inode, not shorter than when it was seen):
// nothing that is swapped for a link during the packing is followed out of
// the tree.
#include <atomic>
#include <expected>
#include <string>
#include <string_view>

namespace util::zip {

// The reason given when the cancel flag stopped the packing.
inline constexpr std::string_view canceled_reason = "canceled";

// Packs the folder open at `folder` (a directory descriptor, not taken over)
// into a new archive at `archive_path`, which must not exist. `top` is the
// name of the folder's own entry. `cancel` is read before every entry and
// every read. The error is the packer's reason, in plain text.
std::expected<void, std::string> pack_folder(int folder, const std::string& top, const std::string& archive_path,
                                             const std::atomic<bool>& cancel);

}  // namespace util::zip
