/*
 * Turns PEM texts into checked files in a temporary folder and records their paths in the options
 * for the MQTT client. All parsing and matching comes before the folder is made, so a bad text
 * leaves nothing on disk. From then on the object owns the folder, and an early return on a failed
 * write removes it through the destructor. Each file is encoded in memory first and then written
 * in one go.
 */
#include "core/lib/mqtt_proxy/tls_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/app/helpers/random.h"

namespace core::mqtt_proxy {
namespace {

namespace fs = std::filesystem;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An encrypted key in the settings must not make OpenSSL ask a terminal.
int noPassword(char*, int, int, void*) { return 0; }

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// call does not report an error left over from this one. The fallback serves when OpenSSL recorded
// nothing.
std::string openSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The BIO reads the string's own bytes without copying them, so the text must outlive it.
BioPtr readBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Keeps the order of the text. A certificate that cannot be parsed ends the loop just as the end
// of the text does, so callers see failure as an empty list.
std::vector<X509Ptr> readCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = readBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) out.emplace_back(c, X509_free);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// Writes what `write` puts into a memory BIO to `path`, mode 0600.
template <typename Write>
Status writeFile(const fs::path& path, Write write) {
  BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || !write(mem.get())) return Error{openSSLError("could not encode PEM")};
  char* data = nullptr;
  // `data` points into the BIO's buffer and is valid while `mem` lives.
  long size = BIO_get_mem_data(mem.get(), &data);
  // O_EXCL refuses a path that already exists, so the mode given here is the one the file gets
  // from its creation on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"could not write " + path.string()};
  // A short write counts as a failure, since half a PEM file is of no use.
  bool ok = ::write(fd, data, static_cast<size_t>(size)) == size;
  // close stands on the left so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  return ok ? Status() : Status(Error{"could not write " + path.string()});
}

Status writeCertificates(const fs::path& path, const std::vector<X509Ptr>& certs) {
  return writeFile(path, [&](BIO* out) {
    for (const auto& c : certs)
      if (!PEM_write_bio_X509(out, c.get())) return false;
    return true;
  });
}

}  // namespace

Result<std::unique_ptr<TLSFiles>> TLSFiles::Make(const std::string& rootCA, const std::string& certificate,
                                                 const std::string& privateKey) {
  std::vector<X509Ptr> chain;
  KeyPtr key(nullptr, EVP_PKEY_free);
  // One text given without the other is an error, not a set-up without a client certificate: a
  // certificate with an empty key text fails at the key.
  if (!certificate.empty() || !privateKey.empty()) {
    chain = readCertificates(certificate);
    if (chain.empty()) return Error{"Could not load key pair: no certificate in the certificate text"};
    auto bio = readBio(privateKey);
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    if (!key) return Error{"Could not load key pair: " + openSSLError("no private key in the key text")};
    // The key is compared with the first certificate only, so the client's own must come before
    // its intermediates.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
      ERR_clear_error();
      return Error{"Could not load key pair: the private key does not match the certificate"};
    }
  }
  std::vector<X509Ptr> authorities;
  if (!rootCA.empty()) {
    authorities = readCertificates(rootCA);
    if (authorities.empty()) return Error{"Could not append root certificate: no certificate in the root CA text"};
  }

  std::string tmpl = (fs::temp_directory_path() / "kyv-forwarder-XXXXXX").string();
  // mkdtemp puts the final name into `tmpl` itself, which the next line hands on as the folder.
  if (!::mkdtemp(tmpl.data())) return Error{"could not make a folder for the TLS files"};
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<TLSFiles> files(new TLSFiles(tmpl));
  auto& o = files->options_;
  if (!authorities.empty()) {
    o.trustStore = (files->dir_ / "ca.pem").string();
    if (auto st = writeCertificates(o.trustStore, authorities); !st) return Error{st.message()};
  }
  if (key) {
    auto password = helpers::RandomHex(32);
    if (!password) return Error{password.message()};
    // Set before the key is written, because the lambda below encrypts with it.
    o.privateKeyPassword = *password;
    o.keyStore = (files->dir_ / "certificate.pem").string();
    o.privateKey = (files->dir_ / "key.pem").string();
    if (auto st = writeCertificates(o.keyStore, chain); !st) return Error{st.message()};
    auto written = writeFile(o.privateKey, [&](BIO* out) {
      return PEM_write_bio_PKCS8PrivateKey(out, key.get(), EVP_aes_256_cbc(), o.privateKeyPassword.data(),
                                           static_cast<int>(o.privateKeyPassword.size()), nullptr, nullptr) == 1;
    });
    if (!written) return Error{written.message()};
  }
  return files;
}

TLSFiles::~TLSFiles() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace core::mqtt_proxy
