// The listening socket of an accepting subcommand: one that the service manager passes
// (socket activation), or one bound here, beside other instances with --reuse-port.
#pragma once

#include <string>

#include "net/common.h"

namespace zunq_tool {

// How the socket came to be, for the listen line.
enum class ListenerSource { kBound, kActivated };

// Opens acceptor: the socket passed by socket activation (LISTEN_FDS; exactly one
// listening TCP socket), else one bound to `listen`, with SO_REUSEPORT when reusePort
// is set. Listens with the longest backlog. Throws ToolError.
ListenerSource OpenListener(Tcp::acceptor& acceptor, const HostPort& listen, bool reusePort);

// Whether the kernel hands the connections queued on a listener that closes to another
// listener of the same SO_REUSEPORT group (net.ipv4.tcp_migrate_req = 1), rather than
// resetting them. False where it cannot tell.
bool QueuedConnectionsMigrate();

}  // namespace zunq_tool
