// Ed25519 key pairs made at test time, so no private key lives in the repository.
#pragma once

#include <string>

namespace dovrik::updater {

struct TestKey {
  std::string private_pem;  // PKCS#8 PEM, as SignFeed takes it
  std::string public_key;   // the 32 raw bytes, as VerifyFeed takes them
};

// A fresh key pair; aborts the test program when OpenSSL cannot make one.
TestKey MakeTestKey();

}  // namespace dovrik::updater
