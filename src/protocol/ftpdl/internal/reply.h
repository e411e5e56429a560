// The control channel of our FTP client: commands written as lines (refusing CR and LF inside
// one), replies read with their multi-line form, and the errors the client reports (an FTP reply
// with its code and text, a malformed reply line, a refused command), plus the mapping of those
// errors to task errors. One thread uses a ControlChannel at a time; the error functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/errors.h"

namespace dovrik::ftpdl {

// A reply of the server that the client did not expect: its code and its text (lines joined by
// "\n", without the code).
struct ReplyError final : core::ErrorDetail {
  ReplyError(int reply_code, std::string reply_text)
      : code(reply_code), text(std::move(reply_text)) {}
  int code;
  std::string text;
  std::string Message() const override { return std::to_string(code) + " " + text; }
};

// A reply line that is no FTP reply; line is what came.
struct MalformedReply final : core::ErrorDetail {
  explicit MalformedReply(std::string reply_line) : line(std::move(reply_line)) {}
  std::string line;
  std::string Message() const override { return "malformed FTP reply: " + line; }
};

// A login that failed with a text of the client's own (a reply to USER other than 230 or 331).
struct LoginFailure final : core::ErrorDetail {
  explicit LoginFailure(std::string what) : text(std::move(what)) {}
  std::string text;
  std::string Message() const override { return text; }
};

// "ftp: command contains CR or LF".
extern const core::Error ErrCommandChars;

struct Reply {
  int code = 0;
  std::string text;  // every line's text after the code, joined by "\n"
};

// Reads replies from and writes commands to one control connection. Buffered: bytes past one
// reply stay for the next.
class ControlChannel {
 public:
  explicit ControlChannel(core::Conn* conn) : conn_(conn) {}
  // Swaps the connection under the channel (after "AUTH TLS"); buffered bytes stay.
  void Reset(core::Conn* conn) { conn_ = conn; }
  // Whether bytes past the last reply are waiting.
  bool Pending() const { return !buf_.empty(); }
  core::Result<void> Send(std::string_view command);
  core::Result<Reply> Read();
  // Send, then Read; a reply whose code is none of want is a ReplyError.
  core::Result<Reply> Expect(std::string_view command, std::initializer_list<int> want);

 private:
  core::Result<std::string> ReadLine();

  core::Conn* conn_;
  std::string buf_;
};

// Characters below 32 and 127 as spaces, white space runs as one space, trimmed; over 200 bytes
// cut to 200 bytes and "...".
std::string CleanMsg(std::string_view text);

// The code of a ReplyError in the chain, else a task error's code from 100 to 599, else 0.
int ReplyCode(const core::Error& err);

// The task error of FTP reply code with message: "<code> <cleaned message>", kind and
// retryability by the reply table; connection-limit answers are joined with xfer::ErrConnLimit.
core::Error ReplyCodeError(int code, std::string_view message, std::string_view op,
                           std::string_view host, core::Error cause);

// The task error of any failure of the client (a task error in the chain is kept).
core::Error ClassifiedError(const core::Error& err, std::string_view op, std::string_view host);

// The same for a failed login: the client's own texts count as 421 when they speak of a
// connection limit, else as 530.
core::Error LoginError(const core::Error& err, std::string_view host);

// Whether err is a number or time in a reply that did not parse.
bool IsParseErr(const core::Error& err);

// "ftp: malformed value in reply": wrapped by the parsers of SIZE and MDTM answers.
extern const core::Error ErrBadValue;

}  // namespace dovrik::ftpdl
