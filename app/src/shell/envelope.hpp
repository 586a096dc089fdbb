#pragma once
// The one shape in which every call of the page is answered. The page's
// message promise always resolves; the envelope tells success from failure,
// so an error reaches the page as its bare text, with no prefix added by the
// web view.
//
//   {"ok": <the result's JSON>}      {"err": "<text>"}
//
// The native side serialises every envelope itself and hands the page this
// text, which the page parses; nothing the page or a peer sent is ever
// spliced into script text.
#include <string>
#include <string_view>

#include "lib/lib.hpp"
#include "util/json.hpp"

namespace shell {

std::string ok_json_envelope(std::string_view result_json);
std::string ok_envelope(const util::json::Sorted& result);
std::string err_envelope(std::string_view text);
// Takes the reply whole: a result's text becomes the envelope in its own
// buffer, so a large answer (the snapshot) is not copied again.
std::string envelope(lib::Reply reply);

// The same JSON text with every non-ASCII character written as a \u escape
// (two for a character beyond U+FFFF), so that it parses to the same value.
// The web view makes a pure ASCII text into a JavaScript string of one byte
// per character without decoding it, and copies half the bytes to the page
// that a string of two bytes per character takes. A text that is already
// ASCII is returned as it is, without a copy; a byte that is not part of a
// valid UTF-8 sequence is kept as it is.
std::string ascii_json(std::string text);

}  // namespace shell
