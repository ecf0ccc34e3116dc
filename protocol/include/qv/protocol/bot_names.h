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

// Display names by script (0 for the English bots, 1 for the Arabic ones),
// round letter ("A", "B", "C") and bot number 1 to 5: the English and the
// Arabic bot of a letter and number are the same person, written in the
// match's own script.
inline constexpr std::array<std::array<std::array<std::string_view, 5>, 3>, 2> kDisplayNames{{
    {{
        {"Nour Talabi", "Rami Zaidoun", "Tariq Bakour", "Yasmin Lutfa", "Farah Lutfa"},
        {"Wafa Qaddour", "Lina Rabbani", "Rania Tawfiq", "Nada Qaddour", "Amal Ghazal"},
        {"Zeina Barakat", "Asma Fawzi", "Omar Nassar", "Bassel Yaqub", "Ghassan Ramli"},
    }},
    {{
        {"نور طلبي", "رامي زيدون", "طارق بكور", "ياسمين لطفة", "فرح لطفة"},
        {"وفاء قدور", "لينا رباني", "رانيا توفيق", "ندى قدور", "أمل غزال"},
        {"زينة بركات", "أسماء فوزي", "عمر نصار", "باسل يعقوب", "غسان رملي"},
    }},
}};

// The display name of a bot account ("botA01" gives "Nour Talabi"); any
// other name comes back unchanged.
std::string DisplayNameOf(const std::string& accountName);

// Whether a person's name would pass for a bot: it begins with "bot" in any
// case (after leading blanks), or it is a bot's display name, whatever its
// case and spacing.
bool ImitatesBot(std::string_view name);

}  // namespace qv::bots
