/* station-sandbox-players: plays the instruments of the station board, so
 * that a station run in the sandbox has something to measure.
 *
 *   station-sandbox-players HEAD-NAME
 *
 * In the sandbox, with $STATION_PTY_DIR set:
 * - sonic anemometer: a frame 20 times a second on the master of ttyO4;
 * - GPS receiver: RMC and GGA sentences for every second of the real clock
 *   on the master of ttyO2, 50 ms after the second's pulse (or as many
 *   milliseconds as $STATION_GPS_DELAY_MS says: 0 to 975 in steps of 25),
 *   which goes into the PPS stand-in "/dev/nivar-pps" as the time it was
 *   seen;
 * - methane analyzer head: a TCP server announced by DNS-SD as HEAD-NAME
 *   (type _nivar-nv5630._tcp), which answers each request line with an
 *   acknowledgement and streams its column headers and DATA lines at the
 *   rate asked for (10 a second at first), timed on the tenths of a second.
 * Their values come from a generated session of a minute, looped. Whatever
 * the station writes to the instruments is read and dropped. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dns_sd.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "descriptor_passing.h"
#include "player_lines.h"

#define HEAD_PORT 5630
#define HEAD_TYPE "_nivar-nv5630._tcp"
#define MAX_CLIENTS 8
#define CLIENT_BACKLOG 65536 /* unsent bytes a client may hold before it is dropped */
#define NANOS_PER_TICK (1000000000L / PLAYER_TICKS_PER_SECOND)
#define MILLIS_PER_TICK (1000 / PLAYER_TICKS_PER_SECOND)
#define DEFAULT_GPS_DELAY_MS 50

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "station-sandbox-players: ");
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

static void die(const char* what) {
  say("%s: %s", what, strerror(errno));
  exit(125);
}

static void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) die("fcntl");
}

/* The sandbox's pty keeper hands out a copy of a pty master (SCM_RIGHTS). */
static int attach_master(const char* name) {
  const char* dir = getenv("STATION_PTY_DIR");
  if (!dir) {
    errno = ENOENT;
    die("STATION_PTY_DIR is not set");
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (snprintf(address.sun_path, sizeof address.sun_path, "%s/%s.sock", dir, name) >= (int)sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    die(name);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (connect(fd, (struct sockaddr*)&address, sizeof address) < 0) die(address.sun_path);
  int master = receive_descriptor(fd);
  if (master < 0) die(address.sun_path);
  close(fd);
  set_nonblocking(master);
  return master;
}

/* A serial line drops what its reader does not take in time, as a real one. */
static void send_bytes(int fd, const char* bytes, int length) {
  if (length > 0 && write(fd, bytes, (size_t)length) < 0 && errno != EAGAIN) die("write");
}

static void drain(int fd) {
  char scrap[4096];
  while (read(fd, scrap, sizeof scrap) > 0) {}
}

/* ---- PPS ---- */

static int open_pps(void) {
  /* Read-write, so the open does not wait for the station to read. */
  int fd = open("/dev/nivar-pps", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("/dev/nivar-pps");
  return fd;
}

static void send_pulse(int fd) {
  /* A pulse nobody read within a second is stale: a late reader gets only
   * the newest one, as from a device that keeps the last edge. */
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
    char scrap[8192];
    int take = pending - pending % 8;
    while (take > 0) {
      ssize_t n = read(fd, scrap, take < (int)sizeof scrap ? (size_t)take : sizeof scrap);
      if (n <= 0) break;
      take -= (int)n;
    }
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int32_t record[2] = {(int32_t)now.tv_sec, (int32_t)now.tv_nsec};
  send_bytes(fd, (const char*)record, sizeof record);
}

/* ---- methane head ---- */

struct client {
  int fd;
  int rate;           /* DATA lines a second; 0 stops them */
  char in[1024];
  size_t in_length;
  char out[CLIENT_BACKLOG];
  size_t out_length;
};

static struct client clients[MAX_CLIENTS];
static DNSServiceRef announcement;

static int listen_head(void) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  /* Both address families: the station prefers the link-local IPv6 address. */
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  struct sockaddr_in6 address;
  memset(&address, 0, sizeof address);
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(HEAD_PORT);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) < 0) die("bind head port");
  if (listen(fd, 16) < 0) die("listen");
  return fd;
}

static void announced(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error, const char* name,
                      const char* type, const char* domain, void* context) {
  (void)ref, (void)flags, (void)type, (void)domain, (void)context;
  if (error != kDNSServiceErr_NoError)
    say("announcing the head failed (%d)", error);
  else
    say("head %s announced", name);
}

