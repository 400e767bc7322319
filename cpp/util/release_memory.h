// Handing memory back to the operating system before its allocation ends.
#pragma once

#include <cstddef>

namespace varnok {

/// Returns the whole pages inside [data, data + bytes) to the operating system: their contents are
/// gone and they cost no memory until written again; the addresses stay valid. Partial pages at
/// either end are kept, so neighbouring data and the allocator's own records are untouched. Does
/// nothing where the system offers no such call.
void release_pages(void* data, std::size_t bytes);

}  // namespace varnok
