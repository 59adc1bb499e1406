// Scope guard for privileged calls: the effective user is root inside the
// scope and back to what it was after it. The process needs root as its real
// or saved user.
#ifndef COMMON_SUPERUSER_H
#define COMMON_SUPERUSER_H

#include <sys/types.h>

class SuperUser {
public:
    SuperUser();    // throws std::runtime_error when root cannot be gained
    ~SuperUser();   // aborts the process when the old user cannot be restored

    SuperUser(const SuperUser&) = delete;
    SuperUser& operator=(const SuperUser&) = delete;

private:
    uid_t saved_euid_;
};

#endif
