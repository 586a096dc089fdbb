// The shared records: their strict readers, their two written shapes, and that
// whatever the program writes it reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/model.hpp"
#include "util/utf8.hpp"

namespace json = util::json;
using testing::HasSubstr;

namespace {

using Outcome = std::expected<std::string, std::string>;

// The fields are views, yet some rows are built from temporary strings, such as the identity text
// with an "x" appended. Those live only until the end of the statement that calls check_table, so
// a row must not be kept or read after that call returns.
struct Case {
  std::string_view input;
  // The compact text of the record read, or "!" followed by a part of the error text.
  std::string_view expected;
};

// `read` turns an input into an Outcome, which is then held against the row. A failing ASSERT
// leaves this function, so the rows after it don't run; a failing EXPECT lets the loop go on.
template <class Read>
void check_table(std::initializer_list<Case> cases, Read read) {
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which input failed.
    SCOPED_TRACE("input: " + std::string(c.input));
    const Outcome got = read(c.input);
    // The mark can't be confused with a record's text, since the records read here are written as
    // objects and start with a brace.
    if (c.expected.starts_with('!')) {
      // The message is evaluated only when the assertion fails, which is just when there is a
      // value to dereference.
      ASSERT_FALSE(got.has_value()) << "read as " << *got;
      // Only the part after the mark has to occur, so a row may quote the start or the tail of an
      // error and leave out the rest.
      EXPECT_THAT(got.error(), HasSubstr(std::string(c.expected.substr(1))));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// Reduces a read to one comparable string: the record is written again by its to_text overload, or
// the reader's error is passed on unchanged. A row therefore checks the reader and the writer
// together.
template <class R>
Outcome written(const model::Result<R>& r) {
  if (!r) return std::unexpected(r.error());
  return model::to_text(*r);
}

Outcome identity_outcome(std::string_view text) { return written(model::read_public_identity(text)); }
Outcome transfer_outcome(std::string_view text) { return written(model::read_transfer(text)); }
// The file reader takes a parsed value, not text, so parsing is a step of its own here. An error
// of either step ends up in the same Outcome, and the record is written through its ordered shape
// to keep the declared key order.
Outcome file_spec_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto f = model::read_file_spec(*v);
  if (!f) return std::unexpected(f.error());
  return json::dump(model::to_ordered(*f));
}

// Compact and in the order the writer uses, so it can stand both as an input and as the expected
// output.
constexpr std::string_view identity_text =
    R"({"deviceId":"d","displayName":"n","presence":"online","certificate":[1,2],"fingerprint":"f"})";

// Accepted are keys in any order, JSON whitespace around tokens, an absent presence (read as
// online), a presence given as a one-key map to null, and an array of exactly five elements.
// Unknown keys are skipped even when repeated, and names are case-sensitive: "Presence" is merely
// unknown, while "DeviceId" leaves `deviceId` missing.
TEST(ModelRead, PublicIdentity) {
  check_table(
      {
          {identity_text, identity_text},
          {R"({"fingerprint":"f","certificate":[1,2],"presence":"away","displayName":"n","deviceId":"d"})",
           R"({"deviceId":"d","displayName":"n","presence":"away","certificate":[1,2],"fingerprint":"f"})"},
          {" {\"deviceId\" : \"d\",\n\"displayName\":\"n\",\t\"certificate\":[],\"fingerprint\":\"f\"}\r\n ",
           R"({"deviceId":"d","displayName":"n","presence":"online","certificate":[],"fingerprint":"f"})"},
          {R"({"deviceId":"d","displayName":"n","presence":{"busy":null},"certificate":[1,2],"fingerprint":"f"})",
           R"({"deviceId":"d","displayName":"n","presence":"busy","certificate":[1,2],"fingerprint":"f"})"},
          {R"({"x":1,"deviceId":"d","x":{"y":[null,"z"]},"displayName":"n","x":"","certificate":[1,2],)"
           R"("fingerprint":"f","Presence":null})",
           identity_text},
          {R"(["d","n","busy",[1,2],"f"])",
           R"({"deviceId":"d","displayName":"n","presence":"busy","certificate":[1,2],"fingerprint":"f"})"},

          {R"({"deviceId":"d","displayName":"n","presence":null,"certificate":[1,2],"fingerprint":"f"})",
           "!invalid type: null, expected string or map"},
          {R"({"deviceId":"d","displayName":"n","presence":"Online","certificate":[1,2],"fingerprint":"f"})",
           "!unknown variant \"Online\", expected one of `online`, `away`, `busy`"},
          {R"({"deviceId":"d","displayName":"n","presence":{"Away":null},"certificate":[1,2],"fingerprint":"f"})",
           "!unknown variant \"Away\""},
          {R"({"deviceId":"d","displayName":"n","presence":{"away":null,"x":null},"certificate":[],"fingerprint":"f"})",
           "!invalid type: map, expected string or map"},
          {R"({"deviceId":"d","displayName":"n","presence":{"away":1},"certificate":[1,2],"fingerprint":"f"})",
           "!invalid type: map"},
          {R"({"deviceId":"d","displayName":"n","presence":{},"certificate":[1,2],"fingerprint":"f"})",
           "!invalid type: map"},
          {R"({"deviceId":"d","displayName":"n","presence":["away"],"certificate":[1,2],"fingerprint":"f"})",
           "!invalid type: sequence"},
          {R"({"deviceId":"d","displayName":"n","presence":"away","presence":"away","certificate":[],"fingerprint":"f"})",
           "!duplicate field `presence`"},
          {R"({"deviceId":"d","device\u0049d":"d","displayName":"n","certificate":[],"fingerprint":"f"})",
           "!duplicate field `deviceId`"},
          {R"({"DeviceId":"d","displayName":"n","certificate":[1,2],"fingerprint":"f"})",
           "!missing field `deviceId`"},
          {R"({"deviceId":"d","displayName":"n"})", "!missing field `certificate`"},
          {"{}", "!missing field `deviceId`"},
          {R"({"deviceId":"d","displayName":"n","certificate":[1,256],"fingerprint":"f"})",
           "!invalid value: integer `256`, expected u8"},
          {R"({"deviceId":"d","displayName":"n","certificate":[-1],"fingerprint":"f"})", "!expected u8"},
          {R"({"deviceId":"d","displayName":"n","certificate":[1.5],"fingerprint":"f"})", "!expected u8"},
          {R"({"deviceId":"d","displayName":"n","certificate":["x"],"fingerprint":"f"})", "!expected u8"},
          {R"({"deviceId":"d","displayName":"n","certificate":"AQI=","fingerprint":"f"})",
           "!invalid type: string \"AQI=\", expected a sequence of bytes"},
          {R"({"deviceId":"d","displayName":"n","certificate":[],"fingerprint":5})",
           "!invalid type: integer `5`, expected a string"},
          {R"({"deviceId":"d","displayName":"\ud800","certificate":[],"fingerprint":"f"})",
           "!unexpected end of hex escape"},
          {"{\"deviceId\":\"d\",\"displayName\":\"\xFF\",\"certificate\":[],\"fingerprint\":\"f\"}",
           "!invalid unicode in string"},
          {R"({"x":[1,],"deviceId":"d","displayName":"n","certificate":[],"fingerprint":"f"})",
           "!expected value"},
          {R"(["d","n","busy",[1,2]])", "!invalid length 4, expected struct PublicIdentity with 5 elements"},
          {R"(["d","n","busy",[1,2],"f",1])", "!invalid length 6"},
          {R"(["d","n",null,[1,2],"f"])", "!invalid type: null, expected string or map"},
          {"[]", "!invalid length 0"},
          {"null", "!invalid type: null, expected struct PublicIdentity"},
          {"\"x\"", "!invalid type: string \"x\", expected struct PublicIdentity"},
          {std::string(identity_text) + " \n\t\r", identity_text},
          {std::string(identity_text) + "x", "!trailing characters"},
          {std::string(identity_text) + "\f", "!trailing characters"},
          {std::string(identity_text) + std::string(identity_text), "!trailing characters"},
      },
      identity_outcome);
}

TEST(ModelRead, FileSpec) {
  // Already in written form, so the reordered, extended and array inputs below must all come out
  // as exactly this text.
  constexpr std::string_view file = R"({"fileId":"i","name":"a.txt","size":"3","sha256":"h"})";
  // The size travels as a string: "3" is read and the number 3 is refused, in the object and in
  // the array alike. The array must have exactly four elements; three and five both fail.
  check_table(
      {
          {file, file},
          {R"({"sha256":"h","size":"3","name":"a.txt","fileId":"i","extra":[]})", file},
          {R"(["i","a.txt","3","h"])", file},
          {R"(["i","a.txt","3"])", "!invalid length 3, expected struct FileSpec with 4 elements"},
          {R"(["i","a.txt","3","h","x"])", "!invalid length 5, expected struct FileSpec with 4 elements"},
          {R"({"fileId":"i","name":"a.txt","size":3,"sha256":"h"})",
           "!invalid type: integer `3`, expected a string"},
          {R"(["i","a.txt",3,"h"])", "!invalid type: integer `3`, expected a string"},
          {R"({"fileId":"i","name":"a.txt","size":"3"})", "!missing field `sha256`"},
          {R"({"fileId":"i","name":"a","name":"b","size":"3","sha256":"h"})", "!duplicate field `name`"},
          {"\"x\"", "!invalid type: string \"x\", expected struct FileSpec"},
      },
      file_spec_outcome);
}

// The error key is present with null because the writer keeps it when there is no error; an input
// that omits it must therefore come back as this text.
constexpr std::string_view transfer_text =
    R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"offered","bytes":"0","total":"0",)"
    R"("error":null,"saved":[]})";

// Of the nine keys only `error` may be left out; without `saved` or `peerId` the read fails. The
// array form has no such freedom: eight or ten elements are refused, even though error is optional
// in the object.
TEST(ModelRead, Transfer) {
  // Files may mix both shapes in one list: ["j","b","2","g"] comes back as an object with its four
  // keys. The status is free text and isn't checked against known words. A null error still counts
  // as given, so a second one is a duplicate.
  check_table(
      {
          {transfer_text, transfer_text},
          {R"({"saved":[],"total":"0","bytes":"0","status":"offered","files":[],"outgoing":true,"peerId":"p",)"
           R"("transferId":"t"})",
           transfer_text},
          {R"({"transferId":"t","peerId":"p","outgoing":false,"files":[{"fileId":"i","name":"a","size":"1",)"
           R"("sha256":"h"},["j","b","2","g"]],"status":"not a status word","bytes":"1","total":"3",)"
           R"("error":"boom","saved":["/x/a"]})",
           R"({"transferId":"t","peerId":"p","outgoing":false,"files":[{"fileId":"i","name":"a","size":"1",)"
           R"("sha256":"h"},{"fileId":"j","name":"b","size":"2","sha256":"g"}],"status":"not a status word",)"
           R"("bytes":"1","total":"3","error":"boom","saved":["/x/a"]})"},
          {R"(["t","p",true,[],"offered","0","0",null,[]])", transfer_text},
          {R"(["t","p",true,[],"offered","0","0",null])",
           "!invalid length 8, expected struct Transfer with 9 elements"},
          {R"(["t","p",true,[],"offered","0","0",null,[],null])", "!invalid length 10"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"offered","bytes":"0",)"
           R"("total":"0","error":null,"error":null,"saved":[]})",
           "!duplicate field `error`"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"offered","bytes":"0",)"
           R"("total":"0","error":1,"saved":[]})",
           "!invalid type: integer `1`, expected a string"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"offered","bytes":"0","total":"0"})",
           "!missing field `saved`"},
          {R"({"transferId":"t","outgoing":true,"files":[],"status":"offered","bytes":"0","total":"0"})",
           "!missing field `peerId`"},
          {R"({"transferId":"t","peerId":"p","outgoing":"true","files":[],"status":"s","bytes":"0","total":"0",)"
           R"("saved":[]})",
           "!invalid type: string \"true\", expected a boolean"},
          {R"({"transferId":"t","peerId":"p","outgoing":1,"files":[],"status":"s","bytes":"0","total":"0",)"
           R"("saved":[]})",
           "!invalid type: integer `1`, expected a boolean"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":{},"status":"s","bytes":"0","total":"0",)"
           R"("saved":[]})",
           "!invalid type: map, expected a sequence"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":["x"],"status":"s","bytes":"0","total":"0",)"
           R"("saved":[]})",
           "!invalid type: string \"x\", expected struct FileSpec"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"s","bytes":0,"total":"0",)"
           R"("saved":[]})",
           "!invalid type: integer `0`, expected a string"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"s","bytes":"0","total":"0",)"
           R"("saved":["a",null]})",
           "!invalid type: null, expected a string"},
          {R"({"transferId":"t","peerId":"p","outgoing":true,"files":[],"status":"s","bytes":"0","total":"0",)"
           R"("saved":null})",
           "!invalid type: null, expected a sequence"},
          {std::string(transfer_text) + "\n", transfer_text},
          {std::string(transfer_text) + ",", "!trailing characters"},
      },
      transfer_outcome);
}

