// Test-only HTTP peers for the transport tests (included by *_test.cc only): a scripted HTTP/1.1
// server on loopback, a TLS server with its own certificate, and request helpers.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/classify.h"
#include "core/http.h"
#include "netx/peers_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::netx::testing {

// One request as the peer saw it.
struct Seen {
  std::string head;
  std::string body;
  int conn = 0;
};

// A scripted HTTP/1.1 peer on loopback: reads requests on each connection and writes what
// respond returns (raw bytes); an answer that asks for "Connection: close", or respond returning
// "", ends the connection. "HOLD" holds the connection open until the client goes (or 10 s).
class Peer {
 public:
  using Respond = std::function<std::string(const Seen&)>;
  explicit Peer(Respond respond)
      : respond_(std::move(respond)), server_([this](int fd) { Serve(fd); }) {}

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  int port() const { return server_.port(); }
  int connections() const { return conns_.load(); }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }

  static void Hold(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 100; ++i) {
      if (poll(&p, 1, 100) > 0) {
        char b[256];
        if (recv(fd, b, sizeof b, 0) <= 0) return;
      }
    }
  }

 private:
  void Serve(int fd) {
    int id = ++conns_;
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        std::string more = ReadSome(fd);
        if (more.empty()) return;
        buf += more;
      }
      Seen req{buf.substr(0, end + 4), "", id};
      buf.erase(0, end + 4);
      size_t length = 0;
      std::string lower = req.head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 17));
      }
      while (buf.size() < length) {
        std::string more = ReadSome(fd);
        if (more.empty()) return;
        buf += more;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard l(mu_);
        seen_.push_back(req);
      }
      std::string reply = respond_(req);
      if (reply.empty()) return;
      bool hold = reply.ends_with("HOLD");
      if (hold) reply.resize(reply.size() - 4);
      SendAll(fd, reply);
      if (hold) return Hold(fd);
      if (reply.find("Connection: close") != std::string::npos) return;
    }
  }

  Respond respond_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> conns_{0};
  Server server_;
};

inline std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

inline core::HTTPRequest Get(const std::string& url,
                             core::Context ctx = core::Context::Background()) {
  core::HTTPRequest r;
  r.url = *core::ParseURL(url);
  r.ctx = std::move(ctx);
  return r;
}

// Reads the body in pieces of at most piece bytes.
[[nodiscard]] inline core::Result<std::string> Drain(core::HTTPResponse& resp, size_t piece = 7) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = resp.body->Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    EXPECT_LE(*n, piece);
    out.append(buf.data(), *n);
  }
}

inline std::shared_ptr<const core::TaskError> Classified(const core::Error& e) {
  return core::ClassifyNetError(e, "download", "127.0.0.1");
}

// An HTTPS peer with its own self-signed certificate for 127.0.0.1 and localhost. Every answer
// is "HTTP/1.1 200 OK" with "Connection: close" and the body "secret body" without a length, so
// the body ends with the stream; "/cut" ends the stream without close-notify.
class TLSPeer {
 public:
  TLSPeer() {
    if (tmp_.Path().empty()) return;
    dir_ = tmp_.Path();
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
        "-days 1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::stringstream pem;
    pem << std::ifstream(cert).rdbuf();
    pem_ = pem.str();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    server_ = std::make_unique<Server>([this](int fd) { Serve(fd); });
    ok_ = true;
  }
  ~TLSPeer() {
    server_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }
  std::string URL(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  const std::string& pem() const { return pem_; }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecret body";
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      if (head.find(" /cut ") == std::string::npos) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  platform::ScopedTempDir tmp_{"netx-tlspeer"};
  std::filesystem::path dir_;
  std::string pem_;
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  std::unique_ptr<Server> server_;
};

}  // namespace dovrik::netx::testing
