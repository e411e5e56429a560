#include "protocol/sftpdl/client.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <fcntl.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/classify.h"
#include "core/file_path.h"
#include "core/settings.h"
#include "core/text.h"
#include "protocol/sftpdl/libssh_init.h"
#include "protocol/xfer/retry.h"
#include "protocol/sftpdl/internal/wire.h"

namespace dovrik::sftpdl {

using core::ErrorKind;

const core::Error ErrListingTooLarge = core::Error::New("directory listing too large");
const char kClientVersion[] = "SSH-2.0-Dovrik";

namespace {

// The library's own bound on a wait, a second past ours so that our deadline (which shuts the
// socket) normally ends it first. It still matters: after a disconnect the library may wait on a
// socket it already closed, which nothing of ours can wake.
long LibraryTimeout(core::Duration ours) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(ours).count()) + 1;
}

constexpr int kMaxKeyboardRounds = 3;

std::string_view StatusCodeName(int code) {
  switch (code) {
    case SSH_FX_OK: return "SSH_FX_OK";
    case SSH_FX_EOF: return "SSH_FX_EOF";
    case SSH_FX_NO_SUCH_FILE: return "SSH_FX_NO_SUCH_FILE";
    case SSH_FX_PERMISSION_DENIED: return "SSH_FX_PERMISSION_DENIED";
    case SSH_FX_FAILURE: return "SSH_FX_FAILURE";
    case SSH_FX_BAD_MESSAGE: return "SSH_FX_BAD_MESSAGE";
    case SSH_FX_NO_CONNECTION: return "SSH_FX_NO_CONNECTION";
    case SSH_FX_CONNECTION_LOST: return "SSH_FX_CONNECTION_LOST";
    case SSH_FX_OP_UNSUPPORTED: return "SSH_FX_OP_UNSUPPORTED";
    default: return "SSH_FX_UNKNOWN";
  }
}

// The library's error texts in the words the classification reads; the library's own text is
// kept after them.
std::string Translate(std::string_view text) {
  std::string lower = core::AsciiLower(text);
  if (lower.find("ssh_msg_disconnect") != std::string::npos) {
    auto colon = text.find(": ");
    return "ssh: disconnect, " +
           std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
  }
  if (lower.find("no match for method") != std::string::npos) {
    return "ssh: no common algorithm: " + std::string(text);
  }
  if (lower.find("subsystem") != std::string::npos && lower.find("fail") != std::string::npos) {
    return "ssh: subsystem request failed: " + std::string(text);
  }
  if (lower.find("channel opening failure") != std::string::npos) {
    // "Channel opening failure: channel N error (code) text"; code 1 is the refusal by policy.
    if (lower.find("(1)") != std::string::npos) {
      return "ssh: rejected: administratively prohibited: " + std::string(text);
    }
    return "ssh: rejected: " + std::string(text);
  }
  return "ssh: " + std::string(text);
}

std::shared_ptr<core::TaskError> Made(ErrorKind kind, std::string_view op, std::string_view host,
                                      std::string message, core::Error cause, bool retryable) {
  auto te = core::NewError(kind, std::string(op), std::move(message), std::move(cause));
  te->host = std::string(host);
  te->retryable = retryable;
  return te;
}

std::shared_ptr<const core::Settings> SettingsOf(const core::Env& env) {
  if (env.settings) {
    if (auto s = env.settings()) return s;
  }
  return std::make_shared<const core::Settings>(core::DefaultSettings(""));
}

}  // namespace

void EnsureLibssh() {
  static const int once = ssh_init();
  (void)once;
}

std::string SftpStatusError::Message() const {
  return fmt::format("sftp: {} ({})", core::Quote(text), StatusCodeName(code));
}

Timeouts TimeoutsOf(const core::Env& env) {
  auto s = SettingsOf(env);
  auto secs = [](int64_t n, int64_t fallback) { return std::chrono::seconds(n >= 1 ? n : fallback); };
  return {.connect = secs(s->network.connect_timeout_sec, 15),
          .command = secs(s->network.read_timeout_sec, 60)};
}

