// Checking a whole settings tree member by member. The settings manager and the settings-file
// loader call ValidateAll on every tree before they accept it; the first error decides what the
// loader resets and what the API answers, so the order of the checks is part of the contract.
// Everything here is pure and safe from any thread on trees nobody changes meanwhile.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/settings.h"

namespace dovrik::config {

// Every problem of the tree, each with the dotted JSON path of the member ("organize.rules[2].id",
// "bandwidth.perHost[\"a:1\"]") and an English message, in the order the checks run: section by
// section (general .. plugins), members in their documented order, list entries first to last and
// map members by ascending key. Empty when the tree is valid. Never fails, never changes the tree.
std::vector<core::ValidationError> ValidateAll(const core::Settings& s);

// The settings that take one of a few texts, each with its values in the order the check lists
// them ("general.theme": system, light, dark): what the checks of ValidateAll allow, read from
// them as they run over `s`. Members of list entries are left out.
std::map<std::string, std::vector<std::string>> SettingChoices(const core::Settings& s);

// "*", or a host or domain (1..253 bytes, optionally after "*.") without space, "/", "\", ":", "@",
// "?", "#" or "*".
bool ValidHostPattern(std::string_view pattern);
// An IPv4 or IPv6 address, or host:port / [ipv6]:port with such an address and a port 1..65535.
bool ValidDNSServer(std::string_view server);

}  // namespace dovrik::config
