#include <span>

#include "app/app.h"

int main(int argc, char** argv) {
  return zanth::app::run(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}
