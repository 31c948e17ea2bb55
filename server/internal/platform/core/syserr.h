// The text of an operating-system error number as Go prints it inside its error texts: the C
// library's message with its first letter lower-cased ("connection refused"), except where the
// message starts with an acronym.
#pragma once

#include <string>

namespace halvo::platform {

std::string errnoText(int e);

}  // namespace halvo::platform
