// The toolkit's application and event loop for tests that drive windows or
// the DNS-SD layer: a loop is made active once, and tests turn it until a
// condition holds (bounded).
#ifndef UNITBROWSER_TESTS_WXLOOP_H
#define UNITBROWSER_TESTS_WXLOOP_H

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <gtest/gtest.h>

#include "childsignal.h"
#include "harness_util.h"

// Under the leak checker: the toolkit's system libraries keep caches (fonts,
// the accessibility bus, type registries) that they never free; our own code
// is still checked.
// Defined here once per test program (each includes this header once).
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\nleak:libgio-2.0.so\n";
}

namespace wxtest {

// One application object for the whole test program.
template <class App>
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "unitbrowser_test";
        static char* argv[] = {name, nullptr};
        // A failed toolkit assertion fails the test instead of waiting for
        // a click on its message box.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE_AT(file.utf8_str(), line) << func << ": " << cond << ": " << msg;
        });
        // Scroll bars stay on the screen, as on the desktop the program is
        // made for, rather than showing only while the pointer moves.
        setenv("GTK_OVERLAY_SCROLLING", "0", 1);
        // As the program's application object does, before the toolkit
        // starts any thread.
        BlockChildSignal();
        wxApp::SetInstance(new App);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxAppConsole::GetInstance()->CallOnInit());
        loop_.reset(wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop_.get());
        ASSERT_TRUE(WatchChildSignal());
    }
    // The toolkit is left standing until the process ends: windows and
    // sources may still refer to it during static destruction.

private:
    std::unique_ptr<wxEventLoopBase> loop_;
};

// One turn: waits up to 20 ms for an event source, handles every source
// that is ready, then what is queued and the idle work (deferred
// deletions). All that is ready, as the program's own loop does: handled one
// at a time between idle work, the toolkit put off laying out and drawing a
// window whose scroll bar came, and its picture stayed old.
inline void Turn()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop) {
        if (!loop->Pending())
            loop->DispatchTimeout(20);
        // (Bounded, should a source be ready at every look.)
        for (int i = 0; i < 1000 && loop->Pending(); ++i)
            loop->Dispatch();
    }
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    wxAppConsole::GetInstance()->ProcessIdle();
}

inline bool TurnUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
{
    return harness::WaitUntil(
        [&] {
            Turn();
            return done();
        },
        timeout);
}

}  // namespace wxtest

#endif
