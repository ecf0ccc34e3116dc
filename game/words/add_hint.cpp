/*
 * Fetches a hint from a web service and puts it in the label of the match language. Fetch builds
 * the address from the GamePlayLanguageController's language, waits for the answer, checks it and
 * sets the text. AddTip records the id of the latest hint in tips, and Fetch tries again when a
 * recorded id comes back, until ResetTips empties the list.
 */
#include "qv/game/words/add_hint.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "qv/engine/world.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/platform/json.h"
#include "qv/protocol/word_keys.h"

namespace qv {

namespace {

// A tip is a sentence; anything far larger is not one.
constexpr size_t kMaxAnswerBytes = 8 * 1024;
// Counted in bytes, not letters: Arabic letters take two bytes each in UTF-8, so about 300 of them
// fit.
constexpr size_t kMaxTipBytes = 600;

}  // namespace

void AddHint::Bind(Binder& b) {
  b.Ref("tip", tip, false);
  b.Ref("RTLTip", RTLTip, false);
  b.Offer("GetText", [this] { StartGetText(); });
  b.Offer("AddTip", [this] { AddTip(); });
  b.Offer("ResetTips", [this] { ResetTips(); });
}

void AddHint::Awake() {
  world().ClaimInstance(this);
}

void AddHint::Start() {
  ResetTips();
}

void AddHint::StartGetText() {
  StartCoroutine(GetText());
}

Routine AddHint::GetText() {
  return Fetch(0);
}

void AddHint::AddTip() {
  tips.push_back(id);
}

void AddHint::ResetTips() {
  tips.clear();
}

Routine AddHint::Fetch(int skips) {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  const auto& settings = world().services().settings;
  // A configured hints host replaces the word service's base address but keeps using
  // wordServicePort.
  const std::string base =
      settings.hintsHost.empty()
          ? settings.WordServiceBase()
          : "https://" + settings.hintsHost + ":" + std::to_string(settings.wordServicePort);
  const std::string path =
      std::string(proto::words::kHintsPath) + "?" + std::string(proto::words::kLanguageParam) + "=";
  if (language == "Arabic")
    urlString = base + path + "1";
  else if (language == "English")
    urlString = base + path + "0";
  auto* web = world().services().web.get();
  if (urlString.empty())
    co_return;
  // Shared with the callback, so the slot still exists if the answer arrives after this coroutine
  // has been stopped.
  auto answer = std::make_shared<std::optional<WebResponse>>();
  web->Get(urlString, {}, [answer](const WebResponse& r) { *answer = r; });
  co_await WaitUntil([a = answer.get()] { return a->has_value(); });
  const WebResponse& r = **answer;
  if (r.Failed() || r.text.size() > kMaxAnswerBytes)
    co_return;
  const Json body = JsonParse(r.text);
  const Json& data = JsonAt(body, proto::words::kData);
  if (!data.is_array() || data.empty())
    co_return;
  const Json& first = data[0];
  const Json& name = JsonAt(first, proto::words::kHintText);
  const Json& tipId = JsonAt(first, proto::words::kHintId);
  // The id must be a string as well; a numeric one is refused. A refused answer leaves both the
  // label and the current id as they were.
  if (!name.is_string() || !tipId.is_string() || name.get_ref<const std::string&>().empty() ||
      name.get_ref<const std::string&>().size() > kMaxTipBytes)
    co_return;
  id = tipId.get<std::string>();
  const bool recorded = std::find(tips.begin(), tips.end(), id) != tips.end();
  // A recorded tip is passed over and another is requested after a pause. The chain ends once tips
  // holds kSkipLimit entries or kMaxSkips retries are used up; then the repeated tip is shown
  // after all.
  if (recorded && tips.size() < kSkipLimit && skips < kMaxSkips) {
    co_await WaitSeconds(kSkipWaitSeconds);
    StartCoroutine(Fetch(skips + 1));
    co_return;
  }
  // The match language may have changed while the answer was on its way.
  const std::string now = glc ? glc->GamePlayLanguage : std::string();
  if (now == "Arabic" && RTLTip)
    RTLTip->SetText(name.get<std::string>());
  else if (now == "English" && tip)
    tip->SetText(name.get<std::string>());
}

}  // namespace qv
