// Helpers shared by the C++ unit tests; not part of the library.
#pragma once

#include <string>

#include "util/error.h"

namespace varnok {

/// The message of the internal error that `f()` raises, or "<no error>" when it returns normally.
template <class F>
std::string internal_error_of(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace varnok
