#include "commands/decode_capture.h"

#include <cstdio>
#include <map>
#include <memory>

#include "cli/command.h"
#include "cli/record.h"
#include "commands/capture_reader.h"

namespace zunq_tool {
namespace {

// One connection: a reader per direction and the key block, carried in capture order as
// the receiving ends carry it (the connect rotations, the default block of the
// default-key exchange, the reply's key block, the kind-1 roll).
class LinkDecoder {
 public:
  LinkDecoder(const CaptureDecodeOptions& options, std::string name, const std::optional<CaptureKeys::Found>& key)
      : options_(options), name_(std::move(name)), payload_(zunq::kMaxPacket) {
    if (key) key_ = key->block;
  }

  void Data(bool fromClient, std::span<const std::uint8_t> bytes) {
    End& end = ends_[fromClient ? 0 : 1];
    while (!bytes.empty() && !end.stopped) {
      const std::size_t taken = end.reader.Append(bytes);
      bytes = bytes.subspan(taken);
      Drain(fromClient);
    }
  }

  void Finish() {
    for (const bool fromClient : {true, false}) {
      End& end = ends_[fromClient ? 0 : 1];
      if (!end.stopped && end.reader.buffered() > 0) {
        Print(fromClient, IncompleteReport(end.offset, end.reader.pending()));
        ++undelivered;
      }
      FrameReport last;
      last.offset = end.offset;
      last.status = FrameStatus::End;
      last.frames = end.frames;
      last.delivered = end.delivered;
      Print(fromClient, std::move(last));
    }
  }

  std::uint64_t undelivered = 0;

 private:
  struct End {
    zunq::FrameReader reader;
    std::uint64_t offset = 0, frames = 0, delivered = 0;
    bool stopped = false;
  };

  void Drain(bool fromClient) {
    End& end = ends_[fromClient ? 0 : 1];
    for (;;) {
      const zunq::FrameReader::Frame next = end.reader.NextFrame();
      if (next.status == zunq::Status::HeaderRefused) {
        FrameReport report = RefusedHeaderReport(end.offset, end.reader.refusedHeader());
        report.result = zunq::ExportDecodeResult(zunq::Status::HeaderRefused);
        Print(fromClient, std::move(report));
        ++undelivered;
        if (!options_.resync) {
          end.stopped = true;
          return;
        }
        const std::uint64_t skipped = end.reader.Resync();
        Print(fromClient, SkippedReport(end.offset, skipped));
        end.offset += skipped;
        continue;
      }
      if (next.status != zunq::Status::Ok) return;
      const zunq::DecodeResult r = codec_.DecodePayload(key_, next.bytes, payload_);
      FrameReport report = DecodedReport(end.offset, next.bytes, r, payload_, options_.printed);
      end.offset += next.bytes.size();
      ++end.frames;
      if (report.status == FrameStatus::Ok)
        ++end.delivered;
      else
        ++undelivered;
      Print(fromClient, std::move(report));
    }
  }

  void Print(bool fromClient, FrameReport report) const {
    report.direction = fromClient ? "client" : "server";
    report.link = name_;
    PrintLine(RenderFrameReport(report, options_.json, options_.render));
  }

  const CaptureDecodeOptions& options_;
  std::string name_;
  zunq::Codec codec_;
  zunq::KeyBlock key_{};
  End ends_[2];
  std::vector<std::uint8_t> payload_;
};

class CaptureDecoder : public CaptureSink {
 public:
  CaptureDecoder(const CaptureDecodeOptions& options, const CaptureKeys& keys) : options_(options), keys_(keys) {}

  void Opened(const CaptureLink& link) override {
    links_[link.number] = std::make_unique<LinkDecoder>(
        options_, FormatEndpoint(link.client) + " " + FormatEndpoint(link.server), keys_.Find(link.client, link.server));
  }
  void Data(const CaptureLink& link, bool fromClient, std::span<const std::uint8_t> bytes) override {
    links_.at(link.number)->Data(fromClient, bytes);
  }
  void Closed(const CaptureLink& link, bool lost) override {
    const auto found = links_.find(link.number);
    if (found == links_.end()) return;
    found->second->Finish();
    undelivered += found->second->undelivered + (lost ? 1 : 0);
    if (lost)
      std::fprintf(stderr, "zunq: %s: the capture has a gap that reassembly cannot fill\n",
                   (FormatEndpoint(link.client) + " " + FormatEndpoint(link.server)).c_str());
    links_.erase(found);
  }

  std::uint64_t undelivered = 0;

 private:
  const CaptureDecodeOptions& options_;
  const CaptureKeys& keys_;
  std::map<std::uint64_t, std::unique_ptr<LinkDecoder>> links_;
};

}  // namespace

int DecodeCapture(const CaptureDecodeOptions& options, const CaptureKeys& keys) {
  CaptureDecoder decoder(options, keys);
  CaptureOptions capture;
  capture.serverPorts = options.ports;
  const CaptureTotals totals = ReadCapture(options.pcap, capture, decoder);
  if (totals.links == 0) std::fprintf(stderr, "zunq: '%s' holds no TCP connection\n", options.pcap.c_str());
  if (totals.leftOut > 0)
    std::fprintf(stderr, "zunq: %llu connections not decoded: more than %zu were open at once\n",
                 static_cast<unsigned long long>(totals.leftOut), capture.maxOpenLinks);
  if (decoder.undelivered > 0)
    std::fprintf(stderr, "zunq: %llu frames not delivered\n", static_cast<unsigned long long>(decoder.undelivered));
  return decoder.undelivered == 0 && totals.leftOut == 0 ? kExitOk : kExitPacketFailure;
}

}  // namespace zunq_tool
