/*
 * Builds a game world on doubles, for tests that load scenes and press buttons. AccountWorld wraps
 * the two stores of a Device in forwarding objects, creates the other doubles, hands them all to
 * the World and keeps plain pointers to those a test arranges or inspects. A test arranges answers
 * first, then loads a scene, then advances the world. The forwarders hold references only, so what
 * one world writes is still in the Device when the next one is built, and the Device must outlive
 * them both.
 */
#pragma once
// A client world for the login tests, with every outside service a double.
// The stores live outside the world, so a second world over the same stores
// is the same device started again.

#include <memory>
#include <string>

#include "fake_social_sdk.h"
#include "qv/engine/world.h"
#include "qv/game/register.h"
#include "support/fake_backend.h"
#include "support/fake_device.h"
#include "support/fake_web.h"
#include "support/memory_stores.h"

namespace qv::test {

// Forwards to a store the test keeps across worlds.
class SharedPrefs : public KeyValueStore {
 public:
  explicit SharedPrefs(MemoryKeyValueStore& s) : s_(s) {}
  int GetInt(const std::string& k, int f) const override { return s_.GetInt(k, f); }
  std::string GetString(const std::string& k, const std::string& f) const override {
    return s_.GetString(k, f);
  }
  bool HasKey(const std::string& k) const override { return s_.HasKey(k); }
  void SetInt(const std::string& k, int v) override { s_.SetInt(k, v); }
  void SetString(const std::string& k, const std::string& v) override { s_.SetString(k, v); }
  void DeleteKey(const std::string& k) override { s_.DeleteKey(k); }
  void DeleteAll() override { s_.DeleteAll(); }
  void Save() override { s_.Save(); }

 private:
  MemoryKeyValueStore& s_;
};

class SharedSecrets : public ProtectedStore {
 public:
  explicit SharedSecrets(MemoryProtectedStore& s) : s_(s) {}
  std::optional<std::string> Get(const std::string& k) const override { return s_.Get(k); }
  void Set(const std::string& k, const std::string& v) override { s_.Set(k, v); }
  void Delete(const std::string& k) override { s_.Delete(k); }
  void DeleteAll() override { s_.DeleteAll(); }

 private:
  MemoryProtectedStore& s_;
};

struct Device {
  MemoryKeyValueStore prefs;
  MemoryProtectedStore secrets;
};

// The page is 68 characters long, so its marker ends within the first 80, the stretch that counts
// for the connectivity check in login_test.cpp.
inline SyncWebResult OnlinePage() {
  return {200, "<!doctype html><html itemscope itemtype=\"http://schema.org/WebPage\">"};
}

struct AccountWorld {
  explicit AccountWorld(Device& device, std::vector<int> randoms = {},
                        SyncWebResult connectivityPage = OnlinePage()) {
    WorldServices s;
    s.prefs = std::make_unique<SharedPrefs>(device.prefs);
    s.secrets = std::make_unique<SharedSecrets>(device.secrets);
    auto r = std::make_unique<FixedRandom>(std::move(randoms));
    // The pointer is taken before the move because the unique_ptr is empty afterwards; the object
    // keeps its address. The web, backend and social doubles follow the same order.
    random = r.get();
    s.random = std::move(r);
    s.device = std::make_unique<FakeDevice>();
    auto w = std::make_unique<FakeWeb>();
    web = w.get();
    s.web = std::move(w);
    auto b = std::make_unique<FakeBackend>(true);
    backend = b.get();
    s.backend = std::move(b);
    auto sdk = std::make_unique<FakeSocialSdk>();
    social = sdk.get();
    s.socialSdk = std::move(sdk);
    web->SetSyncAnswer("/connectivity", std::move(connectivityPage));
    // The main scene asks for the app version as it starts.
    web->AutoAnswer("/v1/npat/version", FakeWeb::Ok("{}"));
    world = std::make_unique<World>(std::move(s));
    RegisterGameControllers(world->registry());
    world->SetSceneDirectory(QV_SCENE_DIR);
  }

  bool Load(const std::string& scene) { return world->LoadScene(scene).ok; }
  // A missing element counts as inactive, so a false result does not prove that the element
  // exists.
  bool Active(const char* name) {
    Element* e = world->Find(name);
    return e && e->ActiveInHierarchy();
  }
  // A missing element reads as empty text.
  std::string Text(const char* name) {
    Element* e = world->Find(name);
    return e ? e->GetText() : "";
  }
  bool RunUntilScene(const std::string& scene, double seconds = 10) {
    return world->AdvanceUntil([&] { return world->CurrentScene() == scene; }, seconds);
  }

  std::unique_ptr<World> world;
  // These four point at objects the world's services own, so they are valid only while the world
  // lives.
  FixedRandom* random = nullptr;
  FakeWeb* web = nullptr;
  FakeBackend* backend = nullptr;
  FakeSocialSdk* social = nullptr;
};

}  // namespace qv::test
