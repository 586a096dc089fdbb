#include "util/json.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "util/utf8.hpp"

namespace util::json {

namespace detail {

// One value. The kind follows from the text at `start`: `{ [ " t f n`, or a
// number. What `span` and `aux` hold depends on it:
//   array, object  span: the index one past the value's subtree (its next sibling)
//                  aux: how many elements or members it has
//   string         span: the length of its contents, which start after the
//                  quote; aux: the length of the string in the text, quotes
//                  included
//   number         span: the length of its lexeme
struct Node {
  std::uint32_t start = 0;
  std::uint32_t span = 0;
  std::uint32_t aux = 0;
};
static_assert(sizeof(Node) == 12);

// Nodes in blocks that never move: growing never holds an old and a new copy
// of the store at once. Blocks double from 32 nodes, so that a small document
// stays small, up to 4096; none reaches past the most nodes the text can hold,
// so the store never holds more than 12 bytes for each node the text could have.
class NodeStore {
 public:
  explicit NodeStore(std::uint32_t most = 1) : most_(most) {}

  std::uint32_t push(Node node) {
    const auto [block, offset] = locate(size_);
    if (block == blocks_.size()) grow(block);
    blocks_[block][offset] = node;
    return size_++;
  }
  Node& operator[](std::uint32_t index) {
    const auto [block, offset] = locate(index);
    return blocks_[block][offset];
  }
  const Node& operator[](std::uint32_t index) const {
    const auto [block, offset] = locate(index);
    return blocks_[block][offset];
  }
  [[nodiscard]] std::uint32_t size() const { return size_; }

  [[nodiscard]] NodeStore copy() const {
    NodeStore out(most_);
    for (std::uint32_t i = 0; i < size_; ++i) out.push((*this)[i]);
    return out;
  }

 private:
  static constexpr unsigned first_shift = 5;
  static constexpr unsigned last_shift = 12;
  static constexpr std::uint32_t growing_total =
      (std::uint32_t{1} << (last_shift + 1)) - (std::uint32_t{1} << first_shift);
  static constexpr std::size_t growing_blocks = last_shift - first_shift + 1;

  struct Place {
    std::size_t block;
    std::uint32_t offset;
  };
  static Place locate(std::uint32_t index) {
    if (index < growing_total) {
      const std::uint32_t shifted = index + (std::uint32_t{1} << first_shift);
      const unsigned width = static_cast<unsigned>(std::bit_width(shifted)) - 1;
      return {width - first_shift, shifted - (std::uint32_t{1} << width)};
    }
    const std::uint32_t rest = index - growing_total;
    return {growing_blocks + (rest >> last_shift), rest & ((std::uint32_t{1} << last_shift) - 1)};
  }

  // A block cut short at `most_` is the last one: no text has more nodes.
  void grow(std::size_t block) {
    const std::uint32_t full = std::uint32_t{1} << (block < growing_blocks ? first_shift + block : last_shift);
    const std::uint32_t room = most_ > capacity_ ? most_ - capacity_ : 0;
    if (room == 0) throw std::length_error("more JSON values than the text can hold");
    const std::uint32_t size = std::min(full, room);
    blocks_.push_back(std::make_unique_for_overwrite<Node[]>(size));
    capacity_ += size;
  }

  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t most_;
};

// Every value starts at a character of its own, and each but the first follows
// a separator or an opening bracket, so a complete text of n bytes holds at
// most (n + 1) / 2 values. A text cut short holds at most what it would with
// the closing brackets of its open containers added, which the depth cap bounds.
std::uint32_t most_values(std::size_t text_bytes) {
  return static_cast<std::uint32_t>(std::min<std::size_t>((text_bytes + max_depth + 2) / 2 + 1,
                                                          std::numeric_limits<std::uint32_t>::max()));
}

struct Storage {
  // The text; the contents of a string with escapes are written over it,
  // unescaped, where they start. They are never longer than the escaped form.
  std::string source;
  NodeStore nodes;
  // False for values that no text holds: they have no position.
  bool positioned = true;

  [[nodiscard]] Kind kind(std::uint32_t index) const {
    switch (source[nodes[index].start]) {
      case '{': return Kind::object;
      case '[': return Kind::array;
      case '"': return Kind::string;
      case 't':
      case 'f': return Kind::boolean;
      case 'n': return Kind::null;
      default: return Kind::number;
    }
  }

  // Counted from the text when an error needs it rather than kept for every
  // value. A line feed in the text before a value is white space, except in
  // the strings before it, where only an unescaped `\n` can have put one: so
  // strings are stepped over.
  struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
  };
  [[nodiscard]] Position position_of(std::uint32_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t from = 0;
    const auto count_lines = [&](std::size_t to) {
      for (std::size_t p = from; p < to; ++p) {
        if (source[p] == '\n') {
          ++line;
          line_start = p + 1;
        }
      }
    };
    for (std::uint32_t i = 0; i < index; ++i) {
      const Node& node = nodes[i];
      if (source[node.start] != '"') continue;
      count_lines(node.start);
      from = node.start + node.aux;
    }
    const std::uint32_t start = nodes[index].start;
    count_lines(start);
    return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(start - line_start + 1)};
  }
};

