// Writing API answers: JSON values, the error body, and the empty answers.
//
// Route handlers of the API server and of the feature modules answer through these, so every answer
// carries the same headers and every error the same body. Each call writes to the one writer it is
// given; nothing is shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "apiutil/error_body.h"
#include "apiutil/http.h"
#include "core/json.h"

namespace dovrik::apiutil {

namespace answer_internal {
// value null: no body.
void WriteJSONValue(ResponseWriter& w, int status, const core::Json* value);
// text: the value's JSON text.
void WriteJSONText(ResponseWriter& w, int status, std::string text);

template <class T>
inline constexpr bool kIsAbsentable = false;
template <class T>
inline constexpr bool kIsAbsentable<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsAbsentable<std::shared_ptr<T>> = true;
template <class T, class D>
inline constexpr bool kIsAbsentable<std::unique_ptr<T, D>> = true;
template <class T>
inline constexpr bool kIsAbsentable<T*> = true;
}  // namespace answer_internal

// Sets Content-Type "application/json; charset=utf-8" and Cache-Control "no-store", sends status
// and, unless the value is absent (std::nullopt, nullptr, an empty optional or pointer) or the
// status is 204, the value as JSON followed by a line feed. <, > and & stay unescaped. A failing
// write is ignored: the status is already sent.
template <class T>
void WriteJSON(ResponseWriter& w, int status, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    answer_internal::WriteJSONValue(w, status, nullptr);
  } else if constexpr (answer_internal::kIsAbsentable<V>) {
    if (!value) {
      answer_internal::WriteJSONValue(w, status, nullptr);
    } else {
      WriteJSON(w, status, *value);
    }
  } else if constexpr (std::is_same_v<V, core::Json>) {
    answer_internal::WriteJSONValue(w, status, &value);
  } else {
    std::string text;
    if (status != 204) core::AppendJsonText(text, value);
    answer_internal::WriteJSONText(w, status, std::move(text));
  }
}

// Writes ErrorResponse(err): its body with WriteJSON and its status. No error writes 200 with empty
// error and message.
void WriteError(ResponseWriter& w, const core::Error& err);

// Sends status 204 and nothing else; no header is set.
void NoContent(ResponseWriter& w);

// 405 with error "method_not_allowed" and message "method <method> not allowed".
void MethodNotAllowed(ResponseWriter& w, std::string_view method);

}  // namespace dovrik::apiutil
