/*
 * Encrypts short secrets for storage in the database with AES-256-GCM under one key for the whole
 * process. SetupSecretKey gets the key from the configuration or the key file, which it creates
 * when it cannot be opened, and stores it through UseSecretKey. Seal and Unseal read that key on
 * each call and return an error until it is set. It is kept without a lock, so it must be set
 * before other threads seal or unseal.
 */
#include "secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/app/helpers/random.h"
#include "core/app/models/hex.h"

namespace core::models {
namespace {

// 12 bytes is the nonce length GCM uses by default in OpenSSL; any other value would need an extra
// call to set it, in Seal and in Unseal.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

std::string& processKey() {
  static std::string key;
  return key;
}

std::string& keyOrigin() {
  static std::string origin;
  return origin;
}

// The origin names the source in the error; the key itself is never part of the message.
Result<std::string> keyFromHex(std::string_view hex, std::string_view origin) {
  auto key = HexDecode(hex);
  if (!key || key->size() != kKeyBytes)
    return Error{std::string(origin) + ": the secret key must be 64 hex digits"};
  return key;
}

Result<std::string> createKeyFile(const std::filesystem::path& file) {
  auto hex = helpers::RandomHex(kKeyBytes);
  if (!hex) return Error{hex.message()};
  std::error_code ec;
  // The error code is not checked here, because a missing directory makes the open below fail.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // O_EXCL refuses a file that already exists, so a key in use is never overwritten. Mode 0600
  // applies from the moment of creation.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Error{"cannot create " + file.string()};
  std::string line = *hex + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) return Error{"cannot write " + file.string()};
  return keyFromHex(*hex, file.string());
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// A configured key wins and the file is not touched. An existing file that cannot be read also
// leads to createKeyFile, which then fails because of O_EXCL.
Result<std::string> LoadSecretKey(std::string_view configuredHex, const std::filesystem::path& file) {
  if (!configuredHex.empty()) return keyFromHex(configuredHex, "secret_key");
  std::ifstream in(file);
  if (!in) return createKeyFile(file);
  std::string hex;
  in >> hex;
  return keyFromHex(hex, file.string());
}

void UseSecretKey(std::string key, std::string origin) {
  processKey() = std::move(key);
  keyOrigin() = std::move(origin);
}

// On an error the key set before stays in use.
Status SetupSecretKey(std::string_view configuredHex, const std::filesystem::path& file) {
  auto key = LoadSecretKey(configuredHex, file);
  if (!key) return key.status();
  // A key that does not open the stored secrets most often means a database
  // restored without its key file.
  UseSecretKey(std::move(*key), configuredHex.empty()
                                    ? file.string() + "; restore the key file saved with this database"
                                    : std::string("app.secret_key; set the key this database was sealed under"));
  return {};
}

Result<std::string> Seal(std::string_view plain) {
  if (plain.empty()) return std::string();
  const std::string& key = processKey();
  if (key.size() != kKeyBytes) return Error{"no secret key"};
  unsigned char nonce[kNonceBytes];
  // Each call needs a fresh nonce, since repeating one under the same key breaks GCM. Equal texts
  // therefore seal to different values, and stored ones cannot be compared.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error{"no random nonce"};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagBytes];
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
    return Error{"encryption failed"};
  // The layout is nonce, cipher text, tag. A 5-byte secret gives 12 + 5 + 16 = 33 bytes, so 66 hex
  // digits after the prefix.
  std::string sealed(reinterpret_cast<char*>(nonce), kNonceBytes);
  sealed += cipher;
  sealed.append(reinterpret_cast<char*>(tag), kTagBytes);
  return std::string(kSealedPrefix) + HexEncode(sealed);
}

Result<std::string> Unseal(std::string_view stored) {
  // A value without the prefix comes back unchanged, even when no key is set.
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  const std::string& key = processKey();
  if (key.size() != kKeyBytes) return Error{"no secret key"};
  auto raw = HexDecode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return Error{"malformed sealed value"};
  auto bytes = reinterpret_cast<unsigned char*>(raw->data());
  // The length check above must come first, as this unsigned subtraction would wrap around.
  size_t cipherLen = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(cipherLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which verifies it. Until that succeeds the
  // decrypted bytes are unproven, so they are returned only afterwards.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceBytes, static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes + kNonceBytes + cipherLen) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1)
    return Error{"sealed value does not open under the secret key" +
                 (keyOrigin().empty() ? std::string() : " of " + keyOrigin())};
  return plain;
}

}  // namespace core::models
