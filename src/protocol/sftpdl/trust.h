// Trusting an SSH host key on a user's request: the key given as a public-key line is taken as
// it is; a SHA256 fingerprint is looked for among the keys the server presents (one scan for each
// group of host-key algorithms). The key is then checked against every known_hosts file and, when
// unknown (or changed and a replacement was asked for), recorded in the daemon's own file.
//
// Threads: any; trust requests run one after another within the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/services.h"
#include "protocol/sftpdl/host_key.h"

namespace dovrik::sftpdl {

// The fingerprint of the trusted key. user_files: the user's known_hosts files (read only).
// Errors: internal "sftp: no data directory"; invalid_input "invalid host: <why>", "expected an SSH
// public key or a SHA256 fingerprint"; conflicts wrapping core::ErrConflict (a revoked key, a
// changed key without replace, a server that presents another key now); scan failures
// classified; io errors of the rewrite.
core::Result<std::string> TrustHostKey(const core::Context& ctx, const core::Env& env,
                                       std::string_view host, std::string_view key_or_fingerprint,
                                       bool replace, const std::vector<std::string>& user_files);

// The key of text for addr ("host:port"): a public-key line as it is, else the server's key with
// that fingerprint.
core::Result<PublicKey> ResolveHostKey(const core::Context& ctx, const core::Env& env,
                                       std::string_view addr, std::string_view text);

// The server's key with fingerprint, scanning the six algorithm groups in order.
core::Result<PublicKey> FetchHostKey(const core::Context& ctx, const core::Env& env,
                                     std::string_view addr, std::string_view fingerprint);

// The key the server presents when offered algos (empty: the library's default order), captured
// before any login.
core::Result<PublicKey> ScanHostKey(const core::Context& ctx, const core::Env& env,
                                    std::string_view addr, const std::vector<std::string>& algos);

}  // namespace dovrik::sftpdl
