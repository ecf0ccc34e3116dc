#include <spdlog/spdlog.h>

#include <cctype>
#include <regex>

#include "qv/server/storage/pg_storage.h"
#include "qv/server/storage/sqlite_storage.h"
#include "qv/server/storage/storage.h"

namespace qv::server {
namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsPostgresUrl(const std::string& c) {
  return StartsWith(c, "postgresql://") || StartsWith(c, "postgres://");
}

// libpq's keyword form starts with "keyword=" (spaces allowed around "=").
bool IsPostgresKeywords(const std::string& c) {
  static const std::regex kKeyword(R"(^\s*[A-Za-z_]+\s*=)");
  return std::regex_search(c, kKeyword);
}

// Redacts the value that follows "password=" in libpq's keyword form, where
// a value is either a bare word or single-quoted with backslash escapes.
std::string RedactKeywords(const std::string& c) {
  std::string out;
  size_t i = 0;
  while (i < c.size()) {
    // Copy spaces, then the keyword and "=".
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i])))
      out += c[i++];
    const size_t keyStart = i;
    while (i < c.size() && c[i] != '=' && !std::isspace(static_cast<unsigned char>(c[i])))
      ++i;
    const std::string key = c.substr(keyStart, i - keyStart);
    out += key;
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i])))
      out += c[i++];
    if (i < c.size() && c[i] == '=')
      out += c[i++];
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i])))
      out += c[i++];
    const size_t valueStart = i;
    if (i < c.size() && c[i] == '\'') {
      ++i;
      while (i < c.size() && c[i] != '\'')
        i += (c[i] == '\\' && i + 1 < c.size()) ? 2 : 1;
      if (i < c.size())
        ++i;
    } else {
      while (i < c.size() && !std::isspace(static_cast<unsigned char>(c[i]))) {
        i += (c[i] == '\\' && i + 1 < c.size()) ? 2 : 1;
      }
    }
    out += key == "password" ? std::string("***") : c.substr(valueStart, i - valueStart);
  }
  return out;
}

// postgresql://user:secret@host/db?password=secret: both places are redacted.
std::string RedactUrl(const std::string& c) {
  std::string out = c;
  const size_t schemeEnd = out.find("://") + 3;
  const size_t authorityEnd = out.find_first_of("/?#", schemeEnd);
  const size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
  if (at != std::string::npos && at >= schemeEnd) {
    const size_t colon = out.find(':', schemeEnd);
    if (colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
  }
  const size_t query = out.find('?');
  if (query != std::string::npos) {
    size_t p = query + 1;
    while (p < out.size()) {
      size_t end = out.find('&', p);
      if (end == std::string::npos)
        end = out.size();
      if (out.compare(p, 9, "password=") == 0) {
        out.replace(p + 9, end - p - 9, "***");
        end = p + 9 + 3;
      }
      p = end + 1;
    }
  }
  return out;
}

}  // namespace

bool IsPostgresConnection(const std::string& connection) {
  return IsPostgresUrl(connection) || IsPostgresKeywords(connection);
}

std::string RedactConnection(const std::string& connection) {
  if (IsPostgresUrl(connection))
    return RedactUrl(connection);
  if (IsPostgresKeywords(connection))
    return RedactKeywords(connection);
  return connection;
}

std::unique_ptr<Storage> OpenStorage(const std::string& connection) {
  if (IsPostgresUrl(connection) || IsPostgresKeywords(connection)) {
    spdlog::info("storage: PostgreSQL at {}", RedactConnection(connection));
    return OpenPgStorage(connection);
  }
  if (connection.empty() || connection == "sqlite:") {
    throw StorageError(StorageError::Code::kFailure, "storage: no database given");
  }
  const std::string path = StartsWith(connection, "sqlite:") ? connection.substr(7) : connection;
  spdlog::info("storage: SQLite file {}", path);
  return OpenSqliteStorage(path);
}

}  // namespace qv::server
