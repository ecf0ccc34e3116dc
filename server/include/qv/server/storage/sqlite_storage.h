#pragma once
// Storage in one SQLite file: WAL journal, synchronous=FULL (a returned call
// is on disk), foreign keys on, a busy timeout so a second reader waits
// instead of failing. Statements are prepared once and cached.

#include <memory>
#include <string>

#include "qv/server/storage/storage.h"

namespace qv::server {

std::unique_ptr<Storage> OpenSqliteStorage(const std::string& path);

}  // namespace qv::server
