#pragma once
// The answer categories as the match screens use them.

#include <array>
#include <memory>
#include <string_view>

#include "qv/game/match/records.h"
#include "qv/protocol/categories.h"

namespace qv {

// The game's side of each category of proto::kCategories, row for row: the
// headers the vote screen shows and where a seat keeps its answer and votes.
struct Category {
  std::string_view key;           // header key, as shown and sent
  std::string_view header;        // header shown in English
  std::string_view arabicHeader;  // header shown in Arabic
  std::string_view uploadName;    // category name for the word upload
  NullableString PlayerData::*answer;
  std::shared_ptr<VotesOutput> PlayerData::*votes;
};

namespace detail {
constexpr Category Row(int index, std::string_view arabicHeader, NullableString PlayerData::*answer,
                       std::shared_ptr<VotesOutput> PlayerData::*votes) {
  const proto::Category& c = proto::kCategories[static_cast<size_t>(index)];
  return {c.header, c.header, arabicHeader, c.name, answer, votes};
}
}  // namespace detail

inline constexpr std::array<Category, proto::kCategoryCount> kCategories{{
    detail::Row(0, "إنسان", &PlayerData::Human, &PlayerData::HumanVotes),
    detail::Row(1, "حيوان", &PlayerData::Animal, &PlayerData::AnimalVotes),
    detail::Row(2, "نبات", &PlayerData::Plant, &PlayerData::PlantVotes),
    detail::Row(3, "جماد", &PlayerData::Thing, &PlayerData::ThingVotes),
    detail::Row(4, "مكان", &PlayerData::Country, &PlayerData::CountryVotes),
}};

namespace detail {
constexpr bool EveryCategoryHasARow() {
  for (size_t i = 0; i < kCategories.size(); ++i)
    if (kCategories[i].key != proto::kCategories[i].header || !kCategories[i].answer ||
        !kCategories[i].votes)
      return false;
  return true;
}
}  // namespace detail
static_assert(detail::EveryCategoryHasARow(), "a category of the table has no row here");

// Headers shown before the first category.
inline constexpr std::string_view kWordHeader = "WORD";
inline constexpr std::string_view kWordHeaderArabic = "كلمة";

// The category of a header key ("COUNTRY" included); null for any other text.
inline const Category* FindCategory(std::string_view key) {
  const int index = proto::CategoryOfHeader(key);
  return index < 0 ? nullptr : &kCategories[static_cast<size_t>(index)];
}

}  // namespace qv
