// The methane analyzer head's data lines turned into records: on every new
// connection the head is asked for data lines at 10 per second; DATAH names
// the columns, DATADIAGH the diagnostic bits (both learned afresh on each
// connection), and every DATA line with a good checksum gives one record to
// the listener.
#ifndef INSTRUMENTS_CH4DEVICE_H
#define INSTRUMENTS_CH4DEVICE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "devicelisteners.h"
#include "head.h"

// The text between two positions read as a decimal integer: leading white
// space skipped, reading stops at the first byte that cannot continue the
// number; 0 when there is none.
int ParseDecimal(const char* first, const char* last);

class CH4Device : public HeadListener {
public:
    using Listener = CH4DeviceListener;

    static constexpr const char* kOutputRequest =
        "<nivar><nv5630><output><rate>10</rate><waveforms>false</waveforms><status>false</status>"
        "<dataclock>false</dataclock></output></nv5630></nivar>\n";
    // What a record value is when the line does not supply it.
    static constexpr double kMissing = -999.9;

    // verbose: echo every line and what was made of it on standard output.
    explicit CH4Device(bool verbose);
    ~CH4Device() override;

    Listener* SetListener(Listener* listener) { return std::exchange(listener_, listener); }
    // The head's DNS-SD instance name.
    void Connect(const std::string& name) { head_.Connect(name); }
    Head& GetHead() { return head_; }

    void GotConnecting() override {}
    void GotDisconnected() override {}
    void GotConnected(const std::string& name) override;
    void GotLine(const std::string& line) override;

    CH4Device(const CH4Device&) = delete;
    CH4Device& operator=(const CH4Device&) = delete;

private:
    static std::vector<std::string> Words(const std::string& line);
    void ParseColumnHeader(const std::vector<std::string>& words);
    void ParseDiagHeader(const std::vector<std::string>& words);
    void ParseData(const std::vector<std::string>& words);
    bool HasDiag(const char* name) const;
    double Value(const char* name) const;

    Head head_;
    Listener* listener_;
    std::map<std::string, int32_t> columns_;
    std::map<std::string, uint32_t> diags_;
    bool verbose_;
    int32_t seconds_index_;
    int32_t nanoseconds_index_;
    int32_t diag_index_;
    std::vector<double> values_;
    int32_t seconds_;
    int32_t nanoseconds_;
    uint32_t diag_;
};

#endif
