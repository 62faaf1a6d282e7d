// The compiled copy of the text group of include/nlohmann/json.hpp.
#include <nlohmann/json.hpp>

#define LUMORA_JSON_INSTANCE(...) template class __VA_ARGS__;
LUMORA_JSON_TEXT_INSTANCES(LUMORA_JSON_INSTANCE)
