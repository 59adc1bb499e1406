/*
 * Sorts an analyzer head's output, which its owner feeds in one line at a time. Each line first
 * goes to every listener whole. A line starting with '<' is an XML reply, applied to the mirrored
 * configuration in _document. A line starting with 'D' is split into a keyword and words, and the
 * keyword picks a handler from _keywords; anything else goes to Other. Header and event handlers
 * pass lines on unchecked, while record handlers check the checksum first and report a bad one
 * instead.
 */
#include "headdataclient.h"

#include <exception>
#include <sstream>

#include "ch4device.h"
#include "xml_writer.h"

// Each default operation does nothing, so a listener overrides only the ones it needs.
HeadDataClient::Listener::~Listener() = default;
void HeadDataClient::Listener::GotText(const std::string&) {}
void HeadDataClient::Listener::GotNotice() {}
void HeadDataClient::Listener::GotTextPair(const std::string&, const std::string&) {}
void HeadDataClient::Listener::GotTextPair2(const std::string&, const std::string&) {}
void HeadDataClient::Listener::GotLine(const std::string&) {}
void HeadDataClient::Listener::GotDataHeader(const Words&) {}
void HeadDataClient::Listener::GotData(const Words&) {}
void HeadDataClient::Listener::GotDataHeaderLine(const std::string&) {}
void HeadDataClient::Listener::GotDataLine(const std::string&) {}
void HeadDataClient::Listener::GotStatusHeaderLine(const std::string&) {}
void HeadDataClient::Listener::GotStatusLine(const std::string&) {}
void HeadDataClient::Listener::GotClockHeaderLine(const std::string&) {}
void HeadDataClient::Listener::GotClockLine(const std::string&) {}
void HeadDataClient::Listener::GotDiagHeaderLine(const std::string&) {}
void HeadDataClient::Listener::GotDacsHeaderLine(const std::string&) {}
void HeadDataClient::Listener::GotDacsLine(const std::string&) {}
void HeadDataClient::Listener::GotRSLine(const std::string&) {}
void HeadDataClient::Listener::GotEvent(const Words&) {}
void HeadDataClient::Listener::GotEventLine(const std::string&) {}
void HeadDataClient::Listener::GotReplyLine(const std::string&) {}
void HeadDataClient::Listener::GotConfig(Doc5630&) {}
void HeadDataClient::Listener::GotOtherLine(const std::string&) {}
void HeadDataClient::Listener::GotBadChecksum(const std::string&) {}

HeadDataClient::HeadDataClient()
{
    // Headers (the "H" keywords), DATAEVENT and unknown keywords are never checksum-checked. Four
    // record keywords share RS.
    _keywords = {
        {"DATAH", &HeadDataClient::DataHeader},       {"DATA", &HeadDataClient::Data},
        {"DATASTATH", &HeadDataClient::StatusHeader}, {"DATASTAT", &HeadDataClient::Status},
        {"DATACLOCKH", &HeadDataClient::ClockHeader}, {"DATACLOCK", &HeadDataClient::Clock},
        {"DATADIAGH", &HeadDataClient::DiagHeader},   {"DATADACSH", &HeadDataClient::DacsHeader},
        {"DATADACS", &HeadDataClient::Dacs},          {"DATAR", &HeadDataClient::RS},
        {"DATARDC", &HeadDataClient::RS},             {"DATAS", &HeadDataClient::RS},
        {"DATASDC", &HeadDataClient::RS},             {"DATAEVENT", &HeadDataClient::Event},
    };
}

HeadDataClient::~HeadDataClient() = default;

void HeadDataClient::AddListener(Listener* listener)
{
    _listeners.push_back(listener);
}

void HeadDataClient::NotifyText(const std::string& text)
{
    for (Listener* listener : _listeners)
        listener->GotText(text);
}

void HeadDataClient::NotifyNotice()
{
    for (Listener* listener : _listeners)
        listener->GotNotice();
}

void HeadDataClient::NotifyTextPair(const std::string& first, const std::string& second)
{
    for (Listener* listener : _listeners)
        listener->GotTextPair(first, second);
}

void HeadDataClient::NotifyTextPair2(const std::string& first, const std::string& second)
{
    for (Listener* listener : _listeners)
        listener->GotTextPair2(first, second);
}

void HeadDataClient::GotLine(const std::string& line)
{
    // Every line reaches GotLine before any sorting, including replies and lines that later fail
    // their checksum.
    NotifyAll(line, &Listener::GotLine);
    if (!line.empty() && line[0] == '<') {
        GotReply(line);
        return;
    }
    Words words;
    std::istringstream in(line);
    std::string keyword;
    // A line not starting with 'D', an empty one included, goes to Other with no words.
    if (line.empty() || line[0] != 'D' || !(in >> keyword)) {
        Other(line, words);
        return;
    }
    // The words exclude the keyword: "DATA 1 2 123\n" gives keyword DATA and words {"1", "2",
    // "123"}, so the checksum field is the last word.
    for (std::string word; in >> word;)
        words.push_back(word);
    auto found = _keywords.find(keyword);
    Handler handler = &HeadDataClient::Other;
    // An unknown keyword is stored mapped to Other, so later lines find it directly. Once the
    // table holds kMaxKeywords entries, new ones still go to Other but are not stored.
    if (found != _keywords.end())
        handler = found->second;
    else if (_keywords.size() < kMaxKeywords)
        _keywords.emplace(keyword, handler);
    (this->*handler)(line, words);
}

