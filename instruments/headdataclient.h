// The whole of an analyzer head's output for programs that want more than
// the methane records: lines sorted by keyword, checksums checked, XML
// replies applied to a mirror of the head's configuration, and every result
// handed to any number of listeners. Its owner feeds it the head's lines.
#ifndef INSTRUMENTS_HEADDATACLIENT_H
#define INSTRUMENTS_HEADDATACLIENT_H

#include <map>
#include <string>
#include <vector>

#include "doc5630.h"

class HeadDataClient {
public:
    typedef std::vector<std::string> Words;

    // Every operation does nothing unless a listener wants it.
    class Listener {
    public:
        virtual ~Listener();
        virtual void GotText(const std::string& text);
        virtual void GotNotice();
        virtual void GotTextPair(const std::string& first, const std::string& second);
        virtual void GotTextPair2(const std::string& first, const std::string& second);
        virtual void GotLine(const std::string& line);
        virtual void GotDataHeader(const Words& words);
        virtual void GotData(const Words& words);
        virtual void GotDataHeaderLine(const std::string& line);
        virtual void GotDataLine(const std::string& line);
        virtual void GotStatusHeaderLine(const std::string& line);
        virtual void GotStatusLine(const std::string& line);
        virtual void GotClockHeaderLine(const std::string& line);
        virtual void GotClockLine(const std::string& line);
        virtual void GotDiagHeaderLine(const std::string& line);
        virtual void GotDacsHeaderLine(const std::string& line);
        virtual void GotDacsLine(const std::string& line);
        virtual void GotRSLine(const std::string& line);
        virtual void GotEvent(const Words& words);
        virtual void GotEventLine(const std::string& line);
        virtual void GotReplyLine(const std::string& line);
        // After a reply other than an acknowledgement was applied.
        virtual void GotConfig(Doc5630& document);
        virtual void GotOtherLine(const std::string& line);
        virtual void GotBadChecksum(const std::string& line);
    };

    // Unknown keywords are remembered up to this many table entries, so a
    // head sending ever new words cannot grow the table without end.
    static constexpr size_t kMaxKeywords = 256;

    HeadDataClient();
    ~HeadDataClient();

    // Listeners are called in the order added; they are not owned.
    void AddListener(Listener* listener);
    // One line of the head's output with its final "\n".
    void GotLine(const std::string& line);

    void NotifyText(const std::string& text);
    void NotifyNotice();
    void NotifyTextPair(const std::string& first, const std::string& second);
    void NotifyTextPair2(const std::string& first, const std::string& second);

    HeadDataClient(const HeadDataClient&) = delete;
    HeadDataClient& operator=(const HeadDataClient&) = delete;

private:
    typedef void (HeadDataClient::*Handler)(const std::string& line, const Words& words);

    // Whether the 8-bit sum of every byte before the last four equals the
    // three decimal digits before the final byte.
    static bool ChecksumGood(const std::string& line);
    void NotifyAll(const std::string& line, void (Listener::*got)(const std::string&));
    // Calls the operation on every listener when the line's checksum is good,
    // else tells every listener of the bad checksum.
    void NotifyChecked(const std::string& line, void (Listener::*got)(const std::string&));

    void GotReply(const std::string& line);
    void DataHeader(const std::string& line, const Words& words);
    void Data(const std::string& line, const Words& words);
    void StatusHeader(const std::string& line, const Words& words);
    void Status(const std::string& line, const Words& words);
    void ClockHeader(const std::string& line, const Words& words);
    void Clock(const std::string& line, const Words& words);
    void DiagHeader(const std::string& line, const Words& words);
    void DacsHeader(const std::string& line, const Words& words);
    void Dacs(const std::string& line, const Words& words);
    void RS(const std::string& line, const Words& words);
    void Event(const std::string& line, const Words& words);
    void Other(const std::string& line, const Words& words);

    std::vector<Listener*> _listeners;
    Doc5630 _document;
    std::map<std::string, Handler> _keywords;
};

#endif
