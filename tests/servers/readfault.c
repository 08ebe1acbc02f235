/* A disk that returns one read wrong, for tests: loaded with LD_PRELOAD, it
   alters one byte in the middle of the Nth read() of at least 64 KiB
   (N from KX_READ_FAULT_AT). Reads by position (pread) are left alone, so a
   program that reads the same bytes both ways sees two different answers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int large_reads;

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (!real_read)
        real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const ssize_t n = real_read(fd, buffer, count);
    const char* at = getenv("KX_READ_FAULT_AT");
    if (n >= 65536 && at && atomic_fetch_add(&large_reads, 1) + 1 == atoi(at))
        ((unsigned char*)buffer)[n / 2] ^= 0x10;
    return n;
}
