/*
 * Checks the pseudo-colour scale and the eigenvector images that showEigenvectors writes to a
 * fresh temporary folder. It covers grey images at half size, pseudo-colour images with a colour
 * bar, and the files written per frame and dimension. It also checks which trajectories are drawn.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "clustering/test_tracks.h"
#include "core/tensor.h"

namespace {

// Values below 0 or above 1 come out white.
TEST(PseudoColor, Scale) {
  TestClusteringVelo c(0, 1, 4, 8, 8, -1, 60.0f);
  struct Case {
    float v;
    int r, g, b;
  } cases[] = {{0.0f, 0, 0, 255},     {0.1f, 0, 127, 255},   {0.3f, 0, 255, 127}, {0.5f, 127, 255, 0},
               {0.7f, 255, 127, 0},   {1.0f, 255, 0, 255},   {-0.01f, 255, 255, 255},
               {1.01f, 255, 255, 255}};
  for (const Case& k : cases) {
    int r = -1, g = -1, b = -1;
    c.getPseudoColor(k.v, &r, &g, &b);
    EXPECT_EQ(r, k.r) << k.v;
    EXPECT_EQ(g, k.g) << k.v;
    EXPECT_EQ(b, k.b) << k.v;
  }
}

// Three trajectories with two-dimensional embeddings: the first has one further point at (12, 10),
// the second has none, and the third carries label -1 and is not drawn.
class EigenvectorViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates a unique folder, which TearDown removes again.
    char pattern[] = "/tmp/eigviewsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = std::string(pattern) + "/";
    // 40 x 30 frames, spacing 8 (squares of half side 2), frames 5 and 6.
    c.mBaseDir = mDir;
    c.mEigenWeights = CVector<float>(2, 1.0f);
    tracks.push_back(makeTrack(10, 10, 0, {{12, 10, 1}}));
    tracks.push_back(makeTrack(30, 20, 0, {}));
    tracks.push_back(makeTrack(20, 5, 0, {{20, 5, 1}}));
    const float emb[3][2] = {{0.5f, -2.0f}, {0.25f, 0.5f}, {1.0f, 1.0f}};
    for (int i = 0; i < 3; ++i) {
      tracks[i].mEmbedding = CVector<float>(2);
      tracks[i].mEmbedding(0) = emb[i][0];
      tracks[i].mEmbedding(1) = emb[i][1];
      tracks[i].mLabel = i < 2 ? 0 : -1;
    }
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  bool exists(const std::string& name) { return access((mDir + name).c_str(), F_OK) == 0; }

  TestClusteringVelo c{5, 2, 8, 40, 30, -1, 60.0f};
  std::vector<CTrack> tracks;
  std::string mDir;
};

TEST_F(EigenvectorViews, GreyImagesAtHalfSize) {
  c.showEigenvectors(tracks, 1);
  CTensor<float> img;
  img.readFromPGM((mDir + "EigVecs005_00.pgm").c_str());
  // At half size, 40 x 30 frames give 20 x 15 images, so pixel (5, 5) shows the trajectory at (10,
  // 10).
  ASSERT_EQ(img.xSize(), 20);
  ASSERT_EQ(img.ySize(), 15);
  EXPECT_EQ(img(5, 5, 0), 157.0f);   // 0.5 * 195 + 60
  EXPECT_EQ(img(15, 10, 0), 108.0f);  // 0.25 * 195 + 60
  EXPECT_EQ(img(10, 2, 0), 0.0f);     // unlabelled trajectory not drawn
  img.readFromPGM((mDir + "EigVecs005_01.pgm").c_str());
  EXPECT_EQ(img(5, 5, 0), 0.0f);  // below -1
  img.readFromPGM((mDir + "EigVecs006_00.pgm").c_str());
  EXPECT_EQ(img(6, 5, 0), 157.0f);  // moved to (12, 10)
  EXPECT_EQ(img(15, 10, 0), 0.0f);  // ended in frame 5
  c.showEigenvectorsSingle(tracks, 2);
  EXPECT_FALSE(exists("EigVecs007_00.pgm"));
}

TEST_F(EigenvectorViews, PseudoColourImagesAndColourBar) {
  c.showEigenvectors(tracks, 2);
  CTensor<float> bar;
  bar.readFromPPM((mDir + "colorbar.ppm").c_str());
  ASSERT_EQ(bar.xSize(), 50);
  ASSERT_EQ(bar.ySize(), 100);
  // The top-left of the bar has the colour of 1 in the scale, (255, 0, 255).
  EXPECT_EQ(bar(0, 0, 0), 255.0f);
  EXPECT_EQ(bar(0, 0, 1), 0.0f);
  EXPECT_EQ(bar(0, 0, 2), 255.0f);
  EXPECT_EQ(bar(49, 99, 0), 0.0f);
  EXPECT_EQ(bar(49, 99, 1), 12.0f);

  CTensor<float> img;
  img.readFromPPM((mDir + "EigVecs005_00.ppm").c_str());
  ASSERT_EQ(img.xSize(), 40);
  // Largest embedding norm: relative norm 1, colour of 0.5. Smallest: 0.
  const float t0[3] = {127, 255, 0}, t1[3] = {0, 0, 255};
  for (int z = 0; z < 3; ++z) {
    EXPECT_EQ(img(11, 11, z), t0[z]);
    EXPECT_EQ(img(29, 21, z), t1[z]);
    EXPECT_EQ(img(20, 5, z), 255.0f);  // unlabelled
    EXPECT_EQ(img(0, 0, z), 255.0f);
  }
  img.readFromPPM((mDir + "EigVecs005_01.ppm").c_str());
  for (int z = 0; z < 3; ++z) EXPECT_EQ(img(11, 11, z), 255.0f);  // below -1
  // Frame 6 gets files too, but frame 7 gets none.
  EXPECT_TRUE(exists("EigVecs006_01.ppm"));
  EXPECT_FALSE(exists("EigVecs007_00.ppm"));
}

}  // namespace
