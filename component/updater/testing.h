// A loopback HTTP/1.1 file server for the updater tests, plain or over TLS
// with a certificate for 127.0.0.1 from a test CA: each request gets the
// body stored under its path (404 otherwise) and the connection is closed.
// Also the archives the dashboard tests serve. Test-only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarvok::component::updater::testing {

// One entry of a test archive.
struct Entry {
  std::string name;
  // Used for files and symlinks only; MakeArchive ignores it for a directory.
  std::string content;  // for links: the target
  enum { kFile, kDir, kSymlink } kind = kFile;
};

// A zip, or a gzip-compressed tar, of entries, in memory.
inline std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // The finished archive, compressed and with its headers, has to fit into this 1 MiB buffer,
  // which does not grow.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    if (e.kind == Entry::kDir) {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_perm(ae, 0755);
    } else if (e.kind == Entry::kSymlink) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.content.c_str());
      archive_entry_set_perm(ae, 0777);
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, 0644);
      // The size must be known before the header is written, since a tar header carries it ahead
      // of the data.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the compressor, so the final value of used
  // can only be read afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A P-256 CA and a leaf it signed for IP 127.0.0.1, as PEM texts.
struct TestCA {
  // The CA certificate is for the client to trust; the other two are the server's. The CA's own
  // key is not kept, so no further certificate can be signed with it.
  std::string ca_pem, cert_pem, key_pem;
};

namespace detail {
// The writer is passed in so that certificates and keys share this code. The text is copied out
// before the BIO is freed, because data points into the BIO's own memory.
inline std::string Pem(int (*write)(BIO*, void*), void* what) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, what);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}
// Without an issuer the certificate is signed with its own key and names itself as issuer, which
// is how the CA is made. The caller owns the result.
inline X509* Certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                         const char* ext_name, const char* ext_value, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until a day from now, so
  // these certificates are made afresh and not stored.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, ext_name, ext_value);
  X509_add_ext(c, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it invalid.
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}
}  // namespace detail

inline TestCA MakeTestCA() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = detail::Certificate(ca_key, "updater test CA", nullptr, nullptr, "basicConstraints",
                                 "critical,CA:TRUE", 1);
  // Clients connect by address, so the address must be in the alternative names as an IP entry;
  // the common name alone would not satisfy the host check.
  X509* leaf =
      detail::Certificate(leaf_key, "127.0.0.1", ca, ca_key, "subjectAltName", "IP:127.0.0.1", 2);
  TestCA out;
  out.ca_pem =
      detail::Pem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, ca);
  out.cert_pem = detail::Pem(
      [](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, leaf);
  out.key_pem = detail::Pem(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      leaf_key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// Serves one connection at a time on a single thread. Tests may call Put and Requests while it
// runs, as the files and counters they share with that thread are guarded by one lock.
class FileServer {
 public:
  // With tls, HTTPS with its leaf certificate.
  explicit FileServer(const TestCA* tls = nullptr) {
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      // The context takes its own references, so the local certificate and key can be freed, and
      // the TestCA need not outlive the constructor.
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname then reads back for
    // Base.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    // Started last, because Loop uses the socket and the TLS context without a lock.
    thread_ = std::thread([this] { Loop(); });
  }
  ~FileServer() {
    stop_ = true;
    // The thread must be gone before its socket is closed and its context freed. When idle it
    // notices the flag within about 50 milliseconds.
    thread_.join();
    ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string Base() const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  // The path is the request target with its leading slash: a download of Base() + "a.zip" is
  // looked up as "/a.zip". A second Put replaces the body.
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // Counts requests answered with 404 too; a path that was never asked for gives 0.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // With only one thread, a client that falls silent would block the server for good; after 5
      // seconds the read or write fails instead.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client that rejects the certificate ends up here, so it adds nothing to the request
        // counts. The error queue is per thread and is emptied so that the next connection does
        // not see old errors.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      auto recv_some = [&](char* buf, size_t n) -> ssize_t {
        if (ssl == nullptr) return ::recv(c, buf, n, 0);
        return SSL_read(ssl, buf, static_cast<int>(n));
      };
      auto send_some = [&](const char* buf, size_t n) -> ssize_t {
        if (ssl == nullptr) return ::send(c, buf, n, MSG_NOSIGNAL);
        return SSL_write(ssl, buf, static_cast<int>(n));
      };
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv_some(buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      // For "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position 4 give
      // "/a.zip". A query string would stay part of the path.
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string reply;
      {
        // The reply is copied under the lock and sent after it is released, so a slow client does
        // not hold up Put or Requests.
        std::lock_guard lock(mu_);
        ++hits_[path];
        auto it = files_.find(path);
        if (it == files_.end()) {
          reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
        } else {
          reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                  "\r\nConnection: close\r\n\r\n" + it->second;
        }
      }
      size_t off = 0;
      // A send may take only part of the reply, so it goes on from the offset until all is sent or
      // the client is gone.
      while (off < reply.size()) {
        ssize_t n = send_some(reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
};

}  // namespace tarvok::component::updater::testing
