// The library's four locks. Definition order is construction order at load time and
// the reverse of destruction order at unload time.
#include "platform/lock.h"

namespace zunq {
platform::Lock cipherLock;
platform::Lock compressLock;
platform::Lock decodeLock;
platform::Lock encodeLock;
}  // namespace zunq
