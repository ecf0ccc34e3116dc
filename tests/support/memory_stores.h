#pragma once
// The device's key-value store and protected store, in memory: the same
// stores a world uses when its program gives it none. Tests read them back
// directly (Ints(), Strings(), Entries()) to check what the game stored;
// Save() only counts, since there is no medium.

#include "qv/platform/null_services.h"

namespace qv::test {

using MemoryKeyValueStore = NullKeyValueStore;
using MemoryProtectedStore = NullProtectedStore;

}  // namespace qv::test
