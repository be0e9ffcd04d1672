/*
 * Tests fix the containers' observable behaviour: element order with x varying fastest, assignment
 * that keeps, drops or allocates storage, plane and block copies with their size checks, matrix
 * products and their size rule, the exact exception texts, and the label colour table.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/matrix.h"
#include "core/tensor.h"
#include "core/tensor4d.h"
#include "core/vector.h"

TEST(Containers, ElementOrderIsXFastest) {
  CTensor<float> t(4, 3, 2);
  for (int i = 0; i < 24; ++i) t.data()[i] = static_cast<float>(i);
  // With x fastest the index is x + xSize*(y + ySize*z) = 1 + 4*(2 + 3*1) = 21, which is also the
  // value stored there.
  EXPECT_EQ(t(1, 2, 1), 1 + 4 * (2 + 3 * 1));
  CTensor4D<float> q(2, 3, 4, 5, 0.0f);
  q(1, 2, 3, 4) = 7.0f;
  // The flat index 1 + 2*(2 + 3*(3 + 4*4)) = 119 must hold the element written at (1, 2, 3, 4).
  EXPECT_EQ(q.data()[1 + 2 * (2 + 3 * (3 + 4 * 4))], 7.0f);
}

TEST(Containers, TensorAssignmentReusesStorageOrEmpties) {
  CTensor<float> a(10, 20, 3, 1.0f);
  CTensor<float> b(20, 10, 3, 2.0f);
  float* storage = b.data();
  b = a;
  // Both hold 10*20*3 = 600 elements; b must keep its storage while taking a's sizes.
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.xSize(), 10);
  EXPECT_EQ(b.ySize(), 20);
  EXPECT_EQ(b.zSize(), 3);
  EXPECT_EQ(b(9, 19, 2), 1.0f);

  CTensor<float> empty;
  b = empty;
  EXPECT_EQ(b.xSize(), 0);
  EXPECT_EQ(b.ySize(), 0);
  EXPECT_EQ(b.zSize(), 0);
  // Assigning an empty tensor releases the storage.
  EXPECT_EQ(b.data(), nullptr);

  CTensor<float> c(2, 2, 2, 5.0f);
  b = c;  // from empty: allocates
  EXPECT_EQ(b(1, 1, 1), 5.0f);
  // Self-assignment must leave the values intact.
  b = b;
  EXPECT_EQ(b(1, 1, 1), 5.0f);
}

TEST(Containers, PlaneCopiesAndSizeChecks) {
  CTensor<float> t(3, 2, 2, 0.0f);
  CMatrix<float> m(3, 2, 4.0f);
  t.putMatrix(m, 1);
  EXPECT_EQ(t(2, 1, 1), 4.0f);
  EXPECT_EQ(t(2, 1, 0), 0.0f);
  CMatrix<float> back(3, 2, 0.0f);
  t.getMatrix(back, 1);
  EXPECT_EQ(back(0, 0), 4.0f);

  CTensor<float> frame(640, 480, 1);
  CMatrix<float> wrong(480, 640);
  try {
    frame.getMatrix(wrong, 0);
    FAIL() << "no exception";
  } catch (const ETensorIncompatibleSize& e) {
    // Each axis pairs the matrix size with the tensor size: x = 480:640 is wrong's width against
    // frame's.
    EXPECT_STREQ(e.what(), "Exception ETensorIncompatibleSize: x = 480:640, y = 640:480");
  }

  CTensor4D<float> q(3, 2, 2, 2, 0.0f);
  CTensor<float> block(3, 2, 2, 9.0f);
  q.putTensor3D(block, 1);
  EXPECT_EQ(q(0, 1, 1, 1), 9.0f);
  CTensor<float> bad(3, 2, 3);
  try {
    q.getTensor3D(bad, 0);
    FAIL() << "no exception";
  } catch (const ETensor4DIncompatibleSize& e) {
    // Every axis is reported, not only the mismatched z, and bad's size comes first.
    EXPECT_STREQ(e.what(), "Exception ETensor4DIncompatibleSize: x = 3:3, y = 2:2, z = 3:2");
  }
}

TEST(Containers, MatrixProductSizesAndValues) {
  CMatrix<float> a(2, 3);  // 3 rows, 2 columns
  CMatrix<float> b(4, 2);  // 2 rows, 4 columns
  for (int i = 0; i < 6; ++i) a.data()[i] = static_cast<float>(i + 1);
  for (int i = 0; i < 8; ++i) b.data()[i] = static_cast<float>(i);
  CMatrix<float> c = a * b;
  EXPECT_EQ(c.xSize(), 4);
  EXPECT_EQ(c.ySize(), 3);
  // Row 1 of a is (3, 4); column 2 of b is (2, 6).
  EXPECT_EQ(c(2, 1), 3 * 2 + 4 * 6);
  try {
    // b has 4 columns but a has 3 rows, so b * a throws; sizes print as columns x rows.
    b *= a;
    FAIL() << "no exception";
  } catch (const EIncompatibleMatrices& e) {
    EXPECT_STREQ(e.what(), "Exception EIncompatibleMatrices: M1 = 4x2  M2 = 2x3");
  }
  // a becomes the 4-column product, so a(2, 1) equals c(2, 1) = 30.
  a *= b;
  EXPECT_EQ(a.xSize(), 4);
  EXPECT_EQ(a(2, 1), 30.0f);
}

TEST(Containers, ExceptionMessages) {
  // Messages are compared verbatim, so a change to their wording must change these lines.
  EXPECT_STREQ(ENonquadraticMatrix(2, 3).what(), "Exception ENonquadarticMatrix: M = 2x3");
  EXPECT_STREQ(EFilterNotAvailable(7).what(), "Exception EFilterNotAvailable: Mask size: 7");
  EXPECT_STREQ(EFilterIncompatibleSize(3, 4).what(),
               "Exception EFilterIncompatibleSize: Initial container size: 3  Resulting container size: 4");
  EXPECT_STREQ(EInvalidFileFormat("PPM").what(), "Exception EInvalidFileFormat: File is not in PPM format");
}

TEST(Containers, StringVectorAndMatrixAssignment) {
  CVector<std::string> a(2);
  a(0) = "x";
  a(1) = "y";
  CVector<std::string> b(5);
  // The larger target shrinks to the source's two elements.
  b = a;
  ASSERT_EQ(b.size(), 2);
  EXPECT_EQ(b(1), "y");
  CMatrix<int> m(2, 2, 3);
  CMatrix<int> n;
  n = m;
  EXPECT_EQ(n.xSize(), 2);
  EXPECT_EQ(n(1, 1), 3);
  CMatrix<int> empty;
  n = empty;
  EXPECT_EQ(n.data(), nullptr);
}

#include "core/label_colors.h"

// Entries below 40 come from kFixed; 40 and above follow the ramp, so 99 gives (59, 60, 61).
TEST(LabelColors, TableEntriesAreFixedAndDistinct) {
  struct Entry {
    int k, r, g, b;
  } entries[] = {{0, 255, 10, 10}, {2, 10, 10, 255}, {16, 10, 10, 10}, {39, 210, 160, 210},
                 {40, 0, 1, 2},    {99, 59, 60, 61}};
  for (const Entry& e : entries) {
    EXPECT_EQ(NLabelColors::channel(e.k, 0), e.r) << e.k;
    EXPECT_EQ(NLabelColors::channel(e.k, 1), e.g) << e.k;
    EXPECT_EQ(NLabelColors::channel(e.k, 2), e.b) << e.k;
  }
  // All 100*99/2 = 4950 pairs are compared for an identical colour.
  for (int a = 0; a < NLabelColors::kCount; ++a)
    for (int b = a + 1; b < NLabelColors::kCount; ++b)
      EXPECT_FALSE(NLabelColors::channel(a, 0) == NLabelColors::channel(b, 0) &&
                   NLabelColors::channel(a, 1) == NLabelColors::channel(b, 1) &&
                   NLabelColors::channel(a, 2) == NLabelColors::channel(b, 2))
          << a << " " << b;
}