TEST(ModelRead, DeepNestingInAnUnknownKeyIsAnErrorNotACrash) {
  // The inputs are never closed, so the depth limit has to be noticed before the end of the text
  // is. The second filler is one bracket more than max_depth, on top of the object already open;
  // the first is far beyond it.
  for (const std::string& filler : {std::string(100000, '['), std::string(json::max_depth + 1, '[')}) {
    const std::string text = R"({"x":)" + filler;
    // The nesting sits under a key neither record has, so the limit must hold while a value is
    // being skipped too.
    for (const Outcome& got : {identity_outcome(text), transfer_outcome(text)}) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), HasSubstr("recursion limit exceeded"));
    }
  }
}

// latencyMs is left unset, which the first expectations of the peer test rely on to see null.
model::Peer sample_peer() {
  model::Peer p;
  p.deviceId = "d";
  p.displayName = "n";
  p.presence = model::Presence::away;
  p.host = "10.0.0.2";
  p.port = 24250;
  p.trusted = true;
  // The largest 64-bit value can't be held exactly by a double, so a writer that went through one
  // would change its digits.
  p.lastSeen = std::numeric_limits<std::uint64_t>::max();
  p.unread = 3;
  return p;
}

// Two shapes are pinned: to_text keeps the declared key order, while the dump of to_value has its
// keys sorted by name. Both must carry the same nine keys.
TEST(ModelWrite, PeerShapesAndLatency) {
  model::Peer p = sample_peer();
  EXPECT_EQ(model::to_text(p),
            R"({"deviceId":"d","displayName":"n","presence":"away","host":"10.0.0.2","port":24250,"trusted":true,)"
            R"("latencyMs":null,"lastSeen":18446744073709551615,"unread":3})");
  EXPECT_EQ(json::dump(model::to_value(p)),
            R"({"deviceId":"d","displayName":"n","host":"10.0.0.2","lastSeen":18446744073709551615,)"
            R"("latencyMs":null,"port":24250,"presence":"away","trusted":true,"unread":3})");

  struct Latency {
    std::optional<double> value;
    std::string_view written;
  };
  // JSON has no form for NaN or the infinities, so they are written as null, just like an absent
  // latency. A whole number keeps its fraction: 12.0 is written "12.0", not "12".
  const Latency cases[] = {
      {std::nullopt, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12.0, "12.0"},
  };
  for (const Latency& c : cases) {
    p.latencyMs = c.value;
    // The comma marks the end of the number, so 1.5 written with further digits would not match.
    // It works in both shapes because latencyMs is the last key in neither: lastSeen follows it
    // here, port in the sorted one.
    EXPECT_THAT(model::to_text(p), HasSubstr("\"latencyMs\":" + std::string(c.written) + ","));
    EXPECT_THAT(json::dump(model::to_value(p)), HasSubstr("\"latencyMs\":" + std::string(c.written) + ","));
  }
}

