// Append-only storage addressed by 32-bit indices whose elements never move. Segments double in
// size, so a handful of them cover the whole index range, growth never copies (no peak of old plus
// new storage) and threads may read existing elements while the owner appends.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "util/error.h"
#include "util/release_memory.h"

namespace varnok {

template <class T>
class SegmentedPool {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  /// Elements of the first segment; segment s holds FIRST << s elements.
  static constexpr std::uint64_t FIRST = 1024;
  static constexpr unsigned FIRST_BITS = 10;
  static_assert(FIRST == 1u << FIRST_BITS);
  /// Enough segments for every 32-bit index.
  static constexpr unsigned SEGMENTS = 33 - FIRST_BITS;

  /// `limit`: the number of elements past which `allocate` fails (at most 2^32 - 1, so that
  /// UINT32_MAX stays free as a marker).
  explicit SegmentedPool(std::uint64_t limit = UINT32_MAX, const char* what = "elements")
      : limit_(std::min<std::uint64_t>(limit, UINT32_MAX)), what_(what) {}
  SegmentedPool(const SegmentedPool& other) : limit_(other.limit_), what_(other.what_) { copy_from(other); }
  SegmentedPool& operator=(const SegmentedPool& other) {
    if (this != &other) {
      clear();
      limit_ = other.limit_;
      what_ = other.what_;
      copy_from(other);
    }
    return *this;
  }
  SegmentedPool(SegmentedPool&&) noexcept = default;
  SegmentedPool& operator=(SegmentedPool&&) noexcept = default;

  /// Elements handed out so far, including any skipped at segment ends.
  [[nodiscard]] std::uint64_t size() const { return end_; }
  /// Bytes of the segments allocated so far.
  [[nodiscard]] std::uint64_t capacity_bytes() const {
    std::uint64_t total = 0;
    for (unsigned s = 0; s < SEGMENTS; ++s) {
      if (segments_[s]) {
        total += (FIRST << s) * sizeof(T);
      }
    }
    return total;
  }

  /// Reserves `n` contiguous elements (uninitialised) and returns the index of the first. A run
  /// never crosses a segment end; the tail it would cross is skipped.
  std::uint32_t allocate(std::uint32_t n) {
    std::uint64_t start = end_;
    unsigned s = segment_of(start);
    for (;;) {
      // Checked first: the limit lies inside the last segment, so the walk stops there.
      if (start + n > limit_) {
        fail("Too many " + std::string(what_) + ": the limit of " + std::to_string(limit_) + " is reached");
      }
      if (start + n <= segment_end(s)) {
        break;
      }
      start = segment_end(s);
      ++s;
    }
    for (unsigned k = segment_of(end_); k <= s; ++k) {
      if (!segments_[k]) {
        segments_[k] = make_segment(FIRST << k);
      }
    }
    end_ = start + n;
    return static_cast<std::uint32_t>(start);
  }

  [[nodiscard]] T& operator[](std::uint32_t i) {
    const unsigned s = segment_of(i);
    return segments_[s][i - segment_begin(s)];
  }
  [[nodiscard]] const T& operator[](std::uint32_t i) const {
    const unsigned s = segment_of(i);
    return segments_[s][i - segment_begin(s)];
  }
  /// The run of `n` elements at `i` returned by one `allocate`.
  [[nodiscard]] T* run(std::uint32_t i) { return &(*this)[i]; }
  [[nodiscard]] const T* run(std::uint32_t i) const { return &(*this)[i]; }

  /// Gives the memory of every element below `end` back to the operating system; those elements
  /// must never be read or written again. Segments wholly below `end` are freed, and the whole
  /// pages below `end` of the segment holding it are returned while their addresses stay reserved.
  /// For owners that consume the pool front to back and want its memory to shrink as they go.
  void discard_below(std::uint64_t end) {
    end = std::min(end, end_);
    for (unsigned s = 0; s < SEGMENTS; ++s) {
      if (!segments_[s] || segment_begin(s) >= end) {
        continue;
      }
      if (segment_end(s) <= end) {
        segments_[s].reset();
        continue;
      }
      const std::uint64_t from = std::max(discarded_, segment_begin(s)) - segment_begin(s);
      const std::uint64_t to = end - segment_begin(s);
      release_pages(segments_[s].get() + from, (to - from) * sizeof(T));
    }
    discarded_ = std::max(discarded_, end);
  }

  void clear() {
    for (auto& seg : segments_) {
      seg.reset();
    }
    end_ = 0;
    discarded_ = 0;
  }

 private:
  static constexpr unsigned segment_of(std::uint64_t i) {
    return static_cast<unsigned>(std::bit_width((i >> FIRST_BITS) + 1)) - 1;
  }
  static constexpr std::uint64_t segment_begin(unsigned s) { return (FIRST << s) - FIRST; }
  static constexpr std::uint64_t segment_end(unsigned s) { return segment_begin(s + 1); }

  void copy_from(const SegmentedPool& other) {
    end_ = other.end_;
    for (unsigned s = 0; s < SEGMENTS; ++s) {
      if (!other.segments_[s]) {
        continue;
      }
      const std::uint64_t n = FIRST << s;
      segments_[s] = make_segment(n);
      const std::uint64_t begin = segment_begin(s);
      const std::uint64_t used = end_ > begin ? std::min(n, end_ - begin) : 0;
      std::memcpy(segments_[s].get(), other.segments_[s].get(), used * sizeof(T));
    }
  }

  struct Release {
    void operator()(T* p) const { ::operator delete(p); }
  };
  using Segment = std::unique_ptr<T[], Release>;
  /// Raw storage, never initialised: a segment costs memory only as far as it is written, even for
  /// types with default member initialisers (which `new T[n]` would run over the whole segment).
  /// The element types are trivially copyable aggregates or scalars, which come to life in storage
  /// obtained this way.
  static Segment make_segment(std::uint64_t n) { return Segment(static_cast<T*>(::operator new(n * sizeof(T)))); }

  std::array<Segment, SEGMENTS> segments_{};
  std::uint64_t end_ = 0;
  std::uint64_t discarded_ = 0;  ///< elements below this were handed back by discard_below
  std::uint64_t limit_;
  const char* what_;
};

}  // namespace varnok
