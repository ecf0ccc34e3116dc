#pragma once
// Screen switching of the main scene: one screen is shown at a time. The
// lobby buttons live here because the challenge work shows and hides them;
// the friend invitation list joins this class with the friends work.

#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class GameManager;

class LittleFunctionsManager : public Behaviour {
 public:
  const char* TypeName() const override { return "LittleFunctionsManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  void SwitchScreen(int activeScreen);
  // Hides every screen, shows screen n, then waits one frame. Takes effect in
  // the frame it is started.
  Routine SwitchBetweenScreen(int n);

  // The friends list and the invite list (little_functions_manager_friends.cpp).
  void BindFriends(Binder& b);
  void LoadFBFriends();
  void LoadOtherPlayers();
  void CreateOtherPlayers();
  // A countdown as "mm : ss".
  static std::string SecondsToMinutesAndSeconds(int seconds);

  int currentActiveScreen = 0;
  Element* PlayButtonGO = nullptr;
  Element* InviteFriendsButtonGO = nullptr;
  Element* CloseButtonGO = nullptr;
  Element* LanguageSelectButton = nullptr;
  Element* InviteFriendTemplate = nullptr;
  Element* FbFriendsInviteHolder = nullptr;
  GameManager* _gameManager = nullptr;
};

}  // namespace qv
