/*
 * Turns the text a device sends into a checked request and builds the JSON texts that go back.
 * ParseMessage checks the outer form of a message and splits it into id, op and args; CheckArgs
 * holds such args against an OpSpec, and CoreOpSpecs lists the specs of the core ops. Both checks
 * report a refusal as a return value, with nullopt for success. AnswerText, ErrorText and
 * NotifyText write the outgoing texts and replace invalid UTF-8 instead of throwing. No state is
 * kept between calls.
 */
#include "qv/server/backend/messages.h"

namespace qv::server {

using nlohmann::json;

// Fills out step by step, so after an error it may hold just the id, or the id and the op. An
// error found before the id is read carries a null id; a later one carries the id the device sent,
// so that the refusal can be matched to its request.
std::optional<MessageError> ParseMessage(std::string_view text, std::size_t maxBytes,
                                         ParsedMessage& out) {
  if (text.size() > maxBytes)
    return MessageError{nullptr, errc::kBadRequest, "message too large"};
  // Depth is bounded by the size limit; the parser is iterative enough for 64 KiB.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return MessageError{nullptr, errc::kBadRequest, "not JSON"};
  if (!doc.is_object())
    return MessageError{nullptr, errc::kBadRequest, "not a JSON object"};

  auto id = doc.find(proto::backend::msg::kId);
  // 7 passes, while 7.0 is parsed as a float and "7" as a string, and both are refused.
  if (id == doc.end() || !(id->is_number_integer() || id->is_number_unsigned())) {
    return MessageError{nullptr, errc::kBadRequest, "id must be a whole number"};
  }
  out.id = *id;
  auto op = doc.find(proto::backend::msg::kOp);
  if (op == doc.end() || !op->is_string()) {
    return MessageError{out.id, errc::kBadRequest, "op must be a text"};
  }
  out.op = op->get<std::string>();
  if (out.op.size() > 64)
    return MessageError{out.id, errc::kUnknownOp, "unknown op"};
  auto args = doc.find(proto::backend::msg::kArgs);
  // Absent and null args both become an empty object, so that CheckArgs can look names up without
  // a case for null.
  if (args == doc.end() || args->is_null()) {
    out.args = json::object();
  } else if (!args->is_object()) {
    return MessageError{out.id, errc::kBadArgs, "args must be an object"};
  } else {
    out.args = std::move(*args);
  }
  return std::nullopt;
}

namespace {

const char* TypeName(ArgType t) {
  switch (t) {
    case ArgType::kString:
      return "a text";
    case ArgType::kInteger:
      return "a whole number";
    case ArgType::kBool:
      return "true or false";
    case ArgType::kObject:
      return "an object";
    case ArgType::kArray:
      return "a list";
    case ArgType::kStringList:
      return "a list of texts";
  }
  return "?";
}

// No text a device sends has a reason to carry control characters (C0,
// DEL, C1): a NUL cuts names short in storage and logs, the others hide or
// rearrange what another player sees.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and so below 0x20, and every
    // accented letter would count as a control character. With the cast, C2 85 (U+0085) is still
    // caught below and C2 A9 (U+00A9) passes.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F)
      return true;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Descends through objects and lists, and checks the keys as well as the values. Numbers, booleans
// and null hold no text and pass.
bool NoControlAnywhere(const json& v) {
  if (v.is_string())
    return !HasControl(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (HasControl(it.key()) || !NoControlAnywhere(it.value()))
        return false;
  } else if (v.is_array()) {
    for (const json& e : v)
      if (!NoControlAnywhere(e))
        return false;
  }
  return true;
}

// maxLength counts bytes for a text but elements for a list, and the other types ignore it. What
// an object or a plain list contains is not checked for type here.
bool Fits(const ArgSpec& shape, const json& v) {
  switch (shape.type) {
    case ArgType::kString:
      return v.is_string() && v.get_ref<const std::string&>().size() <= shape.maxLength;
    case ArgType::kInteger:
      return v.is_number_integer() || v.is_number_unsigned();
    case ArgType::kBool:
      return v.is_boolean();
    case ArgType::kObject:
      return v.is_object();
    case ArgType::kArray:
      return v.is_array() && v.size() <= shape.maxLength;
    case ArgType::kStringList:
      if (!v.is_array() || v.size() > shape.maxLength)
        return false;
      for (const json& e : v) {
        // maxLength limits how many texts there are; the 256 bytes limit each one of them.
        if (!e.is_string() || e.get_ref<const std::string&>().size() > 256)
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> CheckArgs(const OpSpec& shape, const json& args) {
  // The spec leads, not the message: an arg the spec does not name is passed over without an
  // error, and the first failure in spec order is the one reported.
  for (const ArgSpec& a : shape.args) {
    auto it = args.find(a.name);
    // For an optional arg null counts as absent, but it stays in args, so whoever reads them later
    // can still meet it. A null for a required arg goes on to Fits, which refuses it with the
    // expected type.
    if (it == args.end() || (it->is_null() && !a.required)) {
      if (a.required)
        return "missing " + a.name;
      continue;
    }
    if (!Fits(a, *it)) {
      std::string what = a.name + " must be " + TypeName(a.type);
      if (a.type == ArgType::kString)
        what += " of at most " + std::to_string(a.maxLength) + " bytes";
      return what;
    }
    if (!NoControlAnywhere(*it))
      return a.name + " must not hold control characters";
  }
  return std::nullopt;
}

// Written out directly rather than built as a document first, which would
// copy the whole response: the same text, the keys in the same (sorted)
// order.
std::string AnswerText(const json& id, const json& response) {
  std::string text = "{\"";
  text += proto::backend::msg::kError;
  text += "\":false,\"";
  text += proto::backend::msg::kErrors;
  text += "\":{},\"";
  text += proto::backend::msg::kId;
  text += "\":";
  text += id.dump(-1, ' ', false, json::error_handler_t::replace);
  text += ",\"";
  text += proto::backend::msg::kResponse;
  text += "\":";
  // Anything but an object, null included, goes out as {}, so the field has the same type in each
  // answer.
  if (response.is_object())
    text += response.dump(-1, ' ', false, json::error_handler_t::replace);
  else
    text += "{}";
  text += '}';
  return text;
}

std::string ErrorText(const json& id, const std::string& code, const std::string& message) {
  // Has the same four keys as AnswerText, so both kinds of answer are read alike. A null id is
  // written as null.
  json j = {{proto::backend::msg::kId, id},
            {proto::backend::msg::kError, true},
            {proto::backend::msg::kErrors,
             {{proto::backend::msg::kCode, code}, {proto::backend::key::kMessage, message}}},
            {proto::backend::msg::kResponse, json::object()}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string NotifyText(const std::string& notify, const json& data) {
  json j = {{proto::backend::msg::kNotify, notify}, {proto::backend::msg::kData, data}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// In each arg the bool is whether it is required and the number is maxLength. Texts are measured
// in bytes: a display name of 33 two-byte letters is 66 bytes and exceeds 64. The bool and object
// args give no number, as Fits does not use it for them.
std::vector<OpSpec> CoreOpSpecs() {
  return {
      {proto::backend::op::kAuthenticateDevice,
       {{proto::backend::key::kDisplayName, ArgType::kString, true, 64},
        {proto::backend::key::kDeviceId, ArgType::kString, true, 128},
        {proto::backend::key::kDeviceSecret, ArgType::kString, true, 256}},
       false},
      {proto::backend::op::kResumeSession,
       {{proto::backend::key::kSessionToken, ArgType::kString, true, 128}},
       false},
      {proto::backend::op::kConnectFacebook,
       {{proto::backend::key::kAccessToken, ArgType::kString, true, 2048},
        {proto::backend::key::kDoNotLinkToCurrentPlayer, ArgType::kBool, false},
        {proto::backend::key::kSwitchIfPossible, ArgType::kBool, false}},
       false},
      {proto::backend::op::kGetAccountDetails, {}, true},
      {proto::backend::op::kLogEvent,
       {{proto::backend::key::kEventKey, ArgType::kString, true, 64},
        {proto::backend::key::kAttributes, ArgType::kObject, false}},
       true},
      {proto::backend::op::kEndSession, {}, true},
  };
}

}  // namespace qv::server
