// --agent HOST:PORT: the server's state for a balancer's agent check. Each connection
// gets one line and is closed:
//   "up NN%\n"  serving; NN is the share of connection slots free (at least 1 while
//               any is), which the balancer takes as the server's weight
//   "drain\n"   stopping: the links open run on, new ones belong elsewhere
//   "down\n"    cannot serve new links (a gateway whose upstream refuses them)
// Whatever the checker sends is read and ignored.
#pragma once

#include <functional>
#include <string>

#include "net/common.h"

namespace zunq_tool {

class Agent {
 public:
  // The line to answer with, asked on the context's thread at each connection.
  using State = std::function<std::string()>;

  // Listens on where, on context. Throws ToolError.
  Agent(asio::io_context& context, const HostPort& where, State state);
  // "127.0.0.1:7101": where it answers.
  std::string address() const;
  void Start();
  void Close();

  // The line for a server with `open` of `limit` slots taken.
  static std::string UpLine(int open, int limit);

 private:
  void Accept();
  void Answer(Tcp::socket socket);

  Tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  State state_;
};

}  // namespace zunq_tool
