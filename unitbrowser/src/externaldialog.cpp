#include "externaldialog.h"

#include <cstdio>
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

wxString FindProgram(const wxString& program)
{
    auto runnable = [](const wxFileName& file) { return file.FileExists() && file.IsFileExecutable(); };
    wxFileName named(program);
    if (program.empty())
        return wxString();
    if (named.GetDirCount() > 0 || named.IsAbsolute())
        return runnable(named) ? named.GetFullPath() : wxString();
    wxString search;
    // An unset search path means the system's own, as the C library has it.
    if (!wxGetEnv("PATH", &search))
        search = "/bin:/usr/bin";
    wxStringTokenizer folders(search, wxPATH_SEP, wxTOKEN_RET_EMPTY_ALL);
    while (folders.HasMoreTokens()) {
        wxString folder = folders.GetNextToken();
        wxFileName candidate(folder.empty() ? wxString(".") : folder, program);
        if (runnable(candidate))
            return candidate.GetFullPath();
    }
    return wxString();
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
    long pid = 0;
    if (SplitCommandLine(command.CommandLine(), arguments, refused) &&
        FindProgram(wxString::FromUTF8(arguments[0])).empty())
        refused = "no program " + arguments[0] + " to run";
    if (refused.empty()) {
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        _child = new wxProcess(this, kProcessId);
        _child->Redirect();
        pid = wxExecute(argv.data(), wxEXEC_ASYNC, _child);
    } else {
        std::cout << "Refused command: " << refused << std::endl;
    }
    if (pid > 0) {
        ReadOutput(false);
        _output_timer.Start(100);
        return;
    }
    if (refused.empty())
        refused = "could not start " + arguments[0];
    // The operator reads the pane, not standard output: the reason goes where
    // the step's output would have gone.
    _pane->AppendOutput(wxString::FromUTF8(refused + "\n"));
    delete _child;
    _child = nullptr;
    Finish("ERROR", wxString::FromUTF8("Unable to execute command '" + command.Description() + "'"), false);
}

void ExternalDialog::ReadOutput(bool to_end)
{
    if (!_child)
        return;
    char buffer[8192];
    for (wxInputStream* stream : {_child->GetInputStream(), _child->GetErrorStream()}) {
        std::size_t taken = 0;
        while (stream && stream->CanRead() && (to_end || taken < kReadPerTick)) {
            stream->Read(buffer, sizeof(buffer));
            std::size_t count = stream->LastRead();
            if (count == 0)
                break;
            taken += count;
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
    if (event.GetExitCode() != 0 && !Current().NoFail())
        Finish("ERROR", wxString::FromUTF8("Error running command '" + Current().Description() + "'"), false);
    else
        NextStep();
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
