#include "delimparser.h"

#include <algorithm>

DelimParser::DelimParser()
    : newline_fast_path_(0),
      max_record_(kDefaultMaxRecord),
      longest_delimiter_(0),
      taken_(0),
      next_(0),
      checked_(0),
      searched_(0),
      dropping_(false)
{
}

DelimParser::DelimParser(const std::string& delimiter)
    : DelimParser()
{
    AddDelimiter(delimiter);
}

void DelimParser::AddDelimiter(const std::string& delimiter)
{
    if (delimiter.empty())
        throw std::invalid_argument("DelimParser: empty delimiter");
    delimiters_.push_back(delimiter);
    newline_fast_path_ = delimiters_.size() == 1 && delimiter == "\n";
    longest_delimiter_ = std::max(longest_delimiter_, delimiter.size());
    searched_ = checked_;   // the new delimiter may lie in what was searched
}

void DelimParser::SetMaxRecord(size_t bytes)
{
    if (bytes == 0 || bytes > kDefaultMaxRecord)
        throw std::invalid_argument("DelimParser: record bound must be 1 to "
                                    + std::to_string(kDefaultMaxRecord) + " bytes");
    max_record_ = bytes;
}

void DelimParser::Append(const std::string& bytes)
{
    Append(bytes.data(), bytes.size());
}

void DelimParser::Append(const char* bytes, size_t length)
{
    Compact();
    buffer_.append(bytes, length);
    Check();
}

void DelimParser::Clear()
{
    std::string().swap(buffer_);
    std::vector<Record>().swap(records_);
    taken_ = 0;
    next_ = 0;
    checked_ = 0;
    searched_ = 0;
    dropping_ = false;
}

// Drops the bytes and records already handed out.
void DelimParser::Compact()
{
    if (taken_ == 0)
        return;
    buffer_.erase(0, taken_);
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    for (Record& r : records_)
        r.end -= taken_;
    checked_ -= taken_;
    searched_ -= taken_;
    taken_ = 0;
}

// Every complete record has been taken: storage that a large record or a
// burst of records made grow is given back.
void DelimParser::ReleaseMemory()
{
    Compact();
    if (buffer_.capacity() > kKeepCapacity && buffer_.size() <= kKeepCapacity)
        std::string(buffer_).swap(buffer_);
    if (records_.capacity() * sizeof(Record) > kKeepCapacity)
        std::vector<Record>().swap(records_);
}

// The earliest delimiter at or after from, the first listed on a tie. Bytes
// before searched hold no whole delimiter, so each search starts just short of
// it.
bool DelimParser::FindFirst(size_t from, size_t searched, size_t& pos, size_t& length) const
{
    if (newline_fast_path_) {
        pos = buffer_.find('\n', std::max(from, searched));
        length = 1;
        return pos != std::string::npos;
    }
    bool found = false;
    for (const std::string& delim : delimiters_) {
        size_t start = from;
        if (searched >= delim.size())
            start = std::max(start, searched - (delim.size() - 1));
        const size_t at = buffer_.find(delim, start);
        if (at != std::string::npos && (!found || at < pos)) {
            found = true;
            pos = at;
            length = delim.size();
        }
    }
    return found;
}

void DelimParser::Check()
{
    bool overflow = false;
    size_t pos = 0;
    size_t length = 0;
    while (FindFirst(checked_, searched_, pos, length)) {
        if (dropping_ || pos - checked_ > max_record_) {
            overflow = overflow || !dropping_;
            dropping_ = false;
            buffer_.erase(checked_, pos + length - checked_);
        } else {
            checked_ = pos + length;
            records_.push_back({checked_, length});
        }
        searched_ = checked_;
    }

    // A delimiter still to come starts at least keep bytes before the end,
    // so a longer tail is certainly a record over the bound.
    const size_t keep = longest_delimiter_ > 0 ? longest_delimiter_ - 1 : 0;
    const size_t tail = buffer_.size() - checked_;
    if (!dropping_ && tail > max_record_ + keep) {
        dropping_ = true;
        overflow = true;
    }
    if (dropping_ && tail > keep)   // the kept bytes may begin its delimiter
        buffer_.erase(checked_, tail - keep);
    searched_ = buffer_.size();

    if (overflow)
        throw Overflow("DelimParser: record longer than " + std::to_string(max_record_)
                       + " bytes dropped");
}

void DelimParser::DropUnfinished()
{
    const size_t keep = longest_delimiter_ > 0 ? longest_delimiter_ - 1 : 0;
    const size_t tail = buffer_.size() - checked_;
    if (dropping_ || tail == 0)
        return;
    dropping_ = true;
    if (tail > keep)   // the kept bytes may begin its delimiter
        buffer_.erase(checked_, tail - keep);
    searched_ = buffer_.size();
    // What the refused bytes took goes back, however little: many lines may
    // be dropped at once.
    Compact();
    if (buffer_.capacity() > buffer_.size())
        std::string(buffer_).swap(buffer_);
}

bool DelimParser::Take(std::string& record, std::string* delimiter)
{
    if (next_ == records_.size()) {
        ReleaseMemory();
        return false;
    }
    const Record r = records_[next_++];
    record.assign(buffer_, taken_, r.end - taken_);
    if (delimiter)
        delimiter->assign(buffer_, r.end - r.delimiter, r.delimiter);
    taken_ = r.end;
    return true;
}

bool DelimParser::NextRecord(std::string& record, std::string& delimiter)
{
    return Take(record, &delimiter);
}

bool DelimParser::NextRecord(std::string& record)
{
    return Take(record, nullptr);
}

bool DelimParser::NextRecordAt(std::string& record, char ch)
{
    const size_t at = buffer_.find(ch, taken_);
    if (at == std::string::npos)
        return false;
    record.assign(buffer_, taken_, at + 1 - taken_);
    taken_ = at + 1;
    // A record cut short keeps its end; those taken whole are gone.
    while (next_ < records_.size() && records_[next_].end <= taken_)
        ++next_;
    if (taken_ > checked_) {
        // Cut inside the unfinished tail: what is left of it holds no delimiter.
        checked_ = taken_;
        searched_ = std::max(searched_, taken_);
    }
    return true;
}