// bytes, error and saved stay at their defaults, so the expected texts also pin those: "0", null
// and an empty list.
model::Transfer sample_transfer() {
  model::Transfer t;
  t.transferId = "t";
  t.peerId = "p";
  t.outgoing = true;
  // Positional order is fileId, name, size, sha256; all four are strings, so a swapped pair would
  // compile.
  t.files = {{"i", "a.txt", "3", "h"}};
  t.status = "offered";
  t.total = "3";
  return t;
}

TEST(ModelWrite, RecordShapesKeepEveryKey) {
  const model::FileSpec f{"i", "a.txt", "3", "h"};
  EXPECT_EQ(json::dump(model::to_ordered(f)), R"({"fileId":"i","name":"a.txt","size":"3","sha256":"h"})");
  // Sorting moves sha256 before size; the ordered shape above has them the other way round.
  EXPECT_EQ(json::dump(model::to_value(f)), R"({"fileId":"i","name":"a.txt","sha256":"h","size":"3"})");

  // 0 and 255 are the ends of a byte's range and must appear as numbers in an array, not as
  // characters or signed values.
  const model::PublicIdentity id{"d", "n", model::Presence::busy, {0, 255}, "f"};
  EXPECT_EQ(model::to_text(id),
            R"({"deviceId":"d","displayName":"n","presence":"busy","certificate":[0,255],"fingerprint":"f"})");
  EXPECT_EQ(json::dump(model::to_value(id)),
            R"({"certificate":[0,255],"deviceId":"d","displayName":"n","fingerprint":"f","presence":"busy"})");

  const model::Transfer t = sample_transfer();
  EXPECT_EQ(model::to_text(t),
            R"({"transferId":"t","peerId":"p","outgoing":true,"files":[{"fileId":"i","name":"a.txt","size":"3",)"
            R"("sha256":"h"}],"status":"offered","bytes":"0","total":"3","error":null,"saved":[]})");
  // Sorting reaches nested records too: the file inside the list has sha256 before size.
  EXPECT_EQ(json::dump(model::to_value(t)),
            R"({"bytes":"0","error":null,"files":[{"fileId":"i","name":"a.txt","sha256":"h","size":"3"}],)"
            R"("outgoing":true,"peerId":"p","saved":[],"status":"offered","total":"3","transferId":"t"})");

  EXPECT_EQ(model::to_text(std::vector<model::Message>{}), "[]");
  // The values cover what a writer might drop or distort: a negative seq, a zero timestamp and an
  // empty text all have to appear.
  EXPECT_EQ(model::to_text(std::vector<model::Message>{{"m", "p", true, "hi", 7, "pending", -1},
                                                        {"m2", "p", false, "", 0, "delivered", 2}}),
            R"([{"messageId":"m","peerId":"p","outgoing":true,"text":"hi","timestamp":7,"status":"pending",)"
            R"("seq":-1},{"messageId":"m2","peerId":"p","outgoing":false,"text":"","timestamp":0,)"
            R"("status":"delivered","seq":2}])");
  EXPECT_EQ(json::dump(model::to_value(model::Presence::online)), R"("online")");
}

