// Codec::EncodeBatch and Codec::DecodeBatch against the same calls made one by one:
// random mixes of ModeWords, types, lengths, masks and key blocks (some named by
// several jobs), refused and incomplete frames among whole ones, batches beyond the
// work areas' rounds, kind 1 rolling over many batches between two ends, and no
// allocation.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "allocation_hooks.h"
#include "codec/frame_header.h"
#include "api_support.h"
#include "link_support.h"

namespace zunq {
namespace {

using apitest::Bytes;
using apitest::kModeWords;
using apitest::MakeText;
using apitest::PatternKey;

// Every field of two decode results.
void ExpectSameResult(const DecodeResult& a, const DecodeResult& b, const std::string& where) {
  EXPECT_EQ(a.status, b.status) << where;
  EXPECT_EQ(a.consumed, b.consumed) << where;
  EXPECT_EQ(a.textSize, b.textSize) << where;
  EXPECT_EQ(a.modeWord, b.modeWord) << where;
  EXPECT_EQ(a.mask, b.mask) << where;
  EXPECT_EQ(a.type, b.type) << where;
  EXPECT_EQ(a.bodyFault, b.bodyFault) << where;
  EXPECT_EQ(a.headerFault, b.headerFault) << where;
}

// A message as one job would send it.
struct Message {
  int modeWord = 1000;
  std::uint32_t mask = 0;
  std::uint8_t type = kMsgText;
  std::string text;
  std::size_t key = 0;  // index of its link's key block
};

class BatchTest : public ::testing::Test {
 protected:
  Message RandomMessage(std::size_t links) {
    Message m;
    m.modeWord = kModeWords[rng_() % kModeWords.size()];
    if (rng_() % 20 == 0) m.modeWord = 1004;  // admitted, not enciphered
    m.mask = rng_() % 3 == 0 ? 0 : static_cast<std::uint32_t>(rng_());
    const auto pick = static_cast<unsigned>(rng_() % 40);
    m.type = pick == 0 ? kMsgEmpty : pick == 1 ? kMsgConnect : pick == 2 ? kMsgConnectReply
           : pick < 20 ? kMsgTextReply : kMsgText;
    if (m.type == kMsgConnect) m.text = "CONNECT|user|host|TBRIDGE.DLL|1|2|a|b|c|";
    if (m.type == kMsgConnectReply) m.text = "CONNRSP|1|Y|OK|ACCEPT|zunq|serve|";
    if (m.type == kMsgText || m.type == kMsgTextReply) {
      const auto size = static_cast<unsigned>(rng_() % 50 == 0 ? 8000 + rng_() % 183 : rng_() % 50 == 1 ? 0 : rng_() % 200);
      m.text = MakeText(size, static_cast<unsigned>(rng_()), rng_() % 2 == 0);
    }
    m.key = rng_() % links;
    return m;
  }

  // A key block no link uses.
  static KeyBlock& PatternKeyRef() {
    static KeyBlock stranger = PatternKey(0x77);
    return stranger;
  }

  std::vector<KeyBlock> RandomKeys(std::size_t links) {
    std::vector<KeyBlock> keys;
    for (std::size_t i = 0; i < links; ++i) keys.push_back(PatternKey(static_cast<std::uint8_t>(rng_())));
    return keys;
  }

  // A packet area for m: its room, now and then one byte short.
  Bytes PacketArea(const Message& m) {
    std::size_t room = Codec::PacketRoom(m.modeWord, m.type, m.text.size());
    if (rng_() % 25 == 0) --room;
    return Bytes(room + 8, 0xCC);
  }

