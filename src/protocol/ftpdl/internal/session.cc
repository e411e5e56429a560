/*
 * Runs one FTP login from dial to QUIT and turns it into file facts, directory listings and byte
 * streams. Connect builds the session, and the client it starts calls back into Dial for data
 * connections, which pick up the deadline, byte budget and TLS session left for them under mu_.
 * Commands set a deadline on the control socket and clear it afterwards, since it would otherwise
 * outlive the call. Abort closes both sockets from another thread and makes later dials fail.
 * FtpStream and XConn work on the same session, so a stream has to be closed before the next
 * command is sent.
 */
#include "protocol/ftpdl/internal/session.h"

#include <algorithm>

#include "core/classify.h"
#include "core/settings.h"

namespace dovrik::ftpdl {

using core::ErrorKind;

namespace {

// A connection shared between its user and the session, which may close it from another thread
// to abort a blocked call.
class SharedConn final : public core::Conn {
 public:
  explicit SharedConn(std::shared_ptr<core::Conn> conn) : conn_(std::move(conn)) {}
  core::Result<size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  core::Result<size_t> Write(std::span<const char> buf) override { return conn_->Write(buf); }
  void SetDeadline(std::optional<core::SteadyTime> d) override { conn_->SetDeadline(d); }
  void Close() override { conn_->Close(); }
  int Fd() const override { return conn_->Fd(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  std::shared_ptr<core::Conn> conn_;
};

// Never returns null: the defaults stand in both when env has no settings source and when the
// source yields nothing.
std::shared_ptr<const core::Settings> SettingsOf(const core::Env& env) {
  if (env.settings) {
    if (auto s = env.settings()) return s;
  }
  return std::make_shared<const core::Settings>(core::DefaultSettings(""));
}

// Zero and negative settings mean "not set": Seconds(0, 15) and Seconds(-3, 15) both give 15
// seconds.
core::Duration Seconds(int64_t n, int64_t fallback) {
  return std::chrono::seconds(n > 0 ? n : fallback);
}

// A connection with a budget of bytes to read, for listings.
class CapConn final : public core::Conn {
 public:
  CapConn(core::ConnPtr conn, int64_t left) : conn_(std::move(conn)), left_(left) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // The read after the last budgeted byte fails even if the peer has nothing more to send. With
    // 40 left and a buffer of 8192, the first read is cut to at most 40 bytes; once 40 have
    // arrived, the next one fails.
    if (left_ <= 0) return core::Fail(ErrListingTooLarge);
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = conn_->Read(buf);
    // Only bytes that really arrived are charged, so short reads and failed reads do not use up
    // the budget.
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }
  core::Result<size_t> Write(std::span<const char> buf) override { return conn_->Write(buf); }
  void SetDeadline(std::optional<core::SteadyTime> d) override { conn_->SetDeadline(d); }
  void Close() override { conn_->Close(); }
  int Fd() const override { return conn_->Fd(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  core::ConnPtr conn_;
  int64_t left_;
};

}  // namespace

const core::Error ErrListingTooLarge = core::Error::New("directory listing too large");

core::Result<std::unique_ptr<Session>> Session::Connect(const core::Context& ctx,
                                                        const core::Env& env, const Target& target,
                                                        const Auth& auth, const SessionTLS& tls) {
  if (auto err = ctx.Err()) return core::Fail(err);
  if (!env.http) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "connect", "ftp: no network factory"));
  }
  auto settings = SettingsOf(env);
  std::unique_ptr<Session> s(new Session(target));
  s->conn_to_ = Seconds(settings->network.connect_timeout_sec, 15);
  s->cmd_to_ = Seconds(settings->network.read_timeout_sec, 60);
  // QUIT and the end of a transfer get a shorter wait: a read timeout of 60 seconds gives 15 here,
  // one of 10 stays 10.
  s->abort_to_ = std::min<core::Duration>(s->cmd_to_, std::chrono::seconds(15));
  // Done before the slot is taken, so a bad TLS configuration fails without any network use.
  if (target.tls != TLSMode::kNone) {
    auto cfg = MakeTLSConfig(*settings, tls.base, tls.sessions, target.host, target.Addr());
    if (!cfg) return core::Fail(cfg.error());
    s->tls_ = std::move(*cfg);
  }
  if (target.dial) {
    s->dial_ = target.dial;
  } else {
    // The lambda keeps its own copy of the factory handle, because dial_ may be used after the
    // caller's env is gone.
    auto factory = env.http;
    s->dial_ = [factory](const core::Context& c, std::string_view network, std::string_view addr) {
      return factory->DialContext(c, network, addr);
    };
  }
  auto slot = env.http->Acquire(ctx, target.host);
  if (!slot) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(core::Error(core::ClassifyNetError(slot.error(), "connect", target.host)));
  }
  s->release_ = std::move(*slot);
  // The callbacks hold the bare pointer because s itself is moved out to the caller on success,
  // while the Session object stays where it is.
  Session* raw = s.get();
  // Declared after s and so destroyed before it: the watcher is dropped first on the failing
  // returns too.
  auto watch = ctx.OnDone([raw] { raw->Abort(); });
  // Cancellation is looked at after the cleanup because the watcher's Abort closes the socket,
  // which shows up as a network error; the context's error has to replace it. Aborting first also
  // keeps the destructor's Close from sending QUIT.
  auto fail = [&](core::Error err) -> core::Result<std::unique_ptr<Session>> {
    s->Abort();
    s->ReleaseSlot();
    if (auto c = ctx.Err()) return core::Fail(c);
    return core::Fail(std::move(err));
  };

