/*
 * Reads and writes the daemon's configuration files through the shared document. ReadFile() loads
 * at most kMaxFileSize bytes. ProcessLeniently() then runs the text as one request with throwing
 * switched off, so refused values come back in the reply, which goes to the report stream. Saving
 * writes the document's query form atomically, after refusing any text too long to be read back
 * whole.
 */
#include "configfiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "systemfile.h"
#include "xml_writer.h"

ConfigFiles::ConfigFiles(DocFieldRec& doc, const std::string& config_path, const std::string& factory_path,
                         const std::string& serial_path)
    : doc_(doc),
      config_path_(config_path),
      factory_path_(factory_path),
      serial_path_(serial_path),
      report_(&std::cout)
{
}

bool ConfigFiles::ReadFile(const std::string& path, std::string& content)
{
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *report_ << "Unable to read " << path << ": " << strerror(errno) << std::endl;
        return false;
    }
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        // A read cut short by a signal is simply retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *report_ << "Unable to read " << path << ": " << strerror(errno) << std::endl;
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        // The loop stops once the size reaches kMaxFileSize, so room never goes below zero.
        // Example: with 1048000 bytes held and 8192 read, only 576 are appended, the size hits
        // 1048576 and reading stops.
        size_t room = kMaxFileSize - content.size();
        content.append(chunk, std::min(room, static_cast<size_t>(got)));
        if (content.size() >= kMaxFileSize) {
            *report_ << "Configuration file too long, read only in part: " << path << std::endl;
            break;
        }
    }
    close(fd);
    return true;
}

void ConfigFiles::ProcessLeniently(const std::string& content)
{
    // Throwing is switched back on after the request, on its normal end as well as when it threw a
    // std::exception.
    doc_.set_throw_errors(false);
    std::ostringstream reply;
    reply << xml_indent(false);
    try {
        std::istringstream in(content);
        doc_.fieldrec.cmd.set_default();
        doc_.process_request(in, reply);
    } catch (const std::exception& e) {
        reply << "Error in configuration file: " << e.what();
    }
    doc_.set_throw_errors(true);
    // A file read without complaint leaves no trace in the log.
    if (!reply.str().empty())
        *report_ << reply.str() << std::endl;
}

void ConfigFiles::ReadFactoryFile()
{
    doc_.fieldrec.factory.set_default();
    std::string content;
    if (ReadFile(factory_path_, content))
        ProcessLeniently(content);
}

bool ConfigFiles::ReadConfigFile(const std::function<void()>& presets)
{
    HiddenSaveBranches hidden(doc_);
    // When the station refuses what the file holds, the document goes back
    // to what it was before, as the station does.
    RequestUndo undo(doc_);
    // The document is kept before set_default(), so a rollback restores it as it was before the
    // call.
    undo.KeepDocument();
    try {
        doc_.set_default();
        std::string content;
        // A missing or unreadable file leaves the settings at their defaults, and the listeners
        // are not told.
        if (!ReadFile(config_path_, content))
            return false;
        presets();
        ProcessLeniently(content);
        doc_.NotifyListeners();
    } catch (...) {
        undo.Rollback();
        throw;
    }
    return true;
}

void ConfigFiles::SaveConfigFile()
{
    std::ostringstream text;
    {
        // The hidden branches apply only while the query is written and end before the file is
        // saved.
        HiddenSaveBranches hidden(doc_);
        doc_.write_query(text);
    }
    text << "\n";
    Save(config_path_, text.str());
}

void ConfigFiles::Save(const std::string& path, const std::string& content)
{
    if (content.size() > kMaxFileSize)
        throw std::runtime_error("Unable to write " + path + ": longer than the " +
                                 std::to_string(kMaxFileSize) + " bytes read at start");
    WriteFileAtomically(path, content);
}

void ConfigFiles::SaveFactoryFile()
{
    std::ostringstream text;
    doc_.fieldrec.factory.write_query(text);
    text << "\n";
    // The factory file holds the serial number too, so it is refused first.
    Save(factory_path_, text.str());
    Save(serial_path_, doc_.fieldrec.factory.serialnumber.value() + "\n");
}
