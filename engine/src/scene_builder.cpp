/*
 * Turns a JSON scene description into live elements with controllers attached, and wires up the
 * controllers of cloned subtrees. A load builds the tree under a detached staging root, indexes
 * its names, creates the controllers, binds their fields and then resolves button and input
 * actions. Those steps share names_ and errors_ and depend on that order. Problems in the
 * description are gathered in errors_, and the running scene is replaced only if there are none.
 * BindSubtree follows the same path for a clone that is already in the world, but logs its errors
 * and carries on.
 */
#include "qv/engine/scene_builder.h"

#include <fstream>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

namespace qv {

namespace {

// A missing key, a value that is not a number and a j that is not an object all give the fallback,
// because find on a non-object returns end(). A bad number is therefore defaulted quietly, whereas
// value() throws when a key holds the wrong type.
float F(const nlohmann::json& j, const char* key, float fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<float>() : fallback;
}

// Anything but a list of exactly three gives the fallback, so [1, 2] is ignored as a whole. A
// string among three entries makes get throw, which BuildElement catches and reports.
Vec3 ToVec3(const nlohmann::json& j, Vec3 fallback) {
  if (!j.is_array() || j.size() != 3)
    return fallback;
  return Vec3{j[0].get<float>(), j[1].get<float>(), j[2].get<float>()};
}

// Records the descendants of e but not e itself. Elements that share a name all stay in the list,
// which is how Resolve can tell an ambiguous reference from a unique one.
void IndexNames(Element* e, std::unordered_map<std::string, std::vector<Element*>>& names) {
  for (auto& c : e->Children()) {
    names[c->name].push_back(c.get());
    IndexNames(c.get(), names);
  }
}

// The root counts as inside itself, so a reference may name the scope element too.
bool Inside(const Element* e, const Element* root) {
  for (; e; e = e->Parent())
    if (e == root)
      return true;
  return false;
}

// A list of actions as the scene writes it: call, target and argument.
std::vector<ActionRef> ParseActions(const nlohmann::json& list) {
  // Only the description is copied here; fn is filled in later by BindActions. An entry that is
  // not an object makes value() throw, and both callers turn that into a reported error. Without
  // an "arg" the argument is JSON null.
  std::vector<ActionRef> out;
  for (auto& a : list) {
    ActionRef ref;
    ref.call = a.value("call", std::string{});
    ref.target = a.value("target", std::string{});
    ref.arg = a.value("arg", nlohmann::json());
    out.push_back(std::move(ref));
  }
  return out;
}

// The controller is looked up at each call rather than captured, so the action holds no pointer to
// a controller that may be destroyed in the meantime. If none is found, the call does nothing.
Action MakeCall(World* world, std::string type, std::string method) {
  return [world, type = std::move(type), method = std::move(method)](const ActionArgs& a) {
    if (Behaviour* b = world->ResolveActionTarget(a.sender, type))
      b->CallOffered(method, a);
  };
}

// Handles the calls that need no controller. An unknown name gives an empty Action, which
// BindActions takes as its sign to report the call.
Action MakeEngineAction(World* world, const std::string& call, const std::string& target) {
  if (call == "SetActive")
    return [world, target](const ActionArgs& a) {
      // The target is found by name when the action runs, and one that is gone by then is skipped.
      // An argument that is not a boolean means show, so a SetActive without "arg" activates the
      // target.
      if (Element* e = world->Find(target))
        e->SetActive(a.arg.is_boolean() ? a.arg.get<bool>() : true);
    };
  if (call == "Quit")
    return [world](const ActionArgs&) { world->RequestQuit(); };
  if (call == "OpenUrl")
    return [world](const ActionArgs& a) {
      if (world->services().device && a.arg.is_string())
        world->services().device->OpenUrl(a.arg.get<std::string>());
    };
  return nullptr;
}

}  // namespace

// Answers the questions a controller asks in Bind from the "refs" and "values" of its description.
// Each question also notes the field name in used_, so that CheckUnused can report entries nobody
// asked for.
class SceneBuilder::SpecBinder : public Binder {
 public:
  SpecBinder(SceneBuilder& builder, Pending& p, Element* scope)
      : builder_(builder), p_(p), scope_(scope) {
    // Both objects are copied, and FindValue hands out pointers into values_. Those pointers last
    // only as long as this binder, which BindAll destroys after each controller.
    refs_ = p.desc->value("refs", nlohmann::json::object());
    values_ = p.desc->value("values", nlohmann::json::object());
  }

