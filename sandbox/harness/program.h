// A program under test: started with arguments and environment, its
// standard output and error kept in files that the test reads while it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "harness_util.h"

namespace harness {

struct ExitStatus {
  bool exited = false;  // ended by exit(): see code
  int code = 0;
  int signal = 0;       // ended by this signal when !exited

  bool Success() const { return exited && code == 0; }
  std::string ToString() const;
};

// Whether the program gets the sandbox's LD_PRELOAD shim.
enum class Shim { kInherit, kOn, kOff };

struct ProgramOptions {
  // "NAME=value" sets or replaces a variable, a bare "NAME" removes it.
  std::vector<std::string> env;
  bool clear_env = false;  // start from an empty environment
  Shim shim = Shim::kInherit;
  bool pipe_input = false;  // else standard input is "/dev/null"
  std::string directory;    // working directory; empty keeps ours
};

class Program {
 public:
  // Starts `path` (searched in PATH when it holds no '/') with `args` after
  // argv[0]. The program gets a process group of its own and no descriptor
  // of ours beyond 0 to 2. Throws when it cannot be started.
  Program(const std::string& path, const std::vector<std::string>& args,
          const ProgramOptions& options = {});
  // Kills the program's process group if it still runs, and reaps it.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  void SignalGroup(int sig) const;

  // The exit status once the program ended; nothing when it still runs
  // after `timeout`.
  std::optional<ExitStatus> Wait(milliseconds timeout = kDefaultTimeout);
  bool Running();
  // SIGKILL to the group, then the status.
  ExitStatus Kill();

  // What the program wrote so far.
  std::string Output() const;
  std::string Errors() const;
  // Waits until its standard output (or error) holds `text`.
  bool WaitForOutput(const std::string& text, milliseconds timeout = kDefaultTimeout) const;
  bool WaitForErrors(const std::string& text, milliseconds timeout = kDefaultTimeout) const;

  // Standard input, with ProgramOptions::pipe_input.
  void WriteInput(const std::string& bytes);
  void CloseInput();

 private:
  std::string directory_;
  std::string output_path_;
  std::string errors_path_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end and returns its status; output as Program.
ExitStatus Run(const std::string& path, const std::vector<std::string>& args,
               std::string* output = nullptr, const ProgramOptions& options = {},
               milliseconds timeout = kDefaultTimeout);

}  // namespace harness
