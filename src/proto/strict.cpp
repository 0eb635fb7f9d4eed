/*
 * Checks protobuf bytes against a descriptor before the library parses them, and removes negative
 * zeros before the library writes. On reading, WireChecker walks the raw bytes with one cursor
 * shared by all nesting levels, while each level is given its own end; the parse runs only if the
 * walk succeeds. On writing, the size and the bytes are both taken from the result of writable, so
 * they agree with each other. Library log lines are routed to the module's logger by a handler set
 * during static initialization.
 */
#include "proto/strict.h"

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/logger.h>

#include "core/log.h"
#include "core/text.h"

namespace varnel::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The texts of this reader, together.
namespace text {
constexpr const char* kTruncated = "octets manquants";
constexpr const char* kVarintTooLong = "varint de plus de 10 octets";
constexpr const char* kKeyTooWide = "clé au-delà de 32 bits";
constexpr const char* kFieldZero = "champ numéro 0";
constexpr const char* kBadWireType = "type de fil {} inconnu";
constexpr const char* kWrongWireType = "champ {} : type de fil {} au lieu de {}";
constexpr const char* kNotUtf8 = "champ {} : texte qui n'est pas de l'UTF-8";
constexpr const char* kTooDeep = "imbrication de plus de {} niveaux";
constexpr const char* kStrayEndGroup = "fin de groupe {} sans début";
constexpr const char* kPackedFixed = "champ {} : liste compacte de {} octets";
constexpr const char* kRefusedByLibrary = "décodeur protobuf : message {} illisible";
constexpr const char* kTooLarge = "message de {} octets, trop grand";
}  // namespace text

// The low three bits of a key. fields relies on kFixed32 being the highest value when it refuses 6
// and 7.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Ten groups of 7 bits make 70, the fewest whole groups that cover 64.
constexpr size_t kMaxVarintBytes = 10;
// Five groups make 35 bits, so a key of allowed length can still exceed 32 bits; read_key tests
// the value as well.
constexpr size_t kMaxKeyBytes = 5;

// The library's log lines join ours under the module's logger.
void route_library_log(google::protobuf::LogLevel level, const char* file, int line,
                       const std::string& message) {
  spdlog::level::level_enum ours = spdlog::level::info;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = spdlog::level::info; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = spdlog::level::warn; break;
    case google::protobuf::LOGLEVEL_ERROR: ours = spdlog::level::err; break;
    case google::protobuf::LOGLEVEL_FATAL: ours = spdlog::level::critical; break;
  }
  core::logger("proto")->log(ours, "libprotobuf {}:{} : {}", file ? file : "?", line, message);
}

// Installed before main: this file is linked wherever messages are read or
// written, so no library log line goes to its own default output.
const bool kLogRouted = [] {
  google::protobuf::SetLogHandler(&route_library_log);
  return true;
}();

uint32_t declared_wire_type(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    // What remains is the integers without a fixed width, bool and enum, all sent as varints.
    default:
      return kVarint;
  }
}

std::string field_name(const FieldDescriptor& field) {
  return field.containing_type()->name() + "." + field.name();
}