  void Ref(const char* field, Element*& slot, bool required) override {
    used_.insert(field);
    auto it = refs_.find(field);
    // An explicit null counts as unbound, the same as an absent key. In that case the slot keeps
    // whatever value the controller gave it, and an error is raised only for a required field.
    if (it == refs_.end() || it->is_null()) {
      if (required)
        Fail(std::string("field '") + field + "' is not bound");
      return;
    }
    if (!it->is_string()) {
      Fail(std::string("field '") + field + "' must name one element");
      return;
    }
    slot = Lookup(field, it->get<std::string>());
  }

  void Refs(const char* field, std::vector<Element*>& slots, bool required) override {
    used_.insert(field);
    auto it = refs_.find(field);
    if (it == refs_.end() || it->is_null()) {
      if (required)
        Fail(std::string("field '") + field + "' is not bound");
      return;
    }
    if (!it->is_array()) {
      Fail(std::string("field '") + field + "' must list elements");
      return;
    }
    // The controller's defaults are dropped only once a real list is there. A name that cannot be
    // resolved still adds a null, so ["A", "Gone"] becomes A and null plus one error, while an
    // entry that is not a string adds nothing.
    slots.clear();
    for (auto& name : *it) {
      if (!name.is_string()) {
        Fail(std::string("field '") + field + "' lists something that is not an element name");
        continue;
      }
      slots.push_back(Lookup(field, name.get<std::string>()));
    }
  }

  const nlohmann::json* FindValue(const char* field) override {
    used_.insert(field);
    auto it = values_.find(field);
    return it == values_.end() ? nullptr : &*it;
  }

  void Offer(const char* name, Action action) override {
    // Offering the same name twice keeps the later action.
    p_.behaviour->offered_[name] = std::move(action);
  }
  using Binder::Offer;

  void Fail(const std::string& message) override {
    builder_.Error(std::string(p_.behaviour->TypeName()) + " on '" + p_.path + "': " + message);
  }

  // Has to run after Bind, because used_ is filled by the binder calls made there. It catches
  // misspelt keys: if Bind asks for "title" and the scene says "titel", the second is reported
  // here.
  void CheckUnused() {
    for (auto& [k, v] : refs_.items())
      if (!used_.count(k))
        Fail("'" + k + "' is not a field of " + p_.behaviour->TypeName());
    for (auto& [k, v] : values_.items())
      if (!used_.count(k))
        Fail("'" + k + "' is not a value of " + p_.behaviour->TypeName());
  }

 private:
  Element* Lookup(const char* field, const std::string& ref) {
    // The search starts at the controller's own element, so its own descendants win over equal
    // names elsewhere.
    Element* e = builder_.Resolve(ref, p_.behaviour->gameObject(), scope_);
    if (!e)
      Fail(std::string("field '") + field + "' names element '" + ref +
           "' that does not exist or is not unique");
    return e;
  }

