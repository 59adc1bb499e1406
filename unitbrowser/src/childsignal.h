// The ends of child programs reach the toolkit on the GUI thread alone. The
// toolkit's SIGCHLD handler wakes its loop through a flag and a pipe that
// two threads running it at once leave wrong (two wake-ups in the pipe, or
// none ever again), and threads of the toolkit's libraries (GLib's pool)
// leave signals unblocked. So SIGCHLD is kept blocked in every thread, and a
// signalfd watched by the GUI thread's loop runs the toolkit's handler there.
#ifndef UNITBROWSER_CHILDSIGNAL_H
#define UNITBROWSER_CHILDSIGNAL_H

#include "reversecompare.h"

// Before any other thread starts (threads inherit it). Child programs start
// with SIGCHLD unblocked again, as any program does.
void BlockChildSignal();
// Once the toolkit is up, on the GUI thread; false, with a message, when the
// signal cannot be watched.
bool WatchChildSignal();

#endif
