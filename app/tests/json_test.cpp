// The strict JSON parser, the scalar readers, the writers and the UTF-8 helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace json = util::json;
namespace utf8 = util::utf8;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

using Outcome = std::expected<std::string, std::string>;

// `expected` is the exact successful outcome, or "!" followed by a part of the error text.
void expect_outcome(const Outcome& got, std::string_view expected, std::string_view input) {
  // The input is part of the trace, since the tables that call this have no case names.
  SCOPED_TRACE("input: " + std::string(input));
  if (expected.starts_with('!')) {
    // ASSERT returns from this helper alone, so the calling loop still goes on to its next row.
    ASSERT_FALSE(got.has_value()) << "read as " << *got;
    EXPECT_THAT(got.error(), testing::HasSubstr(std::string(expected.substr(1))));
  } else {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, expected);
  }
}

// A parsed document written back compactly, which shows what the parser kept.
Outcome parse_and_write(std::string_view text) {
  // The document owns what its values refer to, so it must stay alive until the writing below is
  // done.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  std::string out;
  // A lambda cannot name itself, so it receives itself as an argument, and it needs the explicit
  // return type because it calls itself. Its recursion is bounded, as the parser refuses anything
  // nested deeper than json::max_depth.
  const auto write = [&](const auto& self, const json::Value& value) -> void {
    switch (value.kind()) {
      case json::Kind::null: out += "null"; break;
      case json::Kind::boolean: out += value.boolean() ? "true" : "false"; break;
      // Written as it was spelled, without conversion, so a 30-digit number or -0 would show any
      // rounding by the parser.
      case json::Kind::number: out += value.text(); break;
      case json::Kind::string: out += json::dump(json::Sorted(std::string(value.text()))); break;
      case json::Kind::array: {
        out += '[';
        bool first = true;
        for (const json::Value& item : value.items()) {
          // The exchange yields the old flag and clears it, which puts a comma before every item
          // but the first.
          if (!std::exchange(first, false)) out += ',';
          self(self, item);
        }
        out += ']';
        break;
      }
      case json::Kind::object: {
        out += '{';
        bool first = true;
        // Members are walked in document order with duplicates included. Building a json::Sorted
        // object instead would reorder them and merge equal keys, hiding what the parser kept.
        for (const json::Member& m : value.members()) {
          if (!std::exchange(first, false)) out += ',';
          out += json::dump(json::Sorted(std::string(m.key))) + ':';
          self(self, m.value);
        }
        out += '}';
        break;
      }
    }
  };
  write(write, *v);
  return out;
}

TEST(JsonParse, AcceptsExactlyOneWellFormedValue) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {" \t\r\n{ \"b\" : 1 , \"a\" : [ ] } \n", R"({"b":1,"a":[]})"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},  // duplicates are kept for the record reader to refuse
      {R"(["\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"])", "[\"\u00e9\U0001F600/\\\"\\\\\\b\\f\\n\\r\\t\"]"},
      {"\"\\u0000\"", R"("\u0000")"},
      {"-0", "-0"},
      {"1.5e-3", "1.5e-3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},  // the lexeme, unrounded
      {"\"\xE3\x80\x9C\x7F\"", "\"\xE3\x80\x9C\x7F\""},
      {"", "!EOF while parsing a value"},
      {"   ", "!EOF while parsing a value"},
      {"1 2", "!trailing characters at line 1 column 3"},
      {"{}x", "!trailing characters"},
      {"\"a\"\n\n  ]", "!trailing characters at line 3 column 3"},
      {"\f1", "!expected value"},              // JSON white space is only space, tab, CR and LF
      {"\xC2\xA0" "1", "!expected value"},     // so is no Unicode space
      {"1\xE3\x80\x80", "!trailing characters"},
      {"[1,]", "!expected value"},
      {"[1 2]", "!expected `,` or `]`"},
      {"[1", "!EOF while parsing a list"},
      {R"({"a":1,})", "!key must be a string"},
      {"{a:1}", "!key must be a string"},
      {R"({"a" 1})", "!expected `:`"},
      {R"({"a":1)", "!EOF while parsing an object"},
      {"tru", "!expected value"},
      {"nul", "!expected value"},
      {"True", "!expected value"},
      {"NaN", "!expected value"},
      {"+1", "!expected value"},
      {".5", "!expected value"},
      {"01", "!invalid number"},
      {"-", "!invalid number"},
      {"1.", "!invalid number"},
      {"1e", "!invalid number"},
      {"1e+", "!invalid number"},
      {"\"abc", "!EOF while parsing a string"},
      {"\"a\tb\"", "!control character while parsing a string"},
      {"\"\\x\"", "!invalid escape"},
      {"\"\\u12G4\"", "!invalid escape"},
      {"\"\\u12", "!EOF while parsing a string"},
      {"\"\\ud83d\"", "!unexpected end of hex escape"},
      {"\"\\ud83dx\"", "!unexpected end of hex escape"},
      {"\"\\ud83d\\u0041\"", "!lone leading surrogate"},
      {"\"\\ude00\"", "!lone leading surrogate"},
      {"\"\xFF\"", "!invalid unicode in string"},
      {"\"\xE3\x81\"", "!invalid unicode in string"},      // truncated sequence
      {"\"\xC0\xAF\"", "!invalid unicode in string"},      // overlong '/'
      {"\"\xED\xA0\x80\"", "!invalid unicode in string"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "!invalid unicode in string"},
      {"\"\xE3\x81\\u0041\"", "!invalid unicode in string"},  // an escape does not complete a raw sequence
      {"{\"\xFF\":1}", "!invalid unicode in string"},         // keys too
  };
  for (const Case& c : cases) expect_outcome(parse_and_write(c.input), c.expected, c.input);
}

