// The streams kept from one request to the next.
#include "requeststreams.h"

#include <gtest/gtest.h>
#include <iomanip>
#include <string>

namespace {

std::string ReadAll(std::istream& in)
{
    std::string text, word;
    while (in >> word)
        text += word + ";";
    return text;
}

TEST(RequestStreamsTest, EachRequestGetsStreamsAsNewOnes)
{
    RequestStreams kept;
    const std::string first = "one two";
    {
        RequestStreams::Use use(kept, first, 8);
        EXPECT_EQ("one;two;", ReadAll(use.in()));
        use.reply() << std::setprecision(2) << std::hex << std::setfill('*');
        use.reply() << "four" << "and more";
        EXPECT_TRUE(use.reply().overflowed());
        EXPECT_TRUE(use.reply().bad());
        EXPECT_EQ("four", use.reply().str());

        // A request begun meanwhile is not given the streams in use.
        const std::string inner = "three";
        RequestStreams::Use nested(kept, inner, 100);
        EXPECT_NE(&use.reply(), &nested.reply());
        EXPECT_EQ("three;", ReadAll(nested.in()));
        EXPECT_TRUE(nested.reply().good());
    }
    const std::string second = "four";
    RequestStreams::Use use(kept, second, 100);
    EXPECT_TRUE(use.in().good());
    EXPECT_FALSE(use.reply().overflowed());
    EXPECT_EQ("four;", ReadAll(use.in()));
    use.reply() << 255 << ' ' << 0.125 << ' ' << std::setw(3) << 7;
    EXPECT_TRUE(use.reply().good());
    EXPECT_EQ("255 0.125   7", use.reply().str());
}

}  // namespace
