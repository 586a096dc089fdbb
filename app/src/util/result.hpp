#pragma once
// The one way a fallible operation reports: a value or the display text of
// what went wrong.
//
// TRY(expr) evaluates `expr` (a Result or a Status, usually a call's); on an
// error it returns
// that error from the enclosing function, which must itself return a Result
// or a Status; otherwise it yields the value (nothing for a Status), moved
// out of a temporary and copied out of a named result. It is a
// GNU statement expression, which g++ and clang both accept with the
// project's warnings, so that the happy path of a run of fallible steps
// reads straight:
//
//   auto fd = TRY(open_file(path));
//   TRY(write_header(fd));
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// The error of a fixed text, such as one of the named refusals.
inline std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace util

#define TRY(...)                                                                          \
  ({                                                                                      \
    auto&& util_try_result_ = (__VA_ARGS__);                                              \
    using util_try_type_ = decltype(util_try_result_);                                    \
    if (!util_try_result_) {                                                              \
      return std::unexpected(std::forward<util_try_type_>(util_try_result_).error());     \
    }                                                                                     \
    std::forward<util_try_type_>(util_try_result_).value();                               \
  })
