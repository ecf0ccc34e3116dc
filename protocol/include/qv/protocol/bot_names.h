#pragma once
// The bots' names, shared by the game (which shows a bot under its display
// name) and the server (which keeps people from passing for bots).
//
// A bot's account is named "bot" + match group + number ("botA01"); the
// game takes a player whose name begins with "bot" for a bot.

#include <array>
#include <string>
#include <string_view>

namespace qv::bots {

// Bot accounts of a match group ("botA01" .. "botA09"); a match seats at
// most five of them, and the server draws which.
inline constexpr int kAccountsPerGroup = 9;

// Display names by script (0 for the English bots, 1 for the Arabic ones),
// round letter ("A", "B", "C") and bot number 1 to 9: the English and the
// Arabic bot of a letter and number are the same person, written in the
// match's own script.
inline constexpr std::array<std::array<std::array<std::string_view, kAccountsPerGroup>, 3>, 2>
    kDisplayNames{{
        {{
            {"Nour Talabi", "Rami Zaidoun", "Tariq Bakour", "Yasmin Lutfa", "Farah Lutfa",
             "Hadi Sarraf", "Maya Khoury", "Karim Azar", "Dana Mansour"},
            {"Wafa Qaddour", "Lina Rabbani", "Rania Tawfiq", "Nada Qaddour", "Amal Ghazal",
             "Fadi Jaber", "Reem Saleh", "Ziad Hamdan", "Hiba Nader"},
            {"Zeina Barakat", "Asma Fawzi", "Omar Nassar", "Bassel Yaqub", "Ghassan Ramli",
             "Salim Darwish", "Lama Qasim", "Nabil Sabbagh", "Rasha Aoun"},
        }},
        {{
            {"نور طلبي", "رامي زيدون", "طارق بكور", "ياسمين لطفة", "فرح لطفة", "هادي صراف",
             "مايا خوري", "كريم عازر", "دانة منصور"},
            {"وفاء قدور", "لينا رباني", "رانيا توفيق", "ندى قدور", "أمل غزال", "فادي جابر",
             "ريم صالح", "زياد حمدان", "هبة نادر"},
            {"زينة بركات", "أسماء فوزي", "عمر نصار", "باسل يعقوب", "غسان رملي", "سليم درويش",
             "لمى قاسم", "نبيل صباغ", "رشا عون"},
        }},
    }};

// The display name of a bot account ("botA01" gives "Nour Talabi"); any
// other name comes back unchanged.
std::string DisplayNameOf(const std::string& accountName);

// Bots' levels by round letter and bot number, the same for the English and
// the Arabic bot: varied within a round, higher in the later rounds.
inline constexpr std::array<std::array<int, kAccountsPerGroup>, 3> kLevels{{
    {3, 6, 2, 8, 4, 5, 7, 2, 9},
    {5, 9, 3, 7, 11, 4, 8, 6, 10},
    {12, 6, 10, 4, 8, 11, 7, 9, 5},
}};

// A bot account's level ("botA01" gives 3), shown with its name and setting
// how fast it types; 1 for any other name.
int LevelOf(const std::string& accountName);

// Whether a person's name would pass for a bot: it begins with "bot" in any
// case (after leading blanks), or it is a bot's display name, whatever its
// case and spacing.
bool ImitatesBot(std::string_view name);

}  // namespace qv::bots
