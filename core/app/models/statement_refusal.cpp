#include "core/app/models/statement_refusal.h"

#include "shared/mqtt_client/task_local.h"

namespace core::models {
namespace {

// The task's, not the thread's: a suspended request's mark goes with it.
const mqtt_client::TaskLocal<StatementRefusals> innermost;

}  // namespace

StatementRefusals::StatementRefusals() : outer_(innermost.Get()) { innermost.Set(this); }

StatementRefusals::~StatementRefusals() { innermost.Set(outer_); }

void StatementRefusals::Note() {
  if (auto* scope = innermost.Get()) scope->noted_ = true;
}

bool StatementRefusals::Noted() {
  const auto* scope = innermost.Get();
  return scope && scope->noted_;
}

}  // namespace core::models
