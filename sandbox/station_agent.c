/* Helper processes of the station sandbox.
 *
 *   station-sandbox-agent init [--foreground] COMMAND ARGS...
 *       The sandbox's PID 1: runs COMMAND, forwards signals to it, reaps
 *       every orphan, and ends with COMMAND's status (the kernel then ends
 *       every other process of the namespace). With --foreground COMMAND
 *       becomes the terminal's foreground job, as a shell would start it.
 *   station-sandbox-agent syslog SOCKET FILE
 *       Receives syslog datagrams on SOCKET and appends each as one line to
 *       FILE. Returns once the socket is bound and goes on in the background.
 *   station-sandbox-agent ptys DIR NAME=DEVICE...
 *       Creates one raw pty per NAME, binds its slave over DEVICE, and hands
 *       a copy of its master to every client of DIR/NAME.sock (SCM_RIGHTS).
 *       Returns once everything is in place and keeps the ptys in the
 *       background.
 *   station-sandbox-agent record-run PROGRAM ARGS...
 *       Writes a "run" line to the call record; stands in for system
 *       programs that would act on the host.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "descriptor_passing.h"
#include "record.h"

static const char* program_name = "station-sandbox-agent";

static void die(const char* format, ...) {
  int error = errno;
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", program_name);
  vfprintf(stderr, format, args);
  va_end(args);
  if (error) fprintf(stderr, ": %s", strerror(error));
  fputc('\n', stderr);
  exit(125);
}

/* Leaves the caller's process, which returns 0 once the service is ready,
 * and goes on as a background process in a session of its own, so that the
 * terminal's signals meant for the command do not reach it. */
static void continue_in_background(void) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid > 0) _exit(0);
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
}

static int listen_unix(const char* path, int type) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    die("socket path %s", path);
  }
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  unlink(path);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) < 0) die("bind %s", path);
  if (chmod(path, 0666) < 0) die("chmod %s", path);
  if (type == SOCK_STREAM && listen(fd, 16) < 0) die("listen %s", path);
  return fd;
}

/* ---- init ---- */

static const int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGCONT};

static int run_init(int take_terminal, char** command) {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  for (size_t i = 0; i < sizeof forwarded_signals / sizeof forwarded_signals[0]; ++i)
    sigaddset(&waited, forwarded_signals[i]);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &waited, &original);

  int foreground = take_terminal && isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    /* A process group of its own, the terminal's foreground one: Ctrl-C
     * then reaches the command and its children only. */
    if (foreground) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    /* A shell starting us in the background may have left these ignored;
     * the command gets them as from a terminal. */
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    sigprocmask(SIG_SETMASK, &original, NULL);
    execvp(command[0], command);
    fprintf(stderr, "%s: cannot run %s: %s\n", program_name, command[0], strerror(errno));
    _exit(127);
  }
  if (foreground) setpgid(child, child);

  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&waited, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      /* The terminal signals our whole process group; a command that shares
       * it already has the signal. Anything sent to us alone is passed on. */
      if (foreground || info.si_code != SI_KERNEL) kill(child, sig);
      continue;
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child) continue;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
  }
}

/* ---- syslog receiver ---- */

static int run_syslog(const char* socket_path, const char* file) {
  int out = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) die("open %s", file);
  int fd = listen_unix(socket_path, SOCK_DGRAM);
  continue_in_background();

  static char datagram[65536];
  static char line[2 * sizeof datagram + 1];
  for (;;) {
    ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    while (n > 0 && (datagram[n - 1] == '\n' || datagram[n - 1] == '\0')) --n;
    /* One line per datagram: line breaks inside a message become "\n". */
    size_t length = 0;
    for (ssize_t i = 0; i < n; ++i) {
      char c = datagram[i];
      if (c == '\n' || c == '\r') {
        line[length++] = '\\';
        line[length++] = c == '\n' ? 'n' : 'r';
      } else if (c != '\0') {
        line[length++] = c;
      }
    }
    line[length++] = '\n';
    if (write(out, line, length) < 0) return 1;
  }
}

