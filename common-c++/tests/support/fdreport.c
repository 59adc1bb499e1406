/* Test helper run as a child program: writes "descriptor target" lines for
   every descriptor it was started with to the file named by its argument. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    char lines[8192];
    size_t used = 0;
    DIR* dir;
    struct dirent* entry;
    FILE* out;

    if (argc != 2)
        return 2;
    dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    while ((entry = readdir(dir)) != NULL) {
        char path[300], target[256];
        ssize_t n;
        int fd;
        if (entry->d_name[0] == '.')
            continue;
        fd = atoi(entry->d_name);
        if (fd == dirfd(dir))
            continue;
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        n = readlink(path, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        used += (size_t)snprintf(lines + used, sizeof lines - used, "%d %s\n", fd, target);
    }
    closedir(dir);
    out = fopen(argv[1], "w");
    if (!out)
        return 4;
    fputs(lines, out);
    return fclose(out) == 0 ? 0 : 5;
}
