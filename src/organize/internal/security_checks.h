// The security checks of file organization: the antivirus scanner for the current settings (and
// the "antivirus" capability it makes), and after the transfer the security finalizer's work (mark
// of the web, inspection, scan and quarantine). The name check at add time is CheckName
// (finalizers.h). Safe from any thread.
//
// Locking: scan_mu_ guards the scanner cache and is held for the whole of AVScanner, the
// factory's call included, so a scanner is built once per distinct settings value. It is taken by
// no other part.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/task.h"
#include "organize/internal/options.h"
#include "organize/internal/shared.h"

namespace dovrik::security {
class Scanner;
struct ScanResult;
}  // namespace dovrik::security

namespace dovrik::organize {

class SecurityChecks {
 public:
  SecurityChecks(const Shared& shared, ScannerFactory factory,
                 std::shared_ptr<security::Scanner> scanner)
      : s_(shared), scan_factory_(std::move(factory)), scanner_(std::move(scanner)) {}
  SecurityChecks(const SecurityChecks&) = delete;
  SecurityChecks& operator=(const SecurityChecks&) = delete;

  // The scanner for av: the fixed one without a factory, else the one the factory built for these
  // settings, built again only when a member differs from the last ones (the argument list
  // compared element by element).
  std::shared_ptr<security::Scanner> AVScanner(const core::AVSettings& av);
  // The "antivirus" capability: scanning is on and the scanner for the current settings detects
  // an engine (in custom mode: its command is an absolute executable file).
  bool AntivirusAvailable();
  // The security finalizer's work; fails with a cancelled context, and with the task error of
  // kind corrupted, op "scan" when the antivirus detected a threat (the files then go to the
  // quarantine folder of the data folder).
  [[nodiscard]] core::Result<void> Secure(const core::Context& ctx, core::Task& task,
                                          core::FinalizeContext& fc);

 private:
  struct QuarantineMove {
    std::vector<std::string> moved;  // the new paths
    std::string folder;              // the task's quarantine folder; empty when none was made
    core::Error err;                 // every failure, joined
  };

  core::Result<void> Scan(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc,
                          const std::vector<std::string>& files, const core::Settings& s,
                          bool forced);
  core::Result<void> Quarantine(const core::Context& ctx, core::Task& task,
                                core::FinalizeContext& fc, const security::ScanResult& result);
  QuarantineMove MoveToQuarantine(const core::Context& ctx, const core::Task& task,
                                  const std::vector<std::string>& files);

  const Shared& s_;
  const ScannerFactory scan_factory_;

  std::mutex scan_mu_;  // guards scanner_, scan_for_, scan_built_
  std::shared_ptr<security::Scanner> scanner_;
  core::AVSettings scan_for_;
  bool scan_built_ = false;
};

}  // namespace dovrik::organize
