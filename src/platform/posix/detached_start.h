#pragma once

#include "core/result.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Starts the program through a short-lived intermediate child, so that it is nobody's child in
// the host: it leads a session of its own, reads and writes /dev/null, holds no other descriptor
// of the host, carries no parent-death signal and keeps running when the host ends. Fails with the system's words when the program
// could not be executed.
Status start_detached_program(const DetachedStart& request);

}  // namespace quenlark::platform
