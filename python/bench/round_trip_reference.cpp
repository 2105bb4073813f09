// The benchmark's reference: the round trips of python/bench/bench.py through the C++
// API, in the same process shape.
//   zunq_python_bench_reference MODE_WORD TEXT_BYTES MESSAGES [connection]
// prints the seconds the MESSAGES round trips took: Codec::Encode, then Codec::Decode
// of a copy (a sender's and a receiver's key block), or with "connection" a client's
// Connection::Send into the server's FrameReader and the server's Connection::Receive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunq/codec.hpp"

namespace {

zunq::KeyBlock StartKey() {
  zunq::KeyBlock key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 + i);
  return key;
}

std::string TextOf(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = "the same words "[i % 15];
  return text;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Client and server Connections through the exchange; then client -> server messages.
int ConnectionRoundTrips(int modeWord, const std::string& text, long messages) {
  zunq::Codec codec;
  zunq::Connection client = zunq::Connection::Client(modeWord, StartKey());
  zunq::Connection server = zunq::Connection::Server(modeWord, StartKey());
  zunq::FrameReader toServer, toClient;
  std::vector<std::uint8_t> packet(zunq::kMaxPacket);
  std::vector<char> delivered(zunq::kTextCapacity);
  const zunq::EncodeResult request = client.SendRequest(codec, zunq::ConnectRequest{}, packet);
  if (toServer.Append(std::span(packet).first(request.size)) != request.size) return 1;
  if (server.Receive(codec, toServer, delivered).result.status != zunq::Status::Ok) return 1;
  const zunq::EncodeResult reply = server.SendReply(codec, zunq::ConnectReply{}, packet);
  if (toClient.Append(std::span(packet).first(reply.size)) != reply.size) return 1;
  if (client.Receive(codec, toClient, delivered).result.status != zunq::Status::Ok) return 1;

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < messages; ++i) {
    const zunq::EncodeResult sent = client.Send(codec, text, packet);
    const std::size_t taken = toServer.Append(std::span(packet).first(sent.size));
    const zunq::Connection::Received got = server.Receive(codec, toServer, delivered);
    if (sent.status != zunq::Status::Ok || taken != sent.size || got.result.status != zunq::Status::Ok ||
        got.result.textSize != text.size()) {
      std::fprintf(stderr, "round trip %ld failed\n", i);
      return 1;
    }
  }
  std::printf("%.9f\n", Seconds(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "connection")) {
    std::fprintf(stderr, "usage: %s MODE_WORD TEXT_BYTES MESSAGES [connection]\n", argv[0]);
    return 2;
  }
  const int modeWord = std::atoi(argv[1]);
  const std::size_t textBytes = std::strtoul(argv[2], nullptr, 10);
  const long messages = std::atol(argv[3]);
  const std::string text = TextOf(textBytes);
  if (argc == 5) return ConnectionRoundTrips(modeWord, text, messages);

  zunq::Codec codec;
  zunq::KeyBlock sender = StartKey();
  zunq::KeyBlock receiver = sender;
  std::vector<std::uint8_t> packet(zunq::kMaxPacket);
  std::vector<std::uint8_t> received(zunq::kMaxPacket);
  std::vector<char> delivered(zunq::kTextCapacity);

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < messages; ++i) {
    const zunq::EncodeResult sent = codec.Encode(modeWord, 0, zunq::kMsgText, sender, text, packet);
    // The decode works on a copy, as the Python package does with the caller's bytes.
    std::copy_n(packet.begin(), sent.size, received.begin());
    const zunq::DecodeResult got =
        codec.Decode(receiver, std::span(received).first(sent.size), std::span(delivered));
    if (sent.status != zunq::Status::Ok || got.status != zunq::Status::Ok || got.textSize != textBytes) {
      std::fprintf(stderr, "round trip %ld failed\n", i);
      return 1;
    }
  }
  std::printf("%.9f\n", Seconds(start));
  return 0;
}