// The explicit length 8 in the string below takes in the NUL at its end; without it the string
// would stop before that byte.
TEST(ModelRoundTrip, ValidTextsComeBackUnchanged) {
  // Quotes, backslashes, control characters, NUL, DEL, U+2028 and non-ASCII.
  const std::string tricky = std::string("a\"\\/\x01\n\x7F\0", 8) + "\xE2\x80\xA8\xE3\x81\x93\xF0\x9F\x98\x80";
  model::Transfer t = sample_transfer();
  t.files.push_back({tricky, tricky, tricky, tricky});
  t.error = tricky;
  // The empty string checks that an empty element stays in the list.
  t.saved = {tricky, ""};
  const auto back = model::read_transfer(model::to_text(t));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->files.at(1).name, tricky);
  EXPECT_EQ(back->error, tricky);
  // Comparing the second writing with the first also covers the fields not compared one by one
  // above.
  EXPECT_EQ(model::to_text(*back), model::to_text(t));

  const model::PublicIdentity id{tricky, tricky, model::Presence::away, {0, 1, 127, 128, 255}, tricky};
  // A failed read is unequal to the identity, so this one comparison checks both success and
  // content. The certificate bytes include 127 and 128, where a signed byte would turn negative.
  EXPECT_EQ(model::read_public_identity(model::to_text(id)), id);
}

