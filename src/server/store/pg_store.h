// The store on a PostgreSQL database, through libpq. Several servers may share one database:
// every read comes from the database, and each write transaction first takes a transaction-scoped
// advisory lock, so that exactly one writer at a time appends, whichever server it runs in.
// Every statement is sent with its values as parameters (PQexecParams), in binary form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/store/store.h"

namespace velmo::server {

// Whether a --db value names a PostgreSQL database (postgres:// or postgresql://).
bool IsPostgresURL(std::string_view db);

// The URL with any password taken out, for messages and logs.
std::string RedactURL(std::string_view url);

// Connects to the database at url (a libpq connection URL without a password: libpq's
// PGPASSWORD, ~/.pgpass and service files supply it), creates the tables on first use, and checks
// the schema version. Fails for a URL that holds a password, a database that does not answer, or a
// schema of another version.
Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url);

// Copies the SQLite log at sqlitePath into the empty PostgreSQL database at url in one
// transaction, then reads the copy back and checks that its entries replay to the source's newest
// checkpoint. Gives a one-line summary of what was copied.
Result<std::string> CopySQLiteToPostgres(const std::string& sqlitePath, const std::string& url);

}  // namespace velmo::server
