// The remote-files routes of the "sftp" feature, served on the local listener only: POST
// /api/v1/sftp/known-hosts records an SFTP server's host key as trusted (by the task that was
// refused for it, or by host and key), GET lists the keys so recorded and DELETE ?host= forgets
// one host's, and POST /api/v1/remote/list lists an FTP, FTPS or SFTP
// folder so that the user can pick files. The key recording and the listings belong to the
// downloaders; each call runs under a 60-second bound of its own inside the request's context.
//
// A feature setup builds it over the shared environment, the engine as manager, an FTP downloader
// kept for listings and the registered SFTP downloader, and mounts it on the API server:
//   auto module = std::make_unique<remotefiles::RemoteFilesModule>(env, &engine, ftp, sftp);
//   api::Options{..., .modules = {module.get()}};
//
// Thread-safety: nothing changes after construction; the handlers run on the server's threads at
// once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiutil/http.h"
#include "core/manager.h"
#include "core/services.h"
#include "protocol/ftpdl/downloader.h"
#include "protocol/sftpdl/downloader.h"
#include "protocol/xfer/state.h"

namespace dovrik::remotefiles {

// The bound of one trust or listing.
inline constexpr core::Duration kCallTimeout = std::chrono::seconds(60);

struct TrustBody {
  std::string task_id;
  std::string fingerprint;
  std::string host;
  std::string key;  // a "SHA256:" fingerprint or a public-key line
  bool replace = false;
  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("fingerprint", fingerprint);
    v("host", host);
    v("key", key);
    v("replace", replace);
  }
};

struct TrustResult {
  std::string host;
  std::string fingerprint;
  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("fingerprint", fingerprint);
  }
};

struct KnownHostList {
  std::vector<sftpdl::KnownHostEntry> hosts;
  template <class V>
  void Fields(V& v) {
    v("hosts", hosts);
  }
};

struct ListBody {
  std::string url;
  template <class V>
  void Fields(V& v) {
    v("url", url);
  }
};

class RemoteFilesModule final : public apiutil::Module {
 public:
  // m must outlive the module; ftp and sftp must not be null.
  RemoteFilesModule(core::Env env, core::TaskControl* m, std::shared_ptr<ftpdl::Downloader> ftp,
                    std::shared_ptr<sftpdl::Downloader> sftp)
      : env_(std::move(env)), m_(m), ftp_(std::move(ftp)), sftp_(std::move(sftp)) {}

  void RegisterRoutes(apiutil::Router& router) override;

  // Trusts the key the body names; validation errors (400), the manager's task-not-found,
  // core::ErrInvalidState for a task not refused for its host key, core::ErrConflict for a key
  // status other than "unknown" or a fingerprint other than the recorded one, and TrustHostKey's
  // own errors.
  core::Result<TrustResult> Trust(const core::Context& ctx, TrustBody body);
  // The folder's entries: ValidateURL with security.allowedSchemes, then ftp and ftps links to the
  // FTP downloader, sftp and scp links to the SFTP downloader; any other scheme is a validation
  // error of "url".
  core::Result<xfer::ListResult> List(const core::Context& ctx, const std::string& url);

 private:
  void HandleTrust(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleList(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleKnownHosts(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleForget(apiutil::ResponseWriter& w, apiutil::Request& r);

  core::Env env_;
  core::TaskControl* m_;
  std::shared_ptr<ftpdl::Downloader> ftp_;
  std::shared_ptr<sftpdl::Downloader> sftp_;
};

// Whether text is "SHA256:" (this case) and 1 to 64 characters that, without their trailing "=",
// are only ASCII letters, digits, "+" and "/".
bool IsSHA256Fingerprint(std::string_view text);

}  // namespace dovrik::remotefiles