  Codec batch_;
  Codec single_;
  std::mt19937 rng_{4711};
};

EncodeJob JobOf(const Message& m, KeyBlock& key, Bytes& packet) {
  EncodeJob job;
  job.modeWord = m.modeWord;
  job.mask = m.mask;
  job.type = m.type;
  job.key = &key;
  job.text = m.text;
  job.packet = std::span(packet).first(packet.size() - 8);  // 8 guard bytes behind
  return job;
}

// Without cipher kind 1 nothing is random: every packet, result and key block equals
// the one-by-one calls' byte for byte. Links are named by many jobs, batches run from 1
// job to beyond the work areas (256 jobs, 2048 lanes: 8 KiB messages among them).
TEST_F(BatchTest, EncodeWithoutKindOneEqualsTheCallsOneByOne) {
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t links = 1 + rng_() % 40;
    const std::size_t count = trial < 3 ? 300 + rng_() % 300 : 1 + rng_() % 100;
    std::vector<Message> messages;
    while (messages.size() < count) {
      Message m = RandomMessage(links);
      if (CipherKindOf(m.modeWord) != 1) messages.push_back(m);
    }
    const std::vector<KeyBlock> keys = RandomKeys(links);
    std::vector<KeyBlock> batchKeys = keys, singleKeys = keys;
    std::vector<Bytes> batchPackets, singlePackets;
    for (const Message& m : messages) batchPackets.push_back(PacketArea(m));
    singlePackets = batchPackets;
    std::vector<EncodeJob> jobs;
    for (std::size_t i = 0; i < count; ++i) jobs.push_back(JobOf(messages[i], batchKeys[messages[i].key], batchPackets[i]));
    batch_.EncodeBatch(jobs);
    for (std::size_t i = 0; i < count; ++i) {
      const Message& m = messages[i];
      const EncodeJob one = JobOf(m, singleKeys[m.key], singlePackets[i]);
      const EncodeResult r = single_.Encode(m.modeWord, m.mask, m.type, *one.key, m.text, one.packet);
      const std::string where = "trial " + std::to_string(trial) + " job " + std::to_string(i) + " mode " +
                                std::to_string(m.modeWord) + " size " + std::to_string(m.text.size());
      ASSERT_EQ(jobs[i].result.status, r.status) << where;
      ASSERT_EQ(jobs[i].result.size, r.size) << where;
      ASSERT_EQ(batchPackets[i], singlePackets[i]) << where;
    }
    ASSERT_EQ(batchKeys, singleKeys) << "trial " << trial;
  }
}

// With kind 1 the next keys are drawn: each packet must decode, one by one and in
// order, to its text, and the receiver's key blocks must end where the batch left the
// sender's. Kind 1 messages share links with the other kinds, whose key 0 rolls with
// them.
TEST_F(BatchTest, EncodeWithKindOneDecodesOneByOneAndKeepsTheLinksInStep) {
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t links = 1 + rng_() % 30;
    const std::size_t count = trial < 2 ? 400 : 1 + rng_() % 100;
    std::vector<Message> messages;
    while (messages.size() < count) {
      Message m = RandomMessage(links);
      if (m.type == kMsgConnect || m.type == kMsgConnectReply) continue;
      if (rng_() % 2 == 0) m.modeWord = rng_() % 2 == 0 ? 1001 : 1257;
      messages.push_back(m);
    }
    std::vector<KeyBlock> sendKeys = RandomKeys(links), receiveKeys = sendKeys;
    std::vector<Bytes> packets;
    for (const Message& m : messages) packets.push_back(PacketArea(m));
    std::vector<EncodeJob> jobs;
    for (std::size_t i = 0; i < count; ++i) jobs.push_back(JobOf(messages[i], sendKeys[messages[i].key], packets[i]));
    batch_.EncodeBatch(jobs);
    for (std::size_t i = 0; i < count; ++i) {
      const Message& m = messages[i];
      const std::string where = "trial " + std::to_string(trial) + " job " + std::to_string(i) + " mode " +
                                std::to_string(m.modeWord) + " size " + std::to_string(m.text.size());
      const std::size_t room = Codec::PacketRoom(m.modeWord, m.type, m.text.size());
      if (jobs[i].packet.size() < room) {
        ASSERT_EQ(jobs[i].result.status, Status::AreaTooSmall) << where;
        ASSERT_EQ(packets[i], Bytes(packets[i].size(), 0xCC)) << where;
        continue;
      }
      ASSERT_EQ(jobs[i].result.status, Status::Ok) << where;
      ASSERT_EQ(Bytes(packets[i].end() - 8, packets[i].end()), Bytes(8, 0xCC)) << where;
      const Bytes packet(packets[i].begin(), packets[i].begin() + static_cast<std::ptrdiff_t>(jobs[i].result.size));
      const apitest::CodecDecoded d = apitest::CodecDecode(single_, packet, receiveKeys[m.key]);
      ASSERT_EQ(d.result.status, Status::Ok) << where;
      ASSERT_EQ(d.result.consumed, packet.size()) << where;
      ASSERT_EQ(d.text, m.type == kMsgText || m.type == kMsgTextReply ? m.text : "") << where;
    }
    ASSERT_EQ(receiveKeys, sendKeys) << "trial " << trial;
  }
}

