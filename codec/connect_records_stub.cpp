// Placeholder until the connect records land: no record can be built.
#include "codec/connect_records.h"

namespace zunq {

RecordBuild BuildConnectRequest(int, const char*, std::span<std::uint8_t, kConnectRecordSize>) noexcept {
  return {false, false};
}
RecordBuild BuildConnectReply(int, const char*, KeyBlockView,
                              std::span<std::uint8_t, kConnectReplyRecordSize>) noexcept {
  return {false, false};
}
int FormatConnectRequest(std::span<const std::uint8_t, kRecordAreaSize>, char* textArea) noexcept {
  textArea[0] = 0;
  return 0;
}
int FormatConnectReply(std::span<const std::uint8_t, kRecordAreaSize>, char* textArea) noexcept {
  textArea[0] = 0;
  return 0;
}

}  // namespace zunq
