// libFuzzer target: the Quartz ECC JSON reader. Any bytes must load or fail with a reading error,
// and the streaming reader (fed in pieces of every size) must agree with the in-memory one, byte
// for byte in its messages; what loads must survive being written as a binary ECC file and re-read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "search/eccs.h"
#include "util/file_io.h"
#include "util/postcard.h"

namespace {

/// Hands out the input a few bytes at a time, as a pipe or a slow disk would.
class TrickleSource final : public varnok::ByteSource {
 public:
  TrickleSource(std::string_view data, std::size_t piece) : rest_(data), piece_(piece) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, rest_.size()});
    std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

struct Outcome {
  std::optional<varnok::ECCs> eccs;
  std::string error;
};

template <class F>
Outcome attempt(F&& read) {
  try {
    return {read(), {}};
  } catch (const varnok::DataError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnok;
  if (size == 0) {
    return 0;
  }
  // The first byte picks the piece size of the streamed copy: 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome memory = attempt([&] { return parse_quartz_set(text); });
  TrickleSource source(text, piece);
  const Outcome streamed = attempt([&] { return read_quartz_set(source); });
  if (memory.eccs.has_value() != streamed.eccs.has_value() || memory.error != streamed.error ||
      (memory.eccs && !(*memory.eccs == *streamed.eccs))) {
    __builtin_trap();
  }
  if (memory.eccs) {
    const auto bytes = encode_to_bytes([&](PostcardWriter& w) { write_eccs(w, *memory.eccs); });
    const ECCs again = decode_from_bytes(bytes, [](PostcardReader& r) { return read_eccs(r); });
    if (!(again == *memory.eccs)) {
      __builtin_trap();
    }
  }
  return 0;
}
