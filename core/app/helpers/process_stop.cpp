#include "core/app/helpers/process_stop.h"

namespace core::helpers {
namespace {

// Never destroyed: a thread that ends late may still ask while the process exits.
std::stop_source& source() {
  static auto* made = new std::stop_source;
  return *made;
}

}  // namespace

void BeginProcessStop() { source().request_stop(); }

bool ProcessStopping() { return source().stop_requested(); }

std::stop_token ProcessStopToken() { return source().get_token(); }

}  // namespace core::helpers
