// The ways the readers meet their input: from a buffer holding it whole,
// from one holding a character at a time (as a device's may), and through
// get and putback (a stream tied to an output stream).
#ifndef CONFIGURABLE_TESTS_TEST_STREAMS_H
#define CONFIGURABLE_TESTS_TEST_STREAMS_H

#include <cstddef>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

enum class Reading { kWhole, kOneAtATime, kTied };

class OneAtATime : public std::streambuf {
public:
    explicit OneAtATime(const std::string& text) : text_(text) {}

protected:
    int_type underflow() override
    {
        if (next_ == text_.size()) return traits_type::eof();
        current_ = text_[next_++];
        setg(&current_, &current_, &current_ + 1);
        return traits_type::to_int_type(current_);
    }

private:
    std::string text_;
    std::size_t next_ = 0;
    char current_ = 0;
};

// An input stream over the text, read the given way.
class TestInput {
public:
    TestInput(const std::string& text, Reading reading)
        : whole_(text), one_at_a_time_(text),
          in_(reading == Reading::kOneAtATime ? static_cast<std::streambuf*>(&one_at_a_time_) : whole_.rdbuf())
    {
        if (reading == Reading::kTied) in_.tie(&tied_to_);
    }
    std::istream& in() { return in_; }

private:
    std::istringstream whole_;
    OneAtATime one_at_a_time_;
    std::ostringstream tied_to_;
    std::istream in_;
};

#endif