  SceneBuilder& builder_;
  Pending& p_;
  Element* scope_;
  nlohmann::json refs_, values_;
  std::set<std::string> used_;
};

// Collects instead of throwing, so that one load can report every problem it meets.
void SceneBuilder::Error(const std::string& message) {
  errors_.push_back(source_ + ": " + message);
}

// Returns null only for an entry that is not an object. Other faults are recorded and the element
// is still returned, so its children get checked in the same run.
std::unique_ptr<Element> SceneBuilder::BuildElement(const nlohmann::json& j,
                                                    const std::string& parentPath) {
  if (!j.is_object()) {
    Error("an element under '" + parentPath + "' is not an object");
    return nullptr;
  }
  auto name = j.value("name", std::string{});
  // The path serves the messages: "Play" under "Menu" is reported as "Menu/Play".
  std::string path = parentPath.empty() ? name : parentPath + "/" + name;
  if (name.empty())
    Error("an element under '" + parentPath + "' has no name");
  auto e = std::make_unique<Element>(name);
  // The first wrong type ends this block, so the parts after it stay unset. One error is recorded,
  // and the children below are still built.
  try {
    e->tag = j.value("tag", std::string{});
    if (j.contains("active"))
      e->SetActive(j["active"].get<bool>());
    e->isTemplate = j.value("template", false);
    if (auto r = j.find("rect"); r != j.end()) {
      auto& rect = e->rect;
      rect.x = F(*r, "x", 0);
      rect.y = F(*r, "y", 0);
      rect.width = F(*r, "w", 0);
      rect.height = F(*r, "h", 0);
      rect.anchorX = F(*r, "ax", 0.5f);
      rect.anchorY = F(*r, "ay", 0.5f);
      // The pivot follows the anchor unless given: "ax": 0 and "ay": 1 alone put the pivot at 0, 1
      // as well.
      rect.pivotX = F(*r, "px", rect.anchorX);
      rect.pivotY = F(*r, "py", rect.anchorY);
      rect.stretch = r->value("stretch", false);
      rect.marginLeft = F(*r, "ml", 0);
      rect.marginTop = F(*r, "mt", 0);
      rect.marginRight = F(*r, "mr", 0);
      rect.marginBottom = F(*r, "mb", 0);
    }
    if (j.contains("rotation"))
      e->rotation = ToVec3(j["rotation"], {});
    if (j.contains("scale"))
      e->scale = ToVec3(j["scale"], {1, 1, 1});
    if (j.contains("style"))
      e->style = j["style"];
    if (auto t = j.find("text"); t != j.end()) {
      TextPart part;
      // A plain string is short for an object with just "value"; the image below accepts the same
      // shorthand for its picture.
      if (t->is_string()) {
        part.value = t->get<std::string>();
      } else {
        part.value = t->value("value", std::string{});
        part.rtl = t->value("rtl", false);
      }
      e->text = part;
    }
    if (auto im = j.find("image"); im != j.end()) {
      ImagePart part;
      auto pic = im->is_string() ? im->get<std::string>() : im->value("picture", std::string{});
      if (!pic.empty())
        part.picture = AssetPicture(pic);
      e->image = part;
    }
    if (auto b = j.find("button"); b != j.end()) {
      ButtonPart part;
      part.interactable = b->value("interactable", true);
      part.onClick = ParseActions(b->value("onClick", nlohmann::json::array()));
      e->button = std::move(part);
    }
    if (auto s = j.find("slider"); s != j.end()) {
      e->slider = SliderPart{F(*s, "value", 0), F(*s, "min", 0), F(*s, "max", 1)};
    }
    if (auto w = j.find("wheel"); w != j.end() && w->is_object()) {
      WheelPart part;
      // Entries that are not strings are skipped without an error, so glyph positions count only
      // the strings.
      for (const auto& g : w->value("glyphs", nlohmann::json::array()))
        if (g.is_string())
          part.glyphs.push_back(g.get<std::string>());
      part.rightToLeft = w->value("rightToLeft", false);
      e->wheel = std::move(part);
    }
    if (auto a = j.find("animator"); a != j.end()) {
      AnimatorPart part;
      // Keep the flags object alive while its items are walked.
      const nlohmann::json flags = a->value("flags", nlohmann::json::object());
      for (auto& [k, v] : flags.items())
        part.flags[k] = v.get<bool>();
      e->animator = part;
    }
    if (auto a = j.find("audio"); a != j.end()) {
      AudioSourcePart part;
      part.clip = a->value("clip", std::string{});
      part.loop = a->value("loop", false);
      part.muted = a->value("muted", false);
      e->audio = part;
    }
    if (auto l = j.find("layout"); l != j.end()) {
      e->layout =
          LayoutPart{l->value("vertical", true), F(*l, "spacing", 0), F(*l, "padding", 0), true};
    }
    if (j.contains("controllers"))
      e->behaviourSpecs = j["controllers"];
  } catch (const std::exception& ex) {
    Error("element '" + path + "' is malformed: " + ex.what());
  }
  for (auto& c : j.value("children", nlohmann::json::array()))
    if (auto child = BuildElement(c, path))
      e->AddChild(std::move(child));
  // The input part refers to one of the children just built.
  if (auto in = j.find("input"); in != j.end()) {
    InputFieldPart part;
    part.interactable = in->value("interactable", true);
    part.text = in->value("text", std::string{});
    part.characterLimit = in->value("limit", 0u);
    try {
      part.onSelect = ParseActions(in->value("onSelect", nlohmann::json::array()));
    } catch (const std::exception& ex) {
      Error("input field '" + path + "' is malformed: " + ex.what());
    }
    auto display = in->value("display", std::string{});
    if (!display.empty()) {
      // "display" is tried as a path from this element first, then as the name of a descendant at
      // any depth. The part keeps a bare pointer, so the display element has to stay in the tree
      // as long as the field uses it.
      part.textDisplay = e->FindPath(display);
      if (!part.textDisplay)
        part.textDisplay = e->FindDescendant(display);
      if (!part.textDisplay)
        Error("input field '" + path + "' writes through '" + display +
              "' that is not one of its children");
    }
    e->input = part;
    // The display shows the field's starting text from the outset, replacing the text of its own
    // description.
    if (part.textDisplay && part.textDisplay->text)
      part.textDisplay->text->value = part.text;
  }
  return e;
}

// Looks up the first part of the reference, nearest first, then follows the rest as a path from
// there: "Panel/Title" finds Panel and asks it for Title. The order is the controller's own
// element, its descendants, the names in scope, the persistent elements and, for a clone, the
// whole world. Null means not found or ambiguous.
Element* SceneBuilder::Resolve(const std::string& ref, Element* self, Element* scope) {
  auto slash = ref.find('/');
  std::string head = ref.substr(0, slash);
  Element* found = nullptr;
  if (self && self->name == head)
    found = self;
  if (!found && self)
    found = self->FindDescendant(head);
  if (!found) {
    auto it = names_.find(head);
    if (it != names_.end()) {
      // Only matches within the scope count. With two elements called "Icon", one of them in the
      // scope, that one is taken; with both in it the search ends with null and does not go on to
      // the persistent elements.
      std::vector<Element*> within;
      for (Element* e : it->second)
        if (!scope || Inside(e, scope))
          within.push_back(e);
      if (within.size() == 1)
        found = within[0];
      if (within.size() > 1)
        return nullptr;  // ambiguous
    }
  }
  if (!found)
    found = world_.PersistentRoot().FindDescendant(head);
  // During a load the world still holds the scene about to be replaced, so a match there would
  // bind to an element that is soon freed. A clone joins the running scene and may refer to it.
  if (!found && instantiating_)
    found = world_.FindByName(head);
  if (!found)
    return nullptr;
  return slash == std::string::npos ? found : found->FindPath(ref.substr(slash + 1));
}

// Creates the controllers of e and its descendants, parents before children, without waking them.
// Each Pending points at its description inside behaviourSpecs, so that list must not change until
// binding is done.
void SceneBuilder::CollectControllers(Element* e, const std::string& path,
                                      std::vector<Pending>& out) {
  if (!e->behaviourSpecs.is_array()) {
    Error("controllers of '" + path + "' must be a list");
  } else {
    for (auto& desc : e->behaviourSpecs) {
      auto type = desc.value("type", std::string{});
      const BehaviourFactory* factory = world_.registry().Find(type);
      if (!factory) {
        Error("element '" + path + "' names controller '" + type + "' that does not exist");
        continue;
      }
      auto owned = (*factory)();
      // Set before Bind, because the binder resolves references from the controller's element.
      owned->element_ = e;
      owned->world_ = &world_;
      // The raw pointer stays usable after ownership moves to the world, when p.owned is empty.
      Behaviour* raw = owned.get();
      out.push_back(Pending{raw, std::move(owned), &desc, path});
    }
  }
  // Controllers inside templates come to life only in their clones; their
  // bindings are still checked now, against the template.
  for (auto& c : e->Children()) {
    if (!c->isTemplate) {
      CollectControllers(c.get(), path + "/" + c->name, out);
      continue;
    }
    // These controllers serve only the check and are freed at the end of this pass, never added to
    // the world. The template itself is the scope, and templates nested in it get their own probes
    // through the recursion.
    std::vector<Pending> probes;
    CollectControllers(c.get(), path + "/" + c->name, probes);
    BindAll(probes, c.get());
  }
}

// Each controller gets its own binder, so the names it used are not mixed with those of another.
void SceneBuilder::BindAll(std::vector<Pending>& pending, Element* scope) {
  for (auto& p : pending) {
    SpecBinder binder(*this, p, scope);
    p.behaviour->Bind(binder);
    binder.CheckUnused();
  }
}

// Besides checking, this fills in the fn of each action. It also descends into templates, whose
// controllers are not in pending; BindActions looks for those separately.
void SceneBuilder::CheckActions(Element* e, const std::string& path,
                                const std::vector<Pending>& pending) {
  if (e->button)
    BindActions(e, "button '" + path + "'", e->button->onClick, pending);
  if (e->input)
    BindActions(e, "input field '" + path + "'", e->input->onSelect, pending);
  for (auto& c : e->Children())
    CheckActions(c.get(), path + "/" + c->name, pending);
}

void SceneBuilder::BindActions(Element* e, const std::string& who, std::vector<ActionRef>& list,
                               const std::vector<Pending>& pending) {
  for (auto& a : list) {
    // A call with a dot is a controller and its method, split at the first dot: "Menu.Open" gives
    // type Menu and method Open. One without a dot is an engine action.
    auto dot = a.call.find('.');
    if (dot == std::string::npos) {
      a.fn = MakeEngineAction(&world_, a.call, a.target);
      if (!a.fn)
        Error(who + " calls '" + a.call + "' that does not exist");
      else if (a.call == "SetActive" && !names_.count(a.target) &&
               !world_.PersistentRoot().FindDescendant(a.target))
        Error(who + " shows or hides '" + a.target + "' that does not exist");
      continue;
    }
    std::string type = a.call.substr(0, dot), method = a.call.substr(dot + 1);
    bool offered = false;
    for (auto& p : pending)
      if (type == p.behaviour->TypeName() && p.behaviour->Offers(method))
        offered = true;
    // Of the controllers already running, only those that outlive the load
    // (the persistent ones) count; the current scene's are about to go.
    for (auto& b : world_.Behaviours())
      if (!b->destroyed_ && type == b->TypeName() && b->Offers(method) &&
          (instantiating_ || Inside(b->gameObject(), &world_.PersistentRoot())))
        offered = true;
    // A template's buttons may call a controller of the template itself.
    if (!offered) {
      for (Element* t = e; t && !offered; t = t->Parent())
        for (auto& desc : t->behaviourSpecs)
          if (desc.value("type", std::string{}) == type) {
            if (auto* f = world_.registry().Find(type)) {
              // A throwaway controller is bound to a binder that records offered names and ignores
              // the rest. No field is filled and no value found, so Bind must cope with that.
              auto probe = (*f)();
              struct Probe : Binder {
                void Ref(const char*, Element*&, bool) override {}
                void Refs(const char*, std::vector<Element*>&, bool) override {}
                const nlohmann::json* FindValue(const char*) override { return nullptr; }
                void Offer(const char* n, Action) override { names.insert(n); }
                void Fail(const std::string&) override {}
                std::set<std::string> names;
              } probeBinder;
              probe->Bind(probeBinder);
              offered = probeBinder.names.count(method) != 0;
            }
          }
    }
    if (!offered)
      Error(who + " calls '" + a.call + "' that no controller offers");
    // Only type and method are stored. Which controller answers is decided at each press, so two
    // copies of the same panel can each answer their own buttons.
    a.fn = MakeCall(&world_, type, method);
  }
}

SceneLoadResult SceneBuilder::Load(const std::string& sceneName) {
  std::ifstream in(source_, std::ios::binary);
  if (!in)
    return SceneLoadResult{false, source_ + ": cannot open the scene file"};
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadFromText(sceneName, ss.str());
}

SceneLoadResult SceneBuilder::LoadFromText(const std::string& sceneName, const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& ex) {
    return SceneLoadResult{false, source_ + ": not valid JSON: " + ex.what()};
  }
  if (!doc.is_object() || !doc.contains("elements") || !doc["elements"].is_array())
    return SceneLoadResult{false, source_ + ": a scene needs an 'elements' list"};

