#pragma once
// Strict JSON reading and the writers every record uses.
//
// Reading is in two steps. `parse` turns text into a `Document` that keeps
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
// A peer chooses what it sends, so a document costs a fixed small multiple of
// its text, at most 7 times it and about a kilobyte: the document keeps the
// text, with escapes decoded in place, and one 12-byte node per value in
// document order (a value takes at least two bytes of text). A `Value` is a
// handle into its document, valid while the document lives (moving the
// document keeps its handles valid); positions are worked out from the text
// only when an error names one.
//
// Writing goes through nlohmann::json: `ordered_json` for compact text in field
// order, `json` (keys in ascending byte order) for values placed in larger
// documents. Invalid UTF-8 is replaced, never thrown.
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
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

// Nodes index the text with 32-bit offsets; a longer text is refused rather
// than misread. Frames are far below this; only a damaged local file reaches it.
inline constexpr std::size_t max_document_bytes = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::string_view document_too_long_error = "JSON text longer than 4294967295 bytes";

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {
struct Storage;
// The node after `index` and everything inside it.
std::uint32_t next_sibling(const Storage& store, std::uint32_t index);
}  // namespace detail

class Document;
class Items;
class Members;
struct Member;

class Value {
 public:
  // A null that no text holds: no position.
  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A handle taken from a document that dies at the end of the statement
  // would dangle; keep the document in a variable instead.
  Value(Document&&) = delete;
  Value(const Document&&) = delete;
  Value& operator=(Document&&) = delete;
  Value& operator=(const Document&&) = delete;

  [[nodiscard]] Kind kind() const;
  // True only for `true`.
  [[nodiscard]] bool boolean() const;
  // The unescaped contents of a string or the lexeme of a number; empty otherwise.
  [[nodiscard]] std::string_view text() const;
  // An array's elements, or nothing for any other kind.
  [[nodiscard]] Items items() const;
  // An object's members in the order given, or nothing for any other kind.
  [[nodiscard]] Members members() const;
  // The first member named `key`.
  [[nodiscard]] std::optional<Value> find(std::string_view key) const;

  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::object; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::array; }

 private:
  friend class Document;
  friend class Items;
  friend class Members;
  friend Value empty_object();
  friend Document copy_of(const Value& v);
  friend std::string position(const Value& v);
  Value(const detail::Storage* store, std::uint32_t index) : store_(store), index_(index) {}
  // Where the children of a container begin and end; equal for any other value.
  [[nodiscard]] std::uint32_t first_child() const { return index_ + 1; }
  [[nodiscard]] std::uint32_t past_children() const;

  const detail::Storage* store_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view key;
  Value value;
};

