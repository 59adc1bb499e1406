// The CPLD control panel: one analyzer head's mirror-motor registers read
// and set over the head's XML line protocol, and the mirror position from
// its status lines.
#ifndef UNITBROWSER_CPLDDIALOG_H
#define UNITBROWSER_CPLDDIALOG_H

#include <cstddef>
#include <string>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/socket.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "doc5630.h"
#include "reversecompare.h"

std::string IntToString(int value);
// Leading white space, an optional sign and decimal digits; 0 for no number
// or one outside the 32-bit range.
int StringToInt(const std::string& text);
// Right-aligned in six characters.
std::string NumberToString(int value);
std::string NormalizeIntString(const std::string& text);

class CPLDDialog : public wxDialog {
public:
    enum { kRefreshId = 5999, kApplyId = 6003, kSocketId = 6106 };
    static constexpr unsigned short kHeadPort = 5630;
    static constexpr std::size_t kReadSize = 8192;
    // A head line longer than this is dropped, with a message.
    static constexpr std::size_t kMaxLine = 1 << 20;

    CPLDDialog(wxWindow* parent, const std::string& name, const std::string& address);
    ~CPLDDialog() override;

    void SetStatus(const std::string& state);
    void Send(const std::string& text);

    void HandleLine(const std::string& line);
    void HandleDataLine(const std::string& line);
    void HandleXMLText(const std::string& text);
    void HandleXMLLine(const std::string& line);

    // Offered for tests.
    wxStaticText* MirrorPosition() const { return _position; }
    wxStaticText* SecondPosition() const { return _second; }
    wxStaticText* VersionLabel() const { return _version; }
    wxTextCtrl* Field(int i) const { return _fields[i]; }
    wxStaticText* ValueLabel(int i) const { return _values[i]; }
    bool Connected() const { return _socket.IsConnected(); }

private:
    void ReadSocket();
    void ShowVersion(const wxString& version);
    void GrowToContent();
    void OnShow(wxShowEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnSocketEvent(wxSocketEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnApply(wxCommandEvent& event);

    std::string _name;
    std::string _address;
    wxSocketClient _socket;
    std::string _line_buffer;
    std::string _xml_buffer;
    Doc5630 _doc{Doc5630::Form::Desktop};
    bool _fill = true;
    wxStaticText* _position;
    wxStaticText* _second;
    wxStaticText* _version;
    wxTextCtrl* _fields[5];
    wxStaticText* _values[5];
    wxButton* _apply;
};

#endif
