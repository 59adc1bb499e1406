// Helpers shared by the code that forks: the daemon's detaching and the
// running of child programs.
#ifndef COMMON_FORKING_H
#define COMMON_FORKING_H

#include <sys/types.h>

// Flushes the standard streams, so that output buffered before the fork is not
// written a second time by the child, then forks.
pid_t ForkFlushed();

// waitpid() for one child, retried while a signal interrupts it.
pid_t WaitForChild(pid_t pid, int* status);

// Points a standard descriptor (0 to 2) at "/dev/null"; throws ErrnoError.
void OpenDevNullOn(int fd);

// Marks every descriptor from `lowest` up close-on-exec, so that a program run
// from here gets none of them, whoever opened them.
void CloseOnExecFrom(int lowest);

#endif
