// macros.json in a test's own data directory, and an overlay's macros
// taken as a stream's start takes them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "macros/macros.h"
#include "macros/model.h"
#include "store/identity.h"
#include "support/eventually.h"

namespace varnel::overlay::macros::on_disk {

inline Macro named(std::string name, std::vector<Step> steps = {}) { return Macro{std::move(name), std::move(steps)}; }

inline std::filesystem::path file_path() { return *identity::data_dir() / "macros.json"; }

inline void put_file(const std::string& text) { std::ofstream(file_path(), std::ios::binary) << text; }

inline std::string file_text() {
  std::ifstream in(file_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> names_of(const MacroList& list) {
  std::vector<std::string> names;
  for (const Macro& m : list) names.push_back(m.name);
  return names;
}

// A stream's start: the overlay asks for the file's newest list and adopts
// it when the writer has left it. False when none came.
inline bool start_and_adopt(Macros& macros) {
  macros.start();
  const uint64_t asked = macros.seq;
  return test_support::eventually([&] {
    (void)macros.adopt();
    return macros.seq > asked;
  });
}

}  // namespace varnel::overlay::macros::on_disk
