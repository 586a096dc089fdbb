/*
 * Answers a request by reducing its address to a table key, decompressing the entry found there
 * and adding its media type and, for HTML, a content security policy. If the key is unknown or its
 * stream is refused, the index document is decompressed and sent instead. Nothing is kept between
 * calls: each response owns its freshly decoded body, and the table is only read.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace shell {

namespace {

using Decoder = std::unique_ptr<BrotliDecoderState, decltype([](BrotliDecoderState* state) {
                                  BrotliDecoderDestroyInstance(state);
                                })>;

// Limits the output of one decoding step, and so how far decoding can run past `max_asset_bytes`
// before the size check sees it.
constexpr std::size_t decode_chunk_bytes = 16 * 1024;

// The path must be longer than the extension, so a bare ".js" does not count as a script.
bool ends_with_extension(std::string_view path, std::string_view extension) {
  return path.size() > extension.size() && path.ends_with(extension);
}

// What the web view asked for, as a key of the table.
std::string_view table_path(std::string_view address) {
  // Without "?" or "#" the search gives npos and the whole address is kept.
  // "/index.html?view=settings" becomes "/index.html", and "?view=settings" becomes empty, which
  // means the index document.
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  if (path.empty() || path == "/") return index_document_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string content_security_policy(const AssetTable& table, std::string_view content_policy,
                                    std::string_view page) {
  // script-src has to stay the last directive, because the hashes are appended to it, each after a
  // space. A policy "default-src 'self'" and one hash H give "default-src 'self'; script-src
  // 'self' H".
  std::string header = std::string(content_policy) + "; script-src 'self'";
  for (const std::string_view hash : table.script_hashes) (header += ' ') += hash;
  const auto extra = std::ranges::find(table.page_hashes, page, &PageHashes::page);
  if (extra != table.page_hashes.end())
    for (const std::string_view hash : extra->hashes) (header += ' ') += hash;
  return header;
}

model::Result<AssetResponse> decompressed_response(const AssetTable& table, std::string_view content_policy,
                                                   const AssetEntry& entry) {
  auto body = TRY(decompress_asset(entry.brotli));
  AssetResponse response{
      .body = std::move(body), .media_type = asset_media_type(entry.path), .content_security_policy = std::nullopt};
  // Uses the entry's own path, not the requested one, so an index document sent for an unknown
  // path carries the index document's hashes.
  if (response.media_type == "text/html")
    response.content_security_policy = content_security_policy(table, content_policy, entry.path);
  return response;
}

}  // namespace

// The pointer leads into the table's entries and is valid only as long as they are. Of two entries
// with the same path, the first wins.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  const auto found = std::ranges::find(table.entries, path, &AssetEntry::path);
  return found == table.entries.end() ? nullptr : &*found;
}

model::Result<model::Bytes> decompress_asset(std::span<const std::uint8_t> brotli) {
  const Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return util::failure("out of memory for the Brotli decoder");
  // The decoder advances both input variables, so they live outside the loop, while the output
  // window starts afresh on each turn.
  const std::uint8_t* next_in = brotli.data();
  std::size_t available_in = brotli.size();
  std::array<std::uint8_t, decode_chunk_bytes> chunk{};
  model::Bytes body;
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = chunk.size() - available_out;
    // Checked before the chunk is appended, so `body` never exceeds the limit; exactly 8 MiB still
    // passes.
    if (body.size() + produced > max_asset_bytes) return util::failure(asset_too_large_error);
    body.insert(body.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the stream's end mean the entry is not the stream the build wrote.
        if (available_in != 0) return util::failure(asset_corrupt_error);
        return body;
      // The first call already had the whole input, so asking for more means the stream is cut
      // short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR: return util::failure(asset_corrupt_error);
    }
    return util::failure(asset_corrupt_error);
  }
}

// The match is case-sensitive, and it also decides whether a response gets a policy, since only
// "text/html" does.
std::string_view asset_media_type(std::string_view path) {
  if (ends_with_extension(path, ".html")) return "text/html";
  if (ends_with_extension(path, ".js")) return "text/javascript";
  if (ends_with_extension(path, ".css")) return "text/css";
  return "application/octet-stream";
}

model::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view content_policy,
                                         std::string_view address) {
  const std::string_view path = table_path(address);
  // The index document is left to the code below, so a broken one is not decompressed twice before
  // the request fails.
  if (path != index_document_path) {
    // A broken stream falls through to the index document, like an unknown path.
    if (const AssetEntry* entry = find_asset(table, path))
      if (auto response = decompressed_response(table, content_policy, *entry)) return response;
  }
  const AssetEntry* index = find_asset(table, index_document_path);
  if (index == nullptr) return util::failure("the page's index document is missing");
  auto response = decompressed_response(table, content_policy, *index);
  // Not TRY: the error says that it was the index document.
  if (!response) return std::unexpected("the page's index document cannot be served: " + response.error());
  return response;
}

}  // namespace shell
