#pragma once

#include <memory>

#include "core/channel.h"
#include "core/files.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Longest chunk of output handed on at once; a longer line arrives in pieces.
inline constexpr std::size_t kMaxOutputChunk = 64 * 1024;

// Reads a child's standard output and standard error on a thread of its own and sends them as
// events, then `terminated` once the child has ended, then closes the channel. The reader holds
// the channel weakly: once its receiver has dropped it, the output is read and dropped.
void start_output_reader(FileDescriptor pidfd, FileDescriptor stdout_read,
                         FileDescriptor stderr_read,
                         std::weak_ptr<Channel<ProcessEvent>> events);

}  // namespace quenlark::platform