std::shared_ptr<const core::TaskError> Classify(const core::Error& err, std::string_view op,
                                                std::string_view host) {
  if (!err) return nullptr;
  if (auto te = core::As<core::TaskError>(err)) return te;
  if (auto hk = core::As<HostKeyError>(err)) {
    return Made(ErrorKind::kAuthRequired, op, host, hk->Message(), core::Error(hk), false);
  }
  if (auto st = core::As<SftpStatusError>(err)) {
    switch (st->code) {
      case SSH_FX_NO_SUCH_FILE:
        return Made(ErrorKind::kNotFound, op, host, "no such file or directory on the server", err,
                    false);
      case SSH_FX_PERMISSION_DENIED:
        return Made(ErrorKind::kForbidden, op, host, "permission denied by the server", err, false);
      case SSH_FX_NO_CONNECTION:
      case SSH_FX_CONNECTION_LOST:
        return Made(ErrorKind::kNetwork, op, host, err.Message(), err, true);
      case SSH_FX_OP_UNSUPPORTED:
        return Made(ErrorKind::kUnsupported, op, host, err.Message(), err, false);
      default:
        // A server's refusal does not change when asked again.
        return Made(ErrorKind::kServerError, op, host, err.Message(), err, false);
    }
  }
  const std::string msg = err.Message();
  const std::string lower = core::AsciiLower(msg);
  auto has = [&](std::string_view words) { return lower.find(words) != std::string::npos; };
  auto conn_limit = [&] {
    return Made(ErrorKind::kRateLimited, op, host, msg, core::Join({xfer::ErrConnLimit, err}),
                true);
  };
  if (has("unable to authenticate") || has("no supported methods remain")) {
    return Made(ErrorKind::kAuthRequired, op, host, "SSH authentication failed", err, false);
  }
  if (has("ssh: disconnect") && xfer::LooksLikeConnLimit(msg)) return conn_limit();
  if (has("subsystem request failed")) {
    return Made(ErrorKind::kUnsupported, op, host, "the server does not provide the SFTP subsystem",
                err, false);
  }
  if (has("no common algorithm")) return Made(ErrorKind::kUnsupported, op, host, msg, err, false);
  if (has("administratively prohibited") && xfer::LooksLikeConnLimit(msg)) return conn_limit();
  return core::ClassifyNetError(err, op, host);
}

void Client::Shared::Abort() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu);
    aborted = true;
    t = raw;
  }
  if (t) t->Abort();
}

std::shared_ptr<Transport> Client::Raw() {
  std::lock_guard lock(shared_->mu);
  return shared_->raw;
}

core::Result<std::unique_ptr<Client>> Client::Connect(const core::Context& ctx,
                                                      const core::Env& env, const Target& target,
                                                      const AuthInfo& auth, Verifier& verifier) {
  if (auto err = ctx.Err()) return core::Fail(err);
  if (!env.http) return core::Fail(ConnError(ErrorKind::kInternal, "sftp: no network factory"));
  EnsureLibssh();
  std::unique_ptr<Client> c(new Client(target, TimeoutsOf(env)));
  auto slot = env.http->Acquire(ctx, target.host);
  if (!slot) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(core::Error(core::ClassifyNetError(slot.error(), "connect", target.host)));
  }
  c->release_ = std::move(*slot);
  auto watch = ctx.OnDone([shared = c->shared_] { shared->Abort(); });
  auto fail = [&](core::Error err) -> core::Result<std::unique_ptr<Client>> {
    c->Abort();
    c->Close();
    if (auto cerr = ctx.Err()) return core::Fail(cerr);
    return core::Fail(std::move(err));
  };

  core::Result<core::ConnPtr> conn = [&] {
    auto [dctx, cancel] = core::WithTimeout(ctx, c->to_.connect);
    if (target.dial) return target.dial(dctx, "tcp", target.Addr());
    return env.http->DialContext(dctx, "tcp", target.Addr());
  }();
  if (!conn) return fail(core::Error(core::ClassifyNetError(conn.error(), "connect", target.host)));
  auto transport = Transport::Wrap(std::move(*conn));
  if (!transport) return fail(core::Error(core::ClassifyNetError(transport.error(), "connect", target.host)));
  bool aborted = false;
  {
    std::lock_guard lock(c->shared_->mu);
    aborted = c->shared_->aborted;
    if (!aborted) c->shared_->raw = std::move(*transport);
  }
  if (aborted) {
    (*transport)->Close();
    return fail(core::ErrCanceled);
  }
  c->Arm(c->to_.connect + c->to_.command);
  if (auto ok = c->Handshake(auth, verifier); !ok)
    return fail(c->ClassifiedError(ok.error(), "connect"));
  if (auto ok = c->Login(auth); !ok) return fail(c->ClassifiedError(ok.error(), "connect"));
  if (c->IsAborted()) return fail(core::ErrNetClosed);
  c->sftp_ = sftp_new(c->ssh_);
  if (!c->sftp_) return fail(c->ClassifiedError(c->SessionError(), "connect"));
  if (sftp_init(c->sftp_) != SSH_OK) return fail(c->ClassifiedError(c->SessionError(), "connect"));
  c->Disarm();
  long timeout = LibraryTimeout(c->to_.command);
  ssh_options_set(c->ssh_, SSH_OPTIONS_TIMEOUT, &timeout);
  return c;
}

