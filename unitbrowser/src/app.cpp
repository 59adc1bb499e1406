// The program's entry: the application object and its main window.
#include <wx/app.h>
#include <wx/stdpaths.h>

#include "childsignal.h"
#include "dbusevent.h"
#include "mainframe.h"
#include "reversecompare.h"

class MyApp : public wxApp {
public:
    // Made before the toolkit starts any thread. libdbus is shared by the
    // DNS-SD worker, the DNS-SD library's threads and the toolkit's
    // accessibility bridge.
    MyApp()
    {
        BlockChildSignal();
        PrepareDBusForThreads();
    }
    bool OnInit() override;
};

bool MyApp::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    WatchChildSignal();
    // The program file itself, whatever name and folder it was started by:
    // its configuration sits beside it.
    std::string program_path(wxStandardPaths::Get().GetExecutablePath().utf8_str());
    if (program_path.empty() && argc >= 1)
        program_path = argv[0].utf8_str();
    auto* frame = new MyFrame("NIVAR Unit Browser", program_path);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}

wxIMPLEMENT_APP(MyApp);
