// Text pieces of the milter agent that need no mail server: the bare address
// of an envelope argument, the host description of a connection, the value
// of the agent's own Received line and the header values the agent hands
// back to the mail server. Every returned string belongs to the caller
// (free()). None of them keeps state; none of them ever lets a line break
// from outside start a header of its own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// The characters between the first '<' and the first '>' after it; a copy
// of the whole text when it has no '<' or no '>' after it ("<>" gives "").
char* getmail(const char* text);

// "host [address]" with the numeric form of addr, or the host name alone
// when addr is absent or has no numeric form.
char* mffi_host_description(const char* host, const sockaddr* addr);

// The Received value into out (at most size - 1 characters, longer text is
// cut): "from HELO (HOST)\r\n\tby LOCAL (tolva_smfi); DATE", HELO "unknown"
// when absent. Control characters of the client's HELO and of the host
// description become '?', so they cannot break the line.
void mffi_received_value(char* out, size_t size, const char* helo, const char* host, const char* local_host,
                         const char* date);

// A header value read from the scanned copy, made safe for the mail server:
// no CR, no control character but TAB and the LF of a fold, every LF
// followed by a blank or a tab (so it only continues the header), no empty
// line and no trailing line break.
char* mffi_header_value(const char* value);

// The file of a Unix milter socket named in libmilter's connection-spec
// form ("unix:/path", "local:/path" or a bare path), or null for a network
// socket ("inet:", "inet6:") or an empty path. Points into spec.
const char* mffi_socket_file(const char* spec);

// The socket file's mode from its setting: octal digits of at most 0770,
// with read and write for the owner (the agent) and without any bit for
// other users. -1 when the text is no such mode.
int mffi_socket_mode(const char* text);
// Why mffi_socket_mode refuses `text` ("gives every user rights"), or null
// for a mode it takes.
const char* mffi_socket_mode_problem(const char* text);

// Why libmilter cannot listen where the socket text says, as a text for the
// log (an unknown socket type, port or host, a path longer than a socket
// address holds), or null when the text itself is well formed. The text
// returned lives until the next call.
const char* mffi_socket_problem(const char* socket_text);

// Why a directory with these facts may not hold the milter's socket, or null:
// only root, the mail server's user (mta_uid, -1 for none) and the socket's
// group (gid) may write to it, or another local user could swap the socket
// for something else under the mail server's name for it.
const char* mffi_socket_dir_problem(uid_t owner, gid_t group, mode_t mode, uid_t mta_uid, gid_t gid);
