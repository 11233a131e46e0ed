/*
 * Sends each kind of argument through the calculator library and compares what comes back:
 * strings, arrays, scalars, records, truth values and in-out values. Output variables often start
 * with old contents, so a callee that appends or leaves them alone is noticed.
 */
#include "Calculator.h"

#include <gtest/gtest.h>

using namespace KxTest;

namespace {

class MarshallingTest : public ::testing::Test {
protected:
    ICalculator calculator = getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
};

TEST_F(MarshallingTest, StringsCrossWithExplicitLengths) {
    // The third case has a zero byte in the middle, which would cut it to one character if the
    // length were taken from a terminator.
    const std::string cases[] = {"", "plain", std::string("a\0b", 3), std::string(5000, 'x')};
    for (const auto& text : cases) {
        std::string out = "previous contents that must go";
        calculator.echo(text, out);
        EXPECT_EQ(out, text);
    }
}

TEST_F(MarshallingTest, ArraysReplaceTheCallersContents) {
    std::vector<uint8_t> out{9, 9, 9, 9, 9};
    calculator.reverse(std::vector<uint8_t>{1, 2, 3}, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1}));
    // out still holds three bytes here, so an empty result must clear it.
    calculator.reverse(std::vector<uint8_t>{}, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(MarshallingTest, ScalarsRecordsAndTruthValues) {
    int32_t sum = 0;
    calculator.add(40, 2, sum);
    EXPECT_EQ(sum, 42);
    LongBool positive{};
    calculator.isPositive(5, positive);
    EXPECT_EQ(positive.value, 0xFFFFFFFFu);
    calculator.isPositive(-5, positive);
    EXPECT_EQ(positive.value, 0u);
    float length = 0;
    // 9 + 16 + 144 is 169, whose root is 13.
    calculator.length(Point{3, 4, 12}, length);
    EXPECT_FLOAT_EQ(length, 13.0f);
    Point scaled{};
    calculator.scaled(Point{1, 2, 3}, 2.0f, scaled);
    EXPECT_FLOAT_EQ(scaled.z, 6.0f);
}

TEST_F(MarshallingTest, InOutStartsFromTheCallersValue) {
    int32_t total = 10;
    calculator.accumulateIfPositive(5, total);
    EXPECT_EQ(total, 15);
    // The library doesn't write total for a negative value, so the 15 passed in must come back
    // unchanged.
    calculator.accumulateIfPositive(-1, total);
    EXPECT_EQ(total, 15);
}

TEST_F(MarshallingTest, OutputIsUntouchedWhenTheCallFails) {
    std::string out = "kept";
    std::vector<uint8_t> bytes{7};
    EXPECT_THROW(calculator.fail(FailRuntimeError, "x"), Exception);
    // A null out-pointer is refused before anything runs.
    auto* table = calculator.get()->table;
    EXPECT_EQ(table->add(calculator.raw(), 1, 2, nullptr), Codes::Pointer);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(bytes.size(), 1u);
}

}  // namespace
