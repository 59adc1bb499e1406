/*
 * Runs child programs with fork and execv. SpawnProgram forks, and the child moves the given pipe
 * ends onto standard input and output, drops real-time scheduling and resets two signals before
 * exec; the other functions build on it. RunProgramWithInput and RunProgramWithOutput tie a
 * close-on-exec Pipe to one standard stream, feed or drain it in the parent, and reap the child
 * with WaitProgram before throwing any pipe error. RunProgram forks twice, so the program does not
 * stay a child of the caller.
 */
#include "runprogram.h"

#include "errors.h"
#include "forking.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// A quote starts a new argument that runs to the next quote of the same kind, with no escapes. An
// empty pair gives no argument, because finish drops empty text. Example: a 'b c'd gives a, "b c",
// d.
std::vector<std::string> SplitCommandLine(const std::string& line)
{
    std::vector<std::string> arguments;
    std::string word;
    auto finish = [&arguments](std::string& text) {
        if (!text.empty())
            arguments.push_back(text);
        text.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            finish(word);
        } else if (c == '"' || c == '\'') {
            finish(word);
            size_t close = line.find(c, i + 1);
            std::string quoted = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            finish(quoted);
            if (close == std::string::npos)
                break;   // an unclosed quote takes the rest of the line
            i = close;
        } else {
            word += c;
        }
    }
    finish(word);
    // Arguments past 127 are dropped silently rather than failing.
    if (arguments.size() > ProgramCommand::kMaxSplitArguments)
        arguments.resize(ProgramCommand::kMaxSplitArguments);
    return arguments;
}

// A close-on-exec pipe whose ends still open are closed with it.
class Pipe {
public:
    Pipe()
    {
        int fds[2];
        // Close-on-exec keeps both ends out of the program. The child reaches its end only through
        // dup2 onto 0 or 1, and dup2 leaves the flag off on that copy.
        if (pipe2(fds, O_CLOEXEC) < 0)
            throw ErrnoError("Unable to create pipe");
        ends_[0] = fds[0];
        ends_[1] = fds[1];
    }
    ~Pipe()
    {
        CloseReadEnd();
        CloseWriteEnd();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int ReadEnd() const { return ends_[0]; }
    int WriteEnd() const { return ends_[1]; }
    void CloseReadEnd() { CloseEnd(0); }
    void CloseWriteEnd() { CloseEnd(1); }

private:
    void CloseEnd(int i)
    {
        // -1 marks an end as already closed, so an explicit close followed by the destructor
        // closes nothing twice.
        if (ends_[i] >= 0)
            close(ends_[i]);
        ends_[i] = -1;
    }
    int ends_[2];
};

// Puts a given pipe end, or "/dev/null", on a standard descriptor. The pipe end
// was first copied above 2, so no standard descriptor it sat on is lost.
void SetStandardStream(int target, int lifted_fd)
{
    if (lifted_fd < 0) {
        OpenDevNullOn(target);
    } else if (dup2(lifted_fd, target) < 0) {
        throw ErrnoError("Unable to redirect standard stream");
    }
}

int LiftAboveStandard(int fd)
{
    if (fd < 0)
        return -1;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        throw ErrnoError("Unable to redirect standard stream");
    return copy;
}

// A real-time caller's program (the daemon runs at first-in-first-out
// priority with -t) would otherwise keep the processor from the caller until
// it blocks; "nice" has no effect on that policy. Best effort: the program
// runs either way.
void RunAtOrdinaryPriority()
{
    int policy = sched_getscheduler(0);
    if (policy != SCHED_FIFO && policy != SCHED_RR)
        return;
    struct sched_param ordinary = {};
    (void)sched_setscheduler(0, SCHED_OTHER, &ordinary);
}

[[noreturn]] void ExecInChild(const ProgramCommand& command, int stdin_fd, int stdout_fd)
{
    try {
        // Both ends are lifted before either dup2. An output end sitting on descriptor 0 would
        // otherwise be overwritten when standard input is set.
        int in_copy = LiftAboveStandard(stdin_fd);
        int out_copy = LiftAboveStandard(stdout_fd);
        SetStandardStream(0, in_copy);
        SetStandardStream(1, out_copy);
        CloseOnExecFrom(3);
        RunAtOrdinaryPriority();
        // A caller that sends files ignores SIGPIPE, and the daemon ignores
        // SIGXFSZ; an ignored signal would outlive exec, and the program
        // expects the default.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);

        const std::vector<std::string>& arguments = command.Arguments();
        // An empty command, for example from a blank command line, fails as ENOENT and so ends in
        // status 127.
        if (arguments.empty())
            throw ErrnoError("Unable to exec ", ENOENT);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // errno is saved before the message is built, which can change it; execv returns only on
        // failure.
        int error_number = errno;
        throw ErrnoError("Unable to exec " + arguments[0], error_number);
    } catch (const std::exception& e) {
        std::cout << "RunProgram got exception: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "RunProgram got unknown exception" << std::endl;
    }
    // _exit rather than exit, so the child runs none of the parent's exit handlers and does not
    // flush its copies of stdio buffers.
    _exit(127);
}

// Writes everything, or up to the point where the reader went away. SIGPIPE is
// held back meanwhile: a program that stops reading must not end the caller.
int WriteAllToPipe(int fd, const std::string& text)
{
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // With SIGPIPE blocked, a write to a pipe with no reader fails with EPIPE instead of ending
    // the process, but the signal still becomes pending.
    sigprocmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    // Remembered so that below only a SIGPIPE caused here is consumed, not one that was already
    // pending for the caller.
    bool was_pending = sigismember(&pending, SIGPIPE);

    int error_number = 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            error_number = errno;
            break;
        }
    }

    if (error_number == EPIPE && !was_pending) {
        struct timespec no_wait = {0, 0};
        // Takes back, without waiting, the SIGPIPE the failed write left pending, before the old
        // mask could deliver it.
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    // EPIPE counts as success: the program stopped reading, and that ends only the feeding.
    return error_number == EPIPE ? 0 : error_number;
}

} // namespace

