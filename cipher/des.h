// The DES block engine: FIPS 46-3 rounds without the initial and final permutations.
#pragma once

namespace zunq {

// Builds the process-wide tables. 0 when built (also when they already were), -1 when
// memory is not available.
int DesInit() noexcept;

// Frees the process-wide tables. 0 after freeing them, -1 when they were not built.
int DesCleanup() noexcept;

}  // namespace zunq
