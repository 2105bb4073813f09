// The benchmark's reference: the round trips of python/bench/bench.py through the C++
// API, in the same process shape (one Codec, a sender's and a receiver's key block).
//   zunq_python_bench_reference MODE_WORD TEXT_BYTES MESSAGES
// prints the seconds the MESSAGES round trips took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunq/codec.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODE_WORD TEXT_BYTES MESSAGES\n", argv[0]);
    return 2;
  }
  const int modeWord = std::atoi(argv[1]);
  const std::size_t textBytes = std::strtoul(argv[2], nullptr, 10);
  const long messages = std::atol(argv[3]);
  zunq::Codec codec;
  zunq::KeyBlock sender;
  for (std::size_t i = 0; i < sender.size(); ++i) sender[i] = static_cast<std::uint8_t>(0x31 + i);
  zunq::KeyBlock receiver = sender;
  std::string text(textBytes, ' ');
  for (std::size_t i = 0; i < textBytes; ++i) text[i] = "the same words "[i % 15];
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
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f\n", took.count());
  return 0;
}
