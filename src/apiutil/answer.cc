#include "apiutil/answer.h"

#include <fmt/format.h>

namespace dovrik::apiutil {

namespace answer_internal {

namespace {

void WriteJSONHeader(ResponseWriter& w, int status) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
}

}  // namespace

void WriteJSONValue(ResponseWriter& w, int status, const core::Json* value) {
  WriteJSONHeader(w, status);
  if (value == nullptr || status == 204) return;
  std::string text = core::DumpJson(*value);
  text += '\n';
  (void)w.Write(text);
}

void WriteJSONText(ResponseWriter& w, int status, std::string text) {
  WriteJSONHeader(w, status);
  if (status == 204) return;
  text += '\n';
  (void)w.Write(text);
}

}  // namespace answer_internal

void WriteError(ResponseWriter& w, const core::Error& err) {
  ErrorAnswer answer = ErrorResponse(err);
  WriteJSON(w, answer.status, answer.body);
}

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

void MethodNotAllowed(ResponseWriter& w, std::string_view method) {
  WriteJSON(w, 405, ErrorBody{"method_not_allowed", fmt::format("method {} not allowed", method)});
}

}  // namespace dovrik::apiutil
