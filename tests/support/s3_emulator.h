// The S3 emulator (s3_emulator.py beside this file) as a test's peer: botocore checks every
// signature it receives. Started on 127.0.0.1 with a port of its own choosing; configured and read
// through its command pipe. Stopped with its process group on destruction.
//
// One thread at a time may use an object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/child_process.h"

namespace dovrik::testsupport {

class S3Emulator {
 public:
  // Errors: no Python with botocore, the spawn failure, no port announced within 20 s.
  [[nodiscard]] static core::Result<std::unique_ptr<S3Emulator>> Start();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", the endpoint of an S3 credential.
  std::string Endpoint() const;
  // Replaces the configuration (keys, objects, failures: see s3_emulator.py).
  void Configure(const nlohmann::json& config);
  // Every request so far.
  nlohmann::json Log();
  void Clear();
  // The logged requests of one method.
  std::vector<nlohmann::json> Requests(std::string_view method);

 private:
  explicit S3Emulator(ChildProcess child) : child_(std::move(child)) {}
  nlohmann::json Call(const nlohmann::json& command);

  ChildProcess child_;
  int port_ = 0;
};

}  // namespace dovrik::testsupport
