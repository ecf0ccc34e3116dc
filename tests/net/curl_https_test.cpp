// HTTPS through CurlWebRequests: a pinned address trusts exactly the one
// certificate it is given. The test makes its own self-signed certificates
// and runs a TLS server on 127.0.0.1 on its own thread.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "qv/net/curl_web_requests.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1, as PEM texts.
struct SelfSigned {
  std::string certificate, key;
};

// Each call makes a new key, so two results share name and serial number but differ in key and
// signature. That lets the test show that a matching name is not enough for trust. OpenSSL objects
// are freed by hand at the end.
SelfSigned MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 version 3, the one that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts a minute in the past, so a small clock difference cannot make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The name pointer belongs to the certificate, so the entry went straight into the subject and
  // needs no free. Using it as issuer too makes the certificate self-issued.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match a numeric address against the IP entry of the alternative names. The CA
  // constraint lets the certificate act as its own root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert, key, EVP_sha256());

  auto toPem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  SelfSigned s;
  s.certificate = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  s.key = toPem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return s;
}

std::string WriteTemp(const std::string& text, const char* name) {
  const std::string path = ::testing::TempDir() + name;
  // The unnamed stream closes at the end of the statement, so the file is complete when the path
  // is returned.
  std::ofstream(path) << text;
  return path;
}

// Answers every request with 200 "ok" over TLS.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which Url reads back. The first accept must be queued
  // before the thread starts, or run() would find no work and return at once.
  explicit TlsServer(const SelfSigned& identity)
      : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(identity.certificate));
    tls_.use_private_key(asio::buffer(identity.key), ssl::context::pem);
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // An accept is always pending, so run() would not return by itself; it has to be stopped
    // before the join.
    io_.stop();
    thread_.join();
  }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  struct Session {
    Session(tcp::socket s, ssl::context& c) : stream(std::move(s), c) {}
    ssl::stream<tcp::socket> stream;
    asio::streambuf request;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  };
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec)
        return;
      // Every handler captures the session, which keeps the stream, buffer and reply alive until
      // the last one has finished.
      auto s = std::make_shared<Session>(std::move(socket), tls_);
      s->stream.async_handshake(ssl::stream_base::server, [s](boost::system::error_code ec) {
        if (ec)
          return;
        asio::async_read_until(s->stream, s->request, "\r\n\r\n",
                               [s](boost::system::error_code ec, size_t) {
                                 if (ec)
                                   return;
                                 asio::async_write(s->stream, asio::buffer(s->reply),
                                                   [s](boost::system::error_code, size_t) {});
                               });
      });
      // Accepting goes on whatever happens to this connection, so a client that breaks off the
      // handshake does not end the server.
      Accept();
    });
  }
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(CurlHttps, APinnedAddressTrustsExactlyItsCertificate) {
  const SelfSigned served = MakeCertificate();
  const SelfSigned stranger = MakeCertificate();
  const std::string servedCa = WriteTemp(served.certificate, "served_ca.pem");
  const std::string strangerCa = WriteTemp(stranger.certificate, "stranger_ca.pem");
  TlsServer server(served);

  struct Case {
    const char* what;
    std::string caFile;  // empty: no pin, the system's store
    bool ok;
  };
  for (const Case& c : {Case{"pinned to the served certificate", servedCa, true},
                        Case{"pinned to another certificate", strangerCa, false},
                        Case{"system store, self-signed server", "", false}}) {
    CurlWebOptions o;
    if (!c.caFile.empty())
      o.pinned.push_back({server.Url(), c.caFile});
    CurlWebRequests web(o);
    std::optional<WebResponse> got;
    web.Get(server.Url() + "words", {}, [&](const WebResponse& r) { got = r; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Get only starts the request; polling drives it to the callback. The deadline turns a hang
    // into a failed assertion.
    while (!got && std::chrono::steady_clock::now() < deadline) {
      web.Poll();
      std::this_thread::yield();
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(!got->Failed(), c.ok) << c.what << ": " << got->error;
    if (c.ok) {
      EXPECT_EQ(got->text, "ok");
    } else {
      // A refused certificate ends the connection before any HTTP status exists, so it must show
      // up as a network error.
      EXPECT_TRUE(got->isNetworkError) << c.what;
    }
  }
  std::remove(servedCa.c_str());
  std::remove(strangerCa.c_str());
}

}  // namespace
}  // namespace qv
