/*
 * Splits a byte stream into lines for a callback. Feed appends bytes to one buffer that is kept
 * across calls, hands it over at each carriage return and then empties it. Once the buffer reaches
 * the bound, it switches to dropping bytes and reports through the repeated message.
 */
#include "lineassembler.h"

#include <iostream>

LineAssembler::LineAssembler(const std::string& owner, const std::string& path, size_t max_line)
    : _owner(owner), _path(path), _max_line(max_line), _overlong(false), _overlong_report(std::cout)
{
    _line.reserve(256);
}

void LineAssembler::Feed(const char* bytes, int length,
                         const std::function<void(const std::string&)>& line_done)
{
    for (int i = 0; i < length; ++i) {
        const char byte = bytes[i];
        if (byte == '\r') {
            // The carriage return that ends an overlong line only ends the dropping; no line is
            // handed over for it.
            if (_overlong) {
                _overlong = false;
                continue;
            }
            // The destructor runs whether line_done returns or throws, so the next line always
            // starts empty; a bare carriage return hands over an empty line.
            struct ClearAtEnd {
                std::string& line;
                ~ClearAtEnd() { line.clear(); }
            } clear_at_end{_line};
            line_done(_line);
        } else if (byte == '\n') {
            continue;
        } else if (_overlong) {
            continue;
        } else if (_line.size() >= _max_line) {
            // The rest of the line up to the next carriage return goes too.
            _overlong_report.Report(_owner + ": " + _path + ": line longer than " + std::to_string(_max_line) +
                                    " bytes dropped");
            // Example with a bound of 4: "abcdef\r" buffers "abcd", reports at 'e', and then drops
            // 'e' and 'f' up to the carriage return.
            _overlong = true;
            _line.clear();
        } else {
            _line.push_back(byte);
        }
    }
}
