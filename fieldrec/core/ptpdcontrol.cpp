/*
 * Reads and rewrites the ptpd options file, whose PTPD_OPTS line selects mode 0, 1 (-g) or 2 (-p).
 * Also runs a control script with an action word under super-user rights. The mode is read at
 * construction and kept in mode_, which SetMode sets before rewriting the file.
 */
#include "ptpdcontrol.h"

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "runprogram.h"
#include "superuser.h"
#include "systemfile.h"

namespace {

const char kOptionsKey[] = "PTPD_OPTS";
const size_t kOptionsLimit = 1 << 20;

bool IsOptionsLine(const std::string& line)
{
    // sizeof counts the closing NUL, hence the minus one. Only the line's start is compared, so
    // any line beginning with the key counts.
    return line.compare(0, sizeof kOptionsKey - 1, kOptionsKey) == 0;
}

}  // namespace

PtpdControl::PtpdControl(const std::string& options_path, const std::string& script_path)
    : options_path_(options_path), script_path_(script_path), mode_(0), gps_started_(false)
{
    ReadOptions();
}

void PtpdControl::ReadOptions()
{
    mode_ = 0;
    std::string content;
    if (!ReadSmallFile(options_path_, content, kOptionsLimit))
        return;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (!IsOptionsLine(line))
            continue;
        // -p is tested after -g, so a line holding both gives mode 2. A later options line
        // overrides an earlier one, but a line with neither leaves the mode unchanged.
        if (line.find("-g") != std::string::npos)
            mode_ = 1;
        if (line.find("-p") != std::string::npos)
            mode_ = 2;
    }
}

void PtpdControl::RunScript(const char* action)
{
    SuperUser root;
    // The script path comes from the program, never from a peer. The service
    // reports its own failures.
    try {
        RunProgramAndWait({script_path_, action}, STDOUT_FILENO);
    } catch (const std::exception& e) {
        std::cout << "PtpdControl: " << e.what() << std::endl;
    }
}

void PtpdControl::Start() { RunScript("start"); }
void PtpdControl::Stop() { RunScript("stop"); }
void PtpdControl::Restart() { RunScript("restart"); }

void PtpdControl::StartGPS()
{
    RunScript("startgps");
    gps_started_ = true;
}

void PtpdControl::RestartGPS()
{
    RunScript("restartgps");
    gps_started_ = true;
}

void PtpdControl::SetMode(int mode)
{
    // Any value other than 1 or 2 becomes 0.
    mode_ = mode == 1 || mode == 2 ? mode : 0;
    SuperUser root;
    std::string content;
    ReadSmallFile(options_path_, content, kOptionsLimit);   // a missing file is an empty one
    // A file that reaches the read limit is refused rather than rewritten from what was read.
    if (content.size() >= kOptionsLimit)
        throw std::runtime_error("PtpdControl: options file too large: " + options_path_);
    std::istringstream in(content);
    std::string kept;
    std::string line;
    while (std::getline(in, line)) {
        // Every options line is dropped and at most one is appended, so mode 0 leaves none. All
        // other lines keep their order.
        if (!IsOptionsLine(line))
            kept += line + "\n";
    }
    if (mode_ == 2)
        kept += std::string(kOptionsKey) + "=-p\n";
    else if (mode_ == 1)
        kept += std::string(kOptionsKey) + "=-g\n";
    WriteFileAtomically(options_path_, kept);
}
