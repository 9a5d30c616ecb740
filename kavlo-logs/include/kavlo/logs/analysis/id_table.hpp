// A hash table from (session, identifier text) to a 32-bit slot number, for the open orders of a log.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kavlo/message/bytes.hpp"

namespace kavlo::logs::analysis {

using kavlo::message::ByteView;

// Open addressing with linear probing and tombstones, written out because the standard hash
// table would tie the module to a newer libstdc++ than the wheel may require (see
// msg_type_counts.hpp). Keys are copied in; a lookup with a ByteView allocates nothing. The
// table doubles when live and dead entries pass 3/4 of its slots (and is rebuilt at the same
// size when most of them are tombstones), so a lookup stays a few probes whatever the churn.
class IdTable {
public:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    IdTable() { entries_.resize(64); }

    std::uint32_t find(std::uint32_t session, ByteView id) const noexcept {
        const std::uint64_t hash = hash_of(session, id);
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Entry& entry = entries_[i];
            if (entry.state == EMPTY) return NONE;
            if (entry.state == LIVE && entry.hash == hash && same(entry, session, id)) return entry.value;
        }
    }

    // Adds the key (which must not be present) with `value`.
    void insert(std::uint32_t session, ByteView id, std::uint32_t value) {
        if ((live_ + dead_ + 1) * 4 > entries_.size() * 3) rebuild(live_ * 2 >= entries_.size() / 2 ? entries_.size() * 2 : entries_.size());
        const std::uint64_t hash = hash_of(session, id);
        const std::size_t mask = entries_.size() - 1;
        std::size_t i = hash & mask;
        while (entries_[i].state == LIVE) i = (i + 1) & mask;
        Entry& entry = entries_[i];
        if (entry.state == DEAD) --dead_;
        entry.state = LIVE;
        entry.hash = hash;
        entry.session = session;
        entry.value = value;
        entry.key.assign(reinterpret_cast<const char*>(id.data()), id.size());
        ++live_;
    }

    // Removes the key when present.
    void erase(std::uint32_t session, ByteView id) noexcept {
        const std::uint64_t hash = hash_of(session, id);
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Entry& entry = entries_[i];
            if (entry.state == EMPTY) return;
            if (entry.state == LIVE && entry.hash == hash && same(entry, session, id)) {
                entry.state = DEAD;
                entry.key.clear();
                --live_;
                ++dead_;
                return;
            }
        }
    }

    std::size_t size() const noexcept { return live_; }

private:
    enum State : std::uint8_t { EMPTY, LIVE, DEAD };
    struct Entry {
        State state = EMPTY;
        std::uint32_t session = 0;
        std::uint32_t value = 0;
        std::uint64_t hash = 0;
        std::string key;
    };

    static bool same(const Entry& entry, std::uint32_t session, ByteView id) noexcept {
        return entry.session == session && entry.key.size() == id.size() &&
               (id.empty() || std::memcmp(entry.key.data(), id.data(), id.size()) == 0);
    }

    // FNV-1a over the session's four bytes and the identifier, then a final mix so that the low
    // bits (the slot) depend on every byte.
    static std::uint64_t hash_of(std::uint32_t session, ByteView id) noexcept {
        std::uint64_t hash = 0xcbf29ce484222325ull ^ session;
        for (const std::uint8_t byte : id) hash = (hash ^ byte) * 0x100000001b3ull;
        hash ^= hash >> 33;
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 33;
        return hash;
    }

    void rebuild(std::size_t size) {
        std::vector<Entry> old(size);
        old.swap(entries_);
        live_ = 0;
        dead_ = 0;
        const std::size_t mask = entries_.size() - 1;
        for (Entry& entry : old) {
            if (entry.state != LIVE) continue;
            std::size_t i = entry.hash & mask;
            while (entries_[i].state == LIVE) i = (i + 1) & mask;
            entries_[i] = std::move(entry);
            ++live_;
        }
    }

    std::vector<Entry> entries_;  // a power of two in size
    std::size_t live_ = 0;
    std::size_t dead_ = 0;
};

}  // namespace kavlo::logs::analysis
