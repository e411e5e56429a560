// Our FTP client: one control connection, logged in, with passive data connections opened
// through the caller's dial function (so a proxy and the caller's bounds apply to them too).
// Retrievals end by closing their data connection and reading the final reply; ABOR is never
// sent. One thread uses a Client at a time; its sockets may be closed from another thread to
// abort it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/conn.h"
#include "core/context.h"
#include "protocol/ftpdl/internal/listing.h"
#include "protocol/ftpdl/internal/reply.h"

namespace dovrik::ftpdl {

// Opens a data connection to "host:port" of a passive reply.
using DataDialFunc =
    std::function<core::Result<core::ConnPtr>(const core::Context& ctx, std::string_view addr)>;

class DataResponse;

struct ClientTLS {
  bool enabled = false;  // "PBSZ 0" and "PROT P" after the login
  // Explicit TLS: after "AUTH TLS" the control channel continues over what this returns.
  std::function<core::Result<core::ConnPtr>()> upgrade;
};

// What a listing read: the entries, and the failure that ended it early (with the entries read
// before it).
struct Listing {
  std::vector<ListEntry> entries;
  core::Error err;
};

class Client {
 public:
  // Takes the control connection and reads the greeting (220); with tls.upgrade, "AUTH TLS" (234)
  // and the control channel over TLS.
  static core::Result<std::unique_ptr<Client>> Start(core::Conn* control, DataDialFunc dial,
                                                     ClientTLS tls = {});

  // USER/PASS (a reply to USER other than 230 or 331 is a LoginFailure), then FEAT, TYPE I and
  // UTF-8 when offered, "PBSZ 0" and "PROT P" under TLS.
  core::Result<void> Login(std::string_view user, std::string_view pass);
  bool Has(std::string_view feature) const { return features_.count(std::string(feature)) > 0; }

  core::Result<int64_t> Size(std::string_view path);
  // Whole seconds, UTC.
  core::Result<core::Time> ModTime(std::string_view path);
  core::Result<void> Raw(std::string_view command, int want);
  // The quoted directory of "257".
  core::Result<std::string> Pwd();
  core::Result<void> Noop();
  void Quit();
  // PRET when offered, a passive data connection, REST above offset 0, RETR (125 or 150).
  core::Result<std::unique_ptr<DataResponse>> Retr(const core::Context& ctx, std::string_view path,
                                                   int64_t offset);
  // The entries of directory path ("" for the working directory): "MLSD" when offered, else
  // "LIST"; lines that do not parse are skipped.
  Listing List(const core::Context& ctx, std::string_view path);

 private:
  friend class DataResponse;
  explicit Client(core::Conn* control, DataDialFunc dial)
      : control_(control), ch_(control), dial_(std::move(dial)) {}
  core::Result<core::ConnPtr> OpenData(const core::Context& ctx);

  core::Conn* control_;
  ControlChannel ch_;
  DataDialFunc dial_;
  std::set<std::string> features_;
  bool epsv_failed_ = false;
  ClientTLS tls_;
  core::ConnPtr secured_;  // the TLS layer over control_ after "AUTH TLS"
};

// One running retrieval.
class DataResponse {
 public:
  ~DataResponse();
  core::Result<size_t> Read(std::span<char> buf) { return data_->Read(buf); }
  // Closes the data connection, then reads the final reply (226 or 250; else a ReplyError).
  core::Result<void> Close();

 private:
  friend class Client;
  DataResponse(Client* client, core::ConnPtr data) : client_(client), data_(std::move(data)) {}
  Client* client_;
  core::ConnPtr data_;
  bool closed_ = false;
};

// Parses the "(h1,h2,h3,h4,p1,p2)" of 227 and the "(|||port|)" of 229: the port.
core::Result<int> PassivePort(const Reply& reply);

}  // namespace dovrik::ftpdl