// Walks one encoding against a descriptor. Every read is bounds-checked
// against `end_`; the first fault ends the walk.
class WireChecker {
 public:
  // Keeps raw pointers into `bytes`, so the buffer must outlive the checker.
  explicit WireChecker(core::ByteView bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  core::Status check(const Descriptor& type) { return fields(&type, 0, std::nullopt, end_); }

 private:
  // The fields up to the end of the input, or up to the end-group key of
  // `group` when it is set. `type` is null inside unknown groups.
  core::Status fields(const Descriptor* type, int depth, std::optional<uint32_t> group,
                      const uint8_t* end) {
    while (pos_ < end) {
      auto key = read_key(end);
      if (!key) return std::unexpected(std::move(key.error()));
      // Key byte 0x0A is 10: 10 >> 3 gives field 1, and 10 & 7 gives wire type 2,
      // length-delimited.
      uint32_t number = *key >> 3;
      uint32_t wire = *key & 7;
      if (number == 0) return core::fail(text::kFieldZero);
      if (wire > kFixed32) return core::fail(text::kBadWireType, wire);
      if (wire == kEndGroup) {
        // The cursor now stands after the end key, so the enclosing level carries on with its next
        // field. Where no group is open, at the top level or directly in a nested message, an end
        // key is stray.
        if (group && *group == number) return {};
        return core::fail(text::kStrayEndGroup, number);
      }
      // A 32-bit key shifted by 3 leaves at most 29 bits, so the number fits an int.
      const FieldDescriptor* field = type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      auto status = field ? known(*field, wire, depth, end) : unknown(number, wire, depth, end);
      if (!status) return status;
    }
    // The input or the enclosing message ended before the group was closed.
    if (group) return core::fail(text::kTruncated);
    return {};
  }

  // A varint of at most 10 bytes ending before `end`; `used` gets its length.
  core::Result<uint64_t> read_varint(const uint8_t* end, size_t& used) {
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300, with
    // `used` 2.
    uint64_t value = 0;
    for (size_t i = 0;; ++i) {
      // Tested before the bounds, so ten continuation bytes at the very end of the input are
      // reported as too long, not as truncated.
      if (i == kMaxVarintBytes) return core::fail(text::kVarintTooLong);
      if (pos_ + i >= end) return core::fail(text::kTruncated);
      uint8_t b = pos_[i];
      // Bits beyond 64 (the tenth byte's upper six) fall off the shift, as
      // every reader of this format drops them.
      value |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        used = i + 1;
        // The cursor moves only once the whole varint has been read.
        pos_ += used;
        return value;
      }
    }
  }

  core::Result<uint64_t> read_varint(const uint8_t* end) {
    size_t used = 0;
    return read_varint(end, used);
  }

  core::Result<uint32_t> read_key(const uint8_t* end) {
    size_t used = 0;
    auto key = read_varint(end, used);
    if (!key) return std::unexpected(std::move(key.error()));
    // Both tests are needed: a key of value 8 padded to six bytes is small enough but too long,
    // while five bytes can carry a value above 32 bits.
    if (used > kMaxKeyBytes || *key > UINT32_MAX) return core::fail(text::kKeyTooWide);
    return static_cast<uint32_t>(*key);
  }

  // The body of a length-delimited field: [pos_, returned end).
  core::Result<const uint8_t*> read_length(const uint8_t* end) {
    auto length = read_varint(end);
    if (!length) return std::unexpected(std::move(length.error()));
    // The length is compared with the bytes left before it is added to the pointer, because a
    // 64-bit length could take the sum far outside the buffer. The cursor stays at the start of
    // the body; the caller moves it.
    if (*length > static_cast<uint64_t>(end - pos_)) return core::fail(text::kTruncated);
    return pos_ + *length;
  }

  core::Status skip(size_t n, const uint8_t* end) {
    if (n > static_cast<size_t>(end - pos_)) return core::fail(text::kTruncated);
    pos_ += n;
    return {};
  }

