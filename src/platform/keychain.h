// The operating system's credential store as the vault sees it: three calls on text entries filed
// under a service name and a key. On Linux it is the Secret Service (the desktop keyring over the
// session D-Bus, through libsecret); without a session bus every call fails at once, so a machine
// without a desktop session never waits on a bus that is not there.
//
// Thread-safety: implementations may be called from any thread; the vault runs one call at a time,
// each on a short-lived thread of its own, and tests inject keychains that hang or refuse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::platform {

// "keychain entry not found": Get or Delete of a key with no entry.
extern const core::Error ErrKeychainNotFound;
// "keychain refused the value size": Set of a value larger than the store takes.
extern const core::Error ErrKeychainTooBig;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The entry's value; ErrKeychainNotFound when there is none.
  virtual core::Result<std::string> Get(const std::string& service, const std::string& key) = 0;
  // Creates or replaces the entry; ErrKeychainTooBig when the store refuses the size.
  virtual core::Result<void> Set(const std::string& service, const std::string& key,
                                 const std::string& value) = 0;
  // Removes the entry; ErrKeychainNotFound when there is none.
  virtual core::Result<void> Delete(const std::string& service, const std::string& key) = 0;
};

// The Secret Service keychain: entries in the default collection with the attributes "service" and
// "key" and the label "<service>: <key>".
std::shared_ptr<Keychain> NewOSKeychain();

// Whether a session bus is there to ask ($DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus).
bool HasSessionBus();

}  // namespace dovrik::platform
