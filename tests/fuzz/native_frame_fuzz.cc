// The native-messaging frame reader on any input: never crashes, consumes the stream in step
// (every frame it returns re-encodes to the bytes it read), and an oversize frame's id is short.
// A small limit puts the oversize path within reach of short inputs.
#include <cstdlib>
#include <string>

#include "core/classify.h"
#include "nativehost/framing.h"
#include "nativehost/framing_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrik::nativehost;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
  PieceReader in(input, piece);
  for (int frames = 0; frames < 1000; ++frames) {
    const size_t before = in.Consumed();
    auto body = ReadMessage(in, 64);
    if (body) {
      if (Frame(*body) != input.substr(before, in.Consumed() - before)) std::abort();
      if (body->size() > 64) std::abort();
      (void)PeekID(*body);
      continue;
    }
    if (auto big = dovrik::core::As<TooLargeError>(body.error())) {
      if (big->id.size() > kMaxIDBytes || big->size <= 64) std::abort();
      if (in.Consumed() - before != 4 + size_t{big->size}) std::abort();
      continue;
    }
    if (body.error() != dovrik::core::ErrEOF && body.error() != dovrik::core::ErrUnexpectedEOF) {
      std::abort();
    }
    break;
  }
  return 0;
}