  core::Status known(const FieldDescriptor& field, uint32_t wire, int depth, const uint8_t* end) {
    uint32_t declared = declared_wire_type(field.type());
    // Has to precede the wire type comparison, which would refuse a packed list as a mismatch.
    // is_packable holds only for repeated numeric, bool and enum fields, so a single integer sent
    // as length-delimited still fails below.
    if (wire == kLengthDelimited && declared != kLengthDelimited && field.is_packable()) {
      return packed(field, declared, end);
    }
    if (wire != declared) return core::fail(text::kWrongWireType, field_name(field), wire, declared);
    switch (declared) {
      case kVarint: {
        auto v = read_varint(end);
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case kFixed64: return skip(8, end);
      case kFixed32: return skip(4, end);
      case kStartGroup:
        // The top level has depth 0, so the 100th nested level passes and the 101st is refused.
        // Messages and groups, known or unknown, count towards the same limit, which also bounds
        // the recursion on the stack.
        if (depth + 1 > kMaxNesting) return core::fail(text::kTooDeep, kMaxNesting);
        // A group carries no length. It keeps the enclosing end as its bound and passes its own
        // number, so that only the matching end key closes it.
        return fields(field.message_type(), depth + 1, static_cast<uint32_t>(field.number()), end);
      default: break;
    }
    auto body_end = read_length(end);
    if (!body_end) return std::unexpected(std::move(body_end.error()));
    const uint8_t* body = pos_;
    // A bytes field goes through neither branch: its length is checked and its content is left
    // alone.
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      std::string_view s(reinterpret_cast<const char*>(body), static_cast<size_t>(*body_end - body));
      if (!core::is_valid_utf8(s)) return core::fail(text::kNotUtf8, field_name(field));
    } else if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > kMaxNesting) return core::fail(text::kTooDeep, kMaxNesting);
      // The nested message gets its own end, so none of its fields can read into the parent's.
      // Passing no group keeps an end key inside it from closing a group opened outside.
      auto status = fields(field.message_type(), depth + 1, std::nullopt, *body_end);
      if (!status) return status;
    }
    // Strings and bytes have not moved the cursor yet; a nested message has already brought it
    // here.
    pos_ = *body_end;
    return {};
  }

  core::Status packed(const FieldDescriptor& field, uint32_t element_wire, const uint8_t* end) {
    auto body_end = read_length(end);
    if (!body_end) return std::unexpected(std::move(body_end.error()));
    size_t size = static_cast<size_t>(*body_end - pos_);
    if (element_wire == kFixed32 || element_wire == kFixed64) {
      size_t width = element_wire == kFixed32 ? 4 : 8;
      // Fixed-width elements need no reading, only a whole number of them: 12 bytes are three
      // 4-byte values but are refused for 8-byte ones. An empty list passes.
      if (size % width != 0) return core::fail(text::kPackedFixed, field_name(field), size);
      pos_ = *body_end;
      return {};
    }
    while (pos_ < *body_end) {
      // Bounded by the list's end, not the parent's, so a last element cut short cannot borrow
      // bytes from the next field.
      auto v = read_varint(*body_end);
      if (!v) return std::unexpected(std::move(v.error()));
    }
    return {};
  }

  core::Status unknown(uint32_t number, uint32_t wire, int depth, const uint8_t* end) {
    switch (wire) {
      case kVarint: {
        auto v = read_varint(end);
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case kFixed64: return skip(8, end);
      case kFixed32: return skip(4, end);
      case kStartGroup:
        if (depth + 1 > kMaxNesting) return core::fail(text::kTooDeep, kMaxNesting);
        // Nothing but the end key tells where an unknown group stops, so its fields are walked
        // too. With a null type they all come back to this method.
        return fields(nullptr, depth + 1, number, end);
      // Only length-delimited fields get here, since fields has already handled end keys and
      // refused types above 5. Without a descriptor a text cannot be told from a message, so the
      // body is skipped whole.
      default: {
        auto body_end = read_length(end);
        if (!body_end) return std::unexpected(std::move(body_end.error()));
        pos_ = *body_end;
        return {};
      }
    }
  }

  // Shared by all levels and only ever moved forward.
  const uint8_t* pos_;
  const uint8_t* end_;
};

// -0.0 compares equal to 0.0, so the sign bit has to be asked for. The first test keeps out other
// negative numbers and NaN.
bool is_negative_zero(double v) { return v == 0.0 && std::signbit(v); }

// Whether any float or double field, at any depth, holds -0.0.
bool holds_negative_zero(const Message& message) {
  const Descriptor* type = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    bool repeated = f->is_repeated();
    int count = repeated ? r->FieldSize(message, f) : 1;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_FLOAT:
        for (int j = 0; j < count; ++j) {
          if (is_negative_zero(repeated ? r->GetRepeatedFloat(message, f, j) : r->GetFloat(message, f))) return true;
        }
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        for (int j = 0; j < count; ++j) {
          if (is_negative_zero(repeated ? r->GetRepeatedDouble(message, f, j) : r->GetDouble(message, f))) return true;
        }
        break;
      // Only present submessages are entered. An absent one reads as its type's default instance,
      // and for a type that contains itself the recursion would never end.
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (repeated) {
          for (int j = 0; j < count; ++j) {
            if (holds_negative_zero(r->GetRepeatedMessage(message, f, j))) return true;
          }
        } else if (r->HasField(message, f) && holds_negative_zero(r->GetMessage(message, f))) {
          return true;
        }
        break;
      default: break;
    }
  }
  return false;
}

