// Who may open a file, on Windows, by its DACL: the rule that key files follow there in
// place of mode 0600. A key file is the caller's alone when every ACE that grants any
// access names the file's owner, the caller, SYSTEM or Administrators; the owner must be
// the caller (or Administrators, which own what an elevated run creates). The files the
// tool writes get ACEs for the caller and SYSTEM only.
#pragma once

#include <string>

namespace zunq_tool {

// Creates a new file (none of that name may exist) with a protected DACL of two ACEs
// from the start: full access for the caller and SYSTEM. Returns a C
// runtime descriptor open for reading and writing (and for changing the DACL), or -1
// with errno.
int CreateOwnerOnly(const char* path) noexcept;
// Drops the file's own DACL for the one its folder hands down; fd must allow changing
// it (CreateOwnerOnly's do).
bool InheritFolderAccess(int fd) noexcept;
// Empty when only the caller, SYSTEM and Administrators may open the file behind fd,
// and the caller (or Administrators) owns it; else the reason, as "is open to ..." or
// "belongs to ...".
std::string WhoElseMayOpen(int fd);

}  // namespace zunq_tool
