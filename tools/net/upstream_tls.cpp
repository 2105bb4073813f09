/*
 * Turns the --upstream-tls options into one OpenSSL client context and readies single streams for
 * their handshakes. The constructor loads the files and throws ToolError on a bad one, so a wrong
 * path or key shows at start. The context makes OpenSSL verify the certificate chain, but the
 * expected name is set per stream: Prepare must succeed on a stream before its handshake. After a
 * failed handshake, HandshakeFailure reads the cause from that same stream. Without ZUNQ_HAVE_TLS
 * only the command-line options are built.
 */
#include "net/upstream_tls.h"

#ifdef ZUNQ_HAVE_TLS
#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/file_checks.h"

namespace zunq_tool {
#ifdef ZUNQ_HAVE_TLS
namespace {

// A PEM private key is a few KiB at most; a longer file is no key.
constexpr std::size_t kMostKeyBytes = 64 * 1024;

// The key file's bytes, opened as key files are: through links that may be followed
// only, never another user's or one open to others (unless force), a regular file.
std::vector<std::uint8_t> ReadSecretFile(const std::string& path, bool force) {
  const std::string name = Quoted("--upstream-key file", path);
  std::string target;
  try {
    // The links are resolved first because the open below has O_NOFOLLOW: a link put in place of
    // the target after this step makes the open fail.
    target = FollowLinks(path);
  } catch (const ToolError& e) {
    throw ToolError("cannot read " + name + ": " + e.what());
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it.
  Descriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw ToolError("cannot read " + name + ": " + SystemMessage(errno));
  struct stat held {};
  // Type, owner and mode are taken from the open descriptor, not the path, so the file judged is
  // the file read.
  if (::fstat(fd.get(), &held) != 0) ThrowSystemError();
  if (!S_ISREG(held.st_mode)) throw ToolError(name + " is not a regular file");
  if (!force) RefuseExposedSecret(held, "--upstream-key file", path, "uses");
  std::vector<std::uint8_t> bytes = ReadUpTo(fd.get(), kMostKeyBytes, name);
  if (bytes.size() > kMostKeyBytes) {
    // A refused file may still hold key material, so its bytes are wiped before the vector frees
    // them.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw ToolError(name + " is longer than a private key");
  }
  return bytes;
}

// Leaves out the prefix that what() would put before the error text.
std::string Reason(const std::system_error& e) { return e.code().message(); }

bool IsAddress(const std::string& name) {
  std::error_code error;
  (void)asio::ip::make_address(name, error);
  return !error;
}

}  // namespace
#endif

void AddUpstreamTlsOptions(CLI::App& command, UpstreamTlsOptions& options) {
  CLI::Option* tls = command.add_flag("--upstream-tls", options.enabled,
                                      "Connect to the upstream under TLS (1.2 or 1.3), its certificate verified");
  command.add_option("--upstream-ca", options.ca, "CA certificates (PEM) to verify the upstream by (default: the system's)")
      ->type_name("FILE")
      ->needs(tls);
  command
      .add_option("--upstream-server-name", options.serverName,
                  "The name the upstream's certificate must carry, sent as SNI (default: the upstream's host)")
      ->type_name("NAME")
      ->needs(tls);
  CLI::Option* cert =
      command.add_option("--upstream-cert", options.cert, "Client certificate (PEM) for mutual TLS with the upstream")
          ->type_name("FILE")
          ->needs(tls);
  CLI::Option* key =
      command
          .add_option("--upstream-key", options.key,
                      "The client certificate's private key (PEM; yours alone, mode 0600, as key files are)")
          ->type_name("FILE")
          ->needs(tls);
  // Each of the pair needs the other, so the constructor tests options.cert alone.
  cert->needs(key);
  key->needs(cert);
}

#ifdef ZUNQ_HAVE_TLS
UpstreamTls::UpstreamTls(const UpstreamTlsOptions& options, const std::string& upstreamHost, bool force)
    : serverName_(options.serverName.empty() ? upstreamHost : options.serverName),
      nameIsAddress_(IsAddress(serverName_)) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  context_.set_verify_mode(asio::ssl::verify_peer);
  try {
    // A given CA file replaces the system's store rather than adding to it.
    if (options.ca.empty())
      context_.set_default_verify_paths();
    else
      context_.load_verify_file(options.ca);
  } catch (const std::system_error& e) {
    throw ToolError("--upstream-ca: cannot load '" + (options.ca.empty() ? "the system's store" : options.ca) +
                    "': " + Reason(e));
  }
  if (options.cert.empty()) return;
  try {
    context_.use_certificate_chain_file(options.cert);
  } catch (const std::system_error& e) {
    throw ToolError("--upstream-cert: cannot load '" + options.cert + "': " + Reason(e));
  }
  // Read here rather than by asio's file loader, so that the ownership checks apply and the buffer
  // can be wiped.
  std::vector<std::uint8_t> pem = ReadSecretFile(options.key, force);
  std::error_code error;
  // The overload with an error code does not throw, so the wipe on the next line runs for a bad
  // key too.
  context_.use_private_key(asio::buffer(pem), asio::ssl::context::pem, error);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (error) throw ToolError("--upstream-key: cannot load '" + options.key + "': " + error.message());
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw ToolError("--upstream-key: '" + options.key + "' is not the key of --upstream-cert '" + options.cert + "'");
}

bool UpstreamTls::Prepare(TlsStream& stream) const {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // "*.example.com" may still match a.example.com, but "w*.example.com" matches nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is compared with the certificate's IP entries, and no SNI is set for it.
  if (nameIsAddress_) return X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, serverName_.c_str()) == 1 && SSL_set1_host(ssl, serverName_.c_str()) == 1;
}

// The verify result is looked at first because the handshake error itself says only that
// verification failed; an expired certificate thus reads "certificate has expired".
std::string UpstreamTls::HandshakeFailure(const std::error_code& error, TlsStream& stream) {
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified != X509_V_OK)
    return std::string("upstream: certificate verify failed: ") + X509_verify_cert_error_string(verified);
  return "upstream: TLS handshake failed: " + error.message();
}

// OpenSSL's own errors and asio's stream errors, such as a connection cut without a TLS close,
// have separate categories; socket errors are in neither.
bool UpstreamTls::IsTlsError(const std::error_code& error) {
  return error.category() == asio::error::get_ssl_category() || error.category() == asio::ssl::error::get_stream_category();
}

#endif

}  // namespace zunq_tool
