// The streams kept from one request to the next.
#include "requeststreams.h"

#include <gtest/gtest.h>
#include <iomanip>
#include <string>
#include <vector>

namespace {

// Joins the whitespace-separated words, each followed by ';'. For example, "one two" gives
// "one;two;", and an empty stream gives "".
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
        // These format settings must not carry over to the next request, which the later output in
        // default format checks.
        use.reply() << std::setprecision(2) << std::hex << std::setfill('*');
        // The limit is 8. "four" uses 4 characters, and "and more" would bring the total to 12, so
        // none of it is written and the stream is marked bad.
        use.reply() << "four" << "and more";
        EXPECT_TRUE(use.reply().overflowed());
        EXPECT_TRUE(use.reply().bad());
        EXPECT_EQ("four", use.reply().str());

        // A request begun meanwhile is not given the streams in use.
        const std::string inner = "three";
        // The outer Use is still alive, so the nested one gets separate streams with their own
        // limit of 100.
        RequestStreams::Use nested(kept, inner, 100);
        EXPECT_NE(&use.reply(), &nested.reply());
        EXPECT_EQ("three;", ReadAll(nested.in()));
        EXPECT_TRUE(nested.reply().good());
    }
    const std::string second = "four";
    // The kept streams are handed out again, with their state cleared, their overflow reset and
    // their format back to defaults.
    RequestStreams::Use use(kept, second, 100);
    EXPECT_TRUE(use.in().good());
    EXPECT_FALSE(use.reply().overflowed());
    EXPECT_EQ("four;", ReadAll(use.in()));
    use.reply() << 255 << ' ' << 0.125 << ' ' << std::setw(3) << 7;
    EXPECT_TRUE(use.reply().good());
    // 255 comes out in decimal rather than hex, 0.125 is not cut to two digits, and the width pads
    // with spaces rather than '*'.
    EXPECT_EQ("255 0.125   7", use.reply().str());
}

// The reply takes text up to its limit exactly, nothing of a piece that
// would pass it, and grows without bound once unbound, also after its text
// was read.
TEST(BoundedReplyTest, StopsAtTheLimitAndGrowsWhenUnbound)
{
    const struct {
        size_t limit;
        std::vector<std::string> pieces;
        std::string text;
        bool overflowed;
    } cases[] = {
        {0, {""}, "", false},
        {0, {"x"}, "", true},
        {5, {"ab", "c", "de"}, "abcde", false},
        {5, {"ab", "cdef", "g"}, "ab", true},
        {300, {std::string(299, 'a'), "b"}, std::string(299, 'a') + "b", false},
        {300, {std::string(299, 'a'), "bc"}, std::string(299, 'a'), true},
    };
    for (const auto& c : cases) {
        BoundedReply reply(c.limit);
        for (const std::string& piece : c.pieces)
            piece.size() == 1 ? reply.put(piece[0]) : reply.write(piece.data(), piece.size());
        EXPECT_EQ(c.text, reply.str()) << c.limit;
        EXPECT_EQ(c.overflowed, reply.overflowed()) << c.limit;
        EXPECT_EQ(!c.overflowed, reply.good()) << c.limit;
    }

    BoundedReply reply(4);
    reply << "four";
    EXPECT_EQ("four", reply.str());
    // Unbound lifts the limit but keeps the text already there.
    reply.Unbound();
    const std::string more(100000, 'm');
    reply << more << '\n';
    EXPECT_EQ("four" + more + "\n", reply.str());
    // Reset sets a new limit and clears both the text and the overflow state.
    reply.Reset(2);
    reply << "ok";
    EXPECT_EQ("ok", reply.str());
    EXPECT_FALSE(reply.overflowed());
}

}  // namespace
