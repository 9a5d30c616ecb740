// The core's one way of reporting a broken invariant; the raw message model is inline.
#include "kavlo/message/message.hpp"

#include "kavlo/message/internal_error.hpp"

namespace kavlo::message {

void fail_internal(const char* text) { throw InternalError(text); }

}  // namespace kavlo::message
