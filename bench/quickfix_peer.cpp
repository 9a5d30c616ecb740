// Links the QuickFIX row to libquickfix when the build found it, and to a stub otherwise.
#include "quickfix_peer.hpp"

#if KAVLO_BENCH_QUICKFIX
#include <quickfix/Message.h>
#endif

namespace kavlo::bench {

#if KAVLO_BENCH_QUICKFIX
const bool QUICKFIX_AVAILABLE = true;

std::size_t quickfix_parse_all(const std::vector<std::string>& frames) {
    std::size_t failed = 0;
    for (const std::string& frame : frames) {
        try {
            FIX::Message message(frame, false);
            failed += message.getHeader().isSetField(FIX::FIELD::MsgType) ? 0 : 1;
        } catch (const std::exception&) {
            ++failed;
        }
    }
    return failed;
}
#else
const bool QUICKFIX_AVAILABLE = false;

std::size_t quickfix_parse_all(const std::vector<std::string>& frames) { return frames.size(); }
#endif

}  // namespace kavlo::bench
