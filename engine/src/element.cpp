/*
 * Implements a tree of named elements in which each parent owns its children and a child points
 * back to its parent and world. AddChild and RemoveChild keep those links in step, and the
 * searches and ForEach walk down the tree.
 */
#include "qv/engine/element.h"

#include <algorithm>

#include "qv/engine/world.h"

namespace qv {

bool Element::ActiveInHierarchy() const {
  for (const Element* e = this; e; e = e->parent_)
    if (!e->active_)
      return false;
  return !destroyed_;
}

// Changes only this element's own flag; ActiveInHierarchy combines it with the ancestors' flags.
// The world is told after the flag is stored.
void Element::SetActive(bool active) {
  if (active_ == active)
    return;
  active_ = active;
  if (world_)
    world_->OnActiveChanged(this);
}

size_t Element::SiblingIndex() const {
  if (!parent_)
    return 0;
  for (size_t i = 0; i < parent_->children_.size(); ++i)
    if (parent_->children_[i].get() == this)
      return i;
  return 0;
}

// Needs a non-null child. The returned pointer stays valid as children_ grows, because only the
// owning pointers move.
Element* Element::AddChild(std::unique_ptr<Element> child) {
  Element* raw = child.get();
  raw->parent_ = this;
  children_.push_back(std::move(child));
  if (world_ != raw->world_)
    raw->ForEach([w = world_](Element& d) { d.world_ = w; });
  return raw;
}

// Hands ownership to the caller; dropping the result destroys the subtree.
std::unique_ptr<Element> Element::RemoveChild(Element* child) {
  auto it =
      std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == child; });
  if (it == children_.end())
    return nullptr;
  auto owned = std::move(*it);
  children_.erase(it);
  owned->parent_ = nullptr;
  return owned;
}

Element* Element::FindDescendant(std::string_view childName) const {
  for (auto& c : children_) {
    if (c->name == childName)
      return c.get();
    if (auto* d = c->FindDescendant(childName))
      return d;
  }
  return nullptr;
}

// Takes the first child of each name and does not go back: with two children "a", "a/b" fails if
// only the second has "b". An empty path gives this element.
Element* Element::FindPath(std::string_view path) const {
  const Element* cur = this;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto step = path.substr(0, slash);
    const Element* next = nullptr;
    for (auto& c : cur->children_)
      if (c->name == step) {
        next = c.get();
        break;
      }
    if (!next)
      return nullptr;
    cur = next;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return const_cast<Element*>(cur);
}

// Parents come before children. fn must not add or remove children in a list being walked.
void Element::ForEach(const std::function<void(Element&)>& fn) {
  fn(*this);
  for (auto& c : children_)
    c->ForEach(fn);
}

void Element::SetText(std::string value) {
  if (input) {
    input->text = value;
    if (input->textDisplay && input->textDisplay->text)
      input->textDisplay->text->value = std::move(value);
    return;
  }
  if (!text)
    text.emplace();
  text->value = std::move(value);
}

std::string Element::GetText() const {
  if (input)
    return input->text;
  return text ? text->value : std::string{};
}

// The copy has no parent yet; AddChild links it later.
std::unique_ptr<Element> Element::Clone() const {
  auto c = std::make_unique<Element>(name);
  c->tag = tag;
  c->rect = rect;
  c->rotation = rotation;
  c->scale = scale;
  c->style = style;
  c->text = text;
  c->image = image;
  c->button = button;
  c->slider = slider;
  c->wheel = wheel;
  c->animator = animator;
  c->audio = audio;
  c->layout = layout;
  c->active_ = active_;
  c->isTemplate = false;
  c->behaviourSpecs = behaviourSpecs;
  for (auto& ch : children_)
    c->AddChild(ch->Clone());
  // Comes after the children are cloned, since the display is looked up among them.
  if (input) {
    c->input = input;
    c->input->textDisplay = nullptr;
    // A display inside the template maps to the same place in the clone; one
    // outside it stays shared.
    if (input->textDisplay) {
      std::vector<size_t> path;
      const Element* e = input->textDisplay;
      // Climbs from the display to this element, noting positions. For the second child of the
      // first child the path is {1, 0}, so it is followed backwards: 0, then 1.
      for (; e && e != this; e = e->parent_)
        path.push_back(e->SiblingIndex());
      if (e == this) {
        Element* target = c.get();
        for (auto it = path.rbegin(); it != path.rend() && target; ++it)
          target = target->Child(*it);
        c->input->textDisplay = target;
      } else {
        c->input->textDisplay = input->textDisplay;
      }
    }
  }
  return c;
}

}  // namespace qv
