/*
 * Tests StateVec hashing against an explicit SipHash-1-3 message, the normalize fallbacks and
 * overflow scaling, normalize_arg without a reference, and qubit permutation. It also covers the
 * quantised and tolerant orders, boundary-neighbour hashes, and the inline rounding helper. States
 * are built with make from doubles or with create from Qreal lists, and internal errors are caught
 * as text with internal_error_of. BOUNDARY places a part exactly halfway between two images, so
 * parts 1e-13 to either side quantise differently.
 */
#include "state/statevec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "state/rng.h"
#include "util/error.h"
#include "util/siphash.h"
#include "util/testing.h"

namespace varnok {
namespace {

StateVec make(std::vector<double> re, std::vector<double> im) {
  return StateVec::create(std::vector<Qreal>(re.begin(), re.end()), std::vector<Qreal>(im.begin(), im.end()));
}

TEST(StateVecTest, HashIsSipHashOfLengthsAndImagesInOrder) {
  const StateVec s = make({0.1, -0.25}, {1e300, std::nan("")});
  std::vector<unsigned char> msg;
  const auto put = [&msg](const void* p, std::size_t n) {
    msg.insert(msg.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
  };
  const std::size_t len = 2;
  // Images are parts times 2^24, rounded: -0.25 gives exactly -4194304.
  const std::int64_t re_images[] = {std::llround(0.1 * 16777216.0), -4194304};
  // The test expects 1e300 to saturate to the int64 maximum and NaN to give 0.
  const std::int64_t im_images[] = {std::numeric_limits<std::int64_t>::max(), 0};
  put(&len, sizeof len);  // little-endian host, pointer width
  put(re_images, sizeof re_images);
  put(&len, sizeof len);
  put(im_images, sizeof im_images);
  // Two size words plus four 8-byte images.
  ASSERT_EQ(msg.size(), 2 * sizeof(std::size_t) + 32);
  EXPECT_EQ(s.hash_value(), siphash13(msg.data(), msg.size()));
}

TEST(StateVecTest, NormalizeFallsBackToBasisStateWithoutDirection) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Cases: all zero, all near zero (1e-9 and 1e-10 are expected to count), a NaN, and an infinity.
  // Each becomes |00>.
  for (const auto& [re, im] : std::vector<std::pair<std::vector<double>, std::vector<double>>>{
           {{0, 0, 0, 0}, {0, 0, 0, 0}},
           {{1e-9, 0, -1e-9, 0}, {0, 1e-10, 0, 0}},
           {{0.5, nan, 0, 0}, {0, 0, 0, 0}},
           {{0.5, 0, inf, 0}, {0, 0, 0, 0}},
       }) {
    StateVec s = make(re, im);
    s.normalize();
    EXPECT_EQ(s, make({1, 0, 0, 0}, {0, 0, 0, 0})) << s.to_string();
    EXPECT_TRUE(s.check());
  }
}

TEST(StateVecTest, NormalizeHugeFiniteAmplitudesKeepsTheirDirection) {
  StateVec s = make({3e300, 0}, {0, -4e300});
  s.normalize();
  EXPECT_TRUE(s.check());
  // 3e300 and -4e300 scale to 0.75 and -1, then normalise to 0.6 and -0.8. Amplitude 0 is then
  // real and positive, so the phase step leaves it.
  EXPECT_EQ(s, make({0.6, 0}, {0, -0.8})) << s.to_string();
}

TEST(StateVecTest, NormalizeArgWithoutReferenceLeavesTheVector) {
  // Amplitudes 0 and 3 are zero and all amplitudes sum to exactly zero: no phase to remove.
  StateVec s = make({0, 0.6, -0.6, 0}, {0, 0.2, -0.2, 0});
  const StateVec before = s;
  // invariant_reference also fails here: popcount class 1 (amplitudes 1 and 2) cancels in both the
  // plain and the weighted pass.
  s.normalize_arg();
  EXPECT_EQ(s.re(), before.re());
  EXPECT_EQ(s.im(), before.im());
  StateVec empty;
  // An empty vector has no amplitude 0, so it reports index out of bounds with length 0.
  EXPECT_NE(internal_error_of([&] { empty.normalize_arg(); }).find("index out of bounds"), std::string::npos);
}

TEST(StateVecTest, PermutationMustMatchQubitCount) {
  StateVec s = StateVec::random(3);
  // Both a shorter and a longer permutation are refused.
  EXPECT_EQ(internal_error_of([&] { s.apply_permutation(Permut32::identity(2)); }),
            "Permutation of length 2 cannot reorder a state of 3 qubits");
  EXPECT_EQ(internal_error_of([&] { s.apply_permutation(Permut32::identity(4)); }),
            "Permutation of length 4 cannot reorder a state of 3 qubits");
}

TEST(StateVecTest, PermutationMovesEveryAmplitudeToItsImage) {
  StateVec s = StateVec::zeros(4);
  for (std::size_t i = 0; i < s.len(); ++i) {
    // Amplitude i holds i - i j, so every amplitude is distinct and a misplaced one would show.
    s.set(i, {static_cast<double>(i), -static_cast<double>(i)});
  }
  const Permut32 p = Permut32::from_iter({2, 0, 3, 1});
  StateVec moved = s;
  moved.apply_permutation(p);
  for (std::size_t i = 0; i < s.len(); ++i) {
    const std::size_t j = p.permut_bv(static_cast<std::uint8_t>(i));
    EXPECT_EQ(moved.at(j), s.at(i)) << i;
  }
  // The inverse permutation must restore the original state exactly.
  moved.apply_permutation(p.inv());
  EXPECT_EQ(moved, s);
}

TEST(StateVecTest, OrderingIsLexicographicOverReThenIm) {
  const StateVec a = make({0.5, 0.1}, {0.9, 0.9});
  const StateVec b = make({0.5, 0.2}, {0.0, 0.0});
  const StateVec c = make({0.5, 0.1}, {0.9, -0.1});  // negative images order last
  // a < b is decided by the second real part, 0.1 < 0.2, before im is reached. a < c is decided in
  // im, since the re parts are equal.
  EXPECT_LT(a, b);
  EXPECT_LT(a, c);
  // 1e-12 is far below one grid step of 2^-24, so the images and the order are equal.
  EXPECT_EQ(a <=> make({0.5, 0.1 + 1e-12}, {0.9, 0.9}), std::strong_ordering::equal);
}

// A grid boundary of the quantisation: the images on either side are 9000000 and 9000001.
constexpr double BOUNDARY = (9000000 + 0.5) * 0x1p-24;

TEST(StateVecTest, NeighbourHashesAreTheOtherRoundingsOfPartsNearABoundary) {
  // 1e-13 below and above the boundary: different images and hashes, each state naming the other.
  const StateVec below = StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, 0.25});
  const StateVec above = StateVec::create({0.5, BOUNDARY + 1e-13}, {0.0, 0.25});
  ASSERT_NE(below.hash_value(), above.hash_value());
  // The preset 42 must be cleared, not kept.
  std::vector<std::uint64_t> near{42};
  below.neighbour_hashes(near);
  EXPECT_EQ(near, std::vector<std::uint64_t>{above.hash_value()});
  above.neighbour_hashes(near);
  EXPECT_EQ(near, std::vector<std::uint64_t>{below.hash_value()});
  // Exactly on the boundary (rounded away from zero) and on its negative mirror.
  StateVec::create({0.5, BOUNDARY}, {0.0, 0.25}).neighbour_hashes(near);
  EXPECT_EQ(near, std::vector<std::uint64_t>{StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, 0.25}).hash_value()});
  // The mirror: -BOUNDARY - 1e-13 has the state at -BOUNDARY + 1e-13 as its neighbour.
  StateVec::create({0.5, 0.25}, {0.0, -BOUNDARY - 1e-13}).neighbour_hashes(near);
  EXPECT_EQ(near, std::vector<std::uint64_t>{StateVec::create({0.5, 0.25}, {0.0, -BOUNDARY + 1e-13}).hash_value()});
  // A thousandth of a grid step away is beyond the margin: nothing.
  StateVec::create({0.5, BOUNDARY - 6e-11}, {0.0, 0.25}).neighbour_hashes(near);
  EXPECT_TRUE(near.empty());
  // Two parts near boundaries: the three other combinations.
  StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, BOUNDARY + 1e-13}).neighbour_hashes(near);
  // The order follows the masks: re flipped, im flipped, then both.
  const std::vector<std::uint64_t> expected{
      StateVec::create({0.5, BOUNDARY + 1e-13}, {0.0, BOUNDARY + 1e-13}).hash_value(),
      StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, BOUNDARY - 1e-13}).hash_value(),
      StateVec::create({0.5, BOUNDARY + 1e-13}, {0.0, BOUNDARY - 1e-13}).hash_value()};
  EXPECT_EQ(near, expected);
  // Many near parts are flipped one at a time.
  std::vector<Qreal> re(16, Qreal(BOUNDARY - 1e-13));
  // 16 near parts exceed MAX_BOUNDARY_FLIPS, so there are 16 single flips rather than 65535
  // combinations.
  StateVec::create(re, std::vector<Qreal>(16, Qreal(0.0))).neighbour_hashes(near);
  EXPECT_EQ(near.size(), 16u);
}

