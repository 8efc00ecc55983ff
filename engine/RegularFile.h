#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// The files the program reads and writes (preferences, log, Station ID) are
// plain files. Something else at one of those paths (a FIFO, a device) must
// never block the program, neither on open nor on read or write, so they are
// opened without blocking and used only when the opened descriptor is a
// regular file.
namespace RegularFile {

// open(2) with O_NONBLOCK and O_CLOEXEC added (and mode 0666 before the
// umask when O_CREAT creates the file). Returns the descriptor, which the
// caller closes, or -1 with errno set: ENOENT for a missing file, EINVAL for
// anything that is not a regular file. `info`, when given, receives what
// fstat(2) says of the opened file.
int Open(const QString& path, int flags, struct stat* info = nullptr);

// Reads to the end of the file; false on a read error, with what was read so
// far in `bytes`.
bool ReadAll(int fd, QByteArray& bytes);

// Writes all of `bytes`; false when the write failed or stopped short.
bool WriteAll(int fd, const QByteArray& bytes);

} // namespace RegularFile
