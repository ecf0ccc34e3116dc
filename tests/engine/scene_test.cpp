// Scenes loaded from files: faults are reported with the file and the element,
// bindings reach the right elements, and template clones get controllers of
// their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/engine/scene_builder.h"
#include "qv/engine/world.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Has one binding of each kind, so a scene can get any of them wrong. Only title must be bound: a
// scene that leaves out items and delay still loads.
struct Panel : Behaviour {
  const char* TypeName() const override { return "Panel"; }
  Element* title = nullptr;
  std::vector<Element*> items;
  double delay = 0;
  int opened = 0;
  void Bind(Binder& b) override {
    b.Ref("title", title);
    b.Refs("items", items, false);
    b.Value("delay", delay);
    // Scenes reach this as "Panel.Open", the type name followed by the offered name.
    b.Offer("Open", [this] { ++opened; });
  }
};

// Lives on a template: each clone's card must point at its own label.
struct Card : Behaviour {
  const char* TypeName() const override { return "Card"; }
  Element* label = nullptr;
  std::string picked;
  void Bind(Binder& b) override {
    b.Ref("label", label);
    // The sender is the element that was pressed, so picked ends up as the button's name and not
    // the card's.
    b.Offer("Pick", Action([this](const ActionArgs& a) { picked = a.sender->name; }));
  }
};

// Loads another scene from its own button action, and goes on touching
// itself afterwards, as a logout button does.
struct Switcher : Behaviour {
  const char* TypeName() const override { return "Switcher"; }
  std::string next;
  int* loads = nullptr;
  void Bind(Binder& b) override {
    b.Value("next", next);
    b.Offer("Go", [this] {
      // LoadScene replaces the scene this controller belongs to, yet next and loads are used
      // afterwards. The controller therefore has to stay alive until its action has returned.
      bool ok = world().LoadScene(next).ok;
      // A failed load leaves a mark on the name.
      next += ok ? "" : "!";
      ++*loads;
    });
  }
  void Update() override {
    // Only this one value loads from Update; any other waits for the button. Clearing it
    // afterwards keeps a second load from starting, and touches the controller once more after its
    // scene was replaced.
    if (next == "FromUpdate") {
      world().LoadScene(next);
      next.clear();
    }
  }
};

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() /
          ("qv_scene_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    world.SetSceneDirectory(dir.string());
    world.registry().Add<Panel>("Panel");
    world.registry().Add<Card>("Card");
    // Needs a factory of its own, since each Switcher must be given the counter to write to. The
    // counter belongs to the fixture and so survives the scenes being replaced.
    world.registry().Add("Switcher", [this] {
      auto b = std::make_unique<Switcher>();
      b->loads = &loads;
      return b;
    });
  }
  void TearDown() override { fs::remove_all(dir); }
  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a test loads it.
    std::ofstream(dir / (name + ".json")) << text;
  }
  fs::path dir;
  int loads = 0;
  // Declared last and so destroyed first, while the counter its controllers point to still exists.
  World world;
};

// The items are given once by bare name and once by path, and Play has two actions: one offered by
// a controller and one, SetActive, by the engine.
constexpr const char* kGood = R"({"elements": [
  {"name": "Menu", "controllers": [{"type": "Panel",
      "refs": {"title": "Title", "items": ["Play", "Menu/Title"]}, "values": {"delay": 2.5}}],
   "children": [
     {"name": "Title", "text": "Hello"},
     {"name": "Play", "button": {"onClick": [{"call": "Panel.Open"},
                                             {"call": "SetActive", "target": "Title", "arg": false}]}}
   ]}
]})";

TEST_F(SceneTest, LoadsAndBindsByNameAndButtonsCallWhatTheSceneSays) {
  Write("Good", kGood);
  auto result = world.LoadScene("Good");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(world.CurrentScene(), "Good");
  // An assertion that ends the test, because the next line takes element 0 and casts it without a
  // check.
  ASSERT_EQ(world.Behaviours().size(), 1u);
  auto* panel = static_cast<Panel*>(world.Behaviours()[0].get());
  EXPECT_EQ(panel->title, world.Find("Menu/Title"));
  ASSERT_EQ(panel->items.size(), 2u);
  EXPECT_EQ(panel->items[0], world.FindByName("Play"));
  // Name and path lead to the same element, not to a copy.
  EXPECT_EQ(panel->items[1], panel->title);
  EXPECT_DOUBLE_EQ(panel->delay, 2.5);

  EXPECT_TRUE(world.Press("Play"));
  EXPECT_EQ(panel->opened, 1);
  EXPECT_FALSE(panel->title->ActiveSelf());
  // A locked button refuses the press and runs none of its actions, so the count stays at 1.
  world.FindByName("Play")->button->interactable = false;
  EXPECT_FALSE(world.Press("Play"));
  EXPECT_EQ(panel->opened, 1);
}