TEST(StateVecTest, OnePassHashAndNeighboursEqualsTheTwoCalls) {
  // The states cover two near parts, a part just beyond the margin, an exact negative boundary,
  // saturated parts, and seeded random states.
  std::vector<StateVec> states{StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, BOUNDARY + 1e-13}),
                               StateVec::create({0.5, BOUNDARY - 6e-11}, {0.0, 0.25}),
                               StateVec::create({0.5, 0.25}, {0.0, -BOUNDARY}), StateVec::create({1e300}, {-1e300})};
  Rng64 rng(5);
  for (unsigned n = 1; n <= 4; ++n) {
    states.push_back(StateVec::from_random(rng, n));
  }
  for (const StateVec& s : states) {
    std::vector<std::uint64_t> near{42}, expected;
    s.neighbour_hashes(expected);
    // The one-pass hash must equal hash_value, and its neighbours must equal the separate call,
    // the preset 42 included.
    EXPECT_EQ(s.hash_value_and_neighbours(near), s.hash_value());
    EXPECT_EQ(near, expected);
  }
}

TEST(StateVecTest, TolerantOrderTiesPartsThatStraddleABoundaryOnly) {
  const StateVec below = StateVec::create({0.5, BOUNDARY - 1e-13}, {0.0, 0.25});
  const StateVec above = StateVec::create({0.5, BOUNDARY + 1e-13}, {0.0, 0.25});
  // The quantised order separates the two sides of a boundary, while the tolerant order ties them.
  EXPECT_NE(below <=> above, std::strong_ordering::equal);
  EXPECT_EQ(below.cmp_tolerant(above), std::strong_ordering::equal);
  // Further apart than the margin, the quantised order decides (here: equal images, then im).
  const StateVec far = StateVec::create({0.5, BOUNDARY + 6e-11}, {0.0, 0.2});
  EXPECT_EQ(above.cmp_tolerant(far), above <=> far);
  EXPECT_EQ(below.cmp_tolerant(far), below <=> far);
}