// What a frame may suffer on its way.
enum class Damage { None, Body, Header, Cut, Short, SmallText, Tail, WrongKey, Prefix };

// Frames of all kinds and types (connect messages too), encoded one by one from key
// blocks that the receivers share, then damaged now and then: refused bodies, refused
// headers, frames not yet whole, text areas too small, bytes of the next frame behind.
// Batch and one-by-one decoding then agree on every result field, every received and
// delivered byte and every key block.
TEST_F(BatchTest, DecodeEqualsTheCallsOneByOne) {
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t links = 1 + rng_() % 40;
    const std::size_t count = trial < 3 ? 300 + rng_() % 300 : 1 + rng_() % 100;
    std::vector<KeyBlock> sendKeys = RandomKeys(links);
    const std::vector<KeyBlock> startKeys = sendKeys;
    std::vector<Bytes> received;
    std::vector<std::size_t> textRoom, linkOf;
    for (std::size_t i = 0; i < count; ++i) {
      Message m = RandomMessage(links);
      Bytes frame = apitest::CodecEncode(single_, m.modeWord, m.mask, m.type, sendKeys[m.key], m.text);
      std::size_t room = kTextCapacity;
      const auto damage = static_cast<Damage>(rng_() % 4 == 0 ? 1 + rng_() % 8 : 0);
      const std::size_t at = kHeaderSize + rng_() % 8;
      switch (damage) {
        case Damage::None: break;
        case Damage::Body: if (frame.size() > at) frame[at] ^= 0x40; break;
        case Damage::Header: frame[rng_() % kHeaderSize] ^= 0x10; break;
        case Damage::Cut: frame.pop_back(); break;
        case Damage::Short: frame.resize(rng_() % kHeaderSize); break;
        case Damage::SmallText: room = m.text.size(); break;
        case Damage::Tail: frame.insert(frame.end(), 5, 0x33); break;
        case Damage::WrongKey: frame = apitest::CodecEncode(single_, m.modeWord, m.mask, m.type, PatternKeyRef(), m.text); break;
        case Damage::Prefix: if (frame.size() > 20) frame[19] ^= 0x80; break;
      }
      received.push_back(frame);
      textRoom.push_back(room);
      linkOf.push_back(m.key);
    }
    std::vector<KeyBlock> batchKeys = startKeys, singleKeys = startKeys;
    std::vector<Bytes> batchReceived = received, singleReceived = received;
    std::vector<std::vector<char>> batchTexts, singleTexts;
    for (std::size_t i = 0; i < count; ++i) batchTexts.emplace_back(textRoom[i], '#');
    singleTexts = batchTexts;
    std::vector<DecodeJob> jobs(count);
    for (std::size_t i = 0; i < count; ++i) {
      jobs[i].key = &batchKeys[linkOf[i]];
      jobs[i].received = batchReceived[i];
      jobs[i].text = apitest::CharsOf(batchTexts[i]);
    }
    batch_.DecodeBatch(jobs);
    for (std::size_t i = 0; i < count; ++i) {
      const DecodeResult r = single_.Decode(singleKeys[linkOf[i]], singleReceived[i], apitest::CharsOf(singleTexts[i]));
      const std::string where = "trial " + std::to_string(trial) + " job " + std::to_string(i);
      ExpectSameResult(jobs[i].result, r, where);
      ASSERT_EQ(batchReceived[i], singleReceived[i]) << where;
      ASSERT_EQ(batchTexts[i], singleTexts[i]) << where;
      ASSERT_FALSE(HasFailure()) << where;
    }
    ASSERT_EQ(batchKeys, singleKeys) << "trial " << trial;
  }
}

