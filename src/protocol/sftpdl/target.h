// Reading sftp:// and scp:// links: host, port, user information, the remote path (absolute, or
// relative to the login directory for "/~", "/~/..." and no path) and whether a folder is named;
// the identity kept in resume state and the links of directory entries. Plain values and functions
// without state: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"
#include "protocol/xfer/conn.h"

namespace dovrik::sftpdl {

struct Target {
  core::URL u;        // the link as parsed, kept for entry links
  std::string host;   // without brackets and port
  std::string port;   // as written, "22" when none
  std::string user;   // of the link's user information
  std::string pass;
  bool has_pw = false;  // the link carries a password, even an empty one
  bool home = false;    // path is relative to the login directory
  std::string path;     // cleaned; absolute unless home (then possibly empty)
  bool is_dir = false;
  xfer::DialContextFunc dial;  // raw connections for the task's proxy; empty: the factory's

  // "host:port", the host in brackets when it holds ":".
  std::string Addr() const;
  // "sftp://[user@]host:port/path" ("/~/path" for home-relative paths), never with a password.
  std::string Resource() const;
};

// Refusals are task errors with op "probe": invalid_input ("invalid SFTP URL", "missing host in
// SFTP URL", "invalid port in SFTP URL", "invalid characters in SFTP path") and unsupported
// ("not an sftp:// URL").
core::Result<Target> ParseTarget(std::string_view raw);

// The link of one entry of the target's folder: the user name without password, no query or
// fragment, "/~/" for the login directory, the name escaped as one segment, "/" after a folder;
// "" when it cannot be built.
std::string EntryURL(const Target& target, std::string_view name, bool is_dir);

}  // namespace dovrik::sftpdl
