// SPDX-License-Identifier: Apache-2.0
// What the data API allocates for its caller (a list, a copy of a reply's
// bytes), released with the object that holds it.
#ifndef FCPTOOLS_OWNED_H
#define FCPTOOLS_OWNED_H

#include <cstdlib>

#include "fcp.h"

namespace fcptools {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// One exchange as a data API query handed it back; its copy of the reply's
// bytes is released with it.
struct Reply {
  fcp_reply r{};
  Reply() = default;
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  ~Reply() { std::free(r.bytes); }
};

}  // namespace fcptools

#endif  // FCPTOOLS_OWNED_H
