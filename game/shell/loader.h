#pragma once
// A stand-alone dots label: ".", "..", "..." in turn.

#include "qv/engine/behaviour.h"

namespace qv {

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