  auto control = s->Dial(ctx, target.Addr(), false);
  if (!control) return fail(ClassifiedError(control.error(), "connect", target.host));
  // The client gets only a bare pointer to this connection. control_ is declared before client_ in
  // the class and is therefore destroyed after it.
  s->control_ = std::move(*control);
  ClientTLS client_tls;
  // Set for both TLS modes, but only the explicit one gets an upgrade function: an implicit
  // connection already comes out of Dial encrypted.
  client_tls.enabled = s->tls_.has_value();
  if (target.tls == TLSMode::kExplicit) {
    // Wraps the socket that is already open instead of dialing again. raw_ keeps pointing at the
    // socket underneath, so deadlines and Abort go on working after the upgrade.
    client_tls.upgrade = [raw]() -> core::Result<core::ConnPtr> {
      std::shared_ptr<core::Conn> plain;
      {
        std::lock_guard lock(raw->mu_);
        plain = raw->raw_;
      }
      if (!plain) return core::Fail(core::ErrNetClosed);
      // Bounded by the login window already on the socket.
      return raw->WrapTLS(nullptr, std::make_unique<SharedConn>(plain), false);
    };
  }
  auto client = Client::Start(
      s->control_.get(),
      [raw](const core::Context& c, std::string_view a) { return raw->Dial(c, a, true); },
      std::move(client_tls));
  if (!client) return fail(ClassifiedError(client.error(), "connect", target.host));
  s->client_ = std::move(*client);
  if (auto r = s->client_->Login(auth.user, auth.pass); !r) {
    return fail(LoginError(r.error(), target.host));
  }
  // Ends the login window that Dial put on the socket; from here on each command brings its own
  // limit.
  s->ClearDeadline();
  return s;
}

core::Result<core::ConnPtr> Session::Dial(const core::Context& parent, std::string_view addr,
                                          bool data) {
  auto [ctx, cancel] = core::WithTimeout(parent, conn_to_);
  // Releases the timeout's context on every return path, the early failures included.
  struct CancelOnReturn {
    core::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  std::string where = target_.Addr();
  if (data) {
    // Only the port of the passive reply is used: the data goes to the link's host.
    auto colon = addr.rfind(':');
    // A reply address ending in ":2121" gives port "2121"; an IPv6 host h then becomes "[h]:2121",
    // because its own colons would hide the port. An address without a colon is taken as the port
    // whole.
    std::string port(addr.substr(colon == std::string_view::npos ? 0 : colon + 1));
    where = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]:" + port
                                                        : target_.host + ":" + port;
  }
  auto conn = dial_(ctx, "tcp", where);
  if (!conn) return core::Fail(conn.error());
  std::shared_ptr<core::Conn> shared(std::move(*conn));
  int64_t limit = 0;
  {
    // The abort check and the registration share one lock. Either Abort finds the new connection
    // and closes it, or this code finds aborted_ set and closes it itself; with two separate locks
    // a connection could slip between them and block its user.
    std::lock_guard lock(mu_);
    if (aborted_) {
      shared->Close();
      return core::Fail(core::ErrNetClosed);
    }
    if (data) {
      data_raw_ = shared;
      if (data_deadline_) shared->SetDeadline(data_deadline_);
      // Copied under the lock for use after it. Zero means no budget, which is how file retrievals
      // run.
      limit = data_limit_;
    } else {
      raw_ = shared;
    }
  }
  const auto up = core::SteadyTime::clock::now();
  // One window covers the greeting, the TLS upgrade and the login together: with timeouts of 15
  // and 60 seconds it ends 75 seconds after the dial.
  if (!data) shared->SetDeadline(up + conn_to_ + cmd_to_);
  core::ConnPtr out = std::make_unique<SharedConn>(shared);
  // The cap goes below TLS, so on an encrypted listing it counts the bytes on the wire, handshake
  // included.
  if (limit > 0) out = std::make_unique<CapConn>(std::move(out), limit);
  // An explicit-mode control connection leaves here in plain form and is encrypted later through
  // the client's upgrade function. Data connections are wrapped in either TLS mode.
  if (!tls_ || (!data && target_.tls != TLSMode::kImplicit)) return out;
  auto secured = WrapTLS(data ? nullptr : &ctx, std::move(out), data);
  if (!secured) return core::Fail(secured.error());
  // The handshake under the dial's bound cleared the deadline: the login window goes on.
  if (!data) shared->SetDeadline(up + conn_to_ + cmd_to_);
  return secured;
}

