#pragma once
// Paths from the system to the page. Linux file names are bytes; the page
// and the commands speak UTF-8 JSON, and a name that is not UTF-8 could not
// be handed back to a command unchanged. So a chooser result holding such a
// name is refused as a whole, and a drop leaves such a name out.
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "shell/platform.hpp"
#include "util/json.hpp"

namespace shell {

inline constexpr std::string_view non_utf8_name_error = "UTF-8以外のファイル名は扱えません";

// What the page's dialog call resolves with: null when canceled, one path for
// a single choice, a list of paths for a multiple choice.
model::Result<util::json::Sorted> dialog_result(const DialogOptions& options, const DialogPaths& paths);

enum class DropStage : std::uint8_t { enter, over, drop, leave };

// The payload of one "drag-drop" event: {"paths": [...], "type": "drop"};
// paths only with "enter" and "drop".
std::string drop_payload(DropStage stage, const std::vector<std::string>& paths);

}  // namespace shell
