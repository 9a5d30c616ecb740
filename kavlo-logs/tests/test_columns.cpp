// Table batches from the engine: columns of tags that some or all messages lack hold nulls in every such row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/logs/column_sink.hpp"
#include "kavlo/logs/engine.hpp"

namespace {

using kavlo::columns::Batch;
using kavlo::columns::ColumnBuilder;
using kavlo::columns::ColumnsSink;
using kavlo::columns::Kind;
using kavlo::logs::LogEngine;

std::string frame(const std::string& body) {
    const std::string head = "8=FIX.4.4\x01" "9=" + std::to_string(body.size()) + "\x01" + body;
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "10=%03u\x01", sum % 256);
    return head + checksum;
}

bool valid(const ColumnBuilder& column, std::size_t row) {
    if (column.all_null()) return false;
    return column.validity().empty() || ((column.validity()[row >> 3] >> (row & 7)) & 1) != 0;
}

std::vector<Batch> batches_of(const std::string& input, const std::vector<std::uint32_t>& tags,
                              const std::vector<Kind>& kinds, std::size_t batch_size) {
    LogEngine engine({}, false, 0, true);
    ColumnsSink sink(tags, kinds, batch_size, 0, INT64_MAX);
    const kavlo::message::ByteView bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    engine.feed(bytes, sink);
    engine.finish(sink);
    std::vector<Batch> batches = sink.take_closed();
    if (std::optional<Batch> rest = sink.take_rest()) batches.push_back(std::move(*rest));
    return batches;
}

// Each column's tag is in the rows whose index (in the whole input) `has` gives true for.
struct Case {
    const char* name;
    std::uint32_t tag;
    Kind kind;
    bool (*has)(std::size_t row);
};

// Tag 34 in every row; 58 in every third; 44 in none; 9001 in none (a bool); 55 only in row 0.
const Case CASES[] = {
    {"every row", 34, Kind::Int64, [](std::size_t) { return true; }},
    {"every third row", 58, Kind::Latin1, [](std::size_t row) { return row % 3 == 0; }},
    {"no row (float)", 44, Kind::Float64, [](std::size_t) { return false; }},
    {"no row (bool)", 9001, Kind::Bool, [](std::size_t) { return false; }},
    {"no row (decimal)", 9002, Kind::Decimal128, [](std::size_t) { return false; }},
    {"the first row only", 55, Kind::Binary, [](std::size_t row) { return row == 0; }},
};

TEST(Columns, AbsentTagsAreNullsInEveryRowThatLacksThem) {
    constexpr std::size_t ROWS = 50;
    std::string input;
    for (std::size_t row = 0; row < ROWS; ++row) {
        std::string body = "35=D\x01" "34=" + std::to_string(row) + "\x01";
        if (row % 3 == 0) body += "58=text" + std::to_string(row) + "\x01";
        if (row == 0) body += "55=IBM\x01";
        input += frame(body) + "\n";
    }
    std::vector<std::uint32_t> tags;
    std::vector<Kind> kinds;
    for (const Case& c : CASES) {
        tags.push_back(c.tag);
        kinds.push_back(c.kind);
    }
    for (std::size_t batch_size : {std::size_t{7}, std::size_t{16}, ROWS}) {
        const std::vector<Batch> batches = batches_of(input, tags, kinds, batch_size);
        std::size_t first = 0;
        for (const Batch& batch : batches) {
            for (std::size_t i = 0; i < std::size(CASES); ++i) {
                const ColumnBuilder& column = batch.columns()[i];
                ASSERT_EQ(column.rows(), batch.rows()) << CASES[i].name;
                // A column that took no value in the batch is all null, with no buffers; any
                // other holds every row's value or null in its buffers.
                bool none = true;
                for (std::size_t row = 0; row < batch.rows(); ++row) none = none && !CASES[i].has(first + row);
                EXPECT_EQ(column.all_null(), none && batch.rows() != 0) << CASES[i].name;
                if (column.all_null()) {
                    EXPECT_TRUE(column.validity().empty() && column.offsets().empty() && column.data().empty());
                    EXPECT_TRUE(column.has_nulls());
                    for (std::size_t row = 0; row < batch.rows(); ++row) EXPECT_FALSE(valid(column, row));
                    continue;
                }
                const std::size_t width = CASES[i].kind == Kind::Decimal128 ? 16 : 8;
                if (CASES[i].kind == Kind::Latin1 || CASES[i].kind == Kind::Binary) {
                    ASSERT_EQ(column.offsets().size(), batch.rows() + 1) << CASES[i].name;
                } else if (CASES[i].kind == Kind::Bool) {
                    ASSERT_GE(column.data().size() * 8, batch.rows()) << CASES[i].name;
                } else {
                    ASSERT_EQ(column.data().size(), batch.rows() * width) << CASES[i].name;
                }
                for (std::size_t row = 0; row < batch.rows(); ++row) {
                    const bool expected = CASES[i].has(first + row);
                    EXPECT_EQ(valid(column, row), expected) << CASES[i].name << " row " << first + row;
                    if (CASES[i].kind == Kind::Latin1) {
                        const std::int32_t size = column.offsets()[row + 1] - column.offsets()[row];
                        const std::string value = expected ? "text" + std::to_string(first + row) : "";
                        EXPECT_EQ(size, static_cast<std::int32_t>(value.size())) << CASES[i].name;
                        EXPECT_EQ(std::string(reinterpret_cast<const char*>(column.data().data()) + column.offsets()[row],
                                              static_cast<std::size_t>(size)),
                                  value);
                    }
                    if (CASES[i].kind == Kind::Int64) {
                        std::int64_t value = 0;
                        std::memcpy(&value, column.data().data() + 8 * row, 8);
                        EXPECT_EQ(value, static_cast<std::int64_t>(first + row));
                    }
                }
                // Past the last row, the bitmap holds no set bit.
                if (!column.validity().empty()) {
                    for (std::size_t bit = batch.rows(); bit < column.validity().size() * 8; ++bit) {
                        EXPECT_EQ((column.validity()[bit >> 3] >> (bit & 7)) & 1, 0) << CASES[i].name;
                    }
                }
            }
            first += batch.rows();
        }
        EXPECT_EQ(first, ROWS);
    }
}

}  // namespace

namespace {

// Latin-1 to UTF-8, a byte at a time: what a Latin-1 column must hold for `text`.
std::string utf8_of_latin1(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

// The column reads values eight bytes at a time for their high bits: a byte at or above 0x80
// in every place of a word, and in the tail behind the words, must still be converted.
TEST(Columns, Latin1ValuesConvertWhereverTheirHighBytesSit) {
    ColumnBuilder column(Kind::Latin1, 4);
    std::string expected;
    std::size_t values = 0;
    for (std::size_t size = 1; size <= 20; ++size) {
        for (std::size_t high = 0; high <= size; ++high) {  // high == size: all ASCII
            std::string text(size, 'a');
            if (high < size) text[high] = static_cast<char>(high % 2 == 0 ? 0xE9 : 0x80);
            column.add(kavlo::message::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            expected += utf8_of_latin1(text);
            ++values;
            ASSERT_EQ(static_cast<std::size_t>(column.offsets().back()), expected.size()) << size << ' ' << high;
        }
    }
    EXPECT_EQ(column.rows(), values);
    EXPECT_EQ(std::string(column.data().begin(), column.data().end()), expected);
}
