// Error codes, POSIX: errno values stand for the Windows codes, one record for
// the base services and the sockets alike.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace {

std::uint32_t saved_error;

}  // namespace

namespace posix {

bool false_keeping_errno() {
    saved_error = static_cast<std::uint32_t>(errno);
    return false;
}

bool false_with_errno(int code) {
    errno = code;
    return false_keeping_errno();
}

}  // namespace posix

// Windows keeps two records; here one errno holds both kinds of code.
unsigned long last_error() { return saved_error; }
unsigned int last_socket_error() { return saved_error; }

std::uint32_t end_of_file_code() { return ENODATA; }

void describe_error(std::uint32_t code, char* text, std::uint32_t size) {
    std::snprintf(text, size, "%s", std::strerror(static_cast<int>(code)));
}

bool is_existing_name(std::uint32_t code) { return code == EEXIST; }
bool is_refused_connection(std::uint32_t code) { return code == ECONNREFUSED; }
// A peer that closed with nothing unread gives EPIPE; one that had bytes
// left unread, a reset.
bool is_broken_connection(std::uint32_t code) { return code == EPIPE || code == ECONNRESET; }
bool is_timed_out(std::uint32_t code) { return code == ETIMEDOUT; }
std::uint32_t connection_reset_code() { return ECONNRESET; }
