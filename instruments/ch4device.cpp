/*
 * Turns the methane head's text lines into records for a listener. GotLine filters lines, splits
 * them into words and sends header lines to ParseColumnHeader or ParseDiagHeader, which map column
 * names to positions and diagnostic names to bit masks. DATA lines with a matching checksum go to
 * ParseData, which reads each value by those positions and builds a DataRecord. GotConnected
 * clears both maps, so DATA lines are dropped until a new DATAH arrives. The number readers clamp
 * out-of-range values and give 0 for text that is no number.
 */
#include "ch4device.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <iostream>

namespace {

// The head's lines are shorter than this only when they carry nothing.
constexpr size_t kShortestLine = 10;

bool IsSpace(char c)
{
    // The cast through unsigned char keeps bytes above 127 from reaching isspace as negative
    // values.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c)
{
    // ASCII digits only, whatever the locale.
    return c >= '0' && c <= '9';
}

// Where a number may start, as formatted input reads it: an optional sign,
// then a digit or a decimal point. Words such as "nan" or "inf" are no number.
const char* NumberStart(const std::string& word, bool allow_minus)
{
    const char* p = word.data();
    const char* end = p + word.size();
    // A plus is skipped here, and a minus is left for from_chars only when allow_minus holds. A
    // sign after a plus, as in "+-1", makes no number, and so does "-5" when minus is not allowed.
    bool plus = p < end && *p == '+';
    if (plus)
        ++p;   // from_chars takes no plus sign
    const char* digits = (!plus && allow_minus && p < end && *p == '-') ? p + 1 : p;
    if (digits == end || (!IsDigit(*digits) && *digits != '.'))
        return nullptr;
    // Returns the position after any plus, so from_chars sees "-3.5" or "3.5" and never the plus.
    return p;
}

double ReadDouble(const std::string& word)
{
    const char* start = NumberStart(word, true);
    double value = 0;
    // Any from_chars error, overflow included, gives 0. Text after the number is ignored, so
    // "12.5x" reads 12.5.
    if (!start || std::from_chars(start, word.data() + word.size(), value).ec != std::errc())
        return 0;
    return value;
}

int32_t ReadInt32(const std::string& word)
{
    const char* start = NumberStart(word, true);
    long long value = 0;
    if (!start)
        return 0;
    auto result = std::from_chars(start, word.data() + word.size(), value);
    // from_chars reads into long long, so only values beyond that range report out of range; those
    // clamp by their sign.
    if (result.ec == std::errc::result_out_of_range)
        return start[0] == '-' ? INT32_MIN : INT32_MAX;
    if (result.ec != std::errc())
        return 0;
    // For example, "3000000000" fits long long and clamps to INT32_MAX, while ".5" fails as an
    // integer and gives 0.
    return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

uint32_t ReadUint32(const std::string& word)
{
    const char* start = NumberStart(word, false);
    unsigned long long value = 0;
    if (!start)
        return 0;
    auto result = std::from_chars(start, word.data() + word.size(), value);
    // Anything above UINT32_MAX saturates, whether it overflowed unsigned long long or only
    // uint32_t.
    if (result.ec == std::errc::result_out_of_range || (result.ec == std::errc() && value > UINT32_MAX))
        return UINT32_MAX;
    return result.ec == std::errc() ? static_cast<uint32_t>(value) : 0;
}

// Any of these bits set marks a record failed and warned; any of the next list marks it warned
// only.
const char* const kFailDiags[] = {"BLOCKTEMPUNREG", "LASTERTEMPUNREG", "NOSIGNAL", "NOTREADY", "REFUNLOCKED"};
const char* const kWarnDiags[] = {"BADTEMP", "MOTORSPINNING"};
// Record value slots in order. Each name is looked up in the columns learned from DATAH, so a
// column the head does not send gives kMissing.
const char* const kValueColumns[DataRecord::kValueCount] = {"CH4D", "CH4",     "TEMP", "PRESSURE", "RSSI",
                                                            "DROPRATE", "AUX1", "AUX2", "AUX3",     "AUX4"};

}  // namespace

int ParseDecimal(const char* first, const char* last)
{
    const char* p = first;
    while (p < last && IsSpace(*p))
        ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    bool any = false;
    for (; p < last && IsDigit(*p); ++p) {
        any = true;
        // Accumulation stops once past INT_MAX, so a long run of digits cannot overflow long long;
        // the value stays just above INT_MAX and clamps below.
        if (value <= INT_MAX)
            value = value * 10 + (*p - '0');
    }
    if (!any)
        return 0;
    if (value > INT_MAX)
        return negative ? INT_MIN : INT_MAX;
    // "-2147483648" gives INT_MIN through the clamp, since its magnitude is above INT_MAX.
    return static_cast<int>(negative ? -value : value);
}

CH4Device::CH4Device(bool verbose)
    : head_(this, verbose),
      listener_(nullptr),
      verbose_(verbose),
      seconds_index_(-1),
      nanoseconds_index_(-1),
      diag_index_(-1),
      seconds_(0),
      nanoseconds_(0),
      diag_(0)
{
}

CH4Device::~CH4Device() = default;

void CH4Device::GotConnected(const std::string&)
{
    // Another head, or the same one restarted, may order its columns and
    // bits otherwise: nothing is read until it has sent its own headers.
    columns_.clear();
    diags_.clear();
    seconds_index_ = nanoseconds_index_ = diag_index_ = -1;
    // Sent on every connection, so a restarted head is asked for data lines again.
    head_.Send(kOutputRequest);
}

std::vector<std::string> CH4Device::Words(const std::string& line)
{
    // Splits on runs of white space; leading, trailing and repeated spaces give no empty words.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsSpace(line[at]))
            ++at;
        size_t end = at;
        while (end < line.size() && !IsSpace(line[end]))
            ++end;
        if (end > at)
            words.emplace_back(line, at, end - at);
        at = end;
    }
    return words;
}

void CH4Device::GotLine(const std::string& line)
{
    if (verbose_)
        std::cout << "CH4: " << line << std::endl;
    // Only lines starting with 'D' and at least kShortestLine long are looked at. Without a
    // listener nothing is parsed, so headers that arrive before SetListener are lost.
    if (!listener_ || line.size() < kShortestLine || line[0] != 'D')
        return;
    std::vector<std::string> words = Words(line);
    if (words.empty())
        return;
    if (words[0] == "DATA") {
        const size_t n = line.size();
        unsigned sum = 0;
        // The sum covers all but the last four bytes. The first three of those are read as the
        // decimal checksum, and the final byte is in neither. Earlier bytes summing to 554 need an
        // ending such as "\t42\n", since 554 mod 256 is 42.
        for (size_t i = 0; i + 4 < n; ++i)
            sum += static_cast<unsigned char>(line[i]);
        // A bad checksum drops the line silently.
        if (static_cast<int>(sum % 256) == ParseDecimal(line.data() + n - 4, line.data() + n - 1))
            ParseData(words);
    } else if (words[0] == "DATAH") {
        ParseColumnHeader(words);
    } else if (words[0] == "DATADIAGH") {
        ParseDiagHeader(words);
    }
}

void CH4Device::ParseColumnHeader(const std::vector<std::string>& words)
{
    // A new DATAH replaces the whole map, so a column it leaves out reads as kMissing.
    columns_.clear();
    seconds_index_ = nanoseconds_index_ = diag_index_ = -1;
    for (size_t i = 1; i < words.size(); ++i) {
        // Positions count from the first word after DATAH, matching words[k + 1] in ParseData; a
        // name given twice keeps its last position.
        const int32_t p = static_cast<int32_t>(i - 1);
        const std::string& name = words[i];
        columns_[name] = p;
        if (name == "SECONDS")
            seconds_index_ = p;
        else if (name == "NANOSECONDS")
            nanoseconds_index_ = p;
        else if (name == "DIAG")
            diag_index_ = p;
    }
    if (verbose_) {
        for (const auto& column : columns_)
            std::cout << column.first << "=" << column.second << "\n";
        std::cout.flush();
    }
}

void CH4Device::ParseDiagHeader(const std::vector<std::string>& words)
{
    diags_.clear();
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t bit = i - 1;
        // Bits follow word order: the first name is mask 1 and the fourth is mask 8. Names past
        // the 32nd get mask 0 and never test as set.
        diags_[words[i]] = bit < 32 ? (uint32_t(1) << bit) : 0;
    }
    if (verbose_) {
        for (const auto& diag : diags_)
            std::cout << diag.first << "=" << diag.second << "\n";
        std::cout.flush();
    }
}

