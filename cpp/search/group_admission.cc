#include "search/group_admission.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "util/error.h"

namespace varnok {

GroupAdmission::GroupAdmission(Evaluator evaluator, std::span<const Instr32> instrs, bool fixed_wires)
    : ev_(std::move(evaluator)), renaming_(instrs), fixed_wires_(fixed_wires) {
  check(applies(renaming_), "A search of these instructions cannot store one class per renamed group");
}

bool GroupAdmission::applies(std::span<const Instr32> instrs) { return applies(InstrRenaming(instrs)); }

bool GroupAdmission::applies(const InstrRenaming& renaming) {
  const unsigned nsymbols = static_cast<unsigned>(std::popcount(renaming.symbols()));
  return nsymbols > 0 && renaming.closed() && renaming.symbols() == (1u << nsymbols) - 1;
}

bool GroupAdmission::keeps_order(const SymbolicGate* g, unsigned n) {
  if (g == nullptr) {
    return true;
  }
  SymbolMap numbering = SymbolMap::none();
  for (unsigned s = 0; s < n; ++s) {
    numbering.to[s] = static_cast<std::uint8_t>(s);
  }
  unsigned next = n;
  number_symbols(*g, numbering, next);
  for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
    if (numbering.to[s] != SymbolMap::UNNAMED && numbering.to[s] != s) {
      return false;
    }
  }
  return true;
}

std::optional<AliasList> GroupAdmission::admit(RawECCs& map, std::span<const Instr32> circuit, AliasList parent,
                                               const Surface& surface, std::uint64_t key,
                                               std::span<const std::uint64_t> near, const PermPairs& pairs,
                                               std::array<std::uint64_t, 3>& counters) {
  circuit_ = circuit;
  surface_ = &surface;
  counters_ = &counters;
  if (parent != prefix_parent_ || nprefixes_ == 0) {
    nprefixes_ = 0;
    prefix_parent_ = parent;
    parent_symbols_ = 0;
    for (std::size_t i = 0; i + 1 < circuit.size(); ++i) {
      parent_symbols_ = static_cast<std::uint8_t>(parent_symbols_ | circuit[i].gate.symbol_mask());
    }
  }
  unsigned used = 0;
  for (const Instr32& i : circuit) {
    used |= i.gate.symbol_mask();
  }
  const unsigned n = static_cast<unsigned>(std::popcount(used));
  noffers_ = 0;
  const Place place = place_of(map, key, near);
  if (!place.found) {
    return open_group(map, key, n, parent, pairs);
  }
  if (place.to_class.fixes(n) && !stabilisers_.contains(place.key)) {
    // The candidate alone, as a class without renamings admits it.
    (void)map.add_entries(place.key, pairs, parent, circuit, surface.front, surface.back);
    counters[2] += pairs.size();
    return std::nullopt;
  }
  (void)new_offer(place.to_class, n);
  if (const auto stab = stabilisers_.find(place.key); stab != stabilisers_.end()) {
    for (const std::uint32_t t : stab->second) {
      (void)new_offer(SymbolMap::unpack(t).after(place.to_class), n);
    }
  }
  for (std::size_t i = 0; i < noffers_; ++i) {
    if (!offers_[i].is_candidate) {
      evaluate_offer(offers_[i]);
    }
  }
  (void)admit_offers(map, noffers_, place.key, parent, pairs);
  return std::nullopt;
}

GroupAdmission::Place GroupAdmission::place_of(const RawECCs& map, std::uint64_t key,
                                               std::span<const std::uint64_t> near) const {
  const auto at = [&](std::uint64_t k, Place& out) {
    if (map.find(k)) {
      out = {true, k, SymbolMap::identity()};
      return true;
    }
    if (const auto it = renamed_keys_.find(k); it != renamed_keys_.end()) {
      out = {true, group_keys_[it->second.first], SymbolMap::unpack(it->second.second).inverse()};
      return true;
    }
    return false;
  };
  Place p;
  if (at(key, p)) {
    return p;
  }
  for (const std::uint64_t k : near) {
    if (at(k, p)) {
      return p;
    }
  }
  return {false, key, SymbolMap::identity()};
}

/// Evaluates an offer's circuit (a renamed copy of the candidate) into its key and pairs.
void GroupAdmission::evaluate_offer(Offer& o) {
  std::uint32_t key = 0;
  for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
    key |= ((parent_symbols_ >> s & 1u) != 0 ? o.renaming.to[s] : 0xfu) << (4 * s);
  }
  std::size_t at = 0;
  while (at < nprefixes_ && prefixes_[at].renaming != key) {
    ++at;
  }
  if (at == nprefixes_) {
    if (nprefixes_ == prefixes_.size()) {
      prefixes_.emplace_back();
    }
    Prefix& p = prefixes_[nprefixes_++];
    p.renaming = key;
    try {
      ev_.prepare_prefix(std::span(o.circuit).first(o.circuit.size() - 1), p.prefix);
      p.ok = true;
    } catch (...) {
      p.ok = false;  // the whole circuit is evaluated and meets the failure itself
    }
  }
  if (prefixes_[at].ok) {
    ev_.evaluate_extension_into(prefixes_[at].prefix, o.circuit.back(), eval_);
  } else {
    ev_.evaluate_into(o.circuit, eval_);
  }
  const std::uint64_t raw = eval_.key.hash_value_and_neighbours(near_);
  if (fixed_wires_) {
    const FixedWireForm form = fixed_wire_form(raw, near_, eval_.perms, fixed_near_, fixed_pairs_);
    o.key = form.key;
    o.pairs = *form.pairs;
  } else {
    o.key = raw;
    o.pairs = eval_.perms;
  }
  ++(*counters_)[1];
}