TEST_F(SceneTest, FaultyScenesFailWithTheFileAndTheElementAndKeepTheCurrentScene) {
  struct Case {
    const char* file;
    std::string text;
    // Pieces of text that must all occur in the error message, in any order.
    std::vector<std::string> mentions;
  };
  // Stops inside the controller object. Each case that uses it adds the refs and values and then
  // closes the controller, its list, the element, the elements list and the root.
  const std::string panelWith = R"({"elements": [{"name": "Menu", "children": [{"name": "Title"}],
      "controllers": [{"type": "Panel", )";
  // Each case holds one fault and is otherwise sound, so that the message can only come from that
  // fault. Misspelt, for example, also binds title correctly. OldSceneOnly calls an action that
  // the scene loaded before it does offer, which must not count for the new one. BadDisplay names
  // a child that the field does not have.
  const std::vector<Case> cases = {
      {"Truncated", R"({"elements": [{"name": "Menu")", {"Truncated.json", "not valid JSON"}},
      {"NoElements", R"({"element": []})", {"NoElements.json", "'elements'"}},
      {"Missing",
       panelWith + R"("refs": {"title": "Nowhere"}}]}]})",
       {"Missing.json", "Panel on 'Menu'", "'title'", "'Nowhere'"}},
      {"Misspelt",
       panelWith + R"("refs": {"title": "Title", "titel": "Title"}}]}]})",
       {"Misspelt.json", "Panel on 'Menu'", "'titel' is not a field of Panel"}},
      {"MisspeltValue",
       panelWith + R"("refs": {"title": "Title"}, "values": {"dealy": 1}}]}]})",
       {"MisspeltValue.json", "'dealy' is not a value of Panel"}},
      {"WrongShape",
       panelWith + R"("refs": {"title": "Title"}, "values": {"delay": "soon"}}]}]})",
       {"WrongShape.json", "Panel on 'Menu'", "'delay'"}},
      {"Unbound", panelWith + R"("refs": {}}]}]})", {"Unbound.json", "'title' is not bound"}},
      {"Ghost",
       R"({"elements": [{"name": "Menu", "children": [{"name": "Deep",
          "controllers": [{"type": "Ghost"}]}]}]})",
       {"Ghost.json", "'Menu/Deep'", "'Ghost'"}},
      {"NobodyOffers",
       panelWith + R"("refs": {"title": "Title"}}]},
          {"name": "Quit", "button": {"onClick": [{"call": "Panel.Close"}]}}]})",
       {"NobodyOffers.json", "button 'Quit'", "'Panel.Close'"}},
      {"NoSuchClass",
       R"({"elements": [{"name": "Go", "button": {"onClick": [{"call": "Shop.Buy"}]}}]})",
       {"NoSuchClass.json", "button 'Go'", "'Shop.Buy'"}},
      {"HidesNothing",
       R"({"elements": [{"name": "Go", "button": {"onClick":
          [{"call": "SetActive", "target": "Popup"}]}}]})",
       {"HidesNothing.json", "button 'Go'", "'Popup'"}},
      {"OldSceneOnly",
       R"({"elements": [{"name": "Go", "button": {"onClick": [{"call": "Panel.Open"}]}}]})",
       {"OldSceneOnly.json", "button 'Go'", "'Panel.Open'"}},
      {"BadDisplay",
       R"({"elements": [{"name": "Field", "input": {"display": "Text"}}]})",
       {"BadDisplay.json", "'Field'", "'Text'"}},
      {"FieldCallsNobody",
       R"({"elements": [{"name": "Field", "input": {"onSelect": [{"call": "Panel.Open"}]}}]})",
       {"FieldCallsNobody.json", "input field 'Field'", "'Panel.Open'"}},
  };
  // A sound scene has to be in place first, or there would be nothing for a failed load to keep.
  Write("Good", kGood);
  ASSERT_TRUE(world.LoadScene("Good").ok);
  for (const auto& c : cases) {
    Write(c.file, c.text);
    auto result = world.LoadScene(c.file);
    EXPECT_FALSE(result.ok) << c.file;
    for (const auto& m : c.mentions)
      EXPECT_NE(result.error.find(m), std::string::npos)
          << c.file << ": " << result.error << "\n  lacks " << m;
    // The old scene must survive whole: its name, its elements and its one controller, with
    // nothing added by the failed attempt.
    EXPECT_EQ(world.CurrentScene(), "Good") << c.file;
    EXPECT_NE(world.FindByName("Title"), nullptr) << c.file;
    EXPECT_EQ(world.Behaviours().size(), 1u) << c.file;
  }
  EXPECT_FALSE(world.LoadScene("NoSuchFile").ok);
}

