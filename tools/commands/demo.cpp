// zunq demo: a whole connection between a client and a server inside one process, through
// zunq::Codec (the C++ API, whose packets are those of the exports byte for byte), under
// each ModeWord asked for.
//
// Both ends keep their key block as a host does, in stored form, and hand it to every
// call. They start from the same random block whose byte 0 is not zero, so that their
// working keys for the connect request are equal (a decoder whose block has byte 0 zero
// would use the built-in default block instead, while the encoder takes the caller's
// bytes as they stand). Each packet that one end encodes is decoded by the other before
// the next is sent; after each such pair the two blocks must be equal again.
//
// With --default-key both ends start from a zero block instead and the request goes
// without its "CONNECT|" prefix, so that both take the built-in default block for the
// connect exchange. --pcap writes the connections as a capture, --key-log the key file
// that the Wireshark plugin deciphers it with.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/frame_input.h"
#include "cli/hex.h"
#include "cli/key_store.h"
#include "cli/record.h"
#include "cli/streams.h"
#include "commands/capture.h"

namespace zunq_tool {
namespace {

struct DemoOptions {
  std::vector<std::string> modes;
  int messages = 3;
  bool verbose = false;
  bool defaultKey = false;
  std::string pcap;
  std::string keyLog;
  bool force = false;
};

constexpr std::array<int, 8> kAllModes{1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};

// The connect texts of the demo and what the receiving end prints back from the records:
// the request's fields 1, 2, 3, 6 and 7, the reply's fields 2, 4 and 1.
constexpr const char* kRequestText = "CONNECT|demo-user|client.example|DEMO.DLL|7|42|zunq-demo|session-1|extra";
constexpr const char* kPrintedRequest = "CONNECT|demo-user|client.example|DEMO.DLL|zunq-demo|session-1|";
constexpr const char* kReplyText = "CONNRSP|1|Y|OK|ACCEPTED|demo|zunq";
constexpr const char* kPrintedReply = "CONNECT|Y|ACCEPTED|1|";
// The default-key exchange's request: no prefix, so the record holds the build's
// default module name and numbers, which print behind this.
constexpr const char* kDefaultKeyRequestText = "demo-user";
constexpr const char* kDefaultKeyPrintedRequest = "CONNECT|||";

// The longest stretch of a delivered text that a packet line shows.
constexpr std::size_t kShownTextLength = 40;

struct End {
  const char* name;
  KeyBlock key{};
};

// One packet to carry: what the sender hands to ZUNQ_Encode and what the receiver's
// ZUNQ_Decode must hand out for it.
struct Message {
  std::uint8_t type;
  std::string text;
  std::string expected;
  bool exact = true;  // else the delivered text begins with expected
};

// What the receiving call reported.
struct Delivery {
  int result = 0;  // as ZUNQ_Decode returns it
  zunq::Status status = zunq::Status::Ok;
  int senderMode = 0;
  int mask = 0;
  int consumed = 0;
  unsigned char type = 0;
  std::vector<char> text = std::vector<char>(zunq::kTextCapacity, 0);
};

std::string PlainText(const char* who, int number) {
  std::string text = std::string(who) + " message " + std::to_string(number);
  // Every other message repeats a phrase, which the compressing modes shrink.
  if (number % 2 == 0)
    for (int i = 0; i <= number % 16; ++i) text += " | the quick brown fox jumps over the lazy dog";
  return text;
}

std::string Shortened(std::string_view text) {
  if (text.size() <= kShownTextLength) return QuotedText(text);
  return QuotedText(text.substr(0, kShownTextLength)) + "...";
}

std::string Describe(int mode) {
  const int kind = zunq::CipherKindOf(mode);
  return "mode " + std::to_string(mode) + " (cipher kind " + std::to_string(kind) +
         (zunq::CompressedOf(mode) ? ", compressed)" : ", not compressed)");
}

KeyBlock RandomKeyBlock(std::mt19937& random) {
  KeyBlock block;
  for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(random());
  if (block[0] == 0) block[0] = 1;
  return block;
}

class Connection {
 public:
  Connection(int mode, const DemoOptions& options, std::mt19937& random)
      : mode_(mode), options_(options), random_(random) {
    if (!options.defaultKey) client_.key = server_.key = RandomKeyBlock(random);
  }

  // The block both ends started from; all zero for the default-key exchange.
  const KeyBlock& startKey() const { return startKey_; }
  // What went over the wire, for the capture.
  const std::vector<Flight>& flights() const { return flights_; }

