/*
 * Feeds HTTP text to HTTPParser and checks what its Listener receives through a Recorder that logs
 * every completed message. Input may arrive in pieces of any size across Parse calls, and several
 * messages may share one call. A response with no length is only completed when Finish is called.
 * A failure comes out of Parse as HTTPParser::Error, and nothing is reported for that message. The
 * body size limit and whether bodies are kept are set on the parser before parsing.
 */
#include "httpparser.h"

#include <gtest/gtest.h>
#include <type_traits>
#include <vector>

namespace {
// One completed message as the listener saw it; for a response, request is false and url stays
// empty.
struct Message {
    bool request;
    std::string url;
    HTTPParser::HeaderMap headers;
    std::string body;
};

// Appends one Message per callback, so the vector's order is the order in which messages
// completed.
class Recorder : public HTTPParser::Listener {
public:
    void RequestComplete(const std::string& url, const HTTPParser::HeaderMap& headers,
                         const std::string& body) override
    {
        messages.push_back({true, url, headers, body});
    }
    void ResponseComplete(const HTTPParser::HeaderMap& headers, const std::string& body) override
    {
        messages.push_back({false, "", headers, body});
    }
    std::vector<Message> messages;
};

// Its 11-byte body matches its Content-Length, and X-Empty has an empty value; several tests reuse
// it, including the exact-limit check.
const std::string kPost =
    "POST /data/form?x=1 HTTP/1.1\r\n"
    "Host: station\r\n"
    "X-Empty:\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "hello world";
}

// Stops the build if copying is ever allowed, because a copy would still point at the original
// parser.
static_assert(!std::is_copy_constructible<HTTPParser>::value, "the parser points back at itself");
static_assert(!std::is_copy_assignable<HTTPParser>::value, "the parser points back at itself");

TEST(HTTPParser, SingleBytesGiveTheSameMessageAsOnePiece)
{
    Recorder whole, bytes;
    HTTPParser a(&whole, 0), b(&bytes, 0);
    // Parse returns how many bytes it consumed; a complete message with nothing after it is
    // consumed whole.
    EXPECT_EQ(kPost.size(), a.Parse(kPost));
    // One byte per call splits every token, so the parser must carry partial names, values and the
    // body from one call to the next.
    for (char c : kPost)
        b.Parse(std::string(1, c));
    ASSERT_EQ(1u, whole.messages.size());
    ASSERT_EQ(1u, bytes.messages.size());
    const Message& m = bytes.messages[0];
    EXPECT_TRUE(m.request);
    EXPECT_EQ("/data/form?x=1", m.url);
    EXPECT_EQ("hello world", m.body);
    EXPECT_EQ(whole.messages[0].headers, m.headers);
    // The empty X-Empty value is kept as an empty string rather than dropped.
    EXPECT_EQ((HTTPParser::HeaderMap{{"Host", "station"}, {"X-Empty", ""}, {"Content-Length", "11"}}), m.headers);
}

TEST(HTTPParser, TwoRequestsInOneCallArriveInOrder)
{
    Recorder r;
    HTTPParser p(&r, 0);
    // Both requests come from a single Parse call and are reported in order.
    p.Parse("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nhost: b\r\n\r\n");
    ASSERT_EQ(2u, r.messages.size());
    EXPECT_EQ("/one", r.messages[0].url);
    EXPECT_EQ("/two", r.messages[1].url);
    // Names are kept as received: "Host" and "host" are different keys.
    EXPECT_EQ(1u, r.messages[0].headers.count("Host"));
    EXPECT_EQ(1u, r.messages[1].headers.count("host"));
    EXPECT_EQ(0u, r.messages[1].headers.count("Host"));
}

TEST(HTTPParser, RepeatedHeaderKeepsTheLastAndSplitValuesJoin)
{
    Recorder r;
    HTTPParser p(&r, 0);
    // The X-B value is cut after "spl" and finished by the next call; the second X-A then replaces
    // the first.
    p.Parse("GET / HTTP/1.1\r\nX-A: first\r\nX-B: spl");
    p.Parse("it value\r\nX-A: second\r\n\r\n");
    ASSERT_EQ(1u, r.messages.size());
    EXPECT_EQ("second", r.messages[0].headers.at("X-A"));
    EXPECT_EQ("split value", r.messages[0].headers.at("X-B"));
}

TEST(HTTPParser, ResponseEndingWithTheConnectionCompletesOnFinish)
{
    Recorder r;
    // This response has no Content-Length, so its body runs until the input ends.
    HTTPParser p(&r, 1);
    p.Parse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart one, ");
    p.Parse("part two");
    // Data alone never completes such a body; Finish does, and then delivers everything received.
    EXPECT_TRUE(r.messages.empty());
    p.Finish();
    ASSERT_EQ(1u, r.messages.size());
    EXPECT_FALSE(r.messages[0].request);
    EXPECT_EQ("part one, part two", r.messages[0].body);
}

