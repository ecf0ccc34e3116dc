/*
 * Packs a running round's state into one packet and reads it back: plain numbers as int fields,
 * and votes, winners and earlier rounds as JSON in one text field. Encoding shortens the earlier
 * rounds when the text grows too long. Decoding checks types and sizes before it converts a value
 * and returns nothing at the first mismatch, so a half-filled state never leaves it.
 */
#include "qv/protocol/round_state.h"

#include <nlohmann/json.hpp>

#include "qv/protocol/letters.h"
#include "qv/protocol/relay_codec.h"

namespace qv::proto {
namespace {

using nlohmann::json;
namespace F = pkt::round_state;

constexpr int kMaxVotes = kStateSeats;  // one per voter

json Winners(const std::vector<std::pair<std::string, int>>& list) {
  json out = json::array();
  // Appends a two-element array [name, points]. Starting from json::array() also makes an empty
  // list "[]" and not null, which ReadWinners would refuse.
  for (const auto& [name, points] : list)
    out.push_back({name, points});
  return out;
}

// Entries are appended to out as they pass, so after a false result out may hold the first few;
// DecodeRoundState then drops the whole state.
bool ReadWinners(const json& in, std::vector<std::pair<std::string, int>>& out) {
  if (!in.is_array() || in.size() > static_cast<size_t>(pkt::winners::kMaxEntries))
    return false;
  for (const auto& w : in) {
    if (!w.is_array() || w.size() != 2 || !w[0].is_string() || !w[1].is_number_integer())
      return false;
    out.emplace_back(w[0].get<std::string>(), w[1].get<int>());
  }
  return true;
}

}  // namespace

PacketData EncodeRoundState(const RoundState& s) {
  PacketData d;
  d.SetInt(F::kPhase, static_cast<int32_t>(s.phase))
      .SetInt(F::kVoteStep, s.voteStep)
      .SetInt(F::kLetter, s.letter)
      .SetInt(F::kLanguage, s.language)
      .SetInt(F::kElapsedTicks, s.elapsedTicks)
      .SetInt(F::kMsLeft, s.msLeft);
  json votes = json::array();
  // The votes form one flat list, seat by seat: seat 2, category 1 lands at 2 * kStateCategories +
  // 1. DecodeRoundState relies on this order.
  for (int seat = 0; seat < kStateSeats; ++seat)
    for (int c = 0; c < kStateCategories; ++c)
      votes.push_back({s.up[seat][c], s.down[seat][c], s.mine[seat][c]});
  json text = {{"votes", votes}, {"winners", Winners(s.winners)}, {"earlier", json::array()}};
  // Earlier rounds go in as long as the text stays within a field's limit.
  for (const auto& r : s.earlier) {
    json round = {{"letter", r.letter}, {"points", r.points}, {"winners", Winners(r.winners)}};
    text["earlier"].push_back(round);
    // The whole text is measured after each round is added. If it is too long, the round first
    // loses its winners but keeps its letter and points; if that is still too long, the round
    // goes, and a shorter one after it may yet fit.
    if (text.dump().size() > kMaxTextBytes) {
      text["earlier"].back()["winners"] = json::array();
      if (text.dump().size() > kMaxTextBytes)
        text["earlier"].erase(text["earlier"].size() - 1);
    }
  }
  d.SetString(F::kText, text.dump());
  return d;
}

std::optional<RoundState> DecodeRoundState(const PacketData& d) {
  RoundState s;
  auto phase = d.GetInt(F::kPhase), step = d.GetInt(F::kVoteStep), letter = d.GetInt(F::kLetter),
       language = d.GetInt(F::kLanguage), ticks = d.GetInt(F::kElapsedTicks),
       left = d.GetInt(F::kMsLeft);
  auto text = d.GetString(F::kText);
  if (!phase || !step || !letter || !language || !ticks || !left || !text)
    return std::nullopt;
  if (*phase < 0 || *phase > static_cast<int>(RoundPhaseCode::kOver) || *step < 0 ||
      *step > kStateCategories || *letter < -1 ||
      *letter >= static_cast<int>(kArabicLetters.size()) || *ticks < 0 || *left < -1)
    return std::nullopt;
  s.phase = static_cast<RoundPhaseCode>(*phase);
  s.voteStep = *step;
  s.letter = *letter;
  s.language = *language;
  s.elapsedTicks = *ticks;
  s.msLeft = *left;
  // With exceptions switched off, broken JSON yields a discarded value that is not an object, so
  // the next test catches it. That test must also come before value(), which throws on anything
  // but an object.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object())
    return std::nullopt;
  // A missing list becomes null here and is refused, whereas missing winners or earlier rounds
  // default to an empty list and pass.
  const json& votes = j.value("votes", json());
  if (!votes.is_array() || votes.size() != kStateSeats * kStateCategories)
    return std::nullopt;
  for (size_t i = 0; i < votes.size(); ++i) {
    const json& v = votes[i];
    if (!v.is_array() || v.size() != 3 || !v[0].is_number_integer() || !v[1].is_number_integer() ||
        !v[2].is_number_integer())
      return std::nullopt;
    int up = v[0].get<int>(), down = v[1].get<int>(), mine = v[2].get<int>();
    if (up < 0 || up > kMaxVotes || down < 0 || down > kMaxVotes || mine < 0 || mine > 1)
      return std::nullopt;
    // Undoes the flat order: the quotient is the seat, the remainder the category.
    s.up[i / kStateCategories][i % kStateCategories] = up;
    s.down[i / kStateCategories][i % kStateCategories] = down;
    s.mine[i / kStateCategories][i % kStateCategories] = mine;
  }
  if (!ReadWinners(j.value("winners", json::array()), s.winners))
    return std::nullopt;
  // More than two earlier rounds refuse the whole state, and EncodeRoundState does not cap their
  // number, so whoever fills the state must keep to two.
  const json& earlier = j.value("earlier", json::array());
  if (!earlier.is_array() || earlier.size() > 2)
    return std::nullopt;
  for (const auto& r : earlier) {
    EarlierRound round;
    if (!r.is_object() || !r.value("letter", json()).is_string() ||
        !r.value("points", json()).is_number_integer())
      return std::nullopt;
    // Indexing a const object requires the key to exist, which the type tests above have
    // established.
    round.letter = r["letter"].get<std::string>();
    round.points = r["points"].get<int>();
    if ((round.letter != "A" && round.letter != "B") ||
        !ReadWinners(r.value("winners", json::array()), round.winners))
      return std::nullopt;
    s.earlier.push_back(std::move(round));
  }
  return s;
}

}  // namespace qv::proto
