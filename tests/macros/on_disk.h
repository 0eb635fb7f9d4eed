// macros.json in a test's own data directory, and an overlay's macros
// taken as a stream's start takes them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "macros/macros.h"
#include "macros/recorder.h"
#include "macros/model.h"
#include "store/identity.h"
#include "support/eventually.h"

namespace varnel::overlay::macros::on_disk {

inline Macro named(std::string name, std::vector<Step> steps = {}) { return Macro{std::move(name), std::move(steps)}; }

// A macro "name:n": its name and one wait of n ms, so that two versions of
// one name differ.
inline Macro m(const std::string& text) {
  const size_t colon = text.rfind(':');
  return named(text.substr(0, colon), {Step{Step::Wait{uint32_t(std::stoul(text.substr(colon + 1)))}}});
}

inline MacroList list(std::initializer_list<const char*> texts) {
  MacroList out;
  for (const char* t : texts) out.push_back(m(t));
  return out;
}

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
// The macros' contents in the tests of many edits: each macro made holds
// one wait of a number of its own, "name=number".
inline std::string contents_of(const MacroList& list) {
  std::string out;
  for (const Macro& m : list) {
    const auto* wait = m.steps.size() == 1 ? std::get_if<Step::Wait>(&m.steps[0].kind) : nullptr;
    out += (out.empty() ? "" : "\t") + m.name + "=" + (wait ? std::to_string(wait->ms) : "?");
  }
  return out;
}

// A recording kept, named as the recorder names it, holding `id`; saved.
inline std::string record(Macros& macros, uint32_t id) {
  (void)macros.adopt();
  Recorder recorder(Instant{});
  const Input a{Input::Key{0x1E, false}};
  recorder.push(0, a, true);
  recorder.push(10, a, false);
  std::optional<Macro> kept = recorder.keep(Instant{} + std::chrono::milliseconds(20), macros.list);
  kept->steps = {Step{Step::Wait{id}}};
  macros.list.push_back(*kept);
  macros.save();
  return kept->name;
}

// The macro holding `id` made to hold `next` instead, and saved; false
// when the list (adopted first) holds no such macro.
inline bool edit(Macros& macros, uint32_t id, uint32_t next) {
  (void)macros.adopt();
  for (Macro& m : macros.list) {
    const auto* wait = m.steps.size() == 1 ? std::get_if<Step::Wait>(&m.steps[0].kind) : nullptr;
    if (!wait || wait->ms != id) continue;
    m.steps = {Step{Step::Wait{next}}};
    macros.save();
    return true;
  }
  return false;
}

// The macro holding `id` deleted and the list saved; false when the list
// (adopted first) holds no such macro.
inline bool remove(Macros& macros, uint32_t id) {
  (void)macros.adopt();
  auto it = std::ranges::find_if(macros.list, [&](const Macro& m) {
    const auto* wait = m.steps.size() == 1 ? std::get_if<Step::Wait>(&m.steps[0].kind) : nullptr;
    return wait && wait->ms == id;
  });
  if (it == macros.list.end()) return false;
  macros.list.erase(it);
  macros.save();
  return true;
}

// Another process's hold of the lock, as the flock tells it: another open
// description of the lock file.
class HeldByAnotherProcess {
 public:
  HeldByAnotherProcess()
      : fd_(::open((file_path().parent_path() / "macros.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        held_(fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {}
  ~HeldByAnotherProcess() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
  HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

// The file held to `bytes` while it lives, so that a list past what it
// holds is a small one.
class FileLimit {
 public:
  explicit FileLimit(size_t bytes) { limit_file_for_test(bytes); }
  ~FileLimit() { limit_file_for_test(std::nullopt); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;
};

inline bool start_and_adopt(Macros& macros) {
  macros.start();
  const uint64_t asked = macros.seq;
  return test_support::eventually([&] {
    (void)macros.adopt();
    return macros.seq > asked;
  });
}

}  // namespace varnel::overlay::macros::on_disk
