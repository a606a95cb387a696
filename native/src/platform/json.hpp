#pragma once

#include <nlohmann/json.hpp>

namespace velk {

// Insertion-ordered JSON: the program writes records with their keys in a fixed order.
using Json = nlohmann::ordered_json;

}  // namespace velk
