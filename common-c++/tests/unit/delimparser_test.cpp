/*
 * Tests DelimParser, which buffers appended chunks and cuts them into records that each end with a
 * delimiter, even across chunk boundaries. NextRecord hands records out with their matched
 * delimiter, and text after the last delimiter stays buffered. A bound limits the bytes before a
 * delimiter: Append throws Overflow and the parser discards that record up to its delimiter, while
 * records around it remain. A plain model checks these rules against random streams.
 */
#include "delimparser.h"

#include "../support/randomcases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Takes records until none is left, checking that each ends with the
// delimiter reported for it.
std::vector<std::string> TakeAll(DelimParser& parser)
{
    std::vector<std::string> records;
    std::string record;
    std::string delimiter;
    while (parser.NextRecord(record, delimiter)) {
        EXPECT_FALSE(delimiter.empty());
        // Only the record's tail is compared. min keeps the start at zero when the record is
        // shorter than the delimiter, so the check fails instead of underflowing.
        EXPECT_EQ(delimiter, record.substr(record.size() - std::min(record.size(), delimiter.size())));
        records.push_back(record);
    }
    return records;
}

using Records = std::vector<std::string>;
}

TEST(DelimParser, SeveralDelimitersAcrossChunks)
{
    DelimParser parser("</endtag>");
    parser.AddDelimiter("</another>");
    parser.AddDelimiter("</last>");
    // Each step lists the records complete after that chunk. A record may span chunks: the third
    // starts in the second chunk and ends in the third.
    const struct { const char* chunk; Records records; } steps[] = {
        {"This is the first line</endtag>", {"This is the first line</endtag>"}},
        {"This is the second", {}},
        {"And the </endtag> third", {"This is the secondAnd the </endtag>"}},
        {"The fourth line here\n", {}},
        {"</endtag>This is the sixth</endtag>And the seventh\nline is two",
         {" thirdThe fourth line here\n</endtag>", "This is the sixth</endtag>"}},
        {"line together</endtag>The eighth uses another delim</another>The ninth ",
         {"And the seventh\nline is twoline together</endtag>", "The eighth uses another delim</another>"}},
        {"yet another</last>The tenth</another>The eleventh</endtag>This should never show up without an end tag!",
         {"The ninth yet another</last>", "The tenth</another>", "The eleventh</endtag>"}},
    };
    size_t total = 0;
    for (const auto& step : steps) {
        parser.Append(step.chunk);
        const Records got = TakeAll(parser);
        EXPECT_EQ(step.records, got) << step.chunk;
        total += got.size();
    }
    EXPECT_EQ(9u, total);
    EXPECT_EQ(std::string("This should never show up without an end tag!").size(), parser.Buffered());
    parser.Clear();
    EXPECT_EQ(0u, parser.Buffered());
}

TEST(DelimParser, DelimiterSplitBetweenChunks)
{
    DelimParser parser("</endtag>");
    parser.Append("abc</end");
    EXPECT_EQ(Records{}, TakeAll(parser));
    // "</end" waited in the buffer, so "tag>" completes the delimiter, and the trailing "d" stays
    // buffered.
    parser.Append("tag>d");
    EXPECT_EQ(Records{"abc</endtag>"}, TakeAll(parser));
}

TEST(DelimParser, NewlineOnlyKeepsCarriageReturn)
{
    DelimParser parser("\n");
    parser.Append("a\r\nb");
    std::string record;
    std::string delimiter;
    ASSERT_TRUE(parser.NextRecord(record, delimiter));
    // The "\r" stays in the record because only "\n" is a delimiter; "b" remains buffered without
    // one.
    EXPECT_EQ("a\r\n", record);
    EXPECT_EQ("\n", delimiter);
    EXPECT_FALSE(parser.NextRecord(record));
    EXPECT_EQ(1u, parser.Buffered());
}

TEST(DelimParser, FirstListedWinsAtSamePosition)
{
    DelimParser cr_first("\r");
    cr_first.AddDelimiter("\r\n");
    cr_first.Append("x\r\n");
    // Both delimiters start at index 1, so the first added, "\r", decides. The leftover "\n"
    // matches neither delimiter and stays buffered.
    EXPECT_EQ(Records{"x\r"}, TakeAll(cr_first));
    EXPECT_EQ(1u, cr_first.Buffered());

    DelimParser crlf_first("\r\n");
    crlf_first.AddDelimiter("\r");
    crlf_first.Append("x\r\n");
    EXPECT_EQ(Records{"x\r\n"}, TakeAll(crlf_first));
    EXPECT_EQ(0u, crlf_first.Buffered());
}

