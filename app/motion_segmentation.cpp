/*
 * The constructor sets up a motion-segmentation run. It reads the configuration, sets the input
 * directory to dataDir/sequence/, creates the result directory and loads the frame list named
 * after the sequence. It then reads the first listed frame to learn the frame size. showParameter
 * prints these settings. readBMF replaces the image list through readSequenceList, resolving names
 * against the input directory.
 */
#include "app/motion_segmentation.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include "core/config.h"
#include "core/exceptions.h"
#include "core/sequence_list.h"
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
  // The list is read before the size probe, which opens the list's first entry. A refused list
  // throws before any frame is read.
  if (!readBMF(mInputDir + sequenceName + ".bmf")) throw EFailure("ERROR, cannot read BMF file");
  CTensor<float> first;
  media::readFrame(mImageNames(0), first);
  // The frame size comes from the first listed frame alone.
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
  return readSequenceList(fileName, mInputDir, mImageNames);
}
