/*
 * Builds the run directory tree from the configuration, opens the status and time logs inside it,
 * and hands both to the stages that buildStages creates. The run directory's name carries the
 * model word, spacing, frame range and nu, and the sequence name forms a subdirectory below it, so
 * runs with other parameters write elsewhere. Order matters: the model is range-checked before it
 * indexes the word table, the directories exist before the logs open in them, and the logs are
 * open before the stages receive them.
 */
#include "app/motion_segmentation_velo.h"

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "core/config.h"
#include "core/exceptions.h"
#include "core/utility.h"

namespace {

// Indexed by VeloModel's value, so the order must match the enum's 0 to 4.
const char* const kModelWords[] = {"Lanterna", "VeloHO", "SSC", "FRR", "VeloFRR"};

[[noreturn]] void unknownModel() { throw EFailure("Error: Could not initialize given VeloModel"); }

}  // namespace

std::string MotionSegmentationVelo::runDirectoryName(const std::string& resultDir, VeloModel model,
                                                     int spacing, int regions, int startFrame,
                                                     int sequenceLength, int frameCount, float nu) {
  std::ostringstream name;
  // setfill('0') stays in effect, but setw applies only to the next field. Example: resultDir
  // "root/res", Lanterna, spacing 4, regions 0, length 10 over a 10-frame list and nu 60 give
  // "root/res/Lanterna4_all_0000060.00".
  name << resultDir << "/" << kModelWords[model] << spacing;
  if (model == Lanterna && regions > 0) name << "_NOauto";
  // frameCount is the whole list's size, so a run from a later start frame is still named "_all_"
  // when its length reaches the list size. Otherwise start 0 and length 5 give "_0000_0005_".
  if (sequenceLength >= frameCount) {
    name << "_all_";
  } else {
    name << "_" << std::setw(4) << std::setfill('0') << startFrame << "_" << std::setw(4)
         << std::setfill('0') << sequenceLength << "_";
  }
  name << std::fixed << std::setprecision(2) << std::setw(10) << std::setfill('0') << nu;
  return name.str();
}

MotionSegmentationVelo::MotionSegmentationVelo(VeloModel model, const std::string& configFile,
                                               const std::string& sequenceName, int startFrame,
                                               int sequenceLength, int spacing, float nu,
                                               int regions)
    : MotionSegmentation(configFile, sequenceName, startFrame, sequenceLength, spacing) {
  // A value outside 0 to 4 would index past kModelWords in runDirectoryName.
  if (static_cast<int>(model) > 4 || static_cast<int>(model) < 0) unknownModel();

  mResultDir = runDirectoryName(mResultDir, model, mSpacing, regions, mStartFrame,
                                mSequenceLength, mImageNames.size(), nu);
  utility::mkdir(mResultDir);
  // Every directory derived below therefore ends up inside "<run>/<sequence>/", which already ends
  // in a slash.
  mResultDir = mResultDir + "/" + sequenceName + "/";
  utility::mkdir(mResultDir);

  std::map<std::string, keyvalue> config = loadConfigINI(configFile);
  mFlowDir = mInputDir + config["flowDirIn"].text + "/";
  mTrackingDir = mResultDir + config["trackingDirOut"].text + "/";
  mResultDirCopy = mResultDir;
  mSparseSegmentationDir = mResultDir + config["sparseSegmentationDirOut"].text + "/";
  mSparseSegmentationDirCopy = mSparseSegmentationDir;

  utility::mkdir(mFlowDir);
  utility::mkdir(mTrackingDir);
  utility::mkdir(mResultDir);
  utility::mkdir(mSparseSegmentationDir);
  // Every result goes into these folders: a run that could not create one
  // would compute for nothing and fail at its first write.
  for (const std::string* dir : {&mFlowDir, &mTrackingDir, &mResultDir, &mSparseSegmentationDir}) {
    // The error_code overload reports a failure as false instead of throwing, so a path that
    // cannot be inspected also ends in EFailure.
    std::error_code error;
    if (!std::filesystem::is_directory(*dir, error))
      throw EFailure("Error: cannot create the directory " + *dir);
  }

  char name[64];
  // The log names use the requested length, not the length that buildStages may shorten. For
  // example, length 10 gives "Status10.txt".
  std::snprintf(name, sizeof name, "Status%d.txt", mSequenceLength);
  mStatusLog.open(mResultDir + name);
  // A log that fails to open only warns; output to that stream is then dropped.
  if (!mStatusLog) std::cerr << "Warning: cannot open the status log " << mResultDir + name << std::endl;
  std::snprintf(name, sizeof name, "ComputationTime%d.txt", mSequenceLength);
  mTimeLog.open(mResultDir + name);
  if (!mTimeLog) std::cerr << "Warning: cannot open the time log " << mResultDir + name << std::endl;

  // Any other valid model passes the range check and gets its directories and logs, but is
  // rejected here before any stage is built.
  if (model != Lanterna) unknownModel();

  const keyvalue& showTracking = config["show_tracking"];
  // Online display is on only for an integer entry equal to 1; a missing or text entry leaves it
  // off.
  buildStages(nu, regions, showTracking.type == 'i' && showTracking.value.i == 1);
}

void MotionSegmentationVelo::showParameter() {
  MotionSegmentation::showParameter();
  std::printf("\n");
  std::printf("%20s %s\n", "input directory flow:", mFlowDir.c_str());
  std::printf("%20s %s\n", "result directory flow:", mFlowDir.c_str());
  std::printf("%20s %s\n", "result directory tracking:", mTrackingDir.c_str());
  std::printf("%20s %s\n", "result directory sparse segmentation:", mSparseSegmentationDir.c_str());
  std::printf("\n");
  // Flushed so that these lines are out before the stage listings begin.
  std::fflush(stdout);
  showStageParameters();
}