// Rewrites every -0.0 as +0.0; a field with presence stays present.
void clear_negative_zeros(Message& message) {
  const Descriptor* type = message.GetDescriptor();
  const Reflection* r = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    bool repeated = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (repeated) {
          for (int j = 0; j < r->FieldSize(message, f); ++j) {
            if (is_negative_zero(r->GetRepeatedFloat(message, f, j))) r->SetRepeatedFloat(&message, f, j, 0.0f);
          }
        } else if (is_negative_zero(r->GetFloat(message, f))) {
          r->SetFloat(&message, f, 0.0f);
        }
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (repeated) {
          for (int j = 0; j < r->FieldSize(message, f); ++j) {
            if (is_negative_zero(r->GetRepeatedDouble(message, f, j))) r->SetRepeatedDouble(&message, f, j, 0.0);
          }
        } else if (is_negative_zero(r->GetDouble(message, f))) {
          r->SetDouble(&message, f, 0.0);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (repeated) {
          for (int j = 0; j < r->FieldSize(message, f); ++j) {
            clear_negative_zeros(*r->MutableRepeatedMessage(&message, f, j));
          }
        } else if (r->HasField(message, f)) {
          // MutableMessage creates a missing submessage, so without the HasField test this pass
          // would add empty submessages to the encoding.
          clear_negative_zeros(*r->MutableMessage(&message, f));
        }
        break;
      default: break;
    }
  }
}

// The message as it must be written: itself, or a copy without negative zeros.
struct Writable {
  // Points either at the caller's message, which must then outlive this struct, or at `copy`.
  const Message* message;
  std::unique_ptr<Message> copy;
};

Writable writable(const Message& message) {
  // The usual case costs a scan but no copy.
  if (!holds_negative_zero(message)) return {&message, nullptr};
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  clear_negative_zeros(*copy);
  // Moving the unique_ptr leaves the message at the same address, so this pointer stays valid.
  const Message* p = copy.get();
  return {p, std::move(copy)};
}

}  // namespace

core::Status check_wire(core::ByteView bytes, const Descriptor& type) {
  return WireChecker(bytes).check(type);
}

core::Status parse_strict_into(core::ByteView bytes, Message& out) {
  (void)kLogRouted;
  out.Clear();
  // ParseFromArray takes its size as an int; this keeps the cast below from overflowing.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return core::fail(text::kTooLarge, bytes.size());
  if (auto status = check_wire(bytes, *out.GetDescriptor()); !status) return status;
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave the fields read so far in `out`.
    out.Clear();
    return core::fail(text::kRefusedByLibrary, out.GetDescriptor()->name());
  }
  // Works at every depth. Leftover unknown fields would be written again on encoding and would
  // count as differences in MessageDifferencer::Equals.
  out.DiscardUnknownFields();
  return {};
}

size_t encoded_size(const Message& message) {
  Writable w = writable(message);
  // Measured on the form that gets written: a float without presence in field 1 holding -0.0 would
  // take 5 bytes, but is omitted once it is +0.0.
  return w.message->ByteSizeLong();
}

void append_encoded(const Message& message, core::Bytes& out) {
  Writable w = writable(message);
  // Must run before the serialization below, which uses the submessage sizes this call caches.
  // Changing the message in between would make them wrong.
  size_t size = w.message->ByteSizeLong();
  size_t start = out.size();
  out.resize(start + size);
  // data() is taken after the resize, which may have moved the storage.
  w.message->SerializeWithCachedSizesToArray(out.data() + start);
}

}  // namespace varnel::proto
