/*
 * Speaks the client side of FTP over one control channel, ch_. Start reads the greeting and
 * switches to TLS if asked, and Login then signs in, collects the server's features and sets the
 * transfer modes. Retr and List open a passive data connection before they send their command.
 * Each transfer ends with a reply on the control channel that DataResponse::Close reads, so a
 * response has to be closed before the next command, or that command would get the wrong answer.
 * Refusals by the server travel as ReplyError, which separates them from a broken connection.
 */
#include "protocol/ftpdl/internal/client.h"

#include <charconv>
#include <sstream>

#include "core/classify.h"
#include "core/text.h"

namespace dovrik::ftpdl {

namespace {

core::Error BadValueError(std::string_view what) {
  return core::Annotate(ErrBadValue, std::string(what));
}

core::Error AsReplyError(const Reply& r) {
  return core::Error(std::make_shared<ReplyError>(r.code, r.text));
}

}  // namespace

// Takes the port from a 229 or 227 reply and fails on anything malformed. For 229, "(|||2121|)"
// gives the inner text "|||2121|": the first character is the delimiter, it has to appear at
// positions 0 to 2 and at the end, and the digits between make 2121.
core::Result<int> PassivePort(const Reply& reply) {
  const std::string& t = reply.text;
  if (reply.code == 229) {
    auto open = t.find('(');
    auto close = t.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close - open < 5) {
      return core::Fail(BadValueError(t));
    }
    std::string inner = t.substr(open + 1, close - open - 1);  // |||port|
    char d = inner[0];
    if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) {
      return core::Fail(BadValueError(t));
    }
    std::string digits = inner.substr(3, inner.size() - 4);
    int port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size() || port < 1 || port > 65535) {
      return core::Fail(BadValueError(t));
    }
    return port;
  }
  // 227 Entering Passive Mode (h1,h2,h3,h4,p1,p2): the numbers may come without parentheses.
  auto paren = t.find('(');
  // Without a parenthesis the search starts at the beginning of the text. The numbers must follow
  // each other with single commas and no blanks; whatever comes after the sixth is ignored.
  auto start = t.find_first_of("0123456789", paren == std::string::npos ? 0 : paren);
  std::vector<int> nums;
  size_t i = start;
  while (i != std::string::npos && i < t.size() && nums.size() < 6) {
    int v = 0;
    auto [p, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v);
    if (ec != std::errc() || v < 0 || v > 255) return core::Fail(BadValueError(t));
    nums.push_back(v);
    i = static_cast<size_t>(p - t.data());
    if (nums.size() < 6) {
      if (i >= t.size() || t[i] != ',') return core::Fail(BadValueError(t));
      ++i;
    }
  }
  if (nums.size() != 6) return core::Fail(BadValueError(t));
  // The last two numbers are the high and low byte: 8,75 gives 8 * 256 + 75 = 2123. Each is at
  // most 255, so the result can't exceed 65535 and only 0 has to be refused.
  int port = nums[4] * 256 + nums[5];
  if (port < 1) return core::Fail(BadValueError(t));
  return port;
}

core::Result<std::unique_ptr<Client>> Client::Start(core::Conn* control, DataDialFunc dial,
                                                    ClientTLS tls) {
  std::unique_ptr<Client> c(new Client(control, std::move(dial)));
  c->tls_ = std::move(tls);
  auto greeting = c->ch_.Read();
  if (!greeting) return core::Fail(greeting.error());
  if (greeting->code != 220) return core::Fail(AsReplyError(*greeting));
  if (c->tls_.upgrade) {
    if (auto r = c->ch_.Expect("AUTH TLS", {234}); !r) return core::Fail(r.error());
    // Plain bytes sent ahead of the handshake would pass for replies under TLS.
    if (c->ch_.Pending()) {
      return core::Fail(core::Error(std::make_shared<MalformedReply>("data before the TLS handshake")));
    }
    auto secured = c->tls_.upgrade();
    if (!secured) return core::Fail(secured.error());
    // The client keeps the secured connection because the channel is given only a plain pointer to
    // it.
    c->secured_ = std::move(*secured);
    c->ch_.Reset(c->secured_.get());
  }
  return c;
}

