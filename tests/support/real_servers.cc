/*
 * Runs real nginx, lighttpd, rclone, vsftpd, sshd and a scripted Python FTP server for tests. Each
 * Start finds its program, constructs the server object, which owns a private folder, prepares
 * files there and passes Launch an argument list plus a callback that writes the configuration for
 * a given port. Launch picks the port, calls the callback, starts the process and waits for it to
 * listen, so configuration is rewritten per attempt while keys and user files are made once
 * beforehand. The log readers and URL builders then work from the folder, host and port that
 * Launch and Start left in the object.
 */
#include "support/real_servers.h"

#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/chars.h"
#include "platform/process.h"

namespace dovrik::testsupport {
namespace {

// Applies to one attempt; Launch makes up to three, so a server that never listens can hold a test
// for about three times this long.
constexpr auto kListenTimeout = std::chrono::seconds(10);

// A file that cannot be opened gives an empty string, not an error. Callers rely on this: a log
// may not exist yet, and some servers here write no access.log or error.log at all.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines are dropped, so the size of the result counts log entries; "a\n\nb\n" gives two.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The explicit flush makes a failed write show up in the result, since the destructor would close
// the file without reporting it. Existing content is replaced, which lets a retry write the same
// configuration path again.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Guards against an unset PATH, because building a std::string from a null pointer is undefined.
core::Result<std::string> Find(const char* program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Servers live in sbin, which a test environment's PATH may lack.
  path += ":/usr/sbin:/sbin";
  auto found = platform::LookPath(program, path);
  if (!found) {
    return core::Fail(core::Errorf("testsupport: {} not found in PATH (scripts/setup installs it)",
                                   program));
  }
  return found;
}

// Returns the digest in lower-case hex. The buffer has room for OpenSSL's largest digest and n
// receives the real length, so MD5 gives 32 characters and SHA256 gives 64. The name must be one
// OpenSSL knows.
std::string Hash(const char* name, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// One word for /bin/sh, whatever it holds.
std::string ShellQuote(std::string_view s) {
  // Nothing is special to the shell inside single quotes except the quote itself, so that one is
  // written by closing the string, adding an escaped quote and opening it again: it's becomes
  // 'it'\''s'. An empty argument becomes '' and so still counts as a word.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// The body runs before the members are destroyed, so the process is told to stop while its folder
// still exists. child_ is null when Start gave up before or during Launch.
RealServer::~RealServer() {
  if (child_) child_->Stop(std::chrono::seconds(5));
}

std::string RealServer::Url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", scheme_, host_, port_, path);
}

std::vector<std::string> RealServer::AccessLog() const {
  return Lines(ReadText(dir_.Path() + "/access.log"));
}

// Reads the log at least once, then polls until enough lines are there or the time is up. A
// timeout is not reported: the result is simply shorter than asked for, so callers must check its
// size before indexing.
std::vector<std::string> RealServer::WaitAccessLog(size_t lines,
                                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto log = AccessLog();
  while (log.size() < lines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = AccessLog();
  }
  return log;
}

std::string RealServer::ErrorLog() const { return ReadText(dir_.Path() + "/error.log"); }

// The template is defined here and not in the header, which works because the Start functions that
// use it are in this same source file. A launcher in another source file could not link against
// it.
template <class WriteConfig>
core::Result<void> RealServer::Launch(const char* name, const std::vector<std::string>& argv,
                                      WriteConfig write_config) {
  // An empty path means the folder could not be created. Start functions may already have tried to
  // write there, but this check sits ahead of the port choice and the process start.
  if (dir_.Path().empty()) {
    return core::Fail(core::Error::New("testsupport: cannot make a temporary folder"));
  }
  auto python = FindPython();
  if (!python) return core::Fail(python.error());
  // The runner stops the server when the test ends, even by a crash.
  std::vector<std::string> run = {*python, "-B", SupportFile("run_until_eof.py")};
  // The command line is fixed before the loop, while the port changes per attempt. The port
  // therefore has to reach the server through a file that write_config rewrites, never through
  // argv.
  run.insert(run.end(), argv.begin(), argv.end());
  core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // port_ is set before the configuration is written, so Port() and the URL builders agree with
    // what the server was told. The port is merely free at this moment; another process can take
    // it before the server binds, hence the loop.
    port_ = FreeLoopbackPort(host_);
    // Failing to write the configuration or to start the process ends the launch at once, as
    // another port would not help. Just a server that does not come to listen is retried.
    if (auto written = write_config(port_); !written) return written;
    // The piped standard input is what ties the runner to this process: it reaches end of file
    // when the test process is gone. Output goes to output.log, which the error below and
    // FtpScript::Saw read.
    auto child = ChildProcess::Start(
        {.argv = run, .pipe_stdin = true, .stdout_file = dir_.Path("output.log")});
    if (!child) return core::Fail(core::Wrapf(child.error(), "testsupport: {}", name));
    child_ = std::make_unique<ChildProcess>(std::move(*child));
    auto listening = WaitListening(*child_, host_, port_, kListenTimeout);
    if (listening) return {};
    last = listening.error();
    // Lets go of the failed process before the next attempt reuses the same folder, configuration
    // path and log files.
    child_.reset();
  }
  // The logs are copied into the message because the server object, and its folder with it, is
  // destroyed when Start returns the failure. A log that was never written adds nothing.
  return core::Fail(core::Errorf("testsupport: {}: {}\n{}{}", name, last.Message(),
                                 ReadText(dir_.Path("output.log")), ErrorLog()));
}

core::Result<std::unique_ptr<Nginx>> Nginx::Start(const NginxOptions& options) {
  auto program = Find("nginx");
  if (!program) return core::Fail(program.error());
  // The constructor is private, so std::make_unique cannot call it and the object is created with
  // new.
  std::unique_ptr<Nginx> server(new Nginx(options.host));
  const std::string& d = server->dir_.Path();
  // As root nginx would hand its workers to "nobody", who cannot read a test's private folders.
  std::string user;
  if (geteuid() == 0) {
    passwd* pw = getpwuid(geteuid());
    user = fmt::format("user {};\n", pw ? pw->pw_name : "root");
  }
  // The callback captures by reference, d included, which refers into *server. That holds because
  // Launch calls it before returning and keeps no copy.
  auto make_config = [&](int port) -> core::Result<void> {
    // Doubled braces are literal ones for fmt, single braces are arguments. With "daemon off"
    // nginx stays in the foreground under the runner. The temp paths point into the private folder
    // so that an ordinary user can write them. {user} carries its own newline and vanishes when
    // empty; a limit_rate of "20m" becomes "limit_rate 20m;". $connection in the log shows which
    // requests shared a connection, and the high keepalive_requests keeps nginx from closing one
    // after its default count.
    std::string conf = fmt::format(
        R"(daemon off;
master_process on;
worker_processes {workers};
{user}pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format dovrik '$connection $request_method "$request_uri" $status $body_bytes_sent "$http_range"';
  access_log {d}/access.log dovrik;
  client_body_temp_path {d}/client_body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {{
    listen {host}:{port};
    root {root};
    {limit}
    {extra}
  }}
}}
)",
        fmt::arg("workers", options.workers), fmt::arg("user", user), fmt::arg("d", d),
        fmt::arg("host", options.host), fmt::arg("port", port), fmt::arg("root", options.root),
        fmt::arg("limit", options.limit_rate.empty() ? "" : "limit_rate " + options.limit_rate + ";"),
        fmt::arg("extra", options.extra_server_config));
    if (!WriteText(d + "/nginx.conf", conf)) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  // The -e option names the error log for messages nginx issues before it has read the
  // configuration; without it those would go to the log path built into the program.
  if (auto launched = server->Launch(
          "nginx", {*program, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
          make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

core::Result<std::unique_ptr<Lighttpd>> Lighttpd::Start(const LighttpdOptions& options) {
  auto program = Find("lighttpd");
  if (!program) return core::Fail(program.error());
  std::unique_ptr<Lighttpd> server(new Lighttpd(options.host));
  const std::string& d = server->dir_.Path();
  // The backend name is pasted into a directive name below (auth.backend.<name>.userfile) and
  // decides the format of the user file, so other values are refused here.
  if (options.backend != "htdigest" && options.backend != "plain") {
    return core::Fail(core::Errorf("testsupport: lighttpd backend {:?}", options.backend));
  }

  // users becomes the single user file and require the body of auth.require. Both are built once,
  // as neither depends on the port.
  std::string users, require;
  for (const auto& p : options.digest) {
    if (options.backend == "plain") {
      users += fmt::format("{}:{}\n", p.user, p.password);
    } else {
      // This is HA1 of HTTP Digest, the hash of user:realm:password, so the realm here must equal
      // the one in auth.require or logins fail. An algorithm list containing "SHA-256", such as
      // "MD5|SHA-256", selects the SHA256 hash; other values select MD5.
      std::string secret = fmt::format("{}:{}:{}", p.user, p.realm, p.password);
      const char* md = p.algorithm.find("SHA-256") != std::string::npos ? "SHA256" : "MD5";
      users += fmt::format("{}:{}:{}\n", p.user, p.realm, Hash(md, secret));
    }
    // Adds one protected prefix. Path "/md5/" with realm "R1" and the defaults gives "/md5/" =>
    // ("method" => "digest", "realm" => "R1", "require" => "valid-user", "algorithm" => "MD5").
    // The algorithm is left out for basic, where it has no meaning.
    require += fmt::format(
        R"(  "{}" => ("method" => "{}", "realm" => "{}", "require" => "valid-user"{}),
)",
        p.path, p.method, p.realm,
        p.method == "digest" ? fmt::format(R"(, "algorithm" => "{}")", p.algorithm) : "");
  }
  if (!WriteText(d + "/users", users)) return core::Fail(core::Errorf("testsupport: write {}", d));
  std::string tls_module, extra_conf;
  // TLS needs both files; with one of them the server stays on http. Setting scheme_ is what makes
  // Url() return https addresses, and the module text starts with a comma because it is spliced
  // into the end of the module list.
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    server->scheme_ = "https";
    tls_module = ", \"mod_openssl\"";
    extra_conf = fmt::format("ssl.engine = \"enable\"\nssl.pemfile = \"{}\"\nssl.privkey = \"{}\"\n",
                           options.cert_file, options.key_file);
  }
  if (options.kbytes_per_second > 0) {
    extra_conf += fmt::format("connection.kbytes-per-second = {}\n", options.kbytes_per_second);
  }

  auto make_config = [&](int port) -> core::Result<void> {
    std::string conf = fmt::format(
        R"(server.document-root = "{root}"
server.bind = "{host}"
server.port = {port}
server.errorlog = "{d}/error.log"
server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog"{webdav_module}{tls_module})
{webdav_conf}{extra_conf}# Failed logins are answered at once, not after lighttpd's brute-force delay.
server.feature-flags = ("auth.delay-invalid-creds" => "disable")
accesslog.filename = "{d}/access.log"
accesslog.format = "\"%r\" %s %b \"%{{Authorization}}i\""
auth.backend = "{backend}"
auth.backend.{backend}.userfile = "{d}/users"
auth.require = (
{require})
)",
        fmt::arg("root", options.root), fmt::arg("host", options.host), fmt::arg("port", port),
        fmt::arg("d", d), fmt::arg("backend", options.backend), fmt::arg("require", require),
        fmt::arg("webdav_module", options.webdav ? ", \"mod_webdav\"" : ""),
        fmt::arg("webdav_conf", options.webdav ? "webdav.activate = \"enable\"\n" : ""),
        fmt::arg("tls_module", tls_module), fmt::arg("extra_conf", extra_conf));
    if (!WriteText(d + "/lighttpd.conf", conf)) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  if (auto launched =
          server->Launch("lighttpd", {*program, "-D", "-f", d + "/lighttpd.conf"}, make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

namespace {

// Tests a port by binding it and closing the socket again. The socket never listens or connects,
// so the probe itself leaves nothing behind on the port. The answer holds for that moment, since
// nothing reserves the port, and a failure to create the socket counts as not free.
bool LoopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The first of count consecutive loopback ports that are free now, chosen below the kernel's
// ephemeral ports: among those, the local ends of a busy machine's loopback connections and their
// TIME_WAIT leave hardly any run of free ports that long.
int FreePortRange(int count) {
  // Linux's usual ephemeral range, kept when the file is missing or holds no sensible pair.
  int ephemeral_low = 32768, ephemeral_high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (range >> lo >> hi && lo > 0 && hi >= lo) {
    ephemeral_low = lo;
    ephemeral_high = hi;
  }
  constexpr int kLowest = 10000;
  // The bounds are for the first port of the run. With count 32 and an ephemeral range starting at
  // 32768, first_max is 32736, so the highest run ends at 32767, just below the range.
  int first_min = kLowest, first_max = ephemeral_low - count;
  // Without room below, the run is sought above the ephemeral range: with an upper end of 60999
  // and count 32, the first port lies in 61000 to 65504 and the last is at most 65535. If that is
  // empty too, the result is 0.
  if (first_max < first_min) {
    first_min = ephemeral_high + 1;
    first_max = 65536 - count;
  }
  if (first_max < first_min) return 0;
  // Random starting points make it unlikely that tests running in parallel probe and choose the
  // same run.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(first_min, first_max);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = pick(rng);
    bool ok = true;
    // Stops at the first port in use; the whole run is then given up and a new start is drawn, up
    // to 200 times.
    for (int p = first; p < first + count && ok; ++p) ok = LoopbackPortFree(p);
    if (ok) return first;
  }
  return 0;
}

}  // namespace

core::Result<std::unique_ptr<RcloneWebDAV>> RcloneWebDAV::Start(
    const RcloneWebDAVOptions& options) {
  auto program = Find("rclone");
  if (!program) return core::Fail(program.error());
  std::unique_ptr<RcloneWebDAV> server(new RcloneWebDAV());
  const std::string& d = server->dir_.Path();
  // An empty configuration file keeps rclone from looking for (or creating) the user's own.
  if (!WriteText(d + "/rclone.conf", "")) return core::Fail(core::Errorf("testsupport: write {}", d));
  // The port goes into the arguments, so each attempt writes a script that starts rclone with it.
  auto make_config = [&](int port) -> core::Result<void> {
    std::vector<std::string> argv = {*program, "serve", "webdav", options.root, "--config",
                                     d + "/rclone.conf", "--cache-dir", d + "/cache", "--addr",
                                     fmt::format("127.0.0.1:{}", port), "--read-only"};
    if (!options.user.empty()) {
      argv.insert(argv.end(), {"--user", options.user, "--pass", options.password});
    }
    // exec replaces the shell with rclone, so the process under the runner is the server itself
    // and not a shell waiting for it. Quoting keeps folders and passwords with spaces or quotes in
    // one argument.
    std::string script = "exec";
    for (const auto& a : argv) script += " " + ShellQuote(a);
    if (!WriteText(d + "/run.sh", script + "\n")) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  if (auto launched = server->Launch("rclone", {"/bin/sh", d + "/run.sh"}, make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

core::Result<std::unique_ptr<Vsftpd>> Vsftpd::Start(const VsftpdOptions& options) {
  auto program = Find("vsftpd");
  if (!program) return core::Fail(program.error());
  std::unique_ptr<Vsftpd> server(new Vsftpd());
  // Kept for FtpUrl, which has to choose the scheme and query that match the server's TLS mode.
  server->tls_ = options.tls;
  const std::string& d = server->dir_.Path();
  // vsftpd needs an empty directory for secure_chroot_dir; it is made here so that the system's
  // own is not required.
  std::filesystem::create_directories(d + "/empty");
  auto make_config = [&](int port) -> core::Result<void> {
    // Chosen anew on each attempt, along with the control port. A result of 0 ends the launch,
    // since Launch does not retry a configuration error.
    int pasv = FreePortRange(32);
    if (pasv == 0) return core::Fail(core::Error::New("testsupport: no free passive port range"));
    // Both passive bounds are inclusive, so 32 ports starting at 20000 are written as 20000 and
    // 20031. background=NO keeps vsftpd in the foreground, and run_as_launching_user lets it run
    // without root.
    std::string conf = fmt::format(
        R"(listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
seccomp_sandbox=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root={root}
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={pmin}
pasv_max_port={pmax}
secure_chroot_dir={d}/empty
vsftpd_log_file={d}/error.log
xferlog_enable=YES
max_per_ip={max_per_ip}
anon_max_rate={rate}
log_ftp_protocol={log}
)",
        fmt::arg("port", port), fmt::arg("root", options.root), fmt::arg("d", d),
        fmt::arg("pmin", pasv), fmt::arg("pmax", pasv + 31),
        fmt::arg("max_per_ip", options.max_per_ip), fmt::arg("rate", options.anon_max_rate),
        fmt::arg("log", options.log_protocol ? "YES" : "NO"));
    // The two force_anon lines make TLS a requirement for logins and for data connections.
    // implicit_ssl decides whether TLS starts with the first byte or after a command on the plain
    // connection.
    if (!options.tls.empty()) {
      conf += fmt::format(
          R"(ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file={cert}
rsa_private_key_file={key}
implicit_ssl={implicit}
)",
          fmt::arg("cert", options.cert_file), fmt::arg("key", options.key_file),
          fmt::arg("implicit", options.tls == "implicit" ? "YES" : "NO"));
    }
    if (!WriteText(d + "/vsftpd.conf", conf)) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  if (auto launched = server->Launch("vsftpd", {*program, d + "/vsftpd.conf"}, make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

std::string Vsftpd::FtpUrl(std::string_view path) const {
  if (tls_ == "implicit") return fmt::format("ftps://127.0.0.1:{}{}", Port(), path);
  if (tls_ == "explicit") return fmt::format("ftp://127.0.0.1:{}{}?tls=explicit", Port(), path);
  return fmt::format("ftp://127.0.0.1:{}{}", Port(), path);
}

core::Result<std::unique_ptr<FtpScript>> FtpScript::Start(const FtpScriptOptions& options) {
  auto python = FindPython();
  if (!python) return core::Fail(python.error());
  std::unique_ptr<FtpScript> server(new FtpScript());
  const std::string& d = server->dir_.Path();
  auto make_config = [&](int port) -> core::Result<void> {
    std::string faults;
    // Joins the names with commas and no trailing one: "rest-502" and "size-500" become
    // "rest-502,size-500".
    for (const auto& f : options.faults) faults += (faults.empty() ? "" : ",") + f;
    std::string cfg = fmt::format(
        "port={}\nroot={}\nuser={}\npassword={}\nfaults={}\ncert={}\nkey={}\n", port,
        options.root, options.user, options.password, faults, options.cert_file, options.key_file);
    if (!WriteText(d + "/ftp.conf", cfg)) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  // Python appears twice in the final command: Launch runs the runner with it, and the runner
  // starts this second one for the server. -B keeps Python from writing bytecode files beside the
  // scripts.
  if (auto launched = server->Launch(
          "ftp_test_server.py", {*python, "-B", SupportFile("ftp_test_server.py"), d + "/ftp.conf"},
          make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

std::string FtpScript::FtpUrl(std::string_view path, std::string_view userinfo) const {
  return fmt::format("ftp://{}{}127.0.0.1:{}{}", userinfo, userinfo.empty() ? "" : "@", Port(),
                     path);
}

// Rereads output.log on each call, so the answer can turn from false to true while the server
// runs.
bool FtpScript::Saw(std::string_view name) const {
  return ReadText(dir_.Path() + "/output.log").find("event: " + std::string(name)) !=
         std::string::npos;
}

core::Result<void> SshKeygen(const std::string& path, const std::string& type,
                             const std::string& passphrase, bool pem) {
  auto program = Find("ssh-keygen");
  if (!program) return core::Fail(program.error());
  // ssh-keygen asks before overwriting an existing key, which nobody would answer here. Removing
  // the old pair also gives the check below its meaning: a .pub file found afterwards comes from
  // this run.
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  std::vector<std::string> argv = {*program, "-q", "-t", type, "-N", passphrase, "-C", "test",
                                   "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  auto child = ChildProcess::Start({.argv = argv});
  if (!child) return core::Fail(child.error());
  child->Stop(std::chrono::seconds(30));
  // Success is judged by the file and not by an exit status.
  if (!std::filesystem::exists(path + ".pub")) {
    return core::Fail(core::Errorf("ssh-keygen made no {}", path));
  }
  return {};
}

core::Result<std::unique_ptr<Sshd>> Sshd::Start(const SshdOptions& options) {
  auto program = Find("sshd");
  if (!program) return core::Fail(program.error());
  std::unique_ptr<Sshd> server(new Sshd());
  const std::string& d = server->dir_.Path();
  // sshd refuses to start without its privilege-separation folder.
  std::error_code ec;
  // The error code overload does not throw, and the result is ignored on purpose: an ordinary user
  // may not create this folder, and it may exist already. If it is really needed, sshd's own
  // message ends up in the launch error.
  std::filesystem::create_directories("/run/sshd", ec);
  std::string host_keys;
  // Keys are made before Launch, so retries on other ports present the same ones and HostKey()
  // stays true. Type "ed25519" yields host_ed25519 and host_ed25519.pub in the server's folder.
  for (const auto& type : options.host_keys) {
    std::string key = d + "/host_" + type;
    if (auto made = SshKeygen(key, type); !made) return core::Fail(made.error());
    host_keys += "HostKey " + key + "\n";
  }
  std::string auth;
  for (const auto& line : options.authorized_keys) auth += line + "\n";
  if (!WriteText(d + "/authorized_keys", auth)) return core::Fail(core::Errorf("testsupport: write {}", d));
  auto make_config = [&](int port) -> core::Result<void> {
    // StrictModes is off because sshd would otherwise check the owner and mode of authorized_keys
    // and the folders above it, which a temporary location may not satisfy. prohibit-password
    // still admits root by key, for tests run as root. sshd keeps the first value it reads for a
    // keyword such as LogLevel, so {extra}, coming last, can add settings but not replace that
    // one.
    std::string conf = fmt::format(
        R"(ListenAddress 127.0.0.1:{port}
{host_keys}PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile {d}/authorized_keys
Subsystem sftp internal-sftp{start}
LogLevel VERBOSE
{extra}
)",
        fmt::arg("port", port), fmt::arg("host_keys", host_keys), fmt::arg("d", d),
        fmt::arg("extra", options.extra_config),
        fmt::arg("start", options.start_dir.empty() ? "" : " -d " + options.start_dir));
    if (!WriteText(d + "/sshd_config", conf)) {
      return core::Fail(core::Errorf("testsupport: write {}", d));
    }
    return {};
  };
  // -e sends the log to standard error, which the launcher keeps in output.log.
  if (auto launched =
          server->Launch("sshd", {*program, "-D", "-e", "-f", d + "/sshd_config"}, make_config);
      !launched) {
    return core::Fail(launched.error());
  }
  return server;
}

// Reads the public half written by Start, without its line ending. A type that was not in
// options.host_keys has no file and gives an empty string.
std::string Sshd::HostKey(const std::string& type) const {
  std::string line = ReadText(dir_.Path("host_" + type + ".pub"));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Sshd::SftpUrl(std::string_view user, std::string_view path) const {
  return fmt::format("sftp://{}@127.0.0.1:{}{}", user, Port(), path);
}

}  // namespace dovrik::testsupport
