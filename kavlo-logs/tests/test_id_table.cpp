// The open-order table against std::map under random inserts, lookups and erasures (tombstones, rebuilds).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "kavlo/logs/analysis/id_table.hpp"

namespace {

using kavlo::logs::analysis::ByteView;
using kavlo::logs::analysis::IdTable;

ByteView view(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(IdTable, AgreesWithAMapUnderChurn) {
    std::mt19937 random(2028);
    IdTable table;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> model;
    for (std::uint32_t step = 0; step < 200000; ++step) {
        const std::uint32_t session = random() % 3;
        // Few distinct keys at first, then more: the table grows, churns and rebuilds.
        const std::string id = "ORD" + std::to_string(random() % (step < 50000 ? 500 : 20000));
        const auto key = std::make_pair(session, id);
        const auto found = model.find(key);
        ASSERT_EQ(table.find(session, view(id)), found == model.end() ? IdTable::NONE : found->second) << step;
        if (found == model.end()) {
            if (random() % 3 != 0) {
                table.insert(session, view(id), step);
                model.emplace(key, step);
            }
        } else if (random() % 2 == 0) {
            table.erase(session, view(id));
            model.erase(found);
        }
        ASSERT_EQ(table.size(), model.size());
    }
    // An empty identifier is a key like any other, and a session apart is another key.
    table.insert(7, ByteView{}, 1);
    EXPECT_EQ(table.find(7, ByteView{}), 1u);
    EXPECT_EQ(table.find(8, ByteView{}), IdTable::NONE);
}

}  // namespace
