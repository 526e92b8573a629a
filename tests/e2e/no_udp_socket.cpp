// Loaded with LD_PRELOAD: every IPv4 UDP socket fails as if the system had none to give, so a test
// can watch a program whose network port cannot open. Every other socket is made as usual.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int) = nullptr;
    if (domain == AF_INET && (type & 0xf) == SOCK_DGRAM) {
        errno = EACCES;
        return -1;
    }
    if (!real) real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    return real(domain, type, protocol);
}
