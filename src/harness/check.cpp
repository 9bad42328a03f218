/*
 * Turns a failed check into a thrown `CaseFailure`, which ends the case.
 */
#include "harness/check.h"

namespace zun::harness {

void fail_at(std::string message, const char* file, unsigned line) {
  throw CaseFailure{std::move(message), file, line};
}

}  // namespace zun::harness
