// Where the split-input tests cut their samples in two.
#pragma once

#include <cstddef>
#include <vector>

namespace splits {

// Where to cut a sample of `n` bytes in two: everywhere, except in the few samples that are
// large only to reach a size limit. Cutting those everywhere takes time quadratic in their size,
// and their middles repeat one pattern; a stride prime to the pattern's length stands in for the
// middle, while both ends, where the framing and the limit fall, are cut at every offset.
inline std::vector<std::size_t> Cuts(std::size_t n) {
  constexpr std::size_t kSmall = 10 * 1024;
  constexpr std::size_t kEdge = 256;
  constexpr std::size_t kStride = 1021;
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < n; ++k)
    if (n <= kSmall || k <= kEdge || k + kEdge >= n || k % kStride == 0) cuts.push_back(k);
  return cuts;
}

}  // namespace splits
