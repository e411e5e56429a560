// Real web servers started by tests on loopback, each with a configuration of its own in a
// temporary folder (pid file, logs, temp paths), run in the foreground as the current user and
// stopped, with everything they started, when the object goes. They run under
// run_until_eof.py, which also stops them when the test process dies without cleaning up.
//
//   auto nginx = testsupport::Nginx::Start({.root = dir.Path()});
//   ASSERT_TRUE(nginx) << nginx.error().Message();
//   ... GET (*nginx)->Url("/file.bin") ...; (*nginx)->AccessLog() lists the requests.
//   Nginx::Start({.root = ..., .limit_rate = "20m", .workers = 4}) for throttled or fast cases.
//
//   auto lt = testsupport::Lighttpd::Start({.root = dir.Path(),
//       .digest = {{.path = "/private/", .realm = "R", .algorithm = "SHA-256",
//                   .user = "alice", .password = "secret"}}});
//   Basic over https: .digest = {{.path = "/", .method = "basic", ...}}, with .cert_file and
//   .key_file from MakeTestCertificates (test_certs.h); Url() then starts with "https://".
//
// lighttpd (1.4.69 here) offers Digest with MD5, SHA-256 and SHA-512-256, one challenge per
// algorithm; it never offers a "-sess" variant but accepts "-sess" answers, and it does not check
// nonce counts. With the htdigest backend (user:realm:HA1 lines, HA1 hex of MD5 or SHA-256) it
// serves MD5 and SHA-256; SHA-512-256 (and its -sess answers) needs the plain backend
// (user:password lines). curl 7.88 cannot answer SHA-512-256 challenges at all.
//
// Not thread-safe; one thread owns a server object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"

namespace dovrik::testsupport {

// What every launched server has: a private folder (configuration, logs), an address and the
// process group, stopped on destruction.
class RealServer {
 public:
  virtual ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  int Port() const { return port_; }
  // "http://<host>:<port>" + path ("https://" for a server started with TLS).
  std::string Url(std::string_view path) const;
  // The access log, one line a request (the format is the launcher's).
  std::vector<std::string> AccessLog() const;
  // The access log once it has at least lines lines, or as it is after timeout. lighttpd writes
  // its log only every few seconds; nginx at once.
  std::vector<std::string> WaitAccessLog(size_t lines, std::chrono::milliseconds timeout =
                                                           std::chrono::seconds(5)) const;
  // The server's error log.
  std::string ErrorLog() const;
  const std::string& Folder() const { return dir_.Path(); }

 protected:
  RealServer(const std::string& prefix, const std::string& host) : dir_(prefix), host_(host) {}
  // Writes the configuration for a free port with write_config(port), starts argv and waits until
  // it listens; a port taken meanwhile is retried with another. Errors carry the error log.
  template <class WriteConfig>
  core::Result<void> Launch(const char* name, const std::vector<std::string>& argv,
                            WriteConfig write_config);

  platform::ScopedTempDir dir_;
  std::string host_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

struct NginxOptions {
  std::string root;                 // served folder (required)
  std::string host = "127.0.0.1";   // listen address
  std::string limit_rate;           // nginx's per-connection limit_rate, e.g. "20m"; empty: none
  int workers = 1;                  // worker_processes
  std::string extra_server_config;  // appended inside the server block
};

// Access log lines:
//   <connection> <method> "<request uri>" <status> <body bytes sent> "<Range header or ->"
class Nginx final : public RealServer {
 public:
  // Errors: "testsupport: nginx not found in PATH ...", or why it did not come up, with its log.
  [[nodiscard]] static core::Result<std::unique_ptr<Nginx>> Start(const NginxOptions& options);

 private:
  explicit Nginx(const std::string& host) : RealServer("dovrik-nginx", host) {}
};

struct LighttpdDigest {
  std::string path;  // protected URL prefix, e.g. "/private/"
  std::string realm = "dovrik";
  std::string method = "digest";  // or "basic" (algorithm then only picks the user file's hash)
  // "MD5", "SHA-256", "SHA-512-256", or several joined by '|' (one challenge each).
  std::string algorithm = "MD5";
  std::string user;
  std::string password;
};

struct LighttpdOptions {
  std::string root;  // served folder (required)
  std::string host = "127.0.0.1";
  // Digest-protected prefixes; all users go into one user file.
  std::vector<LighttpdDigest> digest;
  // "htdigest" (user:realm:HA1; MD5 and SHA-256) or "plain" (user:password; every algorithm).
  std::string backend = "htdigest";
  // mod_webdav on every path (PROPFIND answered with the files' properties).
  bool webdav = false;
  // With both set, mod_openssl serves https only (see test_certs.h for a pair).
  std::string cert_file;
  std::string key_file;
  int kbytes_per_second = 0;  // per-connection cap; 0: none
};

// Access log lines: "<request line>" <status> <body bytes> "<Authorization or ->".
// Authentication failures are explained in ErrorLog().
class Lighttpd final : public RealServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Lighttpd>> Start(const LighttpdOptions& options);

