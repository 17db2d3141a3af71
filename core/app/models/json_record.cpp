/*
 * Seals or opens an optional secret in place; null stays null, and on failure the member keeps its
 * earlier value.
 */
#include "json_record.h"

namespace core::models::json_record {

Status SealMember(std::optional<std::string>& v) {
  if (!v) return {};
  auto sealed = Seal(*v);
  if (!sealed) return sealed.status();
  v = *sealed;
  return {};
}

Status UnsealMember(std::optional<std::string>& v) {
  if (!v) return {};
  auto plain = Unseal(*v);
  if (!plain) return plain.status();
  v = *plain;
  return {};
}

}  // namespace core::models::json_record
