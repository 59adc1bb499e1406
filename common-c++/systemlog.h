// Output to the system log: the process's one syslog identity, and a stream
// buffer that sends every finished line of a standard stream there.
#ifndef COMMON_SYSTEMLOG_H
#define COMMON_SYSTEMLOG_H

#include <cstdio>
#include <exception>
#include <streambuf>
#include <string>

class SysLog {
public:
    // The one instance, created on first use and never destroyed: the system
    // keeps a pointer to the identity for as long as the process logs.
    static SysLog* Instance();

    // Sets the identity once and opens the log under it.
    void SetIdentity(const std::string& name);

    // Sends one line at the priority of the level index (0 alert .. 6 debug).
    void Write(const std::string& line, int level_index);

    SysLog(const SysLog&) = delete;
    SysLog& operator=(const SysLog&) = delete;

private:
    SysLog() = default;
    ~SysLog() = delete;
    std::string identity_;
};

// Collects characters into lines; each line, newline included, goes to the
// system log at LOG_INFO. There is no put area, so every character arrives in
// overflow(); sync() is the base's and does not send an unfinished line.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_syslogbuf : public std::basic_streambuf<CharT, Traits> {
public:
    using int_type = typename Traits::int_type;

    static constexpr int kDefaultLevel = 5;   // LOG_INFO

    explicit basic_syslogbuf(const std::string& identity = std::string())
        : log_(SysLog::Instance()), level_(kDefaultLevel)
    {
        if (identity.empty())
            return;
        try {
            log_->SetIdentity(identity);
        } catch (const std::exception& e) {
            std::printf("basic_syslogbuf: Exception setting identity '%s'\n", e.what());
        }
    }

protected:
    int_type overflow(int_type c) override
    {
        if (Traits::eq_int_type(c, Traits::eof()))
            return Traits::eof();
        line_ += Traits::to_char_type(c);
        if (Traits::to_char_type(c) == CharT('\n')) {
            // Taken out first, so a failed write cannot leave the line to be
            // sent again with the next one.
            std::basic_string<CharT, Traits> line;
            line.swap(line_);
            int level = level_;
            level_ = kDefaultLevel;
            log_->Write(line, level);
        }
        return c;
    }

private:
    SysLog* log_;
    int level_;
    std::basic_string<CharT, Traits> line_;
};

using syslogbuf = basic_syslogbuf<char>;

#endif
