// Concurrency: many threads, each with connections of its own, encode and decode at
// the same time under every ModeWord. Every connection opens with a connect exchange;
// every message must arrive intact, every frame be consumed whole, and both ends' key
// blocks stay in step. ZUNQ_Init and ZUNQ_Cleanup run between the runs, never during
// one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZUNQEncode64.h"

namespace zunq {
namespace {

constexpr std::array<int, 8> kModes = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};
constexpr int kThreads = 8;
constexpr int kRuns = 3;
constexpr int kRoundsPerRun = 40;
constexpr int kLargestBatch = 3;
constexpr std::size_t kLongestMessage = ZUNQ_MAX_PAYLOAD - 8;  // room for kind 1's key prefix

using KeyBlock = std::array<unsigned char, ZUNQ_KEY_BLOCK_SIZE>;

// The first failure of any thread, reported by the test's own thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_++ == 0) first_ = what;
  }
  int count() const { return count_; }
  const std::string& first() const { return first_; }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

// One end of a connection: its key block, in stored form.
struct End {
  KeyBlock key;
};

struct Connection {
  int mode;
  End client, server;
  KeyBlock initial;
};

class Traffic {
 public:
  Traffic(unsigned seed, Failures& failures) : rng_(seed), failures_(failures) {}

  std::string Message() {
    const unsigned pick = rng_() % 16;
    const std::size_t length = pick == 0 ? kLongestMessage : pick < 4 ? 65 + rng_() % 2000 : 1 + rng_() % 64;
    std::string text(length, ' ');
    const bool compressible = rng_() % 2 == 0;
    for (std::size_t i = 0; i < length; ++i)
      text[i] = compressible ? "abcdefgh "[(i + length) % 9] : static_cast<char>(1 + rng_() % 255);
    return text;
  }
  int Mask() { return static_cast<int>(rng_()); }
  int BatchSize() { return 1 + static_cast<int>(rng_() % kLargestBatch); }
  KeyBlock RandomKey() {
    KeyBlock key;
    for (unsigned char& b : key) b = static_cast<unsigned char>(rng_());
    return key;
  }
  void Fail(const std::string& what) { failures_.Add(what); }

 private:
  std::mt19937 rng_;
  Failures& failures_;
};

struct Sent {
  std::string text;
  int mask;
  unsigned char type;
};

std::string Where(int mode, const char* what) { return "mode " + std::to_string(mode) + ": " + what; }

// Encodes a batch of messages back to back into one byte stream, as they would travel.
std::vector<unsigned char> EncodeBatch(int mode, End& from, const std::vector<Sent>& batch, Traffic& traffic) {
  std::vector<unsigned char> stream;
  std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
  for (const Sent& m : batch) {
    const int n = ZUNQ_Encode(mode, m.mask, m.type, from.key.data(), packet.data(), m.text.c_str());
    if (n < ZUNQ_HEADER_SIZE) {
      traffic.Fail(Where(mode, "encode failed"));
      return {};
    }
    stream.insert(stream.end(), packet.begin(), packet.begin() + n);
  }
  return stream;
}

// Decodes the stream frame by frame and checks each message against what was sent.
void DecodeBatch(int mode, End& to, std::vector<unsigned char> stream, const std::vector<Sent>& batch,
                 Traffic& traffic) {
  std::vector<char> text(ZUNQ_TEXT_CAPACITY);
  std::size_t offset = 0;
  for (const Sent& m : batch) {
    int modeOut = -1, mask = 0, length = static_cast<int>(stream.size() - offset);
    unsigned char type = 0;
    const int result =
        ZUNQ_Decode(&modeOut, &mask, &type, to.key.data(), text.data(), stream.data() + offset, &length);
    if (result != static_cast<int>(m.text.size()) || m.text.compare(0, std::string::npos, text.data()) != 0)
      return traffic.Fail(Where(mode, "message did not arrive intact"));
    if (mask != m.mask || type != m.type || modeOut != -1)
      return traffic.Fail(Where(mode, "header fields did not arrive"));
    offset += static_cast<std::size_t>(length);
  }
  if (offset != stream.size()) traffic.Fail(Where(mode, "frames were not consumed whole"));
}