core::Result<core::ConnPtr> Session::WrapTLS(const core::Context* handshake, core::ConnPtr conn,
                                             bool data) {
  TLSSessionPtr resume;
  TLSConn::SessionFunc on_session;
  if (data) {
    // A data connection resumes the control connection's session: servers refuse others.
    std::lock_guard lock(mu_);
    resume = control_session_;
  }
  // Control connections always come through here, as do data connections opened before the control
  // connection has produced a session.
  if (!resume) resume = tls_->sessions->Get(tls_->cache_key);
  if (!data) {
    // Captures this, so the control connection must not outlive the session. The cache is given
    // the TLS session first, because the move into control_session_ empties the local one.
    on_session = [this](TLSSessionPtr session) {
      tls_->sessions->Put(tls_->cache_key, session);
      std::lock_guard lock(mu_);
      control_session_ = std::move(session);
    };
  }
  auto tls = TLSConn::New(std::move(conn), *tls_, std::move(resume), std::move(on_session));
  if (!tls) return core::Fail(tls.error());
  // A data connection's handshake waits for its first read: the server starts it only after it
  // has answered the command.
  if (!data) {
    auto ok = (*tls)->Handshake(handshake ? *handshake : core::Context::Background());
    if (!ok) return core::Fail(ok.error());
  }
  return core::ConnPtr(std::move(*tls));
}

// Works on the socket below TLS and only on the control connection. Does nothing before the first
// dial.
void Session::SetDeadline(core::Duration d) {
  std::lock_guard lock(mu_);
  if (raw_) raw_->SetDeadline(core::SteadyTime::clock::now() + d);
}

void Session::ClearDeadline() {
  std::lock_guard lock(mu_);
  if (raw_) raw_->SetDeadline(std::nullopt);
}

// Stores a deadline for data connections yet to be dialed; one that is already open keeps what it
// has. Zero or less removes it.
void Session::SetDataDeadline(core::Duration d) {
  std::lock_guard lock(mu_);
  if (d <= core::Duration::zero()) {
    data_deadline_.reset();
  } else {
    data_deadline_ = core::SteadyTime::clock::now() + d;
  }
}

// May run repeatedly, and aborted_ is never cleared again. The local copies keep both connections
// alive while they are closed, even if the command thread drops data_raw_ meanwhile.
void Session::Abort() {
  std::shared_ptr<core::Conn> raw, data;
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    raw = raw_;
    data = data_raw_;
  }
  if (data) data->Close();
  if (raw) raw->Close();
}

bool Session::Aborted() {
  std::lock_guard lock(mu_);
  return aborted_;
}

// Whoever takes release_ out under the lock is the one to call it, so the slot is given back once
// at most. The call itself is made without mu_.
void Session::ReleaseSlot() {
  core::ReleaseFunc release;
  {
    std::lock_guard lock(mu_);
    release = std::move(release_);
    release_ = nullptr;
  }
  if (release) release();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  // QUIT waits for a server that may no longer answer, hence the deadline; after an abort the
  // socket is closed and there is nothing to say goodbye on.
  if (client_ && !Aborted()) {
    SetDeadline(abort_to_);
    client_->Quit();
  }
  Abort();
  // The slot goes back last, once the sockets are closed, so the next holder does not overlap with
  // this login.
  ReleaseSlot();
}

