// The reply envelope: whatever a text holds (markup, script, quotes, line
// separators, bytes that are not UTF-8) reaches the page as one JSON string,
// and a command's JSON is wrapped unchanged.
#include "shell/envelope.hpp"

#include <gtest/gtest.h>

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

}  // namespace
