#pragma once

#include <cstddef>
#include <initializer_list>

#include "base/waitable.h"

namespace orv::base {

// Blocks until one of the sources is ready and returns its index. When several are ready at once, the one
// listed first is taken. Any thread; put the source that should win a tie first.
size_t SelectFirst(std::initializer_list<const Waitable*> sources);

}  // namespace orv::base
