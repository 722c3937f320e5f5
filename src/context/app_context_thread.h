#pragma once

#include <cstddef>
#include <functional>

#include "context/app_context.h"

namespace quenlark {

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

using ContextBuilder = std::function<AppContext(const EmbeddedAssetTable&)>;

// The body of the context thread: builds the context from the table it was handed.
AppContext run_context_builder(EmbeddedAssetTable table, const ContextBuilder& builder);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A panic on
// that thread ends the process with exit code 101 after one line on standard error; a thread
// that cannot be started is a panic of the calling thread.
AppContext build_app_context_on_thread(EmbeddedAssetTable table,
                                       const ContextBuilder& builder = build_app_context);

}  // namespace quenlark
