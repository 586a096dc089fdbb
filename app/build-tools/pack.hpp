#pragma once
// Packing the front end's build folder into the C++ source that defines
// shell::embedded_assets(): the steps of the pack-assets tool, kept in one
// header so the shell's tests call the same code the build runs.
//
// The folder must hold exactly what one build of the front end writes:
// "index.html", one "assets/*.js" and one "assets/*.css", and the index
// document must name both. Anything more is refused rather than packed: a
// left-over file of an earlier build would otherwise give the program a
// script whose hash the index document's policy does not list.
//
// The generated text depends on the folder's contents alone (entries sorted
// by path, no dates, no absolute paths), so an unchanged front end leaves the
// generated file, and everything built from it, untouched.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/model.hpp"
#include "shell/assets.hpp"

namespace asset_pack {

// The stream format allows up to 24 bits; 22 (a 4 MiB window) covers each
// document whole while keeping the decoder's memory small.
inline constexpr int brotli_window_bits = 22;
inline constexpr int brotli_quality = BROTLI_MAX_QUALITY;

struct DistFile {
  // The path the page asks for: "/index.html", "/assets/<name>".
  std::string path;
  std::string bytes;
};

struct Dist {
  DistFile index;
  DistFile script;
  DistFile style;
};

namespace detail {

namespace fs = std::filesystem;

struct Listed {
  std::string name;
  fs::file_type type = fs::file_type::none;
};

inline constexpr std::string_view one_build_layout =
    "the build folder holds only index.html, one assets/*.js and one assets/*.css";

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The folder's entries sorted by name, links not followed.
inline model::Result<std::vector<Listed>> list_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<Listed> listed;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    const fs::file_type type = it->symlink_status(type_error).type();
    if (type_error) return fail(it->path().string() + ": " + type_error.message());
    listed.push_back({it->path().filename().string(), type});
  }
  if (error) return fail(folder.string() + ": " + error.message());
  std::ranges::sort(listed, {}, &Listed::name);
  return listed;
}

// Names that go unescaped into a URL path and a C++ string literal.
inline bool plain_file_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A file the program could not decompress again is refused here, at build time.
inline model::Result<std::string> read_whole_file(const fs::path& file) {
  const auto too_large = [&] {
    return fail(file.string() + ": larger than the " + std::to_string(shell::max_asset_bytes) +
                " bytes the program serves");
  };
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return fail(file.string() + ": " + error.message());
  if (size > shell::max_asset_bytes) return too_large();
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": cannot be opened");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(file.string() + ": cannot be read");
  if (bytes.size() > shell::max_asset_bytes) return too_large();
  return bytes;
}

struct AssetNames {
  std::string script;
  std::string style;
};

inline model::Result<AssetNames> asset_names(const fs::path& assets) {
  const auto listed = TRY(list_folder(assets));
  AssetNames names;
  for (const Listed& entry : listed) {
    const std::string shown = "assets/" + entry.name;
    std::string* slot = nullptr;
    if (entry.name.ends_with(".js")) slot = &names.script;
    if (entry.name.ends_with(".css")) slot = &names.style;
    if (entry.type != fs::file_type::regular || slot == nullptr)
      return fail("unexpected " + shown + ": " + std::string(one_build_layout));
    if (!plain_file_name(entry.name)) return fail("unexpected characters in the name " + shown);
    if (!slot->empty()) return fail("two files of one kind: assets/" + *slot + " and " + shown);
    *slot = entry.name;
  }
  if (names.script.empty()) return fail("no script assets/*.js in the build folder");
  if (names.style.empty()) return fail("no style sheet assets/*.css in the build folder");
  return names;
}

inline model::Status check_top_level(const fs::path& folder) {
  const auto listed = TRY(list_folder(folder));
  bool index = false;
  bool assets = false;
  for (const Listed& entry : listed) {
    if (entry.name == "index.html" && entry.type == fs::file_type::regular) {
      index = true;
    } else if (entry.name == "assets" && entry.type == fs::file_type::directory) {
      assets = true;
    } else {
      return fail("unexpected " + entry.name + ": " + std::string(one_build_layout));
    }
  }
  if (!index) return fail("no index.html in the build folder");
  if (!assets) return fail("no assets folder in the build folder");
  return {};
}

inline void append_byte_array(std::string& out, std::string_view name, const model::Bytes& bytes) {
  constexpr std::size_t bytes_per_line = 16;
  out += "constexpr std::uint8_t " + std::string(name) + "[] = {";
  std::array<char, 8> hex{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % bytes_per_line == 0) out += "\n   ";
    std::snprintf(hex.data(), hex.size(), " 0x%02x,", bytes[i]);
    out += hex.data();
  }
  out += "\n};\n\n";
}

}  // namespace detail

