// A client and a server over a socket pair, one thread each: the default-key connect
// exchange through zunq::Connection, then text messages both ways, each socket read
// straight into its zunq::FrameReader. Build: c++ -std=c++20 example.cpp
// $(pkg-config --cflags --libs zunq-codec) -pthread
#include <sys/socket.h>
#include <unistd.h>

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

constexpr int kModeWord = zunq::ModeWord(1, true);  // 1257: rolling key, compressed

// One end of the link: its socket and everything the library needs for it.
struct End {
  End(int socket, zunq::Connection connection) : fd(socket), link(connection) {}
  int fd;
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
    const ssize_t n = send(end.fd, end.packet.data() + sent, encoded.size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
    const ssize_t n = recv(end.fd, room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "recv: the link was closed");
    end.reader.Commit(static_cast<std::size_t>(n));
  }
}

std::string TextOf(const End& end, const zunq::Connection::Received& got) {
  return std::string(end.text.data(), got.result.textSize);
}

void Serve(int fd) {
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

void RunClient(int fd) {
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
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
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
  close(fds[0]);  // a server still waiting sees the link closed
  server.join();
  close(fds[1]);
  try {
    if (serverFault) std::rethrow_exception(serverFault);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    status = 1;
  }
  return status;
}
