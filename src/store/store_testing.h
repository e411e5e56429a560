// Test helpers of the store package: a temporary folder, a real authenticated cipher (AES-256-GCM
// over OpenSSL, a stand-in for the product cipher), a logger that keeps its lines, and raw SQL
// access to a database file beside the store.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/services.h"
#include "core/task.h"
#include "platform/scoped_temp_dir.h"
#include "store/sqlite.h"

namespace dovrik::store::testing {

class TempDir : public platform::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("dovrik-store") {}
  const std::string& path() const { return Path(); }
  std::string operator/(std::string_view rel) const { return Path(std::string(rel)); }
};

// The bytes of a file, "" when missing.
// A queued task of queue main.
inline core::Task MakeTask(std::string id, std::string url = "http://example.com/f.bin") {
  core::Task t;
  t.id = std::move(id);
  t.url = std::move(url);
  t.queue_id = "main";
  return t;
}

// A fixed instant the tests count from.
inline const core::Time kT0 = core::Time(std::chrono::seconds(1'700'000'000));

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// AES-256-GCM: 12-byte nonce, ciphertext, 16-byte tag. Another key fails to open.
class TestCipher final : public core::SecretCipher {
 public:
  explicit TestCipher(uint8_t key_byte) { key_.fill(key_byte); }

  core::Result<core::Bytes> Seal(const core::Bytes& plain) override {
    core::Bytes out(12 + plain.size() + 16);
    RAND_bytes(out.data(), 12);
    auto ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), out.data());
    EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  core::Result<core::Bytes> Open(const core::Bytes& sealed) override {
    if (sealed.size() < 28) return core::Fail(core::Error::New("test cipher: too short"));
    size_t len = sealed.size() - 28;
    core::Bytes out(len);
    auto ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data());
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data() + 12, static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<uint8_t*>(sealed.data() + 12 + len));
    int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return core::Fail(core::Error::New("test cipher: message authentication failed"));
    return out;
  }

 private:
  std::array<uint8_t, 32> key_;
};

// A logger whose JSON lines stay in memory.
struct CapturedLog {
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
  // The number of lines holding text.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A raw connection to the file, for fixtures and for looking behind the store.
inline Conn Raw(const std::string& path) {
  auto c = Conn::Open(path, false);
  (void)c->Exec("PRAGMA busy_timeout = 5000");
  return std::move(*c);
}

// The single integer of a query.
inline int64_t QueryInt(Conn& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  if (!st || !st->Step().value_or(false)) return -1;
  return st->Int(0);
}

// Zeroes the root page of an index of a closed database: the file still opens and reads, and
// its integrity scan reports the damage.
inline void DamageIndex(const std::string& path, std::string_view index) {
  int64_t page = 0, size = 0;
  {
    auto c = Raw(path);
    page = QueryInt(c, fmt::format("SELECT rootpage FROM sqlite_master WHERE name = '{}'", index));
    size = QueryInt(c, "PRAGMA page_size");
    (void)c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)c.Close();
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  std::string zeros(static_cast<size_t>(size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

}  // namespace dovrik::store::testing
