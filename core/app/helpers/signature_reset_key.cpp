/*
 * Runs the two-argument ParseSignature under the key that config::ResetPublicKey supplies.
 */
#include "core/app/helpers/signature.h"
#include "core/config/reset_key.h"

namespace core::helpers {

ParsedSignature ParseSignature(std::string_view signedText) {
  return ParseSignature(signedText, config::ResetPublicKey().get());
}

}  // namespace core::helpers
