/*
 * Runs a private D-Bus daemon for tests and puts python-dbusmock services on it. TestBus::Start
 * writes the daemon's configuration and reads its address from its output; Mock then launches a
 * service against that address and returns once the service owns its name. Services write their
 * calls to a log file, which MockCalls reads back. The bus owns the daemon and the mocks and stops
 * them when destroyed.
 */
#include "support/dbus_mock.h"

#include <gio/gio.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/dbus_call.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/wait.h"

namespace dovrik::testsupport {

namespace {

// Only the listening socket and an open policy: no service folders, so no activation.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The system's programs, also for tests that put stand-ins alone on PATH.
std::string SystemProgram(const std::string& name) {
  // If the lookup fails, the bare name is returned, and ChildProcess::Start then reports the
  // missing program.
  return platform::LookPath(name, "/usr/bin:/bin:" + platform::Getenv("PATH")).value_or(name);
}

}  // namespace

core::Result<std::unique_ptr<TestBus>> TestBus::Start(const std::string& dir) {
  const std::string config = dir + "/bus.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the daemon reads it.
  std::ofstream(config) << fmt::format(kConfig, dir);
  auto daemon =
      ChildProcess::Start({.argv = {SystemProgram("dbus-daemon"), "--config-file=" + config,
                                    "--print-address", "--nofork"},
                           .pipe_stdout = true,
                           .stderr_file = dir + "/bus.log"});
  if (!daemon) return core::Fail(daemon.error());
  // The daemon prints its address once it is set up to listen, so reading this line also waits
  // until clients can connect.
  auto address = daemon->ReadLine(std::chrono::seconds(20));
  if (!address) return core::Fail(core::Wrap(address.error(), "dbus-daemon gave no address"));
  std::unique_ptr<TestBus> bus(new TestBus());
  bus->address_ = *address;
  bus->daemon_ = std::make_unique<ChildProcess>(std::move(*daemon));
  return bus;
}

TestBus::~TestBus() {
  // Mocks go first, while the bus they are connected to still runs.
  StopMocks();
  if (daemon_) daemon_->Stop();
}

void TestBus::StopMocks() {
  for (ChildProcess& mock : mocks_) mock.Stop();
  mocks_.clear();
}

bool TestBus::Owned(const std::string& name) const {
  auto reply = platform::CallDBus({.address = address_},
                                  {.destination = "org.freedesktop.DBus",
                                   .path = "/org/freedesktop/DBus",
                                   .interface = "org.freedesktop.DBus",
                                   .method = "NameHasOwner"},
                                  g_variant_new("(s)", name.c_str()));
  // A failed call reads as not owned, so Mock's wait simply asks again.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

core::Result<void> TestBus::Mock(const std::string& name, bool system,
                                 const std::vector<std::string>& args,
                                 const std::string& log_file) {
  auto python = FindPython();
  if (!python) return core::Fail(python.error());
  // ChildOptions has no environment field, so env sets the bus address for the mock alone and the
  // test's own environment stays as it is.
  std::vector<std::string> argv{
      SystemProgram("env"),
      fmt::format("{}={}", system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
                  address_),
      *python,
      "-m",
      "dbusmock",
      system ? "--system" : "--session",
      "-l",
      log_file};
  argv.insert(argv.end(), args.begin(), args.end());
  auto mock = ChildProcess::Start({.argv = argv, .stdout_file = log_file + ".out"});
  if (!mock) return core::Fail(mock.error());
  // Stored before the wait, so that a mock that never takes its name is still stopped along with
  // the bus.
  mocks_.push_back(std::move(*mock));
  // Ending the wait when the mock exits makes a missing dbusmock module fail quickly instead of
  // after 30 seconds. Owned is asked again because the wait may have ended for that reason.
  if (!WaitUntil([&] { return Owned(name) || !mocks_.back().Running(); },
                 std::chrono::seconds(30)) ||
      !Owned(name)) {
    return core::Fail(
        core::Errorf("dbusmock did not take {} (is python3-dbusmock installed?)", name));
  }
  return {};
}

std::vector<std::string> MockCalls(const std::string& log_file) {
  std::ifstream in(log_file);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    // Drops the timestamp that dbusmock puts first: "12.5 Notify 3" becomes "Notify 3". A line
    // without a space is kept whole.
    auto space = line.find(' ');
    calls.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return calls;
}

}  // namespace dovrik::testsupport
