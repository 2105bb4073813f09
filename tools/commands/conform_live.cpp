#include "commands/conform_live.h"

#ifndef _WIN32  // the live checks have no Windows form yet: RunLive says so there
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>

#include <CLI/CLI.hpp>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/file_checks.h"
#include "cli/record.h"
#include "commands/capture_keys.h"
#include "commands/conform_check.h"
#include "commands/conform_report.h"

namespace zunq_tool {
#ifndef _WIN32
namespace {

constexpr int kAllModes[] = {1000, 1001, 1002, 1003, 1256, 1257, 1258, 1259};

// ---- Plain blocking sockets, every wait bounded by the timeout ----

struct HostPort {
  std::string host, port;
};

HostPort SplitHostPort(const std::string& text, const char* option) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    throw ToolError(std::string(option) + " '" + text + "': expected HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  ParseInteger(port, 0, 65535, option);
  return {host, port};
}

CaptureEndpoint EndpointOf(const sockaddr_storage& address) {
  CaptureEndpoint endpoint;
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.addressSize = 16;
    std::memcpy(endpoint.address.data(), &a.sin6_addr, 16);
    endpoint.port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.address.data(), &a.sin_addr, 4);
    endpoint.port = ntohs(a.sin_port);
  }
  return endpoint;
}

CaptureEndpoint LocalEnd(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return EndpointOf(address);
}
CaptureEndpoint PeerEnd(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return EndpointOf(address);
}

struct AddressList {
  addrinfo* list = nullptr;
  ~AddressList() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// Numeric hosts and ports only: the tool looks up no names.
void Resolve(const HostPort& where, bool passive, AddressList& out, const std::string& option) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (const int e = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &out.list); e != 0)
    throw ToolError(option + " '" + where.host + ":" + where.port + "': " + ::gai_strerror(e) +
                    " (a numeric address is needed)");
}

bool WaitFor(int fd, short events, int timeoutSeconds) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

