#pragma once
// A stand-alone dots label: ".", "..", "..." in turn.

#include "qv/engine/behaviour.h"

namespace qv {

// The loading dots' cycle: ".", "..", "..." and round again. Advances
// dotcount; a count outside the cycle gives nothing and stays as it is.
inline const char* NextLoadingDots(int& dotcount) {
  static const char* const kDots[] = {".", "..", "..."};
  if (dotcount < 0 || dotcount > 2)
    return nullptr;
  const char* dots = kDots[dotcount];
  dotcount = (dotcount + 1) % 3;
  return dots;
}

class Loader : public Behaviour {
 public:
  const char* TypeName() const override { return "Loader"; }
  void Bind(Binder& b) override;
  void Start() override;
  void UpdateLoadingDots();

  Element* loadingDotsText = nullptr;
  float dotShowInterval = 0.5f;
  int dotcount = 0;
};

}  // namespace qv
