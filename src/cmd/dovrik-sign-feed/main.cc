// Signs an update feed: dovrik-sign-feed <private key PEM file> [<feed file>]. Reads the feed from
// the file or from standard input and writes the signed document to standard output: the
// canonical form the signature covers, with the "signature" member first. The key is an Ed25519
// key as `openssl genpkey -algorithm ed25519` writes it; it stays with the makers, never in the
// repository.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/fs.h"
#include "updater/document.h"
#include "updater/sign.h"

namespace {

using namespace dovrik;

// Generous for a PEM key; a feed larger than the document limit is refused by the signer anyway.
constexpr int64_t kMaxKeyBytes = 64 * 1024;

int Fail(const std::string& message) {
  std::cerr << "dovrik-sign-feed: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: dovrik-sign-feed <private-key.pem> [<feed.json>]\n";
    return 2;
  }
  auto key = platform::ReadFileLimited(argv[1], kMaxKeyBytes);
  if (!key) return Fail("read the key: " + key.error().Message());
  std::string feed;
  if (argc == 3) {
    auto text = platform::ReadFileLimited(argv[2], updater::kMaxDocumentBytes);
    if (!text) return Fail("read the feed: " + text.error().Message());
    feed = std::move(*text);
  } else {
    feed.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto signed_feed = updater::SignFeed(feed, *key);
  if (!signed_feed) return Fail("sign the feed: " + signed_feed.error().Message());
  std::cout << *signed_feed << "\n";
  return std::cout.flush() ? 0 : Fail("write the signed feed");
}
