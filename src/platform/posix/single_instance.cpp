#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/json.h"

namespace quenlark::platform {

namespace {

constexpr std::size_t max_launch_bytes = 64 * 1024;
constexpr int exchange_timeout_ms = 1000;
constexpr char acknowledgement = '1';

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("The single-instance socket's path is too long.");
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == getuid();
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int ready;
  do ready = poll(&entry, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

std::optional<std::string> read_message(int fd) {
  std::string message;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exchange_timeout_ms);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left))) return std::nullopt;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return message;
    message.append(buffer, static_cast<std::size_t>(got));
    if (message.size() > max_launch_bytes) return std::nullopt;
  }
}

std::optional<SecondLaunch> decode_launch(std::string_view text) {
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json* arguments = find_member(*parsed, "arguments");
  const json* directory = find_member(*parsed, "working_directory");
  if (!arguments || !arguments->is_array() || !directory || !directory->is_string()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.working_directory = directory->get<std::string>();
  return launch;
}

std::string encode_launch(const SecondLaunch& launch) {
  return json{{"arguments", launch.arguments}, {"working_directory", launch.working_directory}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<FileDescriptor> unix_socket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("The single-instance socket could not be made: " + os_error_text(errno));
  return FileDescriptor(fd);
}

Status forward_launch(const sockaddr_un& address, const SecondLaunch& launch) {
  auto connection = unix_socket();
  if (!connection) return fail(connection.error());
  if (connect(connection->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("The running instance could not be reached: " + os_error_text(errno));
  if (!peer_is_this_user(connection->get()))
    return fail("The instance name is held by a program of another user.");
  if (auto written = write_all(connection->get(), encode_launch(launch)); !written) return written;
  shutdown(connection->get(), SHUT_WR);
  char answer = 0;
  if (!wait_for(connection->get(), POLLIN, exchange_timeout_ms) ||
      read(connection->get(), &answer, 1) != 1 || answer != acknowledgement)
    return fail("The running instance did not take the launch.");
  return ok();
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(FileDescriptor lock, std::filesystem::path socket_path,
                                         FileDescriptor listener, SecondLaunchHandler handler)
    : lock_(std::move(lock)),
      socket_path_(std::move(socket_path)),
      listener_(std::move(listener)),
      handler_(std::move(handler)) {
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
  while (!stop.stop_requested()) {
    pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(entries, wake_read_.valid() ? 2 : 1, wake_read_.valid() ? -1 : 200) <= 0) continue;
    if (!(entries[0].revents & POLLIN)) continue;
    FileDescriptor connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid() || !peer_is_this_user(connection.get())) continue;
    const auto message = read_message(connection.get());
    const auto launch = message ? decode_launch(*message) : std::nullopt;
    if (!launch) continue;
    (void)write_all(connection.get(), std::string_view(&acknowledgement, 1));
    connection = FileDescriptor();
    if (handler_) handler_(*launch);
  }
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view name,
                                            const SecondLaunch& launch, SecondLaunchHandler handler) {
  const std::filesystem::path socket_path = folder / (std::string(name) + ".socket");
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  auto lock = open_regular_file(folder / (std::string(name) + ".lock"), O_RDWR | O_CREAT, 0600);
  if (!lock) return fail("The single-instance name could not be claimed: " + lock.error());

  // The holder of the lock owns the name; a socket left by a holder that was killed is stale.
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path.c_str());
    auto listener = unix_socket();
    if (!listener) return fail(listener.error());
    if (bind(listener->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      return fail("The single-instance name could not be claimed: " + os_error_text(errno));
    if (listen(listener->get(), 8) != 0)
      return fail("The single-instance socket could not listen: " + os_error_text(errno));
    return InstanceClaim{std::make_unique<SingleInstanceGuard>(std::move(*lock), socket_path, std::move(*listener),
                                                               std::move(handler))};
  }
  if (errno != EWOULDBLOCK) return fail("The single-instance name could not be claimed: " + os_error_text(errno));

  // A holder may be between taking the lock and listening, so it is tried again briefly.
  for (int attempt = 0;; ++attempt) {
    auto forwarded = forward_launch(*address, launch);
    if (forwarded) return InstanceClaim{};
    if (attempt == 9) return fail(forwarded.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quenlark::platform