std::uint32_t next_sibling(const Storage& store, std::uint32_t index) {
  const Kind kind = store.kind(index);
  return kind == Kind::array || kind == Kind::object ? store.nodes[index].span : index + 1;
}

}  // namespace detail

namespace {

using detail::Node;
using detail::Storage;

class Parser {
 public:
  explicit Parser(Storage& out) : out_(out), s_(out.source) {}

  Status document() {
    skip_space();
    TRY(value(0));
    skip_space();
    if (pos_ != s_.size()) return fail("trailing characters");
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at line " + std::to_string(line_) + " column " +
                           std::to_string(pos_ - line_start_ + 1));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // The document is at most max_document_bytes long, so every offset fits.
  std::uint32_t offset(std::size_t at) const { return static_cast<std::uint32_t>(at); }
  std::uint32_t add(std::size_t start, std::size_t span = 0, std::uint32_t aux = 0) {
    return out_.nodes.push(Node{offset(start), offset(span), aux});
  }

  Status value(std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected value");
    }
  }

  Status literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    add(pos_);
    pos_ += word.size();
    return {};
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Status number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!digit()) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    add(start, pos_ - start);
    return {};
  }

  Result<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
    unsigned out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') out |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= unsigned(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return out;
  }

  Status escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail("invalid escape");
    }
    char32_t cp = TRY(hex4());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
      pos_ += 2;
      const unsigned second = TRY(hex4());
      if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
    }
    utf8::append(out, cp);
    return {};
  }

  // The contents stay where they are in the text. Escapes are decoded in
  // place: what an escape stands for is never longer than the escape, so the
  // unescaped contents never reach the part of the text still to be read.
  Status string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    char* const text = out_.source.data();
    std::size_t written = pos_;
    std::size_t run = pos_;
    const auto keep_run = [&] {
      if (written != run) std::memmove(text + written, text + run, pos_ - run);
      written += pos_ - run;
    };
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"' || c == '\\') {
        keep_run();
        ++pos_;
        if (c == '"') break;
        escaped_.clear();
        TRY(escape(escaped_));
        std::memcpy(text + written, escaped_.data(), escaped_.size());
        written += escaped_.size();
        run = pos_;
      } else if (c < 0x20) {
        return fail("control character while parsing a string");
      } else {
        ++pos_;
      }
    }
    const std::size_t contents = written - (start + 1);
    if (!utf8::valid(s_.substr(start + 1, contents))) return fail("invalid unicode in string");
    add(start, contents, offset(pos_ - start));
    return {};
  }

  // A container's node comes before its children; its extent and count are
  // filled in once they are read.
  void close(std::uint32_t container, std::uint32_t count) {
    Node& node = out_.nodes[container];
    node.span = out_.nodes.size();
    node.aux = count;
  }

  Status array(std::size_t depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    const std::uint32_t self = add(pos_);
    std::uint32_t count = 0;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      close(self, count);
      return {};
    }
    for (;;) {
      skip_space();
      TRY(value(depth));
      ++count;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        close(self, count);
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  Status object(std::size_t depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    const std::uint32_t self = add(pos_);
    std::uint32_t count = 0;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      close(self, count);
      return {};
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      TRY(string());
      skip_space();
      if (at_end() || peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_space();
      TRY(value(depth));
      ++count;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        close(self, count);
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  Storage& out_;
  std::string_view s_;
  // What one escape stands for: at most four bytes, so never on the heap.
  std::string escaped_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

bool is_integer_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// ---- values -------------------------------------------------------------------

Kind Value::kind() const { return store_ ? store_->kind(index_) : Kind::null; }

bool Value::boolean() const { return store_ && store_->source[store_->nodes[index_].start] == 't'; }

std::string_view Value::text() const {
  switch (kind()) {
    case Kind::number: {
      const Node& node = store_->nodes[index_];
      return std::string_view(store_->source).substr(node.start, node.span);
    }
    case Kind::string: {
      const Node& node = store_->nodes[index_];
      return std::string_view(store_->source).substr(node.start + 1, node.span);
    }
    default: return {};
  }
}

std::uint32_t Value::past_children() const {
  const Kind k = kind();
  return k == Kind::array || k == Kind::object ? store_->nodes[index_].span : first_child();
}

Items Value::items() const {
  if (kind() != Kind::array) return {};
  return Items(store_, first_child(), past_children(), store_->nodes[index_].aux);
}

Members Value::members() const {
  if (kind() != Kind::object) return {};
  return Members(store_, first_child(), past_children(), store_->nodes[index_].aux);
}

std::optional<Value> Value::find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// ---- documents ----------------------------------------------------------------

Document::Document() = default;

Document::Document(std::unique_ptr<Storage> store, std::uint32_t root)
    : Value(store.get(), root), owned_(std::move(store)) {}

Document::Document(Document&& other) noexcept : Value(other), owned_(std::move(other.owned_)) {
  static_cast<Value&>(other) = Value();
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    static_cast<Value&>(*this) = other;
    owned_ = std::move(other.owned_);
    static_cast<Value&>(other) = Value();
  }
  return *this;
}

Document::~Document() = default;

Result<Document> parse(std::string&& text) {
  if (text.size() > max_document_bytes) return util::failure(document_too_long_error);
  auto store = std::make_unique<Storage>();
  store->nodes = detail::NodeStore(detail::most_values(text.size()));
  store->source = std::move(text);
  TRY(Parser(*store).document());
  return Document(std::move(store), 0);
}

Result<Document> parse(std::string_view text) {
  // Checked before the copy, which could not be made of a text that long.
  if (text.size() > max_document_bytes) return util::failure(document_too_long_error);
  return parse(std::string(text));
}

Value empty_object() {
  static const Storage empty = [] {
    Storage store{.source = "{}", .nodes = detail::NodeStore(1), .positioned = false};
    store.nodes.push(Node{.start = 0, .span = 1, .aux = 0});
    return store;
  }();
  return Value(&empty, 0);
}

Document copy_of(const Value& v) {
  if (!v.store_) return Document();
  const Storage& from = *v.store_;
  auto store = std::make_unique<Storage>(
      Storage{.source = from.source, .nodes = from.nodes.copy(), .positioned = from.positioned});
  return Document(std::move(store), v.index_);
}

std::string position(const Value& v) {
  if (!v.store_ || !v.store_->positioned) return {};
  const auto [line, column] = v.store_->position_of(v.index_);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string excerpt(std::string_view text) { return utf8::sanitize(utf8::bounded(text, max_quoted_chars)); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (v.boolean() ? "true" : "false") + "`";
    case Kind::number:
      return (is_integer_lexeme(v.text()) ? "integer `" : "floating point `") + excerpt(v.text()) + "`";
    case Kind::string: return "string " + dump(Sorted(excerpt(v.text())));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + position(v);
}

Result<std::string> read_string(const Value& v) {
  if (v.kind() != Kind::string) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.text());
}

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean();
}

Result<double> read_double(const Value& v) {
  if (v.kind() != Kind::number) return std::unexpected(invalid_type(v, "f64"));
  const std::string_view lexeme = v.text();
  double out = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: JSON numbers like 1e400 read as infinity would
    // be accepted by nothing downstream, so refuse them here.
    return std::unexpected("number out of range" + position(v));
  }
  if (ec != std::errc() || end != lexeme.data() + lexeme.size()) {
    return std::unexpected(invalid_type(v, "f64"));
  }
  return out;
}

