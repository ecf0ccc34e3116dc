#pragma once

// What the benchmarks ask of the machine: pin themselves or a forked server to
// some cores, and read how much CPU a process has used.

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qv::bench {

// The cores of a list such as "2", "3-8" or "1,4-5".
inline cpu_set_t CpuSet(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(cpus);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int a = std::atoi(part.substr(0, dash).c_str());
    int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c)
      CPU_SET(c, &set);
  }
  return set;
}

// Pins the calling process to a list of cores; an empty list leaves it be.
inline bool Pin(const std::string& cpus) {
  if (cpus.empty())
    return true;
  cpu_set_t set = CpuSet(cpus);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// CPU seconds a process has used so far (all threads, user + system), from /proc.
inline double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0)
    return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::stringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::atof(field.c_str());
    if (i == 15)
      stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace qv::bench
