/*
 * Builds the kClosed error shared by every Chan instantiation.
 */
#include "base/chan.h"

namespace orv::base {

Error ClosedError() { return Error("channel closed", Code::kClosed); }

}  // namespace orv::base
