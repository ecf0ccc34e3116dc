#pragma once
// The tip on the waiting screen, fetched from the hints service in the match
// language each time the player chooses it. Tips that were on screen when the
// player went into matchmaking are remembered and skipped, up to 12.

#include <string>
#include <vector>

#include "qv/engine/behaviour.h"

namespace qv {

class AddHint : public Behaviour {
 public:
  const char* TypeName() const override { return "AddHint"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  void StartGetText();
  Routine GetText();
  void AddTip();
  void ResetTips();

  // Recorded tips are skipped while fewer than this many are recorded.
  static constexpr size_t kSkipLimit = 12;
  // A skip asks again after this wait, and one fetch skips at most this many
  // times: a service that keeps answering recorded tips is not asked in a
  // tight loop.
  static constexpr double kSkipWaitSeconds = 0.25;
  static constexpr int kMaxSkips = 12;

  std::string urlString;
  std::string id;
  Element* tip = nullptr;
  Element* RTLTip = nullptr;
  std::vector<std::string> tips;

 private:
  Routine Fetch(int skips);
};

}  // namespace qv
