/* The floor: the least a client can do over the pseudo-terminal, in plain C on one thread.
 *
 *   trelk-floor-client rt PATH N       N GetFirmwareVersion round trips (after a warm-up)
 *   trelk-floor-client spin PATH N     the same, reading without blocking in a busy loop: the
 *                                      lowest latency there is, at the price of a whole core
 *   trelk-floor-client rt-thread PATH N   as rt, with a second thread that only sleeps (in
 *                                      pause()) the whole time: what the mere existence of a
 *                                      receive thread costs a blocking client on this machine
 *   trelk-floor-client stream PATH     one RequestEvents; reads 1024 bytes at a time, frames the
 *                                      packets and checks the counter words until the type-6 packet
 *
 * Prints one JSON object on stdout. Round trips: the median and mean wall time per round trip
 * and the process's CPU time (user + system) per round trip. Stream: words received, words lost
 * (gaps in the counter), seconds from the request to the last packet, words per second.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double cpuSeconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

static int openDevice(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios tio;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || tcgetattr(fd, &tio) != 0) {
        perror(path);
        exit(1);
    }
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        perror("tcsetattr");
        exit(1);
    }
    return fd;
}

static void readExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            fprintf(stderr, "read: %s\n", r == 0 ? "end of file" : strerror(errno));
            exit(1);
        }
        p += r;
        n -= (size_t)r;
    }
}

static int cmpDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static void* sleepForGood(void* unused) {
    (void)unused;
    for (;;) pause();
    return NULL;
}

static int roundTrips(const char* path, long n, int spin) {
    int fd = openDevice(path);
    if (spin) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    static const uint8_t request[2] = {0x08, 0x00};
    uint8_t reply[5];
    double* samples = malloc(sizeof(double) * (size_t)n);
    double cpu0 = 0;
    for (long i = -200; i < n; ++i) { /* the first 200 warm caches and the scheduler */
        if (i == 0) cpu0 = cpuSeconds();
        double t0 = now();
        if (write(fd, request, sizeof request) != (ssize_t)sizeof request) {
            perror("write");
            return 1;
        }
        readExactly(fd, reply, sizeof reply);
        if (reply[0] != 0x08 || reply[1] != 0x03) {
            fprintf(stderr, "unexpected reply %02x %02x\n", reply[0], reply[1]);
            return 1;
        }
        if (i >= 0) samples[i] = now() - t0;
    }
    double cpu = cpuSeconds() - cpu0;
    double total = 0;
    for (long i = 0; i < n; ++i) total += samples[i];
    qsort(samples, (size_t)n, sizeof(double), cmpDouble);
    printf("{\"rt_median_us\": %.3f, \"rt_p99_us\": %.3f, \"rt_mean_us\": %.3f, \"cpu_us_per_rt\": %.3f, \"n\": %ld}\n",
           samples[n / 2] * 1e6, samples[n * 99 / 100] * 1e6, total / (double)n * 1e6, cpu / (double)n * 1e6, n);
    free(samples);
    close(fd);
    return 0;
}

static int stream(const char* path) {
    int fd = openDevice(path);
    static const uint8_t request[4] = {0x2C, 0x02, 0xFF, 0xFF};
    uint8_t buf[4096];
    size_t have = 0;
    uint64_t words = 0, lost = 0;
    uint16_t expect = 0;
    double t0 = now();
    if (write(fd, request, sizeof request) != (ssize_t)sizeof request) {
        perror("write");
        return 1;
    }
    for (int done = 0; !done;) {
        ssize_t r = read(fd, buf + have, 1024);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            perror("read");
            return 1;
        }
        have += (size_t)r;
        size_t off = 0;
        while (have - off >= 2) {
            uint16_t header = (uint16_t)((buf[off] << 8) | buf[off + 1]);
            size_t size = (size_t)(header & 0x3FF) + 2;
            if (have - off < size) break;
            const uint8_t* body = buf + off + 2;
            for (size_t k = 0; 2 * k + 1 < size - 2; ++k) { /* an odd last byte is no word */
                uint16_t w = (uint16_t)((body[2 * k] << 8) | body[2 * k + 1]);
                lost += (uint16_t)(w - expect);
                expect = (uint16_t)(w + 1);
                ++words;
            }
            if ((header >> 10) == 6) done = 1;
            off += size;
        }
        memmove(buf, buf + off, have - off);
        have -= off;
    }
    double seconds = now() - t0;
    printf("{\"events\": %llu, \"lost\": %llu, \"seconds\": %.6f, \"events_per_s\": %.1f}\n",
           (unsigned long long)words, (unsigned long long)lost, seconds, (double)words / seconds);
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "rt") == 0) {
        long n = atol(argv[3]);
        if (n < 2) n = 2;
        return roundTrips(argv[2], n, 0);
    }
    if (argc == 4 && strcmp(argv[1], "spin") == 0) {
        long n = atol(argv[3]);
        if (n < 2) n = 2;
        return roundTrips(argv[2], n, 1);
    }
    if (argc == 4 && strcmp(argv[1], "rt-thread") == 0) {
        long n = atol(argv[3]);
        if (n < 2) n = 2;
        pthread_t sleeper;
        if (pthread_create(&sleeper, NULL, sleepForGood, NULL) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
        return roundTrips(argv[2], n, 0);
    }
    if (argc == 3 && strcmp(argv[1], "stream") == 0) return stream(argv[2]);
    fprintf(stderr, "usage: %s rt PATH N | spin PATH N | rt-thread PATH N | stream PATH\n", argv[0]);
    return 2;
}
