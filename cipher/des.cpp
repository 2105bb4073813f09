#include "cipher/des.h"

#include <new>

namespace zunq {
namespace {

// Built exactly when both are allocated; DesInit and DesCleanup keep them in step.
SpTable* spTable = nullptr;
KeySchedule* keySchedule = nullptr;

}  // namespace

int DesInit() noexcept {
  if (spTable != nullptr) return 0;
  SpTable* const table = new (std::nothrow) SpTable;
  if (table == nullptr) return -1;
  KeySchedule* const schedule = new (std::nothrow) KeySchedule{};
  if (schedule == nullptr) {
    delete table;
    return -1;
  }
  BuildSpTable(*table);
  spTable = table;
  keySchedule = schedule;
  return 0;
}

int DesCleanup() noexcept {
  if (spTable == nullptr) return -1;
  delete keySchedule;
  delete spTable;
  keySchedule = nullptr;
  spTable = nullptr;
  return 0;
}

DesEngine BuiltDesEngine() noexcept { return {spTable, keySchedule}; }

}  // namespace zunq
