// The protective routines that run on every log record, every file name and every added link.
#include <benchmark/benchmark.h>

#include "core/log.h"
#include "security/redact.h"
#include "security/redacting_handler.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::security {
namespace {

// Writes nothing, so the handler's own cost is what is measured.
class NullWriter final : public core::LogWriter {
 public:
  core::Result<void> Write(std::string_view) override { return {}; }
};

const std::string kPlainText =
    "segment 3 of task 01J9ZK finished after 12.4s at 18.2 MB/s; merging into the output file";
const std::string kSecretText =
    "GET https://alice:pw@cdn.example.com/v/a.mp4?Expires=1&Signature=abc&Key-Pair-Id=K1 failed: "
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig; retry with token=abc123";

void BM_RedactString(benchmark::State& state) {
  const std::string& text = state.range(0) ? kSecretText : kPlainText;
  for (auto _ : state) benchmark::DoNotOptimize(RedactString(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) ? "with secrets" : "plain");
}
BENCHMARK(BM_RedactString)->Arg(0)->Arg(1);

void BM_RedactingHandlerRecord(benchmark::State& state) {
  auto inner = core::NewJSONHandler(std::make_shared<NullWriter>());
  core::Logger log(state.range(0) ? NewRedactingHandler(inner) : inner);
  Header headers = {{"Authorization", {"Bearer abc"}}, {"Accept", {"*/*"}}};
  for (auto _ : state) {
    log.Info("download failed", {{"task", "01J9ZK"},
                                 {"url", "https://h/x?token=abc&part=2"},
                                 {"bytes", 1048576},
                                 core::Attr::Any("headers", headers),
                                 {"err", core::Errorf("connection reset by peer")}});
  }
  state.SetLabel(state.range(0) ? "redacting JSON" : "JSON alone");
}
BENCHMARK(BM_RedactingHandlerRecord)->Arg(0)->Arg(1);

void BM_SanitizeFilename(benchmark::State& state) {
  const std::string name = "..\\Quarterly Report <final> \u202Ev2\u200B \u00E9t\u00E9 2026 " +
                           std::string(240, 'x') + ".pdf";
  for (auto _ : state) benchmark::DoNotOptimize(SanitizeFilename(name, 0));
}
BENCHMARK(BM_SanitizeFilename);

void BM_ValidateURL(benchmark::State& state) {
  const std::string url =
      state.range(0) ? "https://B\u00FCcher.example:8443/releases/2026/setup.exe?x=1"
                     : "https://downloads.example.com/releases/2026/dovrik-setup-x64.exe?x=1";
  for (auto _ : state) benchmark::DoNotOptimize(ValidateURL(url));
  state.SetLabel(state.range(0) ? "internationalized host" : "ASCII host");
}
BENCHMARK(BM_ValidateURL)->Arg(0)->Arg(1);

}  // namespace
}  // namespace dovrik::security
