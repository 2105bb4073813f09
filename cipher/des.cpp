#include "cipher/des.h"

namespace zunq {

const SpTable& DesSpTable() noexcept {
  static const SpTable table = [] {
    SpTable built;
    BuildSpTable(built);
    return built;
  }();
  return table;
}

}  // namespace zunq
