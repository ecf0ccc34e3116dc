#pragma once
// The five answer categories in their fixed order, with the header keys that
// travel in vote packets, the headers shown and the names used for uploads.

#include <array>
#include <memory>
#include <string_view>

#include "qv/game/match/records.h"

namespace qv {

struct Category {
  std::string_view key;           // header key, as shown and sent
  std::string_view header;        // header shown in English
  std::string_view arabicHeader;  // header shown in Arabic
  std::string_view uploadName;    // category name for the word upload
  NullableString PlayerData::*answer;
  std::shared_ptr<VotesOutput> PlayerData::*votes;
};

inline constexpr std::array<Category, 5> kCategories{{
    {"HUMAN", "HUMAN", "إنسان", "Human", &PlayerData::Human, &PlayerData::HumanVotes},
    {"ANIMAL", "ANIMAL", "حيوان", "Animal", &PlayerData::Animal, &PlayerData::AnimalVotes},
    {"PLANT", "PLANT", "نبات", "Plant", &PlayerData::Plant, &PlayerData::PlantVotes},
    {"THING", "THING", "جماد", "Thing", &PlayerData::Thing, &PlayerData::ThingVotes},
    {"PLACE", "PLACE", "مكان", "Country", &PlayerData::Country, &PlayerData::CountryVotes},
}};

// Headers shown before the first category.
inline constexpr std::string_view kWordHeader = "WORD";
inline constexpr std::string_view kWordHeaderArabic = "كلمة";

// The category of a header key; older clients call the fifth "COUNTRY".
// Null for any other text.
inline const Category* FindCategory(std::string_view key) {
  if (key == "COUNTRY")
    return &kCategories[4];
  for (auto& c : kCategories)
    if (c.key == key)
      return &c;
  return nullptr;
}

}  // namespace qv