  // The whole connection, one line per packet; the first failure ends it.
  bool Run(int& packets) {
    startKey_ = client_.key;
    if (options_.defaultKey)
      std::printf("%s: default-key exchange, both ends start from a zero block\n", Describe(mode_).c_str());
    else
      std::printf("%s: both ends start from key block %s\n", Describe(mode_).c_str(),
                  FormatHex(client_.key, "").c_str());
    const Message request = options_.defaultKey
                                ? Message{zunq::kMsgConnect, kDefaultKeyRequestText, kDefaultKeyPrintedRequest, false}
                                : Message{zunq::kMsgConnect, kRequestText, kPrintedRequest};
    bool ok = Transfer(client_, server_, request, packets) &&
              Transfer(server_, client_, {zunq::kMsgConnectReply, kReplyText, kPrintedReply}, packets);
    // After the first message each way, messages go two at a time in each direction.
    for (int n = 1; ok && n <= options_.messages;) {
      const int burst = n == 1 ? 1 : std::min(2, options_.messages - n + 1);
      for (int k = n; ok && k < n + burst; ++k)
        ok = Transfer(client_, server_, {zunq::kMsgText, PlainText("client", k), PlainText("client", k)}, packets);
      for (int k = n; ok && k < n + burst; ++k)
        ok = Transfer(server_, client_, {zunq::kMsgTextReply, PlainText("server", k), PlainText("server", k)}, packets);
      n += burst;
    }
    if (ok)
      std::printf("  %d: ok, key blocks equal: %s\n", mode_, FormatHex(client_.key, "").c_str());
    else
      std::printf("  %d: FAILED: %s\n", mode_, failure_.c_str());
    return ok;
  }

 private:
  bool Transfer(End& from, End& to, const Message& message, int& packets) {
    const int mask = static_cast<int>(random_());
    std::vector<std::uint8_t> packet(zunq::kMaxPacket);
    const zunq::EncodeResult sent =
        codec_.Encode(mode_, static_cast<std::uint32_t>(mask), message.type, from.key, message.text, packet);
    const int length = zunq::ExportResult(sent);
    if (sent.status != zunq::Status::Ok) {
      failure_ = std::string(from.name) + " encode " + MessageTypeName(message.type) + ": ZUNQ_Encode returned " +
                 std::to_string(length) + " (" + EncodeResultMeaning(sent.status) + ")";
      return false;
    }
    const std::vector<std::uint8_t> wire(packet.begin(), packet.begin() + length);
    Record(&from == &client_, wire);
    // Decoded in place, as a receiver does: the packet line shows the plain body.
    Delivery delivery;
    const zunq::DecodeResult got = codec_.Decode(to.key, std::span(packet).first(sent.size), std::span(delivery.text));
    delivery.result = zunq::ExportResult(got);
    delivery.status = got.status;
    delivery.senderMode = got.modeWord;
    delivery.mask = static_cast<int>(got.mask);
    delivery.type = got.type;
    delivery.consumed = static_cast<int>(got.consumed);
    failure_ = Mismatch(from, to, message, mask, length, delivery);
    PrintPacket(from, to, wire, packet, delivery);
    if (!failure_.empty()) return false;
    ++packets;
    return true;
  }

  // The first way in which the receiver's result differs from what was sent, or "".
  std::string Mismatch(const End& from, const End& to, const Message& message, int mask, int length,
                       const Delivery& got) const {
    const std::string receiver = std::string(to.name) + " decode " + MessageTypeName(message.type) + ": ";
    if (got.result < 0)
      return receiver + "ZUNQ_Decode returned " + std::to_string(got.result) + " (" +
             DecodeResultMeaning(got.status) + ")";
    if (got.consumed != length)
      return receiver + "consumed " + std::to_string(got.consumed) + " of " + std::to_string(length) + " bytes";
    if (got.type != message.type || got.mask != mask) return receiver + "type or mask differ from the sent ones";
    if (IsConnectType(message.type) && got.senderMode != mode_)
      return receiver + "record carries mode " + std::to_string(got.senderMode);
    const std::string_view text(got.text.data(), static_cast<std::size_t>(got.result));
    const bool matches = message.exact ? text == message.expected : text.starts_with(message.expected);
    if (!matches || std::strlen(got.text.data()) != text.size())
      return receiver + "delivered " + Shortened(text) + ", expected " + Shortened(message.expected);
    if (from.key != to.key) return "key blocks of client and server differ after this packet";
    return {};
  }

  // Direction, type, ModeWord, mask, frame and body lengths, header checksum, and the
  // body checksum as the receiver found it after deciphering the body in place.
  void PrintPacket(const End& from, const End& to, const std::vector<std::uint8_t>& wire,
                   const std::vector<std::uint8_t>& received, const Delivery& got) const {
    const HeaderFields h = ReadHeader(wire);
    char bodyCrc[8] = "-";
    if (got.result >= 0 && wire.size() > kHeaderSize)
      std::snprintf(bodyCrc, sizeof bodyCrc, "%02X%02X", received[16], received[17]);
    const std::string_view text(got.text.data(), got.result > 0 ? static_cast<std::size_t>(got.result) : 0);
    std::printf("  %s > %s  %-13s  mode %4d  mask %08X  frame %4zu  len %4u/%-4u  crc %04X/%-4s  %s", from.name,
                to.name, MessageTypeName(h.type).c_str(), h.modeWord(), h.mask, wire.size(), h.uncompressedLength,
                h.storedLength, h.checksum, bodyCrc, failure_.empty() ? "ok" : "FAILED");
    std::printf("%s\n", got.result > 0 ? ("  " + Shortened(text)).c_str() : "");
    if (!options_.verbose) return;
    std::printf("%s", HexDump(wire, "      ").c_str());
    if (from.key == to.key)
      std::printf("      key block of both ends: %s\n", FormatHex(from.key, "").c_str());
    else
      std::printf("      key blocks: %s %s, %s %s\n", from.name, FormatHex(from.key, "").c_str(), to.name,
                  FormatHex(to.key, "").c_str());
  }

