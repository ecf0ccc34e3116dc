/*
 * Reads the JSON script that tells each bot how to behave, and picks the words a bot types.
 * ParseScript checks the outer shape and hands each entry to ReadClient, which checks one key at a
 * time and stops at the first bad value with a message; one bad client refuses the whole script.
 * ScriptFile::For later maps a client's number to its entry. AnswersFor turns the stored rules
 * into one word per category with the help of AutoWord, while StrongAnswers makes random words and
 * ignores the rules.
 */
#include "qv/bot/bot_script.h"

#include <algorithm>
#include <array>

namespace qv::bot {

namespace {

// A few words for each English letter. The category does not matter to the
// bot: the other players' votes decide whether a word counts.
const std::map<std::string, std::vector<std::string>>& EnglishWords() {
  // Built on the first call and shared afterwards. The keys are capital letters, so AutoWord finds
  // nothing here for "a".
  static const std::map<std::string, std::vector<std::string>> words = {
      {"A", {"Adam", "Ant", "Apple", "Anchor", "Austria", "Alice", "Ape", "Axe"}},
      {"B", {"Bob", "Bear", "Birch", "Bottle", "Brazil", "Bella", "Bee", "Bell"}},
      {"C", {"Carl", "Cat", "Cedar", "Chair", "Chile", "Clara", "Cow", "Cup"}},
      {"D", {"Dan", "Dog", "Daisy", "Drum", "Denmark", "Dora", "Duck", "Desk"}},
      {"E", {"Emma", "Eagle", "Elm", "Engine", "Egypt", "Eric", "Eel", "Egg"}},
      {"F", {"Fred", "Fox", "Fern", "Fork", "France", "Fiona", "Frog", "Flag"}},
      {"G", {"Gina", "Goat", "Grass", "Glove", "Greece", "Greg", "Goose", "Gate"}},
      {"H", {"Hana", "Horse", "Holly", "Hammer", "Hungary", "Hugo", "Hen", "Hat"}},
      {"I", {"Ivan", "Ibis", "Ivy", "Iron", "India", "Ida", "Impala", "Ink"}},
      {"J", {"Jack", "Jaguar", "Jasmine", "Jar", "Japan", "Jane", "Jay", "Jug"}},
      {"K", {"Kate", "Koala", "Kale", "Kettle", "Kenya", "Karl", "Kiwi", "Key"}},
      {"L", {"Leo", "Lion", "Lily", "Lamp", "Laos", "Lena", "Lark", "Lock"}},
      {"M", {"Mia", "Mouse", "Maple", "Mirror", "Mexico", "Max", "Mole", "Mug"}},
      {"N", {"Nina", "Newt", "Nettle", "Needle", "Nepal", "Noah", "Nightingale", "Nail"}},
      {"O", {"Omar", "Otter", "Oak", "Oven", "Oman", "Olga", "Owl", "Oar"}},
      {"P", {"Paul", "Panda", "Pine", "Pencil", "Peru", "Pia", "Pig", "Pot"}},
      {"Q", {"Quinn", "Quail", "Quince", "Quilt", "Qatar", "Queenie", "Quokka", "Quill"}},
      {"R", {"Rita", "Rabbit", "Rose", "Rope", "Russia", "Rob", "Rat", "Ring"}},
      {"S", {"Sam", "Snake", "Sage", "Spoon", "Spain", "Sara", "Seal", "Sock"}},
      {"T", {"Tom", "Tiger", "Tulip", "Table", "Togo", "Tina", "Toad", "Tent"}},
      {"U", {"Uma", "Urchin", "Ulmus", "Umbrella", "Uganda", "Ulf", "Unicorn", "Urn"}},
      {"V", {"Vera", "Viper", "Violet", "Vase", "Vietnam", "Vic", "Vole", "Van"}},
      {"W", {"Will", "Wolf", "Willow", "Wheel", "Wales", "Wanda", "Wasp", "Watch"}},
      {"X", {"Xavier", "Xerus", "Xylosma", "Xylophone", "Xanadu", "Xena", "Xenops", "Xray"}},
      {"Y", {"Yusuf", "Yak", "Yew", "Yoyo", "Yemen", "Yara", "Yabby", "Yarn"}},
      {"Z", {"Zoe", "Zebra", "Zinnia", "Zipper", "Zambia", "Zack", "Zebu", "Zero"}},
  };
  return words;
}

// Arabic letters get the letter followed by a short ending: enough to be
// voted on and to pass the first-letter check, not a dictionary word.
constexpr std::array<const char*, 6> kArabicEndings = {"ام", "ور", "ين", "يل", "اب", "ود"};

bool ReadLeave(const nlohmann::json& v, ClientScript& c, std::string& error) {
  // null is accepted and leaves c.leave as it was, the same as not giving the key.
  if (v.is_null())
    return true;
  if (!v.is_string()) {
    error = "\"leave\" must be \"waiting\", \"typing\", \"voting\" or null";
    return false;
  }
  const std::string s = v.get<std::string>();
  if (s == "waiting") {
    c.leave = LeavePoint::kWaiting;
  } else if (s == "typing") {
    c.leave = LeavePoint::kTyping;
  } else if (s == "voting") {
    c.leave = LeavePoint::kVoting;
  } else {
    error = "\"leave\" must be \"waiting\", \"typing\", \"voting\" or null, not \"" + s + "\"";
    return false;
  }
  return true;
}

bool ReadAnswerSet(const nlohmann::json& v, std::map<std::string, AnswerRule>& out,
                   std::string& error) {
  if (v.is_string()) {
    // "auto" leaves out empty, but the caller has already created the entry for this letter. That
    // matters in AnswersFor: an empty entry still takes precedence over "*".
    if (v.get<std::string>() != "auto") {
      error = "a letter's answers are \"auto\" or an object of categories";
      return false;
    }
    return true;  // every category automatic
  }
  if (!v.is_object()) {
    error = "a letter's answers are \"auto\" or an object of categories";
    return false;
  }
  for (auto& [key, word] : v.items()) {
    // A misspelt category is refused with the list of valid names, since AnswersFor would not find
    // its rule.
    if (proto::CategoryOfName(key) < 0) {
      std::string names;
      for (const std::string& name : kCategoryNames)
        names += (names.empty() ? "" : ", ") + name;
      error = "unknown category \"" + key + "\" (" + names + ")";
      return false;
    }
    if (!word.is_string()) {
      error = "the answer for " + key + " must be text";
      return false;
    }
    // size() counts UTF-8 bytes, not letters: Arabic letters take two bytes each, so 32 of them
    // reach the limit.
    const std::string w = word.get<std::string>();
    // A person types a short word; a long text would only be cut by the field.
    if (w.size() > 64) {
      error = "the answer for " + key + " is longer than 64 bytes";
      return false;
    }
    // Only the exact text "auto" asks for a generated word. An empty text is a fixed answer too:
    // the category is left blank.
    out[key] = w == "auto" ? AnswerRule{} : AnswerRule{false, w};
  }
  return true;
}

bool ReadClient(const nlohmann::json& v, ClientScript& c, std::string& error) {
  if (!v.is_object()) {
    error = "each client is an object";
    return false;
  }
  // Each key is checked on its own, and keys that are absent keep the defaults of ClientScript.
  for (auto& [key, value] : v.items()) {
    if (key == "language") {
      if (!value.is_string() || (value != "English" && value != "Arabic")) {
        error = "\"language\" is \"English\" or \"Arabic\"";
        return false;
      }
      c.language = value.get<std::string>();
    } else if (key == "answers") {
      // The short form "answers": "auto" is stored under "*", the entry AnswersFor falls back to.
      // The object form may name "*" itself beside single letters.
      if (value.is_string()) {
        if (!ReadAnswerSet(value, c.answers["*"], error))
          return false;
      } else if (value.is_object()) {
        for (auto& [letter, set] : value.items())
          if (!ReadAnswerSet(set, c.answers[letter], error))
            return false;
      } else {
        error = "\"answers\" is \"auto\" or an object keyed by letter";
        return false;
      }
    } else if (key == "autoOffset") {
      // Read as 64 bits for the range check, before the value is narrowed: as an int, 4294967296
      // could wrap to 0 and pass.
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 1000) {
        error = "\"autoOffset\" is a whole number from 0 to 1000";
        return false;
      }
      c.autoOffset = value.get<int>();
    } else if (key == "strong") {
      if (!value.is_boolean()) {
        error = "\"strong\" is true or false";
        return false;
      }
      c.strong = value.get<bool>();
    } else if (key == "leaveAtRoster") {
      if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 6) {
        error = "\"leaveAtRoster\" is a whole number from 1 to 6";
        return false;
      }
      c.leaveAtRoster = value.get<int>();
    } else if (key == "stop") {
      if (!value.is_boolean()) {
        error = "\"stop\" is true or false";
        return false;
      }
      c.stop = value.get<bool>();
    } else if (key == "stopAfterSeconds") {
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 600) {
        error = "\"stopAfterSeconds\" is a number from 0 to 600";
        return false;
      }
      c.stopAfterSeconds = value.get<double>();
    } else if (key == "votes") {
      // A value that is not text becomes nullopt here and so shares the error below with an
      // unknown name.
      auto p = value.is_string() ? ParseVotePolicy(value.get<std::string>()) : std::nullopt;
      if (!p) {
        error = "\"votes\" is allTrue, allFalse, random or trueUnlessEmpty";
        return false;
      }
      c.votes = p;
    } else if (key == "voteSeed") {
      // The JSON parser stores a whole number without a sign as unsigned, so this one test refuses
      // negatives and fractions and still allows the full 64-bit range.
      if (!value.is_number_unsigned()) {
        error = "\"voteSeed\" is a whole number";
        return false;
      }
      c.voteSeed = value.get<uint64_t>();
    } else if (key == "social") {
      // RunBots copies this into the client's settings as its development account, so an empty id
      // is refused rather than passed on.
      if (!value.is_string() || value.get<std::string>().empty() ||
          value.get<std::string>().size() > 64) {
        error = "\"social\" is a development account id";
        return false;
      }
      c.social = value.get<std::string>();
    } else if (key == "host") {
      // The order of these tests matters: on a const object, operator[] must not be used for a key
      // that is absent, so contains comes first.
      if (!value.is_object() || !value.contains("invite") || !value["invite"].is_array() ||
          value["invite"].empty() || value["invite"].size() > 5) {
        error = "\"host\" is an object with \"invite\": one to five client indexes or user ids";
        return false;
      }
      // Filled on the side and moved into c.host once all its keys have passed.
      HostScript h;
      for (auto& [hk, hv] : value.items()) {
        if (hk == "invite") {
          for (auto& who : hv) {
            // Kept as JSON because the type carries the meaning: 2 is the client with index 2, "2"
            // is a user id.
            if (!who.is_string() && !(who.is_number_integer() && who.get<int64_t>() >= 0)) {
              error = "\"invite\" holds client indexes or user ids";
              return false;
            }
            h.invite.push_back(who);
          }
        } else if (hk == "startWhen") {
          // Comparing the JSON value with text also refuses numbers and other types, so the get
          // below has a string to read.
          if (hv != "answered" && hv != "expired" && hv != "created" && hv != "answers") {
            error = "\"startWhen\" is \"answered\", \"expired\", \"created\" or \"answers\"";
            return false;
          }
          h.startWhen = hv.get<std::string>();
        } else if (hk == "leaveAtAccepted") {
          if (!hv.is_number_integer() || hv.get<int64_t>() < 1 || hv.get<int64_t>() > 5) {
            error = "\"leaveAtAccepted\" is a whole number from 1 to 5";
            return false;
          }
          h.leaveAtAccepted = hv.get<int>();
        } else {
          error = "unknown key \"host." + hk + "\"";
          return false;
        }
      }
      c.host = std::move(h);
    } else if (key == "answer") {
      // A value that is not text equals none of the three and ends in the error branch.
      if (value == "accept")
        c.answer = InviteAnswer::kAccept;
      else if (value == "decline")
        c.answer = InviteAnswer::kDecline;
      else if (value == "expire")
        c.answer = InviteAnswer::kExpire;
      else {
        error = "\"answer\" is \"accept\", \"decline\" or \"expire\"";
        return false;
      }
    } else if (key == "loginOnly") {
      if (!value.is_boolean()) {
        error = "\"loginOnly\" is true or false";
        return false;
      }
      c.loginOnly = value.get<bool>();
    } else if (key == "setCoins") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 100000) {
        error = "\"setCoins\" is a whole number from 0 to 100000";
        return false;
      }
      c.setCoins = value.get<int>();
    } else if (key == "leave") {
      // ReadLeave has already written its message, so a failure only needs passing on.
      if (!ReadLeave(value, c, error))
        return false;
    } else if (key == "cut") {
      // Unlike "leave", a cut has no "waiting" point; "stall" and "twinAt" below have the same two
      // choices.
      if (value == "typing") {
        c.cut = LeavePoint::kTyping;
      } else if (value == "voting") {
        c.cut = LeavePoint::kVoting;
      } else {
        error = "\"cut\" is \"typing\" or \"voting\"";
        return false;
      }
    } else if (key == "stall") {
      if (value == "typing") {
        c.stall = LeavePoint::kTyping;
      } else if (value == "voting") {
        c.stall = LeavePoint::kVoting;
      } else {
        error = "\"stall\" is \"typing\" or \"voting\"";
        return false;
      }
    } else if (key == "stallSeconds" || key == "stallAfterSeconds") {
      // The two keys share the upper limit but not the lower: a stall of 0 seconds is refused,
      // while a delay of 0 before it is allowed.
      const bool length = key == "stallSeconds";
      if (!value.is_number() || value.get<double>() < 0 || (length && value.get<double>() <= 0) ||
          value.get<double>() > 120) {
        error = "\"" + key + "\" is a number of seconds " + (length ? "above" : "from") +
                " 0, at most 120";
        return false;
      }
      (length ? c.stallSeconds : c.stallAfterSeconds) = value.get<double>();
    } else if (key == "restartAfterSeconds") {
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 120) {
        error = "\"restartAfterSeconds\" is a number of seconds from 0 to 120";
        return false;
      }
      c.restartAfterSeconds = value.get<double>();
    } else if (key == "twinOf") {
      // Checks the range alone, because the number of clients is not known here. RunBots compares
      // the index with its players before it uses it.
      if (!value.is_number_integer() || value.get<int>() < 0 || value.get<int>() > 999) {
        error = "\"twinOf\" is a client's index";
        return false;
      }
      c.twinOf = value.get<int>();
    } else if (key == "twinAfterSeconds") {
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 120) {
        error = "\"twinAfterSeconds\" is a number of seconds from 0 to 120";
        return false;
      }
      c.twinAfterSeconds = value.get<double>();
    } else if (key == "twinAt") {
      if (value == "typing") {
        c.twinAt = LeavePoint::kTyping;
      } else if (value == "voting") {
        c.twinAt = LeavePoint::kVoting;
      } else {
        error = "\"twinAt\" is \"typing\" or \"voting\"";
        return false;
      }
    } else if (key == "cutSeconds") {
      // 0 is refused in a script; RunBots itself calls Cut(0) when an app quits.
      if (!value.is_number() || value.get<double>() <= 0 || value.get<double>() > 120) {
        error = "\"cutSeconds\" is a number of seconds above 0, at most 120";
        return false;
      }
      c.cutSeconds = value.get<double>();
    } else if (key == "leaveHow") {
      if (value == "menu") {
        c.leaveHow = LeaveHow::kMenu;
      } else if (value == "quit") {
        c.leaveHow = LeaveHow::kQuit;
      } else {
        error = "\"leaveHow\" is \"menu\" or \"quit\"";
        return false;
      }
    } else if (key != "name") {
      // "name" is accepted and not stored, so a script can label its clients. Any other unknown
      // key is an error, so a misspelt option cannot go unnoticed.
      error = "unknown key \"" + key + "\" in a client";
      return false;
    }
  }
  return true;
}

}  // namespace