bool CH4Device::HasDiag(const char* name) const
{
    auto found = diags_.find(name);
    // A name the head did not declare counts as not set.
    return found != diags_.end() && (diag_ & found->second) != 0;
}

double CH4Device::Value(const char* name) const
{
    auto found = columns_.find(name);
    if (found == columns_.end() || found->second < 0 || static_cast<size_t>(found->second) >= values_.size())
        return kMissing;
    return values_[static_cast<size_t>(found->second)];
}

void CH4Device::ParseData(const std::vector<std::string>& words)
{
    const size_t n = columns_.size();
    values_.clear();
    // Cleared first, so a line dropped below leaves no values from the line before it.
    seconds_ = nanoseconds_ = 0;
    diag_ = 0;
    // Without a column header the line's values mean nothing.
    if (n == 0 || words.size() - 1 < n)
        return;
    for (size_t k = 0; k < n; ++k) {
        const std::string& word = words[k + 1];
        const int32_t index = static_cast<int32_t>(k);
        // The three special columns are also kept as integers, for HasDiag and for the record's
        // time fields.
        if (index == seconds_index_) {
            seconds_ = ReadInt32(word);
            values_.push_back(seconds_);
        } else if (index == nanoseconds_index_) {
            nanoseconds_ = ReadInt32(word);
            values_.push_back(nanoseconds_);
        } else if (index == diag_index_) {
            diag_ = ReadUint32(word);
            values_.push_back(diag_);
        } else {
            values_.push_back(ReadDouble(word));
        }
    }
    if (verbose_) {
        std::cout << "CH4:";
        for (const auto& column : columns_) {
            if (column.second >= 0 && static_cast<size_t>(column.second) < values_.size())
                std::cout << " " << column.first << "=" << values_[static_cast<size_t>(column.second)];
        }
        for (const auto& diag : diags_)
            std::cout << " " << diag.first << "=" << ((diag_ & diag.second) ? '1' : '0');
        std::cout << std::endl;
    }

    DataRecord record;
    bool fail = false;
    for (const char* name : kFailDiags)
        fail = fail || HasDiag(name);
    bool warn = false;
    for (const char* name : kWarnDiags)
        warn = warn || HasDiag(name);
    // Failure implies warning, so a failing record carries both bits.
    record.diag = fail ? uint32_t(kDiagMethaneFail | kDiagMethaneWarn) : warn ? uint32_t(kDiagMethaneWarn) : 0u;
    for (int i = 0; i < DataRecord::kValueCount; ++i)
        record.values[static_cast<size_t>(i)] = Value(kValueColumns[i]);
    record.seconds = seconds_;
    record.nanoseconds = nanoseconds_;
    // One record per accepted DATA line, delivered inside GotLine before it returns.
    listener_->GotCH4Record(record);
}