Session::~Session() { Close(); }

// The engine's stream over one retrieval.
class FtpStream final : public xfer::Stream {
 public:
  FtpStream(Session* s, std::unique_ptr<DataResponse> resp) : s_(s), resp_(std::move(resp)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) {
      // A failed end stays failed for later reads; otherwise a closed stream reads as ended, even
      // if it was closed early.
      if (close_err_) return core::Fail(close_err_);
      return core::Fail(core::ErrEOF);
    }
    auto n = resp_->Read(buf);
    if (n) return n;
    if (!core::Is(n.error(), core::ErrEOF))
      return core::Fail(ClassifiedError(n.error(), "read", s_->target_.host));
    // Must be set before Finish, which uses it to tell a refused complete transfer from one that
    // was cut on purpose.
    eof_ = true;
    // The end of the data counts only once the server has confirmed the transfer, so a broken-off
    // file is not taken for a whole one.
    if (auto r = Finish(); !r) return core::Fail(r.error());
    return core::Fail(core::ErrEOF);
  }
  core::Result<void> Close() override {
    auto finished = Finish();
    if (broken_) return finished;
    // A NOOP round trip proves that commands and replies are paired again before the session is
    // reused. It is skipped after a clean end, where the closing reply was already read in order.
    if (!eof_ || need_sync_) {
      s_->SetDeadline(s_->cmd_to_);
      auto r = s_->client_->Noop();
      s_->ClearDeadline();
      if (!r) return core::Fail(ClassifiedError(r.error(), "read", s_->target_.host));
    }
    return {};
  }

 private:
  // The close's failure, kept for a second call.
  core::Result<void> Finish() {
    if (closed_) return Closed();
    closed_ = true;
    s_->SetDeadline(s_->abort_to_);
    auto r = resp_->Close();
    {
      std::lock_guard lock(s_->mu_);
      // Lets go of the finished data socket, so a later Abort does not reach for it.
      s_->data_raw_.reset();
    }
    s_->ClearDeadline();
    if (r) return {};
    // A reply code shows that the control connection still works. Closing early may bring a 426,
    // say: with eof_ unset that is expected and not kept as an error, but Close then sends its
    // NOOP.
    if (ReplyCode(r.error())) {
      need_sync_ = true;
      if (eof_) close_err_ = ClassifiedError(r.error(), "read", s_->target_.host);
      return Closed();
    }
    // No reply at all: the control connection itself failed, and Close must not send anything
    // more.
    broken_ = true;
    close_err_ = ClassifiedError(r.error(), "read", s_->target_.host);
    return Closed();
  }
  core::Result<void> Closed() const {
    if (close_err_) return core::Fail(close_err_);
    return {};
  }

  // Not owned: the session has to outlive the stream.
  Session* s_;
  std::unique_ptr<DataResponse> resp_;
  bool eof_ = false, closed_ = false, need_sync_ = false, broken_ = false;
  core::Error close_err_;
};

