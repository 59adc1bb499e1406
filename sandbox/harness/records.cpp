/*
 * Parses the two record files that the sandbox keeps, syslog lines and shim call lines, into
 * structured entries, and waits for an entry that a predicate accepts. Each wait rereads and
 * reparses its whole file on every round through WaitUntil, and Lines drops a final line that has
 * no line feed yet, so a record that is still being written is never read half done. The file
 * paths come from the sandbox's environment, so the wait functions throw outside station-sandbox.
 */
#include "records.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace harness {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // A line still being written has no line feed yet; it is read next time.
  while (std::getline(in, line))
    if (!in.eof()) lines.push_back(line);
  return lines;
}

bool IsTimestamp(const std::string& text, std::size_t at) {
  // "Mmm dd hh:mm:ss " (the day padded with a space).
  static const char pattern[] = "Aaa Dd dd:dd:dd ";
  // sizeof pattern counts the terminating null, so a timestamp is 16 characters, the same count
  // ParseSyslogLine skips.
  if (text.size() < at + sizeof pattern - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof pattern; ++i) {
    unsigned char c = static_cast<unsigned char>(text[at + i]);
    switch (pattern[i]) {
      case 'A': if (!std::isupper(c)) return false; break;
      case 'a': if (!std::islower(c)) return false; break;
      // 'D' also takes a space, so a padded day such as "Mar  5 14:03:09 " passes.
      case 'D': if (!std::isdigit(c) && c != ' ') return false; break;
      case 'd': if (!std::isdigit(c)) return false; break;
      default: if (c != static_cast<unsigned char>(pattern[i])) return false;
    }
  }
  return true;
}

std::string Unescape(const std::string& text, const char* what) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    // Only "\xHH" with two hex digits is accepted; any other backslash throws. The test needs the
    // digit at i+3 to exist.
    if (i + 3 >= text.size() || text[i + 1] != 'x' ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
      throw std::runtime_error(std::string("bad escape in ") + what + ": " + text);
    plain += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
    // With the loop's ++i this skips all four characters; e.g. "a\x20b" becomes "a b".
    i += 3;
  }
  return plain;
}

// The first entry of a record, read again and again, that `match` accepts.
template <typename Entry>
std::optional<Entry> WaitForEntry(const std::function<std::vector<Entry>()>& read,
                                  const std::function<bool(const Entry&)>& match,
                                  milliseconds timeout) {
  std::optional<Entry> found;
  WaitUntil(
      [&] {
        for (auto& entry : read())
          if (match(entry)) {
            // The entry is moved out of the vector that read() made for this round, which is
            // dropped afterwards.
            found = std::move(entry);
            return true;
          }
        return false;
      },
      timeout);
  // Empty when nothing matched before the time-out; entries are searched in file order, so the
  // earliest match wins.
  return found;
}

}  // namespace

SyslogEntry ParseSyslogLine(const std::string& line) {
  SyslogEntry entry;
  entry.line = line;
  std::size_t at = 0;
  if (line.size() > 2 && line[0] == '<') {
    std::size_t close = line.find('>');
    // At most three digits between the brackets, e.g. "<13>" gives close 3, priority 13, and text
    // from index 4. A line whose brackets hold anything else keeps its whole text.
    if (close != std::string::npos && close > 1 && close <= 4 &&
        line.find_first_not_of("0123456789", 1) == close) {
      entry.priority = std::stoi(line.substr(1, close - 1));
      at = close + 1;
    }
  }
  if (IsTimestamp(line, at)) at += 16;
  std::size_t colon = line.find(": ", at);
  std::size_t space = line.find(' ', at);
  // Without ": ", or with a space before it, there is no tag and the rest of the line is the
  // message.
  if (colon == std::string::npos || (space != std::string::npos && space < colon)) {
    entry.message = line.substr(at);
  } else {
    std::string tag = line.substr(at, colon - at);
    std::size_t bracket = tag.find('[');
    if (bracket != std::string::npos && tag.back() == ']') {
      // "station[42]" gives pid 42 and tag "station"; stol throws when the brackets do not start
      // with a number.
      entry.pid = std::stol(tag.substr(bracket + 1, tag.size() - bracket - 2));
      tag.erase(bracket);
    }
    entry.tag = tag;
    entry.message = line.substr(colon + 2);
  }
  // The receiver writes a line break inside a message as "\n".
  std::string message;
  for (std::size_t i = 0; i < entry.message.size(); ++i) {
    if (entry.message[i] == '\\' && i + 1 < entry.message.size() &&
        (entry.message[i + 1] == 'n' || entry.message[i + 1] == 'r')) {
      // Only "\n" and "\r" are turned back; any other backslash stays as it is.
      message += entry.message[++i] == 'n' ? '\n' : '\r';
    } else {
      message += entry.message[i];
    }
  }
  entry.message = message;
  return entry;
}

std::vector<SyslogEntry> ReadSyslog(const std::string& path) {
  std::vector<SyslogEntry> entries;
  for (const auto& line : Lines(ReadFile(path))) entries.push_back(ParseSyslogLine(line));
  return entries;
}

std::optional<SyslogEntry> WaitForSyslog(const std::function<bool(const SyslogEntry&)>& match,
                                         milliseconds timeout) {
  // Looked up once, before waiting, so a missing sandbox throws at once and not in each round.
  std::string path = SandboxSetting(kSyslogRecordEnv);
  return WaitForEntry<SyslogEntry>([&] { return ReadSyslog(path); }, match, timeout);
}

std::optional<SyslogEntry> WaitForSyslog(const std::string& tag, const std::string& text,
                                         milliseconds timeout) {
  return WaitForSyslog(
      [&](const SyslogEntry& entry) {
        // The tag must equal `tag`, while `text` may appear anywhere in the message.
        return entry.tag == tag && entry.message.find(text) != std::string::npos;
      },
      timeout);
}

std::string ShimCall::Get(const std::string& key) const {
  auto it = fields.find(key);
  // An absent key and an empty value both give an empty string.
  return it == fields.end() ? std::string() : it->second;
}

ShimCall ParseShimLine(const std::string& line) {
  ShimCall call;
  call.line = line;
  std::istringstream words(line);
  // The first word is the call's name; every later word must be key=value.
  words >> call.call;
  std::string word;
  while (words >> word) {
    std::size_t equals = word.find('=');
    if (equals == std::string::npos) throw std::runtime_error("bad shim record field: " + line);
    // Words split at whitespace, so a value can hold a space only as an escape such as "\x20"; a
    // repeated key keeps its last value.
    call.fields[word.substr(0, equals)] = Unescape(word.substr(equals + 1), "shim record");
  }
  return call;
}

std::vector<ShimCall> ReadShimCalls(const std::string& path) {
  std::vector<ShimCall> calls;
  for (const auto& line : Lines(ReadFile(path))) calls.push_back(ParseShimLine(line));
  return calls;
}

std::optional<ShimCall> WaitForShimCall(const std::string& name,
                                        const std::function<bool(const ShimCall&)>& match,
                                        milliseconds timeout) {
  std::string path = SandboxSetting(kShimRecordEnv);
  return WaitForEntry<ShimCall>(
      [&] { return ReadShimCalls(path); },
      [&](const ShimCall& call) { return call.call == name && (!match || match(call)); },
      timeout);
}

}  // namespace harness
