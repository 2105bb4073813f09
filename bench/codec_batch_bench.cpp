// Codec::EncodeBatch and DecodeBatch over many links of short messages, next to the
// same messages through Encode and Decode one by one: 64-byte texts, every link with a
// key block of its own, one message per link and direction each iteration.
//
//   BM_CodecBatch/<ModeWord>/<links>/<batched>   one EncodeBatch and one DecodeBatch
//                                                (batched 1), or links Encode and
//                                                Decode calls (batched 0)
//
// The time is per iteration; divided by links it is the cost of one message's encode
// and decode, which scripts/bench-ratios.py sets against OpenSSL's key setup and ECB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunq/codec.hpp"

namespace zunq {
namespace {

constexpr std::size_t kMessageSize = 64;

void BM_CodecBatch(benchmark::State& state) {
  const int modeWord = static_cast<int>(state.range(0));
  const auto links = static_cast<std::size_t>(state.range(1));
  const bool batched = state.range(2) == 1;
  std::vector<KeyBlock> sender(links), receiver(links);
  for (std::size_t l = 0; l < links; ++l)
    for (std::size_t i = 0; i < sender[l].size(); ++i) sender[l][i] = static_cast<std::uint8_t>(l * 7 + i * 29 + 1);
  receiver = sender;
  const std::string text(kMessageSize, 'm');
  std::vector<std::vector<std::uint8_t>> packets(links, std::vector<std::uint8_t>(Codec::PacketRoom(modeWord, kMsgText, kMessageSize)));
  std::vector<std::vector<char>> areas(links, std::vector<char>(kMessageSize + 1));
  std::vector<EncodeJob> sends(links);
  std::vector<DecodeJob> receives(links);
  for (std::size_t l = 0; l < links; ++l) {
    sends[l].modeWord = modeWord;
    sends[l].key = &sender[l];
    sends[l].text = text;
    sends[l].packet = packets[l];
    receives[l].key = &receiver[l];
    receives[l].text = std::span(areas[l]);
  }
  Codec encoder, decoder;
  for (auto _ : state) {
    if (batched) {
      encoder.EncodeBatch(sends);
      for (std::size_t l = 0; l < links; ++l) receives[l].received = std::span(packets[l]).first(sends[l].result.size);
      decoder.DecodeBatch(receives);
    } else {
      for (std::size_t l = 0; l < links; ++l) {
        const EncodeResult sent = encoder.Encode(modeWord, 0, kMsgText, sender[l], text, packets[l]);
        receives[l].result = decoder.Decode(receiver[l], std::span(packets[l]).first(sent.size), receives[l].text);
      }
    }
    benchmark::ClobberMemory();
  }
  for (const DecodeJob& job : receives)
    if (job.result.status != Status::Ok) state.SkipWithError("a message did not arrive");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links));
}
BENCHMARK(BM_CodecBatch)->ArgsProduct({{1001, 1002, 1003}, {8, 64, 256}, {0, 1}});

}  // namespace
}  // namespace zunq
