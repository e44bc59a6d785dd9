/* The floor for managed processes: posix_spawn of `sleep 30`, SIGKILL and
 * waitpid, per second.
 *   plain_spawn_stop <rounds> */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 1000;
    /* The list must end with NULL, and its first entry is the program's own name. */
    char* args[] = {"sleep", "30", NULL};
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < rounds; ++i) {
        pid_t pid;
        if (posix_spawnp(&pid, "sleep", NULL, NULL, args, environ) != 0) return 1;
        kill(pid, SIGKILL);
        /* Reaps the child, so a round ends only once the process is gone and no zombies pile up
           over the rounds. */
        waitpid(pid, NULL, 0);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double took = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    printf("posix_spawn, kill and waitpid: %.0f/s\n", rounds / took);
    return 0;
}
