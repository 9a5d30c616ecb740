// Arrow-layout column buffers: each value read as its kind and appended, or a null bit set.
#include "kavlo/logs/column_builder.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "kavlo/logs/column_pool.hpp"

#include "kavlo/logs/values.hpp"
#include "kavlo/message/internal_error.hpp"

namespace kavlo::columns {

namespace {

// Turns raw field bytes into column buffers: packed values, end offsets for text and binary, and a
// validity bitmap that exists only once a null has appeared. add() parses by kind, and a value
// that does not parse becomes a counted null. Missing rows arrive in bulk through pad_to(). Bit
// positions are taken from rows_, so it advances last, after the buffers have been written.
// Offsets are 32-bit, which caps the bytes of a text or binary column at this limit.
constexpr std::int64_t OFFSET_LIMIT = std::numeric_limits<std::int32_t>::max();

// Sets bit `row` of a bitmap sized for at least row + 1 bits.
void set_bit(std::vector<std::uint8_t>& bits, std::size_t row) noexcept {
    // Lowest bit first: row 10 is bit 2 of byte 1.
    bits[row >> 3] = static_cast<std::uint8_t>(bits[row >> 3] | (1u << (row & 7)));
}

// Grows a bitmap to hold bit `row`, new bits cleared. Inline, the growth apart: it runs for
// every value of a column with nulls, and grows the bitmap once in eight rows.
[[gnu::noinline]] void grow_to(std::vector<std::uint8_t>& bits, std::size_t row) { bits.resize((row >> 3) + 1, 0); }

inline void cover(std::vector<std::uint8_t>& bits, std::size_t row) {
    if (bits.size() <= (row >> 3)) [[unlikely]] grow_to(bits, row);
}

// Whether every byte is below 0x80, read eight at a time: FIX values are mostly short ASCII.
inline bool is_ascii(ByteView value) noexcept {
    const std::uint8_t* p = value.data();
    std::size_t left = value.size();
    std::uint64_t seen = 0;
    for (; left >= 8; left -= 8, p += 8) {
        std::uint64_t word;
        // memcpy because the value may start at an address not aligned for a 64-bit read.
        std::memcpy(&word, p, sizeof word);
        seen |= word;
    }
    // Leftover bytes fall into the lowest byte of `seen`, where the mask tests the same high bit.
    for (; left != 0; --left) seen |= *p++;
    return (seen & 0x8080808080808080ull) == 0;
}

// The first null of a column: every row before it held a value, so their bits are all set.
std::vector<std::uint8_t> bitmap_of_valid_rows(std::size_t rows, std::size_t expected_rows) {
    std::vector<std::uint8_t> bits;
    bits.reserve((expected_rows >> 3) + 1);
    // For 10 rows this gives 0xFF and then 0x03. For 8 rows it gives 0xFF and then 0, so the last
    // byte has room for the null's own bit, already clear.
    bits.resize(rows >> 3, 0xFF);
    bits.push_back(static_cast<std::uint8_t>((1u << (rows & 7)) - 1));
    return bits;
}

}  // namespace

// The cast relies on Kind using these letters as its values. Other letters must stop here: add()
// has no default case and would count a row without storing anything.
std::optional<Kind> kind_of(std::uint8_t letter) noexcept {
    switch (letter) {
        case 'i': case 'f': case 'd': case 'b': case 't': case 's': case 'y':
            return static_cast<Kind>(letter);
        default:
            return std::nullopt;
    }
}

ColumnBuilder::ColumnBuilder(Kind kind, std::size_t expected_rows) : kind_(kind) {
    switch (kind_) {
        case Kind::Bool: data_.reserve((expected_rows >> 3) + 1); break;
        case Kind::Decimal128: data_ = pooled_vector<std::uint8_t>(expected_rows * 16); break;
        case Kind::Latin1:
        case Kind::Binary:
            offsets_ = pooled_vector<std::int32_t>(expected_rows + 1);
            // Row i spans offsets_[i] to offsets_[i + 1], hence the leading 0 and one entry more
            // than there are rows.
            offsets_.push_back(0);
            data_ = pooled_vector<std::uint8_t>(expected_rows * 8);
            break;
        default: data_ = pooled_vector<std::uint8_t>(expected_rows * 8); break;
    }
}

template <class T>
void ColumnBuilder::append_fixed(const T& value) {
    const std::size_t at = data_.size();
    data_.resize(at + sizeof(T));
    std::memcpy(data_.data() + at, &value, sizeof(T));
}

// Assumes the worst case for Latin-1, every byte doubling. With 2147483640 bytes held, a 4-byte
// Latin1 value is refused, while a 4-byte Binary one fits.
bool ColumnBuilder::fits(std::size_t size) const noexcept {
    if (kind_ != Kind::Latin1 && kind_ != Kind::Binary) return true;
    const std::size_t most = kind_ == Kind::Latin1 ? 2 * size : size;
    return static_cast<std::int64_t>(data_.size() + most) <= OFFSET_LIMIT;
}

void ColumnBuilder::append_bytes(ByteView value) {
    // Overflow is final: later values add no bytes either, even short ones. Their offsets are
    // still pushed, so the offsets keep matching the row count.
    if (static_cast<std::int64_t>(data_.size() + value.size()) > OFFSET_LIMIT) overflowed_ = true;
    if (!overflowed_) data_.insert(data_.end(), value.begin(), value.end());
    offsets_.push_back(static_cast<std::int32_t>(data_.size()));
}

// Latin-1 to UTF-8: bytes below 0x80 stand for themselves, the others become two bytes.
void ColumnBuilder::append_latin1(ByteView value) {
    if (is_ascii(value)) {
        append_bytes(value);
        return;
    }
    std::size_t high = 0;
    // The shift yields 1 for each byte from 0x80 up, so the resize below is exact and the loop can
    // write without checks.
    for (std::uint8_t c : value) high += c >> 7;
    if (static_cast<std::int64_t>(data_.size() + value.size() + high) > OFFSET_LIMIT) overflowed_ = true;
    if (!overflowed_) {
        std::size_t at = data_.size();
        data_.resize(at + value.size() + high);
        std::uint8_t* out = data_.data() + at;
        for (std::uint8_t c : value) {
            // Example: 0xE9 becomes 0xC3 0xA9.
            if (c < 0x80) {
                *out++ = c;
            } else {
                *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
                *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
            }
        }
    }
    offsets_.push_back(static_cast<std::int32_t>(data_.size()));
}

void ColumnBuilder::mark_null() {
    if (validity_.empty()) validity_ = bitmap_of_valid_rows(rows_, rows_ + 1);
    cover(validity_, rows_);
    // A null still takes a slot, or the values after it would shift to the wrong rows. In text and
    // binary columns the slot is a repeated offset, an empty span.
    switch (kind_) {
        case Kind::Int64: case Kind::Float64: case Kind::TimestampNs: append_fixed(std::int64_t{0}); break;
        case Kind::Decimal128: append_fixed(Int128{0}); break;
        case Kind::Bool: cover(data_, rows_); break;
        case Kind::Latin1: case Kind::Binary: offsets_.push_back(static_cast<std::int32_t>(data_.size())); break;
    }
    ++rows_;
}

void ColumnBuilder::add_null() { mark_null(); }

void ColumnBuilder::pad_to(std::size_t rows) {
    if (rows > rows_) add_nulls(rows - rows_);
}

// Allowed only while the column has no rows. It ends the column: the leading offset goes with the
// buffers, so nothing may be appended afterwards.
void ColumnBuilder::end_as_nulls(std::size_t rows) {
    if (rows_ != 0) kavlo::message::fail_internal("end_as_nulls: the column holds rows");
    validity_ = {};
    give_back(std::move(offsets_));
    give_back(std::move(data_));
    offsets_ = {};
    data_ = {};
    rows_ = rows;
    all_null_ = true;
}

// The bits past rows_ are clear, so growing the bitmaps with zero bytes writes the nulls.
void ColumnBuilder::add_nulls(std::size_t count) {
    // `count` must be at least 1, which pad_to() ensures; end - 1 is the last new row. From 3
    // rows, 7 nulls give end 10 and a bitmap of two bytes, 0x07 and 0.
    const std::size_t end = rows_ + count;
    if (validity_.empty()) validity_ = bitmap_of_valid_rows(rows_, end);
    cover(validity_, end - 1);
    switch (kind_) {
        case Kind::Int64: case Kind::Float64: case Kind::TimestampNs: data_.resize(data_.size() + 8 * count, 0); break;
        case Kind::Decimal128: data_.resize(data_.size() + 16 * count, 0); break;
        case Kind::Bool: cover(data_, end - 1); break;
        case Kind::Latin1: case Kind::Binary:
            offsets_.resize(offsets_.size() + count, static_cast<std::int32_t>(data_.size()));
            break;
    }
    rows_ = end;
}

// Writes the whole row, including the step of rows_, so add() returns at once and does not count
// it again.
void ColumnBuilder::failed() {
    ++failures_;
    mark_null();
}

void ColumnBuilder::add(ByteView value) {
    switch (kind_) {
        case Kind::Int64: {
            const std::optional<std::int64_t> v = parse_int(value);
            if (!v) return failed();
            append_fixed(*v);
            break;
        }
        case Kind::Float64: {
            const std::optional<double> v = parse_float(value);
            if (!v) return failed();
            append_fixed(*v);
            break;
        }
        case Kind::Decimal128: {
            const std::optional<Int128> v = parse_decimal(value);
            if (!v) return failed();
            append_fixed(*v);
            break;
        }
        case Kind::TimestampNs: {
            const std::optional<std::int64_t> v = parse_utc_timestamp(value, day_);
            if (!v) return failed();
            append_fixed(*v);
            break;
        }
        case Kind::Bool: {
            const std::optional<bool> v = parse_bool(value);
            if (!v) return failed();
            // The byte is needed for false too, whose bit simply stays clear.
            cover(data_, rows_);
            if (*v) set_bit(data_, rows_);
            break;
        }
        case Kind::Latin1: append_latin1(value); break;
        case Kind::Binary: append_bytes(value); break;
    }
    // With no null so far there is no bitmap to keep up; the first null fills in the earlier rows.
    if (!validity_.empty()) {
        cover(validity_, rows_);
        set_bit(validity_, rows_);
    }
    ++rows_;
}

// Marks the row at index `rows`, so it belongs before `rows` advances. The bitmap must already
// exist: started from empty here, it would show the earlier rows as null.
void Int64Column::mark_valid() {
    cover(validity, rows);
    set_bit(validity, rows);
}

void Int64Column::add_null() {
    if (validity.empty()) validity = bitmap_of_valid_rows(rows, rows + 1);
    cover(validity, rows);
    // The placeholder keeps values[i] belonging to row i.
    values.push_back(0);
    ++rows;
}

}  // namespace kavlo::columns
