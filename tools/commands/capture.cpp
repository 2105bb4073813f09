#include "commands/capture.h"

#ifdef ZUNQ_HAVE_PCAP
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cli/command.h"
#include "cli/streams.h"

namespace zunq_tool {
namespace {

constexpr std::size_t kMaxSegment = 1460;  // an Ethernet MSS
constexpr std::uint32_t kClientIsn = 0x10000000, kServerIsn = 0x50000000;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
constexpr std::uint32_t kStepMicros = 250;
[[maybe_unused]] constexpr int kSnapLength = 65535;

void PutBe16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  PutBe16(out, at, v >> 16);
  PutBe16(out, at + 2, v & 0xFFFF);
}

// The Internet checksum of bytes, starting from sum.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Where one flight is cut into segments: the connect request in three, flights of
// several frames alternately joined into one segment or cut inside their last frame,
// and nothing longer than an MSS.
std::vector<std::size_t> CutPoints(const Flight& flight, std::size_t index) {
  std::size_t total = 0;
  for (const auto& frame : flight.frames) total += frame.size();
  std::vector<std::size_t> cuts;
  if (index == 0 && total >= 3) {
    cuts = {total / 3, 2 * total / 3};
  } else if (flight.frames.size() > 1 && index % 2 == 1) {
    cuts = {total - flight.frames.back().size() / 2};
  }
  cuts.push_back(total);
  std::vector<std::size_t> bounded;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    while (cut - at > kMaxSegment) bounded.push_back(at += kMaxSegment);
    if (cut > at) bounded.push_back(at = cut);
  }
  return bounded;
}

}  // namespace

struct CaptureWriter::TcpState {
  std::uint16_t clientPort;
  std::uint32_t clientSeq = kClientIsn;
  std::uint32_t serverSeq = kServerIsn;
};

// Ethernet, IPv4 and TCP headers around data, checksums included.
void CaptureWriter::AddSegment(TcpState& tcp, bool fromClient, std::uint8_t flags, const std::uint8_t* data,
                               std::size_t size) {
  constexpr std::size_t kEth = 14, kIp = 20, kTcp = 20;
  std::vector<std::uint8_t> p(kEth + kIp + kTcp + size, 0);
  const std::uint8_t clientMac[6] = {0x02, 0, 0, 0, 0, 0x01}, serverMac[6] = {0x02, 0, 0, 0, 0, 0x02};
  std::memcpy(&p[0], fromClient ? serverMac : clientMac, 6);
  std::memcpy(&p[6], fromClient ? clientMac : serverMac, 6);
  PutBe16(p, 12, 0x0800);
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  std::uint8_t* ip = &p[kEth];
  ip[0] = 0x45;
  PutBe16(p, kEth + 2, static_cast<std::uint32_t>(kIp + kTcp + size));
  PutBe16(p, kEth + 4, static_cast<std::uint32_t>(packets_.size() & 0xFFFF));
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, loopback, 4);
  std::memcpy(ip + 16, loopback, 4);
  PutBe16(p, kEth + 10, InternetChecksum(ip, kIp, 0));

  const std::size_t t = kEth + kIp;
  std::uint32_t& seq = fromClient ? tcp.clientSeq : tcp.serverSeq;
  const std::uint32_t ack = fromClient ? tcp.serverSeq : tcp.clientSeq;
  PutBe16(p, t, fromClient ? tcp.clientPort : kServerPort);
  PutBe16(p, t + 2, fromClient ? kServerPort : tcp.clientPort);
  PutBe32(p, t + 4, seq);
  PutBe32(p, t + 8, (flags & kAck) ? ack : 0);
  p[t + 12] = 0x50;
  p[t + 13] = flags;
  PutBe16(p, t + 14, 65535);
  if (size > 0) std::memcpy(&p[t + kTcp], data, size);
  // Pseudo-header: both addresses, protocol 6, TCP length.
  const std::uint32_t pseudo = 2 * (0x7F00 + 0x0001) + 6 + static_cast<std::uint32_t>(kTcp + size);
  PutBe16(p, t + 16, InternetChecksum(&p[t], kTcp + size, pseudo));

  seq += static_cast<std::uint32_t>(size) + ((flags & (kSyn | kFin)) ? 1 : 0);
  packets_.push_back({clock_ += kStepMicros, std::move(p)});
}

void CaptureWriter::AddFlight(TcpState& tcp, const Flight& flight, std::size_t index) {
  std::vector<std::uint8_t> bytes;
  for (const auto& frame : flight.frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
  std::size_t at = 0;
  for (const std::size_t cut : CutPoints(flight, index)) {
    AddSegment(tcp, flight.fromClient, kPsh | kAck, bytes.data() + at, cut - at);
    at = cut;
  }
  AddSegment(tcp, !flight.fromClient, kAck, nullptr, 0);
}

std::uint16_t CaptureWriter::AddConnection(const std::vector<Flight>& flights) {
  TcpState tcp{nextClientPort_++};
  AddSegment(tcp, true, kSyn, nullptr, 0);
  AddSegment(tcp, false, kSyn | kAck, nullptr, 0);
  AddSegment(tcp, true, kAck, nullptr, 0);
  for (std::size_t i = 0; i < flights.size(); ++i) AddFlight(tcp, flights[i], i);
  AddSegment(tcp, true, kFin | kAck, nullptr, 0);
  AddSegment(tcp, false, kFin | kAck, nullptr, 0);
  AddSegment(tcp, true, kAck, nullptr, 0);
  return tcp.clientPort;
}

#ifdef ZUNQ_HAVE_PCAP
void CaptureWriter::Write(const std::string& path) const {
  std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap(pcap_open_dead(DLT_EN10MB, kSnapLength), pcap_close);
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* memory = pcap ? open_memstream(&buffer, &size) : nullptr;
  pcap_dumper_t* dumper = memory ? pcap_dump_fopen(pcap.get(), memory) : nullptr;
  if (dumper == nullptr) {
    if (memory != nullptr) std::fclose(memory);
    std::free(buffer);
    throw ToolError("cannot start the capture: " + std::string(pcap ? pcap_geterr(pcap.get()) : "no memory"));
  }
  const std::time_t start = std::time(nullptr);
  for (const Packet& packet : packets_) {
    pcap_pkthdr header{};
    header.ts.tv_sec = start + static_cast<std::time_t>(packet.micros / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(packet.micros % 1000000);
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.bytes.data());
  }
  pcap_dump_close(dumper);  // closes the memory stream: buffer and size are final
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  WriteOutput(path, bytes, false, "capture file");
}
#else
void CaptureWriter::Write(const std::string&) const {
#ifdef _WIN32
  throw ToolError("--pcap: the Windows zunq writes no capture files (libpcap is not built for Windows); "
                  "make the capture with zunq demo on Linux");
#else
  throw ToolError("--pcap: this zunq is built without libpcap (install libpcap-dev and build it again)");
#endif
}
#endif

}  // namespace zunq_tool
