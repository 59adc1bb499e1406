// What the main window knows of the services DNS-SD found, and the rules it
// applies to them, kept apart from the toolkit so that they can be tested.
#ifndef UNITBROWSER_SERVICERECORD_H
#define UNITBROWSER_SERVICERECORD_H

#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bonjourclient.h"
#include "commanddefines.h"
#include "reversecompare.h"
#include "socketaddress.h"

class ConfigDoc;

struct ServiceRecord {
    std::string name;
    // Those of its present resolution, one for each interface and family.
    std::set<SocketAddress> addresses;
    std::string host;
    BonjourTxtMap txt;
    std::string type;
    AddressOrigins origins;
};

// Case-insensitive by name, as the C library compares; names that differ
// only in case in byte order, so that every name keeps one place.
bool ServiceNameLess(const ServiceRecord& a, const ServiceRecord& b);

// The only maker whose services are listed.
extern const char kListedCompany[];

enum class ServiceAdded { Ignored, Joined, Changed, Listed };

// One resolved address of a service: ignored unless the TXT "company" is the
// listed maker; joins the record of the same name and type, replacing the
// address that interface gave for that family, and taking its TXT record and
// host when they are new (Changed; a new host's addresses replace the old
// host's); else a record of its own, the list sorted by name. A unit
// announced under several types has a record for each, in the order they
// came.
ServiceAdded AddServiceRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& type,
                              int interface_index, const std::string& host, const SocketAddress& address,
                              const BonjourTxtMap& txt);
// An address the service's host gave up on that interface; false when the
// record does not hold it.
bool RemoveServiceAddress(std::list<ServiceRecord>& records, const std::string& name, const std::string& type,
                          int interface_index, const SocketAddress& address);
// Erases the record of exactly that name and type; false when none.
bool RemoveServiceRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& type);
// The first record of that name: the one its row shows.
ServiceRecord* FindServiceRecord(std::list<ServiceRecord>& records, const std::string& name);
// The first record of that name that a button for that service type and
// version fits; null when none does.
ServiceRecord* ButtonRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& service,
                            const std::string& version);

// One row of the list: a unit's name, model and version, from its first
// record.
struct ServiceRow {
    std::string name;
    std::string model;
    std::string version;
};
std::vector<ServiceRow> ServiceRows(const std::list<ServiceRecord>& records);

// The details text of a record (name, host, addresses, TXT pairs; a record
// lists "model" and "ver", empty when its unit sent none).
std::string ServiceDetails(const ServiceRecord& record);
std::string FirstIPv4Address(const ServiceRecord& record);
// The record with that IPv4 address in place of those it holds: the one a
// fresh look-up gave.
ServiceRecord WithIPv4Address(const ServiceRecord& record, const SocketAddress& address);

// Whether a button for that service type and version is usable for the
// selected service (or, with nothing selected, at all).
bool ButtonEnabled(bool standalone, const std::string& service, const std::string& version, bool selected,
                   const std::string& selected_type, const std::string& selected_version);

// The program's path with its file's extension (from the last '.' of the
// file's name) replaced by ".xml"; without one, ".xml" is appended.
std::string ConfigFilePath(const std::string& program_path);
// The program path up to its last '\', else its last '/', else all of it.
std::string ProgramDirectory(const std::string& program_path);

// The defines a command button runs with: the document's, then the built-in
// entries for the service (a same-named define from the file wins), all
// expanded.
CommandDefines ServiceDefines(const ConfigDoc& doc, const ServiceRecord& record, const std::string& program_dir,
                              const std::string& password);
// Whether the commands of the document's button of that index take the
// unit's IPv4 address, directly or through other defines: they read
// otherwise with another address. False for an index past the buttons.
bool ButtonUsesAddress(const ConfigDoc& doc, int index, const ServiceRecord& record, const std::string& program_dir);
// The document's defines alone, expanded, for the button labels.
CommandDefines DocumentDefines(const ConfigDoc& doc);

// Byte buffer helpers offered with the main window.
void AppendUInt16(std::vector<unsigned char>& buffer, uint16_t value);
// The text behind its length in one byte; a longer text is cut at 255 bytes
// so that the length stays true.
void AppendShortText(std::vector<unsigned char>& buffer, const std::string& text);
void DumpHex(std::ostream& out, const std::vector<unsigned char>& buffer);

#endif
