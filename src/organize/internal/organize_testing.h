// Helpers shared by the organize package's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/settings.h"
#include "organize/service.h"
#include "platform/scoped_temp_dir.h"
#include "security/scanner.h"
#include "store/store.h"

namespace dovrik::organize::testing {

inline const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder with a real task store and a fake clock, for services without an engine. The
// settings are the defaults until a test edits them; the service reads them on each use.
struct ServiceHome {
  platform::ScopedTempDir dir{"dovrik-organize"};
  std::unique_ptr<store::Store> db =
      store::Store::Open(Bg(), dir.Path("dovrik.db"), {.logger = core::Logger()}).value();
  core::FakeClock clock;
  std::shared_ptr<core::Settings> settings = std::make_shared<core::Settings>();

  Options Base() {
    return Options{.settings = [s = settings] { return std::shared_ptr<const core::Settings>(s); },
                   .store = db.get(),
                   .paths = {.data = dir.Path()},
                   .clock = &clock,
                   .location = platform::Zone::UTC()};
  }
};

// The ClamAV test signature: ClamAV's hash line "<md5>:<size>:<name>" of kInfectedContent.
inline constexpr std::string_view kInfectedContent = "dovrik test payload\n";
inline constexpr std::string_view kSignatureLine =
    "dc525e6c441326342f02f6b81648d5ea:20:Dovrik.Test.Sig\n";
inline constexpr std::string_view kThreatName = "Dovrik.Test.Sig.UNOFFICIAL";

// Writes into dir/db the test signature and into dir/bin a clamscan that runs Debian's with only
// that signature (nothing downloaded, no freshclam). Returns the bin folder.
inline std::string WriteClamscan(const std::string& dir) {
  std::filesystem::create_directories(dir + "/db");
  std::filesystem::create_directories(dir + "/bin");
  WriteFile(dir + "/db/test.hdb", kSignatureLine);
  WriteFile(dir + "/bin/clamscan",
            "#!/bin/sh\nexec /usr/bin/clamscan --database='" + dir + "/db' \"$@\"\n");
  std::filesystem::permissions(dir + "/bin/clamscan", std::filesystem::perms::owner_all);
  return dir + "/bin";
}

// Scanners that find the ClamAV programs only in bin, never on the machine's PATH.
inline ScannerFactory LocalScanners(std::string bin) {
  struct Tools final : core::ToolLocator {
    explicit Tools(std::string d) : dir(std::move(d)) {}
    core::Result<std::string> Path(std::string_view name) override {
      return dir + "/" + std::string(name);
    }
    std::string dir;
  };
  return [bin = std::move(bin)](const core::AVSettings& av) {
    return std::shared_ptr<security::Scanner>(security::NewScanner(
        av,
        {security::WithToolLocator(std::make_shared<Tools>(bin)), [](security::Scanner::Config& c) {
           c.getenv = [](const char*) { return std::string("/nonexistent"); };
         }}));
  };
}

// Small files of a known content type.
inline std::string PdfBytes() {
  return std::string("%PDF-1.7\n") + std::string(64, '\x01') + "\n%%EOF\n";
}
inline std::string JpegBytes() {
  return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, '\x02');
}
inline std::string ElfBytes() {
  return std::string(
             "\x7F"
             "ELF\x02\x01\x01",
             7) +
         std::string(64, '\0');
}

}  // namespace dovrik::organize::testing
