// Counts of messages per MsgType value, in the order first seen, for the command line's --summary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::logs {

using kavlo::message::ByteView;

// How often each MsgType value came, in the order first seen (as Counter.update adds keys), with
// the messages that have none as one more entry. Each value is found by a tree search (a hash
// table would need a newer libstdc++, GLIBCXX_3.4.29, than the wheel may), after a check of the
// entry found last, since runs of one MsgType are common.
class MsgTypeCounts {
public:
    struct Entry {
        std::string value;
        bool none;  // no MsgType field
        std::uint64_t count;
    };

    void add(std::optional<ByteView> value) {
        const std::string_view text =
            value ? std::string_view(reinterpret_cast<const char*>(value->data()), value->size()) : std::string_view();
        if (last_ < entries_.size() && entries_[last_].none != value.has_value() && entries_[last_].value == text) {
            ++entries_[last_].count;
            return;
        }
        std::size_t at;
        if (!value) {
            if (none_ == NOT_SEEN) {
                none_ = entries_.size();
                entries_.push_back(Entry{std::string(), true, 0});
            }
            at = none_;
        } else if (const auto found = index_.find(text); found != index_.end()) {
            at = found->second;
        } else {
            at = entries_.size();
            index_.emplace(std::string(text), at);
            entries_.push_back(Entry{std::string(text), false, 0});
        }
        ++entries_[at].count;
        last_ = at;
    }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    static constexpr std::size_t NOT_SEEN = static_cast<std::size_t>(-1);

    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::size_t none_ = NOT_SEEN;
    std::size_t last_ = 0;
};

}  // namespace kavlo::logs
