// The command runner: one dialog runs the commands of one expanded button in
// turn (child programs, confirmations, waits), shows their output and passes
// typed keys to the running child.
#ifndef UNITBROWSER_EXTERNALDIALOG_H
#define UNITBROWSER_EXTERNALDIALOG_H

#include <cstddef>
#include <memory>
#include <string>

#include <wx/dialog.h>
#include <wx/process.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "configdoc.h"
#include "reversecompare.h"

class ExternalDialog;

class ExternalTextCtrl : public wxTextCtrl {
public:
    explicit ExternalTextCtrl(ExternalDialog* owner);

    // A text that starts with a carriage return (and no line feed after it)
    // replaces the pane's last line; any other text is appended.
    void AppendOutput(const wxString& text);

protected:
#ifdef __WXGTK__
    // The pane is read-only, so an input method would swallow every
    // character it composes; keys go on as plain key events instead.
    int GTKIMFilterKeypress(GdkEventKey*) const override { return 0; }
#endif

private:
    void OnChar(wxKeyEvent& event);

    ExternalDialog* _owner;
};

// "mm:ss", each part at least two digits.
std::string WaitTimeText(int seconds);
// Whether a chunk of output replaces the last line instead of extending it.
bool ReplacesLastLine(const wxString& text);
// Why a program (a name with a folder in it as it stands, else the first
// match on the search path) cannot be started, in the words the output pane
// shows; "" when the system should take it.
std::string WhyProgramCannotStart(const std::string& program);

class ExternalDialog : public wxDialog {
public:
    enum { kOutputTimerId = 6108, kProcessId = 6109, kWaitTimerId = 6110 };
    // What one timer tick reads of each of the child's streams, so that a
    // child that writes without pause cannot hold the GUI thread.
    static constexpr std::size_t kReadPerTick = 64 * 1024;
    // Room for the error number after the toolkit's line of a refused start.
    static constexpr std::size_t kErrorNumberRoom = 16;

    ExternalDialog(wxWindow* parent, const ButtonConfig& button, const std::string& password);
    ~ExternalDialog() override;

    void Start();
    void OnChar(wxKeyEvent& event);

    // Offered for tests and the window's owner.
    bool HasChild() const { return _child != nullptr; }
    ExternalTextCtrl* OutputPane() const { return _pane; }

private:
    void RunStep();
    void RunInternal(const std::string& description, const std::string& text);
    void StartWait(const std::string& description, int seconds);
    void Execute(const CmdConfig& command);
    void CannotStart(const std::string& reason);
    void ReadOutput(bool to_end);
    void NextStep();
    void Finish(const wxString& status, const wxString& message, bool success);
    void WriteInput(unsigned char byte);
    void StopChild();
    const CmdConfig& Current() const { return *_button.GetCommands()[_step]; }

    void OnClose(wxCloseEvent& event);
    void OnOutputTimer(wxTimerEvent& event);
    void OnWaitTimer(wxTimerEvent& event);
    void OnProcessEnd(wxProcessEvent& event);

    ButtonConfig _button;
    std::size_t _step = 0;
    ExternalTextCtrl* _pane;
    wxTimer _output_timer;
    wxTimer _wait_timer;
    std::string _wait_text;
    int _wait_count = 0;
    wxProcess* _child = nullptr;
    // Of the running child: its program, the toolkit's line should the system
    // refuse to start it, the first bytes of its output, and where that
    // output begins in the pane.
    std::string _program;
    std::string _start_failure;
    std::string _child_output;
    long _output_from = 0;
    std::string _password;
};

#endif
