// Placeholder until the LZO adapter lands: compression is never available.
#include "compress/lzo_adapter.h"

namespace zunq {

int CompressData(std::uint8_t flag, std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept {
  return flag == 1 ? -1 : 0;
}
int DecompressData(std::uint8_t flag, std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept {
  return flag == 1 ? -1 : 0;
}

}  // namespace zunq
