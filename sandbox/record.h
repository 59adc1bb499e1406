/* One line of the sandbox's call record: "call key=value key=value ... pid=N".
 * Shared by the LD_PRELOAD shim and the sandbox agent so that every recorder
 * writes the same format that the test harness parses. */
#ifndef STATION_SANDBOX_RECORD_H
#define STATION_SANDBOX_RECORD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Environment variable naming the record file; without it lines go to stderr. */
#define STATION_RECORD_ENV "STATION_SHIM_RECORD"

struct record_line {
  char text[4096];
  size_t length;
  size_t limit; /* room for fields; the pid and the line feed always fit */
  int truncated;
};

void record_begin(struct record_line* line, const char* call);
/* Adds " key=value"; bytes outside printable ASCII, spaces and backslashes
 * are written as \xHH so that one call always stays one line. */
void record_field(struct record_line* line, const char* key, const char* value);
void record_number(struct record_line* line, const char* key, long long value);
void record_hex(struct record_line* line, const char* key, unsigned long long value);
/* Adds " pid=N" and the line feed and appends the line with one write();
 * errno is left as it was. */
void record_finish(struct record_line* line);

#ifdef __cplusplus
}
#endif

#endif
