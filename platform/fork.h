// Handlers around fork(), so that a child does not inherit a lock that another thread
// of its parent held at the moment of the fork.
#pragma once

namespace zunq::platform {

// Registers the three handlers once per process (pthread_atfork). prepare runs in the
// forking thread before the fork, parent and child after it in each process. On
// Windows, which has no fork, nothing is registered.
void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

}  // namespace zunq::platform
