// The values and change marks of a whole configuration tree, taken before a
// request so that a request that fails part-way can be undone completely.
#ifndef FIELDREC_DOCSNAPSHOT_H
#define FIELDREC_DOCSNAPSHOT_H

#include <string>
#include <vector>

#include "configurable.h"
#include "socketaddress.h"

class DocumentSnapshot {
public:
    explicit DocumentSnapshot(Configurable& root);

    // Every value, every change mark and the process-wide zone list as they
    // were when the snapshot was taken.
    void Restore();

private:
    struct Entry {
        Configurable* element;
        bool changed;
        std::string text;        // strings, and the generic form of other leaves
        int number;              // integers, bools and choice selections
        SocketAddress address;   // address leaves
    };

    void Take(Configurable& element);
    static void RestoreValue(const Entry& entry);

    Configurable& root_;
    std::vector<Entry> entries_;
    std::vector<std::string> zones_;
};

#endif
