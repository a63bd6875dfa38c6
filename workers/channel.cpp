/*
 * Moves whole buffers over a socket by looping until the size is used up; a size of 0 succeeds
 * without a system call.
 */
#include "workers/channel.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace inktex::workers {

bool write_all(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        // End of file can come after part of the buffer has been filled, so after false the
        // contents must not be used.
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace inktex::workers
