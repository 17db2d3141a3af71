#pragma once
// Points the data model's seven device lookups (models/device_lookups.h) at
// this store. Called once by the start-up, before the database is opened
// and before other threads run.

namespace core::data_store {

void SetupModelInterface();

}  // namespace core::data_store
