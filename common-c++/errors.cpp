/*
 * Builds ErrnoError's text: the caller's text, ": ", then the system's message for the error
 * number read at construction or passed in.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>

namespace {
std::string WithSystemText(const std::string& text, int error_number)
{
    return text + ": " + std::strerror(error_number);
}
}

ErrnoError::ErrnoError(const std::string& text)
    : ErrnoError(text, errno)   // errno is read before anything else runs
{
}

ErrnoError::ErrnoError(const std::string& text, int error_number)
    : std::runtime_error(WithSystemText(text, error_number))
{
}