  // Building off to the side means that a failed load leaves the running scene as it was: staging
  // and the pending controllers are simply freed on return.
  Element staging("<staging>");
  for (auto& j : doc["elements"])
    if (auto e = BuildElement(j, ""))
      staging.AddChild(std::move(e));
  // Must come before CollectControllers, which already resolves references when it checks
  // templates.
  IndexNames(&staging, names_);

  std::vector<Pending> pending;
  for (auto& c : staging.Children())
    CollectControllers(c.get(), c->name, pending);
  BindAll(pending, &staging);
  for (auto& c : staging.Children())
    CheckActions(c.get(), c->name, pending);

  if (!errors_.empty()) {
    std::string all;
    for (auto& e : errors_)
      all += (all.empty() ? "" : "\n") + e;
    return SceneLoadResult{false, all};
  }

  // Nothing after this point can turn the load down, as the old scene is gone.
  world_.ClearScene();
  std::vector<std::unique_ptr<Element>> tops;
  // Moving changes the owner, not the address, so pointers bound during staging stay valid. Taking
  // child 0 each time keeps the order of the file.
  while (staging.ChildCount())
    tops.push_back(staging.RemoveChild(staging.Child(0)));
  for (auto& t : tops)
    world_.SceneRoot().AddChild(std::move(t));
  // Set before the first Awake, so that controllers already see the new scene's name.
  world_.currentScene_ = sceneName;

