// Error classes of the station library. Every error carries only its text.
#ifndef COMMON_ERRORS_H
#define COMMON_ERRORS_H

#include <stdexcept>
#include <string>

// A failed system call: the text, ": " and the system's text for the error
// number. The one-argument form reads errno when the object is built, so build
// it immediately after the failing call.
class ErrnoError : public std::runtime_error {
public:
    explicit ErrnoError(const std::string& text);
    ErrnoError(const std::string& text, int error_number);
};

// Closed or invalid descriptors and stream views.
class StreamFileBaseError : public std::runtime_error {
public:
    explicit StreamFileBaseError(const std::string& text) : std::runtime_error(text) {}
};

#endif
