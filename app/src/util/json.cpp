#include "util/json.hpp"

#include "util/utf8.hpp"

namespace util::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    skip_space();
    Value v;
    if (auto r = value(v, 0); !r) return std::unexpected(r.error());
    skip_space();
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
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

  void mark(Value& v) const {
    v.line = static_cast<std::uint32_t>(line_);
    v.column = static_cast<std::uint32_t>(pos_ - line_start_ + 1);
  }

  Status value(Value& v, std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    mark(v);
    switch (peek()) {
      case '{': return object(v, depth + 1);
      case '[': return array(v, depth + 1);
      case '"': v.kind = Kind::string; return string(v.text);
      case 't': return literal(v, "true", Kind::boolean, true);
      case 'f': return literal(v, "false", Kind::boolean, false);
      case 'n': return literal(v, "null", Kind::null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(v);
        return fail("expected value");
    }
  }

  Status literal(Value& v, std::string_view word, Kind kind, bool b) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    v.kind = kind;
    v.boolean = b;
    return {};
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Status number(Value& v) {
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
    v.kind = Kind::number;
    v.text.assign(s_.substr(start, pos_ - start));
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
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    char32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
      pos_ += 2;
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    utf8::append(out, cp);
    return {};
  }

  Status string(std::string& out) {
    ++pos_;  // opening quote
    std::size_t run = pos_;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"' || c == '\\') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        if (c == '"') break;
        if (auto r = escape(out); !r) return r;
        run = pos_;
      } else if (c < 0x20) {
        return fail("control character while parsing a string");
      } else {
        ++pos_;
      }
    }
    if (!utf8::valid(out)) return fail("invalid unicode in string");
    return {};
  }

  Status array(Value& v, std::size_t depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    v.kind = Kind::array;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_space();
      Value& item = v.items.emplace_back();
      if (auto r = value(item, depth); !r) return r;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  Status object(Value& v, std::size_t depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    v.kind = Kind::object;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      Member& m = v.members.emplace_back();
      if (auto r = string(m.key); !r) return r;
      skip_space();
      if (at_end() || peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_space();
      if (auto r = value(m.value, depth); !r) return r;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

bool is_integer_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string position(const Value& v) {
  if (v.line == 0) return {};
  return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::number:
      return (is_integer_lexeme(v.text) ? "integer `" : "floating point `") + v.text + "`";
    case Kind::string: return "string " + dump(Sorted(utf8::sanitize(v.text)));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + position(v);
}

Result<std::string> read_string(const Value& v) {
  if (v.kind != Kind::string) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<double> read_double(const Value& v) {
  if (v.kind != Kind::number) return std::unexpected(invalid_type(v, "f64"));
  double out = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: JSON numbers like 1e400 read as infinity would
    // be accepted by nothing downstream, so refuse them here.
    return std::unexpected("number out of range" + position(v));
  }
  if (ec != std::errc() || end != v.text.data() + v.text.size()) {
    return std::unexpected(invalid_type(v, "f64"));
  }
  return out;
}

namespace detail {

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.kind != Kind::number || !is_integer_lexeme(v.text)) return std::unexpected(invalid_type(v, name));
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || end != v.text.data() + v.text.size() || out < min || out > max) {
    return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(name) + position(v));
  }
  return out;
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.kind != Kind::number || !is_integer_lexeme(v.text)) return std::unexpected(invalid_type(v, name));
  // "-0" is the integer zero in JSON; no leading zeros are allowed, so it is the
  // only negative lexeme an unsigned type can hold.
  if (v.text == "-0") return 0;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  // from_chars takes no sign for unsigned types, so "-1" stops at once.
  if (ec != std::errc() || end != v.text.data() + v.text.size() || out > max) {
    return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(name) + position(v));
  }
  return out;
}

std::string duplicate_field(std::string_view key, const Value& at) {
  return "duplicate field `" + utf8::sanitize(key) + "`" + position(at);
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
  if (v.kind != Kind::array) return std::unexpected(invalid_type(v, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto b = read_integer<std::uint8_t>(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  if (v.kind != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.kind == Kind::null) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string dump(const Sorted& value) { return value.dump(-1, ' ', false, Sorted::error_handler_t::replace); }
std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace util::json
