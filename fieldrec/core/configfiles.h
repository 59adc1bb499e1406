// The daemon's configuration files: "/etc/fieldrec.conf" (the clients'
// output and cfg settings), "/etc/factory.conf" and "/etc/serialnumber".
#ifndef FIELDREC_CONFIGFILES_H
#define FIELDREC_CONFIGFILES_H

#include <functional>
#include <ostream>
#include <string>

#include "docfieldrec.h"

class ConfigFiles {
public:
    // A configuration file larger than this is read only up to it, so none
    // larger is ever written.
    static constexpr size_t kMaxFileSize = 1048576;

    ConfigFiles(DocFieldRec& doc, const std::string& config_path = "/etc/fieldrec.conf",
                const std::string& factory_path = "/etc/factory.conf",
                const std::string& serial_path = "/etc/serialnumber");

    // The factory branch back to its defaults, then the file read into it.
    // The listeners are not told.
    void ReadFactoryFile();
    // The saved settings back to their defaults; when the file can be read,
    // presets() runs, the file is applied and the listeners are told. Returns
    // whether the file was read. When a listener throws, the document and
    // the station are as before the call.
    bool ReadConfigFile(const std::function<void()>& presets);
    // Each throws when a file cannot be written, or would be longer than
    // is read back; the old file then stays.
    void SaveConfigFile();
    void SaveFactoryFile();

    // Where the replies of file read-ins go (error elements for values that
    // were refused); standard output unless a test says otherwise.
    void SetReport(std::ostream& out) { report_ = &out; }

private:
    // A missing file is no error; one that exists but cannot be read is
    // reported, and the caller goes on without it.
    bool ReadFile(const std::string& path, std::string& content);
    // Processes the text as one request with errors reported, not thrown:
    // a bad value keeps its default and the rest of the file is still read.
    void ProcessLeniently(const std::string& content);
    void Save(const std::string& path, const std::string& content);

    DocFieldRec& doc_;
    std::string config_path_;
    std::string factory_path_;
    std::string serial_path_;
    std::ostream* report_;
};

#endif
