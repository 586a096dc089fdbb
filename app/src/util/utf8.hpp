#pragma once
// UTF-8 decoding and the Unicode character classes that input checks need.
// Trimming and blank tests use the Unicode White_Space set on decoded code
// points; std::isspace and ASCII trims would let U+3000 or U+00A0 through.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util::utf8 {

// Decodes the one code point at `pos` into `out`; returns its length in
// bytes, or 0 when the bytes there are not a valid UTF-8 sequence (the same
// rule as `decode`).
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out);

// The code points of `text`, or nothing when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::vector<char32_t>> decode(std::string_view text);

[[nodiscard]] bool valid(std::string_view text);

// Unicode White_Space: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028,
// 2029, 202F, 205F, 3000.
[[nodiscard]] bool is_white_space(char32_t c);

// C0 (U+0000-001F), DEL (U+007F) and C1 (U+0080-009F).
[[nodiscard]] bool is_control(char32_t c);

// The explicit bidirectional formatting characters: the embeddings and
// overrides U+202A-202E and the isolates U+2066-2069. Inside one name they
// reorder what follows them ("a\u202Efdp.html" shows as "almth.pdf"); the
// marks U+200E and U+200F are not among them, as they cannot reverse a run.
[[nodiscard]] bool is_bidi_control(char32_t c);

// `text` without leading and trailing White_Space. Invalid UTF-8 is kept as it is.
[[nodiscard]] std::string_view trim(std::string_view text);

// True when `text` is empty or holds only White_Space.
[[nodiscard]] bool is_blank(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD, so that whatever the
// system hands us (paths, error texts) can be written as JSON and read back.
[[nodiscard]] std::string sanitize(std::string_view text);

void append(std::string& out, char32_t c);

// What another device's text may take up where it is stored or shown (a
// refusal, a stream's failure reason): a peer that could send texts of any
// length would fill the store and every state snapshot with them.
inline constexpr std::size_t max_peer_text_chars = 1000;
inline constexpr std::string_view cut_mark = "…";

// `text` unchanged when it holds at most `max_chars` characters (code
// points); otherwise its first `max_chars` - 1 characters and cut_mark. The
// cut never splits a sequence; a byte that is not part of a valid sequence
// counts as one character and is kept as it is. `max_chars` is at least 1.
[[nodiscard]] std::string bounded(std::string_view text, std::size_t max_chars);

// `bounded` to max_peer_text_chars.
[[nodiscard]] std::string bounded_peer_text(std::string_view text);

}  // namespace util::utf8
