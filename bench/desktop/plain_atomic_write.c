/* The floor for the workspace write: create a temporary file, write,
 * fsync, rename over the target, fsync the folder; nothing else.
 *   plain_atomic_write <folder> <bytes> <rounds> */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const size_t size = (size_t)atol(argv[2]);
    const int rounds = atoi(argv[3]);
    char* content = malloc(size);
    memset(content, 'w', size);
    const int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (dir < 0) return 1;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < rounds; ++i) {
        const int fd = openat(dir, ".plain.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, content, size) != (ssize_t)size || fsync(fd) != 0) return 1;
        if (renameat(dir, ".plain.tmp", dir, "plain.txt") != 0 || fsync(dir) != 0) return 1;
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double took = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("plain write-fsync-rename %zu bytes: %.0f/s\n", size, rounds / took);
    return 0;
}
