#pragma once
// The page's three documents, compiled into the program, and the answers to
// the web view's requests of the application's own origin.
//
// The build compresses each document of the front end into one Brotli stream
// and generates the table that embedded_assets() returns (build-tools/). Each
// request decompresses its stream anew, so only the compressed bytes stay in
// memory. An unknown path, or a stream that does not decompress, is answered
// with the index document: a reload on any path of the origin shows the page,
// and only a broken index document fails the request.
//
// The table is plain views into constant data, so the generated source needs
// no constructor at start-up, and a test builds its own table from its own
// buffers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/model.hpp"

namespace shell {

// Far larger than any document the page has, the script among them; a stream
// that decompresses past it is refused as broken before it takes more memory.
inline constexpr std::size_t max_asset_bytes = 8 * 1024 * 1024;
inline constexpr std::string_view asset_too_large_error = "the asset decompresses to more than 8 MiB";
inline constexpr std::string_view asset_corrupt_error = "the asset's Brotli stream is corrupt";

// The document served for "", "/" and every path the table does not hold.
inline constexpr std::string_view index_document_path = "/index.html";

struct AssetEntry {
  // Absolute, beginning with "/", exactly as the page asks for it.
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// Hash sources of one HTML page's inline scripts and styles.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-<base64>'" of each script every HTML page may run.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

struct AssetResponse {
  model::Bytes body;
  std::string_view media_type;
  // The "Content-Security-Policy" header's value; only HTML pages carry one.
  std::optional<std::string> content_security_policy;
};

// The front end's build, packed by pack-assets; defined in the generated source
// (library tlm_assets).
const AssetTable& embedded_assets();

// The entry with exactly this path, or nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// One whole Brotli stream, no more than max_asset_bytes once decompressed.
// Truncated, corrupt or trailed by other bytes, it is refused.
model::Result<model::Bytes> decompress_asset(std::span<const std::uint8_t> brotli);

// "text/html", "text/javascript" or "text/css" by the path's extension.
std::string_view asset_media_type(std::string_view path);

// The answer to a request for `address`, which is what follows the origin
// ("/index.html?view=settings", "/assets/index-….js", "" …). The query and
// fragment belong to the page and are cut off; one trailing "/" is dropped.
// `content_policy` is the configured policy as text, to which every HTML
// response adds the script-src directive. Fails only when the index document
// is needed and cannot be decompressed.
model::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view content_policy,
                                         std::string_view address);

}  // namespace shell
