// The asset responder (paths, fallbacks, media types, the policy header) over a
// small table of the test's own, and the packer that makes the real table.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../build-tools/pack.hpp"
#include "shell/assets.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Allocates the encoder's worst-case size for the text first, so one call is enough, then cuts the
// buffer to what was written. Large inputs pass quality 1, which is fast; the default quality is
// the slowest and densest.
model::Bytes compress(std::string_view text, int quality = BROTLI_DEFAULT_QUALITY) {
  model::Bytes stream(BrotliEncoderMaxCompressedSize(text.size()));
  // In and out: the encoder reads the capacity from `size` and writes back the length it used.
  std::size_t size = stream.size();
  const bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, stream.data());
  EXPECT_TRUE(ok);
  // Without this cut the unused zero bytes would stay behind the stream, and the shell refuses a
  // stream with bytes after its end (see `trailing`).
  stream.resize(size);
  return stream;
}

std::string text_of(const model::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr std::string_view index_html = "<!doctype html><div id=\"app\"></div>";
constexpr std::string_view script_js = "console.log('script')";
constexpr std::string_view style_css = "body{margin:0}";
constexpr std::string_view other_html = "<p>other</p>";
// Holds no script-src of its own; the responder appends that directive to HTML responses, and the
// expected headers below are built the same way.
constexpr std::string_view policy = "default-src 'self'; connect-src ipc:";
constexpr std::string_view script_hash = "'sha256-AAAA'";
constexpr std::string_view index_extra_hash = "'sha256-INLINE'";

// A table shaped like the real one, plus a second page without extra hashes and
// streams that must not decompress.
struct Fixture {
  // Members are initialised in the order they are declared, so the streams must stand above
  // `entries`, and the hash lists above `page_hashes`, which are built from them.
  model::Bytes index = compress(index_html);
  model::Bytes script = compress(script_js);
  model::Bytes style = compress(style_css);
  model::Bytes other = compress(other_html);
  // Brotli carries no checksum, so damage is put where every decoder must see
  // it: 0x11 as the first byte is the window-size code that standard streams
  // reserve.
  model::Bytes corrupt = [] {
    model::Bytes bytes = compress("this stream is damaged in its header");
    bytes[0] = 0x11;
    return bytes;
  }();
  model::Bytes truncated = [] {
    model::Bytes bytes = compress(std::string(1000, 'x') + "and an end");
    // One byte short: the header and most of the data are valid, but the decoder runs out of input
    // before it reaches the end of the stream.
    bytes.pop_back();
    return bytes;
  }();
  model::Bytes trailing = [] {
    // The opposite of `truncated`: a complete stream that decodes correctly, with one byte left
    // over after its end.
    model::Bytes bytes = compress(style_css);
    bytes.push_back(0);
    return bytes;
  }();
  // Decompresses to one byte more than the cap; compressed, it is a few bytes.
  model::Bytes oversized = compress(std::string(shell::max_asset_bytes + 1, 'a'), 1);
  // Zero bytes are not a stream at all. Even an empty text compresses to at least one byte, so
  // this must be refused and not be served as an empty script.
  model::Bytes empty;

  // The index document must stay first: the failure test below damages or erases it as
  // `entries[0]`.
  std::vector<shell::AssetEntry> entries{
      {"/index.html", index},        {"/assets/x.js", script},      {"/assets/x.css", style},
      {"/other.html", other},        {"/assets/corrupt.js", corrupt}, {"/assets/truncated.js", truncated},
      {"/assets/trailing.css", trailing}, {"/assets/oversized.js", oversized}, {"/assets/empty.js", empty},
  };
  std::vector<std::string_view> script_hashes{script_hash};
  std::vector<std::string_view> index_hashes{index_extra_hash};
  // Ties the extra hash to one path. "/other.html" has no entry here, so its header carries only
  // the hashes in `script_hashes`.
  std::vector<shell::PageHashes> page_hashes{{"/index.html", index_hashes}};

  // Built anew on each call, so a test may change `entries` or clear the hash lists first and the
  // responder then sees the change.
  shell::AssetTable table() const { return {entries, script_hashes, page_hashes}; }
};

TEST(AssetResponder, ServesByPathWithFallbackToTheIndexDocument) {
  const Fixture fixture;
  // The expected order is fixed: the policy, 'self', the hashes shared by all pages, then the
  // page's own. The comparison is on the whole string, so swapping the two hashes would fail.
  const std::string index_policy = std::string(policy) + "; script-src 'self' 'sha256-AAAA' 'sha256-INLINE'";
  const std::string other_policy = std::string(policy) + "; script-src 'self' 'sha256-AAAA'";
  struct Case {
    std::string_view address, body, media_type;
    // No value means that the response must carry no policy header, which is expected for scripts
    // and style sheets; only HTML gets one.
    std::optional<std::string> header;
  };
  // An index address cannot tell a match from a fallback, since both give the same page. The
  // script rows can: "/assets/x.js#a?b" yields the script only if everything from the first "#" or
  // "?" is cut off. The damaged rows show that a fallback also takes the index's media type and
  // policy, so "/assets/corrupt.js" answers as text/html.
  const Case cases[] = {
      {"/", index_html, "text/html", index_policy},
      {"", index_html, "text/html", index_policy},
      {"/index.html", index_html, "text/html", index_policy},
      {"/index.html/", index_html, "text/html", index_policy},
      {"/index.html?view=settings", index_html, "text/html", index_policy},
      {"?view=settings", index_html, "text/html", index_policy},
      {"#frag", index_html, "text/html", index_policy},
      {"/settings", index_html, "text/html", index_policy},
      {"/assets/unknown.js", index_html, "text/html", index_policy},
      {"/index.html//", index_html, "text/html", index_policy},  // only one "/" is removed: unknown path
      {"/INDEX.HTML", index_html, "text/html", index_policy},    // exact lookup
      {"/assets/x.js", script_js, "text/javascript", std::nullopt},
      {"/assets/x.js?y", script_js, "text/javascript", std::nullopt},
      {"/assets/x.js#a?b", script_js, "text/javascript", std::nullopt},
      {"/assets/x.js/", script_js, "text/javascript", std::nullopt},
      {"/assets/x.css", style_css, "text/css", std::nullopt},
      {"/other.html", other_html, "text/html", other_policy},  // extra hashes belong to their own page
      {"/assets/corrupt.js", index_html, "text/html", index_policy},
      {"/assets/truncated.js", index_html, "text/html", index_policy},
      {"/assets/trailing.css", index_html, "text/html", index_policy},
      {"/assets/oversized.js", index_html, "text/html", index_policy},
      {"/assets/empty.js", index_html, "text/html", index_policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("address: \"" + std::string(c.address) + "\"");
    const auto response = shell::serve_asset(fixture.table(), policy, c.address);
    // Must be an ASSERT: the lines below read through `response`, which is undefined when it holds
    // an error.
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(text_of(response->body), c.body);
    EXPECT_EQ(response->media_type, c.media_type);
    EXPECT_EQ(response->content_security_policy, c.header);
  }
}

// The index is the last resort for unknown paths and unreadable streams, so once it cannot be
// served those requests have nothing left and must report an error instead of an empty page.
TEST(AssetResponder, FailsOnlyWhenTheIndexDocumentCannotBeServed) {
  struct Case {
    std::string_view name;
    std::function<void(Fixture&)> damage;
  };
  // The first two cases keep the entry and swap its stream, so the lookup succeeds and
  // decompression fails; the third removes the entry, so the lookup itself fails.
  const Case cases[] = {
      {"corrupt index", [](Fixture& f) { f.entries[0].brotli = f.corrupt; }},
      {"oversized index", [](Fixture& f) { f.entries[0].brotli = f.oversized; }},
      {"no index", [](Fixture& f) { f.entries.erase(f.entries.begin()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that the damage of one case does not carry over to the next.
    Fixture damaged;
    c.damage(damaged);
    // These reach the index in different ways: as the root, by its own name, through an unknown
    // path, and through a known entry whose stream is corrupt.
    for (const std::string_view address : {"/"sv, "/index.html"sv, "/settings"sv, "/assets/corrupt.js"sv}) {
      SCOPED_TRACE(address);
      const auto response = shell::serve_asset(damaged.table(), policy, address);
      ASSERT_FALSE(response.has_value());
      // The error must name the index document even when the request was for "/assets/corrupt.js",
      // because the failed fallback is what ended it.
      EXPECT_THAT(response.error(), testing::HasSubstr("index document"));
    }
    // The other documents do not need the index document.
    const auto script = shell::serve_asset(damaged.table(), policy, "/assets/x.js");
    ASSERT_TRUE(script.has_value()) << script.error();
    EXPECT_EQ(text_of(script->body), script_js);
  }
}

// Calls the decompressor directly, because through `serve_asset` each of these streams would just
// turn into the index page and the two kinds of error could not be told apart.
TEST(AssetResponder, DecompressionRefusesDamagedAndOversizedStreams) {
  const Fixture fixture;
  struct Case {
    std::string_view name;
    // A reference into `fixture`, which is declared first and so outlives the cases.
    const model::Bytes& stream;
    std::string_view error;
  };
  const Case cases[] = {
      {"corrupt", fixture.corrupt, shell::asset_corrupt_error},
      {"truncated", fixture.truncated, shell::asset_corrupt_error},
      {"trailing byte", fixture.trailing, shell::asset_corrupt_error},
      {"empty", fixture.empty, shell::asset_corrupt_error},
      {"oversized", fixture.oversized, shell::asset_too_large_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = shell::decompress_asset(c.stream);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), c.error);
  }
  // The cap is inclusive: exactly `max_asset_bytes` must pass, while `oversized`, one byte longer,
  // is refused above. Together the two pin the limit to the byte.
  const std::string at_cap(shell::max_asset_bytes, 'a');
  const auto body = shell::decompress_asset(compress(at_cap, 1));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->size(), shell::max_asset_bytes);
}

TEST(AssetResponder, PolicyWithoutHashesEndsAtSelf) {
  Fixture fixture;
  // Both lists have to go, since the index page's header takes hashes from each of them. What
  // remains must end at 'self' with no trailing space.
  fixture.script_hashes.clear();
  fixture.page_hashes.clear();
  const auto response = shell::serve_asset(fixture.table(), policy, "/");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->content_security_policy, std::string(policy) + "; script-src 'self'");
}

// ---- the packer --------------------------------------------------------------

TEST(AssetPack, ScriptHashIsTheCspSourceOfTheSha256Digest) {
  struct Case {
    std::string_view script, source;
  };
  // Both digests contain "+" and "/" and end in "=", so they also pin the standard Base64 alphabet
  // with padding; the URL-safe form would fail. The second row shows that an empty script still
  // has a hash.
  const Case cases[] = {
      {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
  };
  for (const Case& c : cases) {
    const auto source = asset_pack::script_hash_source(c.script);
    ASSERT_TRUE(source.has_value()) << source.error();
    EXPECT_EQ(*source, c.source);
    // A SHA-256 digest has 32 bytes, which is 44 characters in Base64; "sha256-" adds 7 and the
    // two quotes add 2, giving 53.
    EXPECT_EQ(source->size(), 53U);
  }
}

// Names both asset files by their full paths. `read_dist` compares these names with the files it
// finds, so a file renamed in `write_good_dist` must be renamed here too.
constexpr std::string_view dist_index =
    R"(<!doctype html><script type="module" crossorigin src="/assets/index-A1.js"></script>)"
    R"(<link rel="stylesheet" crossorigin href="/assets/index-B2.css"><div id="app"></div>)";

void write_good_dist(const fs::path& dist) {
  // Creates missing parents as well, so `dist` may be an existing temporary folder or one that
  // does not exist yet; the tests use both.
  fs::create_directories(dist / "assets");
  test::write_file(dist / "index.html", std::string(dist_index));
  test::write_file(dist / "assets" / "index-A1.js", "export const page = 'ページ';\n");
  test::write_file(dist / "assets" / "index-B2.css", "body{margin:0}\n");
}

TEST(AssetPack, ReadsExactlyOneBuildsThreeFiles) {
  const test::TempDir temp;
  write_good_dist(temp.path());
  const auto dist = asset_pack::read_dist(temp.path());
  ASSERT_TRUE(dist.has_value()) << dist.error();
  // Paths are rooted at the dist folder and start with "/", the same form as the keys in the
  // responder's table.
  EXPECT_EQ(dist->index.path, "/index.html");
  EXPECT_EQ(dist->index.bytes, dist_index);
  EXPECT_EQ(dist->script.path, "/assets/index-A1.js");
  // The non-ASCII text and the final newline must survive byte for byte, since a script's hash
  // depends on its exact bytes.
  EXPECT_EQ(dist->script.bytes, "export const page = 'ページ';\n");
  EXPECT_EQ(dist->style.path, "/assets/index-B2.css");
}

TEST(AssetPack, RefusesAFolderThatIsNotExactlyOneBuild) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> change;
    std::string_view error;
  };
  // Each change breaks one rule of a folder that is otherwise good, and the expected text shows
  // that it was refused for that reason and not for some other one.
  const Case cases[] = {
      {"no index", [](const fs::path& d) { fs::remove(d / "index.html"); }, "no index.html"},
      {"no script", [](const fs::path& d) { fs::remove(d / "assets/index-A1.js"); }, "no script"},
      {"no style sheet", [](const fs::path& d) { fs::remove(d / "assets/index-B2.css"); }, "no style sheet"},
      {"no assets folder", [](const fs::path& d) { fs::remove_all(d / "assets"); }, "no assets folder"},
      {"extra top-level file", [](const fs::path& d) { test::write_file(d / "favicon.ico", "x"); },
       "unexpected favicon.ico"},
      {"extra file in assets", [](const fs::path& d) { test::write_file(d / "assets/index-A1.js.map", "{}"); },
       "unexpected assets/index-A1.js.map"},
      {"second script of an earlier build", [](const fs::path& d) { test::write_file(d / "assets/index-Z9.js", ""); },
       "two files of one kind"},
      {"folder inside assets", [](const fs::path& d) { fs::create_directory(d / "assets/nested.js"); },
       "unexpected assets/nested.js"},
      {"index as a link", [](const fs::path& d) {
         // The link's target exists, so index.html can still be opened and read; it has to be
         // refused for what it is. The moved real.html is also a stray file, so the expected text
         // names neither of them.
         fs::rename(d / "index.html", d / "real.html");
         fs::create_symlink("real.html", d / "index.html");
       },
       "unexpected"},
      {"quote in a name", [](const fs::path& d) { fs::rename(d / "assets/index-B2.css", d / "assets/a\"b.css"); },
       "unexpected characters"},
      {"index of another build",
       [](const fs::path& d) { fs::rename(d / "assets/index-B2.css", d / "assets/index-C3.css"); },
       "index.html does not name assets/index-C3.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir temp;
    write_good_dist(temp.path());
    c.change(temp.path());
    const auto dist = asset_pack::read_dist(temp.path());
    ASSERT_FALSE(dist.has_value());
    EXPECT_THAT(dist.error(), testing::HasSubstr(std::string(c.error)));

    const fs::path output = temp / "embedded_assets.cpp";
    // A refusal must reach the caller of `pack_dist` too, and must leave no output file behind for
    // a later build step to pick up.
    ASSERT_FALSE(asset_pack::pack_dist(temp.path(), output).has_value());
    EXPECT_FALSE(fs::exists(output));
  }
}

// The window size a stream declares in its first bits (RFC 7932, section 9.1).
int declared_window_bits(const model::Bytes& stream) {
  // `at` throws on a stream without bytes, so an empty one fails the test instead of being read
  // out of range.
  const int first = stream.at(0);
  if ((first & 1) == 0) return 16;
  // The next three bits, when not zero, give 18 to 24. A first byte ending in the bits 1011 has n
  // = 5, so 22.
  if (const int n = (first >> 1) & 7; n != 0) return 17 + n;
  // With n = 0 three more bits decide: 0 means 17, and 2 to 7 mean 10 to 15. The value 1 is the
  // reserved code, which is what 0x11 in the fixture's corrupt stream holds.
  const int m = (first >> 4) & 7;
  return m == 0 ? 17 : 8 + m;
}

TEST(AssetPack, StreamsDeclareA22BitWindowAndDecompressInTheShell) {
  const std::string large = [] {
    std::string text;
    // The multiplier scatters the numbers (0, 7919, 15838 and so on), so the text is varied yet
    // the same on every run. It takes about 27,000 lines, so the product stays near 220 million
    // and fits an int.
    for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i * 7919 % 100'003) + "\n";
    return text;
  }();
  // Nothing, a few bytes and a large text: the declared window must be 22 for the 14-byte sheet as
  // well, and not shrink to fit the input.
  for (const std::string_view bytes : {""sv, "body{margin:0}"sv, std::string_view(large)}) {
    const auto stream = asset_pack::compress_asset(bytes);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    if (!bytes.empty()) {  // an empty stream declares no window
      EXPECT_EQ(declared_window_bits(*stream), 22);
    }
    // Ties the two halves together: what the packer writes, the shell must read. For the empty
    // input this also shows that the packed stream has at least one byte, as the shell refuses a
    // stream of none.
    const auto back = shell::decompress_asset(*stream);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(text_of(*back), bytes);
  }
}

TEST(AssetPack, GeneratedSourceIsDeterministicAndWrittenOnlyWhenChanged) {
  const test::TempDir temp;
  // A folder of its own, because an output file written beside index.html would be an unexpected
  // file the next time the folder is read.
  const fs::path dist = temp / "dist";
  write_good_dist(dist);
  const fs::path output = temp / "embedded_assets.cpp";

  ASSERT_TRUE(asset_pack::pack_dist(dist, output).has_value());
  const std::string first = test::read_file(output);
  EXPECT_THAT(first, testing::HasSubstr(R"({"/assets/index-A1.js", asset_)"));
  // The index page's own hash list is empty: its one script tag loads a file and holds no text of
  // its own.
  EXPECT_THAT(first, testing::HasSubstr(R"({{"/index.html", {}}})"));
  // Must equal the script in `write_good_dist` byte for byte, final newline included, or the hash
  // looked for below will not match.
  const auto hash = asset_pack::script_hash_source("export const page = 'ページ';\n");
  ASSERT_TRUE(hash.has_value());
  EXPECT_THAT(first, testing::HasSubstr("script_hashes[] = {\"" + *hash + "\"}"));

  // Same input, same bytes, and the file is left alone.
  const auto written = fs::last_write_time(output);
  // Moves the time back an hour so that a rewrite would show. Two writes in quick succession could
  // otherwise get the same time stamp on a coarse clock, and the check would pass by luck.
  fs::last_write_time(output, written - std::chrono::hours(1));
  ASSERT_TRUE(asset_pack::pack_dist(dist, output).has_value());
  EXPECT_EQ(fs::last_write_time(output), written - std::chrono::hours(1));
  EXPECT_EQ(test::read_file(output), first);

  // Only the contents change and the file name stays, so the packer has to notice a difference in
  // the bytes and not just in the names.
  test::write_file(dist / "assets" / "index-B2.css", "body{margin:1px}\n");
  ASSERT_TRUE(asset_pack::pack_dist(dist, output).has_value());
  EXPECT_NE(test::read_file(output), first);
  // After a successful run nothing may remain under the ".partial" name beside the output.
  EXPECT_FALSE(fs::exists(temp / "embedded_assets.cpp.partial"));
}

}  // namespace
