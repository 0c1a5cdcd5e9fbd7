#include "app/app.h"

int main(int argc, char** argv) {
  return zanth::app::run(zanth::app::process_command_tail(argc, argv));
}
