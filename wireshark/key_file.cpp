#include "key_file.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <tuple>

namespace zunq_dissector {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!(line = Trimmed(line)).empty()) {
    const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "" or why the word is not a key block.
std::string ParseBlock(std::string_view hex, zunq::KeyBlock& block) {
  for (std::size_t i = 0; i < hex.size(); ++i)
    if (HexDigit(hex[i]) < 0) return "the key block has a character that is not a hex digit at " + std::to_string(i + 1);
  if (hex.size() != 2 * block.size())
    return "the key block has " + std::to_string(hex.size()) + " hex digits, not 64";
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  return {};
}

bool ParseAddress(std::string host, Endpoint& endpoint) {
  if (inet_pton(AF_INET, host.c_str(), endpoint.address.data()) == 1) {
    endpoint.addressSize = 4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), endpoint.address.data()) == 1) {
    endpoint.addressSize = 16;
    return true;
  }
  return false;
}

}  // namespace

bool ParseEndpoint(std::string_view text, Endpoint& endpoint) {
  endpoint = Endpoint{};
  std::string_view host, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 0xFFFF)
    return false;
  endpoint.port = static_cast<std::uint16_t>(value);
  return ParseAddress(std::string(host), endpoint);
}

KeyFile KeyFile::Parse(std::string_view text) {
  KeyFile file;
  if (text.size() > kMaxBytes) {
    file.errors_.push_back("the key file is longer than " + std::to_string(kMaxBytes) + " bytes");
    return file;
  }
  if (text.size() == std::tuple_size_v<zunq::KeyBytes>) {  // the stored form itself
    KeyEntry entry;
    entry.everyConnection = true;
    entry.line = 1;
    std::memcpy(entry.block.data(), text.data(), entry.block.size());
    file.entries_.push_back(entry);
    return file;
  }
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    file.AddLine(text.substr(0, end), ++number);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (file.skipped_ > file.errors_.size())
    file.errors_.push_back("and " + std::to_string(file.skipped_ - file.errors_.size()) + " more lines skipped");
  return file;
}

void KeyFile::Skip(int number, const std::string& why) {
  ++skipped_;
  // One place is kept for the count of the rest.
  if (errors_.size() + 1 < kMaxErrors) errors_.push_back("line " + std::to_string(number) + " skipped: " + why);
}

void KeyFile::AddLine(std::string_view line, int number) {
  line = line.substr(0, line.find('#'));
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return;
  KeyEntry entry;
  entry.line = number;
  std::string why;
  if (words.size() == 1) {
    entry.everyConnection = true;
    why = ParseBlock(words[0], entry.block);
  } else if (words.size() == 3) {
    if (!ParseEndpoint(words[0], entry.client))
      why = "'" + std::string(words[0]) + "' is not a client address:port";
    else if (!ParseEndpoint(words[1], entry.server))
      why = "'" + std::string(words[1]) + "' is not a server address:port";
    else
      why = ParseBlock(words[2], entry.block);
  } else {
    why = std::to_string(words.size()) +
          " words; expected 'client-address:port server-address:port 64-hex-digits' or 64 hex digits";
  }
  if (why.empty())
    entries_.push_back(entry);
  else
    Skip(number, why);
}

const KeyEntry* KeyFile::Find(const Endpoint& client, const Endpoint& server) const noexcept {
  const KeyEntry* swapped = nullptr;
  const KeyEntry* everyConnection = nullptr;
  for (const KeyEntry& entry : entries_) {
    if (entry.everyConnection) {
      if (everyConnection == nullptr) everyConnection = &entry;
    } else if (entry.client == client && entry.server == server) {
      return &entry;
    } else if (swapped == nullptr && entry.client == server && entry.server == client) {
      swapped = &entry;
    }
  }
  return swapped != nullptr ? swapped : everyConnection;
}

}  // namespace zunq_dissector