core::Result<void> Client::Login(std::string_view user, std::string_view pass) {
  if (auto r = ch_.Send("USER " + std::string(user)); !r) return r;
  auto reply = ch_.Read();
  if (!reply) return core::Fail(reply.error());
  // 331 asks for the password, while 230 means the user is already logged in and PASS is skipped.
  // Any other answer becomes a LoginFailure that holds the code and text.
  if (reply->code == 331) {
    auto done = ch_.Expect("PASS " + std::string(pass), {230});
    if (!done) return core::Fail(done.error());
  } else if (reply->code != 230) {
    return core::Fail(core::Error(
        std::make_shared<LoginFailure>(std::to_string(reply->code) + " " + reply->text)));
  }
  // Keeps the first word of each line in capitals, so " rest STREAM" is stored as "REST" and Has
  // can look it up. A server that refuses FEAT just has no known features; any other error ends
  // the login.
  if (auto feat = ch_.Expect("FEAT", {211}); feat) {
    std::istringstream lines(feat->text);
    std::string line;
    std::getline(lines, line);  // "Features:"
    while (std::getline(lines, line)) {
      std::string word(core::TrimSpace(line));
      if (auto sp = word.find(' '); sp != std::string::npos) word.resize(sp);
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!word.empty() && word != "END") features_.insert(word);
    }
  } else if (!core::As<ReplyError>(feat.error())) {
    return core::Fail(feat.error());
  }
  // Binary mode is required: in text mode a server may convert line ends, and sizes and restart
  // offsets would no longer match the bytes received.
  if (auto r = ch_.Expect("TYPE I", {200}); !r) return core::Fail(r.error());
  // The answer does not matter here: a server that refuses the option can still be used.
  if (Has("UTF8")) (void)ch_.Expect("OPTS UTF8 ON", {200, 202});
  if (tls_.enabled) {
    // The TLS extension of FTP wants PBSZ before PROT. PROT P then encrypts the data connections,
    // which would otherwise stay plain under a protected control channel.
    if (auto r = ch_.Expect("PBSZ 0", {200}); !r) return core::Fail(r.error());
    if (auto r = ch_.Expect("PROT P", {200}); !r) return core::Fail(r.error());
  }
  return {};
}

core::Result<int64_t> Client::Size(std::string_view path) {
  auto r = ch_.Expect("SIZE " + std::string(path), {213});
  if (!r) return core::Fail(r.error());
  std::string v(core::TrimSpace(r->text));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be one number: "500 bytes" is refused and not read as 500.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return core::Fail(BadValueError(v));
  return n;
}

core::Result<core::Time> Client::ModTime(std::string_view path) {
  auto r = ch_.Expect("MDTM " + std::string(path), {213});
  if (!r) return core::Fail(r.error());
  std::string v(core::TrimSpace(r->text));
  // YYYYMMDDhhmmss exactly: an answer with a fraction leaves the time unknown.
  if (v.size() != 14) return core::Fail(BadValueError(v));
  int f[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    auto [p, ec] = std::from_chars(v.data() + at, v.data() + at + widths[i], f[i]);
    if (ec != std::errc() || p != v.data() + at + widths[i]) return core::Fail(BadValueError(v));
    at += widths[i];
  }
  using namespace std::chrono;
  year_month_day ymd{year(f[0]), month(static_cast<unsigned>(f[1])), day(static_cast<unsigned>(f[2]))};
  // The calendar check refuses dates such as 20230229. A second of 60 is let through for leap
  // seconds and runs over into the next minute.
  if (!ymd.ok() || f[3] > 23 || f[4] > 59 || f[5] > 60) return core::Fail(BadValueError(v));
  auto t = sys_days(ymd) + hours(f[3]) + minutes(f[4]) + seconds(f[5]);
  return core::Time(duration_cast<core::Duration>(t.time_since_epoch()));
}

