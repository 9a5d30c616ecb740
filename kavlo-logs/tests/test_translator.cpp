// The delimiter translator against one replace of the whole input, over every way of cutting it in chunks, under every kernel.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavlo/logs/translator.hpp"

namespace {

using kavlo::logs::ByteView;
using kavlo::logs::DelimiterTranslator;
using kavlo::logs::TranslatorKernel;

// Every kernel this CPU has, each forced (the process's own among them).
std::vector<TranslatorKernel> kernels() {
    std::vector<TranslatorKernel> found;
    for (TranslatorKernel kernel : {TranslatorKernel::scalar, TranslatorKernel::sse2, TranslatorKernel::avx2}) {
        if (DelimiterTranslator::has_kernel(kernel)) found.push_back(kernel);
    }
    return found;
}

ByteView view(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string replaced(const std::string& input, const std::string& delimiter) {
    std::string out;
    std::size_t i = 0;
    while (i < input.size()) {
        if (input.compare(i, delimiter.size(), delimiter) == 0) {
            out.push_back('\x01');
            i += delimiter.size();
        } else {
            out.push_back(input[i++]);
        }
    }
    return out;
}

// Translates `input` cut at `cuts`, then checks the output and that advance() maps the output,
// cut into items at `items`, back to the input lengths of those items.
void check(const std::string& input, const std::string& delimiter, const std::vector<std::size_t>& cuts,
           TranslatorKernel kernel) {
    DelimiterTranslator translator(view(delimiter), kernel);
    std::string out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        const ByteView piece = translator.translate(view(input.substr(from, cut - from)));
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        from = cut;
    }
    const ByteView piece = translator.translate(view(input.substr(from)), true);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    const std::string expected = replaced(input, delimiter);
    ASSERT_EQ(out, expected) << "input " << input << " delimiter " << delimiter << " kernel "
                             << static_cast<int>(kernel);

    // Items: each output SOH ends one. The input length of each item is found independently by
    // walking the input as the replace does.
    std::size_t at = 0;  // in the input
    std::size_t start = 0;
    for (std::size_t i = 0; i <= out.size(); ++i) {
        if (i < out.size() && out[i] != '\x01') continue;
        const std::size_t end = i < out.size() ? i + 1 : out.size();
        if (end == start) break;
        std::size_t length = 0;
        for (std::size_t k = start; k < end; ++k) {
            const bool replaced_here = out[k] == '\x01' && input[at + length] != '\x01';
            length += replaced_here ? delimiter.size() : 1;
        }
        EXPECT_EQ(translator.advance(ByteView(reinterpret_cast<const std::uint8_t*>(out.data()) + start, end - start)),
                  length);
        at += length;
        start = end;
    }
    EXPECT_EQ(at, input.size());
}

// Random inputs over an alphabet of the delimiters' bytes: short ones, cut anywhere, and long
// ones (which the 32-byte steps of a SIMD kernel reach, with pairs across every step boundary)
// dense in "^A", with real SOH bytes and a few long cuts.
struct Shape {
    std::size_t most;  // input size below this
    const char* alphabet;
    unsigned cut_one_in;
};

TEST(DelimiterTranslator, EqualsOneReplaceWhateverTheChunks) {
    const std::vector<std::string> delimiters = {"|", "^A", "aa", "aba", "<SOH>"};
    const Shape shapes[] = {{40, "a|^Ab\x01<SOH>8=", 3}, {400, "^A^A^Aa\x01=9", 97}, {400, "^AAAA^^^x", 61}};
    for (TranslatorKernel kernel : kernels()) {
        std::mt19937 random(7);
        for (const Shape& shape : shapes) {
            const std::string alphabet = shape.alphabet;
            for (const std::string& delimiter : delimiters) {
                for (int round = 0; round < 400; ++round) {
                    std::string input;
                    const std::size_t size = random() % shape.most;
                    for (std::size_t i = 0; i < size; ++i) input.push_back(alphabet[random() % alphabet.size()]);
                    std::vector<std::size_t> cuts;
                    for (std::size_t i = 1; i < input.size(); ++i) {
                        if (random() % shape.cut_one_in == 0) cuts.push_back(i);
                    }
                    check(input, delimiter, cuts, kernel);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

}  // namespace