// Asks SIZE first, then tries CWD to tell a directory from a missing file, then repeats both from
// the root for a relative path. The path that worked is returned, and the caller has to use that
// one.
core::Result<RemoteFile> Session::Stat(const core::Context& ctx) {
  if (target_.is_dir) return RemoteFile{.path = target_.path, .size = -1, .is_dir = true};
  auto watch = ctx.OnDone([this] { Abort(); });
  std::vector<std::string> candidates = {target_.path};
  core::Error last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string path = candidates[i];
    SetDeadline(cmd_to_);
    auto size = client_->Size(path);
    ClearDeadline();
    if (size) return FinishStat(ctx, path, *size);
    if (auto err = ctx.Err()) return core::Fail(err);
    last = size.error();
    int code = ReplyCode(last);
    if (code == 0) {
      // The server did answer, only not with a readable number: the file counts as present with an
      // unknown size.
      if (IsParseErr(last)) return FinishStat(ctx, path, -1);
      return core::Fail(ClassifiedError(last, "probe", target_.host));
    }
    // These replies concern the login, not the path, so no further attempt on this connection
    // would help.
    if (code == 421 || code == 530) return core::Fail(ClassifiedError(last, "probe", target_.host));
    bool dir = path.empty();
    if (!dir) {
      SetDeadline(cmd_to_);
      dir = static_cast<bool>(client_->Raw("CWD " + path, 250));
      ClearDeadline();
    }
    if (dir) {
      // Relative paths now resolve somewhere else, so XConn::Open refuses this session.
      dirty_ = true;
      return RemoteFile{.path = path, .size = -1, .is_dir = true};
    }
    if (Aborted()) return core::Fail(ClassifiedError(last, "probe", target_.host));
    // Only 550 and 450 speak against the file. A server that answers 502 because it lacks SIZE
    // still gets its file tried, with size -1.
    if (code != 550 && code != 450) return FinishStat(ctx, path, -1);
    // With "pub/a" and a login directory of "/home", the second candidate is "/pub/a". When the
    // login directory is "/" both names mean the same file and the retry is pointless. The test on
    // i limits the loop to two rounds.
    if (i == 0 && !path.starts_with("/")) {
      SetDeadline(cmd_to_);
      auto pwd = client_->Pwd();
      ClearDeadline();
      if (pwd && !pwd->empty() && *pwd != "/") candidates.push_back("/" + path);
    }
  }
  return core::Fail(ClassifiedError(last, "probe", target_.host));
}

core::Result<RemoteFile> Session::FinishStat(const core::Context& ctx, const std::string& path,
                                             int64_t size) {
  RemoteFile rf{.path = path, .size = size};
  if (client_->Has("MDTM")) {
    SetDeadline(cmd_to_);
    auto t = client_->ModTime(path);
    ClearDeadline();
    if (t) {
      rf.mtime = *t;
    } else {
      if (auto err = ctx.Err()) return core::Fail(err);
      // A refused or unreadable MDTM only leaves mtime at its default; a failure without any reply
      // means the connection is gone.
      if (!ReplyCode(t.error()) && !IsParseErr(t.error())) {
        return core::Fail(ClassifiedError(t.error(), "probe", target_.host));
      }
    }
  }
  auto rest = ProbeRest(ctx, path, size);
  if (!rest) return core::Fail(rest.error());
  rf.resumable = *rest;
  return rf;
}

// Tests restarts by reading, since a server may accept the command and still send from the start.
// For size 1000 it asks for 2 bytes at offset 999: an honest server has 1 left, one that ignores
// the offset delivers 2. For size 1 it asks for 1 byte at offset 1 and expects none.
core::Result<bool> Session::ProbeRest(const core::Context& ctx, const std::string& path,
                                      int64_t size) {
  if (size == 0) return true;
  if (size > 0) {
    int64_t o = size == 1 ? 1 : size - 1;
    int64_t w = size - o;
    auto r = ReadAt(ctx, path, o, w + 1);
    if (!r) return core::Fail(r.error());
    return r->accepted && static_cast<int64_t>(r->bytes.size()) <= w;
  }
  auto first = ReadAt(ctx, path, 0, 8192);
  if (!first) return core::Fail(first.error());
  // With an unknown size the probe needs 8192 bytes whose two halves differ; otherwise a restart
  // at 4096 could not be told from a fresh start, and the answer is no.
  if (first->bytes.size() < 8192) return false;
  if (first->bytes.compare(0, 4096, first->bytes, 4096, 4096) == 0) return false;
  auto second = ReadAt(ctx, path, 4096, 4096);
  if (!second) return core::Fail(second.error());
  if (!second->accepted || second->bytes.size() != 4096) return false;
  return second->bytes == first->bytes.substr(4096, 4096);
}

