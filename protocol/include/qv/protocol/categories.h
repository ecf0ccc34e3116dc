#pragma once
// The answer categories in their fixed order, with every key under which a
// category travels or is stored. A category is known everywhere by its
// position in this table: answers go in that order in the match packets,
// vote steps run in it, and the word data is kept by it. What a screen
// shows for a category belongs to the scenes.
//
// A new category is a new row here (at the end: positions are on the wire),
// its labels in the scenes and its words in the word data.

#include <array>
#include <string_view>

namespace qv::proto {

struct Category {
  int index;                    // position in kCategories
  std::string_view name;        // "Human": word data, uploads, bot scripts, storage
  std::string_view header;      // "HUMAN": the vote packets' category header
  std::string_view answerKey;   // "humanName": the word service's answer key
  std::string_view uploadPath;  // "human": the word upload endpoint below its prefix
};

inline constexpr std::array<Category, 5> kCategories{{
    {0, "Human", "HUMAN", "humanName", "human"},
    {1, "Animal", "ANIMAL", "animalName", "animal"},
    {2, "Plant", "PLANT", "plantName", "plant"},
    {3, "Thing", "THING", "thingName", "thing"},
    {4, "Country", "PLACE", "placeName", "country"},
}};

inline constexpr int kCategoryCount = static_cast<int>(kCategories.size());

// Older clients send this header for the last category of the first table.
inline constexpr std::string_view kOldCountryHeader = "COUNTRY";

// The category of a name ("Human"), -1 for any other text.
constexpr int CategoryOfName(std::string_view name) {
  for (const Category& c : kCategories)
    if (c.name == name)
      return c.index;
  return -1;
}

// The category of a vote header ("COUNTRY" included), -1 for any other text.
constexpr int CategoryOfHeader(std::string_view header) {
  if (header == kOldCountryHeader)
    return CategoryOfName("Country");
  for (const Category& c : kCategories)
    if (c.header == header)
      return c.index;
  return -1;
}

namespace detail {
constexpr bool IndicesMatchPositions() {
  for (size_t i = 0; i < kCategories.size(); ++i)
    if (kCategories[i].index != static_cast<int>(i))
      return false;
  return true;
}
// Every key names one category only, or a lookup would find the wrong row.
constexpr bool KeysAreDistinct() {
  for (size_t i = 0; i < kCategories.size(); ++i) {
    const Category& a = kCategories[i];
    if (a.header == kOldCountryHeader && a.name != "Country")
      return false;
    for (size_t j = i + 1; j < kCategories.size(); ++j) {
      const Category& b = kCategories[j];
      if (a.name == b.name || a.header == b.header || a.answerKey == b.answerKey ||
          a.uploadPath == b.uploadPath)
        return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::IndicesMatchPositions(), "a category's index is its row");
static_assert(detail::KeysAreDistinct(), "two categories share a key");

}  // namespace qv::proto
