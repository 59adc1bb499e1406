/*
 * Builds the lines the played instruments send, and the looping session whose values they carry.
 * Every writer goes through format, which turns a line that would be cut into -1, and each
 * instrument formats a body from one sample and hands it to its framing, which appends a checksum:
 * XOR as two hex digits for NMEA sentences and sonic frames, the byte sum modulo 256 as three
 * decimals for head lines. player_sample_at maps any tick onto the one-minute session.
 */
#include "player_lines.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int format(char* out, size_t size, const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  int n = vsnprintf(out, size, pattern, args);
  va_end(args);
  /* A return of size or more means vsnprintf cut the text; with size 8, "$A*41\r\n" needs 7
     characters plus the NUL and fits, one more character gives -1. */
  return n < 0 || (size_t)n >= size ? -1 : n;
}

static unsigned xor_of(const char* text) {
  unsigned sum = 0;
  for (; *text; ++text) sum ^= (unsigned char)*text;
  return sum;
}

int player_nmea_sentence(char* out, size_t size, const char* body) {
  return format(out, size, "$%s*%02X\r\n", body, xor_of(body));
}

int player_sonic_frame(char* out, size_t size, const char* body) {
  return format(out, size, "\x02%s\x03%02X\r\n", body, xor_of(body));
}

int player_checked_line(char* out, size_t size, const char* body) {
  unsigned sum = 0;
  /* Example: body "AB" sums to 65 + 66 = 131, so the line is "AB131\n". */
  for (const char* p = body; *p; ++p) sum += (unsigned char)*p;
  return format(out, size, "%s%03u\n", body, sum % 256);
}

/* ---- the generated session ---- */

#define SESSION_TICKS (PLAYER_TICKS_PER_SECOND * PLAYER_SESSION_SECONDS)

/* Small noise, the same at every pass of the session: a fixed linear
 * congruential sequence, so the loop joins without a step. */
static double noise(long long tick, unsigned channel) {
  /* Reducing the tick modulo SESSION_TICKS (2400) makes tick 5 and tick 2405 give the same value,
     and the channel keeps each field's noise apart. */
  unsigned long long x = (unsigned long long)(tick % SESSION_TICKS) * 0x9E3779B97F4A7C15ull + channel * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  /* The top 53 bits scaled to 0 .. 1, then stretched to -1 .. 1. */
  return (double)(x >> 11) / (double)(1ull << 53) * 2.0 - 1.0;  /* -1 .. 1 */
}

/* A wave whose period divides the session, so it loops seamlessly. */
static double wave(double t, double period, double phase) {
  return sin(2.0 * M_PI * t / period + phase);
}

void player_sample_at(long long tick, struct player_sample* s) {
  /* The second modulo keeps negative ticks inside the session too: tick -1 becomes 2399. */
  long long in_session = ((tick % SESSION_TICKS) + SESSION_TICKS) % SESSION_TICKS;
  double t = (double)in_session / PLAYER_TICKS_PER_SECOND;
  /* A light breeze from the south-west with gusts. */
  s->u = 2.1 + 0.8 * wave(t, 60, 0) + 0.35 * wave(t, 7.5, 1.0) + 0.15 * noise(in_session, 1);
  s->v = -0.9 + 0.5 * wave(t, 30, 2.0) + 0.12 * noise(in_session, 2);
  s->w = 0.05 * wave(t, 5, 0.5) + 0.06 * noise(in_session, 3);
  s->sonic_temp = 21.4 + 0.3 * wave(t, 60, 1.5) + 0.03 * noise(in_session, 4);
  /* Example: 21.4 degrees C gives 331.3 * sqrt(1.0783), about 344.0 m/s. */
  s->sound_speed = 331.3 * sqrt(1.0 + s->sonic_temp / 273.15);
  /* A receiver standing still: its fix wanders by a few centimetres. */
  s->latitude_min = 3.71420 + 0.00002 * noise(in_session / PLAYER_TICKS_PER_SECOND, 5);
  s->longitude_min = 26.15300 + 0.00002 * noise(in_session / PLAYER_TICKS_PER_SECOND, 6);
  s->altitude = 365.2 + 0.3 * noise(in_session / PLAYER_TICKS_PER_SECOND, 7);
  /* Background methane with a passing plume. */
  s->ch4 = 1.95 + 0.08 * wave(t, 20, 0.3) + 0.03 * wave(t, 3, 1.0) + 0.005 * noise(in_session, 8);
  s->head_temp = 22.1 + 0.05 * wave(t, 60, 0.7);
  s->pressure = 101.32 + 0.02 * wave(t, 60, 2.2);
  /* ppm at this pressure and temperature, as millimoles per cubic metre. */
  s->ch4_density = s->ch4 * 1e-6 * s->pressure * 1000.0 / (8.314462618 * (s->head_temp + 273.15)) * 1000.0;
  s->rssi = 62.5 + 0.4 * noise(in_session, 9);
}

