#pragma once

#include <memory>

#include "core/channel.h"
#include "core/files.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Longest chunk of output handed on at once; a longer line arrives in pieces.
inline constexpr std::size_t kMaxOutputChunk = 64 * 1024;

// What a child's reader may have queued for a receiver that has not taken it yet, in bytes of
// output plus the size of each event, so that a flood of empty lines weighs too. A child that
// writes faster than the host reads fills its pipe and waits in its own write.
inline constexpr std::size_t kQueuedOutputBytes = 1024 * 1024;
std::size_t queued_output_weight(const ProcessEvent& event);

// How the reader learns that its child ended, and how. The host's own child is waited for
// through its pidfd. A child under a job reaper is the reaper's to wait for, and the reaper
// reports its end (job_reaper.h); its pidfd tells the end all the same when the reaper cannot,
// stopped or gone, and whichever comes first counts, once.
struct ChildEnd {
  FileDescriptor pidfd;
  FileDescriptor reaper_reports;  // only for a child under a job reaper
};

// Reads a child's standard output and standard error on a thread of its own and sends them as
// events, then `terminated` once the child has ended, then closes the channel. While the
// channel is full the reader reads nothing more. Once the channel is closed (its receiver gave
// it up) the output is read and dropped.
void start_output_reader(ChildEnd end, FileDescriptor stdout_read,
                         FileDescriptor stderr_read,
                         std::shared_ptr<Channel<ProcessEvent>> events);

}  // namespace quenlark::platform
