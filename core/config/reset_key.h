#pragma once
// The RSA public key that signed reset keys are checked against: the PEM text
// of app.reset_public_key in the configuration.

#include <memory>

#include <openssl/types.h>

namespace core::config {

// The key of the first PEM block of Env.App.ResetPublicKey, read as an X.509
// SubjectPublicKeyInfo; nullptr when there is no PEM block, it does not parse,
// or the key is not RSA (so every reset key is refused). The caller owns the
// result; any thread once Import has run.
std::shared_ptr<EVP_PKEY> ResetPublicKey();

}  // namespace core::config
