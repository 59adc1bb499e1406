/*
 * Keeps a name-sorted list of DNS-SD service records, dropping any service whose TXT "company" is
 * not the listed maker and merging each resolved address into the record of its name and type. The
 * list then feeds the rows (one for each name, from its first record), the details text and the
 * lookups for command buttons. A button's defines are the document's, topped up with entries from
 * the record and then expanded. Whether a button needs the address is found by expanding its
 * commands with two different IPv4 addresses. Small helpers write big-endian 16-bit values,
 * length-prefixed text and hex dumps.
 */
#include "servicerecord.h"

#include <strings.h>

#include <cstdio>
#include <iterator>
#include <memory>

#include "configdoc.h"

const char kListedCompany[] = "NIVAR Instruments";

bool ServiceNameLess(const ServiceRecord& a, const ServiceRecord& b)
{
    // Ties in strcasecmp fall back to byte order, so "Unit" sorts before "unit" ('U' is 0x55, 'u'
    // is 0x75). Only identical names compare equal.
    int order = strcasecmp(a.name.c_str(), b.name.c_str());
    return order != 0 ? order < 0 : a.name < b.name;
}

namespace {

// The TXT map as a record keeps it: the list's "model" and "ver" are there,
// empty when the unit sent none.
BonjourTxtMap RecordTxt(const BonjourTxtMap& txt)
{
    BonjourTxtMap kept = txt;
    // emplace leaves a key that is already present alone, so a sent "model" keeps its value and
    // only a missing one is added as empty.
    kept.emplace("model", std::string());
    kept.emplace("ver", std::string());
    return kept;
}

}  // namespace

ServiceAdded AddServiceRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& type,
                              int interface_index, const std::string& host, const SocketAddress& address,
                              const BonjourTxtMap& txt)
{
    auto company = txt.find("company");
    // A missing key and any other value both leave the list untouched.
    if (company == txt.end() || company->second != kListedCompany)
        return ServiceAdded::Ignored;
    BonjourTxtMap kept = RecordTxt(txt);
    // The match needs both name and type, so the same name under another type falls through to a
    // record of its own.
    for (ServiceRecord& record : records) {
        if (record.name != name || record.type != type)
            continue;
        // The service moved to another host: what the old host answered may
        // belong to another unit by now.
        if (record.host != host) {
            record.addresses.clear();
            record.origins.clear();
        }
        ReplaceAddress(record.addresses, record.origins, interface_index, address);
        // A unit upgraded in place announces its new record without a goodbye.
        if (record.txt == kept && record.host == host)
            return ServiceAdded::Joined;
        record.txt = kept;
        record.host = host;
        return ServiceAdded::Changed;
    }
    ServiceRecord record;
    record.name = name;
    record.host = host;
    record.type = type;
    record.txt = kept;
    // Listed from the address's text, so the first address has no scope id.
    SocketAddress first(address.ToString());
    // The port is set again on the copy rebuilt from text, so the listed address keeps the
    // announced port.
    first.SetPort(address.GetPort());
    ReplaceAddress(record.addresses, record.origins, interface_index, first);
    records.push_back(record);
    // Stable: the records of one name stay in the order they came.
    records.sort(ServiceNameLess);
    return ServiceAdded::Listed;
}

bool RemoveServiceRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& type)
{
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->name == name && it->type == type) {
            // Only the first match is erased; returning at once means the erased iterator is never
            // advanced.
            records.erase(it);
            return true;
        }
    }
    return false;
}

bool RemoveServiceAddress(std::list<ServiceRecord>& records, const std::string& name, const std::string& type,
                          int interface_index, const SocketAddress& address)
{
    for (ServiceRecord& record : records) {
        if (record.name == name && record.type == type)
            return WithdrawAddress(record.addresses, record.origins, interface_index, address);
    }
    return false;
}

