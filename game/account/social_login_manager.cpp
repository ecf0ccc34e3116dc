#include "game/account/social_login_manager.h"

#include "qv/engine/world.h"

namespace qv {

void SocialLoginManager::Bind(Binder& b) {
  std::string image;
  b.Value("DefaultPlayerImage", image);
  if (!image.empty())
    DefaultPlayerImage = AssetPicture(image);
}

void SocialLoginManager::Awake() {
  if (!world().ClaimInstance(this))
    return;
  world().DontDestroyOnLoad(gameObject());
}

}  // namespace qv
