// The runs using each HTTP transport of the downloader's clients. A run's idle connections are
// closed when it ends, but the transport (and its idle pool) is shared with the other runs of the
// same route: closing them at every end would make each download from a server open a new
// connection. So they are closed when the last run using the transport ends.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <mutex>
#include <unordered_map>

#include "core/http.h"

namespace dovrik::httpdl {

class TransportUsers {
 public:
  // A run starts using t.
  void Join(const core::HTTPTransport* t);
  // A run stops using t; true when it was the last one.
  bool Leave(const core::HTTPTransport* t);

 private:
  std::mutex mu_;  // guards users_
  std::unordered_map<const core::HTTPTransport*, int> users_;
};

}  // namespace dovrik::httpdl