/// A new offer: the candidate (its symbols p0 ... p{n-1}) renamed by `renaming`.
GroupAdmission::Offer& GroupAdmission::new_offer(SymbolMap renaming, unsigned n) {
  // Equivalent circuits use the same symbols but where the draw gives two symbols one value; a
  // symbol the renaming misses then takes the least one free, so that the offer is a circuit.
  std::uint8_t taken = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (renaming.to[s] != SymbolMap::UNNAMED) {
      taken = static_cast<std::uint8_t>(taken | 1u << renaming.to[s]);
    }
  }
  for (unsigned s = 0; s < n; ++s) {
    if (renaming.to[s] == SymbolMap::UNNAMED) {
      const std::uint8_t free = static_cast<std::uint8_t>(renaming_.symbols() & ~taken);
      renaming.to[s] = static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(free)));
      taken = static_cast<std::uint8_t>(taken | 1u << renaming.to[s]);
    }
  }
  if (noffers_ == offers_.size()) {
    offers_.emplace_back();
  }
  Offer& o = offers_[noffers_++];
  o.renaming = renaming;
  o.is_candidate = renaming.fixes(n);
  o.circuit.clear();
  if (!o.is_candidate) {
    for (const Instr32& i : circuit_) {
      o.circuit.push_back(renaming_.renamed(i, renaming));
    }
    // A renaming that moves only symbols met in sums together may give the candidate back.
    o.is_candidate = std::ranges::equal(o.circuit, circuit_);
  }
  // Its symbols in order of first use: with its renamed word, which all offers share, this is
  // the circuit, and it orders the offers as a search of every copy takes them.
  SymbolMap numbering = SymbolMap::none();
  unsigned next = 0;
  number_symbols(o.is_candidate ? circuit_ : std::span<const Instr32>(o.circuit), numbering, next);
  o.order = symbols_by_number(numbering, 0);
  return o;
}

/// Admits the first `count` offers (in order, each circuit once) to the class under `key`; returns
/// the cell of the candidate's own offer when it created the class.
std::optional<AliasList> GroupAdmission::admit_offers(RawECCs& map, std::size_t count, std::uint64_t key,
                                                      AliasList parent, const PermPairs& candidate_pairs) {
  std::sort(offers_.begin(), offers_.begin() + static_cast<std::ptrdiff_t>(count), [](const Offer& a, const Offer& b) {
    return std::pair(a.order, !a.is_candidate) < std::pair(b.order, !b.is_candidate);
  });
  batch_.clear();
  std::optional<AliasList> created;
  for (std::size_t i = 0; i < count; ++i) {
    Offer& o = offers_[i];
    if (i > 0 && o.order == offers_[i - 1].order) {
      continue;  // the same circuit again
    }
    if (o.is_candidate) {
      created = map.add_batch_entries(key, candidate_pairs, parent, circuit_, surface_->front, surface_->back, batch_);
      (*counters_)[2] += candidate_pairs.size();
    } else {
      offer_surface_.assign(o.circuit);
      (void)map.add_batch_entries(key, o.pairs, map.store_prefix(o.circuit), o.circuit, offer_surface_.front,
                                  offer_surface_.back, batch_);
      (*counters_)[2] += o.pairs.size();
    }
  }
  return created;
}

std::optional<AliasList> GroupAdmission::open_group(RawECCs& map, std::uint64_t key, unsigned n, AliasList parent,
                                                    const PermPairs& pairs) {
  std::array<std::uint8_t, MAX_SYMBOLS> from{};
  for (unsigned s = 0; s < n; ++s) {
    from[s] = static_cast<std::uint8_t>(s);
  }
  (void)new_offer(SymbolMap::identity(), n);  // the candidate
  for_each_injection(std::span(from.data(), n), renaming_.symbols(), [&](const SymbolMap& r) {
    if (!r.fixes(n)) {
      evaluate_offer(new_offer(r, n));
    }
  });
  // The copies in the candidate's own class go first (`admit_offers` puts them in order); the
  // others' keys point at it.
  const auto copies_end = std::partition(offers_.begin() + 1, offers_.begin() + static_cast<std::ptrdiff_t>(noffers_),
                                         [&](const Offer& o) { return o.key == key; });
  const std::size_t members = static_cast<std::size_t>(copies_end - offers_.begin());
  std::vector<std::uint32_t> kept;
  check(group_keys_.size() < UINT32_MAX, "Too many groups of renamed copies");
  const auto group = static_cast<std::uint32_t>(group_keys_.size());
  if (noffers_ > members) {
    group_keys_.push_back(key);
  }
  for (std::size_t i = 1; i < noffers_; ++i) {
    if (i < members) {
      kept.push_back(offers_[i].renaming.pack());
    } else {
      renamed_keys_.try_emplace(offers_[i].key, group, offers_[i].renaming.pack());
    }
  }
  if (!kept.empty()) {
    stabilisers_.emplace(key, std::move(kept));
  }
  if (members == 1) {
    // The candidate alone: a batch of one is admitted as a class without renamings admits it.
    (*counters_)[2] += pairs.size();
    return map.add_entries(key, pairs, parent, circuit_, surface_->front, surface_->back);
  }
  return admit_offers(map, members, key, parent, pairs);
}

}  // namespace varnok
