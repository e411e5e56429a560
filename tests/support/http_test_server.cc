/*
 * Drives a Python HTTP server over the child's standard input and output. Start launches it and
 * learns the port from its first output line; after that Call writes one JSON command per line and
 * reads one line back. The route and log methods build on Call and pass failures to Report, which
 * fails the current test. The mutex covers each whole exchange, so replies stay matched to their
 * commands, and Stop takes the same mutex before it drops the child.
 */
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>
#include <strings.h>
#include <unistd.h>


namespace dovrik::testsupport {
namespace {

// Bounds the wait for the line with the port; kCallTimeout bounds the wait for each reply.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kCallTimeout = std::chrono::seconds(60);

// The server reads request bytes as Latin-1 code points, which JSON carries as UTF-8; this turns
// them back into the bytes that came over the wire.
std::string WireBytes(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // Code points 0x80 to 0xff take two UTF-8 bytes led by c2 or c3. For c3 a9, (3 << 6) | 0x29
    // gives the single byte e9; ASCII bytes pass through unchanged.
    if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string WireField(const nlohmann::json& j, const char* name) {
  return WireBytes(j.value(name, ""));
}

LoggedRequest ParseEntry(const nlohmann::json& j) {
  LoggedRequest r;
  // Defaults apply only to absent keys; a present value of the wrong type makes nlohmann throw.
  r.seq = j.value("seq", int64_t{0});
  r.connection = j.value("connection", int64_t{0});
  r.method = WireField(j, "method");
  r.target = WireField(j, "target");
  r.path = WireField(j, "path");
  r.version = WireField(j, "version");
  for (const auto& h : j.value("headers", nlohmann::json::array())) {
    // Name and value come as a two-element array, which keeps the order and repeated headers that
    // a JSON object would lose.
    r.headers.emplace_back(WireBytes(h.at(0).get<std::string>()),
                           WireBytes(h.at(1).get<std::string>()));
  }
  r.range = WireField(j, "range");
  r.status = j.value("status", 0);
  r.bytes_sent = j.value("bytes_sent", int64_t{0});
  r.body_length = j.value("body_length", int64_t{0});
  r.body = WireField(j, "body");
  r.complete = j.value("complete", false);
  r.route = j.value("route", "");
  r.time = j.value("time", 0.0);
  return r;
}

nlohmann::json RouteJson(const RouteValue& v) {
  switch (v.kind()) {
    case RouteValue::Kind::kNull:
      return nullptr;
    case RouteValue::Kind::kBool:
      return v.boolean();
    case RouteValue::Kind::kInt:
      return v.integer();
    case RouteValue::Kind::kDouble:
      return v.number();
    case RouteValue::Kind::kString:
      return v.text();
    case RouteValue::Kind::kArray: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.values()) out.push_back(RouteJson(item));
      return out;
    }
    case RouteValue::Kind::kObject: {
      auto out = nlohmann::json::object();
      // keys() and values() run in parallel, so index i belongs to both; if a key is repeated, its
      // last value wins.
      for (size_t i = 0; i < v.keys().size(); ++i) out[v.keys()[i]] = RouteJson(v.values()[i]);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The size test comes first because a string_view need not end in a null byte, and it keeps
    // "Range" from matching "Range-Unit" as a mere prefix.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string HTTPTestServerScript() { return SupportFile("http_test_server.py"); }

core::Result<std::unique_ptr<HTTPTestServer>> HTTPTestServer::Start(HTTPTestServerOptions options) {
  auto python = FindPython(options.python);
  if (!python) return core::Fail(python.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<HTTPTestServer> server(new HTTPTestServer());
  server->host_ = options.host;
  server->tls_ = options.tls;
  // -u turns off output buffering, so the port line and the replies are not held back in the pipe;
  // -B keeps Python from writing bytecode files into the source tree.
  std::vector<std::string> argv = {*python, "-u", "-B", HTTPTestServerScript(), "--host", options.host,
                                   "--port", std::to_string(options.port)};
  if (options.tls) {
    if (options.certificates) {
      server->certs_ = *options.certificates;
    } else {
      // The server object owns this folder, so the generated certificate files last as long as it
      // does. A set passed in by the caller gets no folder and must be kept by the caller.
      server->dir_ = std::make_unique<platform::ScopedTempDir>("dovrik-httpserver");
      if (server->dir_->Path().empty()) {
        return core::Fail(core::Error::New("testsupport: cannot make a temporary folder"));
      }
      auto certs = MakeTestCertificates(server->dir_->Path(), options.cert);
      if (!certs) return core::Fail(core::Wrap(certs.error(), "testsupport"));
      server->certs_ = *certs;
    }
    argv.insert(argv.end(), {"--cert", server->certs_.cert_file, "--key", server->certs_.key_file});
  }
  auto child = ChildProcess::Start({.argv = argv, .pipe_stdin = true, .pipe_stdout = true});
  if (!child) return core::Fail(core::Wrap(child.error(), "testsupport: start the HTTP server"));
  auto line = child->ReadLine(kStartTimeout);
  if (!line) return core::Fail(core::Wrap(line.error(), "testsupport: the HTTP server did not start"));
  try {
    // With port 0 the system picks the port, so the number the child reports is used, not the one
    // in options.
    server->port_ = nlohmann::json::parse(*line).at("port").get<int>();
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("testsupport: the HTTP server said {:?}", *line));
  }
  // child_ is filled last, so a server handed to the caller has a known port and a child to talk
  // to.
  server->child_.emplace(std::move(*child));
  return server;
}

HTTPTestServer::~HTTPTestServer() { Stop(); }

void HTTPTestServer::Stop() {
  // Waits for an exchange in progress to finish. Afterwards child_ is empty, so a second Stop does
  // nothing and later calls fail with "the server was stopped".
  std::lock_guard lock(mu_);
  if (child_) {
    // End of input makes the server leave on its own; the group is killed after that anyway.
    child_->Stop(std::chrono::milliseconds(500));
    child_.reset();
  }
}

std::string HTTPTestServer::Origin() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", h, port_);
}

std::string HTTPTestServer::Url(std::string_view path) const { return Origin() + std::string(path); }

core::Result<void> HTTPTestServer::Report(const core::Result<nlohmann::json>& reply) {
  if (reply) return {};
  // ADD_FAILURE is not fatal: the test is marked failed but runs on, so callers still get a value
  // back.
  ADD_FAILURE() << "test HTTP server: " << reply.error().Message();
  return core::Fail(reply.error());
}

core::Result<nlohmann::json> HTTPTestServer::Call(const nlohmann::json& command) {
  // Held from the write to the end of the read; otherwise two threads could take each other's
  // replies.
  std::lock_guard lock(mu_);
  if (!child_) return core::Fail(core::Error::New("the server was stopped"));
  std::string text;
  try {
    // dump without an indent escapes newlines inside strings, so the text is one line and the
    // added "\n" ends the command.
    text = command.dump();
  } catch (const nlohmann::json::exception& e) {
    // Strings must be UTF-8; exact bytes go base64-encoded (body_b64, headers_b64).
    return core::Fail(core::Errorf("{}: {}", command.value("cmd", ""), e.what()));
  }
  if (auto written = child_->Write(text + "\n"); !written) return core::Fail(written.error());
  auto line = child_->ReadLine(kCallTimeout);
  if (!line) return core::Fail(line.error());
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(*line);
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("bad reply {:?}", *line));
  }
  // A reply without "ok" counts as refused.
  if (!reply.value("ok", false)) {
    return core::Fail(core::Errorf("{}: {}", command.value("cmd", ""), reply.value("error", "")));
  }
  return reply;
}

core::Result<void> HTTPTestServer::SetRoute(const RouteValue& route) {
  // nlohmann turns a list of pairs that each start with a string into an object, here {"cmd":
  // "route", "route": {...}}.
  auto r = Call({{"cmd", "route"}, {"route", RouteJson(route)}});
  return Report(r);
}

core::Result<void> HTTPTestServer::UpdateRoute(std::string_view path, const RouteValue& fields) {
  // The fields travel under "set", so one named "path" cannot clash with the path that selects the
  // route.
  auto r = Call({{"cmd", "update"}, {"path", path}, {"set", RouteJson(fields)}});
  return Report(r);
}

core::Result<void> HTTPTestServer::RemoveRoute(std::string_view path) {
  auto r = Call({{"cmd", "remove"}, {"path", path}});
  return Report(r);
}

core::Result<void> HTTPTestServer::ClearRoutes() {
  auto r = Call({{"cmd", "clear_routes"}});
  return Report(r);
}

core::Result<void> HTTPTestServer::ClearLog() {
  auto r = Call({{"cmd", "clear_log"}});
  return Report(r);
}

std::vector<LoggedRequest> HTTPTestServer::Log() {
  auto r = Call({{"cmd", "log"}});
  std::vector<LoggedRequest> out;
  // A failed call gives an empty list, which looks like no requests, but the test is already
  // marked failed.
  if (!r) {
    (void)Report(r);
    return out;
  }
  for (const auto& e : r->at("log")) out.push_back(ParseEntry(e));
  return out;
}

bool HTTPTestServer::WaitForRequests(std::string_view path, size_t n,
                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each round fetches the whole log and counts before looking at the clock, so n of 0 succeeds at
  // once and a zero timeout still gets one look. The deadline does not cut short a call under way.
  while (RequestCount(path) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

HTTPTestServer::Connections HTTPTestServer::ConnectionStats() {
  auto r = Call({{"cmd", "stats"}});
  if (!r) {
    (void)Report(r);
    return {};
  }
  return {r->value("accepted", int64_t{0}), r->value("open", int64_t{0})};
}

std::vector<LoggedRequest> HTTPTestServer::Log(std::string_view path) {
  std::vector<LoggedRequest> out;
  // Log() returns a fresh list, so its entries can be moved out; the match is exact and ignores
  // the query.
  for (auto& e : Log()) {
    if (e.path == path) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace dovrik::testsupport
