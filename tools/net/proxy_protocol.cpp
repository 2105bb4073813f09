#include "net/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace zunq_tool {
namespace {

using Endpoint = asio::ip::tcp::endpoint;

constexpr std::array<std::uint8_t, 12> kSignature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2 = 0x20;
constexpr std::uint8_t kCommandLocal = 0x00;
constexpr std::uint8_t kCommandProxy = 0x01;
constexpr std::uint8_t kFamilyInet = 0x10;
constexpr std::uint8_t kFamilyInet6 = 0x20;
constexpr std::uint8_t kTransportStream = 0x01;

unsigned Port(std::span<const std::uint8_t> two) { return static_cast<unsigned>(two[0] << 8 | two[1]); }

// An IPv4 address in its mapped IPv6 form is taken as the IPv4 address it stands for.
template <typename Address>
Endpoint ReadEndpoint(std::span<const std::uint8_t> address, std::span<const std::uint8_t> port) {
  typename Address::bytes_type bytes;
  std::copy_n(address.begin(), bytes.size(), bytes.begin());
  const Address read(bytes);
  const auto number = static_cast<unsigned short>(Port(port));
  if constexpr (std::is_same_v<Address, asio::ip::address_v6>)
    if (read.is_v4_mapped()) return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, read), number);
  return Endpoint(read, number);
}

// The addresses of a PROXY command; false when the block is too short for its family.
bool ReadAddresses(std::uint8_t family, std::span<const std::uint8_t> block, ProxyHeader& header) {
  const std::uint8_t transport = family & 0x0F;
  family &= 0xF0;
  if (transport != kTransportStream) return true;  // not TCP: the socket's addresses stand
  if (family == kFamilyInet) {
    if (block.size() < 12) return false;
    header.source = ReadEndpoint<asio::ip::address_v4>(block.subspan(0, 4), block.subspan(8, 2));
    header.destination = ReadEndpoint<asio::ip::address_v4>(block.subspan(4, 4), block.subspan(10, 2));
  } else if (family == kFamilyInet6) {
    if (block.size() < 36) return false;
    header.source = ReadEndpoint<asio::ip::address_v6>(block.subspan(0, 16), block.subspan(32, 2));
    header.destination = ReadEndpoint<asio::ip::address_v6>(block.subspan(16, 16), block.subspan(34, 2));
  }
  return true;  // unspecified or Unix: no TCP addresses to take
}

ProxyParse Refused(std::string reason) {
  ProxyParse parse;
  parse.outcome = ProxyParse::Outcome::Refused;
  parse.reason = std::move(reason);
  return parse;
}

void PutAddress(std::vector<std::uint8_t>& out, const asio::ip::address& address, bool asV6) {
  if (asV6) {
    const auto bytes = address.is_v6() ? address.to_v6().to_bytes()
                                       : asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

void PutPort(std::vector<std::uint8_t>& out, unsigned short port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

ProxyParse ParseProxyHeader(std::span<const std::uint8_t> bytes) {
  const std::size_t compared = std::min(bytes.size(), kSignature.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared), kSignature.begin()))
    return Refused("no PROXY protocol v2 header");
  if (bytes.size() < kProxyHeaderFixed) return {};
  const std::uint8_t versionCommand = bytes[12];
  if ((versionCommand & 0xF0) != kVersion2) return Refused("PROXY header: version is not 2");
  const std::uint8_t command = versionCommand & 0x0F;
  if (command != kCommandLocal && command != kCommandProxy) return Refused("PROXY header: unknown command");
  const std::size_t size = kProxyHeaderFixed + Port(bytes.subspan(14, 2));
  if (size > kProxyHeaderMax)
    return Refused("PROXY header: " + std::to_string(size) + " bytes, more than " + std::to_string(kProxyHeaderMax));
  if (bytes.size() < size) return {};
  ProxyParse parse;
  parse.outcome = ProxyParse::Outcome::Done;
  parse.size = size;
  parse.header.local = command == kCommandLocal;
  if (!parse.header.local &&
      !ReadAddresses(bytes[13], bytes.subspan(kProxyHeaderFixed, size - kProxyHeaderFixed), parse.header))
    return Refused("PROXY header: addresses shorter than their family needs");
  return parse;
}

std::vector<std::uint8_t> MakeProxyHeader(const Endpoint& source, const Endpoint& destination) {
  const bool asV6 = source.address().is_v6() || destination.address().is_v6();
  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  out.push_back(kVersion2 | kCommandProxy);
  out.push_back(static_cast<std::uint8_t>((asV6 ? kFamilyInet6 : kFamilyInet) | kTransportStream));
  const unsigned short length = asV6 ? 36 : 12;
  PutPort(out, length);
  PutAddress(out, source.address(), asV6);
  PutAddress(out, destination.address(), asV6);
  PutPort(out, source.port());
  PutPort(out, destination.port());
  return out;
}

}  // namespace zunq_tool