ServiceRecord* FindServiceRecord(std::list<ServiceRecord>& records, const std::string& name)
{
    for (ServiceRecord& record : records) {
        if (record.name == name)
            return &record;
    }
    return nullptr;
}

ServiceRecord* ButtonRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& service,
                            const std::string& version)
{
    for (ServiceRecord& record : records) {
        // standalone is false and selected is true, so only the type and version decide.
        // operator[] inserts an empty "ver" when it is missing, though RecordTxt already adds one.
        if (record.name == name && ButtonEnabled(false, service, version, true, record.type, record.txt["ver"]))
            return &record;
    }
    return nullptr;
}

std::vector<ServiceRow> ServiceRows(const std::list<ServiceRecord>& records)
{
    std::vector<ServiceRow> rows;
    for (const ServiceRecord& record : records) {
        // This relies on the sort keeping the records of one name next to each other, so that each
        // name gets one row.
        if (!rows.empty() && rows.back().name == record.name)
            continue;
        auto model = record.txt.find("model");
        auto version = record.txt.find("ver");
        rows.push_back({record.name, model == record.txt.end() ? std::string() : model->second,
                        version == record.txt.end() ? std::string() : version->second});
    }
    return rows;
}

std::string ServiceDetails(const ServiceRecord& record)
{
    std::string text = "NAME: " + record.name + "\n" + "HOST: " + record.host + "\n";
    for (const SocketAddress& address : record.addresses) {
        text += "IP: " + address.ToString();
        // Only an IPv6 link-local address gets its scope, as in "IP: fe80::1%3:22".
        if (address.GetFamily() == AF_INET6 && address.IsLinkLocal())
            text += "%" + std::to_string(address.GetScopeId());
        text += ":" + std::to_string(address.GetPort()) + "\n";
    }
    for (const auto& pair : record.txt)
        text += pair.first + ": " + pair.second + "\n";
    return text;
}

std::string FirstIPv4Address(const ServiceRecord& record)
{
    for (const SocketAddress& address : record.addresses) {
        if (address.GetFamily() == AF_INET)
            return address.ToString();
    }
    return std::string();
}

ServiceRecord WithIPv4Address(const ServiceRecord& record, const SocketAddress& address)
{
    ServiceRecord fresh = record;
    for (auto it = fresh.addresses.begin(); it != fresh.addresses.end();)
        it = it->GetFamily() == AF_INET ? fresh.addresses.erase(it) : std::next(it);
    fresh.addresses.insert(address);
    return fresh;
}

bool ButtonEnabled(bool standalone, const std::string& service, const std::string& version, bool selected,
                   const std::string& selected_type, const std::string& selected_version)
{
    if (standalone)
        return true;
    if (!selected)
        return false;
    // An empty service or version matches anything. For example, service "" with version "2" fits
    // a selection of any type whose version is "2".
    return (service.empty() || service == selected_type) && (version.empty() || version == selected_version);
}

std::string ConfigFilePath(const std::string& program_path)
{
    std::string path = program_path;
    std::string::size_type separator = path.find_last_of("\\/");
    std::string::size_type dot = path.rfind('.');
    // A dot only counts after the last separator, so "C:\dir.v2\prog" becomes "C:\dir.v2\prog.xml"
    // while "/opt/prog.bin" becomes "/opt/prog.xml".
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        path.erase(dot);
    return path + ".xml";
}

std::string ProgramDirectory(const std::string& program_path)
{
    // A backslash wins over a slash, so "/a/b\c" gives "/a/b\". The separator is kept in the
    // result.
    std::string::size_type separator = program_path.rfind('\\');
    if (separator == std::string::npos)
        separator = program_path.rfind('/');
    if (separator == std::string::npos)
        return program_path;
    return program_path.substr(0, separator + 1);
}

