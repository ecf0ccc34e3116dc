/*
 * Fills an alert box with its four texts and shows it. The short form finds the text elements in
 * the box's tree and passes them to the long form, which skips missing ones.
 */
#include "qv/game/shell/alert_box.h"

#include <functional>

namespace qv {

void RaiseAlert(Element* box, const std::array<Element*, 4>& texts, const AlertTexts& alert) {
  const std::array<const std::string*, 4> values{&alert.titleLTR, &alert.titleRTL,
                                                 &alert.descriptionLTR, &alert.descriptionRTL};
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i])
      texts[i]->SetText(*values[i]);
  if (box)
    box->SetActive(true);
}

void RaiseAlert(Element* box, const AlertTexts& alert) {
  if (!box)
    return;
  std::array<Element*, 4> texts{};
  size_t found = 0;
  // Depth first, each parent before its children, so tree order decides which element gets the LTR
  // title, RTL title, LTR description and RTL description.
  std::function<void(Element&)> visit = [&](Element& e) {
    for (auto& c : e.Children()) {
      if (found == texts.size())
        return;
      if (c->text)
        texts[found++] = c.get();
      visit(*c);
    }
  };
  visit(*box);
  RaiseAlert(box, texts, alert);
}

}  // namespace qv