TEST(JsonParse, CapsNestingDepthWithoutExhaustingTheStack) {
  const auto nested = [](std::string_view open, std::string_view close, std::size_t depth,
                          std::string_view inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The cap itself is still accepted; one level more is refused below.
  EXPECT_TRUE(json::parse(nested("[", "]", json::max_depth)).has_value());
  // The innermost {} is a level too, so max_depth - 1 wrappers reach the cap exactly.
  EXPECT_TRUE(json::parse(nested("{\"a\":", "}", json::max_depth - 1, "{}")).has_value());

  // The 100000 open brackets have no closing ones, yet the error must be the depth and not the end
  // of the text, so the limit has to apply on the way down. The last text opens two levels per
  // piece, 100000 in all.
  for (const std::string& deep : {nested("[", "]", json::max_depth + 1), std::string(100000, '['),
                                  nested("{\"a\":", "}", 100000), nested("[{\"a\":", "}]", 50000)}) {
    const auto v = json::parse(deep);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error(), testing::HasSubstr("recursion limit exceeded"));
  }
}

TEST(JsonParse, RecordsPositionsOfValues) {
  const auto v = json::parse("{\n  \"a\": [1,\n    true]}");
  ASSERT_TRUE(v.has_value());
  const auto a = v->find("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(json::position(*a), " at line 2 column 8");
  EXPECT_EQ(json::position(*std::next(a->items().begin())), " at line 3 column 5");
  // A value that came from no text has no position, and the empty string lets callers append the
  // result to an error without a check.
  EXPECT_EQ(json::position(json::Value{}), "");
}

TEST(JsonParse, PositionsCountOnlyTheTextsOwnLineFeeds) {
  // Escapes are unescaped in place; a line feed that an escape stands for is
  // not one of the text's lines.
  const auto v = json::parse("{\"a\":\"\\n\\n\\u000a\",\"\\n\":[\"\\n\"],\n \"b\":\n  300}");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->find("a")->text(), "\n\n\n");
  // Keys are looked up in their unescaped form.
  EXPECT_EQ(v->find("\n")->items().front().text(), "\n");
  EXPECT_EQ(json::position(*v->find("\n")), " at line 1 column 24");
  EXPECT_EQ(json::read_integer<std::uint8_t>(*v->find("b")).error(),
            "invalid value: integer `300`, expected u8 at line 3 column 3");
}

