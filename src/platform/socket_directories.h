#pragma once
// The leftovers of profiled processes that ended without removing their own
// channel directory (killed by a signal, os._exit, exec, a crash).
#include <cstddef>
#include <string>

namespace korvane::platform {

// Removes every directory `{base}/.tmpXXXXXX` (the name mkdtemp gives) owned
// by this user that holds nothing but a socket `socket_name`, owned by this
// user, that refuses connections and to which no socket is bound any more.
// A socket that still listens (or is about to), or anything else in the
// directory, keeps it. Returns how many were removed.
size_t remove_abandoned_socket_directories(const std::string& base, const std::string& socket_name);

}  // namespace korvane::platform
