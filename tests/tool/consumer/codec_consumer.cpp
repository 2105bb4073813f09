// A C++ host built against an installed ZUNQ::codec: the known packet of "abc" under
// ModeWord 1000 with mask 0 byte for byte, then a client and a server Connection over
// two FrameReaders that open a link and exchange a text each way.
#include <zunq/codec.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The last three bytes are the ASCII text "abc" itself, so 18 bytes stand ahead of it.
constexpr std::array<std::uint8_t, 21> kAbcPacket = {0x03, 0x09, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00,
                                                     0x00, 0x00, 0x00, 0x10, 0x6C, 0x9D, 0xD6, 0x61, 0x62, 0x63};

// Always returns false, so a caller can report a failure and leave in one statement.
bool Fail(const char* what) {
  std::fprintf(stderr, "codec consumer: %s\n", what);
  return false;
}

bool KnownPacket(zunq::Codec& codec) {
  zunq::KeyBlock key{};
  std::vector<std::uint8_t> packet(zunq::Codec::PacketRoom(1000, zunq::kMsgText, 3));
  const zunq::EncodeResult r = codec.Encode(1000, 0, zunq::kMsgText, key, "abc", packet);
  // The size is compared first: memcmp reads all 21 bytes only once Encode has reported exactly
  // that many.
  if (r.status != zunq::Status::Ok || r.size != kAbcPacket.size() ||
      std::memcmp(packet.data(), kAbcPacket.data(), kAbcPacket.size()) != 0)
    return Fail("Codec::Encode did not give the known packet");
  return true;
}

// One side of a link; inbox holds the bytes that have arrived for this side, not those it sends.
// Link initialises the members by position, so their order matters.
struct End {
  zunq::Connection connection;
  zunq::Codec codec;
  zunq::FrameReader inbox;
};

// One message that the other end has just made, into this end's reader and out again.
bool Pass(End& to, const zunq::EncodeResult& sent, const std::vector<std::uint8_t>& packet,
          zunq::Connection::Received& got, std::vector<char>& text) {
  if (sent.status != zunq::Status::Ok) return Fail(zunq::ToString(sent.status).data());
  // The packet area is larger than the message, so only the first sent.size bytes go in; a smaller
  // count back would mean a frame cut short.
  if (to.inbox.Append(std::span(packet).first(sent.size)) != sent.size) return Fail("the reader took too little");
  got = to.connection.Receive(to.codec, to.inbox, text);
  if (got.result.status != zunq::Status::Ok) return Fail(zunq::ToString(got.result.status).data());
  return true;
}

bool Link(int mode) {
  End client{zunq::Connection::Client(mode), {}, {}};
  End server{zunq::Connection::Server(mode), {}, {}};
  // Both directions share these two areas, which works because each Pass finishes with a message
  // before the next one is made.
  std::vector<std::uint8_t> packet(zunq::kMaxPacket);
  std::vector<char> text(zunq::kTextCapacity);
  zunq::Connection::Received got;
  zunq::ConnectRequest request;
  request.moduleName = "CONSUMER.DLL";
  // The send runs while Pass's arguments are evaluated, so packet, taken by reference, is already
  // filled when the body of Pass reads it.
  if (!Pass(server, client.connection.SendRequest(client.codec, request, packet), packet, got, text))
    return false;
  if (got.request().moduleName != "CONSUMER.DLL") return Fail("the request's items did not arrive");
  if (!Pass(client, server.connection.SendReply(server.codec, zunq::ConnectReply{}, packet), packet, got, text))
    return false;
  const std::string question = "how are you?", answer = "fine, thanks";
  // The comparison runs only if Pass succeeded, and takes textSize characters (12 here) because
  // the area behind them is not part of the message.
  if (!Pass(server, client.connection.Send(client.codec, question, packet), packet, got, text) ||
      std::string(text.data(), got.result.textSize) != question)
    return Fail("the client's text did not arrive");
  if (!Pass(client, server.connection.Send(server.codec, answer, packet), packet, got, text) ||
      std::string(text.data(), got.result.textSize) != answer)
    return Fail("the server's text did not arrive");
  if (client.connection.keyBlock() != server.connection.keyBlock()) return Fail("key blocks out of step");
  return true;
}

}  // namespace

int main() {
  zunq::Codec codec;
  if (!KnownPacket(codec) || !Link(zunq::ModeWord(2, false)) || !Link(zunq::ModeWord(1, true))) return 1;
  std::printf("codec consumer ok\n");
  return 0;
}
