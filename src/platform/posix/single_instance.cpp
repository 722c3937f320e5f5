#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/random.h"

namespace quenlark::platform {

namespace {

constexpr std::size_t max_launch_bytes = 64 * 1024;
// How long a later start waits for the running one to take its launch, each time it sends it.
constexpr int acknowledgement_wait_ms = 1000;
constexpr auto pause_between_attempts = std::chrono::milliseconds(50);
// A running instance that is starting or ending takes seconds; asking it more often than this
// only takes time from it.
constexpr auto pause_while_told_to_wait = std::chrono::milliseconds(200);
// Long enough that a listener that cannot take a connection costs nothing; short against the
// time a start waits.
constexpr auto accept_back_off = std::chrono::milliseconds(250);
constexpr char acknowledgement = '1';
constexpr char wait_answer = 'w';
constexpr std::size_t remembered_launch_ids = 64;

using SteadyClock = std::chrono::steady_clock;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("The single-instance socket's path is too long.");
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

std::optional<ucred> peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

bool peer_is_this_user(int fd) {
  const auto peer = peer_of(fd);
  return peer && peer->uid == getuid();
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int ready;
  do ready = poll(&entry, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

Result<FileDescriptor> unix_socket(int flags = 0) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return fail("The single-instance socket could not be made: " + os_error_text(errno));
  return FileDescriptor(fd);
}

int milliseconds_until(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// A connect to a listener whose queue is full sleeps until the listener takes a connection; the
// send time-out is what bounds that sleep. A zero time-out would mean no bound at all.
bool bound_connect_until(int fd, SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return false;
  const timeval limit{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

Status connect_until(int fd, const sockaddr_un& address, SteadyClock::time_point deadline) {
  if (!bound_connect_until(fd, deadline)) return fail("The running instance could not be reached in time.");
  int connected;
  do connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR && bound_connect_until(fd, deadline));
  // The send time-out ended a connect whose listener's queue stayed full until the deadline.
  if (connected != 0 && errno == EAGAIN) return fail("The running instance could not be reached in time.");
  if (connected != 0) return fail("The running instance could not be reached: " + os_error_text(errno));
  return ok();
}

// Without SIGPIPE: the running instance may have closed the connection.
Status send_until(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, milliseconds_until(deadline)))
        return fail("The running instance did not take the launch.");
    } else {
      return fail("The running instance could not be reached: " + os_error_text(errno));
    }
  }
  return ok();
}

// What the running instance answered a launch.
enum class Answer { taken, wait, none };

// The running instance acts on a launch only once it has written the acknowledgement. Past the
// wait this side stops reading before it looks a last time: from then on that write fails, and
// one made before is still read, so a start never reports failure for a launch that is acted on.
Answer answer_to(int fd, int wait_ms) {
  (void)wait_for(fd, POLLIN, wait_ms);
  ::shutdown(fd, SHUT_RD);
  char answer = 0;
  ssize_t got;
  do got = recv(fd, &answer, 1, MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  if (got != 1) return Answer::none;
  if (answer == acknowledgement) return Answer::taken;
  return answer == wait_answer ? Answer::wait : Answer::none;
}

Result<Answer> forward_launch(const sockaddr_un& address, const LaunchMessage& message,
                             SteadyClock::time_point deadline) {
  auto connection = unix_socket();
  if (!connection) return fail(connection.error());
  if (auto connected = connect_until(connection->get(), address, deadline); !connected) return fail(connected.error());
  const auto peer = peer_of(connection->get());
  if (!peer || peer->uid != getuid()) return fail("The instance name is held by a program of another user.");
  if (auto sent = send_until(connection->get(), encode_launch_message(message), deadline); !sent) return fail(sent.error());
  shutdown(connection->get(), SHUT_WR);
  const int wait_ms = std::min(acknowledgement_wait_ms, milliseconds_until(deadline));
  const Answer answer = answer_to(connection->get(), wait_ms);
  if (answer == Answer::none) return fail("The running instance did not take the launch.");
  return answer;
}

FileDescriptor open_spare() { return FileDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

// A later start's connection, until its whole launch has come or its time is up.
struct SingleInstanceGuard::Connection {
  FileDescriptor socket;
  std::string received;
  SteadyClock::time_point deadline;
};

SingleInstanceGuard::SingleInstanceGuard(FileDescriptor lock, std::filesystem::path socket_path,
                                         FileDescriptor listener, SecondLaunchHandler handler,
                                         InstanceServing serving)
    : lock_(std::move(lock)),
      socket_path_(std::move(socket_path)),
      listener_(std::move(listener)),
      spare_(open_spare()),
      handler_(std::move(handler)),
      serving_(std::move(serving)) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    wake_read_ = FileDescriptor(ends[0]);
    wake_write_ = FileDescriptor(ends[1]);
  }
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
  thread_.request_stop();
  if (wake_write_.valid()) (void)write_all(wake_write_.get(), "x");
  thread_.join();
  // Still under the lock, so the next holder never loses its socket to this clean-up.
  ::unlink(socket_path_.c_str());
}

void SingleInstanceGuard::serve(std::stop_token stop) {
  pthread_setname_np(pthread_self(), std::string(instance_thread_name).c_str());
  std::vector<Connection> open;
  while (!stop.stop_requested()) {
    if (!spare_.valid()) spare_ = open_spare();
    // The wake pipe first, the listener second, then each open connection. With nothing to wait
    // out, the thread sleeps until a start connects or the guard ends.
    const bool listen = listening(open);
    const auto listener_events = static_cast<short>(listen ? POLLIN : 0);
    std::vector<pollfd> watched{{wake_read_.get(), POLLIN, 0}, {listener_.get(), listener_events, 0}};
    std::optional<SteadyClock::time_point> next_deadline;
    if (!listen && open.size() < serving_.max_connections) next_deadline = listen_again_;
    for (const Connection& connection : open) {
      watched.push_back({connection.socket.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline.value_or(connection.deadline), connection.deadline);
    }
    const int timeout_ms = next_deadline ? milliseconds_until(*next_deadline) : -1;
    if (poll(watched.data(), watched.size(), timeout_ms) < 0) {
      // Such as more descriptors watched than the process may now hold: not a reason to spin.
      if (errno != EINTR) std::this_thread::sleep_for(accept_back_off);
      continue;
    }

    std::vector<Connection> still_open;
    for (std::size_t index = 0; index < open.size(); ++index) {
      const bool done = (watched[index + 2].revents != 0 && read_from(open[index])) ||
                        SteadyClock::now() >= open[index].deadline;
      if (!done) still_open.push_back(std::move(open[index]));
    }
    open = std::move(still_open);
    if (watched[1].revents & POLLIN) accept_connections(open);
  }
}

bool SingleInstanceGuard::listening(const std::vector<Connection>& open) const {
  return open.size() < serving_.max_connections && SteadyClock::now() >= listen_again_;
}

void SingleInstanceGuard::accept_connections(std::vector<Connection>& open) {
  while (open.size() < serving_.max_connections) {
    FileDescriptor socket = accept_next();
    if (!socket.valid()) return;
    if (!peer_is_this_user(socket.get())) continue;
    open.push_back({std::move(socket), {}, SteadyClock::now() + serving_.read_limit});
  }
}

FileDescriptor SingleInstanceGuard::accept_next() {
  while (true) {
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return FileDescriptor(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if ((errno == EMFILE || errno == ENFILE) && spare_.valid()) {
      spare_ = FileDescriptor();
      continue;
    }
    listen_again_ = SteadyClock::now() + accept_back_off;
    return {};
  }
}

bool SingleInstanceGuard::read_from(Connection& connection) {
  char buffer[4096];
  while (true) {
    const ssize_t got = read(connection.socket.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno != EAGAIN;
    if (got > 0) {
      connection.received.append(buffer, static_cast<std::size_t>(got));
      if (connection.received.size() > max_launch_bytes) return true;
      continue;
    }
    // The start has sent all it had.
    if (const auto message = decode_launch_message(connection.received)) take(connection.socket, *message);
    return true;
  }
}

void SingleInstanceGuard::take(const FileDescriptor& socket, const LaunchMessage& message) {
  // A start that has given up reports that its launch was not taken, and may be tried again by
  // its user: its launch is dropped unless the start can still be told it was taken. Without
  // SIGPIPE, since the start may have gone.
  const bool handled = std::find(handled_ids_.begin(), handled_ids_.end(), message.id) != handled_ids_.end();
  if (!handled && serving_.takes_launches && !serving_.takes_launches()) {
    (void)send(socket.get(), &wait_answer, 1, MSG_NOSIGNAL);
    return;
  }
  if (send(socket.get(), &acknowledgement, 1, MSG_NOSIGNAL) != 1) return;
  if (handled) return;
  handled_ids_.push_back(message.id);
  if (handled_ids_.size() > remembered_launch_ids) handled_ids_.pop_front();
  if (handler_) handler_(message.launch);
}

namespace {

// The name for this process, once its holder (if any) has let it go: the lock taken and the
// socket listening. Nothing while another process holds it.
Result<std::optional<FileDescriptor>> claim_name(const FileDescriptor& lock, const std::filesystem::path& socket_path,
                                                 const sockaddr_un& address) {
  // The holder of the lock owns the name; a socket left by a holder that was killed is stale.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("The single-instance name could not be claimed: " + os_error_text(errno));
    return std::optional<FileDescriptor>();
  }
  ::unlink(socket_path.c_str());
  auto listener = unix_socket(SOCK_NONBLOCK);
  if (!listener) return fail(listener.error());
  if (bind(listener->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("The single-instance name could not be claimed: " + os_error_text(errno));
  if (listen(listener->get(), 8) != 0) return fail("The single-instance socket could not listen: " + os_error_text(errno));
  return std::optional<FileDescriptor>(std::move(*listener));
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view name,
                                            const SecondLaunch& launch, SecondLaunchHandler handler,
                                            InstanceServing serving, InstanceForwarding forwarding) {
  const std::filesystem::path socket_path = folder / (std::string(name) + ".socket");
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  auto lock = open_regular_file(folder / (std::string(name) + ".lock"), O_RDWR | O_CREAT, 0600);
  if (!lock) return fail("The single-instance name could not be claimed: " + lock.error());

  // A holder may be between taking the lock and listening, starting or ending, so each is tried
  // again until the time is up. Once a holder has told it to wait, the time is the longest that
  // a holder may take to end and the next to start, counted from this start's beginning. Each try
  // sends the same id, so a launch that arrives more than once is acted on once.
  const LaunchMessage message{random_hex(kLaunchIdDigits), launch};
  const auto began = SteadyClock::now();
  auto deadline = began + forwarding.limit;
  while (true) {
    auto claimed = claim_name(*lock, socket_path, *address);
    if (!claimed) return fail(claimed.error());
    if (*claimed)
      return InstanceClaim{std::make_unique<SingleInstanceGuard>(std::move(*lock), socket_path, std::move(**claimed),
                                                                 std::move(handler), std::move(serving))};
    auto forwarded = forward_launch(*address, message, deadline);
    if (forwarded && *forwarded == Answer::taken) return InstanceClaim{};
    if (forwarded) deadline = std::max(deadline, began + forwarding.passing_limit);
    const auto pause = forwarded ? pause_while_told_to_wait : pause_between_attempts;
    if (SteadyClock::now() + pause >= deadline)
      return fail(forwarded ? "The running instance did not take the launch." : forwarded.error());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace quenlark::platform
