// The program's entry: the application object and its main window.
#include <wx/app.h>

#include "mainframe.h"
#include "reversecompare.h"

class MyApp : public wxApp {
public:
    bool OnInit() override;
};

bool MyApp::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    std::string program_path = argc >= 1 ? std::string(argv[0].utf8_str()) : std::string();
    auto* frame = new MyFrame("NIVAR Unit Browser", program_path);
    frame->Show(true);
    SetTopWindow(frame);
    return true;
}

wxIMPLEMENT_APP(MyApp);
