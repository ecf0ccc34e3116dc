#pragma once
// Query values the game puts into addresses (a letter, a name, an e-mail).

#include <cstdio>
#include <string>

namespace qv {

// Percent-encodes every byte outside the unreserved characters of RFC 3986,
// so UTF-8 letters and reserved characters travel as data, never as syntax.
inline std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace qv