// A forward range over sibling nodes; `Derived` says what each yields and
// where the next one starts.
template <class Derived, class T>
class Siblings {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;
    iterator() = default;
    T operator*() const { return Derived::make(*store_, index_); }
    iterator& operator++() {
      index_ = Derived::advance(*store_, index_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    friend class Siblings;
    iterator(const detail::Storage* store, std::uint32_t index) : store_(store), index_(index) {}
    const detail::Storage* store_ = nullptr;
    std::uint32_t index_ = 0;
  };

  [[nodiscard]] iterator begin() const { return {store_, begin_}; }
  [[nodiscard]] iterator end() const { return {store_, end_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The first element; throws std::out_of_range when there is none.
  [[nodiscard]] T front() const {
    if (empty()) throw std::out_of_range("front() of an empty JSON container");
    return *begin();
  }

 protected:
  Siblings() = default;
  Siblings(const detail::Storage* store, std::uint32_t begin, std::uint32_t end, std::size_t size)
      : store_(store), begin_(begin), end_(end), size_(size) {}

 private:
  const detail::Storage* store_ = nullptr;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::size_t size_ = 0;
};

class Items : public Siblings<Items, Value> {
 public:
  Items() = default;

 private:
  friend class Value;
  friend class Siblings<Items, Value>;
  using Siblings::Siblings;
  static Value make(const detail::Storage& store, std::uint32_t index) { return Value(&store, index); }
  static std::uint32_t advance(const detail::Storage& store, std::uint32_t index) {
    return detail::next_sibling(store, index);
  }
};

// Walks key, value, key, value...: each member is its key's node and its value's.
class Members : public Siblings<Members, Member> {
 public:
  Members() = default;

 private:
  friend class Value;
  friend class Siblings<Members, Member>;
  using Siblings::Siblings;
  static Member make(const detail::Storage& store, std::uint32_t index) {
    return Member{Value(&store, index).text(), Value(&store, index + 1)};
  }
  static std::uint32_t advance(const detail::Storage& store, std::uint32_t index) {
    return detail::next_sibling(store, index + 1);
  }
};

// A parsed text: owns the text and its nodes, and is its own root value.
// Move-only; handles into it stay valid when it moves.
class Document : public Value {
 public:
  Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

 private:
  friend Result<Document> parse(std::string&& text);
  friend Document copy_of(const Value& v);
  Document(std::unique_ptr<detail::Storage> store, std::uint32_t root);

  std::unique_ptr<detail::Storage> owned_;
};

// Parses exactly one JSON value; only white space may follow it. The document
// keeps a copy of `text`, or takes a string handed over.
Result<Document> parse(std::string&& text);
Result<Document> parse(std::string_view text);
inline Result<Document> parse(const char* text) { return parse(std::string_view(text)); }

// An object with no members that no text holds: no position, like Value{}.
Value empty_object();

// A document of its own whose root is `v`, with the same positions: for work
// that outlives the document `v` was read from. It copies all of that document.
Document copy_of(const Value& v);

// " at line L column C" for a parsed value, "" otherwise.
std::string position(const Value& v);

// The characters of a value that an error text quotes: enough to recognise
// it, while a wrong-typed value of a megabyte stays out of every error that
// reaches the user, the store or the peer that sent it.
inline constexpr std::size_t max_quoted_chars = 64;

// `text` as an error quotes it: at most max_quoted_chars characters, a cut
// one ending in "…", invalid UTF-8 replaced.
std::string excerpt(std::string_view text);

// What a value is, for invalid-type errors: "integer `5`", "string \"x\"",
// "map", ...; a number or string quoted as its excerpt.
std::string describe(const Value& v);

std::string invalid_type(const Value& v, std::string_view expected);

// ---- scalar readers -----------------------------------------------------

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
// Whether a member found is the literal true: a peer's "ok" or "ready".
[[nodiscard]] inline bool is_true(const std::optional<Value>& v) {
  return v && v->kind() == Kind::boolean && v->boolean();
}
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
    return static_cast<T>(
        TRY(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name)));
  } else {
    return static_cast<T>(TRY(detail::read_unsigned(v, std::numeric_limits<T>::max(), name)));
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
  record.*Member = TRY(Reader(v));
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
  if (v.kind() == Kind::object) {
    std::array<bool, N> seen{};
    for (const Member& m : v.members()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != m.key) continue;
        if (seen[i]) return std::unexpected(detail::duplicate_field(m.key, m.value));
        seen[i] = true;
        TRY(fields[i].read(m.value, record));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected(detail::missing_field(fields[i].key, v));
    }
    return record;
  }
  if (v.kind() == Kind::array) {
    const Items items = v.items();
    if (items.size() < min_array || items.size() > N) {
      return std::unexpected(detail::invalid_length(items.size(), record_name, N, v));
    }
    std::size_t i = 0;
    for (const Value& item : items) {
      TRY(fields[i++].read(item, record));
    }
    return record;
  }
  return std::unexpected(invalid_type(v, std::string("struct ") + std::string(record_name)));
}

// Parses `text` and reads one record of type R with `reader`, which takes a Value.
template <class Reader>
auto read_text(std::string_view text, Reader&& reader) -> decltype(reader(std::declval<const Value&>())) {
  auto document = TRY(parse(text));
  return reader(document);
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
