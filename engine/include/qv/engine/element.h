#pragma once
// The element tree: every screen, popup, label, button and field of a scene.
// An element has a name, a tag, an active flag, a parent and children, and
// optional parts. The game talks only to this tree; the renderer draws it and
// the headless engine does not.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/platform/picture.h"

namespace qv {

class Element;
class World;

struct Vec3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vec3&) const = default;
};

// Where an element sits: a rectangle in its parent's space, anchored to a
// point of the parent (0..1 on each axis; 0,0 is the top left), with a pivot
// of its own. Only the renderer and the layout groups read these.
struct RectPart {
  float x = 0, y = 0;           // offset of the pivot from the anchor point
  float width = 0, height = 0;  // 0 with stretch means "fill the parent"
  float anchorX = 0.5f, anchorY = 0.5f;
  float pivotX = 0.5f, pivotY = 0.5f;
  bool stretch = false;  // fill the parent, less the margins below
  float marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
};

struct TextPart {
  std::string value;
  bool rtl = false;  // shaped and ordered right to left (Arabic)
};

struct ImagePart {
  Picture picture;
};

struct ActionArgs {
  nlohmann::json arg;         // the scene's argument, null when none
  Element* sender = nullptr;  // the element whose event ran the action
};
using Action = std::function<void(const ActionArgs&)>;

// One entry of a button's click list as the scene names it ("GameManager.PlayOnline",
// or an engine action such as "SetActive" on a target element), and the
// function it was bound to when the scene loaded.
struct ActionRef {
  std::string call;
  std::string target;  // element an engine action works on
  nlohmann::json arg;
  Action fn;
};

struct ButtonPart {
  bool interactable = true;
  std::vector<ActionRef> onClick;
};

struct InputFieldPart {
  bool interactable = true;
  Element* textDisplay = nullptr;  // the child text the field writes through
  std::string text;
  size_t characterLimit = 0;  // 0 = no limit
  // Run when the player picks the field (a click or tap on it, or typing
  // into it while another field or none was picked), as a button's onClick.
  std::vector<ActionRef> onSelect;
};

struct SliderPart {
  float value = 0, min = 0, max = 1;
};

// A wheel of glyphs in equal sectors: the first at the top at rest, the rest
// clockwise, turned by the element's rotation. Whoever owns the element says
// what is written on it.
struct WheelPart {
  std::vector<std::string> glyphs;  // UTF-8, one per sector
  bool rightToLeft = false;         // the glyphs' script runs right to left
};

struct AnimatorPart {
  std::map<std::string, bool> flags;
  std::vector<std::string> triggers;  // fired and not yet consumed by the renderer
};

struct AudioSourcePart {
  std::string clip;  // asset path
  bool muted = false;
  bool playing = false;
  bool loop = false;
  int playCount = 0;  // how many times Play ran, for tests and the mixer
};

// A container that lays its children out in a row or column and fits its own
// size to them; the fitting can be switched off while cards are added.
struct LayoutPart {
  bool vertical = true;
  float spacing = 0;
  float padding = 0;
  bool fitEnabled = true;
};

class Element {
 public:
  explicit Element(std::string name = "") : name(std::move(name)) {}
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  std::string name;
  std::string tag;

  RectPart rect;
  Vec3 rotation;  // degrees
  Vec3 scale{1, 1, 1};
  nlohmann::json style = nlohmann::json::object();  // the designer's look, read by the renderer

  std::optional<TextPart> text;
  std::optional<ImagePart> image;
  std::optional<ButtonPart> button;
  std::optional<InputFieldPart> input;
  std::optional<SliderPart> slider;
  std::optional<WheelPart> wheel;
  std::optional<AnimatorPart> animator;
  std::optional<AudioSourcePart> audio;
  std::optional<LayoutPart> layout;

  // Active flag and hierarchy.
  bool ActiveSelf() const { return active_; }
  bool ActiveInHierarchy() const;
  void SetActive(bool active);

  Element* Parent() const { return parent_; }
  size_t ChildCount() const { return children_.size(); }
  Element* Child(size_t index) const {
    return index < children_.size() ? children_[index].get() : nullptr;
  }
  const std::vector<std::unique_ptr<Element>>& Children() const { return children_; }
  size_t SiblingIndex() const;

  Element* AddChild(std::unique_ptr<Element> child);
  Element* AddChild(std::string childName) {
    return AddChild(std::make_unique<Element>(std::move(childName)));
  }
  // Takes a child out of this element; the caller owns it.
  std::unique_ptr<Element> RemoveChild(Element* child);

  // Depth-first search below this element (not including it).
  Element* FindDescendant(std::string_view childName) const;
  // A path of names separated by '/', each step a direct child.
  Element* FindPath(std::string_view path) const;
  void ForEach(const std::function<void(Element&)>& fn);

  // Writes the text of the text part, or through an input field's display.
  void SetText(std::string value);
  std::string GetText() const;

  // A clone copies parts, look and children, never bound actions' targets
  // beyond what the template holds.
  std::unique_ptr<Element> Clone() const;

  World* world() const { return world_; }
  bool IsDestroyed() const { return destroyed_; }
  bool isTemplate = false;
  // The scene's description of the controllers on this element, kept so that
  // a clone of a template gets controllers of its own.
  nlohmann::json behaviourSpecs = nlohmann::json::array();

 private:
  friend class World;
  bool active_ = true;
  bool destroyed_ = false;
  Element* parent_ = nullptr;
  World* world_ = nullptr;
  std::vector<std::unique_ptr<Element>> children_;
};

// Shows a picture on an element, giving it an image part when it has none.
inline void SetPicture(Element* e, const Picture& picture) {
  if (!e)
    return;
  if (!e->image)
    e->image.emplace();
  e->image->picture = picture;
}

// The text display an input field writes through, or the element itself.
inline void SetInputText(Element* field, std::string value) {
  if (!field)
    return;
  field->SetText(std::move(value));
}

}  // namespace qv