CommandDefines ServiceDefines(const ConfigDoc& doc, const ServiceRecord& record, const std::string& program_dir,
                              const std::string& password)
{
    CommandDefines defines;
    doc.GetDefines(defines);
    // Each built-in is added only when the document lacks that name. The TXT pairs come after the
    // built-ins, so a TXT key such as "ip" cannot replace them. Values from the unit are marked
    // Outside.
    SetDefineIfAbsent(defines, "ip", DefineText(FirstIPv4Address(record), TextSource::Outside));
    SetDefineIfAbsent(defines, "user", DefineText("root"));
    SetDefineIfAbsent(defines, "pass", DefineText(password, TextSource::Program));
    // $(user) and $(pass) stay unresolved here and are expanded by ExpandAllDefines once every
    // entry is in.
    SetDefineIfAbsent(defines, "scp", DefineText("pscp -l $(user) -pw $(pass) -C -scp"));
    SetDefineIfAbsent(defines, "ssh", DefineText("plink -l $(user) -pw $(pass) -C -ssh"));
    SetDefineIfAbsent(defines, "name", DefineText(record.name, TextSource::Outside));
    SetDefineIfAbsent(defines, "host", DefineText(record.host, TextSource::Outside));
    for (const auto& pair : record.txt)
        SetDefineIfAbsent(defines, pair.first, DefineText(pair.second, TextSource::Outside));
    SetDefineIfAbsent(defines, "program_dir", DefineText(program_dir, TextSource::Program));
    ExpandAllDefines(defines);
    return defines;
}

namespace {

// The command texts of a button as they run for the unit at that address.
std::vector<std::string> CommandTexts(const ConfigDoc& doc, int index, const ServiceRecord& record,
                                      const std::string& program_dir, const char* address)
{
    std::vector<std::string> texts;
    std::list<std::shared_ptr<ButtonConfig>> configured;
    doc.GetButtons(configured);
    // An index outside the buttons gives the same empty list for both addresses, so
    // ButtonUsesAddress returns false.
    if (index < 0 || static_cast<std::size_t>(index) >= configured.size())
        return texts;
    auto button = std::next(configured.begin(), index);
    // The password is empty because only the command texts are compared, and they are never run.
    CommandDefines defines = ServiceDefines(doc, WithIPv4Address(record, SocketAddress(address)), program_dir, "");
    (*button)->Expand(defines);
    for (const auto& command : (*button)->GetCommands())
        texts.push_back(command->Cmd());
    return texts;
}

}  // namespace

bool ButtonUsesAddress(const ConfigDoc& doc, int index, const ServiceRecord& record, const std::string& program_dir)
{
    // The two expansions differ only in the IPv4 address, so any difference in the texts comes
    // from a use of "ip".
    return CommandTexts(doc, index, record, program_dir, "192.0.2.1") !=
           CommandTexts(doc, index, record, program_dir, "192.0.2.2");
}

CommandDefines DocumentDefines(const ConfigDoc& doc)
{
    CommandDefines defines;
    doc.GetDefines(defines);
    ExpandAllDefines(defines);
    return defines;
}

void AppendUInt16(std::vector<unsigned char>& buffer, uint16_t value)
{
    // High byte first: 0x1234 appends 0x12, then 0x34.
    buffer.push_back(static_cast<unsigned char>(value >> 8));
    buffer.push_back(static_cast<unsigned char>(value & 0xff));
}

void AppendShortText(std::vector<unsigned char>& buffer, const std::string& text)
{
    // A 300-byte text writes the length byte 255 followed by its first 255 bytes.
    std::size_t length = text.size() < 255 ? text.size() : 255;
    buffer.push_back(static_cast<unsigned char>(length));
    buffer.insert(buffer.end(), text.begin(), text.begin() + length);
}

void DumpHex(std::ostream& out, const std::vector<unsigned char>& buffer)
{
    char hex[4];
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", buffer[i]);
        // A newline follows every 16th byte and the last one. So 17 bytes print as 16 on one line
        // and 1 on the next, and an empty buffer prints nothing.
        out << hex << ((i % 16 == 15 || i + 1 == buffer.size()) ? "\n" : " ");
    }
}
