// The lines of a serial device assembled from received bytes: a carriage
// return ends a line, line feeds are ignored, and a line that grows past its
// bound is dropped with a message (a repeated one: garbage without line ends
// must not flood the log), so that a device that never ends its lines cannot
// grow the buffer without end.
#ifndef INSTRUMENTS_LINEASSEMBLER_H
#define INSTRUMENTS_LINEASSEMBLER_H

#include <functional>
#include <string>

#include "repeatedmessage.h"

class LineAssembler {
public:
    // owner and path name the device in the overflow message.
    LineAssembler(const std::string& owner, const std::string& path, size_t max_line);

    // Calls line_done with every line the bytes end; the next line starts
    // empty even when line_done throws.
    void Feed(const char* bytes, int length, const std::function<void(const std::string&)>& line_done);

private:
    std::string _owner;
    std::string _path;
    size_t _max_line;
    std::string _line;
    bool _overlong;
    RepeatedMessage _overlong_report;
};

#endif
