#pragma once
// The word service's certificate: when none is configured, a self-signed one
// (EC P-256) is made on first start and kept in the data directory, so a
// client can be told to trust exactly that file.

#include <string>
#include <vector>

namespace qv::server {

// Makes certFile and keyFile (key mode 0600) unless both exist. The
// certificate names "localhost" and every IP address in hosts. Throws
// std::runtime_error on failure. Returns true when it generated them.
bool EnsureSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                 const std::vector<std::string>& hosts);

}  // namespace qv::server
