/*
 * Checks that ErrnoError appends ": " and the strerror text to its message, using errno unless an
 * explicit error number is passed.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

TEST(ErrnoError, AppendsSystemTextOfCurrentErrno)
{
    errno = ENOENT;
    ErrnoError e("StreamFile: Unable to open /nowhere");
    EXPECT_EQ(std::string("StreamFile: Unable to open /nowhere: ") + std::strerror(ENOENT), e.what());
}

TEST(ErrnoError, ExplicitErrorNumberWins)
{
    errno = 0;
    ErrnoError e("x", EACCES);
    EXPECT_EQ(std::string("x: ") + std::strerror(EACCES), e.what());
}
