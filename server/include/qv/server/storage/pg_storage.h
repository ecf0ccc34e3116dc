#pragma once
// Storage in a PostgreSQL database, for deployments beyond one machine. The
// connection string comes from the server's settings and is passed to libpq
// as it is; it is never logged with its password.

#include <memory>
#include <string>

#include "qv/server/storage/storage.h"

namespace qv::server {

std::unique_ptr<Storage> OpenPgStorage(const std::string& connection);

}  // namespace qv::server
