/*
 * Preloaded into every process that uses the emulated bus, in front of umockdev's own preload
 * library, so that each process hears every uevent of the bus, as each listener on the kernel's
 * uevent netlink group does.
 *
 * umockdev turns a uevent netlink socket into a unix datagram socket and binds it to
 * "$UMOCKDEV_DIR/event<descriptor number>", removing whatever had that name before; the testbed
 * sends each uevent to every "event[0-9]*" socket of the folder. Two processes whose uevent
 * sockets have the same descriptor number (two runs of the same program do) therefore take the
 * name from one another: the first one silently hears no uevent any more, so its libusb never
 * learns that a device left and came back at a new address, and it cannot find the device
 * again. Here such a socket gets a name of its own instead, "event<pid>-<descriptor>", which the
 * testbed's pattern still finds; the testbed removes the name once the socket is gone.
 *
 * A uevent socket is recognised by what only umockdev makes: a unix socket bound with a netlink
 * address. Every other bind goes on unchanged.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

typedef int (*BindFunction)(int, const struct sockaddr*, socklen_t);

static int sIsUmockdevUeventSocket(int fd, const struct sockaddr* address) {
    if (address == NULL || address->sa_family != AF_NETLINK) return 0;
    int domain = 0;
    socklen_t length = sizeof(domain);
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    const char* root = getenv("UMOCKDEV_DIR");
    if (root != NULL && sIsUmockdevUeventSocket(fd, address)) {
        struct sockaddr_un own;
        memset(&own, 0, sizeof(own));
        own.sun_family = AF_UNIX;
        const int written = snprintf(own.sun_path, sizeof(own.sun_path), "%s/event%ld-%d", root,
                                     (long)getpid(), fd);
        if (written > 0 && (size_t)written < sizeof(own.sun_path)) {
            unlink(own.sun_path); /* left by an earlier process with this id */
            /* Straight to the kernel: umockdev's bind would pick the shared name again. */
            return (int)syscall(SYS_bind, fd, (const struct sockaddr*)&own, sizeof(own));
        }
    }
    BindFunction next = (BindFunction)dlsym(RTLD_NEXT, "bind");
    if (next == NULL) return (int)syscall(SYS_bind, fd, address, length);
    return next(fd, address, length);
}
