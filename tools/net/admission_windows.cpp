// Admission on Windows: sockets there are handles, not descriptors under a per-process
// limit, so the server's connection limit is what --max-connections asks, and there is
// no reserve descriptor to shed a connection with.
#include "net/admission.h"

namespace zunq_tool {

Admission::~Admission() = default;

void Admission::Size(int wanted, int perConnection, int perPeer) { Limit(wanted, perConnection, perPeer); }

void Admission::Limit(int wanted, int, int perPeer, int) {
  perPeer_ = perPeer;
  descriptors_ = 0;
  limit_ = wanted;
  clamped_ = false;
}

bool Admission::Shed(int) { return false; }

}  // namespace zunq_tool
