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

#include "lib.hpp"
#include "util/json.hpp"

namespace shell {

std::string ok_json_envelope(std::string_view result_json);
std::string ok_envelope(const util::json::Sorted& result);
std::string err_envelope(std::string_view text);
// Takes the reply whole: a result's text becomes the envelope in its own
// buffer, so a large answer (the snapshot) is not copied again.
std::string envelope(lib::Reply reply);

}  // namespace shell
