#include "commands/capture_keys.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>  // inet_pton, inet_ntop
#else
#include <arpa/inet.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include "cli/command.h"
#include "cli/file_checks.h"

namespace zunq_tool {
namespace {

// A key file holds a few lines a connection; the plugin refuses longer ones too.
constexpr std::size_t kMaxKeyFileBytes = 4 << 20;
constexpr const char* kBlanks = " \t\r";

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(kBlanks, at)) != std::string::npos) {
    const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseBlock(const std::string& hex, zunq::KeyBlock& block) {
  if (hex.size() != 2 * block.size()) return false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    block[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// The file's bytes, refused when another user owns it or other users may open it (it
// holds key blocks), or when it is longer than a key file can be.
std::string ReadKeyFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw ToolError("cannot read " + Quoted("key file", path) + ": " + SystemMessage(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowSystemError();
  if (S_ISREG(st.st_mode)) RefuseExposedSecret(st, "key file", path, "uses");
  const std::vector<std::uint8_t> bytes = ReadUpTo(fd.get(), kMaxKeyFileBytes, Quoted("key file", path));
  if (bytes.size() > kMaxKeyFileBytes)
    throw ToolError(Quoted("key file", path) + " is longer than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

bool ParseCaptureEndpoint(const std::string& text, CaptureEndpoint& endpoint) {
  endpoint = CaptureEndpoint{};
  std::string host, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 0xFFFF) return false;
  endpoint.port = static_cast<std::uint16_t>(value);
  if (::inet_pton(AF_INET, host.c_str(), endpoint.address.data()) == 1) {
    endpoint.addressSize = 4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), endpoint.address.data()) == 1) {
    endpoint.addressSize = 16;
    return true;
  }
  return false;
}

void CaptureKeys::Load(const std::string& path) {
  const std::string text = ReadKeyFile(path);
  if (text.size() == std::tuple_size_v<zunq::KeyBytes>) {  // the stored form itself
    Entry entry;
    entry.everyConnection = true;
    std::memcpy(entry.block.data(), text.data(), entry.block.size());
    entry.source = "key file '" + path + "'";
    entries_.push_back(entry);
    return;
  }
  int number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    AddLine(path, text.substr(at, end - at), ++number);
    at = end + 1;
  }
}

void CaptureKeys::AddEveryConnection(const zunq::KeyBlock& block, const std::string& source) {
  Entry entry;
  entry.everyConnection = true;
  entry.block = block;
  entry.source = source;
  entries_.push_back(entry);
}

void CaptureKeys::AddLine(const std::string& path, const std::string& line, int number) {
  const std::vector<std::string> words = Words(line.substr(0, line.find('#')));
  if (words.empty()) return;
  Entry entry;
  entry.source = "key file '" + path + "' line " + std::to_string(number);
  bool ok = false;
  if (words.size() == 1) {
    entry.everyConnection = true;
    ok = ParseBlock(words[0], entry.block);
  } else if (words.size() == 3) {
    ok = ParseCaptureEndpoint(words[0], entry.client) && ParseCaptureEndpoint(words[1], entry.server) &&
         ParseBlock(words[2], entry.block);
  }
  if (!ok)
    throw ToolError(entry.source + ": expected 'client-address:port server-address:port 64-hex-digits' or 64 hex digits");
  entries_.push_back(entry);
}

std::optional<CaptureKeys::Found> CaptureKeys::Find(const CaptureEndpoint& client,
                                                    const CaptureEndpoint& server) const {
  const Entry* swapped = nullptr;
  const Entry* every = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.everyConnection) {
      if (every == nullptr) every = &entry;
    } else if (entry.client == client && entry.server == server) {
      return Found{entry.block, entry.source};
    } else if (swapped == nullptr && entry.client == server && entry.server == client) {
      swapped = &entry;
    }
  }
  const Entry* found = swapped != nullptr ? swapped : every;
  if (found == nullptr) return std::nullopt;
  return Found{found->block, found->source};
}

}  // namespace zunq_tool