TEST(JsonDocument, ValuesStayValidWhileTheirDocumentMoves) {
  auto parsed = json::parse(R"({"a":[1,"x\ty"],"b":{}})");
  ASSERT_TRUE(parsed.has_value());
  // Taken before the moves and used after them, so it must refer to storage that stays in place
  // when the document object moves.
  const auto a = parsed->find("a");
  ASSERT_TRUE(a.has_value());
  json::Document moved = std::move(*parsed);
  std::vector<json::Document> held;
  held.push_back(std::move(moved));
  // Reading the moved-from document is intended here: being null afterwards is part of what a
  // document guarantees.
  EXPECT_TRUE(parsed->is_null()) << "a document moved from holds nothing";
  ASSERT_EQ(a->items().size(), 2u);
  EXPECT_EQ((*std::next(a->items().begin())).text(), "x\ty");
  // The position has to be found after the moves as well, from the text as it was before \t was
  // unescaped.
  EXPECT_EQ(json::position(*a), " at line 1 column 6");
  EXPECT_EQ(held.front().members().size(), 2u);
}

TEST(JsonDocument, ACopyOfAValueOutlivesItsTextAndKeepsItsPosition) {
  std::optional<json::Document> copy;
  {
    // The document lives only in this block, so the checks after it would read freed storage if
    // the copy still referred to it.
    const auto v = json::parse("[0,\n  {\"k\":\"\\u00e9\"}]");
    ASSERT_TRUE(v.has_value());
    copy = json::copy_of(*std::next(v->items().begin()));
  }
  ASSERT_TRUE(copy->is_object());
  EXPECT_EQ(copy->find("k")->text(), "\u00e9");
  EXPECT_EQ(json::position(*copy), " at line 2 column 3");

  // The shared empty object was never parsed, so neither it nor its copy has a position.
  const json::Document empty = json::copy_of(json::empty_object());
  EXPECT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.members().empty());
  EXPECT_EQ(json::position(empty), "");
  EXPECT_EQ(json::position(json::empty_object()), "");
  EXPECT_TRUE(json::copy_of(json::Value{}).is_null());
}

TEST(JsonDocument, ContainersOfOtherKindsAreEmptyAndFrontOfNothingThrows) {
  const auto v = json::parse(R"(["s",[],{}])");
  ASSERT_TRUE(v.has_value());
  // A string is neither an array nor an object. Asking it for items, members or a key gives
  // nothing rather than an error, so callers need not check the kind first.
  const json::Value s = v->items().front();
  EXPECT_TRUE(s.items().empty());
  EXPECT_TRUE(s.members().empty());
  EXPECT_FALSE(s.find("s").has_value());
  EXPECT_TRUE(v->members().empty());
  // All three items, the string, the empty array and the empty object, hold nothing. Unlike
  // front() of an empty standard container, which is undefined, this one throws.
  for (const json::Value& item : v->items()) {
    EXPECT_THROW((void)item.items().front(), std::out_of_range);
    EXPECT_THROW((void)item.members().front(), std::out_of_range);
  }
}

// Each instance is a plain function with the same signature, so one table can hold readers of
// different integer types.
template <class T>
Outcome read_as(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto r = json::read_integer<T>(*v);
  if (!r) return std::unexpected(r.error());
  // The plus promotes u8 and u16 to int, so 255 is written as a number and not taken for a
  // character.
  return std::to_string(+*r);
}

