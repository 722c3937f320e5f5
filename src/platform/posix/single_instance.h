#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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
#include "platform/posix/launch_message.h"

namespace quenlark::platform {

// Runs on the guard's own thread, once for each launch, however often its start sent it, and only
// for a launch whose start has been told it was taken: a start that gave up has its launch dropped.
using SecondLaunchHandler = std::function<void(SecondLaunch launch)>;

// How the guard serves later starts. Connections are served side by side, so one that sends
// nothing holds no other: each may take `read_limit` to send its launch, and at most
// `max_connections` are open at once (more wait to be accepted).
struct InstanceServing {
  std::chrono::milliseconds read_limit{1'000};
  std::size_t max_connections = 16;
  // Asked before each launch is acknowledged: whether the instance can act on it now. One that
  // is still starting (it may yet fail, a display missing) or may end soon would lose it, so its
  // start is told to wait: it tries again, and takes the name itself once the running one has
  // let it go. Without it, the instance always takes launches.
  std::function<bool()> takes_launches;
};

// How long a later start tries to hand its launch to the running one, or to take the name once the
// running one has let it go, every try and every wait within it (connecting to a full queue,
// sending, the acknowledgement) counted together.
struct InstanceForwarding {
  std::chrono::milliseconds limit{5'000};
  // How long, in all from its beginning, a start goes on trying once a running instance has told
  // it to wait, however many it meets on the way (the one ending, then the start that took the
  // name after it). Where no instance tells it to wait (stopped, hung), `limit` is all it gets.
  std::chrono::milliseconds passing_limit{0};
};

// The name of the guard's thread, as /proc and a debugger show it.
inline constexpr std::string_view instance_thread_name = "instance-guard";

// Holds the per-user instance name (a Unix socket in a folder only the user can write, guarded by
// a lock on a file beside it; no session bus needed) and hands each later launch to the handler.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(FileDescriptor lock, std::filesystem::path socket_path, FileDescriptor listener,
                      SecondLaunchHandler handler, InstanceServing serving);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  struct Connection;
  void serve(std::stop_token stop);
  void accept_connections(std::vector<Connection>& open);
  // An empty descriptor when no connection can be taken now.
  FileDescriptor accept_next();
  bool listening(const std::vector<Connection>& open) const;
  // Gives whether the connection is done with.
  bool read_from(Connection& connection);
  void take(const FileDescriptor& socket, const LaunchMessage& message);

  FileDescriptor lock_;
  std::filesystem::path socket_path_;
  FileDescriptor listener_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  // Held so that, with the process's descriptors all in use, a waiting start can still be
  // taken: it is closed to make room for that one connection and opened again afterwards.
  FileDescriptor spare_;
  // While no connection can be taken at all, the listener is left alone until then, since the
  // start stays queued and the listener would report it again at once.
  std::chrono::steady_clock::time_point listen_again_{};
  SecondLaunchHandler handler_;
  const InstanceServing serving_;
  // The ids of the launches handled last, so that a launch sent again is only acknowledged.
  std::deque<std::string> handled_ids_;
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
                                            const SecondLaunch& launch, SecondLaunchHandler handler,
                                            InstanceServing serving = {}, InstanceForwarding forwarding = {});

}  // namespace quenlark::platform
