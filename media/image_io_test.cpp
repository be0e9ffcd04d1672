/*
 * Tests for the media image readers and writers. Each test writes files either through the media
 * writers or straight through libpng and libjpeg, reads them back with readImage, readFrame or
 * readLabelImage, and compares samples plane by plane. The helpers in the anonymous namespace
 * build inputs: an integer-valued synthetic frame, raw PNGs of any colour type and depth, and flat
 * CMYK JPEGs. mediaError runs a call and requires an EMediaError whose text is a single line
 * starting with the path and a colon. All tests share one scratch directory under the test
 * framework's temporary directory.
 */
#include "media/image_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/program_runner.h"
#include "core/synthetic.h"

namespace fs = std::filesystem;
using media::EMediaError;

namespace {

// Returns the shared scratch directory with a trailing slash. create_directories does not fail
// when the directory already exists, so every test may call this.
std::string tempDir() {
  const std::string dir = ::testing::TempDir() + "media_image_io/";
  fs::create_directories(dir);
  return dir;
}

using testsupport::slurp;
using testsupport::spit;

// A synthetic frame with whole-number samples, as a Netpbm file stores them.
CTensor<float> integerFrame(int planes) {
  // Synthetic frame 1 at 37x23 supplies the colour. Only its first `planes` planes are copied,
  // floored to whole numbers so PNG and Netpbm can store them without loss.
  SyntheticSequence s;
  s.width = 37;
  s.height = 23;
  CTensor<float> colour = s.frame(1);
  CTensor<float> image(colour.xSize(), colour.ySize(), planes);
  for (int z = 0; z < planes; ++z)
    for (int y = 0; y < image.ySize(); ++y)
      for (int x = 0; x < image.xSize(); ++x) image(x, y, z) = std::floor(colour(x, y, z));
  return image;
}

// Compares the three sizes first, then every sample exactly. A failing ASSERT returns from this
// helper only, and the message names the flat sample index.
void expectSame(const CTensor<float>& a, const CTensor<float>& b) {
  ASSERT_EQ(a.xSize(), b.xSize());
  ASSERT_EQ(a.ySize(), b.ySize());
  ASSERT_EQ(a.zSize(), b.zSize());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a.data()[i], b.data()[i]) << "sample " << i;
}

// Catches the error and checks it is one line naming the file.
template <class F>
std::string mediaError(const std::string& path, F f) {
  try {
    f();
  } catch (const EMediaError& e) {
    const std::string what = e.what();
    // rfind at position 0 matches only when the message begins with the path followed by ": ".
    EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    return what;
  }
  // Reached only when f returns without throwing. Callers that search the empty result with find
  // then get npos, so their own checks fail as well.
  ADD_FAILURE() << "no EMediaError for " << path;
  return "";
}

// Writes a PNG of any type straight through libpng; rows hold packed samples.
void writeRawPNG(const std::string& path, int width, int height, int colorType, int depth,
                 const std::vector<std::vector<unsigned char>>& rows,
                 const std::vector<png_color>& palette = {},
                 const std::vector<unsigned char>& trans = {}, bool interlace = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // IHDR takes the colour type and bit depth as given, so combinations such as 4-bit palette or
  // 16-bit RGBA reach the reader unchanged.
  png_set_IHDR(png, info, width, height, depth, colorType,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and transparency chunks are written only when the case supplies them. For a
  // palette image, tRNS holds one alpha value per entry.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trans.empty())
    png_set_tRNS(png, info, trans.data(), static_cast<int>(trans.size()), nullptr);
  png_write_info(png, info);
  // With Adam7, png_set_interlace_handling returns the pass count and libpng expects every full
  // row once per pass, picking out that pass's pixels itself. Without interlacing, one pass writes
  // each row once.
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int p = 0; p < passes; ++p)
    for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A flat JPEG of one CMYK (or YCCK) sample straight through libjpeg, with
// or without Adobe's marker.
void writeCMYKJPEG(const std::string& path, J_COLOR_SPACE space, bool adobe,
                   const unsigned char (&sample)[4]) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  // The image is 16x8, and every scanline is the same 16 copies of sample, so the decoded image
  // should be flat.
  info.image_width = 16;
  info.image_height = 8;
  info.input_components = 4;
  // The input samples are always CMYK. jpeg_set_colorspace then decides whether the file stores
  // them as CMYK or converts them to YCCK.
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, space);
  // The Adobe marker is on or off per case, and it decides how the reader must interpret the
  // stored samples.
  info.write_Adobe_marker = adobe;
  // Quality 100 with forced baseline tables keeps the flat colour within the test's tolerance of
  // 2.
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(16 * 4);
  for (int x = 0; x < 16; ++x) std::copy(sample, sample + 4, row.begin() + 4 * x);
  // next_scanline advances by one per call, so this loop writes exactly image_height rows.
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

}  // namespace