/* ---- pty keeper ---- */

struct pty {
  const char* name;
  int master;
  int slave;
  int listener;
};

static void make_pty(struct pty* pty, const char* device, const char* dir) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0) die("posix_openpt");
  if (grantpt(pty->master) < 0 || unlockpt(pty->master) < 0) die("unlockpt");
  char slave_path[64];
  if (ptsname_r(pty->master, slave_path, sizeof slave_path) != 0) die("ptsname");

  /* Keeping a slave open means the master never sees a hang-up while the
   * program under test has the device closed, and the settings stay. */
  pty->slave = open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slave < 0) die("open %s", slave_path);
  struct termios settings;
  if (tcgetattr(pty->slave, &settings) < 0) die("tcgetattr %s", slave_path);
  cfmakeraw(&settings);
  if (tcsetattr(pty->slave, TCSANOW, &settings) < 0) die("tcsetattr %s", slave_path);
  if (fchmod(pty->slave, 0666) < 0) die("chmod %s", slave_path);

  int node = open(device, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (node < 0) die("create %s", device);
  close(node);
  if (mount(slave_path, device, NULL, MS_BIND, NULL) < 0) die("bind %s over %s", slave_path, device);

  char socket_path[4096];
  snprintf(socket_path, sizeof socket_path, "%s/%s.sock", dir, pty->name);
  pty->listener = listen_unix(socket_path, SOCK_STREAM);
}

static void hand_out_master(int listener, int master) {
  int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  if (client < 0) return;
  send_descriptor(client, master);
  close(client);
}

static int run_ptys(const char* dir, int count, char** specs) {
  struct pty* ptys = calloc((size_t)count, sizeof *ptys);
  struct pollfd* polls = calloc((size_t)count, sizeof *polls);
  if (!ptys || !polls) die("out of memory");
  for (int i = 0; i < count; ++i) {
    char* equals = strchr(specs[i], '=');
    if (!equals || equals == specs[i] || !equals[1]) {
      errno = 0;
      die("expected NAME=DEVICE, got %s", specs[i]);
    }
    *equals = '\0';
    ptys[i].name = specs[i];
    make_pty(&ptys[i], equals + 1, dir);
    polls[i].fd = ptys[i].listener;
    polls[i].events = POLLIN;
  }
  continue_in_background();
  for (;;) {
    if (poll(polls, (nfds_t)count, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < count; ++i)
      if (polls[i].revents & POLLIN) hand_out_master(ptys[i].listener, ptys[i].master);
  }
}

/* ---- recorder for system programs ---- */

static int run_record(int count, char** args) {
  struct record_line line;
  record_begin(&line, "run");
  record_field(&line, "program", args[0]);
  for (int i = 1; i < count; ++i) {
    char key[32];
    snprintf(key, sizeof key, "arg%d", i);
    record_field(&line, key, args[i]);
  }
  record_finish(&line);
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: %s init [--foreground] COMMAND [ARGS...]\n"
          "       %s syslog SOCKET FILE\n"
          "       %s ptys DIR NAME=DEVICE...\n"
          "       %s record-run PROGRAM [ARGS...]\n",
          program_name, program_name, program_name, program_name);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const char* mode = argv[1];
  if (strcmp(mode, "init") == 0) {
    int foreground = strcmp(argv[2], "--foreground") == 0;
    if (foreground && argc < 4) usage();
    return run_init(foreground, argv + 2 + foreground);
  }
  if (strcmp(mode, "syslog") == 0 && argc == 4) return run_syslog(argv[2], argv[3]);
  if (strcmp(mode, "ptys") == 0 && argc >= 4) return run_ptys(argv[2], argc - 3, argv + 3);
  if (strcmp(mode, "record-run") == 0) return run_record(argc - 2, argv + 2);
  usage();
  return 2;
}
