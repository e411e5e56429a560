/*
 * Checks that a reset or refused connection is recognised by its errno, however the error is
 * wrapped.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/classify.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {
namespace {

TEST(IsResetOrRefused, FindsTheSystemErrorAnywhereInTheChain) {
  // Here the system error is held in a field of another error, so the walk has to enter nested
  // causes too.
  auto net = std::make_shared<core::NetError>();
  net->op = "read";
  net->err = core::SysErr("read", ECONNRESET);
  struct Row {
    std::string name;
    core::Error err;
    bool want;
  } rows[] = {
      {"reset", core::SysErr("read", ECONNRESET), true},
      {"refused, wrapped", core::Wrap(core::SysErr("connect", ECONNREFUSED), "dial"), true},
      {"inside a network error", core::Error(net), true},
      {"inside a task error",
       core::NewError(core::ErrorKind::kNetwork, "read", "x", core::SysErr("", ECONNRESET)), true},
      {"aborted is not reported on POSIX", core::SysErr("read", ECONNABORTED), false},
      {"other errno", core::SysErr("read", ETIMEDOUT), false},
      {"no error", core::Error(), false},
      {"text only", core::Error::New("connection reset by peer"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row with an empty Error must give false, so a caller can ask without checking first that
    // there is an error.
    EXPECT_EQ(IsResetOrRefused(row.err), row.want);
  }
}

}  // namespace
}  // namespace dovrik::httpdl
