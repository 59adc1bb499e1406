/* Test-only LD_PRELOAD library for the station sandbox.
 *
 * Calls that would change the host (clock, frequency, reboot, the USB disk's
 * mount) are written to the record file named by STATION_SHIM_RECORD instead
 * of being performed. The disk's vfat mount of "/dev/sda1" becomes a bind of
 * the directory named by STATION_USB_DISK_DIR (this kernel has no vfat), and
 * its unmount undoes that bind. The hardware clock "/dev/rtc0", which the
 * sandbox lacks, has a stand-in: opening it gives a descriptor of its own,
 * and setting its time is recorded. Everything else passes through to libc.
 * The sandbox also drops CAP_SYS_TIME and CAP_SYS_BOOT, so a call this
 * library misses fails instead of reaching the host.
 *
 * STATION_SHIM_REFUSE, a comma-separated list of "settimeofday" and
 * "RTC_SET_TIME", makes those calls fail (EPERM, EIO) as a board's may; they
 * are recorded all the same. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
/* The library stands in for libc's own names, open and open64 alike: the
 * build's large-file renaming would make the one the other. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/rtc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include "record.h"

#define USB_DISK_DEVICE "/dev/sda1"
#define USB_DISK_DIR "/home/nivar/data"
#define USB_DISK_DIR_ENV "STATION_USB_DISK_DIR"

/* Lets a test check that the library is loaded before it calls anything
 * that would otherwise reach the kernel. */
int station_shim_active = 1;

static void* next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    struct record_line line;
    record_begin(&line, "shim-error");
    record_field(&line, "missing", name);
    record_finish(&line);
    abort();
  }
  return symbol;
}

/* libc declares these pointers non-null, so the compiler would drop a plain
 * test; a caller may still pass NULL, which the kernel answers with EFAULT.
 * This hides what the declaration claims. */
static inline int is_null(const void* pointer) {
  __asm__("" : "+r"(pointer));
  return pointer == NULL;
}

static void record_result(struct record_line* line, int result, int error) {
  record_number(line, "result", result);
  if (result < 0) record_field(line, "errno", strerrorname_np(error) ? strerrorname_np(error) : "?");
}

/* Whether STATION_SHIM_REFUSE names the call; read at each call, so a test
 * can change it between calls. */
static int refused(const char* call) {
  const char* list = getenv("STATION_SHIM_REFUSE");
  size_t length = strlen(call);
  while (list && *list) {
    const char* end = strchr(list, ',');
    size_t word = end ? (size_t)(end - list) : strlen(list);
    if (word == length && memcmp(list, call, length) == 0) return 1;
    list = end ? end + 1 : NULL;
  }
  return 0;
}

/* ---- system time ---- */

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
  int refuse = refused("settimeofday");
  struct record_line line;
  record_begin(&line, "settimeofday");
  if (tv) {
    record_number(&line, "sec", (long long)tv->tv_sec);
    record_number(&line, "usec", (long long)tv->tv_usec);
  } else {
    record_field(&line, "tv", NULL);
  }
  if (tz) {
    record_number(&line, "minuteswest", tz->tz_minuteswest);
    record_number(&line, "dsttime", tz->tz_dsttime);
  }
  if (refuse) record_result(&line, -1, EPERM);
  record_finish(&line);
  if (refuse) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int clock_settime(clockid_t clock, const struct timespec* ts) {
  struct record_line line;
  record_begin(&line, "clock_settime");
  record_number(&line, "clock", clock);
  if (!is_null(ts)) {
    record_number(&line, "sec", (long long)ts->tv_sec);
    record_number(&line, "nsec", (long long)ts->tv_nsec);
  }
  record_finish(&line);
  return 0;
}

int adjtime(const struct timeval* delta, struct timeval* olddelta) {
  static int (*next)(const struct timeval*, struct timeval*);
  if (is_null(delta)) {  /* only reads the outstanding adjustment */
    if (!next) next = next_symbol("adjtime");
    return next(delta, olddelta);
  }
  struct record_line line;
  record_begin(&line, "adjtime");
  record_number(&line, "sec", (long long)delta->tv_sec);
  record_number(&line, "usec", (long long)delta->tv_usec);
  record_finish(&line);
  if (olddelta) memset(olddelta, 0, sizeof *olddelta);
  return 0;
}

/* adjtimex and its aliases: mode 0 and the single-shot read only read the
 * kernel's state and pass through; anything else is recorded. */