namespace {

// The ciphers offered, best first. With AES in the processor, AES-GCM costs both ends a fraction
// of chacha20-poly1305 (the library's first choice) per byte; without it chacha20 stays first.
const char* CipherOrder() {
  static const bool aes_hw = [] {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_AES) && (getauxval(AT_HWCAP) & HWCAP_PMULL);
#else
    return false;
#endif
  }();
  return aes_hw ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                  "aes256-ctr,aes192-ctr,aes128-ctr"
                : "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
                  "aes256-ctr,aes192-ctr,aes128-ctr";
}

// A session over fd with our options: no configuration files, no known_hosts of the library (it
// would also reorder the host-key algorithms by them), no agent, so that the verifier and the
// credential decide alone. Null when the library cannot make one.
ssh_session NewSession(const std::string& host, const std::string& port, const std::string& user,
                       int fd, const std::vector<std::string>& host_key_types,
                       core::Duration bound, core::Error& err) {
  ssh_session s = ssh_new();
  if (!s) {
    err = core::Error::New("ssh: cannot make a session");
    return nullptr;
  }
  bool no = false;
  long timeout = LibraryTimeout(bound);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, port.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CipherOrder());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CipherOrder());
  if (!host_key_types.empty()) {
    std::string list;
    for (const auto& t : host_key_types) list += (list.empty() ? "" : ",") + t;
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK) {
      err = core::Errorf("ssh: no common algorithm: host keys [{}]", list);
    }
  }
  return s;
}

// The key the server presented in the finished key exchange.
core::Result<PublicKey> ServerKey(ssh_session s) {
  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s, &server) != SSH_OK || !server) {
    return core::Fail(core::Error::New("no host key received"));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(server, &b64);
  ssh_key_free(server);
  if (rc != SSH_OK || !b64) return core::Fail(core::Error::New("ssh: unreadable host key"));
  auto decoded = core::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!decoded) return core::Fail(core::Wrap(decoded.error(), "ssh: host key"));
  std::string bytes = std::move(*decoded);
  auto key = KeyFromBlob(std::move(bytes));
  if (!key) return core::Fail(core::Wrap(key.error(), "ssh: host key"));
  return key;
}

core::Error LibraryError(ssh_session s, bool timed_out, std::string_view addr) {
  if (timed_out) {
    auto ne = std::make_shared<core::NetError>();
    ne->op = "read";
    ne->addr = std::string(addr);
    ne->err = core::ErrIODeadline;
    ne->timeout = true;
    return core::Error(ne);
  }
  const char* text = s ? ssh_get_error(s) : nullptr;
  return core::Error::New(Translate(text && *text ? text : "connection closed"));
}

}  // namespace

core::Result<void> Client::Handshake(const AuthInfo& auth, Verifier& verifier) {
  core::Error err;
  ssh_ = NewSession(target_.host, target_.port, auth.user, Raw()->TakeLibraryFd(),
                    verifier.KnownKeyTypes(target_.Addr()), to_.connect + to_.command, err);
  if (err) return core::Fail(err);
  // The library may not notice a socket shut before it starts waiting on it.
  if (IsAbortedConst()) return core::Fail(core::ErrNetClosed);
  if (ssh_connect(ssh_) != SSH_OK) return core::Fail(SessionError());
  auto key = ServerKey(ssh_);
  if (!key) return core::Fail(key.error());
  if (auto r = verifier.Check(target_.Addr(), *key); !r) return core::Fail(r.error());
  return {};
}

core::Result<PublicKey> ScanHostKey(const core::Context& ctx, const core::Env& env,
                                    std::string_view addr, const std::vector<std::string>& algos) {
  if (!env.http) return core::Fail(ConnError(ErrorKind::kInternal, "sftp: no network factory"));
  EnsureLibssh();
  auto hp = SplitHostPort(addr);
  std::string host = hp ? hp->first : std::string(addr);
  std::string port = hp ? hp->second : "22";
  Timeouts to = TimeoutsOf(env);
  auto [sctx, cancel] = core::WithTimeout(ctx, to.connect + to.command);
  auto slot = env.http->Acquire(sctx, host);
  if (!slot) return core::Fail(slot.error());
  struct Release {
    core::ReleaseFunc fn;
    ~Release() { fn(); }
  } release{std::move(*slot)};
  auto conn = env.http->DialContext(sctx, "tcp", addr);
  if (!conn) return core::Fail(conn.error());
  auto transport = Transport::Wrap(std::move(*conn));
  if (!transport) return core::Fail(transport.error());
  std::shared_ptr<Transport> raw = std::move(*transport);
  auto watch = sctx.OnDone([raw] { raw->Abort(); });
  core::Error err;
  ssh_session s = NewSession(host, port, "dovrik-hostkey-scan", raw->TakeLibraryFd(), algos,
                             to.connect + to.command, err);
  core::Result<PublicKey> out = core::Fail(err);
  if (s && !err) {
    // The exchange ends once the key is known: nothing is authenticated.
    if (ssh_connect(s) == SSH_OK) {
      out = ServerKey(s);
    } else {
      out = core::Fail(LibraryError(s, sctx.Err() == core::ErrDeadlineExceeded && !ctx.Err(), addr));
    }
  }
  watch = core::Context::Registration();
  if (s) {
    raw->Abort();
    int fd = ssh_get_fd(s);
    ssh_free(s);
    raw->CloseLibraryFd(fd);
  }
  raw->Close();
  if (!out) {
    if (auto cerr = ctx.Err()) return core::Fail(cerr);
  }
  return out;
}

