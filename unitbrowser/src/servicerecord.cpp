#include "servicerecord.h"

#include <strings.h>

#include <cstdio>

#include "configdoc.h"

const char kListedCompany[] = "NIVAR Instruments";

bool ServiceNameLess(const ServiceRecord& a, const ServiceRecord& b)
{
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
}

ServiceAdded AddServiceRecord(std::list<ServiceRecord>& records, const std::string& name, const std::string& type,
                              const std::string& host, const SocketAddress& address, const BonjourTxtMap& txt)
{
    auto company = txt.find("company");
    if (company == txt.end() || company->second != kListedCompany)
        return ServiceAdded::Ignored;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->name != name)
            continue;
        if (it->type == type) {
            it->addresses.insert(address);
            return ServiceAdded::Joined;
        }
        records.erase(it);
        break;
    }
    ServiceRecord record;
    record.name = name;
    record.host = host;
    record.type = type;
    record.txt = txt;
    // Listed from the address's text, so the first address has no scope id.
    SocketAddress first(address.ToString());
    first.SetPort(address.GetPort());
    record.addresses.insert(first);
    records.push_back(record);
    records.sort(ServiceNameLess);
    return ServiceAdded::Listed;
}

void RemoveServiceRecord(std::list<ServiceRecord>& records, const std::string& name)
{
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->name == name) {
            records.erase(it);
            return;
        }
    }
}

ServiceRecord* FindServiceRecord(std::list<ServiceRecord>& records, const std::string& name)
{
    for (ServiceRecord& record : records) {
        if (record.name == name)
            return &record;
    }
    return nullptr;
}

std::string ServiceDetails(const ServiceRecord& record)
{
    std::string text = "NAME: " + record.name + "\n" + "HOST: " + record.host + "\n";
    for (const SocketAddress& address : record.addresses) {
        text += "IP: " + address.ToString();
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

bool ButtonEnabled(bool standalone, const std::string& service, const std::string& version, bool selected,
                   const std::string& selected_type, const std::string& selected_version)
{
    if (standalone)
        return true;
    if (!selected)
        return false;
    return (service.empty() || service == selected_type) && (version.empty() || version == selected_version);
}

std::string ConfigFilePath(const std::string& program_path)
{
    std::string path = program_path;
    std::string::size_type separator = path.find_last_of("\\/");
    std::string::size_type dot = path.rfind('.');
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        path.erase(dot);
    return path + ".xml";
}

std::string ProgramDirectory(const std::string& program_path)
{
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
    SetDefineIfAbsent(defines, "ip", DefineText(FirstIPv4Address(record), TextSource::Outside));
    SetDefineIfAbsent(defines, "user", DefineText("root"));
    SetDefineIfAbsent(defines, "pass", DefineText(password, TextSource::Program));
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

CommandDefines DocumentDefines(const ConfigDoc& doc)
{
    CommandDefines defines;
    doc.GetDefines(defines);
    ExpandAllDefines(defines);
    return defines;
}

void AppendUInt16(std::vector<unsigned char>& buffer, uint16_t value)
{
    buffer.push_back(static_cast<unsigned char>(value >> 8));
    buffer.push_back(static_cast<unsigned char>(value & 0xff));
}

void AppendShortText(std::vector<unsigned char>& buffer, const std::string& text)
{
    std::size_t length = text.size() < 255 ? text.size() : 255;
    buffer.push_back(static_cast<unsigned char>(length));
    buffer.insert(buffer.end(), text.begin(), text.begin() + length);
}

void DumpHex(std::ostream& out, const std::vector<unsigned char>& buffer)
{
    char hex[4];
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", buffer[i]);
        out << hex << ((i % 16 == 15 || i + 1 == buffer.size()) ? "\n" : " ");
    }
}
