// Child programs, run with execv(): no shell and no search of PATH.
#ifndef COMMON_RUNPROGRAM_H
#define COMMON_RUNPROGRAM_H

#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

// A program and its arguments, the program's path first. Built either from one
// command line, split at blanks and tabs with '...' and "..." quoting, or from
// a list of arguments taken as they stand. Callers that put outside text (a
// host name, a file name) into a command use the list form.
class ProgramCommand {
public:
    static constexpr size_t kMaxSplitArguments = 127;

    ProgramCommand(const std::string& command_line);
    ProgramCommand(const char* command_line);
    ProgramCommand(std::vector<std::string> arguments);
    ProgramCommand(std::initializer_list<std::string> arguments);

    const std::vector<std::string>& Arguments() const { return arguments_; }

private:
    std::vector<std::string> arguments_;
};

// Forks and runs the program in the child; returns the child's pid at once.
// A pipe end given for standard input or output becomes that stream; a stream
// without one reads or writes "/dev/null". Standard error is inherited; no other
// descriptor reaches the program. The program runs at ordinary scheduling
// priority, also when the caller is real-time. A child that cannot run the
// program prints "RunProgram got exception: " and the reason, and ends with
// status 127.
pid_t SpawnProgram(const ProgramCommand& command, int stdin_fd = -1, int stdout_fd = -1);

// The child's exit status (0-255), or -1 when a signal ended it.
int WaitProgram(pid_t pid);

// Runs the program detached in a session of its own; it is never waited for.
// Returns the pid of the short-lived intermediate child.
pid_t RunProgram(const ProgramCommand& command);

// Waits for the program; its output goes to stdout_fd, "/dev/null" without one
// (STDOUT_FILENO: the caller's own, as std::system has it, whose children
// inherit the caller's ignored signals instead of the default actions).
int RunProgramAndWait(const ProgramCommand& command, int stdout_fd = -1);

// Feeds the text to the program's standard input and waits for it. A program
// that stops reading early ends the feeding, not the caller.
int RunProgramWithInput(const ProgramCommand& command, const std::string& text);

// Collects everything the program writes to its standard output.
int RunProgramWithOutput(const ProgramCommand& command, std::string& output);

#endif
