#pragma once

// Process signal handling for the commands.

#include <functional>

namespace quorbel::cli {

// Calls `handler` on the event loop once SIGINT or SIGTERM arrives. The
// signals are caught from then on, for the rest of the process.
void onTerminationSignal(std::function<void()> handler);

} // namespace quorbel::cli