// Reads and checks the build folder (see the top of this file).
inline model::Result<Dist> read_dist(const std::filesystem::path& folder) {
  TRY(detail::check_top_level(folder));
  const detail::AssetNames names = TRY(detail::asset_names(folder / "assets"));
  Dist dist{.index = {.path = std::string(shell::index_document_path), .bytes = {}},
            .script = {.path = "/assets/" + names.script, .bytes = {}},
            .style = {.path = "/assets/" + names.style, .bytes = {}}};
  for (DistFile* file : {&dist.index, &dist.script, &dist.style}) {
    file->bytes = TRY(detail::read_whole_file(folder / file->path.substr(1)));
  }
  // Both names in the index document show that the three files are of one build.
  for (const DistFile* named : {&dist.script, &dist.style})
    if (dist.index.bytes.find(named->path) == std::string::npos)
      return detail::fail("index.html does not name " + named->path.substr(1) +
                          ": the build folder mixes files of two builds");
  return dist;
}

// The CSP hash source of a script: "'sha256-<standard Base64 of the digest>'".
inline model::Result<std::string> script_hash_source(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(script.data(), script.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1)
    return detail::fail("SHA-256 of the script failed");
  // Four characters per three bytes, and the terminating NUL EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int base64_size = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), base64_size) + "'";
}

// One Brotli stream of the whole file, at the window the program's table promises.
inline model::Result<model::Bytes> compress_asset(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return detail::fail("too large to compress");
  model::Bytes stream(size);
  if (BrotliEncoderCompress(brotli_quality, brotli_window_bits, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, stream.data()) != BROTLI_TRUE)
    return detail::fail("Brotli compression failed");
  stream.resize(size);
  return stream;
}

// The C++ source that defines shell::embedded_assets() for this build.
inline model::Result<std::string> generated_source(const Dist& dist) {
  const std::string script_hash = TRY(script_hash_source(dist.script.bytes));
  std::vector<const DistFile*> files{&dist.index, &dist.script, &dist.style};
  std::ranges::sort(files, {}, &DistFile::path);

  std::string out =
      "// Generated by pack-assets from the front end's build folder; a build overwrites any edit.\n"
      "#include <cstdint>\n"
      "#include <string_view>\n\n"
      "#include \"shell/assets.hpp\"\n\n"
      "namespace shell {\n\n"
      "namespace {\n\n";
  std::string entries = "constexpr AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto stream = compress_asset(files[i]->bytes);
    // Not TRY: the error names the file.
    if (!stream) return detail::fail(files[i]->path.substr(1) + ": " + stream.error());
    const std::string name = "asset_" + std::to_string(i);
    out += "// " + files[i]->path + ": " + std::to_string(files[i]->bytes.size()) + " bytes, " +
           std::to_string(stream->size()) + " compressed\n";
    detail::append_byte_array(out, name, *stream);
    entries += "    {\"" + files[i]->path + "\", " + name + "},\n";
  }
  out += entries + "};\n\n";
  out += "constexpr std::string_view script_hashes[] = {\"" + script_hash + "\"};\n\n";
  // The index document has no inline script or style, so its page adds no hash.
  out += "constexpr PageHashes page_hashes[] = {{\"" + dist.index.path + "\", {}}};\n\n";
  out += "constexpr AssetTable table{entries, script_hashes, page_hashes};\n\n";
  out += "}  // namespace\n\n";
  out += "const AssetTable& embedded_assets() { return table; }\n\n";
  out += "}  // namespace shell\n";
  return out;
}

// Writes `text` unless the file already holds exactly it, so that the build
// recompiles nothing when the front end's output is unchanged. A new text
// replaces the old one whole (rename), never leaving half a source behind.
inline model::Status write_if_changed(const std::filesystem::path& file, std::string_view text) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in && std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == text) return {};
  }
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return detail::fail(partial.string() + ": cannot be written");
  }
  std::error_code error;
  std::filesystem::rename(partial, file, error);
  if (error) return detail::fail(file.string() + ": " + error.message());
  return {};
}

// The whole tool: the build folder in, the generated source out.
inline model::Status pack_dist(const std::filesystem::path& folder, const std::filesystem::path& output) {
  auto dist = read_dist(folder);
  // Not TRY: the error names the build folder.
  if (!dist) return std::unexpected(folder.string() + ": " + dist.error());
  const std::string source = TRY(generated_source(*dist));
  return write_if_changed(output, source);
}

}  // namespace asset_pack
