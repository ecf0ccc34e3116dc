#pragma once
// Posts the local player's answers, with the votes they received, to the
// word upload service: one upload per category and round. A failed post is
// tried again after a wait that doubles up to a cap, to the address it was
// started with, and given up (with a line in the log) after a bounded number
// of tries: a service that is down must not drain the phone's battery.

#include <memory>
#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

// The uploaded record; its members go out in this order.
struct WordsData {
  std::string name;
  std::string word;
  int upVote = 0;
  int downVote = 0;
  std::string language;
  std::string createdBy = "Game";
  std::string ToJson() const;
};

class APIManager : public Behaviour {
 public:
  const char* TypeName() const override { return "APIManager"; }
  void Bind(Binder& b) override;
  void Awake() override;

  void UploadWords(const std::string& header, const WordsData& data);
  Routine UploadWordFunctionality(std::string url, WordsData data);

  // Seconds to wait before try n + 1 after n failed tries (n >= 1).
  double RetryDelay(int failures) const;

  std::string BaseUrl;
  std::string HumanUrl, AnimalUrl, PlantUrl, ThingUrl, CountryUrl;
  std::string Url;
  // Uploads that gave up after their last try (tests, the log).
  int uploadsAbandoned = 0;
};

}  // namespace qv