// Name shows its text in a child and takes four characters. City has an engine action besides the
// controller's. Locked and Away offer the same action but cannot be picked, so a wrong pick would
// show in the count.
constexpr const char* kForm = R"({"elements": [
  {"name": "Form", "controllers": [{"type": "Panel", "refs": {"title": "Title"}}],
   "children": [
     {"name": "Title", "text": ""},
     {"name": "Name", "input": {"display": "Text", "limit": 4,
        "onSelect": [{"call": "Panel.Open"}]}, "children": [{"name": "Text", "text": ""}]},
     {"name": "City", "input": {"onSelect": [{"call": "Panel.Open"},
        {"call": "SetActive", "target": "Title", "arg": false}]}},
     {"name": "Locked", "input": {"interactable": false, "onSelect": [{"call": "Panel.Open"}]}},
     {"name": "Away", "active": false, "input": {"onSelect": [{"call": "Panel.Open"}]}}
   ]}
]})";

// A field's onSelect runs once each time the player picks it, whether by a
// tap (SelectField) or by typing into it; staying in the field, a locked or
// hidden field, or a field gone from the scene runs nothing.
TEST_F(SceneTest, PickingAnInputFieldRunsItsSelectActionsOncePerPick) {
  Write("Form", kForm);
  auto result = world.LoadScene("Form");
  ASSERT_TRUE(result.ok) << result.error;
  auto* panel = static_cast<Panel*>(world.Behaviours()[0].get());
  Element* name = world.FindByName("Name");

  // Typing picks the field by itself, and the limit of 4 cuts "Zorbat" to "Zorb".
  EXPECT_TRUE(world.Type("Name", "Zorbat"));
  EXPECT_EQ(panel->opened, 1);
  EXPECT_EQ(name->GetText(), "Zorb");
  EXPECT_EQ(world.SelectedField(), name);
  EXPECT_TRUE(world.Type("Name", "Zo"));
  EXPECT_TRUE(world.SelectField(name));
  EXPECT_EQ(panel->opened, 1) << "typing on in the picked field is no new pick";

  EXPECT_TRUE(world.Type("City", "Oslo"));
  EXPECT_EQ(panel->opened, 2);
  EXPECT_FALSE(world.FindByName("Title")->ActiveSelf()) << "engine actions run too";
  EXPECT_TRUE(world.SelectField(name));
  EXPECT_EQ(panel->opened, 3) << "back to the first field";
  // Null lets go of the picked field without picking another, so typing into Name below counts as
  // a new pick.
  world.SelectField(nullptr);
  EXPECT_EQ(world.SelectedField(), nullptr);
  EXPECT_TRUE(world.Type("Name", "Z"));
  EXPECT_EQ(panel->opened, 4) << "picked again after letting go";

  // A field that was hidden while picked is picked anew when it comes back.
  name->SetActive(false);
  EXPECT_EQ(world.SelectedField(), nullptr);
  name->SetActive(true);
  EXPECT_TRUE(world.SelectField(name));
  EXPECT_EQ(panel->opened, 5);

  // One field is locked, one is hidden and one does not exist.
  for (const char* refused : {"Locked", "Away", "Nowhere"})
    EXPECT_FALSE(world.Type(refused, "x")) << refused;
  // Nowhere is left out here: the lookup would find no element, and a null argument means letting
  // go, which would spoil the check on the picked field below.
  for (const char* refused : {"Locked", "Away"})
    EXPECT_FALSE(world.SelectField(world.FindByName(refused))) << refused;
  EXPECT_EQ(panel->opened, 5);
  EXPECT_EQ(world.SelectedField(), name) << "a refused pick keeps the picked field";

  world.Destroy(name);
  // The check comes a frame after the call to Destroy.
  world.Step();
  EXPECT_EQ(world.SelectedField(), nullptr) << "a destroyed field is let go";
}

