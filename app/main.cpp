// trajcluster: long-term point trajectories and their motion segmentation.
//
//   trajcluster CONFIG SEQUENCE START LENGTH SPACING [NU [REGIONS]]
#include <exception>
#include <iostream>

#include "app/motion_segmentation_velo.h"
#include "core/config.h"
#include "core/exceptions.h"
#include "core/utility.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cout << "Please see the readme.txt for how to pass the parameter." << std::endl;
    return 0;
  }
  // Every number must be given whole and in range: "abc" is not 0 and
  // 4294967297 is not 1. The ranges are listed in the README.
  int startFrame = 0, sequenceLength = 0, spacing = 0, regions = -1;
  float nu = 60.0f;
  auto refuse = [&](int position, const char* rule) {
    std::cerr << "Error: " << rule << ", not '" << argv[position] << "'" << std::endl;
    return 1;
  };
  if (!utility::parseInteger(argv[3], 0, 2147483647, startFrame))
    return refuse(3, "START must be an integer from 0 to 2147483647");
  if (!utility::parseInteger(argv[4], 1, 1000000, sequenceLength))
    return refuse(4, "LENGTH must be an integer from 1 to 1000000");
  // Seeding walks the frame on a grid of this step.
  if (!utility::parseInteger(argv[5], 1, 10000, spacing))
    return refuse(5, "the trajectory spacing SPACING must be an integer from 1 to 10000 pixels");
  if (argc > 6 && !utility::parseFloat(argv[6], 0.0, 1e6, nu))
    return refuse(6, "NU must be a number from 0 to 1000000");
  // The segmentation labels at most 255 regions; below 2 it selects the
  // number itself.
  if (argc > 7 && !utility::parseInteger(argv[7], -2147483648LL, 255, regions))
    return refuse(7, "REGIONS must be an integer of at most 255 (below 2: automatic)");
  try {
    MotionSegmentationVelo driver(Lanterna, argv[1], argv[2], startFrame, sequenceLength, spacing,
                                  nu, regions);
    driver.showParameter();
    driver.run();
    driver.writeTracks();
    driver.showClustering();
    // The track file is the run's result: a run that could not write it failed.
    if (!driver.tracksWritten()) return 1;
  } catch (const EConfigFormat&) {
    std::cout << kConfigFormatLine << std::endl;
    return -1;
  } catch (const EException&) {
    // The exception has printed its message already.
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
