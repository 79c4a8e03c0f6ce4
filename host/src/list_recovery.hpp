// Rewrites of a list file in place, made undoable by a recovery copy: where
// a list can't be replaced by a rename, its old bytes are saved in a
// directory of the user's own before the file is overwritten, and a rewrite
// cut short by a crash is put back by the next command.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "files.hpp"
#include "result.hpp"

namespace ramparo {

// Overwrites the open file `fd` (open for reading and writing) named
// `target` with the concatenation of `pieces`, undoably: under the file's
// write lock (kListLocked when another process holds it throughout the
// writers' wait) its old bytes are saved in `recovery_dir`, the space is
// reserved, the new text written from the start and the file cut to its
// length; then the copy is removed. On a failure the old bytes are put
// back. A writer killed before it finished leaves the copy for
// recover_list.
Result<Done> rewrite_in_place(Fd fd, const std::string& target, const std::string& recovery_dir,
                              std::initializer_list<std::string_view> pieces);

// Whether a rewrite in place of `path` was cut short and left its recovery
// copy (or something else stands under the copy's name that the next
// recover_list clears).
bool recovery_pending(const std::string& path, const std::string& recovery_dir);

// Puts back the old text of a rewrite in place of `path` that was cut short,
// when its recovery copy is there and the file is still as the cut-short
// rewrite could have left it; a file changed since by anyone else is kept
// and the copy dropped. To be called under the exclusive lock, before the
// file is read. Fails when the file may still be torn: its lock was held by
// another process throughout a reader's wait (kListLocked), or it could not
// be read or written back.
Result<Done> recover_list(const std::string& path, const std::string& recovery_dir);

// The name under which the recovery copy of `target` (a path at the end of
// its links) is kept when nothing else stands there.
std::string recovery_copy_name(const std::string& recovery_dir, const std::string& target);

}  // namespace ramparo