/* Announces the head; returns the descriptor to watch, or -1 to try again. */
static int announce_head(const char* name) {
  TXTRecordRef record;
  TXTRecordCreate(&record, 0, NULL);
  TXTRecordSetValue(&record, "company", 17, "NIVAR Instruments");
  TXTRecordSetValue(&record, "model", 6, "nv5630");
  TXTRecordSetValue(&record, "ver", 5, "1.0.0");
  DNSServiceErrorType error =
      DNSServiceRegister(&announcement, 0, 0, name, HEAD_TYPE, NULL, NULL, htons(HEAD_PORT),
                         TXTRecordGetLength(&record), TXTRecordGetBytesPtr(&record), announced, NULL);
  TXTRecordDeallocate(&record);
  if (error != kDNSServiceErr_NoError) {
    static int told;
    if (!told++) say("cannot announce the head yet (%d); trying again every second", error);
    announcement = NULL;
    return -1;
  }
  return DNSServiceRefSockFD(announcement);
}

static void drop_client(struct client* c) {
  close(c->fd);
  c->fd = -1;
}

static void flush_client(struct client* c) {
  while (c->out_length > 0) {
    ssize_t n = send(c->fd, c->out, c->out_length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      drop_client(c);
      return;
    }
    memmove(c->out, c->out + n, c->out_length - (size_t)n);
    c->out_length -= (size_t)n;
  }
}

static void queue_client(struct client* c, const char* text, int length) {
  if (c->fd < 0 || length <= 0) return;
  if (c->out_length + (size_t)length > sizeof c->out) {
    /* A reader that stopped reading is dropped rather than fed half lines. */
    drop_client(c);
    return;
  }
  memcpy(c->out + c->out_length, text, (size_t)length);
  c->out_length += (size_t)length;
  flush_client(c);
}

static void accept_client(int listener) {
  int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  for (int i = 0; i < MAX_CLIENTS; ++i) {
    struct client* c = &clients[i];
    if (c->fd >= 0) continue;
    c->fd = fd;
    c->rate = 10;
    c->in_length = 0;
    c->out_length = 0;
    char headers[512];
    queue_client(c, headers, player_head_headers(headers, sizeof headers));
    return;
  }
  close(fd);
}

static void handle_request(struct client* c, const char* line) {
  if (line[0] != '<') return;
  const char* rate = strstr(line, "<rate>");
  if (rate) {
    int asked = atoi(rate + 6);
    /* Records fall on the tenths of a second: at most 10 a second. */
    c->rate = asked < 0 ? 0 : asked > 10 ? 10 : asked;
  }
  static const char ack[] = "<nivar><nv5630><ack>true</ack></nv5630></nivar>\n";
  queue_client(c, ack, (int)strlen(ack));
}

static void read_client(struct client* c) {
  ssize_t n = recv(c->fd, c->in + c->in_length, sizeof c->in - 1 - c->in_length, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    drop_client(c);
    return;
  }
  if (n < 0) return;
  c->in_length += (size_t)n;
  c->in[c->in_length] = '\0';
  char* start = c->in;
  char* end;
  while (c->fd >= 0 && (end = strchr(start, '\n')) != NULL) {
    *end = '\0';
    handle_request(c, start);
    start = end + 1;
  }
  if (c->fd < 0) return;
  c->in_length -= (size_t)(start - c->in);
  memmove(c->in, start, c->in_length);
  if (c->in_length == sizeof c->in - 1) c->in_length = 0; /* no line this long: forget it */
}

/* ---- the clock ---- */

static int start_ticks(void) {
  int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  if (fd < 0) die("timerfd_create");
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct itimerspec period;
  memset(&period, 0, sizeof period);
  period.it_interval.tv_nsec = NANOS_PER_TICK;
  period.it_value.tv_sec = now.tv_sec + 1;  /* from the next whole second on */
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &period, NULL) < 0) die("timerfd_settime");
  return fd;
}

/* The tick now due: the timer fires on the tick or a little after it. */
static long long current_tick(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * PLAYER_TICKS_PER_SECOND + now.tv_nsec / NANOS_PER_TICK;
}

/* Ticks from a second's pulse to its GPS sentences, from
 * $STATION_GPS_DELAY_MS. A real receiver reports well after the pulse: its
 * two sentences take some 300 ms at 4800 baud. */
static int gps_delay_ticks(void) {
  const char* text = getenv("STATION_GPS_DELAY_MS");
  if (!text || !text[0]) return DEFAULT_GPS_DELAY_MS / MILLIS_PER_TICK;
  char* end;
  long ms = strtol(text, &end, 10);
  if (*end || text[0] < '0' || text[0] > '9' || ms >= 1000 || ms % MILLIS_PER_TICK != 0) {
    say("STATION_GPS_DELAY_MS must be 0 to %d in steps of %d (milliseconds), not \"%s\"",
        1000 - MILLIS_PER_TICK, MILLIS_PER_TICK, text);
    exit(2);
  }
  return (int)(ms / MILLIS_PER_TICK);
}

struct board {
  int gps, sonic, pps;
  int gps_delay;  /* ticks after the pulse */
};

/* One tick. Pulse and head records on the tenths, sonic frames in between,
 * the GPS sentences of a second its delay after the pulse: by default before
 * the head's next record, later ones after several of them. */