// Two ends of 64 links talk in batches for many rounds: the clients' messages in one
// EncodeBatch, the server's DecodeBatch, its replies in one EncodeBatch, the clients'
// DecodeBatch. Now and then a link sends two or three messages in one batch. Every text
// arrives, and kind 1 keeps both ends' key blocks in step across all the batches.
TEST_F(BatchTest, KindOneRollsInStepAcrossManyBatches) {
  constexpr std::size_t kLinks = 64;
  std::vector<KeyBlock> client = RandomKeys(kLinks), server = client;
  std::vector<int> modes(kLinks);
  for (std::size_t l = 0; l < kLinks; ++l) modes[l] = l % 4 == 3 ? kModeWords[rng_() % kModeWords.size()] : 1001 + 256 * static_cast<int>(l % 2);
  Codec clientCodec, serverCodec;
  for (int round = 0; round < 60; ++round) {
    for (const bool toServer : {true, false}) {
      std::vector<std::size_t> linkOf;
      for (std::size_t l = 0; l < kLinks; ++l) {
        const std::size_t repeats = rng_() % 8 == 0 ? 2 + rng_() % 2 : rng_() % 8 == 1 ? 0 : 1;
        for (std::size_t k = 0; k < repeats; ++k) linkOf.push_back(l);
      }
      std::vector<std::string> texts;
      std::vector<Bytes> packets;
      for (std::size_t i = 0; i < linkOf.size(); ++i) {
        texts.push_back(MakeText(rng_() % 100, static_cast<unsigned>(rng_()), rng_() % 2 == 0));
        packets.emplace_back(Codec::PacketRoom(modes[linkOf[i]], kMsgText, texts.back().size()) + 8);
      }
      std::vector<KeyBlock>& from = toServer ? client : server;
      std::vector<KeyBlock>& to = toServer ? server : client;
      std::vector<EncodeJob> sends;
      for (std::size_t i = 0; i < linkOf.size(); ++i) {
        Message m;
        m.modeWord = modes[linkOf[i]];
        m.type = toServer ? kMsgText : kMsgTextReply;
        m.text = texts[i];
        m.mask = static_cast<std::uint32_t>(rng_());
        sends.push_back(JobOf(m, from[linkOf[i]], packets[i]));
        sends.back().text = texts[i];
      }
      (toServer ? clientCodec : serverCodec).EncodeBatch(sends);
      std::vector<std::vector<char>> areas(linkOf.size(), std::vector<char>(kTextCapacity));
      std::vector<DecodeJob> receives(linkOf.size());
      for (std::size_t i = 0; i < linkOf.size(); ++i) {
        ASSERT_EQ(sends[i].result.status, Status::Ok) << round << " " << i;
        receives[i].key = &to[linkOf[i]];
        receives[i].received = std::span(packets[i]).first(sends[i].result.size);
        receives[i].text = apitest::CharsOf(areas[i]);
      }
      (toServer ? serverCodec : clientCodec).DecodeBatch(receives);
      for (std::size_t i = 0; i < linkOf.size(); ++i) {
        ASSERT_EQ(receives[i].result.status, Status::Ok) << "round " << round << " job " << i;
        ASSERT_EQ(std::string(areas[i].data(), receives[i].result.textSize), texts[i]) << round << " " << i;
      }
      ASSERT_EQ(client, server) << "round " << round;
    }
  }
}

