/*
 * Builds the base clusterer from the run's frame range, spacing and region count, and prints the
 * parameters; a region count below 2 is shown as automatic model selection.
 */
#include "clustering/clustering.h"

#include <cstdio>

Clustering::Clustering(int startFrame, int sequenceLength, int spacing, int regions)
    : mRegions(regions), mStartFrame(startFrame), mSequenceLength(sequenceLength), mSpacing(spacing) {}

void Clustering::showParameter() {
  std::puts("Clustering: parameter setting:");
  std::puts("------------------------------");
  std::printf("%20s %s\n", "result directory:", mResultDir.c_str());
  if (mRegions < 2)
    std::printf("%20s\n", "auto. model select ");
  else
    std::printf("%20s %d\n", "given region no.:", mRegions);
  std::printf("\n");
}
