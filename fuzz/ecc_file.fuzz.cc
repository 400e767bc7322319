// libFuzzer target: the binary ECC file reader. Any bytes must load or fail with a reading
// error; what loads must survive being written, re-read, checked and exported.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "search/eccs.h"
#include "util/error.h"
#include "util/postcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnok;
  ECCs eccs;
  try {
    eccs = decode_from_bytes(std::span(data, size), [](PostcardReader& r) { return read_eccs(r); });
  } catch (const PostcardError&) {
    return 0;
  } catch (const InternalError&) {
    return 0;  // a gate name that no gate has
  }
  const auto bytes = encode_to_bytes([&](PostcardWriter& w) { write_eccs(w, eccs); });
  const ECCs again = decode_from_bytes(bytes, [](PostcardReader& r) { return read_eccs(r); });
  if (!(again == eccs)) {
    __builtin_trap();
  }
  (void)quartz_json(eccs);
  (void)eccs.check();
  return 0;
}
