// Cost volumes for PDseg: the members labelsToCostMap, labelImageToCostMap
// and imageToCostMap are declared in densify/pdseg.h and defined in
// cost_map.cpp; the kernels are in densify/cost_map_kernels.h.
#ifndef DENSIFY_COST_MAP_H
#define DENSIFY_COST_MAP_H

#include "densify/pdseg.h"
#include "grid/access.h"

namespace densify {

// Fills cost (W x H x L) with the spatially varying colour model of the
// colour-coded label image over the image (both covering W x H) for the L
// label colours. Returns the runtime's status after the launch (the error
// stays set for the caller's check).
cudaError_t spatiallyVaryColorDistCostMap(grid::Array<float, 3>& cost, grid::Array<float4, 2>& labelImage,
                                          grid::Array<float4, 2>& image, grid::Array<float4, 1>& colors);

}  // namespace densify

#endif  // DENSIFY_COST_MAP_H
