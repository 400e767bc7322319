// A map keyed by a caller-supplied 64-bit hash of its keys. The hash is used as is (it is already
// well mixed), so lookups by hash need no key at hand; inserting a second, different key under one
// hash stops with an internal error instead of silently merging two entries.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/error.h"

namespace varnok {

inline constexpr const char* HASH_COLLISION = "Hash collision detected in HashTable64";

/// K must provide `std::uint64_t hash_value() const` and equality.
template <class K, class V>
class HashTable64 {
 public:
  using Entry = std::pair<K, V>;

  /// Adds the pair, or replaces key and value of the entry with an equal key and returns the
  /// previous value. A different key under the same hash is an internal error.
  std::pair<std::uint64_t, std::optional<V>> insert(K key, V value) {
    const std::uint64_t h = key.hash_value();
    auto [it, added] = map_.try_emplace(h, std::move(key), std::move(value));
    if (added) {
      return {h, std::nullopt};
    }
    check(it->second.first == key, HASH_COLLISION);
    std::optional<V> previous(std::move(it->second.second));
    it->second = Entry(std::move(key), std::move(value));
    return {h, std::move(previous)};
  }

  /// The entry for `key`, inserted with `fallback` when absent; a different key under its hash is
  /// an internal error. The reference is valid until the next insertion.
  Entry& entry_checked(const K& key, V fallback) {
    const std::uint64_t h = key.hash_value();
    auto [it, added] = map_.try_emplace(h, key, std::move(fallback));
    if (!added) {
      check(it->second.first == key, HASH_COLLISION);
    }
    return it->second;
  }

  [[nodiscard]] const Entry* address(std::uint64_t h) const {
    const auto it = map_.find(h);
    return it == map_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] Entry* address_mut(std::uint64_t h) {
    const auto it = map_.find(h);
    return it == map_.end() ? nullptr : &it->second;
  }
  /// The entry under `h`, or `fallback` inserted under it (no key comparison).
  Entry& address_or(std::uint64_t h, Entry fallback) { return map_.try_emplace(h, std::move(fallback)).first->second; }

  [[nodiscard]] std::size_t size() const { return map_.size(); }

 private:
  struct Passthrough {
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t h) const { return static_cast<std::size_t>(h); }
  };
  boost::unordered_flat_map<std::uint64_t, Entry, Passthrough> map_;
};

}  // namespace varnok