core::Result<void> Client::Login(const AuthInfo& auth) {
  std::vector<std::string> tried = {"none"};
  if (IsAbortedConst()) return core::Fail(core::ErrNetClosed);
  int rc = ssh_userauth_none(ssh_, nullptr);
  auto done = [&]() -> std::optional<core::Result<void>> {
    if (rc == SSH_AUTH_SUCCESS) return core::Result<void>();
    if (rc == SSH_AUTH_ERROR) return core::Result<void>(core::Fail(SessionError()));
    return std::nullopt;
  };
  if (auto r = done()) return *r;
  auto offered = [&](unsigned method) {
    return (static_cast<unsigned>(ssh_userauth_list(ssh_, nullptr)) & method) != 0;
  };
  if (auth.signer && offered(SSH_AUTH_METHOD_PUBLICKEY)) {
    tried.push_back("publickey");
    std::lock_guard lock(auth.signer->mu());
    rc = ssh_userauth_publickey(ssh_, nullptr, auth.signer->key());
    if (auto r = done()) return *r;
  }
  if (auth.has_pw && offered(SSH_AUTH_METHOD_PASSWORD)) {
    tried.push_back("password");
    rc = ssh_userauth_password(ssh_, nullptr, auth.password.c_str());
    if (auto r = done()) return *r;
  }
  if (auth.has_pw && offered(SSH_AUTH_METHOD_INTERACTIVE)) {
    tried.push_back("keyboard-interactive");
    rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    // Every question is answered with the password; a server that keeps asking is refused
    // rather than answered forever.
    for (int round = 1; rc == SSH_AUTH_INFO && round <= kMaxKeyboardRounds; ++round) {
      int n = ssh_userauth_kbdint_getnprompts(ssh_);
      for (int i = 0; i < n; ++i) {
        ssh_userauth_kbdint_setanswer(ssh_, static_cast<unsigned>(i), auth.password.c_str());
      }
      rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_INFO) rc = SSH_AUTH_DENIED;  // too many keyboard-interactive rounds
    if (auto r = done()) return *r;
  }
  std::string list;
  for (const auto& m : tried) list += (list.empty() ? "" : " ") + m;
  return core::Fail(core::Errorf(
      "ssh: unable to authenticate, attempted methods [{}], no supported methods remain", list));
}

core::Error Client::SessionError() const {
  if (shared_->timed_out.load()) return LibraryError(ssh_, true, target_.Addr());
  const char* text = ssh_ ? ssh_get_error(ssh_) : nullptr;
  std::string t = text && *text ? text : "connection closed";
  // A status answer is a request denial; a fatal error is the connection's.
  if (sftp_ && ssh_get_error_code(ssh_) != SSH_FATAL) {
    int code = sftp_get_error(sftp_);
    if (code != SSH_FX_OK) {
      auto st = std::make_shared<SftpStatusError>();
      st->code = code;
      constexpr std::string_view kPrefix = "SFTP server: ";
      st->text = std::string_view(t).starts_with(kPrefix) ? t.substr(kPrefix.size()) : t;
      return core::Error(st);
    }
  }
  if (IsAbortedConst()) return core::Wrap(core::ErrNetClosed, Translate(t));
  return LibraryError(ssh_, false, target_.Addr());
}

void Client::Arm(core::Duration d) {
  Disarm();
  auto [dctx, cancel] = core::WithTimeout(core::Context::Background(), d);
  deadline_reg_ = dctx.OnDone([shared = shared_] {
    shared->timed_out.store(true);
    shared->Abort();
  });
  deadline_cancel_ = cancel;
  deadline_ctx_ = dctx;
}

