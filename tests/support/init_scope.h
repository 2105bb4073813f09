// Holds one ZUNQ_Init for the length of a scope. Init and Cleanup are counted, so a
// test that leaves its Init behind changes what later tests in the same process see.
#pragma once

#include "ZUNQEncode64.h"

namespace zunq::test {

class InitScope {
 public:
  InitScope() noexcept { ZUNQ_Init(); }
  ~InitScope() { ZUNQ_Cleanup(); }
  InitScope(const InitScope&) = delete;
  InitScope& operator=(const InitScope&) = delete;
};

}  // namespace zunq::test
