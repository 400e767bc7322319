// libFuzzer target: the prover file reader. Any bytes must load or fail with a reading error; a
// loaded prover must survive its queries (errors allowed, crashes not) and re-encode to equal bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/prover.h"
#include "util/error.h"
#include "util/postcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnok;
  IdentityProver prover;
  try {
    prover = decode_from_bytes(std::span(data, size), [](PostcardReader& r) { return IdentityProver::decode(r); });
  } catch (const PostcardError&) {
    return 0;
  } catch (const InternalError&) {
    return 0;
  }
  const auto bytes = encode_to_bytes([&](PostcardWriter& w) { prover.encode(w); });
  const IdentityProver again = decode_from_bytes(bytes, [](PostcardReader& r) { return IdentityProver::decode(r); });
  if (!(again == prover)) {
    __builtin_trap();
  }
  for (const IdentityCirc& id : prover.assume) {
    try {
      (void)prover.prove_identity(id, 1, 50);
    } catch (const InternalError&) {
    }
  }
  return 0;
}
