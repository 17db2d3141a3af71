/*
 * Keeps the broker's key file in two ways: adding and deleting edit the text that is there, while
 * the repair builds a new text from the gateway rows. Both write the whole text under one lock and
 * tell the broker only after releasing it, so a slow reload holds up no other change. Adding hands
 * the new key back without saving it in a row, whereas the repair saves the keys it makes.
 */
#include "core/lib/cloud/gateway_psk.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "core/app/helpers/json_helpers/json_file.h"
#include "core/app/helpers/random.h"
#include "core/app/models/site.h"
#include "core/lib/log/log.h"
#include "core/lib/mosquitto/reload.h"

namespace core::cloud {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr unsigned kFileMode = 0644;  // the broker's container reads it

// Held for the whole of each change of the file.
std::mutex fileMx;

std::string line(const std::string& identifier, const std::string& key) {
  return fmt::format("{}:{}\n", identifier, key);
}

// With "a:b" allowed, its line "a:b:<key>" would begin with "a:", and deleting gateway "a" would
// remove it too.
bool fitsALine(const std::string& identifier) {
  return !identifier.empty() && identifier.find_first_of(":\r\n") == std::string::npos;
}

Result<std::string> readKeyFile() {
  std::ifstream in(kGatewayPSKFile, std::ios::binary);
  if (!in) return Error{fmt::format("could not read {}", kGatewayPSKFile)};
  std::ostringstream text;
  // An empty file inserts nothing and sets only the fail bit of `text`, so it reads as an empty
  // string, not as an error.
  text << in.rdbuf();
  if (in.bad()) return Error{fmt::format("could not read {}", kGatewayPSKFile)};
  return text.str();
}

void reloadBroker() {
  if (auto reloaded = mosquitto::Reload(); !reloaded) log::Warning("Failed to reload mosquitto: {}", reloaded.message());
}

// Reads the file, changes its text and writes it back whole under the lock;
// the broker rereads it after a successful write.
Status changeKeyFile(const std::function<std::string(std::string)>& change) {
  {
    // Covers the reading too: two adds starting from the same old text would lose one line.
    // `change` runs under the lock and must not change the file itself.
    std::lock_guard lock(fileMx);
    auto text = readKeyFile();
    if (!text) return text.status();
    if (auto written = json_helpers::WriteWholeFile(kGatewayPSKFile, change(std::move(*text)), kFileMode); !written)
      return written;
  }
  reloadBroker();
  return Status();
}

Status replaceKeyFile(const std::string& text) {
  {
    std::lock_guard lock(fileMx);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(kGatewayPSKFile).parent_path(), error);
    if (error) return Error{fmt::format("could not create the folder of {}: {}", kGatewayPSKFile, error.message())};
    if (auto written = json_helpers::WriteWholeFile(kGatewayPSKFile, text, kFileMode); !written) return written;
  }
  reloadBroker();
  return Status();
}

// Every line but those of `identifier`; the text ends with a line feed
// when it did.
std::string withoutGateway(std::string_view text, const std::string& identifier) {
  const std::string owner = identifier + ":";
  std::string kept;
  while (!text.empty()) {
    auto end = text.find('\n');
    // Takes the line with its line feed, if it has one. Removing "ab" from "ab:1\nabc:2" drops
    // "ab:1\n" and keeps "abc:2".
    std::string_view l = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (!l.starts_with(owner)) kept += l;
    text.remove_prefix(l.size());
  }
  return kept;
}

// The gateway's line, its key made and saved first when it has none.
Result<std::string> gatewayLine(models::Gateway& gateway) {
  if (!fitsALine(gateway.identifier)) return Error{"the identifier cannot name a key line"};
  if (gateway.psk.empty()) {
    auto key = helpers::RandomHex(kKeyBytes);
    if (!key) return Error{key.message()};
    gateway.psk = *key;
    // Saved before the line is used; otherwise the file would hold a key the row lacks, and the
    // next repair would make another.
    if (auto saved = models::SaveGateway(gateway); !saved) return Error{saved.message()};
  }
  return line(gateway.identifier, gateway.psk);
}

}  // namespace

Result<std::string> AddGatewayPSK(const std::string& identifier) {
  if (!fitsALine(identifier)) return Error{fmt::format("identifier '{}' cannot name a key line", identifier)};
  auto key = helpers::RandomHex(kKeyBytes);
  if (!key) return Error{key.message()};
  auto added = changeKeyFile([&](std::string text) {
    // Without this, "ab:1" and a new "cd:2" would run together as "ab:1cd:2".
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + line(identifier, *key);
  });
  if (!added) return Error{added.message()};
  return *key;
}

Status DeleteGatewayPSK(const std::string& identifier) {
  if (!fitsALine(identifier)) return Error{fmt::format("identifier '{}' cannot name a key line", identifier)};
  return changeKeyFile([&](std::string text) { return withoutGateway(text, identifier); });
}

Status RepairPSKFile() {
  auto gateways = models::AllGateways();
  if (!gateways) return gateways.status();
  std::string text;
  for (auto& gateway : *gateways) {
    auto l = gatewayLine(gateway);
    if (!l) {
      log::Error("Could not repair gateway PSK: {} {}", gateway.identifier, l.message());
      continue;
    }
    text += *l;
  }
  return replaceKeyFile(text);
}

}  // namespace core::cloud