// The match is exact, including case. VotePolicyName is the reverse, so a new policy needs a line
// in both.
std::optional<VotePolicy> ParseVotePolicy(const std::string& text) {
  if (text == "allTrue")
    return VotePolicy::kAllTrue;
  if (text == "allFalse")
    return VotePolicy::kAllFalse;
  if (text == "random")
    return VotePolicy::kRandom;
  if (text == "trueUnlessEmpty")
    return VotePolicy::kTrueUnlessEmpty;
  if (text == "none")
    return VotePolicy::kNone;
  return std::nullopt;
}

std::string VotePolicyName(VotePolicy policy) {
  switch (policy) {
    case VotePolicy::kAllTrue:
      return "allTrue";
    case VotePolicy::kAllFalse:
      return "allFalse";
    case VotePolicy::kRandom:
      return "random";
    case VotePolicy::kTrueUnlessEmpty:
      return "trueUnlessEmpty";
    case VotePolicy::kNone:
      return "none";
  }
  // Reached only by a value outside the cases above; it gives the function a result on that path
  // as well.
  return "allTrue";
}

// The last entry serves the clients beyond the list: with 2 entries, clients 1, 2, 3 and so on
// share entry 1. An empty list gives the defaults. The result is a copy, so changing it does not
// change the script.
ClientScript ScriptFile::For(size_t index) const {
  if (clients.empty())
    return ClientScript{};
  return clients[index < clients.size() ? index : clients.size() - 1];
}