void Exchange(Connection& c, End& from, End& to, unsigned char type, Traffic& traffic) {
  std::vector<Sent> batch;
  for (int i = traffic.BatchSize(); i > 0; --i) batch.push_back({traffic.Message(), traffic.Mask(), type});
  DecodeBatch(c.mode, to, EncodeBatch(c.mode, from, batch, traffic), batch, traffic);
  if (c.client.key != c.server.key) traffic.Fail(Where(c.mode, "Corruption! key blocks out of step"));
  const bool rolls = ZUNQ_MODE_CIPHER_KIND(c.mode) == 1;
  if (!rolls && c.client.key != c.initial) traffic.Fail(Where(c.mode, "key block changed without kind 1"));
}

// One connect message from one end to the other; the receiver asks for the printed
// record and must get the sender's ModeWord.
void Connect(int mode, End& from, End& to, unsigned char type, const char* text, Traffic& traffic) {
  std::vector<unsigned char> packet(ZUNQ_PACKET_CAPACITY);
  const int n = ZUNQ_Encode(mode, 0, type, from.key.data(), packet.data(), text);
  if (n < ZUNQ_HEADER_SIZE) return traffic.Fail(Where(mode, "connect message not encoded"));
  std::array<char, 256> printed{};
  std::memcpy(printed.data(), ZUNQ_CONNECT_PREFIX, 8);
  int modeOut = 0, mask = 0, length = n;
  unsigned char typeOut = 0;
  const int result = ZUNQ_Decode(&modeOut, &mask, &typeOut, to.key.data(), printed.data(), packet.data(), &length);
  if (result <= 8 || modeOut != mode || length != n || std::strncmp(printed.data(), ZUNQ_CONNECT_PREFIX, 8) != 0)
    traffic.Fail(Where(mode, "connect message did not arrive"));
}

// Both ends start from the same block (first byte not zero, so the receiver does not
// fall back to the default block) and open the connection with request and reply.
Connection OpenConnection(int mode, Traffic& traffic) {
  KeyBlock key = traffic.RandomKey();
  key[0] |= 1;
  Connection c{mode, {key}, {key}, key};
  Connect(mode, c.client, c.server, MSG_CONNECT, "CONNECT|stress|test|STRESS.DLL|1|2|six|seven|eight", traffic);
  Connect(mode, c.server, c.client, MSG_CONNECT_REPLY, "CONNRSP|7|S|QW|12345678|five|six", traffic);
  if (c.client.key != c.server.key) traffic.Fail(Where(mode, "Corruption! key blocks differ after connecting"));
  c.initial = c.client.key;
  return c;
}

// One thread's share of a run: a connection under every mode, messages both ways.
void Converse(unsigned seed, Failures& failures) {
  Traffic traffic(seed, failures);
  std::vector<Connection> connections;
  for (const int mode : kModes) connections.push_back(OpenConnection(mode, traffic));
  for (int round = 0; round < kRoundsPerRun; ++round) {
    for (Connection& c : connections) {
      Exchange(c, c.client, c.server, round % 2 ? MSG_TEXT : MSG_TEXT_REPLY, traffic);
      Exchange(c, c.server, c.client, MSG_TEXT_REPLY, traffic);
    }
  }
}

TEST(StressConcurrency, EveryModeAtOnceFromManyThreads) {
  Failures failures;
  for (int run = 0; run < kRuns; ++run) {
    ASSERT_TRUE(ZUNQ_Init());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back(Converse, static_cast<unsigned>(run * kThreads + t + 1), std::ref(failures));
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(ZUNQ_Cleanup());
    ASSERT_EQ(failures.count(), 0) << "run " << run << ": " << failures.first();
  }

}

}  // namespace
}  // namespace zunq