 private:
  explicit Lighttpd(const std::string& host) : RealServer("dovrik-lighttpd", host) {}
};

struct RcloneWebDAVOptions {
  std::string root;  // served folder (required), read-only
  std::string user;  // Basic credential asked for every request when not empty
  std::string password;
};

// `rclone serve webdav` on 127.0.0.1; it has no access log. Its log goes to Folder()/output.log.
class RcloneWebDAV final : public RealServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<RcloneWebDAV>> Start(
      const RcloneWebDAVOptions& options);

 private:
  RcloneWebDAV() : RealServer("dovrik-rclone", "127.0.0.1") {}
};

struct VsftpdOptions {
  std::string root;  // the anonymous root (required); served read-only
  int max_per_ip = 0;  // vsftpd's max_per_ip; 0: no limit
  // "" for plain FTP, "explicit" (AUTH TLS required) or "implicit" (TLS from the first byte);
  // with TLS, cert_file and key_file are the server's PEM files and every data connection must
  // resume the control connection's TLS session (vsftpd's require_ssl_reuse).
  std::string tls;
  std::string cert_file;
  std::string key_file;
  int anon_max_rate = 0;  // bytes per second of each anonymous transfer; 0: no limit
  // Every command and reply goes to ErrorLog() ("FTP command: Client "127.0.0.1", "REST 100"").
  bool log_protocol = false;
};

// Anonymous, read-only FTP on 127.0.0.1 with its own passive port range. Port() is the control
// port.
class Vsftpd final : public RealServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Vsftpd>> Start(const VsftpdOptions& options);
  // "ftp://127.0.0.1:<port>" + path: "ftps://" with implicit TLS, "?tls=explicit" after the path
  // with explicit TLS.
  std::string FtpUrl(std::string_view path) const;

 private:
  Vsftpd() : RealServer("dovrik-vsftpd", "127.0.0.1") {}
  std::string tls_;
};

struct FtpScriptOptions {
  std::string root;  // served to the user and to anonymous logins (required)
  std::string user;  // a password login besides the anonymous one; empty: none
  std::string password;
  // The faults of tests/support/ftp_test_server.py: "rest-ignored", "rest-502", "final-451",
  // "pasv-foreign", "stall-retr", "stall-login", "too-many", "size-500", "mdtm-fraction",
  // "long-reply", "feat-mlsd", "list-150k", "list-65m".
  std::vector<std::string> faults;
  std::string cert_file;  // with key_file: explicit TLS offered
  std::string key_file;
};

// pyftpdlib on 127.0.0.1 with scripted faults. Output() holds its log and its "event: ..." lines.
class FtpScript final : public RealServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<FtpScript>> Start(const FtpScriptOptions& options);
  // "ftp://[userinfo@]127.0.0.1:<port>" + path.
  std::string FtpUrl(std::string_view path, std::string_view userinfo = "") const;
  // Whether the server printed "event: <name>".
  bool Saw(std::string_view name) const;

 private:
  FtpScript() : RealServer("dovrik-ftpscript", "127.0.0.1") {}
};

struct SshdOptions {
  // Host key types made for the server with ssh-keygen ("ed25519", "ecdsa", "rsa").
  std::vector<std::string> host_keys = {"ed25519"};
  // Public-key lines allowed to log in as the current user.
  std::vector<std::string> authorized_keys;
  std::string start_dir;     // the SFTP login directory; empty: the user's home
  std::string extra_config;  // appended to sshd_config
};

// OpenSSH's sshd in the foreground on 127.0.0.1 with host keys of its own, public-key logins of
// the current user only (no PAM, no passwords) and the in-process SFTP server. Its log goes to
// Folder()/output.log.
class Sshd final : public RealServer {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Sshd>> Start(const SshdOptions& options);
  // The public-key line of the host key of type ("ed25519", ...).
  std::string HostKey(const std::string& type) const;
  // "sftp://<user>@127.0.0.1:<port>" + path.
  std::string SftpUrl(std::string_view user, std::string_view path) const;

 private:
  Sshd() : RealServer("dovrik-sshd", "127.0.0.1") {}
};

// Makes a key pair with ssh-keygen at path (and path + ".pub"): type "ed25519", "rsa" or
// "ecdsa", protected by passphrase when not empty, in the PEM form when pem.
[[nodiscard]] core::Result<void> SshKeygen(const std::string& path, const std::string& type,
                                           const std::string& passphrase = "", bool pem = false);

}  // namespace dovrik::testsupport
