// One request's way back. A request that fails part-way, or whose change the
// station refuses, changes nothing: the document returns to what it was
// before the request first changed it, and the station steps that applied
// it are taken back, all through one object so that the two cannot disagree.
#ifndef FIELDREC_DOCSNAPSHOT_H
#define FIELDREC_DOCSNAPSHOT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cfgnetwork.h"
#include "configbuiltin.h"
#include "configurable.h"
#include "socketaddress.h"

class DocFieldRec;

// The values and change marks of a tree of fixed elements (no dynamic
// lists: it keeps pointers to the elements).
class DocumentSnapshot {
public:
    explicit DocumentSnapshot(Configurable& root);
    DocumentSnapshot(const DocumentSnapshot&) = delete;
    DocumentSnapshot& operator=(const DocumentSnapshot&) = delete;

    // Every value and every change mark as they were when it was taken.
    void Restore();

private:
    class Taker;

    template <class Element, class Value>
    using Kept = std::vector<std::pair<Element*, Value>>;

    Configurable& root_;
    Kept<ConfigurableString, std::string> strings_;
    Kept<ConfigurableBool, bool> bools_;
    Kept<ConfigurableInteger, int> integers_;
    Kept<ConfigurableMultipleChoice, int> choices_;
    Kept<ConfigIPAddress, SocketAddress> addresses_;
    Kept<Configurable, std::string> others_;         // through their value texts
    std::vector<Configurable*> marked_;
};

// Becomes the document's undo for its lifetime (the root's listener, which
// hears of a request's changes before they are made, and what
// DocFieldRec::CurrentUndo answers); leaving that scope keeps what was done.
// One at a time.
class RequestUndo : public ConfigurableListener {
public:
    explicit RequestUndo(DocFieldRec& doc);
    ~RequestUndo() override;
    RequestUndo(const RequestUndo&) = delete;
    RequestUndo& operator=(const RequestUndo&) = delete;

    // Takes the document as it is now, unless that was done already; with
    // zones, the process-wide zone list too (a type text can replace it).
    void KeepDocument(bool zones = false);
    // A step that puts the station back.
    void Add(std::function<void()> step);
    // The station's steps, newest first, then the document and the zone
    // list as kept. A step that fails is reported and the others still run.
    void Rollback();

    void change_requested(const ConfigurableEvent& event, bool type_text) override;

private:
    DocFieldRec& doc_;
    std::unique_ptr<DocumentSnapshot> document_;
    std::optional<std::vector<std::string>> zones_;
    std::vector<std::function<void()>> steps_;
};

#endif
