#pragma once
// In-memory stand-ins for the device's key-value store and its protected
// store. Tests read them back directly (Ints(), Strings(), Entries()) to check
// what the game stored; Save() only counts, since there is no medium.

#include <map>
#include <optional>
#include <string>

#include "qv/platform/key_value_store.h"

namespace qv::test {

class MemoryKeyValueStore : public KeyValueStore {
 public:
  int GetInt(const std::string& key, int fallback = 0) const override {
    auto it = ints_.find(key);
    return it == ints_.end() ? fallback : it->second;
  }
  std::string GetString(const std::string& key, const std::string& fallback = "") const override {
    auto it = strings_.find(key);
    return it == strings_.end() ? fallback : it->second;
  }
  bool HasKey(const std::string& key) const override {
    return ints_.count(key) != 0 || strings_.count(key) != 0;
  }
  // A key holds one kind of value at a time, as on the device.
  void SetInt(const std::string& key, int value) override {
    strings_.erase(key);
    ints_[key] = value;
  }
  void SetString(const std::string& key, const std::string& value) override {
    ints_.erase(key);
    strings_[key] = value;
  }
  void DeleteKey(const std::string& key) override {
    ints_.erase(key);
    strings_.erase(key);
  }
  void DeleteAll() override {
    ints_.clear();
    strings_.clear();
  }
  void Save() override { ++saves_; }

  const std::map<std::string, int>& Ints() const { return ints_; }
  const std::map<std::string, std::string>& Strings() const { return strings_; }
  int SaveCount() const { return saves_; }

 private:
  std::map<std::string, int> ints_;
  std::map<std::string, std::string> strings_;
  int saves_ = 0;
};

class MemoryProtectedStore : public ProtectedStore {
 public:
  std::optional<std::string> Get(const std::string& key) const override {
    auto it = entries_.find(key);
    if (it == entries_.end())
      return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, const std::string& value) override { entries_[key] = value; }
  void Delete(const std::string& key) override { entries_.erase(key); }
  void DeleteAll() override { entries_.clear(); }

  const std::map<std::string, std::string>& Entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace qv::test
