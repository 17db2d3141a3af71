#pragma once
// Brings the database schema up to date with the tables of schema_tables.h:
// creates missing tables, adds missing columns and missing foreign keys.
// Existing columns are never changed or dropped, even when their type
// differs. Runs in the start-up thread before other users of the database.

#include "shared/result/result.h"

namespace core::models {

class Db;

// Every table in order, then its foreign keys. A failing step is logged at
// ERROR and the next one still runs; the result is an error when any failed.
Status UpdateSchema(Db& db);

}  // namespace core::models
