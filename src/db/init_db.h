#pragma once
// Start-up of the database: opens the file, brings the whole schema up to date, seeds the
// defaults, makes sure the analytic indexes exist and repairs known defects of stored rows.
#include <memory>
#include <string>

#include "core/error.h"
#include "db/database.h"

namespace vm::db {

// Every step of the start-up on its own pool. Fails only when the file cannot be opened, the
// record tables cannot be migrated or the execution-trace table cannot be created; the error's
// message is the line to log ("Failed to migrate database") and its cause the reason. `debug`
// logs every statement at the DEBUG level.
Result<std::unique_ptr<Database>> OpenAndMigrate(const std::string& path, bool debug);

// OpenAndMigrate for the process: ends the process (exit code 1) on failure, else sets the handle
// that DB() answers. Called once, before any service starts.
void InitDB(const std::string& path, bool debug);

// The process-wide handle set by InitDB; never closed or replaced. Calling it earlier is a
// programming fault (std::logic_error).
Database& DB();

}  // namespace vm::db