  void Record(bool fromClient, const std::vector<std::uint8_t>& wire) {
    if (options_.pcap.empty()) return;
    if (flights_.empty() || flights_.back().fromClient != fromClient) flights_.push_back({fromClient, {}});
    flights_.back().frames.push_back(wire);
  }

  int mode_;
  const DemoOptions& options_;
  std::mt19937& random_;
  zunq::Codec codec_;
  End client_{"client"};
  End server_{"server"};
  std::string failure_;
  KeyBlock startKey_{};
  std::vector<Flight> flights_;
};

// Each connection of the capture and the key block it started from, one line each, as
// the Wireshark plugin's key file takes them. Default-key connections need no line.
std::string KeyLogLine(std::uint16_t clientPort, const DemoOptions& options, const KeyBlock& start) {
  const std::string ends = std::string(CaptureWriter::kClientAddress) + ":" + std::to_string(clientPort) + " " +
                           CaptureWriter::kServerAddress + ":" + std::to_string(CaptureWriter::kServerPort);
  if (options.defaultKey) return "# " + ends + ": default-key exchange\n";
  return ends + " " + FormatHex(start, "") + "\n";
}

std::vector<int> ModesToRun(const DemoOptions& options) {
  if (options.modes.empty()) return {kAllModes.begin(), kAllModes.end()};
  std::vector<int> modes;
  for (const std::string& text : options.modes) modes.push_back(ParseAdmittedModeWord(text, "--mode"));
  return modes;
}

int RunDemo(const DemoOptions& options) {
  // Standard output carries the demo's lines; a capture or key file there would mix in.
  if (options.pcap == "-" || options.keyLog == "-")
    throw ToolError("--pcap and --key-log take a file name: standard output carries the demo's lines");
  const std::vector<int> modes = ModesToRun(options);
  std::random_device seed;
  std::mt19937 random(seed());
  std::printf("Each packet: sender > receiver, message type, ModeWord in its header, mask, frame bytes,\n"
              "uncompressed/stored length, header/body CRC-16, verdict and the text delivered.\n");
  int packets = 0;
  std::vector<int> failed;
  CaptureWriter capture;
  std::string keyLog = "# zunq demo: client server key-block (stored form)\n";
  for (const int mode : modes) {
    Connection connection(mode, options, random);
    if (!connection.Run(packets)) failed.push_back(mode);
    if (!options.pcap.empty())
      keyLog += KeyLogLine(capture.AddConnection(connection.flights()), options, connection.startKey());
  }
  if (!options.pcap.empty()) capture.Write(options.pcap);
  if (!options.keyLog.empty())
    WriteOutput(options.keyLog, std::span(reinterpret_cast<const std::uint8_t*>(keyLog.data()), keyLog.size()),
                true, "key log", options.force);
  std::printf("demo: %zu of %zu connections ok, %d packets delivered", modes.size() - failed.size(), modes.size(),
              packets);
  if (!failed.empty()) {
    std::printf("; failed:");
    for (const int mode : failed) std::printf(" %d", mode);
  }
  std::printf("\n");
  return failed.empty() ? kExitOk : kExitPacketFailure;
}

}  // namespace

Command AddDemoCommand(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command =
      app.add_subcommand("demo", "Run a whole client/server connection in this process under each ModeWord");
  command->footer(
      "Each connection: the client's connect request, the server's decode and connect reply, the\n"
      "client's decode of it (which installs the server's key block under cipher kinds 2 and 3),\n"
      "then N text messages each way (after the first, two at a time). Exit status 1 when any\n"
      "payload or key block does not match.\n"
      "--pcap writes the connections as a capture (TCP over IPv4, server port 47100), with segments\n"
      "that split frames and join several; --key-log writes the key file that the Wireshark plugin\n"
      "(zunq.key_file) deciphers it with. A default-key capture needs no key file.\n");
  command
      ->add_option("--mode", options->modes,
                   "ModeWord(s) to run (default: 1000 1001 1002 1003 1256 1257 1258 1259)")
      ->type_name("M");
  command->add_option("--messages", options->messages, "Text messages each way after the connect exchange")
      ->type_name("N")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  command->add_flag("-v,--verbose", options->verbose, "Hex dump of every packet and the key blocks after it");
  command->add_flag("--default-key", options->defaultKey,
                    "Open each connection with the default-key exchange instead of a shared random block");
  command->add_option("--pcap", options->pcap, "Write the connections as a pcap capture file")->type_name("FILE");
  command->add_option("--key-log", options->keyLog, "Write the key file for the capture (owner-only permissions)")
      ->type_name("FILE")
      ->needs("--pcap");
  command->add_flag("--force", options->force, "Replace a key log that another user owns or that other users may open");
  return {command, [options] { return RunDemo(*options); }};
}

}  // namespace zunq_tool