TEST(HTTPParser, EitherKindReportsWhatItFound)
{
    Recorder r;
    // Here 2 accepts a response and below 7 accepts a request; which callback fires shows the kind
    // found.
    HTTPParser p(&r, 2);
    p.Parse("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(1u, r.messages.size());
    EXPECT_FALSE(r.messages[0].request);
    Recorder q;
    HTTPParser p2(&q, 7);
    p2.Parse("GET /x HTTP/1.0\r\n\r\n");
    ASSERT_EQ(1u, q.messages.size());
    EXPECT_TRUE(q.messages[0].request);
}

TEST(HTTPParser, MalformedInputThrowsTheLibraryErrorText)
{
    struct Case {
        const char* input;
        const char* text;
    } cases[] = {
        {"FROB / HTTP/1.1\r\n\r\n", "HPE_INVALID_METHOD: invalid HTTP method"},
        {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HPE_INVALID_CONTENT_LENGTH: invalid character in content-length header"},
        {"GET / XTTP/1.1\r\n\r\n", "HPE_INVALID_CONSTANT: invalid constant string"},
    };
    // Each case gets a fresh parser and recorder; what() holds the parser's error name and
    // description joined by ": ".
    for (const Case& c : cases) {
        Recorder r;
        HTTPParser p(&r, 0);
        try {
            p.Parse(c.input);
            // ADD_FAILURE, unlike FAIL, keeps the loop going, so every case and the empty-recorder
            // check still run.
            ADD_FAILURE() << "accepted " << c.input;
        } catch (const HTTPParser::Error& e) {
            EXPECT_STREQ(c.text, e.what());
        }
        EXPECT_TRUE(r.messages.empty());
    }
}

TEST(HTTPParser, UpgradeLeavesTheRestUnparsedWithoutError)
{
    Recorder r;
    HTTPParser p(&r, 0);
    std::string request = "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    // The bytes after the blank line belong to the upgraded protocol; Parse stops before them and
    // returns only the request's length, leaving the rest to the caller.
    size_t taken = p.Parse(request + "\x81\x05hello");
    EXPECT_TRUE(p.IsUpgrade());
    EXPECT_EQ(request.size(), taken);
}

TEST(HTTPParser, BodyAboveTheLimitIsRefused)
{
    struct Case {
        const char* what;
        std::string input;
    } cases[] = {
        {"declared", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n"},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
                        "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n"},
    };
    // Bodies that are not kept count against the limit all the same.
    for (bool keep : {true, false}) {
        // The declared case fails on the header alone, before any body byte. The chunked case
        // sends two chunks of 0x40 = 64 bytes: each is under 100 but together they make 128, so
        // the limit applies to the running total.
        for (const Case& c : cases) {
            Recorder r;
            HTTPParser p(&r, 0);
            p.SetMaxBody(100);
            p.SetKeepBody(keep);
            try {
                p.Parse(c.input);
                ADD_FAILURE() << c.what;
            } catch (const HTTPParser::Error& e) {
                EXPECT_STREQ("HTTPParser: body larger than 100 bytes", e.what()) << c.what;
            }
            EXPECT_TRUE(r.messages.empty()) << c.what;
        }
    }
    Recorder r;
    HTTPParser p(&r, 0);
    // The default limit is 8 MiB.
    EXPECT_EQ(8u * 1024 * 1024, p.GetMaxBody());
    // kPost's body is exactly 11 bytes and is accepted, so only a body larger than the limit is
    // refused.
    p.SetMaxBody(11);
    p.Parse(kPost);
    EXPECT_EQ(1u, r.messages.size());   // exactly at the limit is fine
}

TEST(HTTPParser, BodyNotKeptReachesTheListenerEmptyWithTheMethodKnown)
{
    Recorder r;
    HTTPParser p(&r, 0);
    p.SetKeepBody(false);
    // With bodies not kept, the listener still gets every header, Content-Length included, but an
    // empty body.
    p.Parse(kPost);
    // GetMethod gives the method of the last message parsed; the HEAD request below replaces it.
    EXPECT_STREQ("POST", p.GetMethod());
    p.Parse("HEAD /x HTTP/1.1\r\n\r\n");
    EXPECT_STREQ("HEAD", p.GetMethod());
    ASSERT_EQ(2u, r.messages.size());
    EXPECT_EQ("", r.messages[0].body);
    EXPECT_EQ("11", r.messages[0].headers.at("Content-Length"));
    EXPECT_EQ("/x", r.messages[1].url);
}

TEST(HTTPParser, ListenerErrorsReachTheCaller)
{
    struct Thrower : HTTPParser::Listener {
        void RequestComplete(const std::string&, const HTTPParser::HeaderMap&, const std::string&) override
        {
            throw std::runtime_error("listener failed");
        }
    } thrower;
    HTTPParser p(&thrower, 0);
    try {
        // An exception thrown inside the listener leaves Parse with its type and text unchanged.
        p.Parse("GET / HTTP/1.1\r\n\r\n");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("listener failed", e.what());
    }
}
