#pragma once
// Where the files a scene names are found. A scene writes "assets/coin.png"
// (from the content root) or "coin.png" (inside the assets folder); nothing
// it writes may leave those folders.

#include <string>
#include <vector>

namespace qv::sdl {

struct AssetPaths {
  std::string contentRoot;  // the folder that holds assets/
  std::string assetsDir;    // usually <contentRoot>/assets
};

// The file an asset name means, trying the extensions when it has none;
// empty when the name is unsafe (absolute, "..") or no file exists.
std::string ResolveAsset(const AssetPaths& paths, const std::string& name,
                         const std::vector<std::string>& extensions);
// True when the name stays inside its folder.
bool SafeAssetName(const std::string& name);

}  // namespace qv::sdl
