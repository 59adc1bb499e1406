/* Handing a descriptor to another process over a unix socket (SCM_RIGHTS):
 * the pty keeper gives out its masters this way. */
#ifndef STATION_SANDBOX_DESCRIPTOR_PASSING_H
#define STATION_SANDBOX_DESCRIPTOR_PASSING_H

/* Sends `fd` with one byte; returns what sendmsg() returned. */
int send_descriptor(int socket_fd, int fd);
/* The descriptor received (close-on-exec), or -1 with errno set. */
int receive_descriptor(int socket_fd);

#endif