void Client::Disarm() {
  deadline_reg_ = core::Context::Registration();
  if (deadline_cancel_) std::exchange(deadline_cancel_, nullptr)();
  deadline_ctx_.reset();
}

core::Result<void> Client::Op(const std::function<core::Result<void>()>& fn) {
  Arm(to_.command);
  auto r = fn();
  Disarm();
  return r;
}

void Client::Abort() { shared_->Abort(); }

bool Client::IsAborted() {
  std::lock_guard lock(shared_->mu);
  return shared_->aborted;
}

bool Client::IsAbortedConst() const {
  std::lock_guard lock(shared_->mu);
  return shared_->aborted;
}

void Client::ReleaseSlot() {
  std::call_once(release_once_, [this] {
    if (release_) release_();
  });
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    Arm(std::chrono::seconds(5));
    if (sftp_) sftp_free(std::exchange(sftp_, nullptr));
    if (ssh_) {
      int fd = ssh_get_fd(ssh_);
      ssh_disconnect(ssh_);
      ssh_free(std::exchange(ssh_, nullptr));
      if (auto raw = Raw()) raw->CloseLibraryFd(fd);
    }
    Disarm();
    Abort();
    if (auto raw = Raw()) raw->Close();
    ReleaseSlot();
  });
}

Client::~Client() { Close(); }

int64_t Client::BytesReceived() const {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(shared_->mu);
    t = shared_->raw;
  }
  return t ? t->BytesReceived() : 0;
}

void Client::LimitReads(int64_t k) {
  if (!shared_->raw) return;
  limit_.store(BytesReceived() + k);
}

bool Client::ReadLimitHit() const {
  int64_t limit = limit_.load();
  return limit > 0 && BytesReceived() >= limit;
}

core::Error Client::ClassifiedError(const core::Error& err, std::string_view op) const {
  return core::Error(sftpdl::Classify(err, op, target_.host));
}

core::Result<std::string> Client::Resolve(const core::Context& ctx) {
  if (!target_.home) return target_.path;
  auto watch = ctx.OnDone([shared = shared_] { shared->Abort(); });
  std::string home;
  auto ok = Op([&]() -> core::Result<void> {
    char* real = sftp_canonicalize_path(sftp_, ".");
    if (!real) return core::Fail(SessionError());
    home = real;
    ssh_string_free_char(real);
    return {};
  });
  if (!ok) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(ClassifiedError(ok.error(), "probe"));
  }
  if (target_.path.empty()) return home;
  return core::JoinFilePath(home, target_.path);
}

core::Result<RemoteFile> Client::Stat(const core::Context& ctx) {
  auto path = Resolve(ctx);
  if (!path) return core::Fail(path.error());
  auto watch = ctx.OnDone([shared = shared_] { shared->Abort(); });
  RemoteFile rf;
  rf.path = *path;
  uint8_t type = 0;
  auto ok = Op([&]() -> core::Result<void> {
    sftp_attributes a = sftp_stat(sftp_, path->c_str());
    if (!a) return core::Fail(SessionError());
    rf.size = static_cast<int64_t>(a->size);
    type = a->type;
    if ((a->flags & SSH_FILEXFER_ATTR_ACMODTIME) && a->mtime > 0) {
      rf.mtime = core::Time(std::chrono::seconds(a->mtime));
    }
    sftp_attributes_free(a);
    return {};
  });
  if (!ok) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(ClassifiedError(ok.error(), "probe"));
  }
  rf.is_dir = type == SSH_FILEXFER_TYPE_DIRECTORY;
  if (!rf.is_dir && type != SSH_FILEXFER_TYPE_REGULAR) {
    return core::Fail(core::Error(
        Made(ErrorKind::kUnsupported, "probe", target_.host, "not a regular file", {}, false)));
  }
  return rf;
}

namespace {

class XConn;

constexpr uint32_t kReadChunk = 64 * 1024;

// One SFTP answer: its type, request id and the bytes after the id (valid until the next read).
struct Answer {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string_view body;
};

// Reads ahead: up to kReadWindow requests of at most kReadChunk bytes stay in flight, so that one
// session is not bound to one round trip per chunk. The requests and their answers go over the
// session's channel directly (see XConn::NextAnswer). A short answer (the server may cut a read)
// or the end of the file drops the requests beyond it, and later requests ask for no more than
// the short answer brought: a server that cuts every read to a limit of its own costs one drain,
// not one per answer. Close collects every answer still owed, so that the session's next stream
// and the library's own next request start clean.
class SftpStream final : public xfer::Stream {
 public:
  static constexpr size_t kReadWindow = 64;
  // Requests go out this many at a time, in one channel write.
  static constexpr size_t kSendBatch = 8;

