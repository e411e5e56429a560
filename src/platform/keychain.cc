/*
 * Keeps credentials through libsecret's blocking password calls. Each operation first checks for a
 * session bus, then makes one call that finds the entry by schema and attributes, and turns a
 * GError into a core::Error. A missing entry gets an error value of its own, so callers can tell
 * absence from failure. The calls share no state but the constant schema.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/error.h"

namespace dovrik::platform {

const core::Error ErrKeychainNotFound = core::Error::New("keychain entry not found");
const core::Error ErrKeychainTooBig = core::Error::New("keychain refused the value size");

namespace {

const SecretSchema* Schema() {
  // The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
  // matching too, so changing it or an attribute name leaves entries already stored unfound.
  static const SecretSchema schema = {"org.dovrik.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of err, which must not be null. The message is formatted into the result before
// the free; a failed lookup reads "secret service lookup: <message>".
core::Error FromGError(GError* err, std::string_view op) {
  core::Error out = core::Errorf("secret service {}: {}", op, err->message);
  g_error_free(err);
  return out;
}

class SecretServiceKeychain final : public Keychain {
 public:
  core::Result<std::string> Get(const std::string& service, const std::string& key) override {
    if (!HasSessionBus()) return core::Fail(NoBusError());
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(Schema(), nullptr, &err, "service", service.c_str(),
                                               "key", key.c_str(), nullptr);
    // A null value comes back both on failure and when nothing matches, so err has to be tested
    // first.
    if (err) return core::Fail(FromGError(err, "lookup"));
    if (!value) return core::Fail(ErrKeychainNotFound);
    // Copied before libsecret's buffer is released; secret_password_free also wipes that buffer.
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  core::Result<void> Set(const std::string& service, const std::string& key,
                         const std::string& value) override {
    if (!HasSessionBus()) return core::Fail(NoBusError());
    GError* err = nullptr;
    // The label is what keyring tools display; Get and Delete search by the two attributes
    // instead.
    std::string label = service + ": " + key;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &err, "service",
                                             service.c_str(), "key", key.c_str(), nullptr);
    if (err) return core::Fail(FromGError(err, "store"));
    if (!ok) return core::Fail(core::Error::New("secret service store: refused"));
    return {};
  }

  core::Result<void> Delete(const std::string& service, const std::string& key) override {
    if (!HasSessionBus()) return core::Fail(NoBusError());
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(Schema(), nullptr, &err, "service",
                                                  service.c_str(), "key", key.c_str(), nullptr);
    if (err) return core::Fail(FromGError(err, "clear"));
    // FALSE with no error set means that no entry matched.
    if (!removed) return core::Fail(ErrKeychainNotFound);
    return {};
  }

 private:
  static core::Error NoBusError() { return core::Error::New("secret service: no session bus"); }
};

}  // namespace

bool HasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  // With XDG_RUNTIME_DIR=/run/user/1000 this tests /run/user/1000/bus, which must be a socket; no
  // connection is tried.
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<Keychain> NewOSKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace dovrik::platform
