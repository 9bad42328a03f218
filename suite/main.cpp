// result_variants: hands its case table and command line to the harness.
#include "harness/harness.h"
#include "suite/result_variants.h"

int main(int argc, char** argv) {
  return zun::harness::run_cases(zun::suite::result_variants_cases(), argc, argv);
}
