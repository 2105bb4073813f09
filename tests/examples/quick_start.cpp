// One text message from one end to the other through the C++ API.
#include <array>
#include <cstdint>
#include <cstdio>

#include <zunq/codec.hpp>

int main() {
  zunq::Codec codec;  // one per thread; no initialisation call
  zunq::KeyBlock clientKey{0x5A}, serverKey{0x5A};  // one per connection and end
  std::array<std::uint8_t, zunq::kMaxPacket> packet{};
  std::array<char, zunq::kTextCapacity> text{};

  const zunq::EncodeResult sent =
      codec.Encode(zunq::ModeWord(2, true), 0, zunq::kMsgText, clientKey, "hello", packet);
  if (sent.status != zunq::Status::Ok) return 1;

  const zunq::DecodeResult got =
      codec.Decode(serverKey, std::span(packet).first(sent.size), text);
  if (got.status != zunq::Status::Ok) return 1;  // see zunq::ToString(got.status)
  std::printf("%.*s\n", static_cast<int>(got.textSize), text.data());
  return 0;
}
