/*
 * Loads a scene for its looks alone. The file is parsed as JSON, controllers and the calls into
 * them are stripped from the element tree, and the result goes back to text for SceneBuilder to
 * load. A file that cannot be opened or is no scene is reported before a builder is made.
 */
#include "qv/engine/sdl/preview.h"

#include <fstream>
#include <sstream>

#include "qv/engine/scene_builder.h"

namespace qv::sdl {

namespace {

// Without controllers, an action list keeps only the calls the engine answers itself.
void StripCalls(nlohmann::json& e, const char* part, const char* list) {
  auto p = e.find(part);
  if (p == e.end() || !p->is_object() || !p->contains(list))
    return;
  // A dot in the call name marks a controller call, so "a.b" is dropped while "b" stays, as does
  // an object with no call.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& a : (*p)[list])
    if (a.is_object() && a.value("call", std::string{}).find('.') == std::string::npos)
      kept.push_back(a);
  (*p)[list] = kept;
}

void Strip(nlohmann::json& e) {
  if (!e.is_object())
    return;
  e.erase("controllers");
  StripCalls(e, "button", "onClick");
  StripCalls(e, "input", "onSelect");
  if (auto c = e.find("children"); c != e.end() && c->is_array())
    for (auto& child : *c)
      Strip(child);
}

}  // namespace

SceneLoadResult LoadSceneLookOnly(World& world, const std::string& sceneFile,
                                  const std::string& sceneName) {
  std::ifstream in(sceneFile, std::ios::binary);
  if (!in)
    return SceneLoadResult{false, sceneFile + ": cannot open the scene file"};
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("elements"))
    return SceneLoadResult{false, sceneFile + ": not a scene"};
  for (auto& e : doc["elements"])
    Strip(e);
  SceneBuilder builder(world, sceneFile);
  return builder.LoadFromText(sceneName, doc.dump());
}

}  // namespace qv::sdl
