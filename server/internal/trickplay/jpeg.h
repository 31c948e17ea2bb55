// The pixel size of a JPEG image, read from its header alone (no pixel is decoded).
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace halvo::trickplay {

struct ImageSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Width and height of the JPEG image in `bytes`, read up to the start of its first scan. Fails
// ("trickplay: jpeg header: <libjpeg's reason>") for anything that is not a readable JPEG
// header, including a header cut short.
platform::Result<ImageSize> JPEGSize(std::string_view bytes);

}  // namespace halvo::trickplay
