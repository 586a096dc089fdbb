// The reply envelope: whatever a text holds (markup, script, quotes, line
// separators, bytes that are not UTF-8) reaches the page as one JSON string,
// and a command's JSON is wrapped unchanged.
#include "shell/envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace {

using namespace std::string_literals;
using util::json::Value;

// The one member `key` of the envelope's object, as a string; a marker otherwise.
std::string only_string_member(const std::string& envelope, std::string_view key) {
  auto v = util::json::parse(envelope);
  if (!v) return "<not JSON: " + v.error() + ">";
  if (!v->is_object() || v->members().size() != 1 || v->members().front().key != key ||
      !v->members().front().value.is_string()) {
    return "<not a string envelope>";
  }
  return std::string(v->members().front().value.text());
}

struct Hostile {
  std::string text;
  // What the page must read back: the text itself, with U+FFFD for each invalid sequence.
  std::string data;
};

const Hostile hostile[] = {
    {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
    {R"(" + alert(1) + ")", R"(" + alert(1) + ")"},
    {R"('); alert(1); (')", R"('); alert(1); (')"},
    {R"(C:\path\"quoted\"\\)", R"(C:\path\"quoted\"\\)"},
    {"\\u0022 stays six characters", "\\u0022 stays six characters"},
    {"line\xE2\x80\xA8separator\xE2\x80\xA9paragraph", "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph"},
    {"tab\tnew\nline\r\x01\x1f", "tab\tnew\nline\r\x01\x1f"},
    {"nul\0inside"s, "nul\0inside"s},
    {"<!-- ${x} `y` -->", "<!-- ${x} `y` -->"},
    {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
    {"lead \xc3(", "lead \xEF\xBF\xBD("},
    {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"日本語のエラー「x」", "日本語のエラー「x」"},
};

TEST(ReplyEnvelope, ErrorTextArrivesAsData) {
  for (const Hostile& h : hostile) {
    EXPECT_EQ(only_string_member(shell::err_envelope(h.text), "err"), h.data) << h.text;
    EXPECT_EQ(only_string_member(shell::envelope(lib::Reply(std::unexpected(h.text))), "err"), h.data) << h.text;
  }
}

TEST(ReplyEnvelope, StringResultArrivesAsData) {
  for (const Hostile& h : hostile) {
    EXPECT_EQ(only_string_member(shell::ok_envelope(util::json::Sorted(h.text)), "ok"), h.data) << h.text;
  }
}

TEST(ReplyEnvelope, HoldsNoNulByte) {
  // A raw NUL is not valid JSON: the page could not parse the envelope.
  for (const Hostile& h : hostile) {
    EXPECT_EQ(shell::err_envelope(h.text).find('\0'), std::string::npos) << h.text;
    EXPECT_EQ(shell::ok_envelope(util::json::Sorted(h.text)).find('\0'), std::string::npos) << h.text;
  }
}

TEST(ReplyEnvelope, OkWrapsTheCommandsJsonUnchanged) {
  // Field order, number lexemes and escapes are the command's own.
  for (std::string_view result : {R"(null)", R"({"b":[1,2.50,"x"],"a":null})", R"("</script>\u2028")",
                                  R"([{"z":1,"y":{"x":true}}])", R"(-0)", R"(1e400)"}) {
    EXPECT_EQ(shell::envelope(lib::Reply(std::string(result))), R"({"ok":)" + std::string(result) + "}") << result;
    EXPECT_EQ(shell::ok_json_envelope(result), R"({"ok":)" + std::string(result) + "}") << result;
  }
  EXPECT_EQ(shell::ok_envelope(util::json::Sorted{{"width", 1080}, {"height", 760}}),
            R"({"ok":{"height":760,"width":1080}})");
  EXPECT_EQ(shell::err_envelope("x"), R"({"err":"x"})");
}

bool all_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(AsciiJson, EnvelopeReadsBackTheSameText) {
  // Every character past ASCII becomes an escape, and the page reads the same value.
  for (const Hostile& h : hostile) {
    for (const std::string& wrapped :
         {shell::err_envelope(h.text), shell::ok_envelope(util::json::Sorted(h.text))}) {
      const std::string ascii = shell::ascii_json(wrapped);
      EXPECT_TRUE(all_ascii(ascii)) << ascii;
      EXPECT_EQ(only_string_member(ascii, wrapped.starts_with(R"({"err")") ? "err" : "ok"), h.data) << h.text;
    }
  }
}

TEST(AsciiJson, EscapesEachCharacterOnce) {
  // One escape per character of the Basic Multilingual Plane, a surrogate pair beyond it.
  EXPECT_EQ(shell::ascii_json(R"({"a":"é端末😀","b":["ÿ￿"]})"),
            R"({"a":"\u00e9\u7aef\u672b\ud83d\ude00","b":["\u00ff\uffff"]})");
  EXPECT_EQ(shell::ascii_json("\"\xF4\x8F\xBF\xBF\xC2\x80\""), R"("\udbff\udfff\u0080")");
}

TEST(AsciiJson, AsciiTextStaysAsItIs) {
  for (std::string_view text : {R"(null)", R"({"b":[1,2.50,"x"],"a":null})", R"("</script>\u2028\\\"")", ""}) {
    EXPECT_EQ(shell::ascii_json(std::string(text)), text);
  }
}

TEST(AsciiJson, KeepsBytesThatAreNotUtf8) {
  // Overlong forms, surrogates, stray continuations and cut sequences are no character to escape.
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\x80", "\xE7\xAB", "\xF5\x80\x80\x80", "\xF0\x80\x80\x80"}) {
    const std::string text = "\"" + std::string(bad) + "\"";
    EXPECT_EQ(shell::ascii_json(text), text);
  }
  EXPECT_EQ(shell::ascii_json("\"\xFF\xC3\xA9\xE7\xAB\""), "\"\xFF\\u00e9\xE7\xAB\"");
}

}  // namespace
