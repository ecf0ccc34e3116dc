#include "qv/game/shell/scrolling_text_manager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "qv/engine/world.h"
#include "qv/platform/json.h"

namespace qv {

namespace {

// The credits are a few dozen lines; anything far larger is not them.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

void ScrollingTextManager::Bind(Binder& b) {
  b.Ref("CreditsTextComponent", CreditsTextComponent);
  b.Value("ScrollSpeed", ScrollSpeed);
  b.Value("url", url);
  b.Value("lineHeight", lineHeight);
}

void ScrollingTextManager::Awake() {
  world().ClaimInstance(this);
  // The address is a setting of the game; the scene's value is the fallback.
  if (const std::string& configured = world().services().settings.creditsUrl; !configured.empty())
    url = configured;
  if (CreditsTextComponent) {
    // The copy follows directly below the text: its top at the text's bottom.
    auto copy = CreditsTextComponent->Clone();
    copy->name = CreditsTextComponent->name + "Copy";
    copy->rect.x = 0;
    copy->rect.y = 0;
    copy->rect.anchorX = 0.5f;
    copy->rect.anchorY = 1.0f;
    copy->rect.pivotX = 0.5f;
    copy->rect.pivotY = 0.0f;
    copy->scale = Vec3{1, 1, 1};
    m_CloneTextObject = CreditsTextComponent->AddChild(std::move(copy));
  }
  StartCoroutine(GettingCredits());
}

void ScrollingTextManager::OnEnable() {
  scroll = 0;
  world().scheduler().Stop(scrolling_);
  scrolling_ = StartCoroutine(StartScrolling());
}

void ScrollingTextManager::OnDisable() {
  world().scheduler().Stop(scrolling_);
}

float ScrollingTextManager::PreferredHeight() const {
  const auto lines = static_cast<float>(std::count(SourceText.begin(), SourceText.end(), '\n') + 1);
  return lines * lineHeight;
}

Routine ScrollingTextManager::GettingCredits() {
  auto* web = world().services().web.get();
  std::optional<WebResponse> result;
  if (!url.empty()) {
    auto answer = std::make_shared<std::optional<WebResponse>>();
    web->Get(url, {}, [answer](const WebResponse& r) { *answer = r; });
    co_await WaitUntil([a = answer.get()] { return a->has_value(); });
    result = **answer;
  }
  if (!result || result->Failed()) {
    SourceText = kServerDown;
  } else {
    // An answer that is not the credits leaves the text as it is.
    const Json body = result->text.size() <= kMaxAnswerBytes ? JsonParse(result->text) : Json();
    const Json& credit = JsonAt(body, "data", "credit");
    if (!credit.is_string())
      co_return;
    SourceText = "\n" + credit.get<std::string>() + "\n\n";
  }
  for (Element* e : {CreditsTextComponent, m_CloneTextObject})
    if (e) {
      e->SetText(SourceText);
      e->rect.height = PreferredHeight();
    }
  CreditsUpdated = true;
}

Routine ScrollingTextManager::StartScrolling() {
  co_await WaitUntil([this] { return CreditsUpdated; });
  if (!CreditsTextComponent)
    co_return;
  float height = PreferredHeight();
  const RectPart start = CreditsTextComponent->rect;
  scroll = 0;
  for (;;) {
    if (CreditsTextComponent->rect.height != height)
      height = std::max(1.0f, CreditsTextComponent->rect.height);
    // Upwards: the text rises and its copy takes its place.
    CreditsTextComponent->rect.y = start.y - std::fmod(scroll, std::max(1.0f, height));
    scroll += ScrollSpeed * 20 * static_cast<float>(world().DeltaTime());
    co_await NextFrame();
  }
}

}  // namespace qv