std::optional<ScriptFile> ParseScript(const nlohmann::json& doc, std::string& error) {
  // Whether the key exists is tested before doc["clients"] is read, since operator[] on a const
  // object needs the key to be there.
  if (!doc.is_object() || !doc.contains("clients") || !doc["clients"].is_array()) {
    error = "a script is an object with a \"clients\" array";
    return std::nullopt;
  }
  // The last index this allows is 999, the same as the upper limit of "twinOf".
  if (doc["clients"].size() > 1000) {
    error = "a script names at most 1000 clients";
    return std::nullopt;
  }
  ScriptFile file;
  for (size_t i = 0; i < doc["clients"].size(); ++i) {
    ClientScript c;
    if (!ReadClient(doc["clients"][i], c, error)) {
      // Puts the position in front of ReadClient's message, as in: client 2: "stop" is true or
      // false. The clients read before it are dropped with file.
      error = "client " + std::to_string(i) + ": " + error;
      return std::nullopt;
    }
    file.clients.push_back(std::move(c));
  }
  return file;
}

// Gives as many different words as there are categories, each the letter plus five random ones.
// The caller owns the generator and its state moves on, so a second call gives other words.
std::vector<std::string> StrongAnswers(const std::string& letter, std::mt19937_64& random) {
  // Arabic letters that join on both sides, so the tail reads as one word.
  static const std::array<const char*, 8> kArabicTail = {"ب", "ت", "س", "ل", "م", "ن", "ه", "ي"};
  // A first byte of 0x80 or more means the letter is not ASCII and is taken as Arabic here. The
  // cast is needed because char may be signed, which would make such a byte negative. An empty
  // letter counts as not Arabic.
  const bool arabic = !letter.empty() && static_cast<unsigned char>(letter[0]) >= 0x80;
  std::vector<std::string> out;
  // Runs until enough different words are found; a repeat is thrown away and drawn again. There
  // are 8^5 = 32768 Arabic tails and 26^5 = 11881376 Latin ones, so repeats are rare.
  while (out.size() < kCategoryNames.size()) {
    std::string word = letter;
    for (int i = 0; i < 5; ++i) {
      if (arabic)
        word +=
            kArabicTail[std::uniform_int_distribution<size_t>(0, kArabicTail.size() - 1)(random)];
      else
        word += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
    }
    if (std::find(out.begin(), out.end(), word) == out.end())
      out.push_back(word);
  }
  return out;
}

