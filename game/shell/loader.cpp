/*
 * Animates a dots label: Start shows three dots and sets a repeating timer, and each tick asks
 * NextLoadingDots for the next text, with dotcount as the state between ticks.
 */
#include "qv/game/shell/loader.h"

namespace qv {

void Loader::Bind(Binder& b) {
  b.Ref("loadingDotsText", loadingDotsText);
  b.Value("dotShowInterval", dotShowInterval);
}

void Loader::Start() {
  if (loadingDotsText)
    loadingDotsText->SetText("...");
  if (dotShowInterval > 0)
    InvokeRepeating(dotShowInterval, dotShowInterval, [this] { UpdateLoadingDots(); });
}

void Loader::UpdateLoadingDots() {
  const char* dots = NextLoadingDots(dotcount);
  if (!dots)
    return;
  if (loadingDotsText)
    loadingDotsText->SetText(dots);
}

}  // namespace qv