TEST(JsonRead, IntegersAreRangeCheckedNeverWrappedOrTruncated) {
  struct Case {
    Outcome (*read)(std::string_view);
    std::string_view input, expected;
  };
  // Rows pair the last value that fits with the first that does not, such as 255 and 256. Wrapping
  // would turn 70000 into 4464 for a u16 without any error. The spelling decides what counts as an
  // integer: 1.0 and 1e2 are refused though their values are whole and fit, and -0 reads as 0 even
  // for unsigned types.
  const Case cases[] = {
      {read_as<std::uint8_t>, "0", "0"},
      {read_as<std::uint8_t>, "255", "255"},
      {read_as<std::uint8_t>, "-0", "0"},
      {read_as<std::uint8_t>, "256", "!invalid value: integer `256`, expected u8 at line 1 column 1"},
      {read_as<std::uint8_t>, "-1", "!invalid value: integer `-1`, expected u8"},
      {read_as<std::uint8_t>, "1.5", "!invalid type: floating point `1.5`, expected u8"},
      {read_as<std::uint8_t>, "1.0", "!invalid type: floating point `1.0`, expected u8"},
      {read_as<std::uint8_t>, "1e2", "!invalid type: floating point `1e2`, expected u8"},
      {read_as<std::uint8_t>, "\"1\"", "!invalid type: string \"1\", expected u8"},
      {read_as<std::uint8_t>, "true", "!invalid type: boolean `true`, expected u8"},
      {read_as<std::uint8_t>, "null", "!invalid type: null, expected u8"},
      {read_as<std::uint16_t>, "65535", "65535"},
      {read_as<std::uint16_t>, "70000", "!invalid value: integer `70000`, expected u16"},
      {read_as<std::uint16_t>, "65536", "!expected u16"},
      {read_as<std::uint32_t>, "4294967296", "!expected u32"},
      {read_as<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_as<std::uint64_t>, "18446744073709551616", "!invalid value: integer `18446744073709551616`, expected u64"},
      {read_as<std::uint64_t>, "-1", "!expected u64"},
      {read_as<std::int32_t>, "-2147483648", "-2147483648"},
      {read_as<std::int32_t>, "2147483648", "!expected i32"},
      {read_as<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_as<std::int64_t>, "9223372036854775808", "!expected i64"},
      {read_as<std::int64_t>, "-9223372036854775809", "!expected i64"},
      {read_as<std::int64_t>, "-0", "0"},
  };
  for (const Case& c : cases) expect_outcome(c.read(c.input), c.expected, c.input);
}

Outcome read_bytes_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto r = json::read_bytes(*v);
  if (!r) return std::unexpected(r.error());
  std::string out;
  // Numbers are joined with single spaces, so an empty array gives the empty string, which is a
  // success and not an error.
  for (std::uint8_t b : *r) out += (out.empty() ? "" : " ") + std::to_string(b);
  return out;
}

Outcome read_double_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto r = json::read_double(*v);
  if (!r) return std::unexpected(r.error());
  // Dumping the result shows that it really is a double: the input 1 comes back as 1.0.
  return json::dump(json::Sorted(*r));
}

TEST(JsonRead, ByteStringsAndOtherScalars) {
  struct Case {
    Outcome (*read)(std::string_view);
    std::string_view input, expected;
  };
  // An error points at the offending element, not at the array: in [0,256] the 256 starts at
  // column 4. 1e400 exceeds the largest double, about 1.8e308, and is refused instead of becoming
  // infinity.
  const Case cases[] = {
      {read_bytes_text, "[]", ""},
      {read_bytes_text, "[0, 1, 255]", "0 1 255"},
      {read_bytes_text, "[0,256]", "!invalid value: integer `256`, expected u8 at line 1 column 4"},
      {read_bytes_text, "[-1]", "!invalid value: integer `-1`, expected u8"},
      {read_bytes_text, "[1.5]", "!invalid type: floating point `1.5`"},
      {read_bytes_text, "[\"x\"]", "!invalid type: string \"x\", expected u8"},
      {read_bytes_text, "[[1]]", "!invalid type: sequence, expected u8"},
      {read_bytes_text, "\"AQI=\"", "!invalid type: string \"AQI=\", expected a sequence of bytes"},
      {read_bytes_text, "{}", "!invalid type: map, expected a sequence of bytes"},
      {read_bytes_text, "null", "!invalid type: null"},
      {read_double_text, "1", "1.0"},
      {read_double_text, "-2.5e3", "-2500.0"},
      {read_double_text, "0.1", "0.1"},
      {read_double_text, "1e400", "!number out of range"},
      {read_double_text, "\"1\"", "!invalid type: string \"1\", expected f64"},
  };
  for (const Case& c : cases) expect_outcome(c.read(c.input), c.expected, c.input);

  // One wrong element refuses the whole list, even though the one before it is a string.
  const auto strings = json::read_strings(*json::parse(R"(["a",1])"));
  ASSERT_FALSE(strings.has_value());
  EXPECT_THAT(strings.error(), testing::HasSubstr("invalid type: integer `1`, expected a string"));
  // Null and the empty string must stay distinct: null gives no value, "" gives a value that is
  // empty. Other types are still an error.
  EXPECT_EQ(json::read_optional_string(*json::parse("null")).value(), std::nullopt);
  EXPECT_EQ(json::read_optional_string(*json::parse("\"\"")).value(), "");
  EXPECT_FALSE(json::read_optional_string(*json::parse("false")).has_value());
}

