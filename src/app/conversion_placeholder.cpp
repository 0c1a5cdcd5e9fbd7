// Placeholder until the exact conversions land.
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/app.h"

namespace zanth::app {

double text_to_number(std::string_view text, runtime::Site) {
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::int16_t integer_conversion(double value, runtime::Site site) {
  double rounded = std::nearbyint(value);
  if (!(rounded >= -32768 && rounded <= 32767))
    runtime::raise(6, site);
  return static_cast<std::int16_t>(rounded);
}

}  // namespace zanth::app
