// OpenSSH known_hosts files: reading one into a checker (comma-separated host patterns with "*",
// "?" and "!" negation, "[host]:port" entries, hashed "|1|salt|hash" entries, "@revoked" lines
// that revoke a key for every host, "@cert-authority" lines that never match), and the daemon's
// rewrite of its own file when a key is trusted or forgotten, and the listing of its entries.
//
// Threads: a KnownHosts is read-only once made and may be asked from any thread. WriteKnownHost
// serialises rewrites within the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "protocol/sftpdl/host_key.h"

namespace dovrik::sftpdl {

class KnownHosts {
 public:
  enum class Verdict { kAccepted, kRevoked, kOther };
  struct Answer {
    Verdict verdict = Verdict::kOther;
    std::vector<PublicKey> known;  // kOther: the keys recorded for the host, in file order
  };

  // Parses file text. A malformed line is skipped and reported through warn (when given) as
  // "line <n>: <cause>"; it never discards the rest of the file, so a revocation further down
  // still counts.
  static KnownHosts Parse(std::string_view text,
                          const std::function<void(const std::string&)>& warn = {});

  // What the file says about key for addr ("host:port").
  Answer Check(std::string_view addr, const PublicKey& key) const;

 private:
  struct Line {
    bool revoked = false;
    std::vector<std::string> patterns;  // plain entries
    std::string salt, hash;             // hashed entries
    PublicKey key;
  };
  bool Matches(const Line& line, const std::string& host) const;

  std::vector<Line> lines_;
};

// Wildcard match of a known_hosts pattern ("*" any run, "?" one character), ASCII case ignored.
bool MatchPattern(std::string_view pattern, std::string_view text);

// The line to write for line when the entries of host (normalised) are removed, and whether it
// stays: blank lines go; comments, marker lines, hashed lines and lines of fewer than two fields
// stay as they are; the patterns equal to host are removed, and a line left without any goes.
std::pair<std::string, bool> DropHost(std::string_view line, std::string_view host);

// Records key for addr in the known_hosts file at path, replacing the plain entries of that host.
// Task errors (io, op "write"): "cannot create the data directory", "cannot read known_hosts",
// "cannot write known_hosts". A failed rewrite leaves the old file as it was.
core::Result<void> WriteKnownHost(const std::string& path, std::string_view addr,
                                  const PublicKey& key);

// One host pattern of a plain entry and its key.
struct KnownHostEntry {
  std::string host;
  std::string key_type;
  std::string fingerprint;
  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("keyType", key_type);
    v("fingerprint", fingerprint);
  }
};

// The plain entries of the known_hosts file at path, one for each host pattern of a line, in file
// order (negated patterns left out); none when the file does not exist. Hashed, revoked, certificate-authority and malformed
// lines are left out. Errors as WriteKnownHost's read ("cannot read known_hosts").
core::Result<std::vector<KnownHostEntry>> ListKnownHosts(const std::string& path);

// Removes the plain entries of addr ("host:port", or the normalised form) from the known_hosts file
// at path; how many lines named it. A file without them is left untouched. Errors as
// WriteKnownHost's.
core::Result<size_t> RemoveKnownHost(const std::string& path, std::string_view addr);

}  // namespace dovrik::sftpdl
