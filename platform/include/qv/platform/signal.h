#pragma once
// Named subscriptions for notifications. A handler is added under a key and
// removed by the same key; adding a key twice keeps both (the game's rule is
// to always remove before adding, and tests check it does).

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

template <typename... Args>
class Signal {
 public:
  using Handler = std::function<void(Args...)>;

  void Add(std::string key, Handler handler) {
    handlers_.push_back({std::move(key), std::move(handler)});
  }
  // Removing a key that is not subscribed does nothing.
  void Remove(const std::string& key) {
    std::erase_if(handlers_, [&](const Entry& e) { return e.key == key; });
  }
  size_t Count(const std::string& key) const {
    size_t n = 0;
    for (auto& e : handlers_)
      n += e.key == key;
    return n;
  }
  size_t Size() const { return handlers_.size(); }
  void Clear() { handlers_.clear(); }

  // Handlers may add or remove subscriptions while being called: we call a
  // snapshot.
  void Emit(Args... args) const {
    auto snapshot = handlers_;
    for (auto& e : snapshot)
      e.handler(args...);
  }

 private:
  struct Entry {
    std::string key;
    Handler handler;
  };
  std::vector<Entry> handlers_;
};

}  // namespace qv
