/*
 * Builds the nodes behind Error handles and the functions that layer one error on another. Wrap
 * and Annotate compose their text first and pass it to WithMessage, which makes a new node with
 * the cause as its child; Join does the same for several. A plain node's text is therefore fixed
 * when it is made, while a node with a detail record asks the record on each call.
 */
#include "core/error.h"

namespace dovrik::core {

struct Error::Node {
  std::string message;  // unused when detail is set: the record speaks for itself
  std::shared_ptr<const ErrorDetail> detail;
  std::vector<Error> causes;
};

Error ErrorDetail::Cause() const { return Error(); }

Error Error::New(std::string message) {
  return Error(FromNodeTag{}, std::make_shared<const Node>(Node{std::move(message), nullptr, {}}));
}

Error Error::DetailError(std::shared_ptr<const ErrorDetail> detail) {
  if (!detail) return Error();
  return Error(FromNodeTag{}, std::make_shared<const Node>(Node{{}, std::move(detail), {}}));
}

std::string Error::Message() const {
  if (!node_) return {};
  if (node_->detail) return node_->detail->Message();
  return node_->message;
}

std::vector<Error> Error::Causes() const { return node_ ? node_->causes : std::vector<Error>{}; }

const std::shared_ptr<const ErrorDetail>& Error::Detail() const {
  // The function returns a reference, so an empty error needs a null pointer that outlives the
  // call.
  static const std::shared_ptr<const ErrorDetail> kNone;
  return node_ ? node_->detail : kNone;
}

const void* Error::Identity() const {
  if (!node_) return nullptr;
  // Two handles made separately from one record have different nodes but must compare equal, so
  // the record's address comes first.
  if (node_->detail) return node_->detail.get();
  return node_.get();
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  // The text is composed before the cause is moved from on the next line.
  std::string message = fmt::format("{}: {}", context, cause.Message());
  return WithMessage(std::move(cause), std::move(message));
}

Error Annotate(Error cause, std::string_view detail) {
  if (!cause) return cause;
  std::string message = fmt::format("{}: {}", cause.Message(), detail);
  return WithMessage(std::move(cause), std::move(message));
}

// Unlike Wrap, an empty cause still yields a real error, just one without causes.
Error WithMessage(Error cause, std::string message) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(
      Error::FromNodeTag{}, std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, std::move(causes)}));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error(
      Error::FromNodeTag{}, std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, std::move(errors)}));
}

bool Is(const Error& err, const Error& target) {
  // Walk never visits an empty error, so a search for "no error" has to be answered here.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

}  // namespace dovrik::core