core::Result<void> Client::Raw(std::string_view command, int want) {
  auto r = ch_.Expect(command, {want});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::string> Client::Pwd() {
  auto r = ch_.Expect("PWD", {257});
  if (!r) return core::Fail(r.error());
  // The directory stands in quotes, and a quote within it is doubled: "/a""b" is read as /a"b. A
  // text without a closing quote is an error, not a shortened path.
  auto open = r->text.find('"');
  if (open == std::string::npos) return core::Fail(BadValueError(r->text));
  std::string dir;
  for (size_t i = open + 1; i < r->text.size(); ++i) {
    if (r->text[i] == '"') {
      if (i + 1 < r->text.size() && r->text[i + 1] == '"') {
        dir += '"';
        ++i;
        continue;
      }
      return dir;
    }
    dir += r->text[i];
  }
  return core::Fail(BadValueError(r->text));
}

core::Result<void> Client::Noop() { return Raw("NOOP", 200); }

void Client::Quit() { (void)ch_.Expect("QUIT", {221}); }

core::Result<core::ConnPtr> Client::OpenData(const core::Context& ctx) {
  core::Result<Reply> pasv = core::Fail(core::Error());
  // EPSV comes first. Once the server has refused it, the flag sends later transfers straight to
  // PASV. An error that is not a reply ends the call, since a broken channel would not answer PASV
  // either.
  if (!epsv_failed_) {
    pasv = ch_.Expect("EPSV", {229});
    if (!pasv) {
      if (!core::As<ReplyError>(pasv.error())) return core::Fail(pasv.error());
      epsv_failed_ = true;
    }
  }
  if (epsv_failed_) pasv = ch_.Expect("PASV", {227});
  if (!pasv) return core::Fail(pasv.error());
  auto port = PassivePort(*pasv);
  if (!port) return core::Fail(port.error());
  // The host part is the dialer's business: a passive reply's address is never trusted.
  return dial_(ctx, ":" + std::to_string(*port));
}

core::Result<std::unique_ptr<DataResponse>> Client::Retr(const core::Context& ctx,
                                                         std::string_view path, int64_t offset) {
  // PRET names the coming transfer and has to be sent before the passive command, for servers that
  // choose the data address by file.
  if (Has("PRET")) {
    if (auto r = ch_.Expect("PRET RETR " + std::string(path), {200}); !r) {
      return core::Fail(r.error());
    }
  }
  auto data = OpenData(ctx);
  if (!data) return core::Fail(data.error());
  // REST applies to the command that follows it, so nothing may come between it and RETR. Offset 0
  // skips it, which lets servers without restart support deliver whole files.
  if (offset > 0) {
    if (auto r = ch_.Expect("REST " + std::to_string(offset), {350}); !r) {
      (*data)->Close();
      return core::Fail(r.error());
    }
  }
  auto r = ch_.Expect("RETR " + std::string(path), {125, 150});
  if (!r) {
    (*data)->Close();
    return core::Fail(r.error());
  }
  return std::unique_ptr<DataResponse>(new DataResponse(this, std::move(*data)));
}

// Closes the data connection only. The final reply is read by Close alone.
DataResponse::~DataResponse() {
  if (data_) data_->Close();
}

core::Result<void> DataResponse::Close() {
  if (closed_) return {};
  // Set before anything can fail, so a second call returns success without waiting for a reply
  // that will not come again.
  closed_ = true;
  // The data connection is closed first: a server still sending then stops and gives its final
  // reply, which the next line waits for.
  data_->Close();
  auto r = client_->ch_.Read();
  if (!r) return core::Fail(r.error());
  if (r->code != 226 && r->code != 250) return core::Fail(AsReplyError(*r));
  return {};
}

}  // namespace dovrik::ftpdl

namespace dovrik::ftpdl {

// Returns entries and error together, so what was read before a failure is kept. MLSD is preferred
// when the server offers it, and an empty path sends the command without an argument.
Listing Client::List(const core::Context& ctx, std::string_view path) {
  Listing out;
  const bool mlsd = Has("MLSD");
  std::string command = mlsd ? "MLSD" : "LIST";
  if (!path.empty()) command += " " + std::string(path);
  if (Has("PRET")) {
    if (auto r = ch_.Expect("PRET " + command, {200}); !r) {
      out.err = r.error();
      return out;
    }
  }
  auto data = OpenData(ctx);
  if (!data) {
    out.err = data.error();
    return out;
  }
  if (auto r = ch_.Expect(command, {125, 150}); !r) {
    (*data)->Close();
    out.err = r.error();
    return out;
  }
  DataResponse resp(this, std::move(*data));
  const core::Time now = core::SystemClock().Now();
  std::string buf;
  char chunk[16384];
  // Parses the complete lines in buf and keeps the rest for the next chunk: after "a\r\nb" the
  // line "a" is taken and "b" waits. With all set, a last line without a newline is taken too.
  // Lines the parser does not recognise are dropped.
  auto take_lines = [&](bool all) {
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos && !(all && start < buf.size())) break;
      std::string_view line(buf.data() + start, (nl == std::string::npos ? buf.size() : nl) - start);
      start = nl == std::string::npos ? buf.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      auto e = mlsd ? ParseMLSDLine(line) : ParseListLine(line, now);
      if (e) out.entries.push_back(std::move(*e));
    }
    buf.erase(0, start);
  };
  for (;;) {
    auto n = resp.Read(chunk);
    if (!n) {
      if (!core::Is(n.error(), core::ErrEOF)) out.err = n.error();
      break;
    }
    buf.append(chunk, *n);
    take_lines(false);
  }
  // After a read error the remaining text may be a line cut short, and parsing it could give an
  // entry with a wrong name, so it is left out.
  if (!out.err) take_lines(true);
  // Closed after a read error as well, to take the final reply off the control channel. The
  // earlier error is kept, as it came first.
  auto closed = resp.Close();
  if (!out.err && !closed) out.err = closed.error();
  return out;
}

}  // namespace dovrik::ftpdl
