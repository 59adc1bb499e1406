#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Appends `count` bytes as a unit, or marks the line cut: an escape
 * sequence is never split. */
static void append(struct record_line* line, const char* bytes, size_t count) {
  if (line->truncated || line->length + count > line->limit) {
    line->truncated = 1;
    return;
  }
  memcpy(line->text + line->length, bytes, count);
  line->length += count;
}

static void append_text(struct record_line* line, const char* text) {
  append(line, text, strlen(text));
}

static void append_escaped(struct record_line* line, const char* value) {
  static const char digits[] = "0123456789abcdef";
  for (const unsigned char* p = (const unsigned char*)value; *p; ++p) {
    if (*p <= ' ' || *p >= 0x7f || *p == '\\') {
      char escape[4] = {'\\', 'x', digits[*p >> 4], digits[*p & 0xf]};
      append(line, escape, sizeof escape);
    } else {
      append(line, (const char*)p, 1);
    }
  }
}

void record_begin(struct record_line* line, const char* call) {
  line->length = 0;
  line->limit = sizeof line->text - 64;
  line->truncated = 0;
  append_text(line, call);
}

void record_field(struct record_line* line, const char* key, const char* value) {
  size_t start = line->length;
  int was_truncated = line->truncated;
  append_text(line, " ");
  append_text(line, key);
  append_text(line, "=");
  if (value)
    append_escaped(line, value);
  else
    append_text(line, "(null)");
  /* A field that does not fit is left out whole, so the line still reads back. */
  if (line->truncated && !was_truncated) line->length = start;
}

void record_number(struct record_line* line, const char* key, long long value) {
  char text[32];
  snprintf(text, sizeof text, "%lld", value);
  record_field(line, key, text);
}

void record_hex(struct record_line* line, const char* key, unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", value);
  record_field(line, key, text);
}

void record_finish(struct record_line* line) {
  int saved_errno = errno;
  int truncated = line->truncated;
  /* The tail goes into the room kept for it. */
  line->truncated = 0;
  line->limit = sizeof line->text - 1;
  record_number(line, "pid", (long long)getpid());
  if (truncated) record_field(line, "truncated", "yes");
  line->text[line->length++] = '\n';

  const char* path = getenv(STATION_RECORD_ENV);
  int fd = (path && *path) ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  /* One write per line: O_APPEND keeps lines from several processes whole. */
  ssize_t written = write(fd >= 0 ? fd : STDERR_FILENO, line->text, line->length);
  (void)written;
  if (fd >= 0) close(fd);
  errno = saved_errno;
}
