/*
 * Tests pin down how Qreal quantises: the precise image round(x * 2^24) with halves away from zero
 * and saturation, equality and unsigned ordering through that image, hashing of the image, the
 * truncating loose image at scale 256, the near_zero threshold, and arithmetic on the exact
 * double. Most tests are tables of inputs and expected results, each checked in a loop. QComplex
 * is checked last for its member-wise order.
 */
#include "util/qreal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace varnok {
namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Hashes one Qreal on a fresh hasher, so values with the same precise image must give the same
// digest.
std::uint64_t digest(Qreal q) {
  SipHasher13 h;
  q.hash(h);
  return h.finish();
}

TEST(Qreal, PreciseImageRoundsHalvesAwayFromZeroAndSaturates) {
  // Scaled by 2^-24 this gives an image of 2^63 - 1024 = 9223372036854774784. That value takes the
  // |x| >= 2^62 branch of round_to_i64, yet still converts exactly because it lies below 2^63.
  const double largest_below_2_63 = std::nextafter(0x1p63, 0.0);
  const struct {
    double x;
    std::int64_t image;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.0, 16777216},
      {-1.0, -16777216},
      {0x1p-24, 1},
      {0x1p-25, 1},  // round(0.5) goes away from zero
      {-0x1p-25, -1},
      {0x1p-26, 0},
      {std::nextafter(0x1p-25, 0.0), 0},
      {0.1, 1677722},  // 1677721.6
      {0.1 + 1e-9, 1677722},
      {1.5 * 0x1p-24, 2},
      {-1.5 * 0x1p-24, -2},
      {std::ldexp(largest_below_2_63, -24), 9223372036854774784},  // still exact
      {0x1p39, I64_MAX},                                           // 2^63 saturates
      {-0x1p39, I64_MIN},                                          // -2^63 is representable
      {-std::ldexp(std::nextafter(0x1p63, INF), -24), I64_MIN},
      {1e300, I64_MAX},
      {-1e300, I64_MIN},
      {INF, I64_MAX},
      {-INF, I64_MIN},
      {NaN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Qreal(c.x).precise_image(), c.image) << "x = " << c.x;
  }
}

// NaN equals 0.0 because its image is 0. 1e300 and 2e300 are equal because both saturate to the
// int64 maximum.
TEST(Qreal, EqualityGoesThroughThePreciseImage) {
  const struct {
    double a, b;
    bool equal;
  } cases[] = {
      {0.1, 0.1 + 1e-9, true}, {0.0, 0x1p-26, true},        {0.0, 0x1p-25, false},
      {0.0, -0x1p-25, false},  {0.0, -0.0, true},           {NaN, 0.0, true},
      {NaN, NaN, true},        {1e300, 2e300, true},        {-1e300, -2e300, true},
      {1e300, -1e300, false},  {1.0, 1.0 + 0x1p-24, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Qreal(c.a) == Qreal(c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(Qreal(c.a) != Qreal(c.b), !c.equal) << c.a << " vs " << c.b;
  }
}

// The images are cast to unsigned, so -1e300 (image INT64_MIN, which is 2^63 unsigned) orders just
// after 1e300 (image INT64_MAX). -0x1p-25 (image -1, which is 2^64 - 1 unsigned) orders last.
TEST(Qreal, OrderIsTheUnsignedOrderOfTheImage) {
  // Ascending: non-negative images 0 .. max, then negative images min .. -1.
  const std::vector<double> ascending = {0.0, 0x1p-24, 1.0, 0x1p38, 1e300, -1e300, -0x1p38, -1.0, -0x1p-25};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const Qreal a(ascending[i]);
      const Qreal b(ascending[j]);
      EXPECT_EQ(a < b, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a == b, i == j) << ascending[i] << " vs " << ascending[j];
      // Guards that the custom <=> and == agree, which sorting and grouping rely on.
      EXPECT_EQ((a <=> b) == 0, a == b) << "ordering must agree with equality";
    }
  }
}

// After sorting, image 0 (0.0, -0.0, NaN, 0x1p-26) takes the first four slots. Image 2^24 (1.0 and
// 1.0 + 1e-12) comes next. Image -2^24 (-1.0) follows, and image -1 (-0x1p-25) is last.
TEST(Qreal, OrderingTreatsImageTwinsAsEquivalent) {
  // Sorting then grouping neighbours must merge exactly the values that compare equal.
  std::vector<Qreal> values = {-0x1p-25, 0.0, NaN, 1.0, -0.0, 0x1p-26, -1.0, 1.0 + 1e-12};
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.front(), Qreal(0.0));
  EXPECT_TRUE(values[0] == values[1] && values[1] == values[2] && values[2] == values[3]);
  EXPECT_EQ(values[4], Qreal(1.0));
  EXPECT_EQ(values[5], Qreal(1.0));
  EXPECT_EQ(values[6].v, -1.0);
  EXPECT_EQ(values[7].v, -0x1p-25);
  // -0x1p-25 rounds to image -1, which is the largest value as unsigned, so it is not below 0.0.
  EXPECT_FALSE(Qreal(-0x1p-25) < Qreal(0.0));
  EXPECT_TRUE(Qreal(-1.0) < Qreal(-0x1p-25));
}

