/*
 * Tests that classifyError turns each kind of thrown value into one ErrorKind, exit status and
 * message. It also tests that argument errors name their option plainly and that a spelling
 * callback from the front end rewrites only that name. A third test checks that a frame file
 * without its header becomes a file error whose message holds the path. Each check builds or
 * catches an exception_ptr, classifies it and compares the report.
 */
#include "motionseg/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/exceptions.h"
#include "core/tensor.h"
#include "media/image_io.h"
#include "motionseg/pipeline.h"

namespace {

using motionseg::ErrorKind;

// Wraps any value in an exception_ptr, so classifyError sees it as if it had been thrown. The
// spelling defaults to none, which leaves option names bare, as the first case below shows.
template <class E>
motionseg::ErrorReport classify(const E& error, const motionseg::OptionSpelling& spell = nullptr) {
  return motionseg::classifyError(std::make_exception_ptr(error), spell);
}

// Spelling callback as a front end would supply it: "spacing" becomes "--spacing".
std::string dashes(const std::string& option) { return "--" + option; }

}  // namespace

TEST(Errors, EveryErrorHasOneKindAndStatus) {
  // Echo is turned off before any core exception is built below; only the messages carried in the
  // reports are checked.
  EException::setEcho(false);
  // Each case pairs a classified report with the kind, status and message it must have. The status
  // follows the kind alone: Argument 2, File 3, Cancelled 4, Other 1. Even a thrown int (42) is
  // classified, as Other with "unknown error".
  struct Case {
    motionseg::ErrorReport report;
    ErrorKind kind;
    int status;
    std::string message;
  } cases[] = {
      {classify(motionseg::EArgumentError("spacing", "must be positive")), ErrorKind::Argument, 2,
       "spacing must be positive"},
      {classify(motionseg::EArgumentError("no input given")), ErrorKind::Argument, 2, "no input given"},
      {classify(EInvalidArgument("axis")), ErrorKind::Argument, 2, "Exception EInvalidArgument: axis"},
      {classify(motionseg::EFileError("a.txt: cannot open")), ErrorKind::File, 3, "a.txt: cannot open"},
      {classify(media::EMediaError("v.mp4", "damaged")), ErrorKind::File, 3, "v.mp4: damaged"},
      {classify(EFileNotFound("f.ppm")), ErrorKind::File, 3, "File not found: f.ppm"},
      {classify(EInvalidFileContent("f.ppm", "cut short")), ErrorKind::File, 3,
       "Exception EInvalidFileContent: f.ppm: cut short"},
      {classify(EInvalidFileFormat("PPM", "f.ppm")), ErrorKind::File, 3,
       "Exception EInvalidFileFormat: File is not in PPM format: f.ppm"},
      {classify(EFileWriteFailed("out.ppm")), ErrorKind::File, 3, "Could not write file out.ppm"},
      {classify(motionseg::ECancelled()), ErrorKind::Cancelled, 4, "cancelled"},
      {classify(EFailure("Not enough memory!")), ErrorKind::Other, 1, "Not enough memory!"},
      {classify(std::bad_alloc()), ErrorKind::Other, 1, "out of memory"},
      {classify(std::runtime_error("boom")), ErrorKind::Other, 1, "boom"},
      {classify(42), ErrorKind::Other, 1, "unknown error"},
  };
  for (const Case& c : cases) {
    // The expected message is streamed on failure so the failing case can be identified.
    EXPECT_EQ(c.report.kind, c.kind) << c.message;
    EXPECT_EQ(motionseg::exitStatus(c.report.kind), c.status) << c.message;
    EXPECT_EQ(c.report.message, c.message);
  }
}

TEST(Errors, OptionsAreNamedNeutrallyAndSpeltByTheFrontEnd) {
  // The two-argument form keeps the option name separate: what() shows it bare, and the spelling
  // callback rewrites only that name.
  const motionseg::EArgumentError error("spacing", "must be a positive number of pixels");
  EXPECT_STREQ(error.what(), "spacing must be a positive number of pixels");
  EXPECT_EQ(classify(error, dashes).message, "--spacing must be a positive number of pixels");
  // Errors not about one option are left as they are.
  EXPECT_EQ(classify(motionseg::EArgumentError("no input given"), dashes).message, "no input given");

  // The checks of the pipeline name the option as its field of Options.
  motionseg::Options options;
  options.outDir = ::testing::TempDir() + "errors_options";
  // Spacing 0 must be rejected by segment itself; the expected message shows that its check names
  // the field and the value it refused.
  options.spacing = 0;
  try {
    motionseg::segment(options, nullptr);
    ADD_FAILURE() << "spacing 0 was accepted";
  } catch (...) {
    // current_exception inside catch (...) captures whatever segment threw, whatever its type.
    const motionseg::ErrorReport report = motionseg::classifyError(std::current_exception(), dashes);
    EXPECT_EQ(report.kind, ErrorKind::Argument);
    EXPECT_EQ(report.message, "--spacing must be positive, not 0");
  }
}

TEST(Errors, AFrameWithoutItsHeaderIsAFileErrorNamingTheFile) {
  EException::setEcho(false);
  const std::string path = ::testing::TempDir() + "errors_no_magic.ppm";
  // Text under a .ppm name has no image header, so readFrame must fail; the report must then
  // contain the full path.
  std::ofstream(path) << "not a picture at all";
  CTensor<float> image;
  try {
    media::readFrame(path, image);
    ADD_FAILURE() << "the frame was accepted";
  } catch (...) {
    const motionseg::ErrorReport report = motionseg::classifyError(std::current_exception());
    EXPECT_EQ(report.kind, ErrorKind::File);
    EXPECT_NE(report.message.find(path), std::string::npos) << report.message;
  }
}
