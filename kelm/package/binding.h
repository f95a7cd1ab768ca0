// Host-visible tensors and where their bytes lie on the device.
//
//   kelm_package::Binding left{.name = "left", .dtype = "f32", .shape = {1024},
//       .slices = {{.tile = 0, .tile_address = 0x60000, .file_offset = 0, .size = 4096}}};
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelm_package {

// One contiguous piece of a binding on one tile.
struct RegionSlice {
  uint32_t tile = 0;  // physical tile number, below the topology's tile count
  uint32_t tile_address = 0;
  uint64_t file_offset = 0;  // offset of the piece in the binding's host data
  uint64_t size = 0;

  bool operator==(const RegionSlice&) const = default;
};

// A named, host-visible tensor and the pieces that hold it.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<uint32_t> shape;
  std::vector<RegionSlice> slices;

  bool operator==(const Binding&) const = default;
};

}  // namespace kelm_package