int ConnectTo(const HostPort& where, int timeoutSeconds) {
  AddressList addresses;
  Resolve(where, false, addresses, "--connect");
  std::string why = "no address";
  for (addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    Descriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{timeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd.release();
    why = SystemMessage(errno);
  }
  throw ToolError("--connect " + where.host + ":" + where.port + ": " + why);
}

void SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError("the peer stopped taking bytes: " + SystemMessage(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// ---- One live connection ----

// The peer's frames and this end's own both go to the checker, in the order they pass,
// so that it carries the key block as the two ends do.
class LiveLink {
 public:
  LiveLink(int fd, bool weAreClient, int mode, const CaptureKeys& keys, ConformReport& report, int timeoutSeconds)
      : fd_(fd), client_(weAreClient), timeout_(timeoutSeconds), report_(report),
        connection_(Open(weAreClient, mode, keys, fd)),
        checker_(Name(fd, weAreClient), start_, startSource_, report, work_) {}
  ~LiveLink() { report_.Finished(checker_); }
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  // Writes a whole frame (or one byte at a time) and shows it to the checker.
  void Write(std::span<const std::uint8_t> frame, bool byteByByte) {
    checker_.Data(client_, frame);
    if (!byteByByte) return SendAll(fd_.get(), frame);
    for (std::size_t i = 0; i < frame.size(); ++i) SendAll(fd_.get(), frame.subspan(i, 1));
  }

  // The next message from the peer; false when it closed or went quiet.
  bool Receive(zunq::Connection::Received& got, std::vector<char>& text) {
    for (;;) {
      got = connection_.Receive(codec_, reader_, std::span(text));
      if (got.result.status != zunq::Status::NeedHeader && got.result.status != zunq::Status::Incomplete) return true;
      if (!WaitFor(fd_.get(), POLLIN, timeout_)) return false;
      std::uint8_t area[16384];
      const ssize_t n = ::recv(fd_.get(), area, sizeof area, 0);
      if (n <= 0) return false;
      const std::span<const std::uint8_t> bytes(area, static_cast<std::size_t>(n));
      checker_.Data(!client_, bytes);
      if (reader_.Append(bytes) != bytes.size()) return false;
    }
  }

  zunq::Connection& connection() noexcept { return connection_; }
  zunq::Codec& codec() noexcept { return codec_; }
  LinkChecker& checker() noexcept { return checker_; }
  void End() { checker_.End(); }

 private:
  zunq::Connection Open(bool weAreClient, int mode, const CaptureKeys& keys, int fd) {
    const CaptureEndpoint local = LocalEnd(fd), peer = PeerEnd(fd);
    const std::optional<CaptureKeys::Found> found =
        weAreClient ? keys.Find(local, peer) : keys.Find(peer, local);
    if (found) {
      start_ = found->block;
      startSource_ = found->source;
      return weAreClient ? zunq::Connection::Client(mode, found->block) : zunq::Connection::Server(mode, found->block);
    }
    return weAreClient ? zunq::Connection::Client(mode) : zunq::Connection::Server(mode);
  }
  static std::string Name(int fd, bool weAreClient) {
    const std::string local = FormatEndpoint(LocalEnd(fd)), peer = FormatEndpoint(PeerEnd(fd));
    return weAreClient ? local + " " + peer : peer + " " + local;
  }

  Descriptor fd_;
  bool client_;
  int timeout_;
  ConformReport& report_;
  std::optional<zunq::KeyBlock> start_;
  std::string startSource_;
  zunq::Codec codec_;
  zunq::Connection connection_;
  zunq::FrameReader reader_;
  ConformWork work_;
  LinkChecker checker_;
};

// ---- --connect: the matrix ----

std::string Compressible(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "the quick brown fox jumps over the lazy dog ";
  return text.substr(0, size);
}
std::string Random(std::size_t size, std::mt19937& random) {
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('!' + random() % 94);
  return text;
}

// The texts of one ModeWord: 0, 1, either side of the block size and of a few blocks,
// compressible and random texts around the sizes where compression stops paying, and
// the longest text a receiver takes.
std::vector<std::string> CaseTexts(int mode, std::size_t prefix, std::mt19937& random) {
  std::vector<std::string> texts;
  for (const std::size_t size : {0, 1, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 25}) texts.push_back(Random(size, random));
  for (const std::size_t size : {10, 11, 12, 13, 14, 40, 41, 64, 65, 200, 1000}) {
    texts.push_back(Compressible(size));
    texts.push_back(Random(size, random));
  }
  // The echo carries the reply prefix too, and must fit a text itself.
  const std::size_t longest = zunq::MaxTextSize(mode) - std::min(prefix, zunq::MaxTextSize(mode) - 2);
  texts.push_back(Compressible(longest));
  texts.push_back(Random(longest, random));
  texts.push_back(Random(longest - 1, random));
  return texts;
}

struct LiveCase {
  bool byteByByte = false;
  bool joined = false;  // every text of the case in one write
};

class Matrix {
 public:
  Matrix(const LiveOptions& options, const CaptureKeys& keys, ConformReport& report)
      : options_(options), where_(SplitHostPort(options.connect, "--connect")), keys_(keys), report_(report),
        random_(std::random_device{}()) {}

  void Run() {
    std::vector<int> modes;
    for (const std::string& text : options_.modes) modes.push_back(ParseSenderModeWord(text, "--mode", false));
    if (modes.empty()) modes.assign(std::begin(kAllModes), std::end(kAllModes));
    for (const int mode : modes) RunMode(mode);
    if (served_ == 0) throw ToolError("--connect " + options_.connect + ": the peer served none of the ModeWords");
  }

 private:
  // A ModeWord whose connect exchange the peer refuses is one it does not serve: said
  // on standard error, not a deviation.
  void RunMode(int mode) {
    const std::vector<std::string> texts = CaseTexts(mode, options_.replyPrefix.size(), random_);
    const std::string request = "CONNECT|" + std::string(30, 'a') + "|" + std::string(30, 'b') + "|" +
                                std::string(20, 'm') + "|2147483647|-2147483648|" + std::string(22, 'c') + "|" +
                                std::string(20, 'd') + "|" + std::string(20, 'e');
    if (!Session(mode, request, texts, {}, "texts at their boundaries")) return;
    ++served_;
    Session(mode, "CONNECT|u|h|M.DLL|1|2|x|y|z", {Compressible(300), Random(50, random_), "abc"}, {true, false},
            "frames written one byte at a time");
    // Under kind 1 a text may not go before the echo of the one before: both ends
    // roll the one key, each frame in turn.
    if (zunq::CipherKindOf(mode) != 1)
      Session(mode, "CONNECT|||||||", {Random(3, random_), Compressible(100), Random(9, random_), "x"}, {false, true},
              "many frames in one write");
    if (zunq::CipherKindOf(mode) == 1) {
      std::vector<std::string> chain;
      for (int i = 0; i < 1000; ++i) chain.push_back("chain " + std::to_string(i));
      Session(mode, "CONNECT|chain", chain, {}, "a kind-1 chain of 1000 messages");
    }
  }

  bool Session(int mode, const std::string& request, const std::vector<std::string>& texts, LiveCase how,
               const char* what) {
    LiveLink link(ConnectTo(where_, options_.timeoutSeconds), true, mode, keys_, report_, options_.timeoutSeconds);
    std::vector<std::uint8_t> packet(zunq::kMaxPacket);
    std::vector<char> text(zunq::kTextCapacity);
    zunq::ConnectRequest items = ParseRequestText(request);
    const zunq::EncodeResult sent = link.connection().SendRequest(link.codec(), items, packet);
    if (sent.status != zunq::Status::Ok) throw ToolError("cannot encode the connect request");
    link.Write(std::span(packet).first(sent.size), how.byteByByte);
    zunq::Connection::Received got;
    if (!link.Receive(got, text) || got.result.status != zunq::Status::Ok) {
      std::fprintf(stderr, "zunq: ModeWord %d: the peer gave no connect reply (%s)\n", mode, what);
      link.End();
      return false;
    }
    std::vector<std::uint8_t> joined;
    for (const std::string& message : texts) {
      const zunq::EncodeResult frame = link.connection().Send(link.codec(), message, packet);
      if (frame.status != zunq::Status::Ok) throw ToolError("cannot encode a text of the matrix");
      if (how.joined) {
        joined.insert(joined.end(), packet.begin(), packet.begin() + static_cast<long>(frame.size));
        continue;
      }
      link.Write(std::span(packet).first(frame.size), how.byteByByte);
      if (!Echo(link, message, got, text, mode)) break;
    }
    if (how.joined) {
      link.Write(joined, false);
      for (const std::string& message : texts)
        if (!Echo(link, message, got, text, mode)) break;
    }
    link.End();
    return true;
  }

  bool Echo(LiveLink& link, const std::string& message, zunq::Connection::Received& got, std::vector<char>& text,
            int mode) {
    if (!link.Receive(got, text)) {
      std::fprintf(stderr, "zunq: ModeWord %d: the peer closed or went quiet before its echo\n", mode);
      return false;
    }
    const std::string want = options_.replyPrefix + message;
    const std::string_view have(text.data(), got.result.status == zunq::Status::Ok ? got.result.textSize : 0);
    if (got.result.status == zunq::Status::Ok && have == want) return true;
    Deviation d;
    d.connection = link.checker().connection();
    d.fromClient = false;
    d.frame = link.checker().frames(false);
    d.rule = "live.echo";
    d.expected = "the echo of a " + std::to_string(message.size()) + "-byte text";
    d.found = got.result.status == zunq::Status::Ok ? "a " + std::to_string(have.size()) + "-byte text"
                                                    : std::string(zunq::ToString(got.result.status));
    report_.Report(d);
    return got.result.status == zunq::Status::Ok;
  }

  static zunq::ConnectRequest ParseRequestText(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1)
      fields.push_back(text.substr(at, bar - at));
    fields.push_back(text.substr(at));
    fields.resize(9);  // the typed builder writes an empty field as a single space
    zunq::ConnectRequest r;
    r.text1 = fields[1], r.text2 = fields[2], r.moduleName = fields[3];
    r.number4 = static_cast<std::int32_t>(std::strtol(fields[4].c_str(), nullptr, 10));
    r.number5 = static_cast<std::int32_t>(std::strtol(fields[5].c_str(), nullptr, 10));
    r.text6 = fields[6], r.text7 = fields[7], r.text8 = fields[8];
    return r;
  }

  const LiveOptions& options_;
  HostPort where_;
  const CaptureKeys& keys_;
  ConformReport& report_;
  std::mt19937 random_;
  int served_ = 0;
};

// ---- --listen: answer a client as serve does ----

int ListenOn(const HostPort& where) {
  AddressList addresses;
  Resolve(where, true, addresses, "--listen");
  for (addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
    Descriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), 16) == 0) return fd.release();
  }
  throw ToolError("--listen " + where.host + ":" + where.port + ": " + SystemMessage(errno));
}