  SftpStream(XConn* x, int64_t off) : x_(x), next_(off) {}
  core::Result<void> Close() override;
  core::Result<size_t> Read(std::span<char> buf) override;
  void SetEnd(int64_t end) override { end_ = end; }

 private:
  struct Pending {
    uint32_t id;
    int64_t off;
    uint32_t len;
  };
  // Drops the answers still owed; false when the session failed meanwhile.
  bool Drain();
  // Sends requests up to the window.
  core::Result<void> Send();
  // The answer to p, taken from those that came early or read from the channel.
  core::Result<Answer> Await(const Pending& p);
  // Sends requests when a batch fits, then takes the oldest answer into `into` (room for a
  // chunk): its length, 0 at the end of the file.
  core::Result<size_t> Next(char* into);
  // Copies what is left of chunk_ into buf; its length.
  size_t Hand(std::span<char> buf);

  XConn* x_;
  int64_t next_;  // the offset of the next request to send
  int64_t end_ = -1;  // where the reader stops; -1: the end of the file
  std::deque<Pending> pending_;
  // Answers that came before an older request's (a server may answer out of order): type byte
  // and body.
  std::unordered_map<uint32_t, std::string> early_;
  std::string held_;  // the early answer Await last handed out
  std::vector<char> chunk_;  // one answer, handed out from used_ on
  size_t used_ = 0;
  bool eof_ = false;
  bool broken_ = false;
};

class XConn final : public xfer::Conn, public xfer::ProgressConn {
 public:
  // What the server may send ahead on the channel. The library keeps the window near 1.2 MB,
  // which bounds a session to that much per round trip; a channel read that asks for more than
  // the window and the unread data hold makes it widen the window to the size asked.
  static constexpr uint32_t kWindow = 4 << 20;
  // The longest answer taken: a data answer of a whole chunk with its header, or a status.
  static constexpr size_t kMaxAnswer = kReadChunk + 1024;
  static constexpr size_t kBufSize = kWindow + kMaxAnswer + 4;
  // Taken bytes past which what is held moves back to the start.
  static constexpr size_t kSettleAt = 4 * kMaxAnswer;

  XConn(std::unique_ptr<Client> c, std::string path) : c_(std::move(c)), path_(std::move(path)) {}
  ~XConn() override { (void)Close(); }

  void Abort() override { c_->Abort(); }
  core::Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    // The session does not free its open files: sftp_close does, also on an aborted session,
    // where its request fails at once on the shut socket.
    if (f_) {
      (void)c_->Op([&]() -> core::Result<void> {
        sftp_close(f_);
        return {};
      });
    }
    f_ = nullptr;
    c_->Close();
    return {};
  }
  core::Result<std::unique_ptr<xfer::Stream>> Open(const core::Context& ctx,
                                                   int64_t offset) override {
    if (!f_) {
      auto watch = ctx.OnDone([this] { c_->Abort(); });
      auto ok = c_->Op([&]() -> core::Result<void> {
        f_ = sftp_open(c_->sftp(), path_.c_str(), O_RDONLY, 0);
        if (!f_) return core::Fail(ReadError());
        return {};
      });
      if (!ok) {
        if (auto err = ctx.Err()) return core::Fail(err);
        return core::Fail(c_->ClassifiedError(ok.error(), "read"));
      }
    }
    return std::unique_ptr<xfer::Stream>(std::make_unique<SftpStream>(this, offset));
  }
  int64_t BytesReceived() const override { return c_->BytesReceived(); }

  // The task error of the request that just failed.
  core::Error ClassifiedError() const { return c_->ClassifiedError(ReadError(), "read"); }
  // A retryable failure for an answer that breaks the protocol.
  core::Error MalformedError(std::string_view what) const {
    return core::Error(Made(ErrorKind::kNetwork, "read", c_->target().host,
                            fmt::format("sftp: malformed answer: {}", what), {}, true));
  }

