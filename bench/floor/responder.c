/* The smallest board a benchmark can talk to: a pseudo-terminal whose master end answers
 * GetFirmwareVersion and GetTeensySN and streams counter words on RequestEvents, and nothing else.
 * Every client in the benchmark (the C floor, the Python reference, the driver) talks to this
 * same peer, so their figures differ only by what the client does.
 *
 *   trelk-floor-responder [--events N] [--unsolicited N]
 *
 * Prints the slave's path on one line of stdout, then serves until it is killed. Replies:
 *   GetFirmwareVersion (0x0800)   -> 08 03 01 0C 05
 *   GetTeensySN        (0x3C00)   -> 20 04 00 C0 FF EE, then --unsolicited N counter words in
 *                                    type-5 packets that nobody asked for (idle-growth check)
 *   RequestEvents      (0x2C02)   -> N counter words (--events, default 1000000) in type-5 packets
 *                                    of 511 words, then one empty type-6 packet
 *   anything else                 -> status 5 (UnknownCommand)
 * Counter word i of a stream is (i mod 65536), so a reader counts lost words from the gaps.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { WORDS_PER_PACKET = 511, PACKET_BYTES = 2 + 2 * WORDS_PER_PACKET };

static int writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Sends `count` counter words starting at word 0, as full type-5 packets and one shorter last
 * one; then, when `last` is set, an empty type-6 packet ends the stream. */
static int streamCounter(int fd, uint64_t count, int last) {
    static uint8_t pkt[PACKET_BYTES];
    uint64_t i = 0;
    while (i < count) {
        uint64_t left = count - i;
        unsigned n = left < WORDS_PER_PACKET ? (unsigned)left : WORDS_PER_PACKET;
        uint16_t header = (uint16_t)((5u << 10) | (2u * n));
        pkt[0] = (uint8_t)(header >> 8);
        pkt[1] = (uint8_t)header;
        for (unsigned k = 0; k < n; ++k, ++i) {
            pkt[2 + 2 * k] = (uint8_t)(i >> 8);
            pkt[3 + 2 * k] = (uint8_t)i;
        }
        if (writeAll(fd, pkt, 2 + 2 * (size_t)n) != 0) return -1;
    }
    if (last) {
        static const uint8_t end[2] = {0x18, 0x00};
        if (writeAll(fd, end, sizeof end) != 0) return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    uint64_t events = 1000000, unsolicited = 0;
    for (int a = 1; a + 1 < argc; a += 2) {
        if (strcmp(argv[a], "--events") == 0) events = strtoull(argv[a + 1], NULL, 10);
        else if (strcmp(argv[a], "--unsolicited") == 0) unsolicited = strtoull(argv[a + 1], NULL, 10);
        else {
            fprintf(stderr, "usage: %s [--events N] [--unsolicited N]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("posix_openpt");
        return 1;
    }
    const char* slaveName = ptsname(master);
    /* Holding the slave open keeps the master from reading EIO between two clients, and
     * raw mode from here on means no byte is ever translated, whoever opens it next. */
    int slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios tio;
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        perror("slave");
        return 1;
    }
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    printf("%s\n", slaveName);
    fflush(stdout);

    uint8_t buf[4096];
    size_t have = 0;
    for (;;) {
        ssize_t r = read(master, buf + have, sizeof buf - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        have += (size_t)r;
        size_t off = 0;
        while (have - off >= 2) {
            uint16_t header = (uint16_t)((buf[off] << 8) | buf[off + 1]);
            size_t size = (size_t)(header & 0x3FF) + 2;
            if (have - off < size) break;
            int type = header >> 10;
            int rc = 0;
            if (type == 2) {
                static const uint8_t fw[5] = {0x08, 0x03, 1, 12, 5};
                rc = writeAll(master, fw, sizeof fw);
            } else if (type == 15) {
                static const uint8_t sn[6] = {0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE};
                rc = writeAll(master, sn, sizeof sn);
                if (rc == 0 && unsolicited > 0) rc = streamCounter(master, unsolicited, 0);
            } else if (type == 11) {
                rc = streamCounter(master, events, 1);
            } else {
                static const uint8_t unknown[3] = {0x04, 0x01, 5};
                rc = writeAll(master, unknown, sizeof unknown);
            }
            if (rc != 0) return 0;
            off += size;
        }
        memmove(buf, buf + off, have - off);
        have -= off;
    }
}
