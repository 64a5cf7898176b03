// The checks every manager runs on its section's values before anything is stopped, moved or written: one
// rule per kind of value, the same wherever the value goes. A manager's validate step lists its values by
// kind and adds what only its own files or programs refuse.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::component {

// Each kind that a program reads has a length bound (max_bytes): a value past it is refused, naming the
// bound, before its form is looked at.
enum class ValueKind {
  Secret,  // a password: any text without control characters (a NUL would cut it short)
  Text,    // text only carried in the configuration file, never read: any text without control characters
  // An address or host name as the servers' configuration files, their clients and the service's own checks
  // all read it: an IPv4 address (dotted decimal), an IPv6 address without brackets, or a host name (labels
  // of letters, digits and '-', 1-63 bytes, not beginning or ending with '-', at most 253 bytes in all, the
  // last label not all digits: some readers would take "127.1" as an address).
  Host,
  // A host a server of ours binds: a Host that a server on this machine can bind (net::bind_problem: a
  // wildcard, an address of this machine or a name that resolves to such addresses only). Asks the machine.
  BoundHost,
  Name,    // a database or role name: not empty, no control character, at most kMaxNameBytes bytes
};

// PostgreSQL cuts longer identifiers short (NAMEDATALEN - 1).
inline constexpr std::size_t kMaxNameBytes = 63;
// DNS's bound on a host name; every address form is shorter.
inline constexpr std::size_t kMaxHostBytes = 253;
// Far above any real password, and far below the 64 KiB past which the database exchange refuses a request.
inline constexpr std::size_t kMaxSecretBytes = 4096;

// The most bytes a value of that kind may hold.
std::size_t max_bytes(ValueKind kind);

struct TextValue {
  std::string_view field;
  ValueKind kind;
  std::string_view value;
  // The value in force before the change being judged, when there is one. A value the change keeps is
  // judged by its form alone: the machine's live state (a BoundHost's bind) is asked only of a new value, so
  // a host not bindable right now never refuses a change of another field.
  const std::string* before = nullptr;
};

struct PortValue {
  std::string_view field;
  std::int64_t value;
};

// Why a value of that kind is refused ("holds a control character"), "" when it is not.
std::string value_problem(ValueKind kind, std::string_view value);

// Ok, or InvalidInput "<prefix><field> <why>" for the first refused value (the texts, then the ports, each in
// the order given); a port outside 1-65535 reads "<field> <n> is out of range (1-65535)". A text value equal
// to its `before` is checked as its kind's form only (a BoundHost as a Host).
Status check_values(std::string_view prefix, std::initializer_list<TextValue> texts,
                    std::initializer_list<PortValue> ports = {});

}  // namespace orvik::component
