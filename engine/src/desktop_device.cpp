/*
 * Gives a desktop program its random numbers, version, language name, way to open web addresses
 * and way to quit. OpenUrl checks an address and passes it to launcher_, which by default is
 * Spawn; Spawn starts the process and notes its id in children_. ReapChildren later collects
 * finished processes, at the next OpenUrl and at destruction.
 */
#include "qv/engine/desktop_device.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#ifndef QV_APP_VERSION
#error "QV_APP_VERSION must be defined by the build"
#endif

// POSIX leaves this declaration to the program. Spawn passes it on so that the child gets the same
// environment.
extern char** environ;

namespace qv {

// --- StdRandom -----------------------------------------------------------------

namespace {

// Each draw gives 32 bits: the first fills the upper half of the seed, the second the lower.
uint64_t FreshSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

StdRandom::StdRandom() : engine_(FreshSeed()) {}

// Range(1, 7) gives 1 to 6; the distribution includes both ends, hence the - 1. An empty or
// reversed range returns its minimum, so Range(5, 5) is 5.
int StdRandom::Range(int minInclusive, int maxExclusive) {
  if (maxExclusive <= minInclusive)
    return minInclusive;
  std::uniform_int_distribution<int> d(minInclusive, maxExclusive - 1);
  return d(engine_);
}

// The shift by 11 keeps 53 bits only if the engine yields full 64-bit words.
double StdRandom::Value() {
  // 53 random bits over 2^53: exactly uniform on [0, 1) and never 1, which
  // uniform_real_distribution can return after rounding.
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

// --- language ------------------------------------------------------------------

std::string LanguageFromLocale(std::string_view locale) {
  // "ll_CC.codeset@modifier": the language is the letters before '_', '.', '@'.
  size_t end = 0;
  while (end < locale.size() && std::isalpha(static_cast<unsigned char>(locale[end])))
    ++end;
  std::string code;
  for (size_t i = 0; i < end; ++i)
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(locale[i])));
  // "pt_BR.UTF-8" stops at '_' with "pt" and gives Portuguese; "en-US" stops at '-' and is
  // Unknown.
  if (end < locale.size() && locale[end] != '_' && locale[end] != '.' && locale[end] != '@')
    return "Unknown";
  // Codes here must be lower case, as the code was lowered above. The whole code is compared, so
  // "fil" does not match "fi".
  static const std::pair<const char*, const char*> kNames[] = {
      {"ar", "Arabic"},     {"en", "English"},   {"fr", "French"},     {"de", "German"},
      {"es", "Spanish"},    {"it", "Italian"},   {"pt", "Portuguese"}, {"nl", "Dutch"},
      {"ru", "Russian"},    {"uk", "Ukrainian"}, {"pl", "Polish"},     {"cs", "Czech"},
      {"sk", "Slovak"},     {"hu", "Hungarian"}, {"ro", "Romanian"},   {"bg", "Bulgarian"},
      {"el", "Greek"},      {"tr", "Turkish"},   {"fa", "Persian"},    {"ur", "Urdu"},
      {"he", "Hebrew"},     {"hi", "Hindi"},     {"bn", "Bengali"},    {"zh", "Chinese"},
      {"ja", "Japanese"},   {"ko", "Korean"},    {"vi", "Vietnamese"}, {"th", "Thai"},
      {"id", "Indonesian"}, {"ms", "Malay"},     {"sv", "Swedish"},    {"no", "Norwegian"},
      {"nb", "Norwegian"},  {"da", "Danish"},    {"fi", "Finnish"},    {"is", "Icelandic"},
      {"ga", "Irish"},      {"ca", "Catalan"},   {"eu", "Basque"},     {"hr", "Croatian"},
      {"sr", "Serbian"},    {"sl", "Slovenian"}, {"lt", "Lithuanian"}, {"lv", "Latvian"},
      {"et", "Estonian"},   {"sw", "Swahili"},   {"af", "Afrikaans"},  {"ku", "Kurdish"},
  };
  for (auto& [c, name] : kNames)
    if (code == c)
      return name;
  return "Unknown";
}

// --- DesktopDevice ---------------------------------------------------------------

DesktopDevice::DesktopDevice() {
  // The lambda keeps this, so the device must stay where it was built.
  launcher_ = [this](const std::vector<std::string>& argv) { return Spawn(argv); };
}

DesktopDevice::~DesktopDevice() {
  ReapChildren();
}

std::string DesktopDevice::AppVersion() const {
  return QV_APP_VERSION;
}

std::string DesktopDevice::Language() const {
  // LC_ALL overrides LANG, as everywhere else on the desktop.
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset, but the first filled one decides: LC_ALL=C gives Unknown
    // whatever LANG says.
    if (v && *v)
      return LanguageFromLocale(v);
  }
  return "Unknown";
}

bool DesktopDevice::IsBrowsableUrl(std::string_view url) {
  auto lowerStarts = [&](std::string_view prefix) {
    if (url.size() < prefix.size())
      return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
        return false;
    return true;
  };
  size_t rest = 0;
  if (lowerStarts("https://"))
    rest = 8;
  else if (lowerStarts("http://"))
    rest = 7;
  else
    return false;
  if (url.size() <= rest || url[rest] == '/' || url.size() > 4096)
    return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return false;
  return true;
}

void DesktopDevice::OpenUrl(const std::string& url) {
  ReapChildren();
  if (!IsBrowsableUrl(url)) {
    spdlog::warn("refused to open an address that is not http or https");
    return;
  }
  // Success means only that the opener started, not that a page was shown.
  if (!launcher_({"xdg-open", url}))
    spdlog::error("could not start the browser");
}

// Needs at least the program name in argv. The pointers in args borrow argv's strings, which
// outlive the call.
bool DesktopDevice::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // No shell: the address is one argument, whatever it holds.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so rc is read rather than errno.
  if (rc != 0) {
    spdlog::error("cannot start {}: {}", argv[0], std::strerror(rc));
    return false;
  }
  children_.push_back(pid);
  return true;
}

void DesktopDevice::ReapChildren() {
  // The opener returns quickly; collect it so that it leaves no zombie.
  std::erase_if(children_, [](pid_t pid) {
    int status = 0;
    // WNOHANG returns 0 for a child still running, which stays listed. ECHILD means there is
    // nothing left to collect, so that id goes too.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void DesktopDevice::Quit() {
  if (onQuit_)
    onQuit_();
}

}  // namespace qv
