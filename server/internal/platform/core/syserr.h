// The text of an operating-system error number as Go prints it inside its error texts: the C
// library's message with its first letter lower-cased ("connection refused"), except where the
// message starts with an acronym.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace halvo::platform {

std::string errnoText(int e);

// A failed operation on a file, as Go's *fs.PathError: "open /data/x.apk: no such file or
// directory". Found by kind anywhere in a chain; `errnum` tells a missing file (ENOENT) from
// other failures.
struct PathError : ErrorDetail {
  PathError(std::string op, std::string path, int errnum)
      : Op(std::move(op)), Path(std::move(path)), Errnum(errnum) {}
  std::string message() const override { return Op + " " + Path + ": " + errnoText(Errnum); }

  std::string Op;
  std::string Path;
  int Errnum;
};

// An error of `op` on `path` from the current errno (call right after the failing call).
Error pathError(std::string op, std::string path);
// Whether the chain holds a PathError for a missing file or folder (ENOENT, ENOTDIR).
bool isNotExist(const Error& err);

}  // namespace halvo::platform
