/*
 * Keeps the list of direct hosts as one JSON file, read and written whole. Reading goes from bytes
 * through parse to records, and a failure at any step gives an empty list. Saving first has the
 * present file tested by the same parse, then replaces it with the output of format. The overloads
 * without a directory look it up and pass it on.
 */
#include "store/direct_hosts.h"

#include "store/identity.h"
#include "store/local_json.h"
#include "core/atomic_file.h"
#include "core/log.h"

namespace varnel::direct_hosts {

// Found by local_json through argument-dependent lookup.
static const std::array<local_json::Field<DirectHost>, 3>& record_fields(std::type_identity<DirectHost>) {
  using local_json::field;
  using local_json::Presence;
  // Static, so the returned reference stays valid after the call.
  static constexpr std::array<local_json::Field<DirectHost>, 3> kFields{
      field<&DirectHost::name>("name", Presence::kRequired),
      field<&DirectHost::address>("address", Presence::kRequired),
      field<&DirectHost::key>("key", Presence::kRequired),
  };
  return kFields;
}

namespace {

constexpr const char* kFile = "direct_hosts.json";

const std::shared_ptr<spdlog::logger>& store_log() {
  static const std::shared_ptr<spdlog::logger> logger = core::logger("direct_hosts");
  return logger;
}

// Uses the parser that load uses, so a file that load would show as empty because it does not
// parse is the one that save sets aside.
core::Status check_list(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

}  // namespace

core::Result<std::vector<DirectHost>> parse(std::string_view text) {
  auto tree = local_json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read<std::vector<DirectHost>>(*tree);
}

std::string format(const std::vector<DirectHost>& hosts) { return local_json::dump_pretty(local_json::write(hosts)); }

std::vector<DirectHost> load(const std::filesystem::path& dir) {
  auto bytes = core::read_file(dir / kFile);
  // Two layers: the outer test catches a failed read, the inner one a result that holds no bytes.
  if (!bytes || !*bytes) return {};
  const core::Bytes& b = **bytes;
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!parsed) return {};
  return std::move(*parsed);
}

std::vector<DirectHost> load() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  return load(*dir);
}

core::Status save(const std::filesystem::path& dir, const std::vector<DirectHost>& hosts) {
  const std::filesystem::path target = dir / kFile;
  // A list that no longer reads is kept aside rather than written over.
  if (auto st = local_json::keep_unreadable(target, &check_list, *store_log()); !st) return st;
  return core::write_atomic(target, format(hosts));
}

core::Status save(const std::vector<DirectHost>& hosts) {
  auto dir = identity::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return save(*dir, hosts);
}

}  // namespace varnel::direct_hosts