// n may be any size, as it wraps around the list: for "A", n = 9 gives 9 % 8 = 1, "Ant".
std::string AutoWord(const std::string& letter, size_t n) {
  auto& english = EnglishWords();
  auto it = english.find(letter);
  if (it != english.end())
    return it->second[n % it->second.size()];
  // An empty letter, or an ASCII one without an entry, gives an empty answer rather than a made-up
  // word.
  if (letter.empty() || static_cast<unsigned char>(letter[0]) < 0x80)
    return {};
  // There are six endings, so n = 7 takes the ending at index 1.
  return letter + kArabicEndings[n % kArabicEndings.size()];
}

// The result has one entry per category, in the order of kCategoryNames; a blank answer keeps its
// place as an empty string.
std::vector<std::string> AnswersFor(const ClientScript& script, const std::string& letter,
                                    int clientIndex) {
  // The letter's own rules replace those under "*" and are not merged with them. If "*" fixes a
  // word for a category and "A" is "auto", the answers for A are all generated.
  const std::map<std::string, AnswerRule>* rules = nullptr;
  if (auto it = script.answers.find(letter); it != script.answers.end())
    rules = &it->second;
  else if (auto any = script.answers.find("*"); any != script.answers.end())
    rules = &any->second;
  std::vector<std::string> out;
  for (size_t k = 0; k < kCategoryNames.size(); ++k) {
    // Starts from the default rule for each category, so one the script does not mention gets a
    // generated word.
    AnswerRule rule;
    if (rules)
      if (auto r = rules->find(kCategoryNames[k]); r != rules->end())
        rule = r->second;
    if (rule.automatic) {
      // Adding k gives neighbouring categories different words, and the client's number sets
      // neighbours apart. For "A", client 2 starts at index 2 with "Apple" and goes on with
      // "Anchor", while client 3 starts with "Anchor". With eight words per letter, clients 0 and
      // 8 give the same answers, as do two clients with the same autoOffset.
      const size_t n = static_cast<size_t>(script.autoOffset.value_or(clientIndex)) + k;
      out.push_back(AutoWord(letter, n));
    } else {
      out.push_back(rule.word);
    }
  }
  return out;
}

}  // namespace qv::bot
