/*
 * Issues throwaway certificates from a private test authority and runs a small HTTPS server that
 * answers each request with one fixed body. TestCa signs itself when constructed, and issue then
 * signs leaves with its key and writes PEM files, whose paths are what TlsServer loads. The server
 * counts handshakes, resumed sessions and requests, and keeps the last server name a client asked
 * for, guarded by mu_. Calls go in the order authority, leaf, server.
 */
#include "movra_test/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace movra_test {

namespace {

// Shared by all authorities in the process, so certificates get distinct serials even under
// different ones; atomic because tests may issue from several threads.
std::atomic<long> next_serial{1};

[[noreturn]] void openssl_failed(const char* what) {
  throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) openssl_failed("key");
  return key;
}

// The issuer is needed for extensions derived from it, such as the authority key identifier. Null
// stands for a self-signed certificate.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) openssl_failed("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored its own copy, so this one is released here.
  X509_EXTENSION_free(ext);
}

// Named as issued by `issuer`, or by itself when `issuer` is null; signed by the caller.
X509* make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long not_before,
                long not_after) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), next_serial++);
  // Both bounds are offsets in seconds from now, so negative values lie in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so the entry added below changes its subject directly. It must be
  // filled before it is copied as the issuer name of a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when there is one, otherwise the key, unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) openssl_failed("file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) openssl_failed("PEM");
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir, std::string name) : dir_(std::move(dir)) {
  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, name, nullptr, -3600, 7L * 24 * 3600);
  add_extension(cert, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves refer to this identifier through "keyid:always", so the authority must have it before
  // issue runs.
  add_extension(cert, nullptr, NID_subject_key_identifier, "hash");
  // Signed after the last extension, because the signature covers them all.
  if (X509_sign(cert, key, EVP_sha256()) == 0) openssl_failed("sign");
  key_ = key;
  cert_ = cert;
  ca_file_ = (dir_ / (name + "-ca.pem")).string();
  write_pem(ca_file_, cert, nullptr);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCa::Leaf TestCa::issue(const std::string& file_name, const std::vector<std::string>& names,
                           bool expired) {
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = make_key();
  const long day = 24 * 3600;
  // The common name is the first name without its type: "DNS:localhost" gives "localhost". With no
  // colon, npos + 1 wraps to 0 and the whole name is used. An expired leaf was valid from two days
  // ago until one day ago.
  X509* cert =
      make_cert(key, names.empty() ? "leaf" : names.front().substr(names.front().find(':') + 1),
                ca_cert, expired ? -2 * day : -3600, expired ? -day : day);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  if (!san.empty()) add_extension(cert, ca_cert, NID_subject_alt_name, san);
  add_extension(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) openssl_failed("sign");
  Leaf leaf{(dir_ / (file_name + ".pem")).string(), (dir_ / (file_name + "-key.pem")).string()};
  write_pem(leaf.cert_file, cert, nullptr);
  write_pem(leaf.key_file, nullptr, key);
  // The caller gets only paths, so both objects can go once the files are written.
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

// ---- server -------------------------------------------------------------------------------------

TlsServer::TlsServer(const TestCa::Leaf& leaf, std::string body, bool close_each)
    : body_(std::move(body)), close_each_(close_each) {
  // OpenSSL writes with write(2): a peer gone must be an error here, not the end of the tests.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, leaf.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, leaf.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    openssl_failed("server context");
  }
  // Runs during SSL_accept on the serving thread, hence the lock shared with last_server_name. A
  // client that sends no name leaves an empty string.
  SSL_CTX_set_tlsext_servername_callback(
      ctx, +[](SSL* ssl, int*, void* self) -> int {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto* server = static_cast<TlsServer*>(self);
        std::lock_guard lock(server->mu_);
        server->last_server_name_ = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
      });
  // The context keeps this raw pointer, so the server must stay at its address while connections
  // are served.
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });

  // Started last, when the context and the callback are in place. serve leaves the descriptor
  // open, so the result is true.
  threads_.start([this](int fd, std::size_t) {
    serve(fd);
    return true;
  });
}

TlsServer::~TlsServer() = default;

std::string TlsServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::string TlsServer::last_server_name() const {
  std::lock_guard lock(mu_);
  return last_server_name_;
}

// Answers requests until the client leaves, a write fails or close_each_ ends it after one. A
// failed handshake counts nowhere.
void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    // Resumed sessions are counted in handshakes_ as well, so full handshakes are the difference.
    if (SSL_session_reused(ssl)) ++resumed_;
    std::string pending;
    char block[4096];
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      // Reads only when no whole head is buffered, so pipelined requests are answered one by one
      // without waiting for more bytes.
      if (end == std::string::npos) {
        const int n = SSL_read(ssl, block, sizeof block);
        if (n <= 0) break;
        pending.append(block, static_cast<std::size_t>(n));
        continue;
      }
      pending.erase(0, end + 4);  // requests here carry no body
      ++requests_;
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           (close_each_ ? "\r\nConnection: close" : "") + "\r\n\r\n" + body_;
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      if (close_each_) {
        SSL_shutdown(ssl);
        break;
      }
    }
  }
  SSL_free(ssl);
}

}  // namespace movra_test