// CMYK JPEGs come out as RGB: Adobe's inverted samples (255 - ink) and
// plain ink alike, stored as CMYK or YCCK.
TEST(ImageIO, DecodesCMYKJPEGsToRGB) {
  // Each case gives the stored sample and the RGB it must decode to. Adobe samples are inverted,
  // so in adobe_black a K of 128 scales 200, 100, 50 by 128/255, giving 100.4, 50.2, 25.1. In
  // ink.jpg the samples are plain ink: 255 - 55 = 200, 255 - 155 = 100 and 255 - 205 = 50, and
  // ink_black's K of 127 inverts to 128, giving the same darker values.
  struct Case {
    const char* name;
    J_COLOR_SPACE space;
    bool adobe;
    unsigned char sample[4];
    float rgb[3];
  } cases[] = {
      {"adobe.jpg", JCS_CMYK, true, {200, 100, 50, 255}, {200, 100, 50}},
      {"adobe_black.jpg", JCS_CMYK, true, {200, 100, 50, 128}, {100.4f, 50.2f, 25.1f}},
      {"adobe_ycck.jpg", JCS_YCCK, true, {200, 100, 50, 255}, {200, 100, 50}},
      {"ink.jpg", JCS_CMYK, false, {55, 155, 205, 0}, {200, 100, 50}},
      {"ink_black.jpg", JCS_CMYK, false, {55, 155, 205, 127}, {100.4f, 50.2f, 25.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempDir() + c.name;
    writeCMYKJPEG(path, c.space, c.adobe, c.sample);
    CTensor<float> image;
    media::readImage(path, image);
    ASSERT_EQ(image.xSize(), 16);
    ASSERT_EQ(image.ySize(), 8);
    ASSERT_EQ(image.zSize(), 3);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_NEAR(image(x, y, z), c.rgb[z], 2.0) << x << "," << y;
  }
}

TEST(ImageIO, RecognisesExtensionsInAnyCase) {
  // Only the last extension counts, and its letter case is ignored. A bare "png", a directory
  // named like an image, a further extension after ".png" and an empty extension are all rejected.
  for (const char* name : {"a.ppm", "b/c.PGM", "x.png", "x.PnG", "y.jpg", "y.JPEG", "z.jpeg"})
    EXPECT_TRUE(media::isImageFile(name)) << name;
  for (const char* name : {"a.bmp", "png", "dir.png/file", "a.png.txt", "a."})
    EXPECT_FALSE(media::isImageFile(name)) << name;
}

// PNG stores whole-number frames exactly; JPEG comes close. Both keep the
// plane count, and the extension decides the format in any letter case.
TEST(ImageIO, RoundTripsThroughPNGAndJPEG) {
  const std::string dir = tempDir();
  for (int planes : {1, 3}) {
    const CTensor<float> image = integerFrame(planes);
    const std::string png = dir + "round" + std::to_string(planes) + ".PNG";
    media::writePNG(png, image);
    CTensor<float> back;
    media::readImage(png, back);
    // Whole-number samples make the PNG round trip exact for both 1 and 3 planes.
    expectSame(image, back);

    const std::string jpg = dir + "round" + std::to_string(planes) + ".Jpg";
    media::writeJPEG(jpg, image, 95);
    media::readImage(jpg, back);
    ASSERT_EQ(back.xSize(), image.xSize());
    ASSERT_EQ(back.ySize(), image.ySize());
    ASSERT_EQ(back.zSize(), planes);
    double error = 0.0;
    for (std::size_t i = 0; i < image.size(); ++i)
      error += std::fabs(back.data()[i] - image.data()[i]);
    // JPEG is lossy, so only the mean absolute error per sample is bounded, here below 2.5.
    EXPECT_LT(error / image.size(), 2.5);
    // A successful write must leave no ".part" temporary next to its output.
    EXPECT_FALSE(fs::exists(png + ".part"));
    EXPECT_FALSE(fs::exists(jpg + ".part"));
  }
}

// Netpbm goes through core's reader unchanged, with its errors;
// readFrame reads every non-PNG/JPEG name as PPM, as frame lists always did.
TEST(ImageIO, NetpbmKeepsCoreBehaviour) {
  const std::string dir = tempDir();
  const CTensor<float> colour = integerFrame(3);
  const CTensor<float> grey = integerFrame(1);
  colour.writeToPPM((dir + "c.ppm").c_str());
  grey.writeToPGM((dir + "g.pgm").c_str());
  // The copies hold the same bytes under a ".pnm" name, under an upper-case extension, and, for
  // the grey P5 data, under a ".ppm" name.
  fs::copy_file(dir + "c.ppm", dir + "c.pnm", fs::copy_options::overwrite_existing);
  fs::copy_file(dir + "c.ppm", dir + "c.PPM", fs::copy_options::overwrite_existing);
  fs::copy_file(dir + "g.pgm", dir + "g.ppm", fs::copy_options::overwrite_existing);

  CTensor<float> image;
  media::readImage(dir + "c.ppm", image);
  expectSame(colour, image);
  media::readImage(dir + "c.PPM", image);
  expectSame(colour, image);
  media::readImage(dir + "g.pgm", image);
  expectSame(grey, image);
  media::readImage(dir + "g.ppm", image);  // "P5" through the PPM reader
  expectSame(grey, image);
  media::readFrame(dir + "c.pnm", image);
  expectSame(colour, image);
  // A missing file surfaces as core's EFileNotFound rather than as an EMediaError.
  EXPECT_THROW(media::readImage(dir + "c.ppm.missing.pgm", image), EFileNotFound);

  // readImage refuses the same ".pnm" name that readFrame read just above, and its one-line
  // message names the file.
  const std::string what = mediaError(dir + "c.pnm", [&] { media::readImage(dir + "c.pnm", image); });
  EXPECT_NE(what.find("Image file format not supported"), std::string::npos);
}

// Every PNG colour type and depth maps to 1 (grey) or 3 (colour) planes of
// 0..255: alpha dropped, palette expanded, 16 bits to the high byte,
// 1/2/4-bit grey scaled to full range.
TEST(ImageIO, MapsEveryPNGType) {
  const std::string dir = tempDir();
  struct Case {
    const char* name;
    int colorType, depth;
    std::vector<unsigned char> row;  // one row of 2 pixels, packed
    std::vector<float> expected;     // plane-major, 2 values per plane
    std::vector<png_color> palette;
    std::vector<unsigned char> trans;
    bool interlace;
  };
  // Worked decodings: grey2's byte 0x90 packs the values 2 and 1, which scale by 85 to 170 and 85.
  // grey4's 0x3c packs 3 and 12, which scale by 17 to 51 and 204. palette_trns's 0x10 packs
  // indices 1 then 0, so pixel 0 takes the second palette entry. rgba16 keeps the high bytes 0x01,
  // 0x02, 0x03 and 0xfe, 0x00, 0x80 and drops alpha.
  const std::vector<Case> cases = {
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, {7, 250}, {7, 250}, {}, {}, false},
      {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 0, 200, 128}, {9, 200}, {}, {}, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {1, 4, 2, 5, 3, 6}, {}, {}, false},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 0, 4, 5, 6, 255},
       {1, 4, 2, 5, 3, 6}, {}, {}, false},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {40, 10, 50, 20, 60, 30},
       {{10, 20, 30}, {40, 50, 60}}, {}, false},
      {"palette_trns", PNG_COLOR_TYPE_PALETTE, 4, {0x10}, {40, 10, 50, 20, 60, 30},
       {{10, 20, 30}, {40, 50, 60}}, {0, 128}, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xff, 0xff}, {0x12, 0xff}, {}, {}, false},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16,
       {0x01, 0xff, 0x02, 0x80, 0x03, 0x00, 0, 0, 0xfe, 0x01, 0x00, 0xff, 0x80, 0x80, 0xff, 0xff},
       {1, 254, 2, 0, 3, 128}, {}, {}, false},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, {0, 255}, {}, {}, false},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, {0x90}, {170, 85}, {}, {}, false},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, {0x3c}, {51, 204}, {}, {}, false},
      {"interlaced_rgb", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {1, 4, 2, 5, 3, 6}, {}, {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name + ".png";
    // Two equal rows, so row order and interlacing passes matter too.
    writeRawPNG(path, 2, 2, c.colorType, c.depth, {c.row, c.row}, c.palette, c.trans,
                c.interlace);
    CTensor<float> image;
    media::readImage(path, image);
    // The plane count comes from the expected values, two per plane: 2 values for the grey cases
    // and 6 for colour.
    const int planes = static_cast<int>(c.expected.size() / 2);
    ASSERT_EQ(image.xSize(), 2);
    ASSERT_EQ(image.ySize(), 2);
    ASSERT_EQ(image.zSize(), planes);
    for (int z = 0; z < planes; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          EXPECT_EQ(image(x, y, z), c.expected[2 * z + x]) << "x " << x << " y " << y << " z " << z;
    // Label images read the same but for 16-bit grey, which keeps all bits.
    CTensor<float> label;
    media::readLabelImage(path, label);
    ASSERT_EQ(label.size(), image.size());
    const bool grey16 = std::string(c.name) == "grey16";
    for (int i = 0; i < static_cast<int>(image.size()); ++i)
      EXPECT_EQ(label.data()[i], grey16 ? (i % 2 ? 0xffff : 0x1234) : image.data()[i]) << i;
  }
}

// Writers round to nearest and clamp; label images are grey PNGs.
TEST(ImageIO, WritersRoundClampAndWriteLabels) {
  const std::string dir = tempDir();
  CTensor<float> image(4, 1, 1);
  image(0, 0, 0) = -5.0f;
  image(1, 0, 0) = 12.5f;
  image(2, 0, 0) = 300.0f;
  image(3, 0, 0) = std::nanf("");
  // Worked values: -5 clamps to 0, 12.5 rounds up to 13, 300 clamps to 255, and NaN becomes 0.
  media::writePNG(dir + "clamp.png", image);
  CTensor<float> back;
  media::readImage(dir + "clamp.png", back);
  ASSERT_EQ(back.zSize(), 1);
  EXPECT_EQ(back(0, 0, 0), 0.0f);
  EXPECT_EQ(back(1, 0, 0), 13.0f);
  EXPECT_EQ(back(2, 0, 0), 255.0f);
  EXPECT_EQ(back(3, 0, 0), 0.0f);

  // The labels are row-major, so index i lands at x = i % 3, y = i / 3 of the 3x2 image.
  const std::vector<std::uint8_t> labels = {0, 1, 2, 255, 7, 3};
  media::writeLabelPNG(dir + "labels.png", labels, 3, 2);
  media::readImage(dir + "labels.png", back);
  ASSERT_EQ(back.xSize(), 3);
  ASSERT_EQ(back.ySize(), 2);
  ASSERT_EQ(back.zSize(), 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back(i % 3, i / 3, 0), labels[i]);

  // Each of these writes must throw with a message naming its path. Six labels cannot fill 4x2,
  // two planes are neither grey nor colour, quality 0 is refused, and a missing directory cannot
  // be written.
  mediaError(dir + "short.png", [&] { media::writeLabelPNG(dir + "short.png", labels, 4, 2); });
  mediaError(dir + "two.png", [&] { media::writePNG(dir + "two.png", CTensor<float>(2, 2, 2)); });
  mediaError(dir + "q.jpg", [&] { media::writeJPEG(dir + "q.jpg", integerFrame(3), 0); });
  const std::string missing = dir + "no/such/dir/x.png";
  mediaError(missing, [&] { media::writePNG(missing, integerFrame(3)); });
  // A refused write must leave no file behind under the final name.
  EXPECT_FALSE(fs::exists(dir + "short.png"));
  EXPECT_FALSE(fs::exists(dir + "two.png"));
  EXPECT_FALSE(fs::exists(dir + "q.jpg"));
}

// 16-bit label images keep every value through readLabelImage; readImage
// still reads their high byte, and 8-bit files read the same either way.
TEST(ImageIO, SixteenBitLabelImagesKeepTheirValues) {
  const std::string dir = tempDir();
  // The values straddle byte boundaries. readImage keeps only the high byte, so 255 reads as 0,
  // 256 and 257 read as 1, and 65535 reads as 255.
  const std::vector<std::uint16_t> wide = {0, 1, 255, 256, 257, 65535};
  media::writeLabelPNG(dir + "wide.png", wide, 3, 2);
  CTensor<float> back, high;
  media::readLabelImage(dir + "wide.png", back);
  media::readImage(dir + "wide.png", high);
  ASSERT_EQ(back.xSize(), 3);
  ASSERT_EQ(back.ySize(), 2);
  ASSERT_EQ(back.zSize(), 1);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(back(i % 3, i / 3, 0), wide[i]) << i;
    EXPECT_EQ(high(i % 3, i / 3, 0), wide[i] >> 8) << i;
  }
  const std::vector<std::uint8_t> narrow = {0, 1, 2, 255, 7, 3};
  media::writeLabelPNG(dir + "narrow.png", narrow, 3, 2);
  // The same path reads an 8-bit label file back with its own values.
  media::readLabelImage(dir + "narrow.png", back);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back(i % 3, i / 3, 0), narrow[i]) << i;
  // Too few 16-bit labels for 4x2 are refused the same way, leaving no file.
  mediaError(dir + "short16.png", [&] { media::writeLabelPNG(dir + "short16.png", wide, 4, 2); });
  EXPECT_FALSE(fs::exists(dir + "short16.png"));
}

