// zunq decode --pcap: every connection of a capture decoded straight from the file, both
// directions, each frame's line tagged with its connection and direction.
#pragma once

#include <string>

#include "cli/frame_report.h"
#include "commands/capture_keys.h"

namespace zunq_tool {

struct CaptureDecodeOptions {
  std::string pcap;
  std::vector<std::uint16_t> ports;
  bool json = false;
  bool printed = true;
  bool resync = false;
  RenderOptions render;
};

// Returns the exit status: 0 when every frame was delivered, 1 otherwise.
int DecodeCapture(const CaptureDecodeOptions& options, const CaptureKeys& keys);

}  // namespace zunq_tool