// The ModeWord the client's connect request asks for, from its header, read without
// taking it off the socket. 0 when the client sends no header in time.
int PeekMode(int fd, int timeoutSeconds) {
  std::uint8_t header[zunq::kHeaderSize];
  for (int waits = 0; waits < 1000; ++waits) {
    if (!WaitFor(fd, POLLIN, timeoutSeconds)) return 0;
    const ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK);
    if (n <= 0) return 0;
    if (static_cast<std::size_t>(n) == sizeof header) return zunq::ReadHeader(header).modeWord();
    ::usleep(1000);
  }
  return 0;
}

// Answers the client's request with a reply and each text with the reply prefix and the
// text, until the client closes.
void ServeOne(int fd, const LiveOptions& options, const CaptureKeys& keys, ConformReport& report) {
  const int mode = PeekMode(fd, options.timeoutSeconds);
  if (mode == 0) {
    ::close(fd);
    return;
  }
  LiveLink link(fd, false, mode, keys, report, options.timeoutSeconds);
  std::vector<std::uint8_t> packet(zunq::kMaxPacket);
  std::vector<char> text(zunq::kTextCapacity);
  zunq::Connection::Received got;
  while (link.Receive(got, text)) {
    zunq::EncodeResult sent{zunq::Status::Ok, 0};
    if (got.result.status != zunq::Status::Ok) break;
    if (got.result.type == zunq::kMsgConnect) {
      zunq::ConnectReply reply;
      reply.number1 = 1, reply.letter2 = 'Y', reply.text3 = "OK", reply.text4 = "ACCEPTED";
      reply.text5 = "conform", reply.text6 = "zunq";
      sent = link.connection().SendReply(link.codec(), reply, packet);
    } else if (zunq::IsPlainType(got.result.type)) {
      const std::string answer = options.replyPrefix + std::string(text.data(), got.result.textSize);
      if (answer.size() > zunq::MaxTextSize(mode)) break;
      sent = link.connection().Send(link.codec(), answer, packet);
    } else {
      continue;
    }
    if (sent.status != zunq::Status::Ok) break;
    link.Write(std::span(packet).first(sent.size), false);
  }
  link.End();
}