ProgramCommand::ProgramCommand(const std::string& command_line)
    : arguments_(SplitCommandLine(command_line))
{
}

ProgramCommand::ProgramCommand(const char* command_line)
    : ProgramCommand(std::string(command_line ? command_line : ""))
{
}

ProgramCommand::ProgramCommand(std::vector<std::string> arguments)
    : arguments_(std::move(arguments))
{
}

ProgramCommand::ProgramCommand(std::initializer_list<std::string> arguments)
    : arguments_(arguments)
{
}

pid_t SpawnProgram(const ProgramCommand& command, int stdin_fd, int stdout_fd)
{
    pid_t pid = ForkFlushed();
    if (pid < 0)
        throw ErrnoError("Unable to fork");
    if (pid == 0)
        ExecInChild(command, stdin_fd, stdout_fd);
    return pid;
}

int WaitProgram(pid_t pid)
{
    int status = 0;
    if (WaitForChild(pid, &status) < 0)
        throw ErrnoError("Error while waiting for program to finish");
    // A death by signal maps to -1, which no exit status in 0 to 255 can be confused with.
    if (WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

pid_t RunProgram(const ProgramCommand& command)
{
    pid_t pid = ForkFlushed();
    if (pid < 0)
        throw ErrnoError("Unable to fork");
    if (pid == 0) {
        try {
            // The intermediate child leaves the caller's session. The SIGHUP it then ignores stays
            // ignored in the program, because ExecInChild resets only SIGPIPE and SIGXFSZ.
            setsid();
            if (signal(SIGHUP, SIG_IGN) == SIG_ERR)
                throw std::runtime_error("Unable to ignore SIGHUP");
            SpawnProgram(command);
            // Exits without waiting for the program, so the caller waits only for this short-lived
            // child.
            _exit(0);
        } catch (const std::exception& e) {
            std::cout << "RunProgram: Got exception: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "RunProgram: Got unknown exception" << std::endl;
        }
        _exit(127);
    }
    int status = 0;
    pid_t waited = WaitForChild(pid, &status);
    if (waited < 0)
        throw ErrnoError("Error while waiting for process to finish");
    return waited;
}

int RunProgramAndWait(const ProgramCommand& command, int stdout_fd)
{
    // No input end is given, so the program reads "/dev/null".
    return WaitProgram(SpawnProgram(command, -1, stdout_fd));
}

int RunProgramWithInput(const ProgramCommand& command, const std::string& text)
{
    Pipe input;
    pid_t pid = SpawnProgram(command, input.ReadEnd(), -1);
    // The parent's read end must close: once the program exits the pipe has no reader left, and
    // write gets EPIPE instead of blocking.
    input.CloseReadEnd();
    int error_number = WriteAllToPipe(input.WriteEnd(), text);
    (void)fsync(input.WriteEnd());
    // Closing the write end gives the program end of file.
    input.CloseWriteEnd();
    int status = WaitProgram(pid);
    // The child is reaped before the write error is thrown, so it is never left unwaited.
    if (error_number != 0)
        throw ErrnoError("Unable to write to program", error_number);
    return status;
}

int RunProgramWithOutput(const ProgramCommand& command, std::string& output)
{
    Pipe from_program;
    pid_t pid = SpawnProgram(command, -1, from_program.WriteEnd());
    // Without this close, read would never see end of file, since the parent would still hold a
    // writer.
    from_program.CloseWriteEnd();
    output.clear();
    int error_number = 0;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(from_program.ReadEnd(), chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            // End of file comes once every holder of the write end has closed it, including any
            // children the program left running.
            break;
        } else if (errno != EINTR) {
            error_number = errno;
            break;
        }
    }
    from_program.CloseReadEnd();
    int status = WaitProgram(pid);
    if (error_number != 0)
        throw ErrnoError("Unable to read program output", error_number);
    return status;
}
