// --upstream-tls: the gateway's connections to its upstream under TLS 1.2 or 1.3
// (OpenSSL, through asio::ssl). The upstream's certificate is verified against
// --upstream-ca or the system's store, its name against --upstream-server-name (by
// default the upstream's host), and that name goes as SNI unless it is an address.
// --upstream-cert and --upstream-key give a client certificate for mutual TLS; the key
// file is a secret, held to the rule of key files.
#pragma once

#include <string>
#include <system_error>

#ifdef ZUNQ_HAVE_TLS
#include <asio/ssl.hpp>
#endif

#include "net/common.h"

namespace CLI {
class App;
}

namespace zunq_tool {

struct UpstreamTlsOptions {
  bool enabled = false;
  std::string ca;          // PEM file of the CAs to trust; empty: the system's store
  std::string serverName;  // empty: the upstream's host
  std::string cert;        // PEM client certificate (chain)
  std::string key;         // PEM private key of the client certificate
};
void AddUpstreamTlsOptions(CLI::App& command, UpstreamTlsOptions& options);

// Built without OpenSSL (Windows), --upstream-tls is refused at start.
#ifdef ZUNQ_HAVE_TLS

using TlsStream = asio::ssl::stream<Tcp::socket&>;

// What every upstream connection under TLS shares: one context, set up at start.
class UpstreamTls {
 public:
  // upstreamHost: the name checked when --upstream-server-name is not given. force: the
  // key file may be another user's or open to others (--force). Throws ToolError with
  // the file and the reason.
  UpstreamTls(const UpstreamTlsOptions& options, const std::string& upstreamHost, bool force);

  asio::ssl::context& context() noexcept { return context_; }
  const std::string& serverName() const noexcept { return serverName_; }
  // Names the server for a new stream (SNI) and sets what its certificate must match.
  // False when OpenSSL refuses the name.
  bool Prepare(TlsStream& stream) const;

  // The close reason for a handshake that failed on stream: "upstream: certificate
  // verify failed: <why>" when the upstream's certificate was refused, else
  // "upstream: TLS handshake failed: <why>".
  static std::string HandshakeFailure(const std::error_code& error, TlsStream& stream);
  // Whether an error is TLS's own (an alert, a bad record) rather than the socket's.
  static bool IsTlsError(const std::error_code& error);

 private:
  asio::ssl::context context_{asio::ssl::context::tls_client};
  std::string serverName_;
  bool nameIsAddress_ = false;
};

#endif  // ZUNQ_HAVE_TLS

}  // namespace zunq_tool