TEST_F(BatchTest, EmptyBatchesAndJobsWithoutAKeyBlock) {
  batch_.EncodeBatch({});
  batch_.DecodeBatch({});
  KeyBlock key = PatternKey(9);
  Bytes packet(200, 0xCC);
  std::vector<EncodeJob> sends(3);
  for (EncodeJob& job : sends) {
    job.modeWord = 1001;
    job.text = "hello";
    job.packet = packet;
  }
  sends[1].key = &key;
  batch_.EncodeBatch(sends);
  EXPECT_EQ(sends[0].result.status, Status::AreaTooSmall);
  EXPECT_EQ(sends[2].result.status, Status::AreaTooSmall);
  ASSERT_EQ(sends[1].result.status, Status::Ok);
  const Bytes sent = packet;
  std::vector<char> area(100, '#');
  std::vector<DecodeJob> receives(2);
  receives[0].received = packet;
  receives[0].text = apitest::CharsOf(area);
  receives[1] = receives[0];
  KeyBlock other = PatternKey(9);
  receives[1].key = &other;
  receives[1].received = std::span(packet).first(sends[1].result.size);
  batch_.DecodeBatch(receives);
  EXPECT_EQ(receives[0].result.status, Status::AreaTooSmall);
  EXPECT_EQ(receives[1].result.status, Status::Ok);
  EXPECT_EQ(std::string(area.data(), receives[1].result.textSize), "hello");
  EXPECT_EQ(other, key);

  // A job whose text lies in its own packet, and a codec moved from: refused, as by
  // Encode and Decode.
  Bytes shared(200, 'x');
  std::vector<EncodeJob> overlapping(1);
  overlapping[0].modeWord = 1002;
  overlapping[0].key = &key;
  overlapping[0].text = std::string_view(reinterpret_cast<const char*>(shared.data()), 10);
  overlapping[0].packet = shared;
  batch_.EncodeBatch(overlapping);
  EXPECT_EQ(overlapping[0].result.status, Status::Overlapping);
  EXPECT_EQ(shared, Bytes(200, 'x'));
  Codec moved = std::move(batch_);
  batch_.EncodeBatch(sends);
  batch_.DecodeBatch(receives);
  EXPECT_EQ(sends[1].result.status, Status::MovedFrom);
  EXPECT_EQ(receives[1].result.status, Status::MovedFrom);
  batch_ = std::move(moved);
}

// ModeWords that no receiver accepts, some of whose cipher kind byte reads as 1 to 3
// (1513: kind 1 with compression byte 2; 1002 + 65536: kind 2 above 16 bits): refused
// as Encode refuses them, packet and key untouched, among jobs that go on unchanged.
TEST_F(BatchTest, JobsWithARefusedModeWordAreRefusedAndTheOthersGoOn) {
  constexpr std::array<int, 5> kModes = {1513, 1002 + 65536, 1003, 1234, 1257};
  std::vector<KeyBlock> keys(kModes.size()), oneByOne(kModes.size());
  std::vector<Bytes> packets(kModes.size(), Bytes(kMaxPacket, 0xCC));
  std::vector<EncodeJob> jobs(kModes.size());
  const std::string text(100, 't');
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    keys[i] = oneByOne[i] = PatternKey(static_cast<std::uint8_t>(20 + i));
    jobs[i].modeWord = kModes[i];
    jobs[i].key = &keys[i];
    jobs[i].text = text;
    jobs[i].packet = packets[i];
  }
  batch_.EncodeBatch(jobs);
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    SCOPED_TRACE("ModeWord " + std::to_string(kModes[i]));
    Bytes alone(kMaxPacket, 0xCC);
    const EncodeResult expected = single_.Encode(kModes[i], 0, kMsgText, oneByOne[i], text, alone);
    EXPECT_EQ(jobs[i].result.status, expected.status);
    EXPECT_EQ(jobs[i].result.status, IsAcceptedModeWord(kModes[i]) ? Status::Ok : Status::BadModeWord);
    if (expected.status != Status::Ok) {
      EXPECT_EQ(packets[i], Bytes(kMaxPacket, 0xCC));
      EXPECT_EQ(keys[i], PatternKey(static_cast<std::uint8_t>(20 + i)));
    } else if (CipherKindOf(kModes[i]) != 1) {
      EXPECT_EQ(packets[i], alone);
      EXPECT_EQ(keys[i], oneByOne[i]);
    }
  }
}

