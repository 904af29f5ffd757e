// The floor of the scheduler timing benchmark: sleeps to each tick of a period with an absolute
// clock_nanosleep and starts the child with posix_spawn, nothing else.
//   usage: bench_schedulertiming_floor CHILD SECONDS PERIOD_SECONDS
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CHILD SECONDS PERIOD_SECONDS\n", argv[0]);
        return 2;
    }
    const long seconds = std::atol(argv[2]);
    const long period = std::atol(argv[3]);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t end = now.tv_sec + seconds;
    time_t tick = (now.tv_sec / period + 1) * period;
    char *childArgv[] = {argv[1], nullptr};
    for (; tick <= end; tick += period) {
        const timespec at{tick, 0};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[1], nullptr, nullptr, childArgv, environ) != 0)
            std::perror("posix_spawn");
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    while (wait(nullptr) > 0) {
    }
    return 0;
}