static void play_tick(const struct board* board, long long tick) {
  time_t second = (time_t)(tick / PLAYER_TICKS_PER_SECOND);
  int part = (int)(tick % PLAYER_TICKS_PER_SECOND);
  struct player_sample sample;
  player_sample_at(tick, &sample);
  char line[512];
  if (part == 0) send_pulse(board->pps);
  if (part % 4 == 0) {
    int tenth = part / 4;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
      struct client* c = &clients[i];
      if (c->fd < 0 || c->rate <= 0 || tenth % (10 / c->rate) != 0) continue;
      queue_client(c, line, player_head_data(line, sizeof line, second, tenth * 100000000L, &sample));
    }
  }
  long long gps_tick = tick - board->gps_delay;
  if (gps_tick % PLAYER_TICKS_PER_SECOND == 0) {
    time_t gps_second = (time_t)(gps_tick / PLAYER_TICKS_PER_SECOND);
    struct player_sample fix;
    player_sample_at(gps_tick, &fix);
    send_bytes(board->gps, line, player_gps_rmc(line, sizeof line, gps_second, &fix));
    send_bytes(board->gps, line, player_gps_gga(line, sizeof line, gps_second, &fix));
  }
  if (part % 2 == 1) send_bytes(board->sonic, line, player_sonic(line, sizeof line, &sample));
}

int main(int argc, char** argv) {
  if (argc != 2 || !argv[1][0]) {
    fprintf(stderr, "usage: station-sandbox-players HEAD-NAME\n");
    return 2;
  }
  const char* head_name = argv[1];
  signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < MAX_CLIENTS; ++i) clients[i].fd = -1;
  int gps_delay = gps_delay_ticks();
  struct board board = {attach_master("ttyO2"), attach_master("ttyO4"), open_pps(), gps_delay};
  int listener = listen_head();
  int announced_fd = announce_head(head_name);
  int ticks = start_ticks();
  long long last_tick = current_tick();
  say("playing: GPS on /dev/ttyO2 %d ms after its pulses on /dev/nivar-pps, sonic on /dev/ttyO4, "
      "head %s on port %d", board.gps_delay * MILLIS_PER_TICK, head_name, HEAD_PORT);

  enum { TICKS, GPS, SONIC, LISTENER, ANNOUNCEMENT, FIRST_CLIENT };
  struct pollfd polls[FIRST_CLIENT + MAX_CLIENTS];
  for (;;) {
    polls[TICKS] = (struct pollfd){ticks, POLLIN, 0};
    polls[GPS] = (struct pollfd){board.gps, POLLIN, 0};
    polls[SONIC] = (struct pollfd){board.sonic, POLLIN, 0};
    polls[LISTENER] = (struct pollfd){listener, POLLIN, 0};
    polls[ANNOUNCEMENT] = (struct pollfd){announced_fd, POLLIN, 0};
    for (int i = 0; i < MAX_CLIENTS; ++i)
      polls[FIRST_CLIENT + i] = (struct pollfd){clients[i].fd, (short)(POLLIN | (clients[i].out_length ? POLLOUT : 0)), 0};
    if (poll(polls, FIRST_CLIENT + MAX_CLIENTS, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (polls[TICKS].revents & POLLIN) {
      uint64_t expirations;
      if (read(ticks, &expirations, sizeof expirations) < 0 && errno != EAGAIN) die("read timer");
      /* Ticks a busy machine made us miss are played late, in order, so no
       * second loses its GPS time or pulse; after a longer stall (or a
       * clock step) the instruments go on from now. */
      long long tick = current_tick();
      if (tick > last_tick && tick - last_tick <= PLAYER_TICKS_PER_SECOND)
        for (long long t = last_tick + 1; t <= tick; ++t) play_tick(&board, t);
      else if (tick != last_tick)
        play_tick(&board, tick);
      last_tick = tick;
      if (announced_fd < 0 && tick % PLAYER_TICKS_PER_SECOND == 0) announced_fd = announce_head(head_name);
    }
    if (polls[GPS].revents & POLLIN) drain(board.gps);
    if (polls[SONIC].revents & POLLIN) drain(board.sonic);
    if (polls[LISTENER].revents & POLLIN) accept_client(listener);
    if (announced_fd >= 0 && (polls[ANNOUNCEMENT].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (DNSServiceProcessResult(announcement) != kDNSServiceErr_NoError) {
        say("lost the DNS-SD daemon; announcing again");
        DNSServiceRefDeallocate(announcement);
        announcement = NULL;
        announced_fd = -1;
      }
    }
    for (int i = 0; i < MAX_CLIENTS; ++i) {
      struct client* c = &clients[i];
      short events = polls[FIRST_CLIENT + i].revents;
      if (c->fd < 0 || polls[FIRST_CLIENT + i].fd != c->fd) continue;
      if (events & POLLOUT) flush_client(c);
      if (c->fd >= 0 && (events & (POLLIN | POLLHUP | POLLERR))) read_client(c);
    }
  }
}