void HeadDataClient::GotReply(const std::string& line)
{
    NotifyAll(line, &Listener::GotReplyLine);
    // An acknowledgement changes nothing, so GotConfig is not called for it.
    if (line.find("<ack>true</ack") != std::string::npos)
        return;
    // The output of processing the reply, or the error text, goes to this stream and is never
    // used. A failing request therefore does not end the handling, and listeners still get
    // GotConfig.
    std::ostringstream scratch;
    scratch << xml_indent(false);
    try {
        std::istringstream request(line);
        _document.process_request(request, scratch);
    } catch (const std::exception& e) {
        _document.write_error(scratch, e.what());
    }
    for (Listener* listener : _listeners)
        listener->GotConfig(_document);
    // Listeners see the command carried by the reply before it is reset here and the changed mark
    // is cleared.
    _document.config().cmd.set_default();
    _document.set_changed(false);
}

bool HeadDataClient::ChecksumGood(const std::string& line)
{
    const size_t n = line.size();
    // Fewer than four bytes cannot hold three digits and the final byte.
    if (n < 4)
        return false;
    unsigned sum = 0;
    // For "AB 163\n" (n = 7), bytes 0 to 2 are summed: 65 + 66 + 32 = 163, and 163 % 256 equals
    // the 163 read from "163", so the line is good. The space before the digits counts in the sum.
    for (size_t i = 0; i + 4 < n; ++i)
        sum += static_cast<unsigned char>(line[i]);
    return static_cast<int>(sum % 256) == ParseDecimal(line.data() + n - 4, line.data() + n - 1);
}

void HeadDataClient::NotifyAll(const std::string& line, void (Listener::*got)(const std::string&))
{
    for (Listener* listener : _listeners)
        (listener->*got)(line);
}

void HeadDataClient::NotifyChecked(const std::string& line, void (Listener::*got)(const std::string&))
{
    // The checksum is computed once per line, not once per listener.
    const bool good = ChecksumGood(line);
    for (Listener* listener : _listeners) {
        if (good)
            (listener->*got)(line);
        else
            listener->GotBadChecksum(line);
    }
}

void HeadDataClient::DataHeader(const std::string& line, const Words& words)
{
    // Each listener gets the line and then its words before the next listener is called.
    for (Listener* listener : _listeners) {
        listener->GotDataHeaderLine(line);
        listener->GotDataHeader(words);
    }
}

void HeadDataClient::Data(const std::string& line, const Words& words)
{
    // A line with a bad checksum reaches a listener only as GotBadChecksum, never as GotDataLine
    // or GotData.
    const bool good = ChecksumGood(line);
    for (Listener* listener : _listeners) {
        if (!good) {
            listener->GotBadChecksum(line);
            continue;
        }
        listener->GotDataLine(line);
        listener->GotData(words);
    }
}

void HeadDataClient::StatusHeader(const std::string& line, const Words&)
{
    NotifyAll(line, &Listener::GotStatusHeaderLine);
}

void HeadDataClient::Status(const std::string& line, const Words&)
{
    NotifyChecked(line, &Listener::GotStatusLine);
}

void HeadDataClient::ClockHeader(const std::string& line, const Words&)
{
    NotifyAll(line, &Listener::GotClockHeaderLine);
}

void HeadDataClient::Clock(const std::string& line, const Words&)
{
    NotifyChecked(line, &Listener::GotClockLine);
}

void HeadDataClient::DiagHeader(const std::string& line, const Words&)
{
    NotifyAll(line, &Listener::GotDiagHeaderLine);
}

void HeadDataClient::DacsHeader(const std::string& line, const Words&)
{
    NotifyAll(line, &Listener::GotDacsHeaderLine);
}

void HeadDataClient::Dacs(const std::string& line, const Words&)
{
    NotifyChecked(line, &Listener::GotDacsLine);
}

void HeadDataClient::RS(const std::string& line, const Words&)
{
    NotifyChecked(line, &Listener::GotRSLine);
}

void HeadDataClient::Event(const std::string& line, const Words& words)
{
    for (Listener* listener : _listeners) {
        listener->GotEventLine(line);
        listener->GotEvent(words);
    }
}

// Receives lines that are not replies and do not start with 'D', and lines whose keyword has no
// handler of its own.
void HeadDataClient::Other(const std::string& line, const Words&)
{
    NotifyAll(line, &Listener::GotOtherLine);
}