  // Appends a read of len bytes at off to out; its request id.
  uint32_t AppendRead(std::string& out, int64_t off, uint32_t len) {
    // The library's own next id, so that its later requests never share one with ours.
    const uint32_t id = ++c_->sftp()->id_counter;
    const auto hlen = static_cast<uint32_t>(ssh_string_len(f_->handle));
    internal::AppendUint32(out, 1 + 4 + 4 + hlen + 8 + 4);
    out.push_back(static_cast<char>(SSH_FXP_READ));
    internal::AppendUint32(out, id);
    internal::AppendUint32(out, hlen);
    out.append(static_cast<const char*>(ssh_string_data(f_->handle)), hlen);
    internal::AppendUint32(out, static_cast<uint32_t>(static_cast<uint64_t>(off) >> 32));
    internal::AppendUint32(out, static_cast<uint32_t>(off));
    internal::AppendUint32(out, len);
    return id;
  }
  core::Result<void> Write(std::string_view bytes) {
    int n = ssh_channel_write(c_->sftp()->channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n != static_cast<int>(bytes.size())) return core::Fail(ClassifiedError());
    return {};
  }
  // The next whole answer on the channel.
  core::Result<Answer> NextAnswer() {
    if (auto ok = Fill(4); !ok) return core::Fail(ok.error());
    const uint32_t len = internal::ReadUint32(buf_.get() + begin_);
    if (len < 5 || len > kMaxAnswer)
      return core::Fail(MalformedError(fmt::format("length {}", len)));
    if (auto ok = Fill(4 + size_t{len}); !ok) return core::Fail(ok.error());
    const char* p = buf_.get() + begin_ + 4;
    begin_ += 4 + size_t{len};
    return Answer{.type = static_cast<uint8_t>(p[0]), .id = internal::ReadUint32(p + 1),
                  .body = std::string_view(p + 5, len - 5)};
  }
  // The length of the next reads: kReadChunk until the server cut one.
  uint32_t ReadLength() const { return read_len_; }
  void CutReads(uint32_t n) { read_len_ = std::min(read_len_, n); }
  // Whether every byte read from the channel was part of an answer taken.
  bool Idle() const { return begin_ == end_; }
  // A data answer to a read of len bytes copied into `into` (room for len): its length; 0 at the
  // end of the file.
  core::Result<size_t> Decode(const Answer& a, uint32_t len, char* into) const {
    if (a.body.size() < 4) return core::Fail(MalformedError("short body"));
    const uint32_t n = internal::ReadUint32(a.body.data());
    if (a.type == SSH_FXP_DATA) {
      if (n > a.body.size() - 4 || n > len) return core::Fail(MalformedError("data length"));
      std::memcpy(into, a.body.data() + 4, n);
      return size_t{n};
    }
    if (a.type != SSH_FXP_STATUS) return core::Fail(MalformedError(fmt::format("type {}", a.type)));
    if (n == SSH_FX_EOF) return size_t{0};
    auto st = std::make_shared<SftpStatusError>();
    st->code = static_cast<int>(n);
    if (a.body.size() >= 8) {
      const size_t text_len = internal::ReadUint32(a.body.data() + 4);
      st->text = std::string(a.body.substr(8, std::min<size_t>(text_len, a.body.size() - 8)));
    }
    return core::Fail(c_->ClassifiedError(core::Error(st), "read"));
  }

 private:
  core::Error ReadError() const;
  // Reads the channel until n bytes past begin_ are held.
  core::Result<void> Fill(size_t n);

  std::unique_ptr<Client> c_;
  std::string path_;
  sftp_file f_ = nullptr;
  bool closed_ = false;
  std::unique_ptr<char[]> buf_;  // channel bytes; [begin_, end_) not yet taken
  size_t begin_ = 0, end_ = 0;
  // The window left plus the data the library holds unread, as far as our reads know: the
  // library's own widening only adds to it.
  int64_t credit_ = 0;
  uint32_t read_len_ = kReadChunk;
};

core::Result<void> XConn::Fill(size_t n) {
  if (!buf_) buf_.reset(new char[kBufSize]);  // untouched pages cost nothing
  while (end_ - begin_ < n) {
    const bool widen = credit_ < kWindow / 2;
    const size_t held = end_ - begin_;  // less than an answer
    // Reads land near the start, so that a session's bytes stay in the processor's cache
    // instead of walking the whole window's buffer.
    const bool settle = begin_ >= kSettleAt;
    if (begin_ > 0 && (widen || settle || kBufSize - end_ < kMaxAnswer + 4)) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
      end_ = held;
      begin_ = 0;
    }
    // After the move less than an answer is held: there is room for a whole window.
    const size_t space = kBufSize - end_;
    uint32_t ask;
    if (widen) {
      ask = kWindow;
      credit_ = kWindow;
    } else {
      ask = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(space), credit_));
    }
    int got = ssh_channel_read(c_->sftp()->channel, buf_.get() + end_, ask, 0);
    if (got <= 0) return core::Fail(ClassifiedError());
    end_ += static_cast<size_t>(got);
    credit_ -= got;
  }
  return {};
}