static int is_read_only(unsigned int modes) {
  return modes == 0 || modes == ADJ_OFFSET_SS_READ;
}

static int record_timex(const char* call, const clockid_t* clock, const struct timex* buf) {
  struct record_line line;
  record_begin(&line, call);
  if (clock) record_number(&line, "clock", *clock);
  record_hex(&line, "modes", buf->modes);
  if (buf->modes & ADJ_OFFSET) record_number(&line, "offset", buf->offset);
  if (buf->modes & ADJ_FREQUENCY) record_number(&line, "freq", buf->freq);
  if (buf->modes & ADJ_MAXERROR) record_number(&line, "maxerror", buf->maxerror);
  if (buf->modes & ADJ_ESTERROR) record_number(&line, "esterror", buf->esterror);
  if (buf->modes & ADJ_STATUS) record_number(&line, "status", buf->status);
  if (buf->modes & ADJ_TIMECONST) record_number(&line, "constant", buf->constant);
  if (buf->modes & ADJ_TICK) record_number(&line, "tick", buf->tick);
  record_finish(&line);

  /* Answer with the clock's real state, as the call would on success. */
  static int (*next_adjtimex)(struct timex*);
  if (!next_adjtimex) next_adjtimex = next_symbol("adjtimex");
  struct timex state;
  memset(&state, 0, sizeof state);
  int result = next_adjtimex(&state);
  return result < 0 ? TIME_OK : result;
}

typedef int (*timex_call)(struct timex*);

static int adjust(const char* symbol, const char* call, timex_call* next, struct timex* buf) {
  if (is_null(buf) || is_read_only(buf->modes)) {
    if (!*next) *next = (timex_call)next_symbol(symbol);
    return (*next)(buf);
  }
  return record_timex(call, NULL, buf);
}

int adjtimex(struct timex* buf) {
  static timex_call next;
  return adjust("adjtimex", "adjtimex", &next, buf);
}

int __adjtimex(struct timex* buf) {
  static timex_call next;
  return adjust("__adjtimex", "adjtimex", &next, buf);
}

int ntp_adjtime(struct timex* buf) {
  static timex_call next;
  return adjust("ntp_adjtime", "ntp_adjtime", &next, buf);
}

int clock_adjtime(clockid_t clock, struct timex* buf) {
  static int (*next)(clockid_t, struct timex*);
  if (is_null(buf) || is_read_only(buf->modes)) {
    if (!next) next = next_symbol("clock_adjtime");
    return next(clock, buf);
  }
  return record_timex("clock_adjtime", &clock, buf);
}

/* ---- reboot ---- */

int reboot(int howto) {
  struct record_line line;
  record_begin(&line, "reboot");
  record_hex(&line, "howto", (unsigned int)howto);
  record_finish(&line);
  /* As if the reboot had not happened: the caller goes on after the call. */
  return 0;
}

/* ---- the USB disk ---- */

/* The mount point of the disk's bind in this process, for an unmount by
 * device name. */
static char disk_target[PATH_MAX];

