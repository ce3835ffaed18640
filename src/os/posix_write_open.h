// Opening a file to write it where other users may plant symbolic links (a
// sticky directory that anyone may write, such as /tmp).
//
// A symbolic link is followed only where the kernel's protected-symlink rule
// would follow it, whatever that rule is set to on this system: the link is
// this user's, or it belongs to the owner of its directory, or the directory
// is not both sticky and world-writable. Links are followed here, one at a
// time, and the file that is finally opened is opened without following a
// link in its last component, so a link swapped in after the look is never
// written through.
#pragma once

#include <functional>
#include <string>

#include "os/replace_file.h"

namespace tavo {

// Follows the symbolic links in the last component of `path` as long as the
// rule accepts them; `target` is the file they lead to, which need not exist
// yet. False when a link is refused: `refusal` names it and says why.
bool followAcceptedLinks(const std::string& path, std::string& target, std::string& refusal);

// open() of `path` with `flags` (O_NOFOLLOW added) and `mode`, going on
// after a signal; -1 with errno set on failure. ELOOP means that a link
// stands there now.
int openWithoutFollowing(const std::string& path, int flags, unsigned mode);

// openForReplacing and closeDescriptor (replace_file.h): the file opened
// through accepted links only and without blocking, so a FIFO waits for its
// reader until `stopped` says so; the descriptor is non-blocking.

}  // namespace tavo
