#pragma once
// The floor under our client's cost per publication, for publish_bench: a
// plain client on one thread that writes its due QoS 1 PUBLISH packets in
// one write per slice (at most kBatch each), at most `window` outstanding,
// and reads the PUBACKs in bulk. No handlers, no reconnection, no outbox.
// Bench code only.

#include <cstddef>
#include <string>

#include "shared/result/result.h"

namespace core::bench {

struct PlainOutcome {
  long sent = 0;
  long acknowledged = 0;
  double seconds = 0;
};

// Publishes `rate` messages a second of `payload` over `topics` topics for
// `seconds`, then waits up to 2 s for the last acknowledgements.
Result<PlainOutcome> PublishPlainly(const std::string& broker, int rate, int seconds, int topics,
                                    const std::string& payload, std::size_t window);

}  // namespace core::bench
