// zunq.so: the Wireshark dissector of the protocol, as an epan plugin.
//
// Framing runs over TCP through tcp_dissect_pdus, with the frame length taken from the
// 16-byte header, so frames split over segments and several frames in one segment both
// come out one `zunq` tree each. What a frame shows is worked out once, on the first
// pass in capture order, by analysis.h (which carries the connection's key block), and
// kept per frame with p_add_proto_data: a later dissection in any order shows the same.
#include <epan/conversation.h>
#include <epan/expert.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/proto_data.h>
#include <epan/dissectors/packet-tcp.h>
#include <wsutil/report_message.h>
#include <ws_version.h>

#include <array>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "analysis.h"
#include "key_file.h"

extern "C" {
WS_DLL_PUBLIC const gchar plugin_version[];
WS_DLL_PUBLIC const int plugin_want_major;
WS_DLL_PUBLIC const int plugin_want_minor;
WS_DLL_PUBLIC void plugin_register(void);

const gchar plugin_version[] = ZUNQ_PLUGIN_VERSION;
const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
const int plugin_want_minor = WIRESHARK_VERSION_MINOR;
}

namespace {

using zunq_dissector::BodyState;
using zunq_dissector::Endpoint;
using zunq_dissector::FrameAnalysis;
using zunq_dissector::KeyFile;
using zunq_dissector::KeySource;
using zunq_dissector::Stream;

constexpr auto kHeaderSize = static_cast<guint>(zunq::kHeaderSize);
constexpr std::size_t kPreviewLength = 40;
// p_add_proto_data key of the per-dissection frame counter (packet scope); frames of a
// packet take keys 0, 1, 2, ... in file scope.
constexpr guint32 kCounterKey = 0xFFFFFFFF;

int protoZunq = -1;
dissector_handle_t zunqHandle;

struct Fields {
  int type = -1, flags = -1, reserved = -1, marker = -1, cipherKind = -1, compressed = -1;
  int modeWord = -1, lengthUncompressed = -1, lengthStored = -1, mask = -1;
  int headerCrc = -1, headerCrcStatus = -1, headerFault = -1, frameLength = -1;
  int lengthPrefix = -1, bodyState = -1, bodyFault = -1, keySource = -1, keyLine = -1;
  int bodyCrc = -1, bodyCrcStatus = -1, nextKey = -1, text = -1;
  int connectMode = -1, linkMode = -1;
  int requestText1 = -1, requestText2 = -1, requestModule = -1, requestNumber4 = -1, requestNumber5 = -1;
  int requestText6 = -1, requestText7 = -1, requestText8 = -1;
  int replyNumber1 = -1, replyLetter2 = -1, replyText3 = -1, replyText4 = -1, replyText5 = -1, replyText6 = -1;
  int replyInstallsKeyBlock = -1, replyKeyBlock = -1;
};
Fields hf;

struct Subtrees {
  int zunq = -1, header = -1, body = -1, connect = -1;
};
Subtrees ett;

struct Experts {
  expert_field headerRefused = EI_INIT;
  expert_field headerChecksum = EI_INIT;
  expert_field frameTooLong = EI_INIT;
  expert_field bodyChecksum = EI_INIT;
  expert_field decompression = EI_INIT;
  expert_field lengthPrefix = EI_INIT;
  expert_field lengths = EI_INIT;
  expert_field payloadTooLong = EI_INIT;
  expert_field noKey = EI_INIT;
  expert_field truncated = EI_INIT;
  expert_field unhandled = EI_INIT;
  expert_field afterRefused = EI_INIT;
  expert_field keyInstalled = EI_INIT;
};
Experts ei;

// Preferences.
const char* prefKeyFile = "";
gboolean prefShowKeys = FALSE;

KeyFile keyFile;
std::string reportedKeyFileProblem;  // reported once until it changes

// One captured TCP connection.
struct Connection {
  Stream stream;
  Endpoint client;
  Endpoint server;
  // Per direction (0: from the client): a header was refused and framing has not
  // resumed at a header that passes since.
  std::array<bool, 2> afterRefused{};
};

// What the first pass keeps of a frame: the connection's key state just before it. The
// frame is analysed again from that state whenever it is shown, with the same result,
// so nothing of its size is kept.
struct FrameRecord {
  Stream before;
  bool afterRefused = false;  // refused header inside bytes that cannot be framed
};

// The frame being dissected (one dissection runs at a time). Kept out of the stack
// frames that call into Wireshark, whose exceptions unwind without destructors.
struct ShownFrame {
  FrameAnalysis analysis;
  bool afterRefused = false;
};
ShownFrame shown;

// What the first pass worked out, for as long as the capture file is open. Deques keep
// the addresses that conversations and frames hold.
std::deque<Connection> connections;
std::deque<FrameRecord> records;
zunq::Codec* codec = nullptr;

const value_string kTypeNames[] = {
    {zunq::kMsgConnect, "Connect"},           {zunq::kMsgEmpty, "Empty"},
    {zunq::kMsgText, "Text"},                 {0x04, "Unhandled (4)"},
    {zunq::kMsgConnectReply, "Connect reply"}, {zunq::kMsgEmptyReply, "Empty reply"},
    {zunq::kMsgTextReply, "Text reply"},      {0x84, "Unhandled reply (0x84)"},
    {0, nullptr}};

const value_string kCipherKindNames[] = {
    {0, "none"}, {1, "rolling key"}, {2, "masked key"}, {3, "three interleaved keys"}, {4, "none (4)"}, {0, nullptr}};

const value_string kHeaderFaultNames[] = {
    {static_cast<guint32>(zunq::HeaderFault::None), "accepted"},
    {static_cast<guint32>(zunq::HeaderFault::Checksum), "header checksum does not match bytes 0-13"},
    {static_cast<guint32>(zunq::HeaderFault::Type), "message type not 1-4 or 0x81-0x84"},
    {static_cast<guint32>(zunq::HeaderFault::Flags), "flags with a bit other than 0x01 and 0x08"},
    {static_cast<guint32>(zunq::HeaderFault::Reserved), "reserved flag above 1"},
    {static_cast<guint32>(zunq::HeaderFault::Compression), "compression flag above 1"},
    {static_cast<guint32>(zunq::HeaderFault::UncompressedLength), "uncompressed length above 8192"},
    {static_cast<guint32>(zunq::HeaderFault::StoredLength), "stored length above 16384"},
    {static_cast<guint32>(zunq::HeaderFault::LengthsDisagree), "one length zero and the other not"},
    {static_cast<guint32>(zunq::HeaderFault::CipherKind), "cipher kind above 4"},
    {0, nullptr}};

const value_string kBodyStateNames[] = {
    {static_cast<guint32>(BodyState::None), "no body"},
    {static_cast<guint32>(BodyState::Plain), "not enciphered"},
    {static_cast<guint32>(BodyState::Deciphered), "deciphered"},
    {static_cast<guint32>(BodyState::NoKey), "not deciphered: no key block known for this connection"},
    {static_cast<guint32>(BodyState::Refused), "refused by the receiver"},
    {static_cast<guint32>(BodyState::Truncated), "not decoded: the capture holds less than the frame"},
    {0, nullptr}};

const value_string kBodyFaultNames[] = {
    {static_cast<guint32>(zunq::BodyFault::None), "none"},
    {static_cast<guint32>(zunq::BodyFault::Lengths), "body size and length fields disagree"},
    {static_cast<guint32>(zunq::BodyFault::LengthPrefix), "kind-3 length prefix does not fit the body"},
    {static_cast<guint32>(zunq::BodyFault::Checksum), "body checksum does not match"},
    {static_cast<guint32>(zunq::BodyFault::Decompression), "compressed data do not expand to the header's length"},
    {static_cast<guint32>(zunq::BodyFault::PayloadTooLong), "payload does not fit the receiver's area"},
    {static_cast<guint32>(zunq::BodyFault::NoCipher), "cipher not available"},
    {0, nullptr}};

const value_string kKeySourceNames[] = {
    {static_cast<guint32>(KeySource::Unknown), "none (no key file entry, connect exchange not captured)"},
    {static_cast<guint32>(KeySource::KeyFile), "key file"},
    {static_cast<guint32>(KeySource::DefaultExchange), "default-key connect exchange"},
    {0, nullptr}};

// ---- Key file ----

// The reason goes with the message: a key file that the user running tshark may not
// read (one made 0600 by root, say) is the usual case, and "Permission denied" says so.
std::string ReadKeyFile(const char* path, std::string& problem) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    problem = std::string("cannot read it: ") + std::strerror(errno);
    return {};
  }
  std::string text;
  std::array<char, 4096> chunk;
  std::size_t got = 0;
  while (text.size() <= KeyFile::kMaxBytes && (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
    text.append(chunk.data(), got);
  if (std::ferror(in)) problem = std::string("cannot read it: ") + std::strerror(errno);
  std::fclose(in);
  return text;
}

void LoadKeyFile() {
  keyFile = KeyFile{};
  std::string problem;
  if (prefKeyFile != nullptr && prefKeyFile[0] != 0) {
    const std::string text = ReadKeyFile(prefKeyFile, problem);
    if (problem.empty()) {
      keyFile = KeyFile::Parse(text);
      for (const std::string& error : keyFile.errors()) problem.append(problem.empty() ? "" : "; ").append(error);
    }
    if (!problem.empty()) problem = std::string("ZUNQ key file ").append(prefKeyFile).append(": ").append(problem);
  }
  if (!problem.empty() && problem != reportedKeyFileProblem) report_failure("%s", problem.c_str());
  reportedKeyFileProblem = problem;
}

// ---- Connections and frames ----

Endpoint EndpointOf(const address& where, guint32 port) {
  Endpoint endpoint;
  if ((where.type == AT_IPv4 && where.len == 4) || (where.type == AT_IPv6 && where.len == 16)) {
    endpoint.addressSize = static_cast<std::uint8_t>(where.len);
    memcpy(endpoint.address.data(), where.data, static_cast<std::size_t>(where.len));
  }
  endpoint.port = static_cast<std::uint16_t>(port);
  return endpoint;
}

// The connection of this packet, created at its first frame: the sender of a client
// message type is the client.
Connection& ConnectionOf(packet_info* pinfo, std::uint8_t type) {
  conversation_t* conversation = find_or_create_conversation(pinfo);
  if (auto* known = static_cast<Connection*>(conversation_get_proto_data(conversation, protoZunq))) return *known;
  Connection connection;
  const Endpoint source = EndpointOf(pinfo->src, pinfo->srcport);
  const Endpoint destination = EndpointOf(pinfo->dst, pinfo->destport);
  const bool fromClient = zunq::IsFromClient(type);
  connection.client = fromClient ? source : destination;
  connection.server = fromClient ? destination : source;
  if (const zunq_dissector::KeyEntry* entry = keyFile.Find(connection.client, connection.server))
    connection.stream = Stream(entry->block, entry->line);
  connections.push_back(connection);
  conversation_add_proto_data(conversation, protoZunq, &connections.back());
  return connections.back();
}

guint32 NextFrameIndex(packet_info* pinfo) {
  auto* counter = static_cast<guint32*>(p_get_proto_data(pinfo->pool, pinfo, protoZunq, kCounterKey));
  if (counter == nullptr) {
    counter = wmem_new0(pinfo->pool, guint32);
    p_add_proto_data(pinfo->pool, pinfo, protoZunq, kCounterKey, counter);
  }
  return (*counter)++;
}

std::vector<std::uint8_t> CapturedBytes(tvbuff_t* tvb) {
  std::vector<std::uint8_t> bytes(tvb_captured_length(tvb));
  tvb_memcpy(tvb, bytes.data(), 0, bytes.size());
  return bytes;
}

// First pass, in capture order: keeps the key state before the frame, then carries
// the connection's state over it.
void AnalyseFirstTime(packet_info* pinfo, guint32 index, const std::vector<std::uint8_t>& bytes) {
  Connection& connection = ConnectionOf(pinfo, bytes.empty() ? 0 : bytes[0]);
  records.push_back({connection.stream, false});
  FrameRecord& record = records.back();
  p_add_proto_data(wmem_file_scope(), pinfo, protoZunq, index, &record);
  shown.analysis = connection.stream.Analyse(*codec, bytes);
  const Endpoint source = EndpointOf(pinfo->src, pinfo->srcport);
  bool& afterRefused = connection.afterRefused[source == connection.client ? 0 : 1];
  const bool refused = shown.analysis.headerFault != zunq::HeaderFault::None;
  record.afterRefused = refused && afterRefused;
  afterRefused = refused;
  shown.afterRefused = record.afterRefused;
}

// Later passes, in any order: the frame again from the state the first pass kept. A
// frame the first pass never reached (which a normal capture does not have) is shown
// as without any key.
void AnalyseAgain(packet_info* pinfo, guint32 index, const std::vector<std::uint8_t>& bytes) {
  const auto* record = static_cast<const FrameRecord*>(p_get_proto_data(wmem_file_scope(), pinfo, protoZunq, index));
  Stream stream = record != nullptr ? record->before : Stream();
  shown.analysis = stream.Analyse(*codec, bytes);
  shown.afterRefused = record != nullptr && record->afterRefused;
}

const ShownFrame& ShowFrame(tvbuff_t* tvb, packet_info* pinfo, guint32 index) {
  try {
    shown = ShownFrame{};
    const std::vector<std::uint8_t> bytes = CapturedBytes(tvb);
    if (PINFO_FD_VISITED(pinfo))
      AnalyseAgain(pinfo, index, bytes);
    else
      AnalyseFirstTime(pinfo, index, bytes);
    // The key state lives on in the connection; what is shown is a copy.
    if (!prefShowKeys) zunq_dissector::HideKeyMaterial(shown.analysis);
  } catch (const std::exception&) {  // never into Wireshark's C frames
    shown = ShownFrame{};
  }
  return shown;
}

// ---- The tree ----

std::string Preview(const std::string& text) {
  std::string quoted(1, '"');
  for (const char c : text.substr(0, kPreviewLength)) quoted.push_back((c >= 0x20 && c < 0x7F) ? c : '.');
  quoted.append(text.size() > kPreviewLength ? "\"..." : "\"");
  return quoted;
}

void AddColumns(packet_info* pinfo, const FrameAnalysis& a, guint32 index) {
  col_set_str(pinfo->cinfo, COL_PROTOCOL, "ZUNQ");
  if (index == 0) col_clear(pinfo->cinfo, COL_INFO);
  const char* type = val_to_str_const(a.header.type, kTypeNames, "Unknown type");
  const int mode = a.header.modeWord();
  if (a.headerFault == zunq::HeaderFault::None && !a.text.empty()) {
    col_append_sep_fstr(pinfo->cinfo, COL_INFO, " ; ", "%s mode=%d %s", type, mode, Preview(a.text).c_str());
    return;
  }
  const char* note = "";
  if (a.headerFault != zunq::HeaderFault::None)
    note = " [header refused]";
  else if (a.bodyState == BodyState::NoKey)
    note = " [not deciphered: no key]";
  else if (a.bodyState == BodyState::Refused)
    note = " [body refused]";
  col_append_sep_fstr(pinfo->cinfo, COL_INFO, " ; ", "%s mode=%d%s", type, mode, note);
}

proto_item* AddGenerated(proto_item* item) {
  proto_item_set_generated(item);
  return item;
}

void AddHeaderFault(proto_tree* tree, packet_info* pinfo, tvbuff_t* tvb, const ShownFrame& record) {
  const FrameAnalysis& a = record.analysis;
  proto_item* item = AddGenerated(
      proto_tree_add_uint(tree, hf.headerFault, tvb, 0, kHeaderSize, static_cast<guint32>(a.headerFault)));
  if (record.afterRefused) {
    expert_add_info(pinfo, item, &ei.afterRefused);
    return;
  }
  expert_add_info_format(pinfo, item, &ei.headerRefused, "The receiver refuses this header: %s",
                         val_to_str_const(static_cast<guint32>(a.headerFault), kHeaderFaultNames, "?"));
  if (a.headerFault == zunq::HeaderFault::UncompressedLength || a.headerFault == zunq::HeaderFault::StoredLength)
    expert_add_info_format(pinfo, item, &ei.frameTooLong,
                           "The header claims a frame of %zu bytes (uncompressed %u, stored %u); a receiver accepts "
                           "at most %zu bytes, 8192 uncompressed and 16384 stored",
                           a.frameLength, a.header.uncompressedLength, a.header.storedLength,
                           zunq::kMaxAcceptedFrame);
}

void AddHeader(proto_tree* parent, packet_info* pinfo, tvbuff_t* tvb, const ShownFrame& record) {
  const FrameAnalysis& a = record.analysis;
  proto_tree* tree = proto_tree_add_subtree(parent, tvb, 0, kHeaderSize, ett.header, nullptr, "Frame header");
  proto_tree_add_item(tree, hf.type, tvb, 0, 1, ENC_NA);
  proto_tree_add_item(tree, hf.flags, tvb, 1, 1, ENC_NA);
  proto_tree_add_item(tree, hf.reserved, tvb, 2, 1, ENC_NA);
  proto_tree_add_item(tree, hf.marker, tvb, 3, 1, ENC_NA);
  proto_tree_add_item(tree, hf.cipherKind, tvb, 4, 1, ENC_NA);
  proto_tree_add_item(tree, hf.compressed, tvb, 5, 1, ENC_NA);
  AddGenerated(proto_tree_add_uint(tree, hf.modeWord, tvb, 4, 2, static_cast<guint32>(a.header.modeWord())));
  proto_tree_add_item(tree, hf.lengthUncompressed, tvb, 6, 2, ENC_LITTLE_ENDIAN);
  proto_tree_add_item(tree, hf.lengthStored, tvb, 8, 2, ENC_LITTLE_ENDIAN);
  proto_tree_add_item(tree, hf.mask, tvb, 10, 4, ENC_LITTLE_ENDIAN);
  proto_tree_add_checksum(tree, tvb, 14, hf.headerCrc, hf.headerCrcStatus, &ei.headerChecksum, pinfo,
                          a.header.computedChecksum, ENC_BIG_ENDIAN, PROTO_CHECKSUM_VERIFY);
  AddGenerated(proto_tree_add_uint(tree, hf.frameLength, tvb, 0, kHeaderSize, static_cast<guint32>(a.frameLength)));
  if (a.headerFault != zunq::HeaderFault::None) AddHeaderFault(tree, pinfo, tvb, record);
}

// A tvb over bytes of the analysis, shown as a tab of its own.
tvbuff_t* DataSource(tvbuff_t* parent, packet_info* pinfo, const std::vector<std::uint8_t>& bytes, const char* name) {
  auto* copy = static_cast<guint8*>(wmem_memdup(pinfo->pool, bytes.data(), bytes.size()));
  tvbuff_t* tvb = tvb_new_child_real_data(parent, copy, static_cast<guint>(bytes.size()), static_cast<gint>(bytes.size()));
  add_new_data_source(pinfo, tvb, name);
  return tvb;
}

// The body checksum, checked against the plain body (deciphered, or as it arrived).
void AddBodyChecksum(proto_tree* tree, packet_info* pinfo, tvbuff_t* plain, const FrameAnalysis& a) {
  const zunq_dissector::BodyChecksum& c = a.bodyChecksum;
  if (!c.known) {
    AddGenerated(proto_tree_add_uint(tree, hf.bodyCrcStatus, plain, 0, 0, PROTO_CHECKSUM_E_UNVERIFIED));
    return;
  }
  proto_item* item = proto_tree_add_item(tree, hf.bodyCrc, plain, 0, 2, ENC_BIG_ENDIAN);
  const bool good = c.stored == c.computed;
  if (good) {
    proto_item_append_text(item, " [correct]");
  } else {
    proto_item_append_text(item, " incorrect, should be 0x%04x", c.computed);
    const char* why = zunq::IsEnciphered(a.header.cipherKind)
                          ? "a wrong key, a key out of step, or damage"
                          : "damage";
    expert_add_info_format(pinfo, item, &ei.bodyChecksum,
                           "Body checksum 0x%04x does not match the data's 0x%04x: %s", c.stored, c.computed, why);
  }
  AddGenerated(proto_tree_add_uint(tree, hf.bodyCrcStatus, plain, 0, 2,
                                   good ? PROTO_CHECKSUM_E_GOOD : PROTO_CHECKSUM_E_BAD));
}

void AddBodyFault(proto_tree* tree, packet_info* pinfo, tvbuff_t* tvb, const FrameAnalysis& a) {
  proto_item* item =
      AddGenerated(proto_tree_add_uint(tree, hf.bodyFault, tvb, 0, 0, static_cast<guint32>(a.bodyFault)));
  switch (a.bodyFault) {
    case zunq::BodyFault::Lengths:
      expert_add_info(pinfo, item, &ei.lengths);
      break;
    case zunq::BodyFault::LengthPrefix:
      expert_add_info(pinfo, item, &ei.lengthPrefix);
      break;
    case zunq::BodyFault::Decompression:
      expert_add_info(pinfo, item, &ei.decompression);
      break;
    case zunq::BodyFault::PayloadTooLong:
      expert_add_info(pinfo, item, &ei.payloadTooLong);
      break;
    default:  // the checksum has its own item; the rest cannot come from a capture
      break;
  }
}

void AddConnectRequest(proto_tree* tree, tvbuff_t* record) {
  proto_tree_add_item(tree, hf.requestText1, record, 2, 30, ENC_ASCII);
  proto_tree_add_item(tree, hf.requestText2, record, 32, 30, ENC_ASCII);
  proto_tree_add_item(tree, hf.requestModule, record, 62, 20, ENC_ASCII);
  proto_tree_add_item(tree, hf.requestNumber4, record, 82, 4, ENC_LITTLE_ENDIAN);
  proto_tree_add_item(tree, hf.requestNumber5, record, 86, 4, ENC_LITTLE_ENDIAN);
  proto_tree_add_item(tree, hf.requestText6, record, 90, 22, ENC_ASCII);
  proto_tree_add_item(tree, hf.requestText7, record, 112, 20, ENC_ASCII);
  proto_tree_add_item(tree, hf.requestText8, record, 132, 20, ENC_ASCII);
}

void AddConnectReply(proto_tree* tree, packet_info* pinfo, tvbuff_t* record, const FrameAnalysis& a) {
  proto_tree_add_item(tree, hf.replyNumber1, record, 2, 1, ENC_NA);
  proto_tree_add_item(tree, hf.replyLetter2, record, 3, 1, ENC_NA);
  proto_tree_add_item(tree, hf.replyText3, record, 4, 3, ENC_ASCII);
  proto_tree_add_item(tree, hf.replyText4, record, 7, 9, ENC_ASCII);
  proto_tree_add_item(tree, hf.replyText5, record, 16, 9, ENC_ASCII);
  proto_tree_add_item(tree, hf.replyText6, record, 25, 9, ENC_ASCII);
  proto_item* installs =
      AddGenerated(proto_tree_add_boolean(tree, hf.replyInstallsKeyBlock, record, 34, 32, a.installsKeyBlock));
  if (a.installsKeyBlock) expert_add_info(pinfo, installs, &ei.keyInstalled);
  if (prefShowKeys) proto_tree_add_item(tree, hf.replyKeyBlock, record, 34, 32, ENC_NA);
}

void AddDelivery(proto_tree* body, packet_info* pinfo, tvbuff_t* tvb, const FrameAnalysis& a) {
  if (prefShowKeys && !a.nextKey.empty())
    AddGenerated(proto_tree_add_string(body, hf.nextKey, tvb, 0, 0, a.nextKey.c_str()));
  if (!a.request && !a.reply) {
    if (!a.payload.empty())
      proto_tree_add_item(body, hf.text, DataSource(tvb, pinfo, a.payload, "Text"), 0,
                          static_cast<gint>(a.payload.size()), ENC_UTF_8);
    return;
  }
  AddGenerated(proto_tree_add_string(body, hf.text, tvb, 0, 0, a.text.c_str()));
  tvbuff_t* record = DataSource(tvb, pinfo, a.payload, "Connect record");
  proto_tree* tree = proto_tree_add_subtree(body, record, 0, -1, ett.connect, nullptr,
                                            a.request ? "Connect request record" : "Connect reply record");
  const int mode = a.request ? a.request->modeWord : a.reply->modeWord;
  proto_tree_add_uint(tree, hf.connectMode, record, 0, 2, static_cast<guint32>(mode));
  if (a.request)
    AddConnectRequest(tree, record);
  else
    AddConnectReply(tree, pinfo, record, a);
}

void AddKeySource(proto_tree* tree, tvbuff_t* tvb, const FrameAnalysis& a) {
  AddGenerated(proto_tree_add_uint(tree, hf.keySource, tvb, 0, 0, static_cast<guint32>(a.keySource)));
  if (a.keySource == KeySource::KeyFile)
    AddGenerated(proto_tree_add_uint(tree, hf.keyLine, tvb, 0, 0, static_cast<guint32>(a.keyLine)));
}

void AddBody(proto_tree* parent, packet_info* pinfo, tvbuff_t* tvb, const FrameAnalysis& a) {
  proto_tree* tree = proto_tree_add_subtree(parent, tvb, kHeaderSize, -1, ett.body, nullptr, "Body");
  if (a.header.cipherKind == 3 && tvb_captured_length(tvb) >= kHeaderSize + 4)
    proto_tree_add_item(tree, hf.lengthPrefix, tvb, kHeaderSize, 4, ENC_LITTLE_ENDIAN);
  proto_item* state =
      AddGenerated(proto_tree_add_uint(tree, hf.bodyState, tvb, 0, 0, static_cast<guint32>(a.bodyState)));
  if (zunq::IsEnciphered(a.header.cipherKind)) AddKeySource(tree, tvb, a);
  if (a.bodyState == BodyState::NoKey) {
    if (a.firstWithoutKey) expert_add_info(pinfo, state, &ei.noKey);  // once per connection
    return;
  }
  if (a.bodyState == BodyState::Truncated) {
    expert_add_info_format(pinfo, state, &ei.truncated, "The capture holds %u of the frame's %zu bytes",
                           tvb_captured_length(tvb), a.frameLength);
    return;
  }
  tvbuff_t* plain = a.plainBody.empty() ? tvb_new_subset_remaining(tvb, kHeaderSize)
                                        : DataSource(tvb, pinfo, a.plainBody, "Deciphered body");
  AddBodyChecksum(tree, pinfo, plain, a);
  if (a.bodyState == BodyState::Refused) AddBodyFault(tree, pinfo, tvb, a);
  if (a.status == zunq::Status::Ok) AddDelivery(tree, pinfo, tvb, a);
}

int DissectFrame(tvbuff_t* tvb, packet_info* pinfo, proto_tree* parent, void*) {
  const guint32 index = NextFrameIndex(pinfo);
  const ShownFrame& record = ShowFrame(tvb, pinfo, index);
  const FrameAnalysis& a = record.analysis;
  AddColumns(pinfo, a, index);
  proto_item* top = proto_tree_add_item(parent, protoZunq, tvb, 0, -1, ENC_NA);
  proto_item_append_text(top, ", %s, mode %d", val_to_str_const(a.header.type, kTypeNames, "unknown type"),
                         a.header.modeWord());
  proto_tree* tree = proto_item_add_subtree(top, ett.zunq);
  AddHeader(tree, pinfo, tvb, record);
  if (a.linkMode != 0)
    AddGenerated(proto_tree_add_uint(tree, hf.linkMode, tvb, 0, 0, static_cast<guint32>(a.linkMode)));
  if (a.status == zunq::Status::Unhandled) expert_add_info(pinfo, top, &ei.unhandled);
  if (a.headerFault == zunq::HeaderFault::None && a.frameLength > kHeaderSize) AddBody(tree, pinfo, tvb, a);
  return static_cast<int>(tvb_captured_length(tvb));
}

// The frame length from a header as it stands; bytes behind a refused header cannot be
// framed, so the rest of the segment is taken as that frame.
guint FrameLengthOf(packet_info*, tvbuff_t* tvb, int offset, void*) {
  std::array<std::uint8_t, kHeaderSize> header;
  tvb_memcpy(tvb, header.data(), offset, header.size());
  if (!zunq::HeaderPasses(header))
    return static_cast<guint>(tvb_reported_length_remaining(tvb, offset));
  return static_cast<guint>(zunq::FrameLength(header));
}

int DissectTcp(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree, void* data) {
  if (codec == nullptr) return 0;
  tcp_dissect_pdus(tvb, pinfo, tree, TRUE, kHeaderSize, FrameLengthOf, DissectFrame, data);
  return static_cast<int>(tvb_captured_length(tvb));
}

// A segment that begins with a header as senders write it: flags 0x09, reserved 0,
// marker 1, a type that is sent, and a header the receiver accepts (checksum included).
gboolean DissectHeuristic(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree, void* data) {
  if (tvb_captured_length(tvb) < kHeaderSize) return FALSE;
  std::array<std::uint8_t, kHeaderSize> header;
  tvb_memcpy(tvb, header.data(), 0, header.size());
  const zunq::HeaderFields fields = zunq::ReadHeader(header);
  if (!zunq::IsSentType(fields.type) || !fields.AsSent() || !zunq::HeaderPasses(header))
    return FALSE;
  conversation_set_dissector(find_or_create_conversation(pinfo), zunqHandle);
  DissectTcp(tvb, pinfo, tree, data);
  return TRUE;
}

void ForgetCapture() {
  records.clear();
  connections.clear();
}

// ---- Registration ----

#define ZUNQ_FIELD(id, name, abbrev, type, display, strings, description) \
  {&(id), {name, abbrev, type, display, strings, 0x0, description, HFILL}}

void RegisterFields() {
  static hf_register_info fields[] = {
      ZUNQ_FIELD(hf.type, "Message type", "zunq.type", FT_UINT8, BASE_HEX, VALS(kTypeNames), nullptr),
      ZUNQ_FIELD(hf.flags, "Flags", "zunq.flags", FT_UINT8, BASE_HEX, nullptr, "Senders write 0x09"),
      ZUNQ_FIELD(hf.reserved, "Reserved flag", "zunq.reserved", FT_UINT8, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.marker, "Marker", "zunq.marker", FT_UINT8, BASE_HEX, nullptr, nullptr),
      ZUNQ_FIELD(hf.cipherKind, "Cipher kind", "zunq.cipher_kind", FT_UINT8, BASE_DEC, VALS(kCipherKindNames),
                 nullptr),
      ZUNQ_FIELD(hf.compressed, "Compression flag", "zunq.compressed", FT_UINT8, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.modeWord, "ModeWord", "zunq.mode", FT_UINT16, BASE_DEC, nullptr,
                 "1000 + cipher kind + 256 x compression flag"),
      ZUNQ_FIELD(hf.lengthUncompressed, "Uncompressed length", "zunq.length.uncompressed", FT_UINT16, BASE_DEC,
                 nullptr, nullptr),
      ZUNQ_FIELD(hf.lengthStored, "Stored length", "zunq.length.stored", FT_UINT16, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.mask, "Mask", "zunq.mask", FT_UINT32, BASE_HEX, nullptr, nullptr),
      ZUNQ_FIELD(hf.headerCrc, "Header checksum", "zunq.header_crc", FT_UINT16, BASE_HEX, nullptr,
                 "CRC-16 of header bytes 0-13"),
      ZUNQ_FIELD(hf.headerCrcStatus, "Header checksum status", "zunq.header_crc.status", FT_UINT8, BASE_NONE,
                 VALS(proto_checksum_vals), nullptr),
      ZUNQ_FIELD(hf.headerFault, "Header verdict", "zunq.header_fault", FT_UINT8, BASE_DEC, VALS(kHeaderFaultNames),
                 "The first rule of the receiver's header check that fails"),
      ZUNQ_FIELD(hf.frameLength, "Frame length", "zunq.frame_length", FT_UINT32, BASE_DEC, nullptr,
                 "16 + stored length, padded to 8 under cipher kinds 1-3"),
      ZUNQ_FIELD(hf.lengthPrefix, "Length prefix", "zunq.length.prefix", FT_UINT32, BASE_DEC, nullptr,
                 "Cipher kind 3: the plain body length in front of the enciphered blocks"),
      ZUNQ_FIELD(hf.bodyState, "Body", "zunq.body", FT_UINT8, BASE_DEC, VALS(kBodyStateNames), nullptr),
      ZUNQ_FIELD(hf.bodyFault, "Body refused", "zunq.body.fault", FT_UINT8, BASE_DEC, VALS(kBodyFaultNames),
                 nullptr),
      ZUNQ_FIELD(hf.keySource, "Key block", "zunq.key_source", FT_UINT8, BASE_DEC, VALS(kKeySourceNames), nullptr),
      ZUNQ_FIELD(hf.keyLine, "Key file line", "zunq.key_line", FT_UINT32, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.bodyCrc, "Body checksum", "zunq.body_crc", FT_UINT16, BASE_HEX, nullptr,
                 "CRC-16 of the data, in front of them"),
      ZUNQ_FIELD(hf.bodyCrcStatus, "Body checksum status", "zunq.body_crc.status", FT_UINT8, BASE_NONE,
                 VALS(proto_checksum_vals), nullptr),
      ZUNQ_FIELD(hf.nextKey, "Next key", "zunq.next_key", FT_STRING, BASE_NONE, nullptr,
                 "Cipher kind 1: key 0 of the messages that follow"),
      ZUNQ_FIELD(hf.text, "Text", "zunq.text", FT_STRING, BASE_NONE, nullptr,
                 "The delivered text; for connect messages the receiver's printed record"),
      ZUNQ_FIELD(hf.linkMode, "Link ModeWord", "zunq.link.mode", FT_UINT16, BASE_DEC, nullptr,
                 "The ModeWord of the link, from its connect exchange, whatever kind this frame's header says"),
      ZUNQ_FIELD(hf.connectMode, "ModeWord", "zunq.connect.mode", FT_UINT16, BASE_DEC, nullptr,
                 "The sender's ModeWord, from the record"),
      ZUNQ_FIELD(hf.requestText1, "Text 1", "zunq.connect.text1", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestText2, "Text 2", "zunq.connect.text2", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestModule, "Module name", "zunq.connect.module", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestNumber4, "Number 4", "zunq.connect.number4", FT_INT32, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestNumber5, "Number 5", "zunq.connect.number5", FT_INT32, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestText6, "Text 6", "zunq.connect.text6", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestText7, "Text 7", "zunq.connect.text7", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.requestText8, "Text 8", "zunq.connect.text8", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyNumber1, "Number 1", "zunq.connect.reply.number1", FT_UINT8, BASE_DEC, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyLetter2, "Letter 2", "zunq.connect.reply.letter2", FT_CHAR, BASE_HEX, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyText3, "Text 3", "zunq.connect.reply.text3", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyText4, "Text 4", "zunq.connect.reply.text4", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyText5, "Text 5", "zunq.connect.reply.text5", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyText6, "Text 6", "zunq.connect.reply.text6", FT_STRINGZPAD, BASE_NONE, nullptr, nullptr),
      ZUNQ_FIELD(hf.replyInstallsKeyBlock, "Client takes over the key block", "zunq.connect.reply.installs_key",
                 FT_BOOLEAN, BASE_NONE, nullptr, "Cipher kinds 2 and 3: the messages that follow use this block"),
      ZUNQ_FIELD(hf.replyKeyBlock, "Key block", "zunq.connect.reply.key_block", FT_BYTES, BASE_NONE, nullptr,
                 "Working form; shown only with the show_keys preference"),
  };
  proto_register_field_array(protoZunq, fields, array_length(fields));
  static gint* subtrees[] = {&ett.zunq, &ett.header, &ett.body, &ett.connect};
  proto_register_subtree_array(subtrees, array_length(subtrees));
}

void RegisterExperts() {
  static ei_register_info experts[] = {
      {&ei.headerRefused, {"zunq.header_refused", PI_MALFORMED, PI_ERROR, "The receiver refuses this header", EXPFILL}},
      {&ei.headerChecksum, {"zunq.header_crc.bad", PI_CHECKSUM, PI_ERROR, "Bad header checksum", EXPFILL}},
      {&ei.frameTooLong,
       {"zunq.frame_too_long", PI_MALFORMED, PI_ERROR, "The frame claims more than a receiver accepts", EXPFILL}},
      {&ei.bodyChecksum, {"zunq.body_crc.bad", PI_CHECKSUM, PI_ERROR, "Body checksum does not match", EXPFILL}},
      {&ei.decompression,
       {"zunq.decompression_failed", PI_MALFORMED, PI_ERROR,
        "The compressed body does not expand to the header's uncompressed length", EXPFILL}},
      {&ei.lengthPrefix,
       {"zunq.length.prefix.bad", PI_MALFORMED, PI_ERROR,
        "The kind-3 length prefix does not fit the body's stored length", EXPFILL}},
      {&ei.lengths,
       {"zunq.length.bad", PI_MALFORMED, PI_ERROR, "The body's size and its length fields disagree", EXPFILL}},
      {&ei.payloadTooLong,
       {"zunq.payload_too_long", PI_MALFORMED, PI_ERROR, "The payload does not fit the receiver's area", EXPFILL}},
      {&ei.noKey,
       {"zunq.no_key", PI_UNDECODED, PI_NOTE, "no key for this connection: add a key file entry", EXPFILL}},
      {&ei.truncated, {"zunq.truncated", PI_MALFORMED, PI_WARN, "The capture holds less than the frame", EXPFILL}},
      {&ei.unhandled,
       {"zunq.unhandled_type", PI_PROTOCOL, PI_NOTE, "Message type 4 or 0x84: consumed, not handled", EXPFILL}},
      {&ei.afterRefused,
       {"zunq.not_framed", PI_UNDECODED, PI_NOTE, "Bytes after a refused header: the stream cannot be framed here",
        EXPFILL}},
      {&ei.keyInstalled,
       {"zunq.key_installed", PI_SEQUENCE, PI_CHAT, "The client takes over the key block of this reply", EXPFILL}},
  };
  expert_module_t* module = expert_register_protocol(protoZunq);
  expert_register_field_array(module, experts, array_length(experts));
}

void RegisterPreferences() {
  module_t* module = prefs_register_protocol(protoZunq, LoadKeyFile);
  prefs_register_filename_preference(
      module, "key_file", "Key file",
      "Key blocks that captured connections start from, in stored form, one line each: "
      "'client-address:port server-address:port 64-hex-digits', or 64 hex digits alone for every "
      "other connection. Without an entry, connections that open with the default-key exchange are "
      "deciphered from their connect messages.",
      &prefKeyFile, FALSE);
  prefs_register_bool_preference(module, "show_keys", "Show key material",
                                 "Show the key block of connect replies and the next key of cipher kind 1 in "
                                 "the tree (zunq.connect.reply.key_block, zunq.next_key) and in the data "
                                 "sources, where they are zeroed otherwise",
                                 &prefShowKeys);
}

void RegisterProtocol() {
  protoZunq = proto_register_protocol("ZUNQEncode64 framed messages", "ZUNQ", "zunq");
  RegisterFields();
  RegisterExperts();
  RegisterPreferences();
  zunqHandle = register_dissector("zunq", DissectTcp, protoZunq);
  register_init_routine(LoadKeyFile);
  register_cleanup_routine(ForgetCapture);
  try {
    codec = new zunq::Codec();  // one dissection at a time; lives as long as the process
  } catch (const std::bad_alloc&) {
    report_failure("ZUNQ: no memory for the codec; the dissector is off");
  }
}

void RegisterHandoff() {
  if (codec == nullptr) return;
  dissector_add_uint_with_preference("tcp.port", 0, zunqHandle);
  heur_dissector_add("tcp", DissectHeuristic, "ZUNQ over TCP", "zunq_tcp", protoZunq, HEURISTIC_ENABLE);
}

}  // namespace

extern "C" void plugin_register(void) {
  static proto_plugin plugin;
  plugin.register_protoinfo = RegisterProtocol;
  plugin.register_handoff = RegisterHandoff;
  proto_register_plugin(&plugin);
}
