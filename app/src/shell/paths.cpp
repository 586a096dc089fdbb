/*
 * Turns file paths into the JSON the page receives, with one UTF-8 test shared by both routes. A
 * chooser result becomes a value or an error, a drag stage becomes finished JSON text.
 */
#include "shell/paths.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace shell {

namespace {

bool is_utf8(const std::string& path) { return util::utf8::valid(path); }

std::string_view stage_word(DropStage stage) {
  switch (stage) {
    case DropStage::enter: return "enter";
    case DropStage::over: return "over";
    case DropStage::drop: return "drop";
    case DropStage::leave: return "leave";
  }
  // Reached only by a value outside the four enumerators.
  return "leave";
}

}  // namespace

model::Result<util::json::Sorted> dialog_result(const DialogOptions& options, const DialogPaths& paths) {
  if (!paths) return util::json::Sorted(nullptr);
  if (!std::ranges::all_of(*paths, is_utf8)) return util::failure(non_utf8_name_error);
  if (!options.multiple) {
    // An empty single choice reads as canceled, while an empty multiple choice gives an empty
    // list.
    if (paths->empty()) return util::json::Sorted(nullptr);
    return util::json::Sorted(paths->front());
  }
  util::json::Sorted list = util::json::Sorted::array();
  for (const std::string& path : *paths) list.push_back(path);
  return list;
}

std::string drop_payload(DropStage stage, const std::vector<std::string>& paths) {
  util::json::Sorted payload = util::json::Sorted::object();
  payload["type"] = stage_word(stage);
  if (stage == DropStage::enter || stage == DropStage::drop) {
    util::json::Sorted list = util::json::Sorted::array();
    for (const std::string& path : paths) {
      // If each dropped name fails the test, "paths" is still sent, as an empty list.
      if (is_utf8(path)) list.push_back(path);
    }
    payload["paths"] = std::move(list);
  }
  return util::json::dump(payload);
}

}  // namespace shell
