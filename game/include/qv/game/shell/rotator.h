#pragma once
// Turns its element by the same angles every frame (the loading spinners).

#include "qv/engine/behaviour.h"

namespace qv {

class Rotator : public Behaviour {
 public:
  const char* TypeName() const override { return "Rotator"; }
  void Bind(Binder& b) override;
  void Update() override;
  Vec3 rotateBy;
};

}  // namespace qv
