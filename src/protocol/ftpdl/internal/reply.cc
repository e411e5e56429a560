/*
 * Carries commands and replies over the control connection and turns failures into task errors.
 * ControlChannel::Expect sends one line and then reads one reply, which Read assembles from
 * ReadLine; bytes left in buf_ serve the next reply, so commands and reads must stay in step.
 * Failures come back as details such as ReplyError or MalformedReply, and ClassifiedError or
 * LoginError later maps them, with ReplyCodeError holding the table of codes.
 */
#include "protocol/ftpdl/internal/reply.h"

#include <cctype>

#include "core/classify.h"
#include "core/text.h"
#include "protocol/xfer/retry.h"

namespace dovrik::ftpdl {

using core::ErrorKind;

const core::Error ErrCommandChars = core::Error::New("ftp: command contains CR or LF");
const core::Error ErrBadValue = core::Error::New("ftp: malformed value in reply");

namespace {

// A line longer than this is no FTP reply; stops a hostile server from growing the buffer.
constexpr size_t kMaxLine = 64 * 1024;

// Three digits and then sep: a blank marks a final line, "-" the start of a multi-line reply.
bool ReplyStart(std::string_view line, char sep) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == sep;
}

}  // namespace

core::Result<void> ControlChannel::Send(std::string_view command) {
  // Checked before anything is written: a line break inside a path would otherwise reach the
  // server as a second command.
  if (command.find_first_of("\r\n") != std::string_view::npos) return core::Fail(ErrCommandChars);
  std::string line(command);
  line += "\r\n";
  return conn_->WriteAll(line);
}

core::Result<std::string> ControlChannel::ReadLine() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Applies only while no line end is buffered; the error keeps the first 200 bytes, not the
    // whole buffer.
    if (buf_.size() > kMaxLine) return core::Fail(core::Error(std::make_shared<MalformedReply>(buf_.substr(0, 200))));
    char chunk[4096];
    auto n = conn_->Read(chunk);
    if (!n) return core::Fail(n.error());
    buf_.append(chunk, *n);
  }
}

core::Result<Reply> ControlChannel::Read() {
  auto first = ReadLine();
  if (!first) return core::Fail(first.error());
  bool multi = ReplyStart(*first, '-');
  // A bare "220" without text is valid too; the added blank lets it pass the four-character test.
  if (!multi && !(ReplyStart(*first, ' ') || (first->size() == 3 && ReplyStart(*first + " ", ' ')))) {
    return core::Fail(core::Error(std::make_shared<MalformedReply>(*first)));
  }
  Reply reply;
  // Cannot throw, since ReplyStart has checked that these are three digits.
  reply.code = std::stoi(first->substr(0, 3));
  reply.text = first->size() > 4 ? first->substr(4) : "";
  if (!multi) return reply;
  const std::string end = first->substr(0, 3) + " ";
  for (;;) {
    auto line = ReadLine();
    if (!line) return core::Fail(line.error());
    // Only the opening code followed by a blank, or alone on the line, ends the reply. After
    // "211-Features:" a line " SIZE" or "220 x" is still text and is kept whole.
    if (line->starts_with(end) || *line == first->substr(0, 3)) {
      reply.text += "\n" + (line->size() > 4 ? line->substr(4) : "");
      return reply;
    }
    reply.text += "\n" + *line;
  }
}

core::Result<Reply> ControlChannel::Expect(std::string_view command, std::initializer_list<int> want) {
  if (auto r = Send(command); !r) return core::Fail(r.error());
  auto reply = Read();
  if (!reply) return reply;
  // An unwanted reply has been read in full by now, so the channel is ready for the next command.
  for (int code : want) {
    if (reply->code == code) return reply;
  }
  return core::Fail(core::Error(std::make_shared<ReplyError>(reply->code, reply->text)));
}

std::string CleanMsg(std::string_view text) {
  std::string out;
  bool space = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool blank = c < 32 || c == 127 || c == ' ';
    if (blank) {
      // A blank is only remembered here and written before the next visible character, which drops
      // blanks at both ends: "  a\tb " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  if (out.size() > 200) {
    out.resize(200);
    out += "...";
  }
  return out;
}