/* ---- the instruments' lines ---- */

static int utc(time_t second, struct tm* fields) {
  /* A failed conversion gives -1, which every GPS writer passes on. */
  return gmtime_r(&second, fields) ? 0 : -1;
}

int player_gps_rmc(char* out, size_t size, time_t second, const struct player_sample* s) {
  struct tm t;
  if (utc(second, &t) < 0) return -1;
  char body[160];
  /* Minutes are zero-padded to eight characters after the fixed degrees, so 3.71420 becomes
     "4703.71420"; tm_mon counts from 0 and the year is written with two digits. */
  if (format(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,47%08.5f,N,015%08.5f,E,0.02,123.40,%02d%02d%02d,3.9,E,A",
             t.tm_hour, t.tm_min, t.tm_sec, s->latitude_min, s->longitude_min, t.tm_mday, t.tm_mon + 1,
             t.tm_year % 100) < 0)
    return -1;
  return player_nmea_sentence(out, size, body);
}

int player_gps_gga(char* out, size_t size, time_t second, const struct player_sample* s) {
  struct tm t;
  if (utc(second, &t) < 0) return -1;
  char body[160];
  if (format(body, sizeof body, "GPGGA,%02d%02d%02d.00,47%08.5f,N,015%08.5f,E,1,09,0.8,%.1f,M,47.3,M,,0000",
             t.tm_hour, t.tm_min, t.tm_sec, s->latitude_min, s->longitude_min, s->altitude) < 0)
    return -1;
  return player_nmea_sentence(out, size, body);
}

int player_sonic(char* out, size_t size, const struct player_sample* s) {
  char body[128];
  /* The sign is always written and the field padded with zeros: 2.1 becomes "+002.100". */
  if (format(body, sizeof body, "Q,%+08.3f,%+08.3f,%+08.3f,M,%+07.2f,%+07.2f,00,", s->u, s->v, s->w,
             s->sound_speed, s->sonic_temp) < 0)
    return -1;
  return player_sonic_frame(out, size, body);
}

int player_head_headers(char* out, size_t size) {
  return format(out, size, "%s",
                "DATAH\tSECONDS\tNANOSECONDS\tDIAG\tCH4D\tCH4\tTEMP\tPRESSURE\tRSSI\tDROPRATE\t"
                "AUX1\tAUX2\tAUX3\tAUX4\tCHK\n"
                "DATADIAGH\tBADTEMP\tBLOCKTEMPUNREG\tLASTERTEMPUNREG\tMOTORSPINNING\tNOSIGNAL\t"
                "NOTREADY\tREFUNLOCKED\n");
}

int player_head_data(char* out, size_t size, time_t second, long nanoseconds, const struct player_sample* s) {
  char body[256];
  /* The body ends in a tab so that player_checked_line's checksum becomes the last column. */
  if (format(body, sizeof body, "DATA\t%lld\t%ld\t0\t%.5f\t%.4f\t%.2f\t%.3f\t%.1f\t0\t0\t0\t0\t0\t",
             (long long)second, nanoseconds, s->ch4_density, s->ch4, s->head_temp, s->pressure, s->rssi) < 0)
    return -1;
  return player_checked_line(out, size, body);
}