TEST(DelimParser, NextRecordAtIgnoresDelimiters)
{
    DelimParser parser("\n");
    parser.Append("ab;cd\nef");
    std::string record;
    // NextRecordAt cuts at the given byte alone, and ";" is not a delimiter. A byte that is not
    // present returns false and leaves the buffer as it was.
    ASSERT_TRUE(parser.NextRecordAt(record, ';'));
    EXPECT_EQ("ab;", record);
    EXPECT_FALSE(parser.NextRecordAt(record, '#'));
    EXPECT_EQ(Records{"cd\n"}, TakeAll(parser));
}

TEST(DelimParser, EmptyDelimiterRefused)
{
    DelimParser parser;
    EXPECT_THROW(parser.AddDelimiter(""), std::invalid_argument);
    EXPECT_THROW(DelimParser{""}, std::invalid_argument);
    parser.Append("abc");
    std::string record;
    // A parser built without a delimiter has none to cut at, so data never forms a record.
    EXPECT_FALSE(parser.NextRecord(record));
}

TEST(DelimParser, RecordBoundSettings)
{
    DelimParser parser("\n");
    EXPECT_EQ(DelimParser::kDefaultMaxRecord, parser.GetMaxRecord());
    EXPECT_THROW(parser.SetMaxRecord(0), std::invalid_argument);
    EXPECT_THROW(parser.SetMaxRecord(DelimParser::kDefaultMaxRecord + 1), std::invalid_argument);
    parser.SetMaxRecord(16);
    EXPECT_EQ(16u, parser.GetMaxRecord());
}

TEST(DelimParser, DefaultBoundHoldsAMebibyteWithoutDelimiter)
{
    DelimParser parser("\n");
    const std::string chunk(64 * 1024, 'x');
    // This fills the buffer to exactly the bound with no delimiter. One byte more throws Overflow
    // and discards the held bytes.
    for (size_t held = 0; held < DelimParser::kDefaultMaxRecord; held += chunk.size())
        parser.Append(chunk);
    EXPECT_EQ(DelimParser::kDefaultMaxRecord, parser.Buffered());
    EXPECT_THROW(parser.Append("x"), DelimParser::Overflow);
    EXPECT_LE(parser.Buffered(), 1u);
}

TEST(DelimParser, SeveralCompleteRecordsInOneAppendPass)
{
    DelimParser parser("</endtag>");
    // The bound counts bytes before the delimiter. Each record has exactly 10, so none overflows.
    // The trailing "0123456789</end" holds 15 bytes, within 10 plus 8 (the longest delimiter minus
    // one), since trailing bytes may yet begin a delimiter.
    parser.SetMaxRecord(10);
    std::string chunk;
    for (int i = 0; i < 100; ++i)
        chunk += "0123456789</endtag>";
    EXPECT_NO_THROW(parser.Append(chunk + "0123456789</end"));
    EXPECT_EQ(100u, TakeAll(parser).size());
    // A record of exactly the bound whose delimiter arrives in pieces passes.
    EXPECT_NO_THROW(parser.Append("tag>"));
    EXPECT_EQ(Records{"0123456789</endtag>"}, TakeAll(parser));
}

TEST(DelimParser, OverlongUnfinishedRecordDroppedUpToItsDelimiter)
{
    DelimParser parser("\n");
    parser.SetMaxRecord(8);
    // "0123456789" is 10 unfinished bytes, over 8, and a one-byte delimiter adds no allowance, so
    // Append throws. "ok\n" had already been cut.
    EXPECT_THROW(parser.Append("ok\n0123456789"), DelimParser::Overflow);
    // The record finished before the long one stays; none of the long one shows.
    EXPECT_EQ(Records{"ok\n"}, TakeAll(parser));
    EXPECT_NO_THROW(parser.Append("still the long one"));
    EXPECT_EQ(Records{}, TakeAll(parser));
    // " ends\n" finishes the dropped record and is discarded with it. "next\n" follows, and "part"
    // waits.
    EXPECT_NO_THROW(parser.Append(" ends\nnext\npart"));
    EXPECT_EQ((Records{"next\n"}), TakeAll(parser));
    EXPECT_EQ(4u, parser.Buffered());
}

TEST(DelimParser, OverlongCompleteRecordDroppedAlone)
{
    DelimParser parser("</endtag>");
    parser.AddDelimiter("\r\n");
    parser.SetMaxRecord(8);
    // "much too long here" has 18 bytes before its "</endtag>", over 8, so that record alone is
    // discarded. Append still cuts the rest of the chunk before throwing, keeping "last</endtag>"
    // and the 4-byte "tail".
    EXPECT_THROW(parser.Append("first\r\nmuch too long here</endtag>last</endtag>tail"),
                 DelimParser::Overflow);
    EXPECT_EQ((Records{"first\r\n", "last</endtag>"}), TakeAll(parser));
    EXPECT_EQ(4u, parser.Buffered());
}

