#pragma once
// Strict JSON reading and the writers every record uses.
//
// Reading is in two steps. `parse` turns text into a `Value` tree that keeps
// what the strict record rules need and a general DOM throws away: members in
// the order given with duplicates kept, numbers as their exact lexeme (so an
// integer is range-checked instead of wrapped or rounded), and the line and
// column of every value for error texts. The parser validates UTF-8, caps the
// nesting depth and never recurses deeper than that cap, because it reads
// unauthenticated input from the network. `read_record` then fills a record
// from a field table: keys in any order, a known key twice is an error,
// unknown keys skipped, the first missing required key in declaration order,
// or the positional array form.
//
// Writing goes through nlohmann::json: `ordered_json` for compact text in field
// order, `json` (keys in ascending byte order) for values placed in larger
// documents. Invalid UTF-8 is replaced, never thrown.
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util::json {

using util::Result;
using util::Status;

// Deep enough for every record of the system, shallow enough that no input can
// exhaust the stack.
inline constexpr std::size_t max_depth = 128;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Member;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  // The unescaped contents of a string, or the lexeme of a number.
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  // 1-based position of the value's first character; 0 for values that were not parsed.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  [[nodiscard]] bool is_null() const { return kind == Kind::null; }
  [[nodiscard]] bool is_string() const { return kind == Kind::string; }
  [[nodiscard]] bool is_object() const { return kind == Kind::object; }
  [[nodiscard]] bool is_array() const { return kind == Kind::array; }
  // The first member named `key`, or null.
  [[nodiscard]] const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Parses exactly one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text);

// " at line L column C" for a parsed value, "" otherwise.
std::string position(const Value& v);

// What a value is, for invalid-type errors: "integer `5`", "string \"x\"", "map", ...
std::string describe(const Value& v);

std::string invalid_type(const Value& v, std::string_view expected);

// ---- scalar readers -----------------------------------------------------

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<double> read_double(const Value& v);
Result<std::vector<std::uint8_t>> read_bytes(const Value& v);
Result<std::vector<std::string>> read_strings(const Value& v);
Result<std::optional<std::string>> read_optional_string(const Value& v);

namespace detail {
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::same_as<T, std::uint8_t>) return "u8";
  else if constexpr (std::same_as<T, std::uint16_t>) return "u16";
  else if constexpr (std::same_as<T, std::uint32_t>) return "u32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// An integer of type T; a fraction, an exponent or a value out of T's range fails.
template <std::integral T>
Result<T> read_integer(const Value& v) {
  constexpr auto name = detail::int_name<T>();
  if constexpr (std::is_signed_v<T>) {
    auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else {
    auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), name);
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
}

// ---- records --------------------------------------------------------------

// One entry of a record's field table. `read` reads the value into the record.
template <class R>
struct Field {
  std::string_view key;
  Status (*read)(const Value&, R&);
  bool required = true;
};

// Builds a field reader from a scalar reader and a member pointer.
template <auto Reader, auto Member>
Status into(const Value& v, auto& record) {
  auto r = Reader(v);
  if (!r) return std::unexpected(r.error());
  record.*Member = std::move(*r);
  return {};
}

namespace detail {
std::string duplicate_field(std::string_view key, const Value& at);
std::string missing_field(std::string_view key, const Value& at);
std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Value& at);
}  // namespace detail

// Reads a record from an object or from an array of its field values in
// declaration order. The array must hold between `min_array` and N elements;
// missing trailing elements keep the values of `record` (its defaults).
template <class R, std::size_t N>
Result<R> read_record(const Value& v, std::string_view record_name, const std::array<Field<R>, N>& fields,
                      R record = R{}, std::size_t min_array = N) {
  if (v.kind == Kind::object) {
    std::array<bool, N> seen{};
    for (const Member& m : v.members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != m.key) continue;
        if (seen[i]) return std::unexpected(detail::duplicate_field(m.key, m.value));
        seen[i] = true;
        if (auto r = fields[i].read(m.value, record); !r) return std::unexpected(r.error());
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected(detail::missing_field(fields[i].key, v));
    }
    return record;
  }
  if (v.kind == Kind::array) {
    if (v.items.size() < min_array || v.items.size() > N) {
      return std::unexpected(detail::invalid_length(v.items.size(), record_name, N, v));
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (auto r = fields[i].read(v.items[i], record); !r) return std::unexpected(r.error());
    }
    return record;
  }
  return std::unexpected(invalid_type(v, std::string("struct ") + std::string(record_name)));
}

// Parses `text` and reads one record of type R with `reader`, which takes a Value.
template <class Reader>
auto read_text(std::string_view text, Reader&& reader) -> decltype(reader(std::declval<const Value&>())) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return reader(*v);
}

// ---- writing ----------------------------------------------------------------

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// Compact text, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Ordered& value);
std::string dump(const Sorted& value);
// Two-space indentation, raw non-ASCII, no final line feed (the settings file).
std::string dump_pretty(const Ordered& value);

// A byte string as an array of numbers 0 to 255.
template <class J = Sorted>
J bytes_value(const std::vector<std::uint8_t>& bytes) {
  J out = J::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// A 64-bit float, or null when it is absent or not finite.
template <class J = Sorted>
J number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace util::json
