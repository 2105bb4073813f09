/*
 * Builds owner-only access lists for new files and reads the lists of existing ones to judge them.
 * SIDs travel as byte vectors, where an empty one stands for a failed lookup. Creation makes the
 * DACL first and passes it to the call that makes the file, so no moment with wider access comes
 * between; a later call can swap it for the folder's. The check starts from an open descriptor and
 * stops at the first account that does not belong.
 */
#include "cli/key_acl_windows.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace zunq_tool {
namespace {

struct LocalDeleter {
  void operator()(void* p) const noexcept { LocalFree(p); }
};
using LocalPointer = std::unique_ptr<void, LocalDeleter>;

HANDLE HandleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The SID of the user this run acts for, copied out of its token.
std::vector<std::uint8_t> CallerSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Called without a buffer, this is expected to fail and only sets size to the bytes needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  std::vector<std::uint8_t> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // User.Sid points into buffer, so the bytes are copied out before buffer goes.
    sid.assign(static_cast<std::uint8_t*>(user), static_cast<std::uint8_t*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

std::vector<std::uint8_t> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  // Room for the largest SID, cut down afterwards: SYSTEM, S-1-5-18, has one sub-authority and
  // takes 8 + 4 = 12 bytes.
  std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// An empty `other` equals nothing, so a failed lookup can make WhoElseMayOpen report more, but not
// less.
bool SameSid(PSID sid, const std::vector<std::uint8_t>& other) noexcept {
  return !other.empty() && IsValidSid(sid) && EqualSid(sid, const_cast<std::uint8_t*>(other.data()));
}

// "DOMAIN\name", or the SID's string form when it has no name here.
std::string NameOf(PSID sid) {
  char name[256], domain[256];
  DWORD nameSize = sizeof name, domainSize = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return domainSize > 0 && domain[0] != '\0' ? std::string(domain) + "\\" + name : std::string(name);
  char* text = nullptr;
  if (ConvertSidToStringSidA(sid, &text)) {
    const LocalPointer owned(text);
    return text;
  }
  return "an unknown account";
}

bool SetDacl(int fd, PACL dacl, SECURITY_INFORMATION protection) noexcept {
  const DWORD status = SetSecurityInfo(HandleOf(fd), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                                       nullptr, nullptr, dacl, nullptr);
  if (status == ERROR_SUCCESS) return true;
  errno = EACCES;
  return false;
}

// The owner-only DACL: the caller and SYSTEM, each with full access.
struct OwnerOnlyAcl {
  LocalPointer acl;
  PACL get() const noexcept { return static_cast<PACL>(acl.get()); }
};

OwnerOnlyAcl BuildOwnerOnlyAcl() noexcept {
  try {
    // Administrators get no ACE of their own: they may take any file over in any case,
    // and a group's ACE would open the file to every member of the group wherever the
    // caller's account is one.
    const std::vector<std::vector<std::uint8_t>> sids{CallerSid(), WellKnownSid(WinLocalSystemSid)};
    std::vector<EXPLICIT_ACCESSA> entries;
    for (const std::vector<std::uint8_t>& sid : sids) {
      // Without SYSTEM's SID the list names the caller alone; without the caller's it would shut
      // the caller out, so that case fails below.
      if (sid.empty()) continue;
      EXPLICIT_ACCESSA entry{};
      entry.grfAccessPermissions = GENERIC_ALL;
      entry.grfAccessMode = SET_ACCESS;
      entry.grfInheritance = NO_INHERITANCE;
      entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      // With TRUSTEE_IS_SID this field carries a SID pointer, not a name. It points into sids,
      // which must stay unchanged until SetEntriesInAclA returns.
      entry.Trustee.ptstrName = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(sid.data()));
      entries.push_back(entry);
    }
    if (sids.front().empty()) {
      errno = EACCES;
      return {};
    }
    PACL dacl = nullptr;
    if (SetEntriesInAclA(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &dacl) != ERROR_SUCCESS) {
      errno = ENOMEM;
      return {};
    }
    return {LocalPointer(dacl)};
  } catch (...) {
    errno = ENOMEM;
    return {};
  }
}

}  // namespace

int CreateOwnerOnly(const char* path) noexcept {
  const OwnerOnlyAcl acl = BuildOwnerOnlyAcl();
  if (acl.get() == nullptr) return -1;
  SECURITY_DESCRIPTOR descriptor;
  // The descriptor only points at the list, so acl must live until CreateFileA returns. The
  // protected flag keeps the folder's inheritable ACEs out.
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    errno = EINVAL;
    return -1;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // Share mode 0 stops others from opening the file while this handle is open; WRITE_DAC is what
  // InheritFolderAccess needs later.
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, &attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  // On success the descriptor owns the handle; on failure it must be closed here.
  if (fd < 0) CloseHandle(file);
  return fd;
}

bool InheritFolderAccess(int fd) noexcept {
  // A list without ACEs would by itself deny everyone; the unprotected flag has Windows add the
  // folder's inheritable ACEs to it.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
  return SetDacl(fd, &empty, UNPROTECTED_DACL_SECURITY_INFORMATION);
}

std::string WhoElseMayOpen(int fd) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(HandleOf(fd), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                       &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return "has a DACL that cannot be read (error " + std::to_string(status) + ")";
  // owner and dacl point into this one block, so it must outlive the checks.
  const LocalPointer owned(descriptor);
  const std::vector<std::uint8_t> caller = CallerSid();
  const std::vector<std::uint8_t> system = WellKnownSid(WinLocalSystemSid);
  const std::vector<std::uint8_t> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  if (owner != nullptr && !SameSid(owner, caller) && !SameSid(owner, administrators))
    return "belongs to " + NameOf(owner);
  // A null DACL grants everything, whereas one with no ACEs grants nothing and falls through the
  // loop to the empty result.
  if (dacl == nullptr) return "has no DACL, so everyone may open it";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Deny ACEs only take access away, and inherit-only ones apply to children, not to this file.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // With ACEs for the caller, SYSTEM and then Users, the first two are passed over and the third
    // gives "is open to BUILTIN\Users".
    if (SameSid(sid, caller) || SameSid(sid, system) || SameSid(sid, administrators) ||
        (owner != nullptr && EqualSid(sid, owner)))
      continue;
    return "is open to " + NameOf(sid);
  }
  return {};
}

}  // namespace zunq_tool
