/*
 * Starts a program under test with fork and exec, sends its standard output and error to two files
 * in a private temporary directory, and records its exit status once waitpid reaps it. All argv
 * and environment storage is built before fork, so the child only makes system calls; a failure in
 * the child comes back over a close-on-exec pipe as a step number and errno, which the constructor
 * turns into an exception. After that, Wait, Kill and the destructor share the cached status, and
 * signals are sent only while no status is recorded.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace harness {

namespace {

// Reads errno when it throws, so nothing may run between the failing call and this one.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "Program: " + what);
}

// The whole entry when it holds no '=', so a bare "NAME" names itself.
std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Removes every entry with this name, duplicates included, then appends `entry` only when it has a
// value; e.g. {"A=1","B=2"} with "A=3" becomes {"B=2","A=3"}, and with "A" becomes {"B=2"}.
void SetVariable(std::vector<std::string>& env, const std::string& entry) {
  std::string name = VariableName(entry);
  for (auto it = env.begin(); it != env.end();) {
    if (VariableName(*it) == name)
      it = env.erase(it);
    else
      ++it;
  }
  if (entry.find('=') != std::string::npos) env.push_back(entry);
}

std::vector<std::string> BuildEnvironment(const ProgramOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_env)
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  // The shim setting comes after options.env, so kOn or kOff overrides an LD_PRELOAD given there;
  // kInherit leaves whichever value the list ends with.
  for (const auto& entry : options.env) SetVariable(env, entry);
  if (options.shim == Shim::kOn)
    SetVariable(env, "LD_PRELOAD=" + SandboxSetting(kShimLibraryEnv));
  else if (options.shim == Shim::kOff)
    SetVariable(env, "LD_PRELOAD");
  return env;
}

// The pointers point into `strings`, which must stay unchanged until exec; the trailing null ends
// the array as execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Sends the step and errno as two ints; the step indexes the `steps` names in the constructor.
// _exit skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void ChildFailed(int report, int step) {
  int error[2] = {step, errno};
  ssize_t written = write(report, error, sizeof error);
  (void)written;
  _exit(127);
}

// In the child between fork and exec: only async-signal-safe calls. A
// failure is reported through `report` (close-on-exec, so success closes it).
[[noreturn]] void StartChild(const char* path, char** argv, char** envp, const char* directory,
                             int input, const char* output, const char* errors, int report) {
  auto fail = [report](int step) { ChildFailed(report, step); };
  // Its own process group, so SignalGroup and Kill reach the program and its children without
  // hitting the harness.
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  // fork keeps the parent's signal mask, and ignored signals stay ignored across exec, so both are
  // reset here.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);

  // O_TRUNC empties a file left over from an earlier run in this directory; O_APPEND keeps writes
  // from a process that shares the descriptor from overwriting one another.
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  int err = open(errors, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (out < 0 || err < 0) fail(1);
  if (input < 0) input = open("/dev/null", O_RDONLY);
  if (input < 0) fail(2);
  if (dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(3);
  // No descriptor of ours beyond the three standard ones, except the report pipe.
  if (report > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  // An empty directory keeps the working directory of the harness.
  if (*directory && chdir(directory) < 0) fail(4);
  if (std::strchr(path, '/'))
    execve(path, argv, envp);
  else
    execvpe(path, argv, envp);
  // Reached only when exec returned, i.e. failed.
  ChildFailed(report, 5);
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (exited) return "exit status " + std::to_string(code);
  return std::string("signal ") + strsignal(signal);
}

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const ProgramOptions& options) {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
  char directory_template[] = "/tmp/program-XXXXXX";
  if (!mkdtemp(directory_template)) ThrowErrno("mkdtemp");
  directory_ = directory_template;
  output_path_ = directory_ + "/stdout";
  errors_path_ = directory_ + "/stderr";

  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = BuildEnvironment(options);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  int input_pipe[2] = {-1, -1};
  // Both ends are close-on-exec; dup2 onto descriptor 0 in the child yields a copy without that
  // flag, which the program keeps.
  if (options.pipe_input && pipe2(input_pipe, O_CLOEXEC) < 0) ThrowErrno("pipe2");
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) ThrowErrno("pipe2");

  pid_ = fork();
  if (pid_ < 0) ThrowErrno("fork");
  if (pid_ == 0)
    StartChild(path.c_str(), argv.data(), envp.data(), options.directory.c_str(), input_pipe[0],
               output_path_.c_str(), errors_path_.c_str(), report[1]);
  // Called in the parent as well, so the group exists before the constructor returns whichever
  // process runs first.
  setpgid(pid_, pid_);  // as the child does, so that a group signal never misses it
  // With its own write end closed, the read below sees end of file as soon as the child's exec
  // closes the last copy.
  close(report[1]);
  if (input_pipe[0] >= 0) close(input_pipe[0]);
  input_ = input_pipe[1];

  int error[2];
  ssize_t n;
  do {
    // Returns 0 when exec succeeded, or the full report when the child failed.
    n = read(report[0], error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // May answer -1 where pidfd_open is missing; Wait then falls back to sleeping.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (n == sizeof error) {
    // Reaps the failed child before throwing, so no zombie remains.
    Wait(kDefaultTimeout);
    static const char* const steps[] = {"", "output files", "/dev/null", "dup2", "chdir", "exec"};
    errno = error[1];
    ThrowErrno(std::string(steps[error[0]]) + " for " + path);
  }
}

Program::~Program() {
  // Kill also reaps, so the status is known and no zombie is left.
  if (!status_) Kill();
  if (pidfd_ >= 0) close(pidfd_);
  if (input_ >= 0) close(input_);
  unlink(output_path_.c_str());
  unlink(errors_path_.c_str());
  // rmdir succeeds only on an empty directory, so it comes after both unlinks.
  rmdir(directory_.c_str());
}

void Program::Signal(int sig) const {
  // Once a status is recorded the process is reaped and its pid may belong to another process, so
  // no signal is sent.
  if (!status_ && kill(pid_, sig) < 0) ThrowErrno("kill");
}

void Program::SignalGroup(int sig) const {
  // A negative pid addresses the whole process group.
  if (!status_ && kill(-pid_, sig) < 0) ThrowErrno("kill");
}

std::optional<ExitStatus> Program::Wait(milliseconds timeout) {
  // A reaped process can be waited for only once, so later calls answer from the cache.
  if (status_) return status_;
  Deadline deadline(timeout);
  for (;;) {
    int raw;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      ExitStatus status;
      status.exited = WIFEXITED(raw);
      status.code = status.exited ? WEXITSTATUS(raw) : 0;
      status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      status_ = status;
      return status_;
    }
    if (done < 0 && errno != EINTR) ThrowErrno("waitpid");
    // Checked after waitpid, so a zero timeout still makes one check; Running relies on this.
    if (deadline.Expired()) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd item{pidfd_, POLLIN, 0};
      // The pidfd becomes readable when the process ends, so poll wakes at once instead of
      // sleeping in steps.
      poll(&item, 1, deadline.RemainingMs());
    } else {
      usleep(5000);
    }
  }
}

bool Program::Running() { return !Wait(milliseconds(0)); }

ExitStatus Program::Kill() {
  if (!status_) {
    kill(-pid_, SIGKILL);
    // The second kill reaches the program even if it left its group; errors are ignored because
    // the process may already be gone.
    kill(pid_, SIGKILL);
  }
  // SIGKILL cannot be refused; the wait only covers a slow machine.
  auto status = Wait(milliseconds(60000));
  if (!status) throw std::runtime_error("Program: process " + std::to_string(pid_) + " survived SIGKILL");
  return *status;
}

// Reads the whole file each call, so it includes everything written so far.
std::string Program::Output() const { return ReadFile(output_path_); }
std::string Program::Errors() const { return ReadFile(errors_path_); }

bool Program::WaitForOutput(const std::string& text, milliseconds timeout) const {
  // Rereads the full output each round, so text split across separate writes still matches.
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

bool Program::WaitForErrors(const std::string& text, milliseconds timeout) const {
  return WaitUntil([&] { return Errors().find(text) != std::string::npos; }, timeout);
}

void Program::WriteInput(const std::string& bytes) {
  if (input_ < 0) throw std::logic_error("Program: standard input is not a pipe");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The pipe is blocking, so this waits while the pipe is full and the program does not read.
    ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("write to standard input");
    done += static_cast<std::size_t>(n);
  }
}

void Program::CloseInput() {
  // Closing the only write end gives the program end of file on standard input.
  if (input_ >= 0) close(input_);
  input_ = -1;
}

ExitStatus Run(const std::string& path, const std::vector<std::string>& args,
               std::string* output, const ProgramOptions& options, milliseconds timeout) {
  Program program(path, args, options);
  auto status = program.Wait(timeout);
  // Read before the time-out check, so a caller also gets the partial output of a program that did
  // not finish; the Program destructor then kills it.
  if (output) *output = program.Output();
  if (!status)
    throw std::runtime_error("Run: " + path + " still runs after " +
                             std::to_string(timeout.count()) + " ms");
  return *status;
}

}  // namespace harness
