// The files a recipe names (its pictures, its modules, the recipe itself)
// are read only when they are regular files: a pipe, a device or a socket
// could block the open or a read for ever, out of reach of the bot's stop.
// A regular file may still never end (a file of /proc, one that another
// program keeps appending to): its readers read it a slice at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace varnel::bot {

// Not an errno: the path names something other than a regular file.
inline constexpr int kNotRegular = -1;

// A descriptor open for reading, closed with the object.
class ReadFile {
 public:
  explicit ReadFile(int fd) : fd_(fd) {}
  ReadFile(ReadFile&& other) noexcept : fd_(other.release()) {}
  ReadFile& operator=(ReadFile&&) = delete;
  ReadFile(const ReadFile&) = delete;
  ~ReadFile();
  [[nodiscard]] int get() const { return fd_; }
  // Up to `size` bytes into `into`: how many came (0 at the end), or the
  // system's errno.
  [[nodiscard]] std::expected<size_t, int> read_some(char* into, size_t size) const;
  // The descriptor, no longer closed by this object.
  [[nodiscard]] int release();

 private:
  int fd_;
};

// Opens `path` for reading when it is a regular file, without ever waiting
// for a writer or a device; the system's errno otherwise, or kNotRegular.
[[nodiscard]] std::expected<ReadFile, int> open_regular(const std::filesystem::path& path);

// "{} : ce n'est pas un fichier ordinaire" with the path.
[[nodiscard]] std::string not_regular_text(const std::filesystem::path& path);

}  // namespace varnel::bot
