// The platform's key store: a few small secret items, each named by a
// service and an account, kept outside the application's own files so that
// a copy of the data directory alone reveals nothing.
//
// The outcomes a caller must tell apart ("no such item", "already there")
// are values of ItemStatus, not failures, so that callers can branch on them.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace varnel::platform {

enum class ItemStatus {
  kOk,
  kNotFound,   // find, update: there is no such item
  kDuplicate,  // add: the item already exists; it was left as it was
  kFailed,     // anything else; `detail` says what, in the platform's words
};

struct [[nodiscard]] ItemResult {
  ItemStatus status = ItemStatus::kFailed;
  core::Bytes data;    // find with kOk: the item's data
  std::string detail;  // kFailed: the platform's wording of the failure
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The item's data, or kNotFound.
  virtual ItemResult find(std::string_view service, std::string_view account) = 0;
  // Creates the item with `data`, or reports kDuplicate when it exists.
  // Atomic: of several callers racing (threads or processes), exactly one
  // creates it and the others see kDuplicate.
  virtual ItemResult add(std::string_view service, std::string_view account, core::ByteView data) = 0;
  // Replaces the data of an existing item, or reports kNotFound.
  virtual ItemResult update(std::string_view service, std::string_view account, core::ByteView data) = 0;
};

// The system's store, shared by the whole process; safe from any thread.
[[nodiscard]] KeyStore& system_key_store();

}  // namespace varnel::platform
