/*
 * Passes an open descriptor to another process over a unix socket as SCM_RIGHTS ancillary data.
 * Both sides build the same one-byte message through prepare. The receiver reports a closed
 * connection as ECONNRESET and a message without a descriptor as EPROTO.
 */
#define _GNU_SOURCE
#include "descriptor_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

/* The cmsghdr member gives the control buffer the alignment the CMSG macros expect. */
union descriptor_control {
  struct cmsghdr header;
  char space[CMSG_SPACE(sizeof(int))];
};

/* Points the message at one data byte and a zeroed control buffer large enough for one descriptor. */
static void prepare(struct msghdr* message, struct iovec* data, char* byte, union descriptor_control* control) {
  data->iov_base = byte;
  data->iov_len = 1;
  memset(control, 0, sizeof *control);
  memset(message, 0, sizeof *message);
  message->msg_iov = data;
  message->msg_iovlen = 1;
  message->msg_control = control->space;
  message->msg_controllen = sizeof control->space;
}

/* A descriptor cannot travel alone over a stream socket, so one data byte carries it. */
int send_descriptor(int socket_fd, int fd) {
  char byte = 'M';
  struct iovec data;
  union descriptor_control control;
  struct msghdr message;
  prepare(&message, &data, &byte, &control);
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  /* MSG_NOSIGNAL turns a closed peer into an EPIPE return instead of a SIGPIPE signal. */
  return (int)sendmsg(socket_fd, &message, MSG_NOSIGNAL);
}

int receive_descriptor(int socket_fd) {
  char byte;
  struct iovec data;
  union descriptor_control control;
  struct msghdr message;
  prepare(&message, &data, &byte, &control);
  ssize_t n;
  do {
    n = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n == 0) errno = ECONNRESET;
    return -1;
  }
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
    errno = EPROTO;
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}