TEST(DelimParser, DroppedRecordEndsAtDelimiterSplitAcrossChunks)
{
    DelimParser parser("</endtag>");
    parser.SetMaxRecord(4);
    // 20 unfinished bytes pass the bound of 4 plus 8 kept for a possible delimiter start. The kept
    // "</en" joins "dtag>" in the next chunk to end the dropped record.
    EXPECT_THROW(parser.Append("0123456789abcdef</en"), DelimParser::Overflow);
    EXPECT_NO_THROW(parser.Append("dtag>good</endtag>"));
    EXPECT_EQ(Records{"good</endtag>"}, TakeAll(parser));
}

TEST(DelimParser, LargeRecordGivesItsMemoryBackOnceTaken)
{
    DelimParser parser("\n");
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i)
        parser.Append(chunk);
    parser.Append("\nnext");
    // 256 chunks of 4096 bytes make a 1048576-byte record plus its newline, growing capacity past
    // kKeepCapacity.
    EXPECT_GT(parser.Capacity(), DelimParser::kKeepCapacity);
    EXPECT_EQ(Records{std::string(256 * 4096, 'x') + "\n"}, TakeAll(parser));
    EXPECT_LE(parser.Capacity(), DelimParser::kKeepCapacity);
    parser.Append("\n");
    EXPECT_EQ(Records{"next\n"}, TakeAll(parser));

    for (int i = 0; i < 256; ++i)
        parser.Append(chunk);
    parser.Clear();
    EXPECT_LE(parser.Capacity(), DelimParser::kKeepCapacity);
}

// A record dropped while it arrives (its line pushed a shared bound): the
// records completed before it stay, nothing of it shows, its delimiter ends
// it (also one split across chunks), and its memory goes back at once.
TEST(DelimParser, UnfinishedRecordDroppedOnRequest)
{
    DelimParser parser("\n");
    parser.Append("ok\nthe line");
    // Unfinished counts the bytes after the last complete record: "the line" is 8 of the 11
    // buffered.
    EXPECT_EQ(8u, parser.Unfinished());
    EXPECT_EQ(11u, parser.Buffered());
    parser.DropUnfinished();
    EXPECT_EQ(0u, parser.Unfinished());
    EXPECT_EQ(3u, parser.Buffered());
    // While dropping, appended bytes before a delimiter are discarded at once, so Unfinished stays
    // 0.
    parser.Append(" goes on");
    EXPECT_EQ(0u, parser.Unfinished());
    EXPECT_EQ(Records{"ok\n"}, TakeAll(parser));
    parser.Append(" and ends\nnext\npart");
    EXPECT_EQ(Records{"next\n"}, TakeAll(parser));
    EXPECT_EQ(4u, parser.Unfinished());
    parser.DropUnfinished();
    parser.DropUnfinished();   // once dropping, nothing more happens
    // The first newline ends the dropped "part"; the second forms a record holding only its
    // delimiter.
    parser.Append("\n\n");
    EXPECT_EQ(Records{"\n"}, TakeAll(parser));

    DelimParser tags("</endtag>");
    tags.Append("0123456789</en");
    tags.DropUnfinished();
    EXPECT_EQ(8u, tags.Buffered());   // what may begin the delimiter
    // The kept bytes "6789</en" let the split "</endtag>" still be found, ending the dropped
    // record.
    tags.Append("dtag>good</endtag>");
    EXPECT_EQ(Records{"good</endtag>"}, TakeAll(tags));

    DelimParser large("\n");
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i)
        large.Append(chunk);
    EXPECT_GT(large.Capacity(), DelimParser::kKeepCapacity);
    large.DropUnfinished();
    EXPECT_LE(large.Capacity(), DelimParser::kKeepCapacity);
    EXPECT_EQ(0u, large.Buffered());
}

TEST(DelimParser, ClearForgetsDroppedRecord)
{
    DelimParser parser("\n");
    parser.SetMaxRecord(4);
    // Clear resets the dropping state, so the next newline ends a new record instead of the
    // dropped one.
    EXPECT_THROW(parser.Append("0123456789"), DelimParser::Overflow);
    parser.Clear();
    parser.Append("new\n");
    EXPECT_EQ(Records{"new\n"}, TakeAll(parser));
}

namespace {
// A plain model of the parser's rules, written for clarity, not speed: after
// each chunk the records are cut in order, each at the delimiter that starts
// first (the first listed on a tie); a record longer than the bound before its
// delimiter is dropped whole, and an unfinished one as soon as no delimiter
// could still end it within the bound.
class ModelParser {
public:
    // keep_ is the longest delimiter's length minus one. That many trailing bytes may begin a
    // delimiter, so an unfinished record only counts as too long past max_record_ plus keep_.
    ModelParser(const std::vector<std::string>& delimiters, size_t max_record)
        : delimiters_(delimiters), max_record_(max_record)
    {
        for (const std::string& d : delimiters)
            keep_ = std::max(keep_, d.size() - 1);
    }

