#pragma once
// A private X server for window tests and benchmarks: Xvfb on the first free
// display number, started once per process and stopped at exit. A window
// system needs no window manager for what these tests do.

#include <string>

namespace qv::testing {

// Sets DISPLAY to a fresh Xvfb (unless QV_RENDER_USE_DISPLAY=1 keeps the
// current one); empty on success, else why it failed.
std::string StartVirtualDisplay();
void StopVirtualDisplay();
// The Xvfb started here (for benchmarks that count its CPU), or -1.
int VirtualDisplayPid();

}  // namespace qv::testing
