// Requests against the analyzer head's document, and its golden files.
#ifndef INSTRUMENTS_TESTS_DOC5630TESTING_H
#define INSTRUMENTS_TESTS_DOC5630TESTING_H

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "cfgtestdoc.h"
#include "doc5630.h"

// The whole of a file under tests/data.
inline std::string TestData(const std::string& name)
{
    std::ifstream in(std::string(STATION_TEST_DIR) + "/data/" + name);
    EXPECT_TRUE(in.is_open()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reply to a request, indented as the head's files are written.
inline std::string IndentedReply(Configurable& root, const std::string& request)
{
    std::istringstream in(request);
    std::ostringstream reply;
    root.process_request(in, reply);
    return reply.str();
}

// A request inside "<nivar><nv5630>...</nv5630></nivar>", answered on one line.
inline std::string Nv(Doc5630& doc, const std::string& inner)
{
    return Request(doc, "<nivar><nv5630>" + inner + "</nv5630></nivar>");
}

#endif
