// The file-name rules on arbitrary bytes, as a peer's offer or a user's path
// would carry them, and the decimal reader on the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/transfer/transfer_detail.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

namespace {

void check_saveable(std::string_view name) {
  if (name.empty() || name.size() > transfer::max_name_bytes || !util::utf8::valid(name)) std::abort();
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) std::abort();
  if (name == "." || name == ".." || name.back() == ' ' || name.back() == '.') std::abort();
}

void check_decimal(std::string_view text) {
  const auto value = util::decimal::parse_u64(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) {
    if (value) std::abort();
    return;
  }
  // Whatever it accepts reads back as the same number without its sign and zeros.
  if (!value) {
    if (value.error() != util::decimal::too_large_error) std::abort();
    return;
  }
  const std::size_t first = digits.find_first_not_of('0');
  const std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
  if (std::to_string(*value) != significant) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_decimal(text);

  if (const auto last = transfer::last_component(text)) {
    if (last->empty() || *last == "." || *last == ".." || !util::utf8::valid(*last)) std::abort();
    if (last->find('/') != std::string::npos) std::abort();
  }
  (void)transfer::is_bundle_name(text);

  if (!transfer::valid_name(text)) {
    if (transfer::valid_name(text).error() != transfer::bad_name_error) std::abort();
    return 0;
  }
  check_saveable(text);
  // Every collision name of a saveable name is saveable too, or there is none.
  for (const unsigned i : {1u, 9u, 10u, 9999u}) {
    const auto candidate = transfer::collision_name(text, i);
    if (!candidate) continue;
    check_saveable(*candidate);
    if (!transfer::valid_name(*candidate)) std::abort();
    if (candidate->find(" (" + std::to_string(i) + ")") == std::string::npos) std::abort();
  }
  return 0;
}
