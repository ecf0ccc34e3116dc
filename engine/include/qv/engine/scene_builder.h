#pragma once
// Builds scenes from their data files and binds controllers to elements by
// name. Every fault in a scene (bad JSON, an unknown controller, a field that
// names no element, a misspelt field, a button calling nothing) stops the
// load with a message that names the file and the element.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/engine/world.h"

namespace qv {

class SceneBuilder {
 public:
  SceneBuilder(World& world, std::string source) : world_(world), source_(std::move(source)) {}

  // Reads the file named at construction and replaces the current scene.
  SceneLoadResult Load(const std::string& sceneName);
  // Same, from JSON text already in memory.
  SceneLoadResult LoadFromText(const std::string& sceneName, const std::string& text);
  // Creates and binds the controllers of an element tree already in the world
  // (a clone of a template).
  void BindSubtree(Element* root);

  // Parses one element description; public for tools and tests.
  std::unique_ptr<Element> BuildElement(const nlohmann::json& j, const std::string& path);

 private:
  struct Pending {
    Behaviour* behaviour;
    std::unique_ptr<Behaviour> owned;
    const nlohmann::json* desc;
    std::string path;
  };
  class SpecBinder;

  void CollectControllers(Element* e, const std::string& path, std::vector<Pending>& out);
  void BindAll(std::vector<Pending>& pending, Element* scope);
  void CheckActions(Element* e, const std::string& path, const std::vector<Pending>& pending);
  // Binds one list of actions (a button's clicks, a field's picks) of e;
  // who names the element in the messages.
  void BindActions(Element* e, const std::string& who, std::vector<ActionRef>& list,
                   const std::vector<Pending>& pending);
  Element* Resolve(const std::string& ref, Element* self, Element* scope);
  void Error(const std::string& message);

  World& world_;
  std::string source_;
  std::vector<std::string> errors_;
  std::unordered_map<std::string, std::vector<Element*>> names_;
  bool instantiating_ = false;
};

}  // namespace qv
