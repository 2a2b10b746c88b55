// The store on an embedded SQLite database: WAL journal, synchronous=FULL, prepared statements
// only. One writer connection and a pool of read-only connections, so readers never wait for the
// writer. The database file is locked for the life of the store, so that two servers can never
// append to one log.
#pragma once

#include <memory>
#include <string>

#include "server/store/store.h"

namespace velmo::server {

// Opens (and creates, with owner-only permissions) the database at path and its tables.
// Fails when another process holds the database, or when its schema is of another version.
// The store's checkpoint record is the file CheckpointRecordPath(path) beside it (owner-only):
// two copies written in turn in place, each with its length and hash, so that a write torn by a
// crash leaves the previous record whole; made whole through a temporary file renamed into place.
Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path);

// The checkpoint record's file for the database at path: path + ".checkpoint".
std::string CheckpointRecordPath(const std::string& path);

// The newest whole note in the checkpoint record of the database at path; nothing when there is
// no record file. Fails when the file cannot be read or neither copy in it is whole. The note's
// signature is the caller's to check.
Result<std::optional<std::string>> ReadCheckpointRecord(const std::string& path);

}  // namespace velmo::server
