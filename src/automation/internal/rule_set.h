// The rules as the engine and the rule test meet them: a preparer that applies the matching rules
// to a new task, and the rules evaluated for a hypothetical download. The rules come compiled with
// the settings snapshot, so this part holds no state of its own and is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automation/internal/rules.h"
#include "automation/internal/shared.h"
#include "core/contracts.h"
#include "core/error.h"

namespace dovrik::automation {

class RuleSet {
 public:
  explicit RuleSet(Shared& shared) : s_(shared) {}
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // The rules preparer ("automation.rules", order 200): applies the matching rules to a new task,
  // refusing an excluded one with core::ErrForbidden. This part must outlive it.
  std::shared_ptr<core::Preparer> RulesPreparer();
  // The rules evaluated for a hypothetical download (source "ui" when it gives none).
  RuleTestResult TestRules(const RuleTest& test);

 private:
  class RulesPreparerImpl;

  // The ids of the matching rules; result gets their merged actions.
  std::vector<std::string> evaluate(const Snapshot& snap, const RuleInput& in,
                                    RuleResult& result) const;
  core::Result<void> prepare(core::Task& task, const core::AddRequest* request);

  Shared& s_;
};

}  // namespace dovrik::automation
