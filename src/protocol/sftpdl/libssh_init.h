// The SSH library's process-wide set-up, done once before its first use. Any thread.
#pragma once

namespace dovrik::sftpdl {

void EnsureLibssh();

}  // namespace dovrik::sftpdl
