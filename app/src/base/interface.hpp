#pragma once
// Module interface: the record of one usable IPv4 interface address. It sits
// below model because the runtime publishes the list of interfaces that have
// a live listener; the list itself and the address preference are module
// interface_list's.
#include <string>

namespace interface {

// One IPv4 interface address, each field in dotted-decimal text but the name.
// Copied freely; it has no identity beyond its values.
struct Interface {
  std::string name;
  std::string address;
  std::string broadcast;
  std::string netmask;
  bool operator==(const Interface&) const = default;
};

}  // namespace interface