static int same_path(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  while (la > 1 && a[la - 1] == '/') --la;
  while (lb > 1 && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

static int is_disk_target(const char* target) {
  return target && (same_path(target, USB_DISK_DEVICE) || same_path(target, USB_DISK_DIR) ||
                    (disk_target[0] && same_path(target, disk_target)));
}

int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) {
  static int (*next)(const char*, const char*, const char*, unsigned long, const void*);
  if (!next) next = next_symbol("mount");
  if (!source || !same_path(source, USB_DISK_DEVICE)) return next(source, target, type, flags, data);

  int result = 0;
  int error = 0;
  const char* disk = getenv(USB_DISK_DIR_ENV);
  if (flags & MS_REMOUNT) {
    /* Nothing to change on a bind. */
  } else if (!disk || !*disk) {
    result = -1;
    error = ENXIO;
  } else {
    result = next(disk, target, NULL, MS_BIND, NULL);
    error = errno;
    if (result == 0 && target && strlen(target) < sizeof disk_target) strcpy(disk_target, target);
  }

  struct record_line line;
  record_begin(&line, "mount");
  record_field(&line, "source", source);
  record_field(&line, "target", target);
  record_field(&line, "type", type);
  record_hex(&line, "flags", flags);
  /* The disk's file systems take text options. */
  record_field(&line, "data", data ? (const char*)data : "");
  record_result(&line, result, error);
  record_finish(&line);
  errno = error;
  return result;
}

static int unmount_disk(const char* call, const char* target, int flags) {
  static int (*next)(const char*, int);
  if (!next) next = next_symbol("umount2");
  const char* point = target;
  if (same_path(target, USB_DISK_DEVICE)) point = disk_target[0] ? disk_target : USB_DISK_DIR;

  int result = next(point, flags);
  int error = errno;
  if (result == 0 && disk_target[0] && same_path(point, disk_target)) disk_target[0] = '\0';

  struct record_line line;
  record_begin(&line, call);
  record_field(&line, "target", target);
  record_hex(&line, "flags", (unsigned int)flags);
  record_result(&line, result, error);
  record_finish(&line);
  errno = error;
  return result;
}

int umount(const char* target) {
  static int (*next)(const char*);
  if (!is_disk_target(target)) {
    if (!next) next = next_symbol("umount");
    return next(target);
  }
  return unmount_disk("umount", target, 0);
}

int umount2(const char* target, int flags) {
  static int (*next)(const char*, int);
  if (!is_disk_target(target)) {
    if (!next) next = next_symbol("umount2");
    return next(target, flags);
  }
  return unmount_disk("umount2", target, flags);
}

/* ---- the hardware clock ---- */

#define RTC_DEVICE "/dev/rtc0"
#define RTC_STAND_IN "station-rtc0"

/* The stand-in is a memory file by that name: its descriptors are known by
 * their link in /proc, so no state is kept across calls. */
static int is_rtc_stand_in(int fd) {
  char link[64], target[128];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return strncmp(target, "/memfd:" RTC_STAND_IN " ", sizeof "/memfd:" RTC_STAND_IN) == 0;
}

static int open_rtc(const char* path, int flags) {
  int fd = memfd_create(RTC_STAND_IN, (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  int error = errno;
  struct record_line line;
  record_begin(&line, "open");
  record_field(&line, "path", path);
  record_hex(&line, "flags", (unsigned int)flags);
  record_result(&line, fd, error);
  record_finish(&line);
  errno = error;
  return fd;
}

static mode_t open_mode(int flags, va_list arguments) {
  int needs_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  return needs_mode ? (mode_t)va_arg(arguments, int) : 0;
}

static int is_rtc(const char* path) { return !is_null(path) && strcmp(path, RTC_DEVICE) == 0; }

/* open, open64, openat and openat64 alike: the stand-in for the clock, the
 * next library's call for everything else. */
#define OPEN_WRAPPER(name, params, args)                             \
  int name params {                                                  \
    static int (*next) params;                                       \
    va_list arguments;                                               \
    va_start(arguments, flags);                                      \
    mode_t mode = open_mode(flags, arguments);                       \
    va_end(arguments);                                               \
    if (is_rtc(path)) return open_rtc(path, flags);                  \
    if (!next) next = (int (*) params)next_symbol(#name);            \
    return next args;                                                \
  }

OPEN_WRAPPER(open, (const char* path, int flags, ...), (path, flags, mode))
OPEN_WRAPPER(open64, (const char* path, int flags, ...), (path, flags, mode))
OPEN_WRAPPER(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
OPEN_WRAPPER(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))

static int set_rtc(int fd, const struct rtc_time* time) {
  int refuse = refused("RTC_SET_TIME");
  struct record_line line;
  record_begin(&line, "ioctl");
  record_number(&line, "fd", fd);
  record_field(&line, "request", "RTC_SET_TIME");
  if (!is_null(time)) {
    record_number(&line, "year", time->tm_year + 1900LL);
    record_number(&line, "month", time->tm_mon + 1LL);
    record_number(&line, "day", time->tm_mday);
    record_number(&line, "hour", time->tm_hour);
    record_number(&line, "minute", time->tm_min);
    record_number(&line, "second", time->tm_sec);
  }
  int error = refuse ? EIO : is_null(time) ? EFAULT : 0;
  record_result(&line, error ? -1 : 0, error);
  record_finish(&line);
  if (error) {
    errno = error;
    return -1;
  }
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*next)(int, unsigned long, ...);
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == RTC_SET_TIME && is_rtc_stand_in(fd)) return set_rtc(fd, argument);
  if (!next) next = (int (*)(int, unsigned long, ...))next_symbol("ioctl");
  return next(fd, request, argument);
}
