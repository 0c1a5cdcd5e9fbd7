// Placeholder until the exact number text lands.
#include <cstdio>

#include "console/console.h"

namespace zanth::console {

std::string number_text(double value) {
  char digits[40];
  std::snprintf(digits, sizeof digits, "%.16G", value < 0 ? -value : value);
  return std::string(value < 0 ? "-" : " ") + digits + " ";
}

}  // namespace zanth::console
