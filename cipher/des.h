// The process-wide DES engine: one SpTable and one KeySchedule for the whole process,
// allocated by DesInit (from ZUNQ_Init) and freed by DesCleanup (from ZUNQ_Cleanup).
//
// The single key schedule is shared by every connection and thread, so setting a key
// and running the blocks that depend on it form one unit under cipherLock. DesInit and
// DesCleanup must not overlap each other or any cipher work.
#pragma once

#include "cipher/des_engine.h"

namespace zunq {

// Builds the process-wide tables. 0 when built (also when they already were; the
// current key schedule then survives), -1 when memory is not available (nothing stays
// allocated and a later call tries again).
int DesInit() noexcept;

// Frees the process-wide tables. 0 after freeing them, -1 when they were not built.
int DesCleanup() noexcept;

// The engine as DesInit left it: both pointers null while it is not built.
struct DesEngine {
  const SpTable* table = nullptr;
  KeySchedule* schedule = nullptr;  // shared: use only under cipherLock
  bool built() const noexcept { return table != nullptr; }
};

DesEngine BuiltDesEngine() noexcept;

}  // namespace zunq