namespace detail {

namespace {
std::string invalid_integer(const Value& v, std::string_view expected) {
  return "invalid value: integer `" + excerpt(v.text()) + "`, expected " + std::string(expected) + position(v);
}
}  // namespace

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  const std::string_view lexeme = v.text();
  if (v.kind() != Kind::number || !is_integer_lexeme(lexeme)) return std::unexpected(invalid_type(v, name));
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  if (ec != std::errc() || end != lexeme.data() + lexeme.size() || out < min || out > max) {
    return std::unexpected(invalid_integer(v, name));
  }
  return out;
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  const std::string_view lexeme = v.text();
  if (v.kind() != Kind::number || !is_integer_lexeme(lexeme)) return std::unexpected(invalid_type(v, name));
  // "-0" is the integer zero in JSON; no leading zeros are allowed, so it is the
  // only negative lexeme an unsigned type can hold.
  if (lexeme == "-0") return 0;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  // from_chars takes no sign for unsigned types, so "-1" stops at once.
  if (ec != std::errc() || end != lexeme.data() + lexeme.size() || out > max) {
    return std::unexpected(invalid_integer(v, name));
  }
  return out;
}

std::string duplicate_field(std::string_view key, const Value& at) {
  return "duplicate field `" + excerpt(key) + "`" + position(at);
}

std::string missing_field(std::string_view key, const Value& at) {
  return "missing field `" + std::string(key) + "`" + position(at);
}

std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Value& at) {
  return "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + " elements" + position(at);
}

}  // namespace detail

Result<std::vector<std::uint8_t>> read_bytes(const Value& v) {
  if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    out.push_back(TRY(read_integer<std::uint8_t>(item)));
  }
  return out;
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    out.push_back(TRY(read_string(item)));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.kind() == Kind::null) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(read_string(v)));
}

std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string dump(const Sorted& value) { return value.dump(-1, ' ', false, Sorted::error_handler_t::replace); }
std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace util::json
