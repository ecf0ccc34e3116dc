#include "game/shell/loader.h"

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
  const char* dots = nullptr;
  switch (dotcount) {
    case 0:
      dots = ".";
      break;
    case 1:
      dots = "..";
      break;
    case 2:
      dots = "...";
      break;
    default:
      return;
  }
  dotcount = (dotcount + 1) % 3;
  if (loadingDotsText)
    loadingDotsText->SetText(dots);
}

}  // namespace qv
