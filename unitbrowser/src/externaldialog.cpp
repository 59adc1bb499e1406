#include "externaldialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <vector>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>
#include <wx/weakref.h>

namespace {

const char kInternalPrefix[] = "INTERNAL:";
const char kConfirmPrefix[] = "Confirm:";
const char kPasswordMask[] = "********";

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

wxString FromBytes(const std::string& bytes)
{
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // Output that is not UTF-8 is shown byte for byte rather than dropped.
    if (text.empty() && !bytes.empty())
        text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
    return text;
}

std::string Masked(std::string text, const std::string& password)
{
    if (password.empty())
        return text;
    for (std::string::size_type at = text.find(password); at != std::string::npos;
         at = text.find(password, at + sizeof(kPasswordMask) - 1))
        text.replace(at, password.size(), kPasswordMask);
    return text;
}

// The file a program name without a folder starts: the first executable
// match on the search path; "" when there is none.
wxString FindOnSearchPath(const wxString& program)
{
    wxString search;
    // An unset search path means the system's own, as the C library has it.
    if (!wxGetEnv("PATH", &search))
        search = "/bin:/usr/bin";
    wxStringTokenizer folders(search, wxPATH_SEP, wxTOKEN_RET_EMPTY_ALL);
    while (folders.HasMoreTokens()) {
        wxString folder = folders.GetNextToken();
        wxFileName candidate(folder.empty() ? wxString(".") : folder, program);
        if (candidate.FileExists() && candidate.IsFileExecutable())
            return candidate.GetFullPath();
    }
    return wxString();
}

enum class FileToStart { Runnable, Missing, Directory, NotExecutable };

FileToStart Examine(const wxString& path)
{
    if (wxFileName::DirExists(path))
        return FileToStart::Directory;
    if (!wxFileName::FileExists(path))
        return FileToStart::Missing;
    if (!wxFileName(path).IsFileExecutable())
        return FileToStart::NotExecutable;
    return FileToStart::Runnable;
}

// The end of a sentence about a file that cannot be started.
std::string Why(FileToStart file)
{
    switch (file) {
    case FileToStart::Missing:
        return "is missing";
    case FileToStart::Directory:
        return "is a directory";
    case FileToStart::NotExecutable:
        return "is not executable";
    case FileToStart::Runnable:
        break;
    }
    return std::string();
}

// The interpreter a script names on its "#!" line, as the system reads it
// (the first word of the first 256 bytes); "" for any other file.
std::string ScriptInterpreter(const wxString& path)
{
    std::ifstream file(path.fn_str(), std::ios::binary);
    char head[256];
    file.read(head, sizeof(head));
    std::string line(head, static_cast<std::size_t>(file.gcount()));
    if (line.compare(0, 2, "#!") != 0)
        return std::string();
    std::string::size_type from = line.find_first_not_of(" \t", 2);
    if (from == std::string::npos)
        return std::string();
    std::string::size_type to = line.find_first_of(std::string(" \t\n\0", 4), from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// What the toolkit's child writes to its standard error before it ends when
// the system refuses to start the program, up to the error number.
std::string ToolkitStartFailure(const std::vector<std::string>& arguments)
{
    std::string text = "execvp(";
    for (std::size_t i = 0; i < arguments.size(); ++i)
        text += (i ? ", " : "") + arguments[i];
    return text + ") failed with error ";
}

// The system's error number when a child's whole output is the toolkit's line
// for a refused start; 0 for any other output.
int StartErrorIn(const std::string& output, const std::string& failure)
{
    if (output.compare(0, failure.size(), failure) != 0)
        return 0;
    std::string::size_type end = output.find_first_not_of("0123456789", failure.size());
    if (end == std::string::npos || end == failure.size() || end > failure.size() + 4 ||
        output.compare(end, std::string::npos, "!\n") != 0)
        return 0;
    return std::atoi(output.c_str() + failure.size());
}

}  // namespace

std::string WaitTimeText(int seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d", seconds / 60, seconds % 60);
    return text;
}

bool ReplacesLastLine(const wxString& text)
{
    return text.length() > 2 && text[0] == '\r' && text[1] != '\n';
}

std::string WhyProgramCannotStart(const std::string& program)
{
    wxString name = wxString::FromUTF8(program);
    wxFileName named(name);
    wxString path = named.GetDirCount() > 0 || named.IsAbsolute() ? name : FindOnSearchPath(name);
    FileToStart file = path.empty() ? FileToStart::Missing : Examine(path);
    if (file == FileToStart::Missing)
        return "no program " + program + " to run";
    if (file != FileToStart::Runnable)
        return "could not start " + program + ": it " + Why(file);
    // The system would say only "No such file or directory", of a file that
    // is there.
    std::string interpreter = ScriptInterpreter(path);
    if (!interpreter.empty()) {
        file = Examine(wxString::FromUTF8(interpreter));
        if (file != FileToStart::Runnable)
            return "could not start " + program + ": its interpreter " + interpreter + " " + Why(file);
    }
    return std::string();
}

// ---- ExternalTextCtrl ----

ExternalTextCtrl::ExternalTextCtrl(ExternalDialog* owner)
    : wxTextCtrl(owner, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(600, 400),
                 wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "text"),
      _owner(owner)
{
    Bind(wxEVT_CHAR, &ExternalTextCtrl::OnChar, this);
}

void ExternalTextCtrl::AppendOutput(const wxString& text)
{
    if (text.empty())
        return;
    if (!ReplacesLastLine(text)) {
        AppendText(text);
        return;
    }
    // The line after the last line break gives way; the carriage return that
    // asked for it is not kept in the pane.
    wxString shown = GetValue();
    size_t line_break = shown.rfind('\n');
    long from = line_break == wxString::npos ? 0 : static_cast<long>(line_break + 1);
    Replace(from, GetLastPosition(), text.Mid(1));
    SetInsertionPointEnd();
}

void ExternalTextCtrl::OnChar(wxKeyEvent& event)
{
    _owner->OnChar(event);
}

// ---- ExternalDialog ----

ExternalDialog::ExternalDialog(wxWindow* parent, const ButtonConfig& button, const std::string& password)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(button.Caption()) + " -- Starting...", wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "ExternalDialog"),
      _button(button),
      _pane(new ExternalTextCtrl(this)),
      _output_timer(this, kOutputTimerId),
      _wait_timer(this, kWaitTimerId),
      _password(password)
{
    wxFont font = _pane->GetFont();
    font.SetFamily(wxFONTFAMILY_TELETYPE);
    _pane->SetFont(font);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(_pane, 100, wxEXPAND | wxFIXED_MINSIZE);
    SetSizerAndFit(sizer);
    _pane->SetFocus();

    Bind(wxEVT_CLOSE_WINDOW, &ExternalDialog::OnClose, this);
    Bind(wxEVT_TIMER, &ExternalDialog::OnOutputTimer, this, kOutputTimerId);
    Bind(wxEVT_TIMER, &ExternalDialog::OnWaitTimer, this, kWaitTimerId);
    Bind(wxEVT_END_PROCESS, &ExternalDialog::OnProcessEnd, this, kProcessId);
    Bind(wxEVT_CHAR, &ExternalDialog::OnChar, this);
}

ExternalDialog::~ExternalDialog()
{
    _output_timer.Stop();
    _wait_timer.Stop();
    StopChild();
}

void ExternalDialog::Start()
{
    if (_child || _button.GetCommands().empty() || _step != 0)
        return;
    SetTitle(wxString::FromUTF8(_button.Caption()) + " -- Running...");
    RunStep();
}

void ExternalDialog::RunStep()
{
    if (_step >= _button.GetCommands().size())
        return;
    const CmdConfig& command = Current();
    const std::string& text = command.Cmd();
    if (StartsWith(text, kInternalPrefix)) {
        RunInternal(command.Description(), text.substr(sizeof(kInternalPrefix) - 1));
    } else if (StartsWith(text, kConfirmPrefix)) {
        // The prefix and the one character after it are not asked.
        std::string question = text.size() > 9 ? text.substr(9) : std::string();
        wxWeakRef<ExternalDialog> self(this);
        int answer = wxMessageBox(wxString::FromUTF8(question), "Confirm", wxOK | wxCANCEL | wxICON_QUESTION, nullptr);
        // The user may have closed this dialog while the question was open.
        if (!self || IsBeingDeleted())
            return;
        if (answer == wxOK)
            NextStep();
        else
            Finish("Canceled", "Update canceled", true);
    } else {
        Execute(command);
    }
}

void ExternalDialog::RunInternal(const std::string& description, const std::string& text)
{
    std::istringstream words(text);
    words.imbue(std::locale::classic());
    std::string word;
    words >> word;
    if (word == "SCP_SEND") {
        std::string from, to;
        if (words >> from >> to)
            NextStep();   // nothing is sent: the step only stands in the sequence
    } else if (word == "WAIT") {
        int seconds;
        if (words >> seconds)
            StartWait(description, seconds);
    }
    // Anything else stops the sequence here, without a message.
}

void ExternalDialog::StartWait(const std::string& description, int seconds)
{
    _wait_count = seconds < 0 ? 0 : seconds;
    _wait_text = description;
    _pane->AppendOutput(wxString::FromUTF8(description + ": " + WaitTimeText(_wait_count) + "    "));
    _wait_timer.Start(1000);
}

void ExternalDialog::OnWaitTimer(wxTimerEvent&)
{
    --_wait_count;
    if (_wait_count >= 0) {
        std::string line = "\r" + _wait_text + ": " + WaitTimeText(_wait_count) + "    ";
        if (_wait_count == 0)
            line += "\n";
        _pane->AppendOutput(wxString::FromUTF8(line));
    }
    if (_wait_count <= 0) {
        _wait_timer.Stop();
        NextStep();
    }
}

void ExternalDialog::Execute(const CmdConfig& command)
{
    std::cout << "Executing command: " << Masked(command.Cmd(), _password) << std::endl;
    _pane->AppendOutput(wxString::FromUTF8("*** " + command.Description() + " ***\n"));

    // The command runs from its own argument list, never through a shell, so
    // what a service announced stays inside the arguments it was put in.
    std::vector<std::string> arguments;
    std::string refused;
    if (SplitCommandLine(command.CommandLine(), arguments, refused))
        refused = WhyProgramCannotStart(arguments[0]);
    if (!refused.empty()) {
        std::cout << "Refused command: " << refused << std::endl;
        CannotStart(refused);
        return;
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    _program = arguments[0];
    _start_failure = ToolkitStartFailure(arguments);
    _child_output.clear();
    _output_from = _pane->GetLastPosition();
    _child = new wxProcess(this, kProcessId);
    _child->Redirect();
    if (wxExecute(argv.data(), wxEXEC_ASYNC, _child) <= 0) {
        delete _child;
        _child = nullptr;
        CannotStart("could not start " + _program);
        return;
    }
    ReadOutput(false);
    _output_timer.Start(100);
}

void ExternalDialog::CannotStart(const std::string& reason)
{
    // The operator reads the pane, not standard output: the reason goes where
    // the step's output would have gone.
    _pane->AppendOutput(wxString::FromUTF8(reason + "\n"));
    Finish("ERROR", wxString::FromUTF8("Unable to execute command '" + Current().Description() + "'"), false);
}

void ExternalDialog::ReadOutput(bool to_end)
{
    if (!_child)
        return;
    // Enough of the output to tell the toolkit's line of a refused start.
    const std::size_t kept = _start_failure.size() + kErrorNumberRoom;
    char buffer[8192];
    for (wxInputStream* stream : {_child->GetInputStream(), _child->GetErrorStream()}) {
        std::size_t taken = 0;
        while (stream && stream->CanRead() && (to_end || taken < kReadPerTick)) {
            stream->Read(buffer, sizeof(buffer));
            std::size_t count = stream->LastRead();
            if (count == 0)
                break;
            taken += count;
            if (_child_output.size() < kept)
                _child_output.append(buffer, std::min(count, kept - _child_output.size()));
            if (!Current().NoOutput())
                _pane->AppendOutput(FromBytes(std::string(buffer, count)));
        }
    }
}

void ExternalDialog::OnOutputTimer(wxTimerEvent&)
{
    ReadOutput(false);
}

void ExternalDialog::OnProcessEnd(wxProcessEvent& event)
{
    _output_timer.Stop();
    ReadOutput(true);
    // The process object is still in its own notification: delete it later.
    wxProcess* ended = _child;
    _child = nullptr;
    wxTheApp->CallAfter([ended] { delete ended; });
    if (event.GetExitCode() == 0) {
        NextStep();
        return;
    }
    // A refusal that only the start itself met (a program whose loader is
    // gone, say): the toolkit's line gives way to the reason in our words.
    if (int error = StartErrorIn(_child_output, _start_failure)) {
        if (!Current().NoOutput())
            _pane->Remove(_output_from, _pane->GetLastPosition());
        std::string reason = "could not start " + _program + ": " + std::strerror(error);
        std::cout << "Refused command: " << reason << std::endl;
        CannotStart(reason);
    } else if (!Current().NoFail()) {
        Finish("ERROR", wxString::FromUTF8("Error running command '" + Current().Description() + "'"), false);
    } else {
        NextStep();
    }
}

void ExternalDialog::NextStep()
{
    ++_step;
    if (_step < _button.GetCommands().size())
        RunStep();
    else
        Finish("Finished", "Succeeded", true);
}

void ExternalDialog::Finish(const wxString& status, const wxString& message, bool success)
{
    wxString title = wxString::FromUTF8(_button.Caption()) + " -- " + status;
    SetTitle(title);
    _step = 0;
    wxMessageBox(message, title, wxOK | (success ? wxICON_INFORMATION : wxICON_ERROR), this);
}

void ExternalDialog::OnChar(wxKeyEvent& event)
{
    int code = event.GetKeyCode();
    if (!_child) {
        // Escape closes the runner as its close button does, once the
        // sequence is no longer under way.
        if (code == WXK_ESCAPE && !_wait_timer.IsRunning())
            Close();
        return;
    }
    // A line ends with a line feed here: Return (or Enter) gives one, so that
    // a child reading a line gets its answer; Ctrl+M still gives the
    // carriage return.
    if ((code == WXK_RETURN || code == WXK_NUMPAD_ENTER) && !event.ControlDown())
        code = '\n';
    if (code == 8 || code == 9 || code == 10 || code == 13 || (code >= 32 && code <= 126))
        WriteInput(static_cast<unsigned char>(code));
}

void ExternalDialog::WriteInput(unsigned char byte)
{
    if (wxOutputStream* input = _child ? _child->GetOutputStream() : nullptr)
        input->Write(&byte, 1);
}

void ExternalDialog::StopChild()
{
    if (!_child)
        return;
    // A child left behind by a closed dialog is ended; its process object
    // deletes itself when the end arrives, which no dialog hears of.
    long pid = _child->GetPid();
    _child->Detach();
    _child->CloseOutput();
    wxProcess::Kill(static_cast<int>(pid), wxSIGTERM);
    _child = nullptr;
}

void ExternalDialog::OnClose(wxCloseEvent&)
{
    _output_timer.Stop();
    _wait_timer.Stop();
    StopChild();
    Destroy();
}
