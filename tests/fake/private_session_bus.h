#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake/spawned_with_output.h"

namespace quenlark::fake {

// A session bus of the test's own: a dbus-daemon started for it and ended with it, which the test
// can also stop as a hung bus stops. Nothing of the process's environment points at it, so no
// other part of the process finds it.
class PrivateSessionBus {
 public:
  // With the daemon's own session settings; or, when `refused_method` names a method of the bus
  // itself (such as "ListNames"), with settings that refuse that method to every caller.
  explicit PrivateSessionBus(const std::string& refused_method = {}) {
    std::string configuration = "--session";
    if (!refused_method.empty()) configuration = "--config-file=" + write_configuration(refused_method);
    char* arguments[] = {const_cast<char*>("dbus-daemon"), configuration.data(),
                         const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    // The daemon's complaints about resource limits it may not raise are no test's concern.
    const SpawnedWithOutput daemon = spawn_with_output(arguments, true);
    pid_ = daemon.pid;
    char byte = 0;
    while (pid_ > 0 && ::read(daemon.output, &byte, 1) == 1 && byte != '\n') address_ += byte;
    if (daemon.output >= 0) ::close(daemon.output);
  }
  ~PrivateSessionBus() {
    if (!configuration_file_.empty()) ::unlink(configuration_file_.c_str());
    if (pid_ <= 0) return;
    resume();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Stops the daemon as a hung one stops, and lets it go on: it keeps its connections, and what
  // was sent to it meanwhile waits in its sockets.
  void stop() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  std::string write_configuration(const std::string& refused_method) {
    char path[] = "/tmp/quenlark-test-bus-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return {};
    configuration_file_ = path;
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
        "<deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\" send_member=\"" +
        refused_method + "\"/></policy></busconfig>\n";
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written ? configuration_file_ : std::string();
  }

  pid_t pid_ = -1;
  std::string address_;
  std::string configuration_file_;
};

}  // namespace quenlark::fake
