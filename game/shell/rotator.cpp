#include "qv/game/shell/rotator.h"

#include <cmath>
#include <vector>

namespace qv {

void Rotator::Bind(Binder& b) {
  std::vector<float> by;
  b.Value("rotateBy", by);
  if (by.size() == 3)
    rotateBy = Vec3{by[0], by[1], by[2]};
}

void Rotator::Update() {
  // Per frame, as the spinners were drawn to turn; kept within one turn.
  if (Element* e = gameObject()) {
    e->rotation.x = std::fmod(e->rotation.x + rotateBy.x, 360.0f);
    e->rotation.y = std::fmod(e->rotation.y + rotateBy.y, 360.0f);
    e->rotation.z = std::fmod(e->rotation.z + rotateBy.z, 360.0f);
  }
}

}  // namespace qv