// 64 links of 64-byte kind-2 and kind-1 messages, after a first batch that may set up
// process-wide state.
TEST_F(BatchTest, BatchesAllocateNothing) {
  constexpr std::size_t kLinks = 64;
  std::vector<KeyBlock> client = RandomKeys(kLinks), server = client;
  const std::string text = MakeText(64, 5, true);
  std::vector<Bytes> packets(kLinks, Bytes(200));
  std::vector<std::vector<char>> areas(kLinks, std::vector<char>(100));
  std::vector<EncodeJob> sends(kLinks);
  std::vector<DecodeJob> receives(kLinks);
  const auto roundTrip = [&] {
    for (std::size_t l = 0; l < kLinks; ++l) {
      sends[l].modeWord = l % 2 == 0 ? 1002 : 1001;
      sends[l].key = &client[l];
      sends[l].text = text;
      sends[l].packet = packets[l];
    }
    batch_.EncodeBatch(sends);
    for (std::size_t l = 0; l < kLinks; ++l) {
      receives[l].key = &server[l];
      receives[l].received = std::span(packets[l]).first(sends[l].result.size);
      receives[l].text = apitest::CharsOf(areas[l]);
    }
    single_.DecodeBatch(receives);
  };
  roundTrip();
  test::AllocationCount count;
  roundTrip();
  EXPECT_EQ(count.made(), 0);
  for (const DecodeJob& job : receives) EXPECT_EQ(job.result.status, Status::Ok);
  EXPECT_EQ(client, server);
}

