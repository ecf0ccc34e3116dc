#pragma once
// The shared alert: four texts written in the order English title, Arabic
// title, English description, Arabic description, then the box is shown.
// Both pairs are always written; the interface language decides which pair
// the player sees.

#include <array>
#include <string>

#include "qv/engine/element.h"

namespace qv {

struct AlertTexts {
  std::string titleLTR;
  std::string titleRTL;
  std::string descriptionLTR;
  std::string descriptionRTL;
};

// Alerts several screens raise.
namespace alerts {
inline const AlertTexts kServerError{"SERVER ERROR!", "خطأ في الخادم!",
                                     "UNABLE TO FETCH DATA FROM SERVER",
                                     "غير قادر على جلب البيانات من الخادم"};
// A player who leaves a running match on purpose is told so, not that the
// server failed.
inline const AlertTexts kMatchLeft{"MATCH LEFT", "غادرت المباراة", "YOU LEFT THE MATCH",
                                   "لقد غادرت المباراة"};
// The app was paused (or sent away) while a match ran.
inline const AlertTexts kMatchPaused{"MATCH ENDED", "انتهت المباراة",
                                     "THE GAME WAS PAUSED DURING THE MATCH",
                                     "توقفت اللعبة أثناء المباراة"};
// The relay connection of the running round was lost.
inline const AlertTexts kMatchDisconnected{"DISCONNECTED!", "انقطع الاتصال!",
                                           "THE CONNECTION TO THE MATCH WAS LOST",
                                           "انقطع الاتصال بالمباراة"};
}  // namespace alerts

// Writes the texts into the four given elements (missing ones are skipped)
// and shows the box.
void RaiseAlert(Element* box, const std::array<Element*, 4>& texts, const AlertTexts& alert);

// The same for a box whose first four text elements, depth first, are the
// four texts in order (the login scene's alert panel is reached this way).
void RaiseAlert(Element* box, const AlertTexts& alert);

}  // namespace qv