// Strings may hold bytes that aren't UTF-8, such as file names. Writing puts U+FFFD in their place
// instead of failing, so one bad name can't stop a whole record from being written.
TEST(ModelRoundTrip, InvalidUtf8IsReplacedOnWriteAndReadsBack) {
  constexpr std::string_view fffd = "\xEF\xBF\xBD";
  model::Transfer t = sample_transfer();
  t.files[0].name = "b\xC0\xAF";                          // overlong form
  t.error = "\xE9\x80\x81\xE4\xBF\xA1\xE5\xA4\xB1\xE6";  // a system text cut inside a character
  t.saved = {"/home/u/a\xFF.txt"};
  t.status = "x\x80";

  std::string text;
  ASSERT_NO_THROW(text = model::to_text(t));
  // Checked on the whole text, so a bad byte left in any field would show.
  EXPECT_TRUE(util::utf8::valid(text));
  const auto back = model::read_transfer(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->saved, std::vector<std::string>{"/home/u/a" + std::string(fffd) + ".txt"});
  // The three complete characters stay, and the lone lead byte after them becomes one replacement.
  EXPECT_EQ(back->error, "\xE9\x80\x81\xE4\xBF\xA1\xE5\xA4\xB1" + std::string(fffd));
  // Neither byte of the overlong form can be part of a valid character, so each gets its own
  // replacement: two bytes, two marks.
  EXPECT_EQ(back->files.at(0).name, "b" + std::string(fffd) + std::string(fffd));
  EXPECT_EQ(back->status, "x" + std::string(fffd));
  // The replaced text is valid, so writing it again changes nothing: the loss happens once, at the
  // first write.
  EXPECT_EQ(model::to_text(*back), text);

  // The value shape, as placed in the page's snapshot, must parse as well.
  std::string value_text;
  ASSERT_NO_THROW(value_text = json::dump(model::to_value(t)));
  EXPECT_TRUE(json::parse(value_text).has_value());

  // Three kinds of bad input: a byte that can't start a character, a three-byte character cut
  // after two bytes, and an encoded surrogate.
  const model::PublicIdentity id{"d\xF8", "PC\xE3\x81", model::Presence::online, {1}, "\xED\xA0\x80"};
  const auto id_back = model::read_public_identity(model::to_text(id));
  ASSERT_TRUE(id_back.has_value()) << id_back.error();
  // The cut character's two bytes give one mark, unlike the overlong form above, which gives two.
  EXPECT_EQ(id_back->displayName, "PC" + std::string(fffd));
  // Here and for the fingerprint only validity is checked; the number of marks is left open.
  EXPECT_TRUE(util::utf8::valid(id_back->deviceId));
  EXPECT_TRUE(util::utf8::valid(id_back->fingerprint));

  // Peers and messages are only written in these tests, so their check is that the output parses
  // as JSON, in both shapes for the peer.
  model::Peer p = sample_peer();
  p.displayName = "\xFF";
  p.host = "\xC3";
  std::string peer_text;
  ASSERT_NO_THROW(peer_text = model::to_text(p));
  EXPECT_TRUE(json::parse(peer_text).has_value());
  EXPECT_TRUE(json::parse(json::dump(model::to_value(p))).has_value());
  EXPECT_TRUE(json::parse(model::to_text(std::vector<model::Message>{{"m", "p", true, "\xFE", 0, "s", 0}})));
}

}  // namespace