  // A controller may destroy itself or others in Awake (a second copy of an
  // instance): keep them in memory until every one has been woken.
  World::FlushHold hold(world_);
  // Three separate passes: all controllers are added before any Awake, so one can find another,
  // and all have been woken before any OnEnable. The separate list is needed because an Awake may
  // add to the world's own.
  std::vector<Behaviour*> created;
  for (auto& p : pending)
    created.push_back(world_.AddBehaviour(p.behaviour->gameObject(), std::move(p.owned)));
  for (Behaviour* b : created)
    if (!b->destroyed_)
      b->Awake();
  for (Behaviour* b : created)
    world_.UpdateEnabled(b);
  return {};
}

// Expects root to be attached to the world already, as Instantiate does. A reference that fails to
// bind does not stop the clone from being woken, so its controllers may then run with null fields.
void SceneBuilder::BindSubtree(Element* root) {
  instantiating_ = true;
  IndexNames(root, names_);
  // IndexNames leaves out the root, so it is added by hand.
  names_[root->name].push_back(root);
  std::vector<Pending> pending;
  CollectControllers(root, root->name, pending);
  BindAll(pending, root);
  for (auto& e : errors_)
    spdlog::error("{}", e);
  World::FlushHold hold(world_);
  std::vector<Behaviour*> created;
  for (auto& p : pending)
    created.push_back(world_.AddBehaviour(p.behaviour->gameObject(), std::move(p.owned)));
  for (Behaviour* b : created)
    if (!b->destroyed_)
      b->Awake();
  for (Behaviour* b : created)
    world_.UpdateEnabled(b);
}

}  // namespace qv
