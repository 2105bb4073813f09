// A client and a server over a connected pair of sockets, one thread each: the
// default-key connect exchange through zunq::Connection, then text messages both ways,
// each socket read straight into its zunq::FrameReader. The pair is a socketpair() on
// POSIX systems and a loopback TCP connection on Windows. Build: c++ -std=c++20
// example.cpp $(pkg-config --cflags --libs zunq-codec) -pthread (MinGW: add -lws2_32)
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include <zunq/codec.hpp>

namespace {

// The few socket calls that differ between the two systems.
#ifdef _WIN32
using Socket = SOCKET;
long SendSome(Socket s, const std::uint8_t* data, std::size_t size) {
  return send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
}
long ReceiveSome(Socket s, std::uint8_t* room, std::size_t size) {
  return recv(s, reinterpret_cast<char*>(room), static_cast<int>(size), 0);
}
bool Interrupted() { return false; }
void CloseSocket(Socket s) { closesocket(s); }
// A connected pair over 127.0.0.1, through a listener on a port of the system's choice.
bool MakePair(Socket pair[2]) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool ok = listener != INVALID_SOCKET &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  pair[0] = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  ok = ok && pair[0] != INVALID_SOCKET && connect(pair[0], reinterpret_cast<sockaddr*>(&address), length) == 0;
  pair[1] = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  if (listener != INVALID_SOCKET) closesocket(listener);
  return ok && pair[1] != INVALID_SOCKET;
}
#else
using Socket = int;
long SendSome(Socket s, const std::uint8_t* data, std::size_t size) { return send(s, data, size, MSG_NOSIGNAL); }
long ReceiveSome(Socket s, std::uint8_t* room, std::size_t size) { return recv(s, room, size, 0); }
bool Interrupted() { return errno == EINTR; }
void CloseSocket(Socket s) { close(s); }
bool MakePair(Socket pair[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0; }
#endif

constexpr int kModeWord = zunq::ModeWord(1, true);  // 1257: rolling key, compressed

// One end of the link: its socket and everything the library needs for it.
struct End {
  End(Socket socket, zunq::Connection connection) : fd(socket), link(connection) {}
  Socket fd;
  zunq::Connection link;
  zunq::Codec codec;          // one per thread
  zunq::FrameReader reader;   // one per stream
  std::array<std::uint8_t, zunq::kMaxPacket> packet{};
  std::array<char, zunq::kTextCapacity> text{};
};

void Check(bool ok, const std::string& what, zunq::Status status = zunq::Status::Ok) {
  if (!ok) throw std::runtime_error(what + " (" + std::string(zunq::ToString(status)) + ")");
}

void SendPacket(End& end, zunq::EncodeResult encoded) {
  Check(encoded.status == zunq::Status::Ok, "encode", encoded.status);
  for (std::size_t sent = 0; sent < encoded.size;) {
    const long n = SendSome(end.fd, end.packet.data() + sent, encoded.size - sent);
    if (n < 0 && Interrupted()) continue;
    Check(n > 0, "send");
    sent += static_cast<std::size_t>(n);
  }
}

// The next message; reads the socket into the reader until one is whole.
zunq::Connection::Received Receive(End& end) {
  for (;;) {
    zunq::Connection::Received got = end.link.Receive(end.codec, end.reader, end.text);
    const zunq::Status status = got.result.status;
    if (status != zunq::Status::NeedHeader && status != zunq::Status::Incomplete) {
      Check(status == zunq::Status::Ok, "receive", status);
      return got;
    }
    const std::span<std::uint8_t> room = end.reader.WritableArea();
    const long n = ReceiveSome(end.fd, room.data(), room.size());
    if (n < 0 && Interrupted()) continue;
    Check(n > 0, "recv: the link was closed");
    end.reader.Commit(static_cast<std::size_t>(n));
  }
}

std::string TextOf(const End& end, const zunq::Connection::Received& got) {
  return std::string(end.text.data(), got.result.textSize);
}

void Serve(Socket fd) {
  End end(fd, zunq::Connection::Server(kModeWord));
  const zunq::Connection::Received request = Receive(end);
  Check(request.result.type == zunq::kMsgConnect, "the first message is not a connect request");
  std::printf("server: connect request from %s\n", request.request().moduleName.c_str());
  zunq::ConnectReply reply;
  reply.letter2 = 'A';
  reply.text3 = "OK";
  SendPacket(end, end.link.SendReply(end.codec, reply, end.packet));
  for (std::string text; text != "bye";) {
    text = TextOf(end, Receive(end));
    std::printf("server: got %zu bytes\n", text.size());
    SendPacket(end, end.link.Send(end.codec, "echo " + text, end.packet));
  }
}

void RunClient(Socket fd) {
  End end(fd, zunq::Connection::Client(kModeWord));
  zunq::ConnectRequest request;
  request.text1 = "example";
  request.moduleName = "EXAMPLE.DLL";
  SendPacket(end, end.link.SendRequest(end.codec, request, end.packet));
  const zunq::Connection::Received reply = Receive(end);
  Check(end.link.state() == zunq::Connection::State::Open, "no connect reply");
  std::printf("client: connected, reply %c %s\n", reply.reply().letter2, reply.reply().text3.c_str());
  const std::string messages[] = {"hello", std::string(6000, 'z'), "bye"};
  for (const std::string& message : messages) {
    SendPacket(end, end.link.Send(end.codec, message, end.packet));
    const std::string answer = TextOf(end, Receive(end));
    Check(answer == "echo " + message, "a wrong answer");
    std::printf("client: answer of %zu bytes\n", answer.size());
  }
}

}  // namespace

int main() {
  Socket fds[2];
  if (!MakePair(fds)) return 1;
  std::exception_ptr serverFault;
  std::thread server([&] {
    try {
      Serve(fds[1]);
    } catch (...) {
      serverFault = std::current_exception();
    }
  });
  int status = 0;
  try {
    RunClient(fds[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    status = 1;
  }
  CloseSocket(fds[0]);  // a server still waiting sees the link closed
  server.join();
  CloseSocket(fds[1]);
  try {
    if (serverFault) std::rethrow_exception(serverFault);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    status = 1;
  }
  return status;
}
