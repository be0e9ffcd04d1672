#include "app/motion_segmentation.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

#include "core/config.h"
#include "core/utility.h"
#include "core/tensor.h"
#include "media/image_io.h"

MotionSegmentation::MotionSegmentation(const std::string& configFile,
                                       const std::string& sequenceName, int startFrame,
                                       int sequenceLength, int spacing)
    : mStartFrame(startFrame), mSpacing(spacing), mSequenceLength(sequenceLength) {
  std::map<std::string, keyvalue> config = loadConfigINI(configFile);
  mInputDir = config["dataDir"].text + "/" + sequenceName + "/";
  std::cout << "mInputDir = " << mInputDir << std::endl << std::endl;
  mResultDir = config["resultDir"].text;
  utility::mkdir(mResultDir);
  if (!readBMF(mInputDir + sequenceName + ".bmf")) {
    std::cerr << "ERROR, cannot read BMF file" << std::endl;
    std::exit(1);
  }
  CTensor<float> first;
  media::readFrame(mImageNames(0), first);
  mXSize = first.xSize();
  mYSize = first.ySize();
}

void MotionSegmentation::showParameter() {
  std::printf("Motion Segmentation: parameter setting:\n");
  std::printf("---------------------------------------\n");
  std::printf("%20s %s\n", "input directory:", mInputDir.c_str());
  std::printf("%20s %s\n", "result directory:", mResultDir.c_str());
  std::printf("%20s %d\n", "starting frame:", mStartFrame);
  std::printf("%20s %d\n", "sequence length:", mSequenceLength);
  std::printf("%20s %d\n", "trajectory spacing:", mSpacing);
  std::printf("\n");
}

bool MotionSegmentation::readBMF(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : fileName.substr(dot);
  if (extension != ".bmf" && extension != ".BMF") {
    std::cout << "Must pass a bmf file as input" << std::endl;
    return false;
  }
  std::ifstream in(fileName);
  if (!in) {
    std::cerr << "Cannot open the sequence list " << fileName << std::endl;
    return false;
  }
  int count = 0;
  int unused = 0;
  if (!(in >> count >> unused) || count < 1) {
    std::cerr << "The sequence list " << fileName << " does not announce at least one frame"
              << std::endl;
    return false;
  }
  // Collect the names first so a damaged count cannot cause a huge allocation.
  std::vector<std::string> tokens;
  std::string token;
  while (static_cast<int>(tokens.size()) < count && in >> token) tokens.push_back(token);
  if (static_cast<int>(tokens.size()) < count) {
    std::cerr << "The sequence list " << fileName << " announces " << count
              << " frames but names only " << tokens.size() << std::endl;
    return false;
  }
  CVector<std::string> names(count);
  for (int i = 0; i < count; ++i) names(i) = mInputDir + tokens[i];
  mImageNames = std::move(names);
  return true;
}