    // True when the chunk made the parser drop a record.
    bool Append(const std::string& bytes)
    {
        pending_ += bytes;
        bool dropped = false;
        for (;;) {
            size_t start = std::string::npos;
            size_t length = 0;
            for (const std::string& d : delimiters_) {
                // find gives npos when the delimiter is absent, and npos never beats the starting
                // npos. The strict less-than keeps the earlier-listed delimiter on a tie.
                size_t at = pending_.find(d);
                if (at < start) {
                    start = at;
                    length = d.size();
                }
            }
            if (start == std::string::npos)
                break;
            std::string record = pending_.substr(0, start + length);
            pending_.erase(0, start + length);
            // A cut record is discarded when it ends a drop begun earlier or has more than
            // max_record_ bytes before its delimiter. Only a newly begun drop counts as dropped,
            // so ending an earlier drop alone returns false.
            if (dropping_ || start > max_record_) {
                dropped = dropped || !dropping_;
                dropping_ = false;
            } else {
                records.push_back({record, record.substr(start)});
            }
        }
        // While dropping, pending_ keeps growing until a delimiter appears. This check is skipped
        // then, so each drop is reported once.
        if (!dropping_ && pending_.size() > max_record_ + keep_) {
            dropping_ = true;
            dropped = true;
        }
        return dropped;
    }

    // Each entry pairs a record with the delimiter text that ended it, as NextRecord reports them.
    std::vector<std::pair<std::string, std::string>> records;   // record, delimiter

private:
    std::vector<std::string> delimiters_;
    size_t max_record_;
    size_t keep_ = 0;
    std::string pending_;
    bool dropping_ = false;
};
}

// Random streams against the model: boundaries do not depend on when the
// caller takes its records, and a dropped record never shows up in another.
TEST(DelimParser, AgreesWithAPlainModelOfItsRules)
{
    std::mt19937 random(20240611);
    // A small alphabet makes random one- to three-byte delimiters, overlapping ones included,
    // appear often in the chunks.
    const std::string alphabet = "ab\n<";
    auto shown = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s)
            out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out + "\"";
    };
    auto text = [&](size_t most) {
        std::string s(std::uniform_int_distribution<size_t>(0, most)(random), ' ');
        for (char& c : s)
            c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        return s;
    };
    int mismatches = 0;
    std::string first;
    for (int n = 0; n < RandomCases(300000); ++n) {
        std::vector<std::string> delimiters;
        const size_t count = std::uniform_int_distribution<size_t>(1, 3)(random);
        while (delimiters.size() < count) {
            // Delimiters may repeat or overlap. Empty ones are skipped, since AddDelimiter throws
            // on them.
            std::string d = text(3);
            if (!d.empty())
                delimiters.push_back(d);
        }
        const size_t max_record = std::uniform_int_distribution<size_t>(1, 8)(random);
        DelimParser parser;
        for (const std::string& d : delimiters)
            parser.AddDelimiter(d);
        parser.SetMaxRecord(max_record);
        ModelParser model(delimiters, max_record);

        std::vector<std::string> chunks(std::uniform_int_distribution<size_t>(1, 8)(random));
        std::vector<std::pair<std::string, std::string>> got;
        bool agree = true;
        for (size_t c = 0; c < chunks.size(); ++c) {
            chunks[c] = text(10);
            bool dropped = false;
            try {
                parser.Append(chunks[c]);
            } catch (const DelimParser::Overflow&) {
                dropped = true;
            }
            // A thrown Overflow must coincide exactly with the model reporting a new drop.
            agree = agree && dropped == model.Append(chunks[c]);
            // Sometimes the caller lets records wait until a later chunk.
            if (c + 1 == chunks.size() || random() % 2 == 0) {
                std::string record;
                std::string delimiter;
                while (parser.NextRecord(record, delimiter))
                    got.push_back({record, delimiter});
            }
        }
        agree = agree && got == model.records;
        // Only the first disagreeing case is described, with newlines escaped so the message stays
        // on one line.
        if (!agree && mismatches++ == 0) {
            std::ostringstream story;
            story << "case " << n << ": ";
            for (const std::string& d : delimiters)
                story << "delimiter " << shown(d) << " ";
            story << "bound " << max_record << ":";
            for (const std::string& chunk : chunks)
                story << " " << shown(chunk);
            first = story.str();
        }
    }
    EXPECT_EQ(0, mismatches) << "first: " << first;
}
