// Reads arbitrary bytes as the records that arrive from peers and from files.
// Nothing may crash, and every record that reads must write a text that reads
// back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/model.hpp"
#include "base/settings.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

// Calls abort rather than assert, so a broken rule still stops the run in a build with NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

void check_utf8(std::string_view text) {
  // The validity check and the decoder must agree on each input, whether they accept or refuse it.
  require(util::utf8::valid(text) == util::utf8::decode(text).has_value());
  require(util::utf8::valid(util::utf8::sanitize(text)));
  const std::string_view trimmed = util::utf8::trim(text);
  require(trimmed.size() <= text.size());
  // Checked one way only: blank text must trim to nothing, but an empty trim of other text would
  // pass.
  if (util::utf8::is_blank(text)) require(trimmed.empty());
}

void check_public_identity(std::string_view text) {
  const auto id = model::read_public_identity(text);
  if (!id) return;
  // Records are compared, not texts, so the input's own spacing need not survive the round trip.
  const auto back = model::read_public_identity(model::to_text(*id));
  require(back && *back == *id);
  require(util::json::parse(util::json::dump(model::to_value(*id))).has_value());
}

void check_transfer(std::string_view text) {
  const auto t = model::read_transfer(text);
  if (!t) return;
  const std::string written = model::to_text(*t);
  const auto back = model::read_transfer(written);
  // Here the two written texts are compared, so a member that to_text leaves out would go
  // unnoticed.
  require(back && model::to_text(*back) == written);
  require(util::json::parse(util::json::dump(model::to_value(*t))).has_value());
}

void check_settings(std::string_view text) {
  const auto s = settings::read_settings_text(text);
  if (!s) return;
  const auto back = settings::read_settings_text(settings::settings_text(*s));
  require(back && *back == *s);
}

// No round trip here: each spec's JSON only has to parse again.
void check_file_specs(const util::json::Value& v) {
  const auto files = model::read_file_specs(v);
  if (!files) return;
  for (const model::FileSpec& f : *files) {
    require(util::json::parse(util::json::dump(model::to_value(f))).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_utf8(text);
  // Only the file specs need a parsed value; the other checks take the raw text even when parsing
  // fails.
  if (const auto v = util::json::parse(text)) check_file_specs(*v);
  check_public_identity(text);
  check_transfer(text);
  check_settings(text);
  return 0;
}