int ReplyCode(const core::Error& err) {
  if (auto re = core::As<ReplyError>(err)) return re->code;
  if (auto te = core::As<core::TaskError>(err); te && te->code >= 100 && te->code <= 599) {
    return static_cast<int>(te->code);
  }
  return 0;
}

core::Error ReplyCodeError(int code, std::string_view message, std::string_view op,
                           std::string_view host, core::Error cause) {
  bool limit = xfer::LooksLikeConnLimit(message);
  ErrorKind kind;
  bool retryable;
  bool join = false;
  // The order of the branches matters: 421, 425, 426 and 430 have their own meaning and must be
  // tested before the general 400 to 499 range.
  if (code == 421) {
    kind = ErrorKind::kRateLimited;
    retryable = true;
    // While connecting, a 421 counts as a connection limit whatever its text says; later the text
    // has to say so.
    join = limit || op == "connect";
  } else if (code == 332 || code == 430 || code == 530 || code == 532) {
    // Servers also refuse surplus connections with login codes. "530 Sorry, TOO MANY users"
    // becomes a retryable rate limit, "530 Login incorrect." a final authentication error.
    kind = limit ? ErrorKind::kRateLimited : ErrorKind::kAuthRequired;
    retryable = limit;
    join = limit;
  } else if (code == 425 || code == 426) {
    kind = ErrorKind::kNetwork;
    retryable = true;
  } else if (code >= 400 && code <= 499) {
    kind = ErrorKind::kServerError;
    retryable = true;
  } else if (code == 550) {
    kind = ErrorKind::kNotFound;
    retryable = false;
  } else if (code == 553) {
    kind = ErrorKind::kInvalidInput;
    retryable = false;
  } else {
    kind = ErrorKind::kServerError;
    retryable = false;
  }
  // Joined rather than replaced, so that core::Is still finds the original cause beside
  // ErrConnLimit.
  if (join) cause = cause ? core::Join({cause, xfer::ErrConnLimit}) : xfer::ErrConnLimit;
  auto te = core::NewError(kind, std::string(op), std::to_string(code) + " " + CleanMsg(message),
                           std::move(cause));
  te->code = code;
  te->host = std::string(host);
  te->retryable = retryable;
  return core::Error(te);
}

core::Error ClassifiedError(const core::Error& err, std::string_view op, std::string_view host) {
  if (!err) return {};
  // First, so that an error classified earlier keeps its kind, op and host.
  if (auto te = core::As<core::TaskError>(err)) return core::Error(te);
  if (auto re = core::As<ReplyError>(err)) return ReplyCodeError(re->code, re->text, op, host, err);
  if (core::Is(err, ErrCommandChars)) {
    auto te = core::NewError(ErrorKind::kInvalidInput, std::string(op),
                             "invalid characters in FTP command", err);
    te->host = std::string(host);
    te->retryable = false;
    return core::Error(te);
  }
  if (auto bad = core::As<MalformedReply>(err)) {
    auto te = core::NewError(ErrorKind::kServerError, std::string(op),
                             "invalid FTP reply: " + CleanMsg(bad->line), err);
    te->host = std::string(host);
    te->retryable = false;
    return core::Error(te);
  }
  // What is left did not come from the FTP layer and is classified as a network error.
  return core::Error(core::ClassifyNetError(err, op, host));
}

core::Error LoginError(const core::Error& err, std::string_view host) {
  // Looked for before any task error, unlike in ClassifiedError, so a server reply is always
  // mapped with op "connect".
  if (auto re = core::As<ReplyError>(err))
    return ReplyCodeError(re->code, re->text, "connect", host, err);
  if (auto lf = core::As<LoginFailure>(err)) {
    // The text alone picks the code: "max clients reached" gives 421 and may be retried, "go away"
    // gives 530 and may not.
    int code = xfer::LooksLikeConnLimit(lf->text) ? 421 : 530;
    return ReplyCodeError(code, lf->text, "connect", host, err);
  }
  return ClassifiedError(err, "connect", host);
}

bool IsParseErr(const core::Error& err) { return core::Is(err, ErrBadValue); }

}  // namespace dovrik::ftpdl
