#pragma once
// A picture handle: encoded image bytes (PNG or JPEG) or an asset path. The
// renderer decodes; the game only passes handles around and compares them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct PictureData {
  std::string asset;           // path under the assets folder, or empty
  std::vector<uint8_t> bytes;  // encoded image when downloaded
  std::string source;          // where it came from, for the log
};

using Picture = std::shared_ptr<const PictureData>;

inline Picture AssetPicture(std::string asset) {
  auto p = std::make_shared<PictureData>();
  p->asset = std::move(asset);
  p->source = p->asset;
  return p;
}

}  // namespace qv
