#pragma once
// One invitation on screen: the challenger's name and picture, the message in
// English or Arabic, a countdown, and the accept and decline controls.

#include <memory>
#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class ChallengeInvitationPersonal : public Behaviour {
 public:
  const char* TypeName() const override { return "ChallengeInvitationPersonal"; }
  void Bind(Binder& b) override;
  void Start() override;
  void OnDestroy() override;

  void AcceptButton();
  void DeclineButton();
  void SetObjectsForLangauge(bool value);
  Routine UpdateCountdownText(int CountDown);

  Element* NameUI = nullptr;
  Element* ProfilePicUI = nullptr;
  Element* MessageUI = nullptr;
  Element* AcceptText = nullptr;
  Element* declineText = nullptr;
  Element* RTLMessageUI = nullptr;
  Element* RTLAcceptText = nullptr;
  Element* RTLDeclineText = nullptr;
  int timerCount = 40;
  Element* CountDownText = nullptr;
  std::string ChallengeID;
  std::string hostID;
  std::string language;
  Element* Timer = nullptr;
  double AliveTime = 45;

  // Answered (accepted or declined): a later press or the countdown sends
  // nothing more.
  bool answered = false;

 private:
  void Leave();  // the exit animation, and the item goes 2 seconds later
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
