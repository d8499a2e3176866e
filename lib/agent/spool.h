// The spool file of one object of the HTTP and ICAP agents (the record of
// tmpfile.h): made as an unlinked temporary file and re-opened through its
// own descriptor, never by its name; its size, kept by this process while it
// alone writes the file and asked of the file while the daemon holds it (the
// daemon may rewrite it); positioned reads and writes only, since the daemon
// shares the descriptor's offset; the prefixes that let the daemon decode
// deflate and multipart bodies; cutting it, where the pages of an earlier
// object may be kept for the next one. A file that cannot be made, asked for
// its size or cut ends the process (73, 74) after its log line; failed reads
// and writes are logged and left to the caller. The proxies' spool (proxy.h)
// is a stream of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "agent/tmpfile.h"

// A new spool file named from prefix in the temporary directory, unlinked
// and open for reading and writing at fd, its size 0. A failure ends the
// process with 73.
void agent_spool_open(agent_tmpfile* t, const char* prefix);

// The file's size: what this process wrote, unless the daemon holds the file
// (a pending scan) or may have rewritten it (size_known -1).
int64_t agent_spool_size(agent_tmpfile* t);

// Empties the file (nothing to do for one that is empty and not held).
void agent_spool_truncate(agent_tmpfile* t);
// The next object overwrites the file from its start: the file is emptied,
// or, when it is small enough and none of its pages went to a socket
// (lent), its pages are kept (held_end) for the next object to write over.
void agent_spool_forget(agent_tmpfile* t);
// Up to n bytes of the file from *offset go to the socket in the kernel
// (sendfile), offset moved on; the count, or -1 with errno. The pages sent
// are the receiver's until it has read them: the file is marked lent.
ssize_t agent_spool_sendfile(agent_tmpfile* t, int socket, int64_t* offset, size_t n);
// The file ends where the object does, before anyone but this process reads
// it: the daemon, or a sender that reads to the end.
void agent_spool_drop_held(agent_tmpfile* t);

// Writes all n bytes at the offset; false (logged, errno kept) on failure,
// after which the size is asked of the file and no bytes of an earlier
// object are left in it. Writing below the end of a lent file is a broken
// invariant.
bool agent_spool_write(agent_tmpfile* t, int64_t offset, const void* data, size_t n);
// Writes n bytes at the end of the file, as agent_spool_write.
bool agent_spool_append(agent_tmpfile* t, const void* data, size_t n);
// Moves n bytes from the pipe's read end to the end of the file (splice),
// as agent_spool_append writes them; false (logged, errno kept) when the
// file takes them not all, the rest then left in the pipe.
bool agent_spool_splice_in(agent_tmpfile* t, int pipe_fd, size_t n);
// Reads up to n bytes at the offset; the count read, or -1 (logged).
ssize_t agent_spool_read(agent_tmpfile* t, int64_t offset, char* data, size_t n);

// The prefix at offset 0 in place of any earlier one (a shorter prefix over
// a longer one would leave the longer one's tail in front of the body):
// the gzip header that makes a deflate body a gzip stream, or the
// Content-Type line (with its value, null for none) before a multipart body.
// On success loff_cur and prefix_length are its length; false as
// agent_spool_write.
bool agent_spool_zip_prefix(agent_tmpfile* t);
// HTTP's deflate body is the zlib form (a 2-byte header before the deflate
// stream, RFC 1950), though servers send raw deflate too. Once the body's
// first two bytes are in, the gzip prefix's extra field is fitted to them:
// it takes a zlib header in (its subfield 2 bytes long), so that the daemon
// reads the deflate stream after it in either form. Only bytes before the
// body change, which never go to a receiver, so a lent file may be fitted.
// False (logged, errno kept) when the file cannot be read or written.
bool agent_spool_zip_fit(agent_tmpfile* t);
bool agent_spool_multipart_prefix(agent_tmpfile* t, const char* content_type);

// Whether everything of the object that may go out has gone: an idle
// record, a received body sent up to the file's end, or a send state done.
int agent_tmpfile_is_sent(agent_tmpfile* t);