core::Result<size_t> SftpStream::Read(std::span<char> buf) {
  if (broken_)
    return core::Fail(
        core::Error(core::NewError(core::ErrorKind::kNetwork, "read", "sftp stream broken")));
  if (used_ < chunk_.size()) return Hand(buf);
  if (eof_) return core::Fail(core::ErrEOF);
  if (buf.size() < kReadChunk) {
    chunk_.resize(kReadChunk);
    auto n = Next(chunk_.data());
    if (!n) {
      chunk_.clear();
      return core::Fail(n.error());
    }
    chunk_.resize(*n);
    used_ = 0;
    if (*n == 0) return core::Fail(core::ErrEOF);
    return Hand(buf);
  }
  // A buffer that holds a whole answer takes it directly, without a copy through chunk_. One
  // answer per read: the workers' writes to the one file take turns on its lock, and longer
  // writes made the waiting ones spin for longer.
  auto n = Next(buf.data());
  if (!n) return core::Fail(n.error());
  if (*n == 0) return core::Fail(core::ErrEOF);
  return *n;
}

core::Result<void> SftpStream::Send() {
  std::string out;
  while (pending_.size() < kReadWindow) {
    uint32_t len = x_->ReadLength();
    if (end_ >= 0 && next_ < end_) {
      len = static_cast<uint32_t>(std::min<int64_t>(len, end_ - next_));
    } else if (end_ >= 0 && !pending_.empty()) {
      break;  // everything up to the reader's end is asked for
    }
    pending_.push_back({x_->AppendRead(out, next_, len), next_, len});
    next_ += len;
  }
  if (out.empty()) return {};
  return x_->Write(out);
}

core::Result<Answer> SftpStream::Await(const Pending& p) {
  if (auto it = early_.find(p.id); it != early_.end()) {
    held_ = std::move(it->second);
    early_.erase(it);
    return Answer{.type = static_cast<uint8_t>(held_[0]), .id = p.id,
                  .body = std::string_view(held_).substr(1)};
  }
  for (;;) {
    auto a = x_->NextAnswer();
    if (!a || a->id == p.id) return a;
    bool owed = std::any_of(pending_.begin(), pending_.end(),
                            [&](const Pending& q) { return q.id == a->id; });
    if (!owed || early_.contains(a->id)) {
      return core::Fail(x_->MalformedError(fmt::format("answer to no request ({})", a->id)));
    }
    std::string copy(1, static_cast<char>(a->type));
    copy.append(a->body);
    early_.emplace(a->id, std::move(copy));
  }
}

core::Result<size_t> SftpStream::Next(char* into) {
  if (pending_.size() + kSendBatch <= kReadWindow) {
    if (auto sent = Send(); !sent) {
      broken_ = true;
      return core::Fail(sent.error());
    }
  }
  Pending p = pending_.front();
  pending_.pop_front();
  auto a = Await(p);
  core::Result<size_t> n =
      a ? x_->Decode(*a, p.len, into) : core::Result<size_t>(core::Fail(a.error()));
  if (!n) {
    broken_ = true;
    return core::Fail(n.error());
  }
  if (*n < p.len) {
    // Data after a short answer makes it the server's limit on a read, not the end of the file.
    if (*n > 0 && !pending_.empty()) {
      auto after = Await(pending_.front());
      pending_.pop_front();
      if (!after) {
        broken_ = true;
        return core::Fail(after.error());
      }
      if (after->type == SSH_FXP_DATA) x_->CutReads(static_cast<uint32_t>(*n));
    }
    // The requests sent past a short answer or the end hold nothing we may use.
    if (!Drain()) {
      broken_ = true;
      return core::Fail(x_->ClassifiedError());
    }
    if (*n == 0) eof_ = true;
    next_ = p.off + static_cast<int64_t>(*n);
  }
  return *n;
}

size_t SftpStream::Hand(std::span<char> buf) {
  size_t k = std::min(buf.size(), chunk_.size() - used_);
  std::memcpy(buf.data(), chunk_.data() + used_, k);
  used_ += k;
  return k;
}

bool SftpStream::Drain() {
  // Any answer will do, a refusal too: the request is answered.
  bool ok = true;
  while (ok && !pending_.empty()) {
    Pending p = pending_.front();
    pending_.pop_front();
    ok = static_cast<bool>(Await(p));
  }
  pending_.clear();
  early_.clear();
  return ok && x_->Idle();
}

core::Result<void> SftpStream::Close() {
  if (broken_) {
    pending_.clear();
    return core::Fail(x_->ClassifiedError());
  }
  if (!Drain()) {
    broken_ = true;
    return core::Fail(x_->ClassifiedError());
  }
  return {};
}

}  // namespace

core::Error Client::ErrorForRequest() const { return SessionError(); }

core::Error XConn::ReadError() const { return c_->ErrorForRequest(); }

std::unique_ptr<xfer::Conn> Client::AsConn(std::unique_ptr<Client> client, std::string path) {
  return std::make_unique<XConn>(std::move(client), std::move(path));
}

}  // namespace dovrik::sftpdl
