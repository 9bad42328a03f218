#include "common/process.h"

#include <system_error>

#include "common/owlery.h"
#include "common/perch_record.h"

namespace zun {

bool perch_online(std::string_view owl_id) {
  const auto ready = ready_file(owl_id);
  std::error_code error;
  if (!ready || !std::filesystem::exists(*ready, error)) {
    return false;
  }
  const std::filesystem::path perch = ready->parent_path();
  const auto pid = read_pid(perch);
  if (!pid || process_alive(*pid)) {
    return true;
  }
  const auto parent = read_parent_pid(perch);
  return parent && process_alive(*parent);
}

}  // namespace zun