// A server of many links fed through Connection::ForBatch / FromBatch, one frame of
// each link a round, against a copy of the same server that calls Receive frame by
// frame: the same results on every link, the same texts, the same key blocks and
// states. Some links get a damaged frame (a kind-1 link then parts), one a frame of a
// connect type (Receive's own), one a text area too small (the frame stays). The
// replies go out through ForBatch and one EncodeBatch and reach every client.
TEST_F(BatchTest, ConnectionsFeedBatchesAsReceiveWouldDecode) {
  constexpr std::size_t kLinks = 24;
  std::vector<std::unique_ptr<apitest::Link>> links;
  std::vector<Connection> copies;
  std::vector<FrameReader> copyInboxes(kLinks);
  for (std::size_t l = 0; l < kLinks; ++l) {
    links.push_back(std::make_unique<apitest::Link>(kModeWords[l % kModeWords.size()], apitest::Flow::SharedKey,
                                                    PatternKey(static_cast<std::uint8_t>(l + 3))));
    ASSERT_EQ(apitest::OpenLink(*links[l]), "");
    copies.push_back(links[l]->server.connection);
  }
  for (std::size_t l = 0; l < kLinks; ++l) {
    apitest::Link& link = *links[l];
    const std::size_t messages = 1 + rng_() % 6;
    for (std::size_t m = 0; m < messages; ++m) {
      const std::string text = MakeText(rng_() % 120, static_cast<unsigned>(rng_()), m % 2 == 0);
      apitest::Damage damage;
      if (l % 7 == 3 && m == 1) damage = [](Bytes& b) { b.back() ^= 1; };
      if (l == 5 && m == messages - 1) damage = [](Bytes& b) {
        b[0] = kMsgConnect;
        const std::uint16_t sealed = Crc16(std::span(b).first(14));
        b[14] = static_cast<std::uint8_t>(sealed >> 8);
        b[15] = static_cast<std::uint8_t>(sealed);
      };
      ASSERT_EQ(link.Send(link.client, text, damage), Status::Ok);
    }
    const std::span<const std::uint8_t> sent = link.server.inbox.pending();
    ASSERT_EQ(copyInboxes[l].Append(sent), sent.size());
  }
  // The one-by-one server.
  std::vector<std::vector<DecodeResult>> expected(kLinks);
  std::vector<std::vector<std::string>> expectedTexts(kLinks);
  for (std::size_t l = 0; l < kLinks; ++l) {
    std::vector<char> area(l == 9 ? 4 : kTextCapacity);
    for (;;) {
      const Connection::Received got = copies[l].Receive(single_, copyInboxes[l], apitest::CharsOf(area));
      expected[l].push_back(got.result);
      expectedTexts[l].emplace_back(area.data(), got.result.status == Status::Ok ? got.result.textSize : 0);
      if (got.result.status != Status::Ok && got.result.status != Status::BodyRefused) break;
    }
  }
  // The batching server: a round takes each link's next frame while ForBatch names it;
  // a link whose frame ForBatch declines is left to Receive, as a server would.
  std::vector<std::vector<DecodeResult>> got(kLinks);
  std::vector<std::vector<std::string>> gotTexts(kLinks);
  std::vector<bool> done(kLinks, false);
  std::vector<std::vector<char>> areas(kLinks);
  for (std::size_t l = 0; l < kLinks; ++l) areas[l].resize(l == 9 ? 4 : kTextCapacity);
  for (int round = 0; round < 20; ++round) {
    std::vector<DecodeJob> jobs;
    std::vector<std::size_t> linkOf;
    for (std::size_t l = 0; l < kLinks; ++l) {
      if (done[l]) continue;
      apitest::Endpoint& server = links[l]->server;
      DecodeJob job;
      if (server.connection.ForBatch(server.inbox, apitest::CharsOf(areas[l]), job)) {
        jobs.push_back(job);
        linkOf.push_back(l);
        continue;
      }
      const Connection::Received r = server.connection.Receive(batch_, server.inbox, apitest::CharsOf(areas[l]));
      got[l].push_back(r.result);
      gotTexts[l].emplace_back(areas[l].data(), r.result.status == Status::Ok ? r.result.textSize : 0);
      done[l] = r.result.status != Status::Ok && r.result.status != Status::BodyRefused;
    }
    batch_.DecodeBatch(jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const std::size_t l = linkOf[i];
      const DecodeResult r = links[l]->server.connection.FromBatch(links[l]->server.inbox, jobs[i]);
      got[l].push_back(r);
      gotTexts[l].emplace_back(areas[l].data(), r.status == Status::Ok ? r.textSize : 0);
      done[l] = r.status != Status::Ok && r.status != Status::BodyRefused;
    }
  }
  for (std::size_t l = 0; l < kLinks; ++l) {
    ASSERT_EQ(got[l].size(), expected[l].size()) << "link " << l;
    for (std::size_t m = 0; m < got[l].size(); ++m)
      ExpectSameResult(got[l][m], expected[l][m], "link " + std::to_string(l) + " message " + std::to_string(m));
    EXPECT_EQ(gotTexts[l], expectedTexts[l]) << "link " << l;
    EXPECT_EQ(links[l]->server.connection.keyBlock(), copies[l].keyBlock()) << "link " << l;
    EXPECT_EQ(links[l]->server.connection.state(), copies[l].state()) << "link " << l;
    EXPECT_EQ(links[l]->server.inbox.buffered(), copyInboxes[l].buffered()) << "link " << l;
  }
  EXPECT_EQ(got[9].back().status, Status::AreaTooSmall);
  EXPECT_EQ(got[5].back().status, Status::WrongState);
  // Replies from every open server link in one batch.
  std::vector<EncodeJob> replies(kLinks);
  std::vector<Bytes> packets(kLinks, Bytes(kMaxPacket));
  std::vector<bool> open(kLinks);
  for (std::size_t l = 0; l < kLinks; ++l) {
    open[l] = links[l]->server.connection.ForBatch("reply " + std::to_string(l), packets[l], replies[l]);
    EXPECT_EQ(open[l], links[l]->server.connection.state() == Connection::State::Open) << l;
  }
  std::vector<std::string> texts;
  for (std::size_t l = 0; l < kLinks; ++l) texts.push_back("reply " + std::to_string(l));
  for (std::size_t l = 0; l < kLinks; ++l) replies[l].text = texts[l];
  batch_.EncodeBatch(replies);
  for (std::size_t l = 0; l < kLinks; ++l) {
    if (!open[l]) {
      EXPECT_EQ(replies[l].result.status, Status::OutOfStep) << l;
      continue;
    }
    // Links whose last message the server did not take have parted or wait; the others
    // must hear their reply.
    if (expected[l].back().status != Status::NeedHeader) continue;
    apitest::Endpoint& client = links[l]->client;
    ASSERT_EQ(replies[l].result.status, Status::Ok) << l;
    ASSERT_EQ(client.inbox.Append(std::span(packets[l]).first(replies[l].result.size)), replies[l].result.size);
    const Connection::Received r = client.connection.Receive(client.codec, client.inbox, client.text);
    ASSERT_EQ(r.result.status, Status::Ok) << l;
    EXPECT_EQ(client.Text(r), texts[l]);
  }
}

