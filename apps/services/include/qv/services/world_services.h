#pragma once
// The one place that wires a world's services to the real world. The desktop
// window, the headless clients and the end-to-end tests build their worlds
// through it: each brings what is its own (its device, its sound, a seeded
// random source, stores of its choosing, another relay client) and the rest
// is made here from the settings.

#include <filesystem>

#include "qv/engine/world.h"

namespace qv {

// Fills every empty slot of services with its real implementation:
//   prefs, secrets  the stored settings and the protected store in profileDir
//                   (required when either is not given);
//   random          numbers seeded from the system;
//   device          the desktop's device;
//   web             libcurl requests, trusting services.settings' word
//                   service certificate;
//   backend         the WebSocket backend at services.settings.backendUrl;
//   realtime        the ENet relay client;
//   socialSdk       the social network's client;
//   push            the push-messaging client of the development push service.
// The backend and the social network's client keep references to the
// protected store, the web requests and the device; WorldServices destroys
// its members in reverse order, so they go before what they refer to.
WorldServices MakeWorldServices(WorldServices services,
                                const std::filesystem::path& profileDir = {});

}  // namespace qv