void Listen(const LiveOptions& options, const CaptureKeys& keys, ConformReport& report) {
  Descriptor listener(ListenOn(SplitHostPort(options.listen, "--listen")));
  // The address actually bound (port 0 picks one), for the peer to be pointed at.
  std::fprintf(stderr, "zunq: listening on %s\n", FormatEndpoint(LocalEnd(listener.get())).c_str());
  std::fflush(stderr);
  for (int n = 0; n < options.connections; ++n) {
    if (!WaitFor(listener.get(), POLLIN, options.timeoutSeconds))
      throw ToolError("--listen: no client connected within " + std::to_string(options.timeoutSeconds) + " seconds");
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw ToolError("--listen: " + SystemMessage(errno));
    const timeval limit{options.timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ServeOne(fd, options, keys, report);
  }
}

}  // namespace
#endif

void AddLiveOptions(CLI::App& command, LiveOptions& options) {
  command.add_option("--connect", options.connect, "Run the matrix of cases against a server that echoes texts")
      ->type_name("HOST:PORT");
  command.add_option("--listen", options.listen, "Take a client's connections and answer them as zunq serve does")
      ->type_name("HOST:PORT");
  command.add_option("--mode", options.modes, "--connect: the ModeWords the server serves (default: all eight)")
      ->type_name("M");
  command.add_option("--reply-prefix", options.replyPrefix, "What the server puts in front of every echoed text")
      ->type_name("TEXT");
  command.add_option("--connections", options.connections, "--listen: how many connections to take")
      ->type_name("N")
      ->check(CLI::Range(1, 100000));
  command.add_option("--timeout", options.timeoutSeconds, "Seconds to wait for the peer at each step")
      ->type_name("S")
      ->check(CLI::Range(1, 3600));
}

#ifdef _WIN32
void RunLive(const LiveOptions&, const CaptureKeys&, ConformReport&) {
  throw ToolError("conform --connect and --listen: the Windows zunq checks captures only; run the live checks "
                  "with zunq conform on Linux");
}
#else
void RunLive(const LiveOptions& options, const CaptureKeys& keys, ConformReport& report) {
  if (!options.connect.empty()) return Matrix(options, keys, report).Run();
  Listen(options, keys, report);
}
#endif

}  // namespace zunq_tool