TEST(Qreal, HashWritesTheImageAsEightLittleEndianBytes) {
  EXPECT_EQ(digest(Qreal(0.0)), digest(Qreal(-0.0)));
  EXPECT_EQ(digest(Qreal(NaN)), digest(Qreal(0.0)));
  EXPECT_EQ(digest(Qreal(0.1)), digest(Qreal(0.1 + 1e-9)));
  // 0x1p-25 rounds away from zero to image 1, so its digest differs from that of image 0.
  EXPECT_NE(digest(Qreal(0x1p-25)), digest(Qreal(0.0)));
  // Image -1 is eight 0xff bytes; CPython 3.11 with PYTHONHASHSEED=0 gives this for hash(b"\xff" * 8).
  EXPECT_EQ(digest(Qreal(-0x1p-24)), 0x2f205be2fec8e38dULL);
  const std::uint8_t one[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};  // 2^24
  // write_i64 on a fresh hasher takes the aligned fast path of write_u64. That path must match
  // hashing the same eight bytes through write.
  EXPECT_EQ(digest(Qreal(1.0)), siphash13(one, sizeof one));
}

TEST(Qreal, LooseEqTruncatesTowardZeroAtScale256) {
  const struct {
    double a, b;
    bool equal;
  } cases[] = {
      {0.5, 0.503, true},       // both 128
      {0.5, 0.4999, false},     // 128 vs 127
      {-0.5, -0.503, true},     // both -128: truncation, not floor
      {0.001, -0.001, true},    // both truncate to 0
      {1.0 / 256, 0.0, false},  // exactly 1
      {NaN, 0.0, true},        {1e300, 1e301, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Qreal(c.a).loose_eq(Qreal(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(Qreal(c.b).loose_eq(Qreal(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

// NaN fails the fabs comparison, so it is not near zero, although its precise image is 0.
TEST(Qreal, NearZeroIsStrictlyBelowTwoToMinus24) {
  const double below = std::nextafter(0x1p-24, 0.0);
  const struct {
    double x;
    bool near;
  } cases[] = {
      {0.0, true},       {-0.0, true}, {below, true}, {-below, true}, {0x1p-24, false},
      {-0x1p-24, false}, {1.0, false}, {NaN, false},  {INF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Qreal(c.x).near_zero(), c.near) << "x = " << c.x;
  }
}

TEST(Qreal, ArithmeticIsUnquantised) {
  const Qreal tiny(1e-9);  // image 0, yet arithmetic keeps its value
  EXPECT_EQ((tiny * Qreal(1e9)).v, 1e-9 * 1e9);
  EXPECT_EQ((Qreal(0.1) + Qreal(0.2)).v, 0.1 + 0.2);
  EXPECT_EQ((Qreal(1.0) - tiny).v, 1.0 - 1e-9);
  EXPECT_EQ((Qreal(1.0) / Qreal(3.0)).v, 1.0 / 3.0);
  EXPECT_EQ((-tiny).v, -1e-9);
  EXPECT_EQ(sqrt(Qreal(2.0)).v, std::sqrt(2.0));
  Qreal acc(0.1);
  acc += 0.2;
  acc *= 3.0;
  acc -= 0.5;
  acc /= 7.0;
  EXPECT_EQ(acc.v, ((0.1 + 0.2) * 3.0 - 0.5) / 7.0);
}

// The defaulted <=> compares re first and looks at im only on a tie. b and c share re image 1, and
// the image -1 of c's im orders last.
TEST(QComplex, ComparesRealPartFirstThenImaginary) {
  const QComplex a{0.0, 1.0};
  const QComplex b{0x1p-24, 0.0};
  const QComplex c{0x1p-24, -1.0};  // negative image orders last
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // -0.0 and 0x1p-26 both round to image 0, so both parts match.
  EXPECT_EQ((QComplex{-0.0, 0x1p-26}), (QComplex{0.0, 0.0}));
  EXPECT_NE((QComplex{0.0, 0x1p-25}), (QComplex{0.0, 0.0}));
}

}  // namespace
}  // namespace varnok
