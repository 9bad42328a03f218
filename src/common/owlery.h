// The zun home and the owlery tree below it.
//
// All of zun's state lives below one folder per user, the zun home, chosen by the environment:
// ZUN_HOME, else LOCALAPPDATA joined with "zun", else USERPROFILE joined with "AppData", "Local"
// and "zun" (POSIX builds then fall back to XDG_DATA_HOME or HOME). The home and its standing
// subfolders "owlery" and "status" are created on demand; a missing home that cannot be named or
// made is a fatal stop. Every call resolves afresh: nothing is cached, and any number of threads
// may call at once.
//
// An owl id names a perch only when it is a single path component; no path is ever formed from
// any other id.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zun {

// The environment variables that choose the home, as read at one instant.
struct HomeEnvironment {
  Result<std::string, EnvError> zun_home{EnvError{}};
  Result<std::string, EnvError> local_app_data{EnvError{}};
  Result<std::string, EnvError> user_profile{EnvError{}};
  Result<std::string, EnvError> xdg_data_home{EnvError{}};  // POSIX rules only
  Result<std::string, EnvError> home{EnvError{}};           // POSIX rules only
};

HomeEnvironment home_environment_from_process();

enum class HomeRules { Windows, Posix };

// The rules of the platform this program was built for.
HomeRules native_home_rules();

enum class HomeSource { ZunHome, Derived };

struct HomeLocation {
  std::filesystem::path path;
  HomeSource source = HomeSource::Derived;  // decides the fatal stop when it cannot be made
};

// Where the home is, without touching the disk. Ends in the fatal stop "LOCALAPPDATA or
// USERPROFILE must be set on Windows" when no variable gives a usable path.
HomeLocation locate_home(const HomeEnvironment& env, HomeRules rules);

std::filesystem::path home_dir();
// Where the home is, as `home_dir` finds it, without making it.
std::filesystem::path home_path();
// Whether nothing is at the home's path yet (the home is made on demand).
bool home_yet_to_be_made();
std::filesystem::path owlery_dir();
std::filesystem::path status_dir();

// Not empty, not "." or "..", no "/", "\\" or ":". Also refused: a NUL byte, which would cut
// the path short; invalid UTF-8, which a Windows path could not hold as given; and a final dot
// or space, which Windows drops ("agent1." is agent1's perch, "..." the owlery itself).
bool is_owl_id(std::string_view owl_id);

// The rule for the id of a new owl (one that join, the hooks or listen make), beyond the perch
// rule: at most 64 characters, no control characters, no white space at either end, not
// beginning with "." or "-", and no "@", which joins an owl's id to its machine's
// ("builder@gpu-box"). Perches with other names keep working for send, list and stop.
bool is_new_owl_id(std::string_view owl_id);
inline constexpr std::string_view kNewOwlIdRule =
    "1 to 64 characters, no control characters, no white space at either end, not beginning "
    "with \".\" or \"-\", and no \"/\", \"\\\", \":\", \"@\" or final dot";

// The folders of the home's layout, relative to the home, in the order the doctor checks them.
inline constexpr std::array<std::string_view, 5> kHomeLayout = {"owlery", "psyches/tracked",
                                                                "pulses", "status", "logs_latest"};

// Creates the folders of the home's layout that are missing. Failures are passed over (the
// doctor reports them).
void create_home_layout();

// The owlery joined with the id; nothing for an id that names no perch. Creates the home and
// the owlery when missing, never the perch.
std::optional<std::filesystem::path> perch_dir(std::string_view owl_id);

// The perch folder of the id, when one is there; otherwise the error "no perch named ID" (with a
// suggestion, as `no_perch_named` gives it).
Result<std::filesystem::path> existing_perch(std::string_view owl_id);

// The perch's "ready" marker; nothing for an id that names no perch.
std::optional<std::filesystem::path> ready_file(std::string_view owl_id);

// A folder of the owlery as a listing finds it: its name as text, with U+FFFD where the name is
// not valid Unicode (so not always an id that names it), and its own path, which every file
// operation on it uses.
struct OwleryFolder {
  std::string name;
  std::filesystem::path path;
};

// The owlery's folders, links to folders included, in listing order; entries that cannot be read
// are skipped. Nothing when the owlery cannot be listed.
// The ids of the owlery's perches, sorted, for completing a command line quickly: nothing is
// made (not even a missing home) and no file in a perch is read.
std::vector<std::string> perch_ids();

// "no perch named " + id, and "; did you mean 'X'?" when one perch's id differs from it only in
// case or by one character.
std::string no_perch_named(std::string_view id);

std::optional<std::vector<OwleryFolder>> owlery_folders(const std::filesystem::path& owlery);

}  // namespace zun
