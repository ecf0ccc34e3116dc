/*
 * Creates a private key and a certificate signed with that same key, unless both files are already
 * there. The certificate is built in memory, signed once all its fields and extensions are set,
 * turned into PEM text and only then written, so a failure while building it touches no file.
 * Steps wrapped in Check throw on failure, and the smart pointers free the OpenSSL objects on the
 * way out.
 */
#include "qv/server/words/tls_cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "qv/server/common/crypto.h"

namespace qv::server {

namespace {

// The free function is a template argument, so the deleter has no state and the pointer needs no
// room for it.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("certificate: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // OpenSSL hands out a pointer into the BIO's own buffer, so the text must be copied before the
  // BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The mode given to open is cut by the umask and ignored for an existing file, hence the fchmod
  // that follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Check(fd >= 0, "cannot create a file");
  ::fchmod(fd, mode);
  // A short write counts as a failure; fsync and close still run before Check throws.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  Check(ok, "cannot write a file");
}

bool IsIpAddress(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
         (host.find('.') != std::string::npos || host.find(':') != std::string::npos);
}

}  // namespace

bool EnsureSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::vector<std::string>& hosts) {
  namespace fs = std::filesystem;
  // If just one of the two is missing, both are made anew, because a certificate is of use only
  // with its own key.
  if (fs::exists(certFile) && fs::exists(keyFile))
    return false;

  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");

  X509Ptr cert(X509_new());
  Check(cert != nullptr, "out of memory");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial, so regenerated certificates never look like old ones.
  std::string serialHex = RandomHex(16);
  // BN_hex2bn allocates the number when the pointer is null, so it has to be freed below.
  BIGNUM* serialBn = nullptr;
  Check(BN_hex2bn(&serialBn, serialHex.c_str()) > 0, "serial");
  BN_set_negative(serialBn, 0);
  BN_to_ASN1_INTEGER(serialBn, X509_get_serialNumber(cert.get()));
  BN_free(serialBn);
  // Starting an hour in the past lets clients with a slightly slow clock accept the new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorvela-server"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvela development"), -1, -1,
                             0);
  // The issuer name is a copy, so it is set after the subject has all its entries. Equal names
  // mark the certificate as self-signed.
  X509_set_issuer_name(cert.get(), name);

  // With hosts "localhost", "" and "game" this becomes "DNS:localhost,DNS:game".
  std::string san = "DNS:localhost";
  for (const std::string& h : hosts) {
    if (h == "localhost" || h.empty())
      continue;
    san += (IsIpAddress(h) ? ",IP:" : ",DNS:") + h;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  Check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "key encoding");
  BioPtr certBio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate encoding");

  for (const std::string& f : {certFile, keyFile}) {
    fs::path dir = fs::path(f).parent_path();
    if (!dir.empty())
      fs::create_directories(dir);
  }
  // If writing the key throws, the certificate file has not been touched. Only the key is limited
  // to its owner, as the PEM text is not encrypted.
  WriteFile(keyFile, BioText(keyBio.get()), 0600);
  WriteFile(certFile, BioText(certBio.get()), 0644);
  return true;
}

}  // namespace qv::server
