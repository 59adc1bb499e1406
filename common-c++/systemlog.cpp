/*
 * Keeps one syslog identity per process and sends lines at priorities chosen by a level index.
 * SetIdentity must succeed before Write, which throws otherwise.
 */
#include "systemlog.h"

#include <stdexcept>
#include <syslog.h>

SysLog* SysLog::Instance()
{
    static SysLog* instance = new SysLog;
    return instance;
}

void SysLog::SetIdentity(const std::string& name)
{
    if (name.empty())
        throw std::runtime_error("SysLog: Undefined identity");
    // Setting the same name again is accepted, so several stream buffers may pass the same
    // identity.
    if (!identity_.empty() && identity_ == name)
        return;
    if (name == "UNKNOWN")
        throw std::runtime_error("SysLog: 'UNKNOWN' is not a valid identity");
    if (!identity_.empty())
        throw std::runtime_error("SysLog: Identity cannot be changed");
    identity_ = name;
    // openlog() keeps the pointer; identity_ never changes again.
    openlog(identity_.c_str(), 0, LOG_USER);
}

void SysLog::Write(const std::string& line, int level_index)
{
    static const int kPriorities[] = {LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING,
                                      LOG_NOTICE, LOG_INFO, LOG_DEBUG};
    if (identity_.empty())
        throw std::runtime_error("SysLog: Undefined identity");
    // An index outside 0..6 logs at LOG_ERR. For example, 5 gives LOG_INFO and 9 gives LOG_ERR.
    int priority = (level_index >= 0 && level_index <= 6) ? kPriorities[level_index] : LOG_ERR;
    // Using "%s" means a '%' inside the line is printed as written.
    syslog(priority, "%s", line.c_str());
}
