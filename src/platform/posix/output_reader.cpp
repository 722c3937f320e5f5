#include "platform/posix/output_reader.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/posix/job_reaper.h"
#include "platform/posix/line_chunker.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quenlark::platform {
namespace {

// What is read of a stream once its child has ended; a descendant that keeps the pipe open and
// keeps writing must not keep the reader from reporting the end.
constexpr std::size_t kMaxDrainAfterExit = 1024 * 1024;
// How long the end of a reaped child seen through its pidfd waits for the reaper to tell how.
constexpr std::chrono::milliseconds kReaperReportGrace{500};

struct OutputStream {
  FileDescriptor fd;
  ProcessEventKind kind;
  const char* name;
  LineChunker chunker{kMaxOutputChunk};
};

class OutputReader {
 public:
  OutputReader(ChildEnd end, FileDescriptor stdout_read, FileDescriptor stderr_read,
               std::shared_ptr<Channel<ProcessEvent>> events)
      : end_(std::move(end)),
        streams_{OutputStream{std::move(stdout_read), ProcessEventKind::stdout_chunk, "output"},
                 OutputStream{std::move(stderr_read), ProcessEventKind::stderr_chunk, "error"}},
        events_(std::move(events)) {}

  void run() {
    wait_for_exit_while_reading();
    for (auto& stream : streams_) {
      drain(stream);
      finish(stream);
    }
    report_exit();
    events_->close();
  }

 private:
  void wait_for_exit_while_reading() {
    while (true) {
      // A descriptor of -1 is not watched: an own child has no reaper to report.
      pollfd watched[4] = {{streams_[0].fd.get(), POLLIN, 0},
                           {streams_[1].fd.get(), POLLIN, 0},
                           {end_.pidfd.get(), POLLIN, 0},
                           {end_.reaper_reports.get(), POLLIN, 0}};
      if (::poll(watched, 4, -1) < 0) {
        if (errno == EINTR) continue;
        send(ProcessEventKind::error, "waiting for the process failed: " + os_error_text(errno));
        return;
      }
      for (int i = 0; i < 2; ++i)
        if (watched[i].revents != 0) read_once(streams_[i]);
      if (watched[2].revents != 0 || watched[3].revents != 0) return;
    }
  }

  // The bytes read, or nothing when no more can be read now: the stream ended, failed or is
  // empty.
  std::optional<std::size_t> read_once(OutputStream& stream) {
    if (!stream.fd.valid()) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::read(stream.fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      for (auto& chunk : stream.chunker.feed(std::string_view(buffer, size)))
        send(stream.kind, std::move(chunk));
      return size;
    }
    if (got < 0 && errno == EINTR) return 0;
    if (got < 0 && errno == EAGAIN) return std::nullopt;
    if (got < 0)
      send(ProcessEventKind::error,
           std::string("reading the standard ") + stream.name + " failed: " + os_error_text(errno));
    finish(stream);
    stream.fd = FileDescriptor();
    return std::nullopt;
  }

  void drain(OutputStream& stream) {
    std::size_t drained = 0;
    while (drained < kMaxDrainAfterExit) {
      const auto got = read_once(stream);
      if (!got) return;
      drained += *got;
    }
  }

  void finish(OutputStream& stream) {
    if (auto rest = stream.chunker.finish()) send(stream.kind, std::move(*rest));
  }

  void report_exit() {
    auto event = end_.reaper_reports.valid() ? exit_of_reaped_child() : exit_of_own_child();
    if (!event) {
      send(ProcessEventKind::error, "waiting for the process failed: " + event.error());
      return;
    }
    events_->send(std::move(*event));
  }

  Result<ProcessEvent> exit_of_own_child() {
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(end_.pidfd.get()), &info, WEXITED);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return fail(os_error_text(errno));
    ProcessEvent event{ProcessEventKind::terminated, {}, std::nullopt, std::nullopt};
    if (info.si_code == CLD_EXITED)
      event.exit_code = info.si_status;
    else
      event.signal = info.si_status;
    return event;
  }

  // The reaper's report tells how the child ended. Its pidfd tells only that it did: a reaper
  // that cannot report (stopped, or gone without a word) must not hide the end, which is then
  // reported without how, once the reaper has had a moment to say more.
  Result<ProcessEvent> exit_of_reaped_child() {
    ProcessEvent event{ProcessEventKind::terminated, {}, std::nullopt, std::nullopt};
    if (!readable_within(end_.reaper_reports.get(), kReaperReportGrace)) return event;
    auto report = read_exit_report(end_.reaper_reports.get());
    if (!report) {
      if (readable_within(end_.pidfd.get(), kReaperReportGrace)) return event;
      return fail(report.error());
    }
    if (report->signal != 0)
      event.signal = report->signal;
    else
      event.exit_code = report->exit_code;
    return event;
  }

  static bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd wanted{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&wanted, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    return ready == 1;
  }

  // Waits for room in the channel; refused once the receiver has given the channel up.
  void send(ProcessEventKind kind, std::string data) {
    events_->send(ProcessEvent{kind, std::move(data), std::nullopt, std::nullopt});
  }

  ChildEnd end_;
  OutputStream streams_[2];
  std::shared_ptr<Channel<ProcessEvent>> events_;
};

}  // namespace

std::size_t queued_output_weight(const ProcessEvent& event) {
  return sizeof(ProcessEvent) + event.data.size();
}

void start_output_reader(ChildEnd end, FileDescriptor stdout_read,
                         FileDescriptor stderr_read,
                         std::shared_ptr<Channel<ProcessEvent>> events) {
  auto reader = std::make_shared<OutputReader>(std::move(end), std::move(stdout_read),
                                               std::move(stderr_read), std::move(events));
  std::thread([reader] { reader->run(); }).detach();
}

}  // namespace quenlark::platform
