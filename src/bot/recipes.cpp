#include <algorithm>
#include <system_error>

#include "bot/bot.h"
#include "core/text.h"

namespace varnel::bot {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ".lua": what a recipe's file name ends with and its listed name lacks.
std::string script_ending() { return std::string(".") + kScriptExtension; }

void walk(const fs::path& folder, const std::string& prefix, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string ending = script_ending();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = core::utf8_lossy(it->path().filename().string());
    std::error_code type_ec;
    const bool folder_entry = it->is_directory(type_ec);
    if (folder_entry && prefix.find('/') == std::string::npos && name != "captures") {
      walk(it->path(), prefix + name + "/", names);
      continue;
    }
    if (name.size() >= ending.size() && name.ends_with(ending))
      names.push_back(prefix + name.substr(0, name.size() - ending.size()));
  }
}

}  // namespace

std::optional<fs::path> recipe_dir_for(const fs::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  const fs::path folder = executable.parent_path();
  for (const fs::path& candidate : {folder / "../Resources/bots", folder / "bots"})
    if (is_folder(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> recipe_dir() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return recipe_dir_for(executable);
}

std::optional<fs::path> find_recipe(const fs::path& name, const std::optional<fs::path>& dir) {
  if (is_file(name)) return name;
  if (!dir) return std::nullopt;
  const fs::path joined = *dir / name;
  // The listing's rule backwards, first: a listed name is its file without
  // the script ending, so the ending is added, never put in place of a dot
  // that belongs to the name ("boss.v2" is boss.v2.lua, not boss.lua); and
  // a file of the listed name without the ending ("x" beside "x.lua") is
  // not the one listed.
  fs::path with_extension = joined;
  with_extension += script_ending();
  if (is_file(with_extension)) return with_extension;
  if (is_file(joined)) return joined;
  return std::nullopt;
}

std::optional<fs::path> find_recipe(const fs::path& name) { return find_recipe(name, recipe_dir()); }

std::vector<std::string> recipe_names(const std::optional<fs::path>& dir) {
  std::vector<std::string> names;
  if (!dir) return names;
  walk(*dir, "", names);
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> recipe_names() { return recipe_names(recipe_dir()); }

}  // namespace varnel::bot
