#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

// What a later start of the program asked for.
struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

// Runs on the guard's own thread.
using SecondLaunchHandler = std::function<void(SecondLaunch launch)>;

// Holds the per-user instance name (a Unix socket in a folder only the user can write, guarded by
// a lock on a file beside it; no session bus needed) and hands each later launch to the handler.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(FileDescriptor lock, std::filesystem::path socket_path, FileDescriptor listener,
                      SecondLaunchHandler handler);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  void serve(std::stop_token stop);

  FileDescriptor lock_;
  std::filesystem::path socket_path_;
  FileDescriptor listener_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  SecondLaunchHandler handler_;
  std::jthread thread_;
};

struct InstanceClaim {
  // Set when this process is the first; empty when the launch went to the running one.
  std::unique_ptr<SingleInstanceGuard> guard;
};

// Claims `name` for this user in `folder`, which must be the user's private folder: no other user
// may create files there, so no other user can hold or block the name. When a process of the same
// user holds it, this launch is forwarded there and the claim comes back without a guard.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view name,
                                            const SecondLaunch& launch, SecondLaunchHandler handler);

}  // namespace quenlark::platform