// The batch paths check each header once: ForBatch's job carries the frame that the
// reader checked, which DecodeBatch decodes without a second check (the old friend copy
// of the header is gone); a job of raw received bytes, or of a frame from NextFrame, is
// checked once too. Counted by the library's own count of header checks.
TEST_F(BatchTest, EachBatchPathChecksEachHeaderOnce) {
  apitest::Link link(1002, apitest::Flow::SharedKey, PatternKey(7));
  ASSERT_EQ(apitest::OpenLink(link), "");
  std::vector<char> area(kTextCapacity);
  for (const std::string text : {"checked once", "", "and again"}) {
    ASSERT_EQ(link.Send(link.client, text, {}), Status::Ok);
    const std::uint64_t before = HeaderChecksOnThisThread();
    DecodeJob job;
    ASSERT_TRUE(link.server.connection.ForBatch(link.server.inbox, {}, job));
    ASSERT_FALSE(job.frame.empty());
    EXPECT_EQ(Codec::TextRoom(job.frame), text.empty() ? 0 : text.size() + 1);
    const std::uint64_t afterForBatch = HeaderChecksOnThisThread();
    job.text = apitest::CharsOf(area);
    std::vector<DecodeJob> jobs{job};
    batch_.DecodeBatch(jobs);
    EXPECT_EQ(HeaderChecksOnThisThread(), afterForBatch) << "DecodeBatch checked a checked frame again";
    const DecodeResult r = link.server.connection.FromBatch(link.server.inbox, jobs[0]);
    ASSERT_EQ(r.status, Status::Ok);
    EXPECT_EQ(std::string(area.data(), r.textSize), text);
    EXPECT_EQ(HeaderChecksOnThisThread() - before, 1u) << text;
  }

  KeyBlock sender = PatternKey(3), receiver = PatternKey(3);
  Codec encoder;
  Bytes packet = apitest::CodecEncode(encoder, 1003, 5, kMsgText, sender, "raw bytes");
  DecodeJob raw;
  raw.key = &receiver;
  raw.received = packet;
  raw.text = apitest::CharsOf(area);
  std::vector<DecodeJob> jobs{raw};
  std::uint64_t before = HeaderChecksOnThisThread();
  batch_.DecodeBatch(jobs);
  EXPECT_EQ(HeaderChecksOnThisThread() - before, 1u) << "a raw job";
  ASSERT_EQ(jobs[0].result.status, Status::Ok);

  packet = apitest::CodecEncode(encoder, 1003, 5, kMsgText, sender, "from NextFrame");
  FrameReader reader;
  apitest::AppendAll(reader, packet);
  before = HeaderChecksOnThisThread();
  const FrameReader::Frame frame = reader.NextFrame();
  ASSERT_EQ(frame.status, Status::Ok);
  DecodeJob framed;
  framed.key = &receiver;
  framed.frame = frame.bytes;
  framed.text = apitest::CharsOf(area);
  jobs = {framed};
  batch_.DecodeBatch(jobs);
  EXPECT_EQ(HeaderChecksOnThisThread() - before, 1u) << "a job of a frame from NextFrame";
  ASSERT_EQ(jobs[0].result.status, Status::Ok);
  EXPECT_EQ(jobs[0].result.consumed, packet.size());
  EXPECT_EQ(std::string(area.data(), jobs[0].result.textSize), "from NextFrame");

  DecodeJob none;  // neither bytes nor a frame: as Decode of nothing
  none.key = &receiver;
  jobs = {none};
  batch_.DecodeBatch(jobs);
  EXPECT_EQ(jobs[0].result.status, Status::NeedHeader);
}

}  // namespace
}  // namespace zunq