// Damaged files end with one line naming the file; nothing is printed.
TEST(ImageIO, RejectsCorruptAndTruncatedFiles) {
  const std::string dir = tempDir();
  const CTensor<float> image = integerFrame(3);
  media::writePNG(dir + "good.png", image);
  media::writeJPEG(dir + "good.jpg", image, 90);
  const std::string png = slurp(dir + "good.png");
  const std::string jpg = slurp(dir + "good.jpg");

  std::string flipped = png;
  // XOR changes one byte in the middle of the PNG, where the chunk checksums let the reader
  // notice.
  flipped[png.size() / 2] = static_cast<char>(flipped[png.size() / 2] ^ 0x5a);
  // JPEG has no checksum: damage it where the decoder can tell, an end
  // marker in the middle of the scan and an impossible sample precision.
  std::string endInScan = jpg;
  // Finding the SOS marker locates the scan; the end marker then overwrites two bytes halfway
  // between it and the end of the file.
  const std::size_t scan = jpg.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  endInScan.replace(scan + (jpg.size() - scan) / 2, 2, "\xff\xd9");
  std::string badPrecision = jpg;
  // Four bytes past the SOF0 marker, after its two-byte length, lies the sample precision field.
  badPrecision[jpg.find("\xff\xc0") + 4] = 7;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"truncated.png", png.substr(0, png.size() / 2)},
      {"header_only.png", png.substr(0, 40)},
      {"flipped.png", flipped},
      {"text.png", "this is not an image\n"},
      {"empty.png", ""},
      {"truncated.jpg", jpg.substr(0, jpg.size() / 2)},
      {"header_only.jpeg", jpg.substr(0, 200)},
      {"end_in_scan.jpg", endInScan},
      {"precision.jpg", badPrecision},
      {"text.jpg", "this is not an image\n"},
      {"empty.JPG", ""},
  };
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + name;
    spit(path, bytes);
    // The target starts as a 1x1x1 tensor holding 42, so a resize during a failed read would show
    // in its size.
    CTensor<float> out(1, 1, 1, 42.0f);
    ::testing::internal::CaptureStderr();
    mediaError(path, [&] { media::readImage(path, out); });
    // The libraries' own messages must not reach stderr: the captured text has to be empty.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_EQ(out.size(), 1u) << name << ": the target changed";
  }
  // A file that does not exist also gives an EMediaError naming its path.
  mediaError(dir + "missing.png", [&] {
    CTensor<float> out;
    media::readImage(dir + "missing.png", out);
  });
}

