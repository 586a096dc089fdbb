/*
 * Holds one table of texts against a single fixed UUID and runs each row through two functions,
 * the matcher spells and the parser parse. A row has one expected verdict, and both functions must
 * give it, so the two cannot drift apart on a listed text without a failure. The rows share no
 * state and can be added or reordered freely.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The bytes stand in the order in which their digits are written: 0x0f, 0x8f, 0xad, 0x5b give the
// first group, 0f8fad5b, and 0x0e gives the last two digits. The true rows below spell this same
// value, so a change here must be made there too.
constexpr util::uuid::Value value = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                                     0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};

// Each of the four forms of one UUID in either case, and texts that come
// near one: the matcher takes exactly the texts that the parser reads as
// that UUID, so a listed id is found in whatever form it was stored.
TEST(UuidSpells, TakesTheFourFormsOfTheValueAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool spells;
  };
  // Several false rows keep the length of an accepted form, so length alone cannot settle them:
  // the moved hyphen still leaves 36 characters, the swapped braces 38, and the digit in place of
  // the prefix's last colon 45.
  const std::vector<Case> cases = {
      {"hyphenated", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"hyphenated, upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"hyphenated, mixed case", "0f8FAD5b-D9cb-469F-a165-70867728950E", true},
      {"bare digits", "0f8fad5bd9cb469fa16570867728950e", true},
      {"bare digits, upper case", "0F8FAD5BD9CB469FA16570867728950E", true},
      {"in braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"in braces, upper case", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", true},
      {"behind the urn prefix", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"behind the urn prefix, upper case", "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"behind the urn prefix, mixed case", "Urn:UuId:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      // Another UUID: its first or last digit differs.
      {"another value, first digit", "1f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"another value, last digit", "0f8fad5b-d9cb-469f-a165-70867728950f", false},
      {"another value, bare", "0f8fad5bd9cb469fa16570867728950f", false},
      {"another value, in braces", "{0f8fad5b-d9cb-469f-a165-70867728950f}", false},
      {"another value, behind the prefix", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950f", false},
      // The right digits in no accepted form.
      {"a hyphen moved", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"a hyphen replaced", "0f8fad5b_d9cb-469f-a165-70867728950e", false},
      {"hyphens in the bare form", "0f8fad5b-d9cb469fa16570867728950e", false},
      {"a digit short", "0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"a digit over", "0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"bare digits in braces", "{0f8fad5bd9cb469fa16570867728950e}", false},
      {"bare digits behind the prefix", "urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"one brace", "{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"the braces swapped", "}0f8fad5b-d9cb-469f-a165-70867728950e{", false},
      {"the prefix misspelled", "urn:uid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"the prefix with a digit for its colon", "urn:uuid00f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"the prefix and braces", "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"a letter past f", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"a letter past F in upper case", "0F8FAD5B-D9CB-469F-A165-70867728950G", false},
      {"a space for a digit", "0f8fad5b-d9cb-469f-a165-70867728950 ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::uuid::spells(c.text, value), c.spells) << c.text;
    // A false row asks only that the result differ from this value, not that the text be refused:
    // 1f8fad5b-... is well formed, but its first byte is 0x1f instead of 0x0f.
    EXPECT_EQ(util::uuid::parse(c.text) == value, c.spells) << c.text;
  }
}

}  // namespace