Outcome read_string_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::read_string(*v);
}

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An error names a wrong-typed or out-of-range value by its first characters
// only: a peer's megabyte never reaches an error text whole.
TEST(JsonRead, ErrorsQuoteAShortExcerptOfTheValue) {
  const std::string mark(utf8::cut_mark);
  struct Case {
    const char* name;
    Outcome (*read)(std::string_view);
    std::string input;
    std::string error;
  };
  // An excerpt holds at most 64 characters, the mark included: 64 digits stay whole, 65 become 63
  // and the mark. A minus sign or "0." counts towards the 63, leaving 62 or 61 digits, while the
  // surrounding quotes do not. Characters are counted, not bytes, so 63 three-byte characters take
  // 189 bytes and none is split.
  const Case cases[] = {
      {"64 digits, whole", read_string_text, times("1", 64),
       "invalid type: integer `" + times("1", 64) + "`, expected a string at line 1 column 1"},
      {"65 digits, cut", read_string_text, times("1", 65),
       "invalid type: integer `" + times("1", 63) + mark + "`, expected a string at line 1 column 1"},
      {"14,000 digits", read_string_text, times("9", 14000),
       "invalid type: integer `" + times("9", 63) + mark + "`, expected a string at line 1 column 1"},
      {"a long fraction", read_string_text, "0." + times("5", 1000),
       "invalid type: floating point `0." + times("5", 61) + mark + "`, expected a string at line 1 column 1"},
      {"a megabyte string", read_double_text, "\"" + times("E", 1 << 20) + "\"",
       "invalid type: string \"" + times("E", 63) + mark + "\", expected f64 at line 1 column 1"},
      {"three-byte characters, cut between two", read_double_text, "\"" + times("\u3042", 100) + "\"",
       "invalid type: string \"" + times("あ", 63) + mark + "\", expected f64 at line 1 column 1"},
      {"an unsigned integer out of range", read_as<std::uint64_t>, times("9", 1000),
       "invalid value: integer `" + times("9", 63) + mark + "`, expected u64 at line 1 column 1"},
      {"a signed integer out of range", read_as<std::int64_t>, "-" + times("9", 1000),
       "invalid value: integer `-" + times("9", 62) + mark + "`, expected i64 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = c.read(c.input);
    ASSERT_FALSE(got.has_value());
    // Compares the whole text, because a search for a part would not notice a long tail left
    // behind the excerpt.
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(JsonWrite, ReplacesInvalidUtf8AndWritesNonFiniteAsNull) {
  // This type keeps the order of insertion, so "z" is written before "a".
  json::Ordered o = json::Ordered::object();
  // Split in two because b is a hex digit and would otherwise become part of the escape.
  o["z"] = "a\xFF" "b";
  o["a"] = "\xE6\x97\xA5\xE3\x81";  // a truncated second character
  // JSON has no spelling for NaN or infinity, and a missing number is also written as null, so a
  // reader cannot tell the three apart.
  o["n"] = json::number_or_null<json::Ordered>(std::numeric_limits<double>::quiet_NaN());
  o["i"] = json::number_or_null<json::Ordered>(-std::numeric_limits<double>::infinity());
  o["none"] = json::number_or_null<json::Ordered>(std::nullopt);
  o["f"] = json::number_or_null<json::Ordered>(0.25);
  o["b"] = json::bytes_value<json::Ordered>({0, 255});
  const std::string text = json::dump(o);
  EXPECT_EQ(text, "{\"z\":\"a\xEF\xBF\xBD" "b\",\"a\":\"\xE6\x97\xA5\xEF\xBF\xBD\",\"n\":null,\"i\":null,"
                  "\"none\":null,\"f\":0.25,\"b\":[0,255]}");
  // What the writer puts out must be accepted by the strict parser, even when the text going in
  // was not valid UTF-8.
  EXPECT_TRUE(json::parse(text).has_value());
  // The same content converted to the sorted type comes out in key order, while the values stay as
  // they were.
  EXPECT_EQ(json::dump(json::Sorted(o)),
            "{\"a\":\"\xE6\x97\xA5\xEF\xBF\xBD\",\"b\":[0,255],\"f\":0.25,\"i\":null,\"n\":null,\"none\":null,"
            "\"z\":\"a\xEF\xBF\xBD" "b\"}");

  json::Ordered pretty = json::Ordered::object();
  // The last byte is a control character, which has to be escaped in the output, while the
  // multi-byte character before it is written raw.
  pretty["name"] = "\xE3\x81\x93\x01";
  pretty["none"] = json::Ordered::array();
  // The braces make an array of one string, not a string.
  pretty["list"] = {"x"};
  EXPECT_EQ(json::dump_pretty(pretty),
            "{\n  \"name\": \"\xE3\x81\x93\\u0001\",\n  \"none\": [],\n  \"list\": [\n    \"x\"\n  ]\n}");
}

TEST(Utf8, CharacterClasses) {
  struct Case {
    char32_t c;
    bool white, control;
  };
  // The two classes overlap without either containing the other: tab and U+0085 are in both, the
  // space and U+00A0 are only white space, U+007F only a control. U+200A and U+200B sit on either
  // side of an edge, and U+180E and U+FEFF are not white space although they are invisible.
  const Case cases[] = {
      {U'\t', true, true},  {U'\r', true, true},    {0x0E, false, true},    {0x00, false, true},
      {0x1F, false, true},  {U' ', true, false},    {U'a', false, false},   {0x7F, false, true},
      {0x80, false, true},  {0x85, true, true},     {0x9F, false, true},    {0xA0, true, false},
      {0xAD, false, false}, {0x1680, true, false},  {0x180E, false, false}, {0x2000, true, false},
      {0x200A, true, false}, {0x200B, false, false}, {0x2028, true, false}, {0x2029, true, false},
      {0x202F, true, false}, {0x205F, true, false}, {0x3000, true, false},  {0xFEFF, false, false},
  };
  for (const Case& c : cases) {
    // The cast is needed because streams do not print a char32_t, and hex matches how the table
    // spells it.
    EXPECT_EQ(utf8::is_white_space(c.c), c.white) << std::hex << unsigned(c.c);
    EXPECT_EQ(utf8::is_control(c.c), c.control) << std::hex << unsigned(c.c);
  }
}

TEST(Utf8, ValidTrimBlankSanitize) {
  constexpr std::string_view fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view trimmed;
    bool blank;
    std::string sanitized;
  };
  // sanitize puts in one U+FFFD per invalid byte, so the cut sequence E3 81 gives two and ED A0 80
  // gives three. json::dump differs: it writes a single one for the same cut sequence. The NUL row
  // needs the sv and s suffixes, as a plain literal would end at that byte. NUL is not white
  // space, so that text is neither trimmed nor blank.
  const Case cases[] = {
      {"", true, "", true, ""},
      {" \t\r\n\v\f", true, "", true, " \t\r\n\v\f"},
      {"\xE3\x80\x80\xC2\xA0\xC2\x85\xE2\x80\xA8", true, "", true, "\xE3\x80\x80\xC2\xA0\xC2\x85\xE2\x80\xA8"},
      {"\xE3\x80\x80" "a b\xC2\xA0", true, "a b", false, "\xE3\x80\x80" "a b\xC2\xA0"},
      {"\xE2\x80\x8B" "x", true, "\xE2\x80\x8B" "x", false, "\xE2\x80\x8B" "x"},  // U+200B is not White_Space
      {"\0"sv, true, "\0"sv, false, "\0"s},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
      {" a\xFF ", false, " a\xFF ", false, " a"s + std::string(fffd) + " "},  // invalid text is left untrimmed
      {" \xFF", false, " \xFF", false, " "s + std::string(fffd)},
      {"\x80", false, "\x80", false, std::string(fffd)},
      {"\xE3\x81", false, "\xE3\x81", false, std::string(fffd) + std::string(fffd)},
      {"\xC0\xAF", false, "\xC0\xAF", false, std::string(fffd) + std::string(fffd)},
      {"\xED\xA0\x80", false, "\xED\xA0\x80", false, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xF4\x90\x80\x80" "a", false, "\xF4\x90\x80\x80" "a", false,
       std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd) + "a"},
      {"\xF8\x88\x80\x80\x80", false, "\xF8\x88\x80\x80\x80", false,
       std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd)},
  };
  for (const Case& c : cases) {
    // The printer escapes unprintable bytes, which keeps the trace readable for invalid text.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8::valid(c.text), c.valid);
    EXPECT_EQ(utf8::decode(c.text).has_value(), c.valid);
    EXPECT_EQ(utf8::trim(c.text), c.trimmed);
    EXPECT_EQ(utf8::is_blank(c.text), c.blank);
    EXPECT_EQ(utf8::sanitize(c.text), c.sanitized);
    // Sanitizing must give valid text for every row, including the ones where each byte is
    // invalid.
    EXPECT_TRUE(utf8::valid(utf8::sanitize(c.text)));
  }
  EXPECT_EQ(utf8::decode("a\xC3\xA9\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', 0xE9, 0x1F600}));
  std::string appended;
  // These are the edges where the encoded length changes: 0x7F takes one byte, 0x80 to 0x7FF two,
  // 0x800 to 0xFFFF three, and 0x10000 to 0x10FFFF four. Decoding them from one joined string also
  // shows that no sequence runs into the next.
  for (char32_t c : {char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF),
                     char32_t(0x10000), char32_t(0x10FFFF)}) {
    utf8::append(appended, c);
  }
  EXPECT_EQ(utf8::decode(appended),
            (std::vector<char32_t>{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}));
}

// A peer's text is cut after 999 characters (code points) when it holds more
// than 1000, and the cut mark makes 1000; the cut never splits a character.
TEST(Utf8, PeerTextsAreBoundedOnACharacterBoundary) {
  constexpr std::string_view mark = "\xE2\x80\xA6";  // …
  constexpr std::string_view kana = "\xE3\x81\x82";  // あ, 3 bytes
  constexpr std::string_view face = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  struct Case {
    std::string name;
    std::string text;
    std::string bounded;
  };
  // Exactly 1000 characters pass unchanged, even at 3000 bytes, and the 1001st triggers the cut. A
  // four-byte character in 1000th place of 1001 is dropped whole to make room for the mark; in
  // 999th place it stays. The last two rows turn on the count of stray bytes: 999 + 2 is 1001 and
  // is cut, 998 + 2 is 1000 and is kept.
  const Case cases[] = {
      {"empty", "", ""},
      {"short ASCII", "busy", "busy"},
      {"1000 ASCII", times("a", 1000), times("a", 1000)},
      {"1001 ASCII", times("a", 1001), times("a", 999) + std::string(mark)},
      {"a megabyte", times("a", 1 << 20), times("a", 999) + std::string(mark)},
      {"1000 three-byte", times(kana, 1000), times(kana, 1000)},
      {"1001 three-byte", times(kana, 1001), times(kana, 999) + std::string(mark)},
      {"1000 marks", times(mark, 1000), times(mark, 1000)},
      {"four-byte as the 1000th", times("a", 999) + std::string(face), times("a", 999) + std::string(face)},
      {"four-byte as the 1000th of 1001", times("a", 999) + std::string(face) + "b",
       times("a", 999) + std::string(mark)},
      {"four-byte as the 999th of 1001", times("a", 998) + std::string(face) + "bc",
       times("a", 998) + std::string(face) + std::string(mark)},
      // Bytes outside any valid sequence count one each and are kept as they are.
      {"1000 invalid bytes", times("\xFF", 1000), times("\xFF", 1000)},
      {"1001 invalid bytes", times("\xFF", 1001), times("\xFF", 999) + std::string(mark)},
      {"a sequence cut short at the end", times("a", 999) + "\xE3\x81", times("a", 999) + std::string(mark)},
      {"a sequence cut short within", times("a", 998) + "\xE3\x81", times("a", 998) + "\xE3\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::bounded_peer_text(c.text), c.bounded);
  }
  // Ties the constant to the table above: the limit includes the mark, so a long text comes out at
  // exactly that many characters.
  EXPECT_EQ(utf8::decode(utf8::bounded_peer_text(times(kana, 5000)))->size(), utf8::max_peer_text_chars);
}

}  // namespace
