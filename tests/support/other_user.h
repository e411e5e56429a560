// Acting as another local user in tests of folders that other users can write to: a forked child
// that drops to the user nobody (65534) and does what the test asks there, so that what it plants
// belongs to someone else. Needs root; without it the tests skip with the reason.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace dovrik::testsupport {

inline constexpr unsigned kOtherUser = 65534;

// Why this process cannot act as another user, or none when it can.
std::optional<std::string> CannotActAsOtherUser();

// Runs fn on a thread of its own whose file-system identity (the owner and permission checks of
// every file call) is kOtherUser's, and waits for it; whether the thread could take that identity
// and fn returned true.
bool AsOtherUser(const std::function<bool()>& fn);

// Makes path reachable and writable by every user (bits mode), like a shared download folder.
bool ShareFolder(const std::string& path, unsigned mode = 0777);

// A process of kOtherUser that only waits to be killed: a live process id that is not ours.
// Destruction kills and reaps it. Pid() is -1 when it could not be made.
class OtherUserProcess {
 public:
  OtherUserProcess();
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP listener on 127.0.0.1 whose socket belongs to kOtherUser, served on a thread of this
// process: another user's program on a port one of ours expects. Each connection, one at a time,
// is read until its first request head is complete or it ends, answered with a JSON body that
// passes for a daemon's health answer, and closed; what it sent is kept.
class OtherUserListener {
 public:
  // Null when the socket could not be made as the other user.
  static std::unique_ptr<OtherUserListener> Start();
  ~OtherUserListener();

  int Port() const { return port_; }
  // Waits until every connection made before this call has been served (by serving one of its
  // own after them), then what each sent since the last call, in order.
  std::vector<std::string> Received();

 private:
  OtherUserListener() = default;
  void Serve();

  platform::UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;  // guards received_
  std::condition_variable changed_;
  std::vector<std::string> received_;
  bool stopping_ = false;  // set before the last connection that ends the thread
  std::thread thread_;
};

}  // namespace dovrik::testsupport
