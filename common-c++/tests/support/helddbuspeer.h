// The D-Bus peer program (dbus_peer.cpp) sending one Disk or Mount signal of
// the board's event service, ("action", device), and staying connected while
// this object lives, as a long-lived sender does. It starts through
// `launcher` (for example setpriv with its options).
#ifndef COMMON_TESTS_HELDDBUSPEER_H
#define COMMON_TESTS_HELDDBUSPEER_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

class HeldDBusPeer {
public:
    HeldDBusPeer(const std::string& peer, std::vector<std::string> launcher, const std::string& member,
                 const std::string& action, const std::string& device = "sda")
    {
        harness::ProgramOptions options;
        options.shim = harness::Shim::kOff;
        options.pipe_input = true;
        launcher.insert(launcher.end(), {peer, "--hold", "/com/nivar/event/" + member, "com.nivar.event", member,
                                         action, device});
        std::string program = launcher.front();
        launcher.erase(launcher.begin());
        program_ = std::make_unique<harness::Program>(program, launcher, options);
    }
    ~HeldDBusPeer()
    {
        program_->CloseInput();
        std::optional<harness::ExitStatus> status = program_->Wait();
        EXPECT_TRUE(status && status->Success())
            << (status ? status->ToString() : "still running") << Output() << program_->Errors();
    }
    HeldDBusPeer(const HeldDBusPeer&) = delete;
    HeldDBusPeer& operator=(const HeldDBusPeer&) = delete;

    std::string Output() const { return program_->Output(); }

private:
    std::unique_ptr<harness::Program> program_;
};

#endif
