// Answers the program's message boxes in place of a user, and keeps what
// they said.
#ifndef UNITBROWSER_TESTS_MODALHOOK_H
#define UNITBROWSER_TESTS_MODALHOOK_H

#include <deque>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>

namespace wxtest {

struct Shown {
    std::string title;
    std::string message;
};

class MessageBoxes : public wxModalDialogHook {
public:
    MessageBoxes() { Register(); }

    // The answers for the next boxes, in order; wxID_OK once they run out.
    std::deque<int> answers;
    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override
    {
        Shown box;
        box.title = dialog->GetTitle().utf8_string();
        if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog))
            box.message = message->GetMessage().utf8_string();
        shown.push_back(box);
        if (answers.empty())
            return wxID_OK;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace wxtest

#endif
