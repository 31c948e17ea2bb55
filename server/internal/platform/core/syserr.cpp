/*
 * Turns errno values into error texts and path errors, and recognises a missing file among them.
 */
#include "platform/core/syserr.h"

#include <cerrno>
#include <cstring>

namespace halvo::platform {

std::string errnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);
  // A second capital marks an acronym, so only an ordinary word loses its capital.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error pathError(std::string op, std::string path) {
  // Saved before other calls can overwrite errno.
  const int e = errno;
  return Error::make<PathError>(std::move(op), std::move(path), e);
}

bool isNotExist(const Error& err) {
  const auto* p = err.as<PathError>();
  return p != nullptr && (p->Errnum == ENOENT || p->Errnum == ENOTDIR);
}

}  // namespace halvo::platform
