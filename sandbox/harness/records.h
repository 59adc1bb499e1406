// The sandbox's records: every syslog datagram sent to "/dev/log", and every
// call that the LD_PRELOAD shim (or a stand-in system program) recorded
// instead of performing it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness_util.h"

namespace harness {

// One datagram: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" as syslog(3) and
// logger(1) send it; line breaks inside the message are kept.
struct SyslogEntry {
  int priority = -1;  // facility * 8 + severity; -1 when the line has none
  std::string tag;    // the identity, without "[PID]"
  long pid = 0;       // 0 when the sender did not give one
  std::string message;
  std::string line;   // as recorded
};

SyslogEntry ParseSyslogLine(const std::string& line);
std::vector<SyslogEntry> ReadSyslog(const std::string& path = SandboxSetting(kSyslogRecordEnv));
// The first entry (oldest first) that `match` accepts, once it was recorded.
std::optional<SyslogEntry> WaitForSyslog(const std::function<bool(const SyslogEntry&)>& match,
                                         milliseconds timeout = kDefaultTimeout);
// The first entry with this tag whose message contains `text`.
std::optional<SyslogEntry> WaitForSyslog(const std::string& tag, const std::string& text,
                                         milliseconds timeout = kDefaultTimeout);

// One recorded call: "call key=value ... pid=N", values unescaped.
struct ShimCall {
  std::string call;  // "settimeofday", "adjtimex", "reboot", "mount", "umount2", "run", ...
  std::map<std::string, std::string> fields;
  std::string line;  // as recorded

  // The field's value, or "" when it is missing.
  std::string Get(const std::string& key) const;
};

ShimCall ParseShimLine(const std::string& line);
std::vector<ShimCall> ReadShimCalls(const std::string& path = SandboxSetting(kShimRecordEnv));
// The first recorded call named `call` that `match` accepts (any when empty).
std::optional<ShimCall> WaitForShimCall(const std::string& call,
                                        const std::function<bool(const ShimCall&)>& match = {},
                                        milliseconds timeout = kDefaultTimeout);

}  // namespace harness
