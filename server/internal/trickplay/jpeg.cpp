#include "trickplay/jpeg.h"

// clang-format off: jpeglib.h needs the C library's declarations first.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
// clang-format on

#include <string>

namespace halvo::trickplay {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to
// JPEGSize. Nothing with a destructor lives between the setjmp and the jump.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jumpOnError(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->back, 1);
}

// Warnings (a corrupt but readable header) are not failures here, and nothing is printed.
extern "C" void ignoreMessage(j_common_ptr, int) {}

}  // namespace

platform::Result<ImageSize> JPEGSize(std::string_view bytes) {
  if (bytes.empty()) return platform::Fail("trickplay: jpeg header: no bytes");
  jpeg_decompress_struct info{};
  ErrorJump err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpOnError;
  err.mgr.emit_message = ignoreMessage;
  ImageSize size;
  bool ok = false;
  if (setjmp(err.back) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      size.Width = static_cast<int>(info.image_width);
      size.Height = static_cast<int>(info.image_height);
      ok = true;
    } else {
      std::snprintf(err.message, sizeof err.message, "no image");
    }
  }
  jpeg_destroy_decompress(&info);
  if (!ok) return platform::Fail(std::string("trickplay: jpeg header: ") + err.message);
  return size;
}

}  // namespace halvo::trickplay