core::Result<Session::Read> Session::ReadAt(const core::Context& ctx, const std::string& path,
                                            int64_t offset, int64_t limit) {
  SetDataDeadline(cmd_to_);
  // Takes the data deadline off on every return, so that it does not reach the connections of
  // later transfers.
  struct Clear {
    Session* s;
    ~Clear() { s->SetDataDeadline(core::Duration::zero()); }
  } clear{this};
  SetDeadline(cmd_to_);
  auto resp = client_->Retr(ctx, path, offset);
  ClearDeadline();
  if (!resp) {
    if (auto err = ctx.Err()) return core::Fail(err);
    int code = ReplyCode(resp.error());
    // A 502 at offset 4096 means restarts are not supported. 550 and 530 are about the file or the
    // login, codes below 500 may be temporary, and at offset 0 no restart was asked for: all of
    // these are errors.
    if (offset <= 0 || code < 500 || code == 550 || code == 530) {
      return core::Fail(ClassifiedError(resp.error(), "probe", target_.host));
    }
    return Read{.accepted = false};
  }
  FtpStream stream(this, std::move(*resp));
  Read out;
  char buf[8192];
  while (static_cast<int64_t>(out.bytes.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.bytes.size())));
    auto n = stream.Read(std::span<char>(buf, want));
    if (!n) {
      if (core::Is(n.error(), core::ErrEOF)) break;
      (void)stream.Close();
      if (auto err = ctx.Err()) return core::Fail(err);
      return core::Fail(core::Error(core::AsTaskError(n.error())));
    }
    out.bytes.append(buf, *n);
  }
  // Often stops short of the file's end, so this close also brings the control connection back in
  // step for the next command.
  if (auto closed = stream.Close(); !closed) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(core::Error(core::AsTaskError(closed.error())));
  }
  return out;
}

Listing Session::ListOnce(const core::Context& ctx, const std::string& path,
                          int64_t byte_limit) {
  const core::Duration window = cmd_to_ * 5;
  {
    std::lock_guard lock(mu_);
    // Set before the command goes out, because Dial reads both values when the client opens the
    // data connection. A command timeout of 60 seconds gives 300 for the whole listing.
    data_deadline_ = core::SteadyTime::clock::now() + window;
    data_limit_ = byte_limit;
  }
  SetDeadline(window);
  Listing listing = client_->List(ctx, path);
  ClearDeadline();
  {
    std::lock_guard lock(mu_);
    data_deadline_.reset();
    // Without this reset the next file retrieval would be cut at the listing's budget.
    data_limit_ = 0;
    data_raw_.reset();
  }
  return listing;
}

core::Result<DirListing> Session::List(const core::Context& ctx, const std::string& path,
                                       int64_t byte_limit) {
  auto watch = ctx.OnDone([this] { Abort(); });
  auto listing = ListOnce(ctx, path, byte_limit);
  if (listing.err && !ctx.Err() && ReplyCode(listing.err) == 550 && !path.empty() &&
      !path.starts_with("/") && !Aborted()) {
    SetDeadline(cmd_to_);
    auto pwd = client_->Pwd();
    ClearDeadline();
    if (pwd && !pwd->empty() && *pwd != "/") listing = ListOnce(ctx, "/" + path, byte_limit);
  }
  DirListing out;
  out.entries = std::move(listing.entries);
  // Tested before the general error, because the entries parsed so far are still a usable result.
  if (core::Is(listing.err, ErrListingTooLarge)) {
    // The control channel is out of step after a cut listing.
    out.truncated = true;
    Abort();
    return out;
  }
  if (listing.err) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(ClassifiedError(listing.err, "probe", target_.host));
  }
  return out;
}

// Owns the session and hands out one stream after another on it. Streams keep a bare pointer to
// the session, so they must be gone before this object is.
class XConn final : public xfer::Conn {
 public:
  XConn(std::unique_ptr<Session> s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}
  void Abort() override { s_->Abort(); }
  core::Result<void> Close() override {
    s_->Close();
    return {};
  }
  core::Result<std::unique_ptr<xfer::Stream>> Open(const core::Context& ctx,
                                                   int64_t offset) override {
    if (s_->dirty_) {
      return core::Fail(core::NewError(ErrorKind::kInternal, "read", "ftp session not reusable"));
    }
    // Watches only while the retrieval is being started. Once the stream is returned, a blocked
    // read is ended through Abort.
    auto watch = ctx.OnDone([this] { s_->Abort(); });
    s_->SetDeadline(s_->cmd_to_);
    auto resp = s_->client_->Retr(ctx, path_, offset);
    s_->ClearDeadline();
    if (!resp) {
      if (auto err = ctx.Err()) return core::Fail(err);
      return core::Fail(ClassifiedError(resp.error(), "read", s_->target_.host));
    }
    return std::unique_ptr<xfer::Stream>(std::make_unique<FtpStream>(s_.get(), std::move(*resp)));
  }

 private:
  std::unique_ptr<Session> s_;
  std::string path_;
};

std::unique_ptr<xfer::Conn> Session::AsConn(std::unique_ptr<Session> session, std::string path) {
  return std::make_unique<XConn>(std::move(session), std::move(path));
}

}  // namespace dovrik::ftpdl
