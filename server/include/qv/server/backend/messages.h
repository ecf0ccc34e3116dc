#pragma once
// Reading and checking one backend message without any socket: the envelope
// ({"id", "op", "args"}), then each operation's arguments against its table
// of expected fields. Kept apart from the network so it can be fuzzed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/backend_names.h"

namespace qv::server {

// Error codes of the answers' "errors"."code", named once for both ends.
namespace errc = proto::backend::errc;

enum class ArgType { kString, kInteger, kBool, kObject, kArray, kStringList };

struct ArgSpec {
  std::string name;
  ArgType type;
  bool required = true;
  std::size_t maxLength = 256;  // for texts (bytes) and lists (entries)
};

struct OpSpec {
  std::string name;
  std::vector<ArgSpec> args;
  bool needsSession = true;
};

struct ParsedMessage {
  nlohmann::json id;  // null when it could not be read
  std::string op;
  nlohmann::json args = nlohmann::json::object();
};

struct MessageError {
  nlohmann::json id;  // null when it could not be read
  std::string code;
  std::string message;
};

// The envelope: a JSON object with a whole-number "id", a text "op" and an
// optional object "args". Anything else is an error that still carries the
// id when it could be read.
std::optional<MessageError> ParseMessage(std::string_view text, std::size_t maxBytes,
                                         ParsedMessage& out);

// Checks args against shape: required fields present, every known field of
// its type and size. Fields the table does not name are ignored.
std::optional<std::string> CheckArgs(const OpSpec& shape, const nlohmann::json& args);

// Answer and notification texts.
std::string AnswerText(const nlohmann::json& id, const nlohmann::json& response);
std::string ErrorText(const nlohmann::json& id, const std::string& code,
                      const std::string& message);
std::string NotifyText(const std::string& notify, const nlohmann::json& data);

// The operations this server offers before later features add theirs.
std::vector<OpSpec> CoreOpSpecs();

}  // namespace qv::server
