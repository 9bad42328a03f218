// zun: the command line for list, send, stop and doctor, and for listen, inbox and whoami.
#include <cstdio>

#include "cli/console.h"
#include "cli/zun.h"

int main(int argc, char** argv) {
  zun::cli::prepare_console();
  return zun::cli::run_zun(zun::cli::utf8_arguments(argc, argv), stdin, stdout, stderr,
                           zun::cli::color_wanted());
}
