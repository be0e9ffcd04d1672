// trajcluster: long-term point trajectories and their motion segmentation.
//
//   trajcluster CONFIG SEQUENCE START LENGTH SPACING [NU [REGIONS]]
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/motion_segmentation_velo.h"
#include "core/exceptions.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cout << "Please see the readme.txt for how to pass the parameter." << std::endl;
    return 0;
  }
  const int startFrame = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const int sequenceLength = static_cast<int>(std::strtol(argv[4], nullptr, 10));
  const int spacing = static_cast<int>(std::strtol(argv[5], nullptr, 10));
  const float nu = argc > 6 ? static_cast<float>(std::strtod(argv[6], nullptr)) : 60.0f;
  const int regions = argc > 7 ? static_cast<int>(std::strtol(argv[7], nullptr, 10)) : -1;
  // Seeding walks the frame on a grid of this step: zero or less never ends.
  if (spacing < 1) {
    std::cerr << "Error: the trajectory spacing must be a positive number of pixels, not "
              << argv[5] << std::endl;
    return 1;
  }
  if (startFrame < 0) {
    std::cerr << "Error: the start frame must not be negative, not " << argv[3] << std::endl;
    return 1;
  }
  try {
    MotionSegmentationVelo driver(Lanterna, argv[1], argv[2], startFrame, sequenceLength, spacing,
                                  nu, regions);
    driver.showParameter();
    driver.run();
    driver.writeTracks();
    driver.showClustering();
    // The track file is the run's result: a run that could not write it failed.
    if (!driver.tracksWritten()) return 1;
  } catch (const EException&) {
    // The exception has printed its message already.
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
