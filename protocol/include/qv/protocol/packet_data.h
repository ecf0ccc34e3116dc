#pragma once
// The relay's packet payload: a small map from field index (1 to 7 in this
// game) to a 32-bit int, a 64-bit long or a text. Shared by the clients and
// the server; knows nothing about either.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace qv::proto {

using FieldValue = std::variant<int32_t, int64_t, std::string>;

class PacketData {
 public:
  PacketData& SetInt(int index, int32_t value) {
    fields_[index] = value;
    return *this;
  }
  PacketData& SetLong(int index, int64_t value) {
    fields_[index] = value;
    return *this;
  }
  PacketData& SetString(int index, std::string value) {
    fields_[index] = std::move(value);
    return *this;
  }

  // Asking an index for a kind of value it does not hold yields no value.
  std::optional<int32_t> GetInt(int index) const {
    auto it = fields_.find(index);
    if (it == fields_.end())
      return std::nullopt;
    if (auto* v = std::get_if<int32_t>(&it->second))
      return *v;
    return std::nullopt;
  }
  std::optional<int64_t> GetLong(int index) const {
    auto it = fields_.find(index);
    if (it == fields_.end())
      return std::nullopt;
    if (auto* v = std::get_if<int64_t>(&it->second))
      return *v;
    return std::nullopt;
  }
  std::optional<std::string> GetString(int index) const {
    auto it = fields_.find(index);
    if (it == fields_.end())
      return std::nullopt;
    if (auto* v = std::get_if<std::string>(&it->second))
      return *v;
    return std::nullopt;
  }

  bool Has(int index) const { return fields_.count(index) != 0; }
  const std::map<int, FieldValue>& Fields() const { return fields_; }
  bool operator==(const PacketData&) const = default;

 private:
  std::map<int, FieldValue> fields_;
};

enum class DeliveryIntent { RELIABLE, UNRELIABLE };

}  // namespace qv::proto
