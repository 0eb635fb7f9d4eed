// Known answers from outside this code base (RFC examples, a Noise vector,
// the parity the host's encoder sends), kept in tests/vectors so that a clone
// tests on its own. A file that is missing or does not parse fails the test
// that reads it with the file's path, not with the JSON library's bare
// parse error.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/source_paths.h"

namespace varnel::test_support {

inline nlohmann::json read_known_answers(const std::string& dir, const std::string& file) {
  const std::string path = dir + "/" + file;
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("known answers " + path + " cannot be read: " + std::strerror(errno));
  }
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("known answers " + path + " are not readable JSON: " + e.what());
  }
}

inline nlohmann::json known_answers(const std::string& file) { return read_known_answers(vectors_dir(), file); }

}  // namespace varnel::test_support