// The template is inactive, and so are its clones until the test switches them on. The label is
// bound by a bare name that occurs again in each clone.
constexpr const char* kDeck = R"({"elements": [
  {"name": "Deck", "children": [
    {"name": "CardTemplate", "template": true, "active": false,
     "controllers": [{"type": "Card", "refs": {"label": "Label"}}],
     "children": [
       {"name": "Label", "text": ""},
       {"name": "PickButton", "button": {"onClick": [{"call": "Card.Pick"}]}}
     ]},
    {"name": "Row"}
  ]}
]})";

TEST_F(SceneTest, TemplateClonesGetControllersOfTheirOwn) {
  Write("Deck", kDeck);
  auto result = world.LoadScene("Deck");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(world.Behaviours().empty()) << "a template's controllers live only in clones";

  Element* templ = world.FindByName("CardTemplate");
  Element* row = world.FindByName("Row");
  Element* one = world.Instantiate(*templ, row);
  Element* two = world.Instantiate(*templ, row);
  one->SetActive(true);
  two->SetActive(true);
  ASSERT_EQ(world.Behaviours().size(), 2u);
  // The controllers stand in the order in which their clones were made, as the next two checks
  // confirm.
  auto* c1 = static_cast<Card*>(world.Behaviours()[0].get());
  auto* c2 = static_cast<Card*>(world.Behaviours()[1].get());
  EXPECT_EQ(c1->gameObject(), one);
  EXPECT_EQ(c2->gameObject(), two);
  // The path is looked up from the clone, so a label bound to the template or to the other clone
  // would fail here.
  EXPECT_EQ(c1->label, one->FindPath("Label"));
  EXPECT_EQ(c2->label, two->FindPath("Label"));

  // Pressed by element and not by name, since the template and both clones each have a PickButton.
  EXPECT_TRUE(world.Press(two->FindPath("PickButton")));
  EXPECT_EQ(c2->picked, "PickButton");
  EXPECT_EQ(c1->picked, "");
  EXPECT_EQ(templ->FindPath("Label")->GetText(), "") << "the template stays untouched";
}

TEST_F(SceneTest, SceneLoadedFromAButtonOrAnUpdateReplacesTheOneThatAskedForIt) {
  // Builds a scene of one element that is both the controller's home and the button that calls it.
  // The second argument is the scene to load next.
  auto scene = [](const char* name, const char* next) {
    return std::string(R"({"elements": [{"name": ")") + name +
           R"(", "controllers": [{"type": "Switcher", "values": {"next": ")" + next +
           R"("}}], "button": {"onClick": [{"call": "Switcher.Go"}]}}]})";
  };
  Write("First", scene("FirstRoot", "Second"));
  // FromUpdate is a file name and also the value that Switcher's Update looks for, so this scene
  // moves on without a press.
  Write("Second", scene("SecondRoot", "FromUpdate"));
  Write("FromUpdate", scene("ThirdRoot", ""));
  ASSERT_TRUE(world.LoadScene("First").ok);
  // The press runs the action to its end, so the new scene is already in place when it returns.
  EXPECT_TRUE(world.Press("FirstRoot"));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(world.CurrentScene(), "Second");
  EXPECT_EQ(world.FindByName("FirstRoot"), nullptr);
  // Only the new scene's controller is left; the one whose button was pressed is no longer listed.
  ASSERT_EQ(world.Behaviours().size(), 1u);

  world.Step();  // the new scene's update loads the next one mid-frame
  world.Step();
  EXPECT_EQ(world.CurrentScene(), "FromUpdate");
  EXPECT_NE(world.FindByName("ThirdRoot"), nullptr);
  EXPECT_EQ(world.FindByName("SecondRoot"), nullptr);
  // The third scene's next is empty, so its Update loads nothing and the chain ends here.
  EXPECT_EQ(world.Behaviours().size(), 1u);
}

}  // namespace
}  // namespace qv
