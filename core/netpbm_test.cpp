/*
 * Tests reading and writing the binary netpbm formats (P5 grey, P6 colour) through CTensor and
 * CMatrix. Files are built byte by byte in the gtest temporary directory, then read back or
 * compared with the exact header and sample bytes. They check header layouts, value wrapping on
 * write, tiling of many planes into one grey picture, dispatch by file extension, rejection of
 * damaged or non-regular files with the target left unchanged, and that a failed write leaves no
 * file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/exceptions.h"
#include "core/matrix.h"
#include "core/tensor.h"

namespace {

// Each test reuses fixed names, so a file from an earlier case or run is simply overwritten.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "netpbm_" + name;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Byte i is (i * 7 + seed) mod 256, so every sample's expected value can be worked out by hand;
// for example seed 3 and i = 5 give 38.
std::string samples(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + seed) & 255));
  return s;
}

}  // namespace

TEST(Netpbm, HeaderLayoutsGiveTheSameImage) {
  // Samples are interleaved RGB in row-major order, which is why pixel (x, y) starts at byte 3 *
  // (x + y * width).
  const std::string body = samples(640 * 480 * 3, 1);
  const std::string headers[] = {
      "P6\n640 480\n255\n",
      "P6 640 480 255\n",
      "P6\n# first comment\n# second comment\n640 480\n255\n",
  };
  for (const std::string& header : headers) {
    const std::string path = tempPath("layout.ppm");
    writeBytes(path, header + body);
    CTensor<float> t;
    t.readFromPPM(path.c_str());
    ASSERT_EQ(t.xSize(), 640) << header;
    ASSERT_EQ(t.ySize(), 480);
    ASSERT_EQ(t.zSize(), 3);
    // Pixel (5, 2): byte offset 3 * (5 + 2 * 640).
    const int p = 3 * (5 + 2 * 640);
    EXPECT_EQ(t(5, 2, 0), static_cast<unsigned char>(body[p]));
    EXPECT_EQ(t(5, 2, 1), static_cast<unsigned char>(body[p + 1]));
    EXPECT_EQ(t(5, 2, 2), static_cast<unsigned char>(body[p + 2]));
  }
}

TEST(Netpbm, GreyFileThroughPpmReaderGivesOnePlane) {
  const std::string path = tempPath("grey.pgm");
  // The value checked below is sample index 2 + 1 * 3 = 5, which gives 5 * 7 + 3 = 38.
  writeBytes(path, "P5\n3 2\n255\n" + samples(6, 3));
  CTensor<float> t;
  t.readFromPPM(path.c_str());
  EXPECT_EQ(t.zSize(), 1);
  EXPECT_EQ(t(2, 1, 0), (5 * 7 + 3));
  CTensor<float> g;
  g.readFromImage(path.c_str());
  EXPECT_EQ(g.zSize(), 1);
}

TEST(Netpbm, WriteThenReadRoundTripsAndWraps) {
  CTensor<float> t(4, 3, 3, 0.0f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      t(x, y, 0) = static_cast<float>(x * 10 + y);
      t(x, y, 1) = 200.0f;
      t(x, y, 2) = static_cast<float>(255 - x);
    }
  // These three pixels test the conversion to bytes: 300 is stored as 300 mod 256 = 44, 12.9 is
  // truncated to 12, and -1 is stored as 255. They sit at bytes 13, 16 and 19, the red samples of
  // pixels 0 to 2 just after the 13-byte header.
  t(0, 0, 0) = 300.0f;
  t(1, 0, 0) = 12.9f;
  t(2, 0, 0) = -1.0f;
  const std::string path = tempPath("rt.ppm");
  t.writeToPPM(path.c_str());
  const std::string bytes = readBytes(path);
  ASSERT_EQ(bytes.substr(0, 13), "P6 \n4 3 \n255\n");
  EXPECT_EQ(static_cast<unsigned char>(bytes[13]), 44);
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 12);
  EXPECT_EQ(static_cast<unsigned char>(bytes[19]), 255);
  CTensor<float> back;
  back.readFromPPM(path.c_str());
  // The untouched pixels survive the round trip: (3, 2) has red 3 * 10 + 2 = 32 and blue 255 - 3 =
  // 252.
  EXPECT_EQ(back(3, 2, 0), 32.0f);
  EXPECT_EQ(back(3, 2, 2), 252.0f);

  CTensor<unsigned char> u(2, 1, 3, 7);
  // The upper-case ".PPM" extension selects the P6 writer, while ".Ppm" in ExtensionDispatch is
  // rejected.
  u.writeToImage(tempPath("u.PPM").c_str());
  EXPECT_EQ(readBytes(tempPath("u.PPM")), std::string("P6 \n2 1 \n255\n") + std::string(6, '\7'));
}

TEST(Netpbm, TiledGreyOutput) {
  struct Case {
    int planes, width, height;
  } cases[] = {{5, 30, 20}, {1, 10, 10}, {3, 30, 10}};
  for (const Case& c : cases) {
    // With 5 planes of 10x10 the tiles form a grid three wide and two high, 30x20, so the sixth
    // slot stays empty and black. One plane gives 10x10, and three planes give a single 30x10 row.
    CTensor<float> t(10, 10, c.planes, 9.0f);
    const std::string path = tempPath("tiles.pgm");
    t.writeToPGM(path.c_str());
    const std::string bytes = readBytes(path);
    const std::string header =
        "P5 \n" + std::to_string(c.width) + " " + std::to_string(c.height) + " \n255\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    ASSERT_EQ(bytes.size(), header.size() + c.width * c.height);
    // Bottom-right pixel is black only when its tile is empty.
    EXPECT_EQ(bytes.back(), c.planes == 5 ? 0 : 9);
  }
  CMatrix<float> m(3, 2, 1.0f);
  // The matrix writer emits its header without the trailing spaces the tensor writer uses.
  m.writeToImage(tempPath("m.pgm").c_str());
  EXPECT_EQ(readBytes(tempPath("m.pgm")), std::string("P5\n3 2\n255\n") + std::string(6, '\1'));
}

TEST(Netpbm, ExtensionDispatch) {
  CTensor<float> t(2, 2, 3, 0.0f);
  for (const char* name : {"a.Ppm", "a.png", "noext"}) {
    try {
      t.writeToImage(tempPath(name).c_str());
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Image file format not supported");
    }
  }
  CMatrix<float> m(2, 2, 0.0f);
  // A one-plane matrix cannot be written as colour, so ".ppm" is refused.
  EXPECT_THROW(m.writeToImage(tempPath("m.ppm").c_str()), std::runtime_error);
  EXPECT_THROW(t.readFromImage(tempPath("x.jpg").c_str()), std::runtime_error);
}

TEST(Netpbm, DamagedFilesAreRejectedAndLeaveTheTensorUntouched) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"wrong magic", "P3\n2 2\n255\n" + samples(12, 0)},
      {"no P", "hello"},
      {"header cut", "P6\n2 "},
      {"no width", "P6\nab 2\n255\n" + samples(12, 0)},
      {"zero width", "P6\n0 2\n255\n"},
      {"overflowing size", "P6\n99999999999 2\n255\n" + samples(12, 0)},
      {"size exceeds file", "P6\n40000 40000\n255\n" + samples(12, 0)},
      {"truncated samples", "P6\n2 2\n255\n" + samples(11, 0)},
      // One byte per sample: maxval 1 to 255 only.
      {"maxval 0", "P6\n2 2\n0\n" + samples(12, 0)},
      {"maxval -1", "P6\n2 2\n-1\n" + samples(12, 0)},
      {"maxval 256", "P6\n2 2\n256\n" + samples(24, 0)},
      {"maxval 65535", "P6\n2 2\n65535\n" + samples(24, 0)},
      {"token before maxval", "P6\n2 2\n7 255\n" + samples(12, 0)},
      {"token between the sizes", "P6\n2 x 2\n255\n" + samples(12, 0)},
      {"comment before maxval", "P6\n2 2\n# 1\n255\n" + samples(12, 0)},
  };
  for (const Case& c : cases) {
    const std::string path = tempPath("bad.ppm");
    writeBytes(path, c.bytes);
    // Starting from a known 1x1 tensor holding 42 lets each case check that a rejected read
    // changes neither the size nor the data.
    CTensor<float> t(1, 1, 1, 42.0f);
    EXPECT_THROW(t.readFromPPM(path.c_str()), EException) << c.what;
    EXPECT_EQ(t.xSize(), 1) << c.what;
    EXPECT_EQ(t(0, 0, 0), 42.0f) << c.what;
  }
  const std::string path = tempPath("colour.ppm");
  writeBytes(path, "P6\n1 1\n255\n" + samples(3, 0));
  CTensor<float> t;
  // A wrong magic keeps the format's message and names the file.
  try {
    t.readFromPGM(path.c_str());
    FAIL();
  } catch (const EInvalidFileFormat& e) {
    EXPECT_EQ(std::string(e.what()), "Exception EInvalidFileFormat: File is not in PGM format: " + path);
  }
  try {
    // The missing file is reported as EFileNotFound, not as a format error.
    t.readFromPPM(tempPath("missing.ppm").c_str());
    FAIL();
  } catch (const EFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + tempPath("missing.ppm"));
  }
}

// Files that are no regular files are refused before reading: /dev/zero
// would feed the header parser forever, a FIFO would block the open.
TEST(Netpbm, NonRegularFilesAreRefusedBeforeReading) {
  const std::string link = tempPath("zero.ppm"), fifo = tempPath("fifo.ppm"),
                    folder = tempPath("folder.ppm");
  // Leftovers from an earlier run are removed first, so the symlink, mkfifo and mkdir calls below
  // return 0.
  std::remove(link.c_str());
  std::remove(fifo.c_str());
  ::rmdir(folder.c_str());
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::pair<std::string, std::string> cases[] = {
      {link, "is not a regular file"}, {fifo, "is not a regular file"}, {folder, "is a directory"}};
  for (const auto& [path, problem] : cases) {
    CTensor<float> t;
    try {
      t.readFromPPM(path.c_str());
      FAIL() << path;
    } catch (const EInvalidFileContent& e) {
      // A substring match is used because the message may carry text around the "path: problem"
      // part.
      EXPECT_NE(std::string(e.what()).find(path + ": " + problem), std::string::npos) << e.what();
    }
  }
}

// A picture that cannot be written is an error, and nothing is left under
// its name or a temporary one.
TEST(Netpbm, FailedWriteThrowsAndLeavesNoFile) {
  const std::string dir = tempPath("writes/");
  // Starting from an empty directory makes the final count of entries exact.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  CTensor<float> t(2, 2, 3, 1.0f);
  try {
    // The parent directory "missing" does not exist, so the write cannot even create its file.
    t.writeToPPM((dir + "missing/a.ppm").c_str());
    FAIL();
  } catch (const EFileWriteFailed& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write file " + dir + "missing/a.ppm");
  }
  t.writeToPPM((dir + "a.ppm").c_str());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);  // the picture, no temporary
}
