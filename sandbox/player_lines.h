/* What the played instruments say: NMEA sentences of the GPS receiver,
 * frames of the sonic anemometer, lines of the methane analyzer head, and
 * the generated measurement session whose values they carry. Kept apart
 * from the player's loop so that the formats can be checked on their own. */
#ifndef STATION_SANDBOX_PLAYER_LINES_H
#define STATION_SANDBOX_PLAYER_LINES_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks of the player's clock: every 25 ms. */
#define PLAYER_TICKS_PER_SECOND 40
/* The session repeats after this many seconds (every period divides it). */
#define PLAYER_SESSION_SECONDS 60

/* One instant of the generated session. */
struct player_sample {
  double u, v, w;       /* wind components, m/s */
  double sound_speed;   /* m/s */
  double sonic_temp;    /* degrees C */
  double latitude_min;  /* minutes past the whole degree */
  double longitude_min;
  double altitude;      /* m */
  double ch4;           /* ppm */
  double ch4_density;   /* mmol/m3 */
  double head_temp;     /* degrees C */
  double pressure;      /* kPa */
  double rssi;          /* % */
};

/* The session's values at a tick (any tick: the session loops). */
void player_sample_at(long long tick, struct player_sample* sample);

/* Each writes one complete line into out (NUL-terminated) and returns its
 * length, or -1 when it does not fit. */

/* "$" body "*" XOR of the body as two hex digits, "\r\n". */
int player_nmea_sentence(char* out, size_t size, const char* body);
/* STX body ETX, XOR of the body as two hex digits, "\r\n". */
int player_sonic_frame(char* out, size_t size, const char* body);
/* body (ending in a tab), the sum of its bytes modulo 256 as three decimal
 * digits, "\n". */
int player_checked_line(char* out, size_t size, const char* body);

/* GPS time (RMC) and position (GGA) sentences for a whole second. */
int player_gps_rmc(char* out, size_t size, time_t second, const struct player_sample* sample);
int player_gps_gga(char* out, size_t size, time_t second, const struct player_sample* sample);
/* The anemometer's frame. */
int player_sonic(char* out, size_t size, const struct player_sample* sample);
/* The head's column header lines (DATAH, then DATADIAGH) and one DATA line. */
int player_head_headers(char* out, size_t size);
int player_head_data(char* out, size_t size, time_t second, long nanoseconds,
                     const struct player_sample* sample);

#ifdef __cplusplus
}
#endif

#endif
