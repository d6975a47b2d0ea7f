// The state report's write to the descriptor its caller reads, without
// trusting the caller to read (over the bounded write of base/):
// the write never blocks past its budget and never raises SIGPIPE.
#ifndef EMD_SERVICE_CORE_BOUNDED_WRITE_H
#define EMD_SERVICE_CORE_BOUNDED_WRITE_H

#include <chrono>
#include <cstddef>
#include <string>

namespace emd {

// Writes size bytes of data to fd (a pipe, a socket or a file) within
// budget. Returns how many were written; when fewer than size, *why says
// what stopped it (the reader stopped reading, or went away).
size_t writeWithin(int fd, const char* data, size_t size, std::chrono::milliseconds budget, std::string* why);

}  // namespace emd

#endif  // EMD_SERVICE_CORE_BOUNDED_WRITE_H
