// The process's DES tables: the S-box/P table, built once at first use and read-only
// from then on, so any number of threads may use it at once. Key schedules belong to
// their callers (des_engine.h).
#pragma once

#include "cipher/des_engine.h"

namespace zunq {

// The table, built on the first call (thread-safely) and never changed again.
const SpTable& DesSpTable() noexcept;

}  // namespace zunq
