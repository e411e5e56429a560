// Private message buses for tests of the desktop services: a dbus-daemon of the test's own (no
// service activation, so nothing installed on the machine is ever started), and python-dbusmock
// services on it whose method calls are logged to a file the test reads. A test that needs the
// system bus starts a second TestBus and hands its address over as the system bus: the machine's
// own buses (and its real power calls) are never reached.
//
// One thread at a time may use an object; destruction stops the mocks and the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

namespace dovrik::testsupport {

class TestBus {
 public:
  // Starts a bus listening in dir (which must exist). Errors: the start failures, or no address.
  [[nodiscard]] static core::Result<std::unique_ptr<TestBus>> Start(const std::string& dir);
  ~TestBus();

  const std::string& Address() const { return address_; }

  // Starts "python3 -m dbusmock <args>" connected to this bus (as the system bus with system),
  // its calls logged to log_file, and waits until it owns name. args name the service (a template,
  // or name, path and interface).
  [[nodiscard]] core::Result<void> Mock(const std::string& name, bool system,
                                        const std::vector<std::string>& args,
                                        const std::string& log_file);

  // Stops every mock started so far; the bus stays.
  void StopMocks();

  // Whether name has an owner on this bus.
  bool Owned(const std::string& name) const;

 private:
  TestBus() = default;

  std::string address_;
  std::vector<ChildProcess> mocks_;
  std::unique_ptr<ChildProcess> daemon_;
};

// The lines of a dbusmock log without their time stamps ("ShowItems [\"file:///x\"] \"\"").
std::vector<std::string> MockCalls(const std::string& log_file);

}  // namespace dovrik::testsupport
