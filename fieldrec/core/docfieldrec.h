// The daemon's configuration document: the element tree that clients read and
// change on port 50111 and that "/etc/fieldrec.conf" and "/etc/factory.conf"
// store.
#ifndef FIELDREC_DOCFIELDREC_H
#define FIELDREC_DOCFIELDREC_H

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cfgclock.h"
#include "cfgnetwork.h"
#include "configbuiltin.h"
#include "configurable.h"
#include "docsnapshot.h"

// "Hemisphere" (0) or "Garmin" (1).
class ConfigCfgGPSType : public ConfigurableMultipleChoice {
public:
    ConfigCfgGPSType();
};

// The sonic anemometer's line rate. Only the rates a serial port can run at
// reach the port; any other value is refused and the old one stays.
class ConfigSonicBaud : public ConfigurableInteger {
public:
    ConfigSonicBaud();
    std::istream& read_value(std::istream& in, std::ostream& err) override;

    static bool IsSerialRate(long rate);
};

// The station's serial number goes into data files, file names and DNS-SD
// records: printable characters only, at most 64 bytes.
class ConfigSerialNumber : public ConfigurableString {
public:
    ConfigSerialNumber();
    std::istream& read_value(std::istream& in, std::ostream& err) override;

    static constexpr size_t kMaxLength = 64;
    static bool IsValid(const std::string& text);
};

class ConfigOutputFieldRec : public ConfigurableComposite {
public:
    ConfigOutputFieldRec();

    ConfigurableBool status;
    ConfigurableBool dataclock;
};

class ConfigCfgFieldRec : public ConfigurableComposite {
public:
    ConfigCfgFieldRec();

    // The head is named by its DNS-SD instance name, which is at most this long.
    static constexpr size_t kMaxHeadLength = 63;

    ConfigurableString head;
    ConfigSonicBaud sonicbaud;
    ConfigCfgGPSType gpstype;
    ConfigCfgClock clock;
    ConfigCfgNetwork network;
};

class ConfigCmdFieldRec : public ConfigurableComposite {
public:
    ConfigCmdFieldRec();

    ConfigurableBool logusbstart;
    ConfigurableBool logusbstop;
    ConfigurableBool ejectusb;
    ConfigurableBool reboot;
};

class ConfigFactoryFieldRec : public ConfigurableComposite {
public:
    ConfigFactoryFieldRec();

    ConfigSerialNumber serialnumber;
};

class ConfigFieldRec : public ConfigurableComposite {
public:
    ConfigFieldRec();

    // Whether a change of this request is one that clients are told of with
    // "DATAEVENT\tCONFIGCHANGED".
    bool HasConfigChanged() const;

    ConfigurableBool ack;
    ConfigurableString ver;
    ConfigurableString name;
    ConfigurableStringProxyReadOnly serialnumber;
    ConfigurableString ipaddress;
    ConfigOutputFieldRec output;
    ConfigCfgFieldRec cfg;
    ConfigCmdFieldRec cmd;
    ConfigFactoryFieldRec factory;
    ConfigurableString error;
};

class DocFieldRec : public ConfigurableComposite {
public:
    DocFieldRec();

    // A name already present keeps its listener.
    void AddListener(const std::string& name, ConfigurableListener* listener);
    void RemoveListener(const std::string& name);

    // Resets the commands, processes the request (errors throw in the
    // daemon's mode) and tells the listeners when anything changed. When it
    // throws, the request has changed nothing: it is taken back through the
    // current undo, or through one of its own when the caller has none.
    void ApplyRequest(std::istream& in, std::ostream& reply);
    // The listeners add to the current undo what they did to the station;
    // without one, what they did is taken back when one of them throws.
    void NotifyListeners();
    RequestUndo* CurrentUndo() const { return undo_; }

    // The ack element, and the error element with the given text, each as a
    // query with its context. Line breaks and tabs in the text become spaces,
    // so that a one-line reply stays one line; whatever else a standard XML
    // reader would refuse or not show is written readably ("\xff", "\u001b").
    void WriteDocument(std::ostream& out);
    void WriteError(std::ostream& out, const std::string& text);
    // The same within `max_bytes`: a longer text (which may echo whatever a
    // request gave) is cut and marked with "...".
    void WriteError(std::ostream& out, const std::string& text, size_t max_bytes);

    // The branches that the configuration file neither stores nor reads.
    // Nested hiding (a save while a read-in runs) shows them again only when
    // the outermost scope ends.
    void HideSaveBranches();
    void RestoreSaveFlags();

    ConfigFieldRec fieldrec;

private:
    friend class RequestUndo;
    // Written as it would be on `like`.
    std::string ErrorElement(std::ios_base& like, const std::string& text);
    // One undo at a time; it also hears of a request's changes before they are made.
    void SetUndo(RequestUndo* undo);
    // Runs the work under the current undo, or under one of its own that
    // takes everything back when the work throws.
    void WithUndo(const std::function<void()>& work);
    std::vector<Configurable*> SaveHidden();

    std::map<std::string, ConfigurableListener*> listeners_;
    int hide_depth_ = 0;
    RequestUndo* undo_ = nullptr;
    // The ack as one line, kept: it ends every reply, and nothing but its
    // value changes what it writes.
    std::string ack_line_;
    bool ack_line_value_ = false;
};

// Clears the change marks of an element and of everything below it. Marks
// run upward, so below an element without one there is nothing to clear.
void ClearMarks(Configurable& element);

// The change marks of an element and its ancestors at one moment. Marks run
// upward, so below the highest of them that was unmarked nothing was
// marked; TakeBack clears from there whatever was marked since.
class MarkedPath {
public:
    explicit MarkedPath(Configurable& element);
    void TakeBack();

private:
    Configurable* highest_unmarked_ = nullptr;
};

// Keeps the branches hidden for one read or write of the configuration file,
// and visible again however the scope is left.
class HiddenSaveBranches {
public:
    explicit HiddenSaveBranches(DocFieldRec& doc) : doc_(doc) { doc_.HideSaveBranches(); }
    ~HiddenSaveBranches() { doc_.RestoreSaveFlags(); }
    HiddenSaveBranches(const HiddenSaveBranches&) = delete;
    HiddenSaveBranches& operator=(const HiddenSaveBranches&) = delete;

private:
    DocFieldRec& doc_;
};

#endif