TEST(StateVecTest, QubitsWhoseKeysStraddleABoundaryTie) {
  // Qubit 0's key reads amplitudes 1 and 2, qubit 1's amplitudes 2 and 1: equal keys but for parts
  // 2e-13 apart across a boundary, as two computations of one value may give.
  const StateVec s = StateVec::create({0.5, BOUNDARY - 1e-13, BOUNDARY + 1e-13, 0.5}, {0.0, 0.25, 0.25, 0.1});
  // Without the tolerant tie, the two keys would differ by one image.
  EXPECT_EQ(s.get_orderinfo().eqmask(), 1u);
  // 0.1 and 0.2 lie far apart, so no tie is expected.
  const StateVec apart = StateVec::create({0.5, 0.1, 0.2, 0.5}, {0.0, 0.25, 0.25, 0.1});
  EXPECT_EQ(apart.get_orderinfo().eqmask(), 0u);
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

TEST(QuantisedImageTest, InlineRoundingEqualsLibraryRounding) {
  // The reference rounds half away from zero, then saturates to int64.
  const auto reference = [](double x) { return saturate_to_i64(std::round(x)); };
  // The fixed values cover halves, the largest double below 0.5, the 2^52 to 2^53 region where
  // halves stop existing, the 2^62 limit, the int64 ends, infinities, NaN and the smallest
  // subnormal.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.5,
                                -1.5,
                                2.5,
                                0.49999999999999994,
                                -0.49999999999999994,
                                4503599627370495.5,
                                -4503599627370495.5,
                                4503599627370496.0,
                                9007199254740993.0,
                                4611686018427387904.0,
                                -4611686018427387904.0,
                                9223372036854775807.0,
                                -9223372036854775808.0,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::nan(""),
                                5e-324};
  Rng64 rng(1);
  for (int i = 0; i < 200000; ++i) {
    const double u = rng.next_unit() * 2 - 1;
    values.push_back(u * 16777216.0);
    // Exponents from -10 to 119 span small fractions up to far past the int64 range.
    values.push_back(std::ldexp(u, static_cast<int>(rng.next_u64() % 130) - 10));
    // One ulp from a half-integer, toward -1, 0 or 1, probes rounding right beside the halfway
    // points.
    values.push_back(std::nextafter(std::round(u * 1000) + 0.5, static_cast<double>(rng.next_u64() % 3) - 1));
  }
  for (const double x : values) {
    ASSERT_EQ(round_to_i64(x), reference(x)) << x;
  }
}

}  // namespace
}  // namespace varnok
