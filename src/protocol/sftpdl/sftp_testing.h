// Helpers of the SFTP tests: a credential store with fixed answers and key files made by
// ssh-keygen.
#pragma once

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/credential.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/text.h"
#include "netx/factory.h"
#include "protocol/sftpdl/host_key.h"
#include "support/child_process.h"
#include "support/counting_factory.h"
#include "support/real_servers.h"

namespace dovrik::sftpdl::testing {

class FakeStore final : public core::CredentialStore {
 public:
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context& ctx, std::string_view,
      const std::vector<core::CredentialType>& types) override {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (fail) return core::Fail(fail);
    if (by_host && std::find(types.begin(), types.end(), by_host->type) == types.end()) {
      return std::optional<core::Credential>();
    }
    return by_host;
  }
  core::Result<core::Credential> Get(const core::Context& ctx, std::string_view id) override {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (by_id && by_id->id == id) return *by_id;
    return core::Fail(core::ErrNotFound);
  }
  std::optional<core::Credential> by_host;
  std::optional<core::Credential> by_id;
  core::Error fail;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The private key text of a new key pair at path (path + ".pub" holds the public line).
inline std::string NewKey(const std::string& path, const std::string& type,
                          const std::string& passphrase = "", bool pem = false) {
  if (auto made = testsupport::SshKeygen(path, type, passphrase, pem); !made) {
    ADD_FAILURE() << made.error().Message();
    return "";
  }
  return ReadAll(path);
}

// A new Ed25519 host key at path (for the scripted server): its public half.
inline core::Result<PublicKey> NewHostKey(const std::string& path) {
  if (auto made = testsupport::SshKeygen(path, "ed25519"); !made) return core::Fail(made.error());
  return ParseAuthorizedKey(ReadAll(path + ".pub"));
}

inline core::Credential KeyCredential(std::string key, std::string user = "",
                                      std::string passphrase = "") {
  core::Credential c{.id = "k1", .type = core::CredentialType::kSSHKey, .username = std::move(user),
                     .secret = std::move(key)};
  if (!passphrase.empty()) c.extra["passphrase"] = std::move(passphrase);
  return c;
}

}  // namespace dovrik::sftpdl::testing

namespace dovrik::sftpdl::testing {

inline std::string WireString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
  out += s;
  return out;
}

// A well-formed public key of type whose key material is seed repeated: distinct seeds give
// distinct keys.
inline PublicKey FakeKey(const std::string& type, char seed) {
  return PublicKey{.type = type, .blob = WireString(type) + WireString(std::string(32, seed))};
}

// "patterns type base64" for key.
inline std::string KnownLine(const std::string& patterns, const PublicKey& key) {
  return patterns + " " + key.type + " " + core::Base64Encode(key.blob);
}

// An environment over the real network factory with the test's own settings (no proxy) and data
// folder, its per-host slots counted.
class SftpTestEnv {
 public:
  explicit SftpTestEnv(std::string data_dir = "") {
    settings.network.proxy.mode = "none";
    auto inner = netx::NewFactory(
        {.settings = [this] { return std::make_shared<const core::Settings>(settings); },
         .version = "test",
         .load_system_proxy = netx::NoSystemProxy});
    factory = std::make_shared<testsupport::CountingFactory>(inner);
    env.http = factory;
    env.settings = [this] { return std::make_shared<const core::Settings>(settings); };
    env.data_dir = std::move(data_dir);
  }
  SftpTestEnv(const SftpTestEnv&) = delete;
  SftpTestEnv& operator=(const SftpTestEnv&) = delete;

  core::Settings settings = core::DefaultSettings("");
  std::shared_ptr<testsupport::CountingFactory> factory;
  core::Env env;
};

// tests/support/ssh_test_server.py (paramiko) in one mode, listening on a port it chose; stopped
// with the object.
class ScriptedServer {
 public:
  static core::Result<ScriptedServer> Start(const std::string& mode, const std::string& key) {
    auto python = testsupport::FindPython("/usr/bin/python3");
    if (!python) return core::Fail(python.error());
    auto child = testsupport::ChildProcess::Start(
        {.argv = {*python, "-B", testsupport::SupportFile("ssh_test_server.py"), mode, key},
         .pipe_stdout = true});
    if (!child) return core::Fail(child.error());
    auto line = child->ReadLine(std::chrono::seconds(30));
    if (!line) return core::Fail(line.error());
    if (!line->starts_with("PORT ")) return core::Fail(core::Errorf("server said {}", *line));
    return ScriptedServer(std::move(*child), std::stoi(line->substr(5)));
  }
  int port() const { return port_; }

 private:
  ScriptedServer(testsupport::ChildProcess child, int port)
      : child_(std::move(child)), port_(port) {}
  testsupport::ChildProcess child_;
  int port_;
};

}  // namespace dovrik::sftpdl::testing
