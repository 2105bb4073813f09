// zunq::Connection: both exchange flows under every ModeWord with many messages both
// ways over FrameReaders; the typed items of request and reply; a shared block that
// cannot be shared; steps out of order; and what a refused body does to the link
// (parts it for good under cipher kind 1, loses one message otherwise).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "allocation_hooks.h"
#include "codec/frame_header.h"
#include "link_support.h"

namespace zunq::apitest {
namespace {

using LinkParam = std::tuple<int, Flow>;

std::string LinkName(const testing::TestParamInfo<LinkParam>& info) {
  return "Mode" + std::to_string(std::get<0>(info.param)) + "_" + FlowName(std::get<1>(info.param));
}

class ConnectionFlows : public testing::TestWithParam<LinkParam> {};

// Items longer than their record fields arrive cut to them; the others as they were.
TEST_P(ConnectionFlows, TypedItemsArriveIntact) {
  const auto [mode, flow] = GetParam();
  Link link(mode, flow);
  ConnectRequest request = SampleRequest();
  request.text1 = std::string(40, 'a');
  request.moduleName = "A_MODULE_NAME_OF_25_CHARS";
  ConnectReply reply = SampleReply();
  reply.text4 = "123456789";
  ASSERT_EQ(link.SendRequest(request), Status::Ok);
  const Connection::Received gotRequest = link.Receive(link.server);
  ASSERT_EQ(gotRequest.result.status, Status::Ok);
  const KeyBlock serverKey = link.server.connection.keyBlock();
  ASSERT_EQ(link.SendReply(reply), Status::Ok);
  const Connection::Received gotReply = link.Receive(link.client);
  ASSERT_EQ(gotReply.result.status, Status::Ok);

  ConnectRequest expectedRequest = request;
  expectedRequest.text1 = std::string(30, 'a');
  expectedRequest.moduleName = "A_MODULE_NAME_OF_25_";
  EXPECT_EQ(gotRequest.request(), Delivered(expectedRequest, mode));
  EXPECT_EQ(gotRequest.result.modeWord, mode);
  ConnectReply expectedReply = reply;
  expectedReply.text4 = "12345678";
  // The reply carries the server's stored bytes as they stood.
  EXPECT_EQ(gotReply.reply(), Delivered(expectedReply, mode, WorkingKeyBlock{serverKey}));

  EXPECT_EQ(link.client.connection.state(), Connection::State::Open);
  EXPECT_EQ(link.server.connection.state(), Connection::State::Open);
  EXPECT_EQ(link.client.connection.keyBlock(), link.server.connection.keyBlock());
}

// Batches of one to three messages one way, then the other way; every text arrives
// with its type and mask, and the two blocks agree after each batch.
TEST_P(ConnectionFlows, ManyMessagesBothWays) {
  const auto [mode, flow] = GetParam();
  Link link(mode, flow);
  ASSERT_EQ(OpenLink(link), "");
  std::mt19937 rng(static_cast<unsigned>(mode));
  for (int round = 0; round < 40; ++round) {
    Endpoint& from = round % 2 == 0 ? link.client : link.server;
    Endpoint& to = link.PeerOf(from);
    std::vector<std::pair<std::string, std::uint32_t>> batch;
    for (auto n = static_cast<unsigned>(1 + rng() % 3); n > 0; --n) {
      const auto pick = static_cast<unsigned>(rng() % 8);
      const std::size_t size = pick == 0 ? 0 : pick == 1 ? MaxTextSize(mode) : 1 + rng() % 2500;
      batch.emplace_back(MakeText(size, static_cast<unsigned>(rng()), rng() % 2 == 0), static_cast<std::uint32_t>(rng()));
      ASSERT_EQ(link.Send(from, batch.back().first, {}, batch.back().second), Status::Ok);
    }
    for (const auto& [text, mask] : batch) {
      const Connection::Received got = link.Receive(to);
      ASSERT_EQ(got.result.status, Status::Ok) << "round " << round << ": " << ToString(got.result.status);
      EXPECT_EQ(to.Text(got), text);
      EXPECT_EQ(got.result.mask, mask);
      EXPECT_EQ(got.result.type, &from == &link.client ? kMsgText : kMsgTextReply);
    }
    EXPECT_EQ(link.Receive(to).result.status, Status::NeedHeader);
    ASSERT_EQ(link.client.connection.keyBlock(), link.server.connection.keyBlock()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndFlow, ConnectionFlows,
                         testing::Combine(testing::ValuesIn(kModeWords), testing::Values(Flow::SharedKey, Flow::DefaultKey)),
                         LinkName);

// ---- States ----

// A decoder takes a block whose first byte is zero as "no key yet" and switches to the
// default block, so such a block cannot be shared: both ends start Parted.
TEST(ConnectionStates, SharedBlockWithZeroFirstByteStartsParted) {
  KeyBlock shared = PatternKey(5);
  shared[0] = 0;
  Link link(1002, Flow::SharedKey, shared);
  EXPECT_EQ(link.client.connection.state(), Connection::State::Parted);
  EXPECT_EQ(link.server.connection.state(), Connection::State::Parted);
  EXPECT_EQ(link.SendRequest(SampleRequest()), Status::OutOfStep);
  EXPECT_EQ(link.Send(link.client, "text"), Status::OutOfStep);
  EXPECT_EQ(link.Send(link.server, "text"), Status::OutOfStep);
  EXPECT_EQ(link.Receive(link.server).result.status, Status::OutOfStep);
}

// A ModeWord that no receiver accepts: no step of the exchange sends anything, and the
// connection stays where it was, its key block untouched.
TEST(ConnectionStates, RefusedModeWordSendsNothing) {
  for (const Flow flow : {Flow::SharedKey, Flow::DefaultKey}) {
    SCOPED_TRACE(FlowName(flow));
    Link link(1234, flow);
    const KeyBlock before = link.client.connection.keyBlock();
    EXPECT_EQ(link.SendRequest(SampleRequest()), Status::BadModeWord);
    EXPECT_EQ(link.client.connection.state(), Connection::State::Opening);
    EXPECT_EQ(link.client.connection.keyBlock(), before);
    EXPECT_EQ(link.server.inbox.buffered(), 0u);
    // The request of a client under an accepted ModeWord reaches the server, which
    // cannot answer under its own.
    Link good(1002, flow);
    ASSERT_EQ(good.SendRequest(SampleRequest()), Status::Ok);
    const std::span<const std::uint8_t> request = good.server.inbox.pending();
    ASSERT_EQ(link.server.inbox.Append(request), request.size());
    ASSERT_EQ(link.Receive(link.server).result.status, Status::Ok);
    const KeyBlock serverBefore = link.server.connection.keyBlock();
    EXPECT_EQ(link.SendReply(SampleReply()), Status::BadModeWord);
    EXPECT_EQ(link.server.connection.state(), Connection::State::Opening);
    EXPECT_EQ(link.server.connection.keyBlock(), serverBefore);
  }
}

// A message encoded with the server's block that no Connection would send at this point.
Status Inject(Endpoint& to, int mode, std::uint8_t type, std::string_view text) {
  KeyBlock key = to.connection.keyBlock();
  const Bytes packet = CodecEncode(to.codec, mode, 0, type, key, text);
  if (packet.empty()) return Status::BadType;
  return to.inbox.Append(packet) == packet.size() ? Status::Ok : Status::AreaTooSmall;
}

class ConnectionOrder : public testing::TestWithParam<int> {};

TEST_P(ConnectionOrder, StepsOutOfOrderGiveWrongState) {
  const int mode = GetParam();
  Link link(mode, Flow::SharedKey);
  std::vector<std::uint8_t> packet(kMaxPacket);
  Endpoint& client = link.client;
  Endpoint& server = link.server;
  EXPECT_EQ(client.connection.Send(client.codec, "too early", packet).status, Status::WrongState);
  EXPECT_EQ(server.connection.Send(server.codec, "too early", packet).status, Status::WrongState);
  EXPECT_EQ(client.connection.SendReply(client.codec, SampleReply(), packet).status, Status::WrongState);
  EXPECT_EQ(server.connection.SendRequest(server.codec, SampleRequest(), packet).status, Status::WrongState);
  EXPECT_EQ(server.connection.SendReply(server.codec, SampleReply(), packet).status, Status::WrongState)
      << "no request seen yet";

  // A text before the request, and a reply at a client that has not asked: both are
  // consumed and change nothing.
  const KeyBlock serverKey = server.connection.keyBlock();
  ASSERT_EQ(Inject(server, mode, kMsgText, "before the request"), Status::Ok);
  Connection::Received got = link.Receive(server);
  EXPECT_EQ(got.result.status, Status::WrongState);
  EXPECT_EQ(got.result.type, kMsgText);
  EXPECT_EQ(server.inbox.buffered(), 0u);
  EXPECT_EQ(server.connection.keyBlock(), serverKey);
  ASSERT_EQ(Inject(client, mode, kMsgConnectReply, "CONNRSP|1|a|b|c|d|e"), Status::Ok);
  EXPECT_EQ(link.Receive(client).result.status, Status::WrongState);
  EXPECT_EQ(client.inbox.buffered(), 0u);

  ASSERT_EQ(link.SendRequest(SampleRequest()), Status::Ok);
  EXPECT_EQ(client.connection.SendRequest(client.codec, SampleRequest(), packet).status, Status::WrongState)
      << "one request per connection";
  EXPECT_EQ(client.connection.Send(client.codec, "before the reply", packet).status, Status::WrongState);
  ASSERT_EQ(link.Receive(server).result.status, Status::Ok);
  ASSERT_EQ(link.SendReply(SampleReply()), Status::Ok);
  EXPECT_EQ(server.connection.SendReply(server.codec, SampleReply(), packet).status, Status::WrongState);
  ASSERT_EQ(link.Receive(client).result.status, Status::Ok);
  EXPECT_EQ(client.connection.SendRequest(client.codec, SampleRequest(), packet).status, Status::WrongState);

  // A connect request on an open link is consumed as out of order; the link goes on.
  ASSERT_EQ(Inject(server, mode, kMsgConnect, "CONNECT|again"), Status::Ok);
  EXPECT_EQ(link.Receive(server).result.status, Status::WrongState);
  ASSERT_EQ(link.Send(client, "still in step"), Status::Ok);
  got = link.Receive(server);
  ASSERT_EQ(got.result.status, Status::Ok);
  EXPECT_EQ(server.Text(got), "still in step");
  EXPECT_EQ(client.connection.keyBlock(), server.connection.keyBlock());
}

INSTANTIATE_TEST_SUITE_P(EveryMode, ConnectionOrder, testing::ValuesIn(kModeWords), ModeName);

// ---- Refused bodies ----

// Damage that the receiver must refuse: the uncompressed length one more (header
// resealed), or one enciphered data byte changed.
void LongerByOne(Bytes& b) {
  StoreLe16(b, 6, LoadLe16(b, 6) + 1u);
  ResealHeader(b);
}
void FlipDataByte(Bytes& b) { b[kHeaderSize + (b[4] == 3 ? 4 : 0) + 3] ^= 0x20; }

using RefusalParam = std::tuple<int, bool>;  // mode, flip a data byte (else the length)

class ConnectionRefusedBody : public testing::TestWithParam<RefusalParam> {};

TEST_P(ConnectionRefusedBody, PartsTheLinkUnderKind1AndLosesOneMessageOtherwise) {
  const auto [mode, flip] = GetParam();
  Link link(mode, Flow::SharedKey);
  ASSERT_EQ(OpenLink(link), "");
  ASSERT_EQ(link.Send(link.client, "one"), Status::Ok);
  ASSERT_EQ(link.Receive(link.server).result.status, Status::Ok);
  ASSERT_EQ(link.Send(link.server, "two"), Status::Ok);
  ASSERT_EQ(link.Receive(link.client).result.status, Status::Ok);

  const std::string damaged = MakeText(600, 1, true);
  ASSERT_EQ(link.Send(link.client, damaged, flip ? Damage(FlipDataByte) : Damage(LongerByOne)), Status::Ok);
  const Connection::Received refused = link.Receive(link.server);
  EXPECT_GT(refused.result.consumed, kHeaderSize);
  EXPECT_EQ(link.server.inbox.buffered(), 0u);
  if (CipherKindOf(mode) == 1) {
    EXPECT_EQ(refused.result.status, Status::OutOfStep) << ToString(refused.result.status);
    if (flip) EXPECT_EQ(refused.result.bodyFault, BodyFault::Checksum);
    else EXPECT_NE(refused.result.bodyFault, BodyFault::None);
    EXPECT_EQ(link.server.connection.state(), Connection::State::Parted);
    ASSERT_EQ(link.Send(link.client, "after the loss"), Status::Ok);
    EXPECT_EQ(link.Receive(link.server).result.status, Status::OutOfStep);
    EXPECT_EQ(link.Send(link.server, "reply"), Status::OutOfStep);
    EXPECT_EQ(link.Receive(link.server).result.status, Status::OutOfStep);
    EXPECT_EQ(link.SendReply(SampleReply()), Status::OutOfStep);
    return;
  }
  EXPECT_EQ(refused.result.status, Status::BodyRefused) << ToString(refused.result.status);
  EXPECT_NE(refused.result.bodyFault, BodyFault::None);
  EXPECT_EQ(link.server.connection.state(), Connection::State::Open);
  for (Endpoint* from : {&link.server, &link.client, &link.server}) {
    ASSERT_EQ(link.Send(*from, "after the loss"), Status::Ok);
    const Connection::Received got = link.Receive(link.PeerOf(*from));
    ASSERT_EQ(got.result.status, Status::Ok);
    EXPECT_EQ(link.PeerOf(*from).Text(got), "after the loss");
  }
}

// A changed data byte only where no random next key makes the outcome a matter of
// chance (kind 1 would pass its checksum once in 65536 runs).
std::vector<RefusalParam> RefusalParams() {
  std::vector<RefusalParam> params;
  for (const int mode : kModeWords) {
    params.emplace_back(mode, false);
    if (CipherKindOf(mode) != 1) params.emplace_back(mode, true);
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(EveryMode, ConnectionRefusedBody, testing::ValuesIn(RefusalParams()),
                         [](const testing::TestParamInfo<RefusalParam>& test) {
                           return "Mode" + std::to_string(std::get<0>(test.param)) +
                                  (std::get<1>(test.param) ? "_DataByte" : "_Length");
                         });

// A refused connect message leaves the two blocks apart under every kind.
TEST(ConnectionRefusedConnect, RefusedRequestPartsTheServer) {
  for (const int mode : kModeWords) {
    SCOPED_TRACE(mode);
    Link link(mode, Flow::DefaultKey);
    ASSERT_EQ(link.SendRequest(SampleRequest(), LongerByOne), Status::Ok);
    const Connection::Received refused = link.Receive(link.server);
    EXPECT_EQ(refused.result.status, Status::OutOfStep);
    EXPECT_NE(refused.result.bodyFault, BodyFault::None) << "the reason the link parted is kept";
    EXPECT_EQ(link.server.connection.state(), Connection::State::Parted);
    EXPECT_EQ(link.Send(link.server, "x"), Status::OutOfStep);
    EXPECT_EQ(link.SendReply(SampleReply()), Status::OutOfStep);
  }
}

// A connect message whose record is longer than any record (4095 bytes at most) is a
// refused body, as ZUNQ_Decode has it, not a wait for a larger area: the link is
// parted and the frame consumed, so the stream does not stall on it.
// A connect request under another key than the server's: the link parts, and the
// result still tells why (the body checksum, which is what a wrong key gives).
TEST(ConnectionRefusedConnect, WrongKeyPartsTheLinkAndSaysWhy) {
  for (const int mode : {1001, 1002, 1003, 1257, 1258, 1259}) {
    SCOPED_TRACE(mode);
    Codec codec;
    Connection client = Connection::Client(mode, PatternKey(1));
    Connection server = Connection::Server(mode, PatternKey(2));
    Bytes packet(Codec::PacketRoom(mode, kMsgConnect, 0));
    const EncodeResult sent = client.SendRequest(codec, SampleRequest(), packet);
    ASSERT_EQ(sent.status, Status::Ok);
    FrameReader reader;
    AppendAll(reader, std::span(packet).first(sent.size));
    std::vector<char> text(kTextCapacity);
    const Connection::Received got = server.Receive(codec, reader, CharsOf(text));
    EXPECT_EQ(got.result.status, Status::OutOfStep);
    EXPECT_EQ(got.result.bodyFault, BodyFault::Checksum);
    EXPECT_EQ(got.result.type, kMsgConnect);
    EXPECT_EQ(got.result.consumed, sent.size);
    EXPECT_EQ(got.recordSize, 0u) << "a refused request delivers no record";
    EXPECT_EQ(server.Receive(codec, reader, CharsOf(text)).result.bodyFault, BodyFault::None)
        << "later calls report the parted link, not the old reason";
  }
}

// Receive allocates nothing, connect messages included: their records stay bytes until
// request() or reply() is asked for.
TEST(ConnectionAllocations, ReceiveAllocatesNothing) {
  for (const int mode : {1000, 1001, 1003, 1258}) {
    SCOPED_TRACE(mode);
    Link link(mode, Flow::DefaultKey);
    ASSERT_EQ(link.SendRequest(SampleRequest()), Status::Ok);
    long made = 0;
    Connection::Received got;
    {
      const test::AllocationCount count;
      got = link.Receive(link.server);
      made = count.made();
    }
    ASSERT_EQ(got.result.status, Status::Ok);
    EXPECT_EQ(made, 0) << "the request";
    EXPECT_EQ(got.request(), Delivered(SampleRequest(), mode));
    ASSERT_EQ(link.SendReply(SampleReply()), Status::Ok);
    {
      const test::AllocationCount count;
      got = link.Receive(link.client);
      made = count.made();
    }
    ASSERT_EQ(got.result.status, Status::Ok);
    EXPECT_EQ(made, 0) << "the reply";
    ASSERT_EQ(link.Send(link.client, MakeText(3000, 4, true)), Status::Ok);
    {
      const test::AllocationCount count;
      got = link.Receive(link.server);
      made = count.made();
    }
    ASSERT_EQ(got.result.status, Status::Ok);
    EXPECT_EQ(made, 0) << "a text";
  }
}

TEST(ConnectionRefusedConnect, OversizedRecordIsRefusedNotStalled) {
  for (const std::uint8_t type : {kMsgConnect, kMsgConnectReply}) {
    SCOPED_TRACE(type == kMsgConnect ? "request" : "reply");
    Link link(1000, Flow::SharedKey);
    Endpoint& at = type == kMsgConnect ? link.server : link.client;
    if (type == kMsgConnectReply) {
      ASSERT_EQ(link.SendRequest(SampleRequest()), Status::Ok);
    }
    KeyBlock key = at.connection.keyBlock();
    Bytes packet = CodecEncode(at.codec, 1000, 0, kMsgText, key, MakeText(5000, 1, false));
    packet[0] = type;  // kind 0: the body checksum does not cover the header
    ResealHeader(packet);
    AppendAll(at.inbox, packet);
    const Connection::Received got = link.Receive(at);
    EXPECT_EQ(got.result.status, Status::OutOfStep) << ToString(got.result.status);
    EXPECT_EQ(got.result.consumed, packet.size());
    EXPECT_EQ(at.inbox.buffered(), 0u);
    EXPECT_EQ(at.connection.state(), Connection::State::Parted);
  }
}

// A text area too small for the next message: AreaTooSmall, the message stays, and it
// arrives once the area is large enough.
TEST(ConnectionAreas, TooSmallTextAreaKeepsTheMessage) {
  Link link(1001, Flow::SharedKey);
  ASSERT_EQ(OpenLink(link), "");
  const std::string text = MakeText(500, 4, false);
  ASSERT_EQ(link.Send(link.client, text), Status::Ok);
  std::vector<char> small(text.size());
  Connection::Received got = link.server.connection.Receive(link.server.codec, link.server.inbox, small);
  EXPECT_EQ(got.result.status, Status::AreaTooSmall);
  EXPECT_NE(link.server.connection.keyBlock(), link.client.connection.keyBlock()) << "kind 1: the client rolled";
  got = link.Receive(link.server);
  ASSERT_EQ(got.result.status, Status::Ok);
  EXPECT_EQ(link.server.Text(got), text);
  EXPECT_EQ(link.server.connection.keyBlock(), link.client.connection.keyBlock());
}

// Every one-by-one receive path checks a header once, however many calls find its frame
// still incomplete: the stream is fed a byte at a time with a call after each byte, and
// the library's count of header checks must equal the frames. Receive peeks at the type
// through the reader and hands the checked frame on; Resync's scan is the check of the
// header it stops at.
struct ReceiveWay {
  const char* name;
  // One call on the server's side; true once it took a frame.
  std::function<bool(Link&)> call;
};

const ReceiveWay kReceiveWays[] = {
    {"NextFrame", [](Link& l) { return l.server.inbox.NextFrame().status == Status::Ok; }},
    {"FrameReaderDecode",
     [](Link& l) {
       KeyBlock key = l.server.connection.keyBlock();
       return l.server.inbox.Decode(l.server.codec, key, l.server.text).status == Status::Ok;
     }},
    {"ConnectionReceive", [](Link& l) { return l.Receive(l.server).result.status == Status::Ok; }},
};

class HeaderCheckedOnce : public testing::TestWithParam<ReceiveWay> {};

TEST_P(HeaderCheckedOnce, AByteAtATime) {
  Link link(1002, Flow::SharedKey);
  ASSERT_EQ(OpenLink(link), "");
  // The client's packets, taken back out of the server's inbox, to be fed again slowly.
  for (const std::string& text : {std::string("one"), std::string(), std::string(3000, 'x')})
    ASSERT_EQ(link.Send(link.client, text), Status::Ok);
  const Bytes stream(link.server.inbox.pending().begin(), link.server.inbox.pending().end());
  link.server.inbox = FrameReader();
  const std::uint64_t before = HeaderChecksOnThisThread();
  std::size_t frames = 0;
  for (const std::uint8_t byte : stream) {
    ASSERT_EQ(link.server.inbox.Append(std::span(&byte, 1)), 1u);
    while (GetParam().call(link)) ++frames;
  }
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(HeaderChecksOnThisThread() - before, frames);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeaderCheckedOnce, testing::ValuesIn(kReceiveWays),
                         [](const testing::TestParamInfo<ReceiveWay>& test) { return test.param.name; });

// The connect exchange through Receive: one check for the request, one for the reply.
TEST(HeaderCheckedOnceExchange, RequestAndReply) {
  Link link(1003, Flow::DefaultKey);
  const std::uint64_t before = HeaderChecksOnThisThread();
  ASSERT_EQ(OpenLink(link), "");
  EXPECT_EQ(HeaderChecksOnThisThread() - before, 2u);
}

TEST(HeaderCheckedOnceResync, TheScanIsTheCheck) {
  Link link(1000, Flow::SharedKey);
  ASSERT_EQ(OpenLink(link), "");
  ASSERT_EQ(link.Send(link.client, "after the garbage"), Status::Ok);
  Bytes stream(link.server.inbox.pending().begin(), link.server.inbox.pending().end());
  stream.insert(stream.begin(), 5, std::uint8_t{0xEE});
  link.server.inbox = FrameReader();
  AppendAll(link.server.inbox, stream);
  const std::uint64_t before = HeaderChecksOnThisThread();
  ASSERT_EQ(link.server.inbox.NextFrame().status, Status::HeaderRefused);
  EXPECT_EQ(link.server.inbox.NextFrame().status, Status::HeaderRefused) << "the verdict is kept";
  EXPECT_EQ(link.server.inbox.Resync(), 5u);
  EXPECT_EQ(link.server.inbox.Resync(), 0u);
  const Connection::Received got = link.Receive(link.server);
  ASSERT_EQ(got.result.status, Status::Ok);
  EXPECT_EQ(link.server.Text(got), "after the garbage");
  // The first refusal, then the check of the header that Resync stops at (the 0xEE
  // offsets before it are turned away by their bytes alone); nothing after that.
  EXPECT_EQ(HeaderChecksOnThisThread() - before, 2u);
}

}  // namespace
}  // namespace zunq::apitest
