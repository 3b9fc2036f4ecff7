/*
 * Reports every body as UTF-8 plain text, whatever its bytes.
 */
#include "web/sniff.h"

namespace web {

std::string_view DetectContentType(std::string_view data) {
  (void)data;
  return "text/plain; charset=utf-8";
}

}  // namespace web