// A header announcing a huge image is refused before its pixels are
// allocated: the message names the limit, not a read failure.
TEST(ImageIO, RefusesDecompressionBombs) {
  const std::string dir = tempDir();
  // PNG: a valid signature and IHDR claiming 100000 x 100000, then nothing.
  {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    unsigned char ihdr[17] = {'I', 'H', 'D', 'R', 0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 2, 0, 0, 0};
    // The CRC covers the chunk type and data, as PNG requires, so the reader gets past the
    // checksum to the size check.
    const unsigned long crc = crc32(0, ihdr, sizeof ihdr);
    // The chunk length of 13 is written big-endian ahead of the type.
    bytes += std::string("\0\0\0\x0d", 4) + std::string(reinterpret_cast<char*>(ihdr), 17);
    // The CRC is appended most significant byte first.
    for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((crc >> s) & 0xff);
    spit(dir + "bomb.png", bytes);
    CTensor<float> out;
    const std::string what = mediaError(dir + "bomb.png", [&] { media::readImage(dir + "bomb.png", out); });
    // The message must quote the announced size and mention the limit.
    EXPECT_NE(what.find("100000x100000"), std::string::npos) << what;
    EXPECT_NE(what.find("limit"), std::string::npos) << what;
  }
  // JPEG: a small file whose frame header is patched to 60000 x 60000.
  {
    media::writeJPEG(dir + "small.jpg", integerFrame(3), 90);
    std::string bytes = slurp(dir + "small.jpg");
    // SOF0 starts with the marker, a two-byte length and the precision byte, so offsets 5–6 and
    // 7–8 hold the big-endian height and width. Both are overwritten with the same two bytes.
    const std::size_t sof = bytes.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    bytes[sof + 5] = bytes[sof + 7] = static_cast<char>(0xea);
    bytes[sof + 6] = bytes[sof + 8] = static_cast<char>(0x60);
    spit(dir + "bomb.jpg", bytes);
    CTensor<float> out;
    const std::string what = mediaError(dir + "bomb.jpg", [&] { media::readImage(dir + "bomb.jpg", out); });
    // The message must quote the patched frame size rather than report a read failure.
    EXPECT_NE(what.find("60000x60000"), std::string::npos) << what;
  }
}
