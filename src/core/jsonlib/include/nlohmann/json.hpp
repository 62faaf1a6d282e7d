// nlohmann-json as every target that links nlohmann_json::nlohmann_json sees
// it: the library's own header, then explicit instantiation declarations of
// its value types, parser and serializer. Those are compiled once, in
// core/jsonlib, instead of again in each of the ~200 translation units that
// use JSON (they were a quarter of all the code the build generated). The
// code is the library's; only where it is compiled changes.
#pragma once
#pragma GCC system_header

#include_next <nlohmann/json.hpp>

// The instantiations, each named once: X(class) for every class in a group.
// Each group is defined by one source file of core/jsonlib.
#define LUMORA_JSON_VALUE_INSTANCES(X)                  \
  X(nlohmann::basic_json<>)                             \
  X(std::vector<nlohmann::json>)                        \
  X(std::map<std::string, nlohmann::json, std::less<>>) \
  X(nlohmann::detail::iter_impl<const nlohmann::json>)

#define LUMORA_JSON_TEXT_INSTANCES(X)                                                         \
  X(nlohmann::detail::serializer<nlohmann::json>)                                             \
  X(nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                                    \
  X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                           \
  X(nlohmann::detail::parser<                                                                 \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
  X(nlohmann::detail::lexer<                                                                  \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
  X(nlohmann::detail::parser<nlohmann::json,                                                  \
                             nlohmann::detail::iterator_input_adapter<const char*>>)          \
  X(nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>)

#define LUMORA_JSON_ORDERED_INSTANCES(X)                                                       \
  X(nlohmann::basic_json<nlohmann::ordered_map>)                                               \
  X(std::vector<nlohmann::ordered_json>)                                                       \
  X(nlohmann::ordered_map<std::string, nlohmann::ordered_json>)                                \
  X(nlohmann::detail::iter_impl<const nlohmann::ordered_json>)                                 \
  X(nlohmann::detail::serializer<nlohmann::ordered_json>)                                      \
  X(nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>)                             \
  X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>)                    \
  X(nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter< \
                                                         std::string::const_iterator>>)        \
  X(nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<  \
                                                        std::string::const_iterator>>)         \
  X(nlohmann::detail::parser<nlohmann::ordered_json,                                           \
                             nlohmann::detail::iterator_input_adapter<const char*>>)           \
  X(nlohmann::detail::lexer<nlohmann::ordered_json,                                            \
                            nlohmann::detail::iterator_input_adapter<const char*>>)

#define LUMORA_JSON_EXTERN_INSTANCE(...) extern template class __VA_ARGS__;
LUMORA_JSON_VALUE_INSTANCES(LUMORA_JSON_EXTERN_INSTANCE)
LUMORA_JSON_TEXT_INSTANCES(LUMORA_JSON_EXTERN_INSTANCE)
LUMORA_JSON_ORDERED_INSTANCES(LUMORA_JSON_EXTERN_INSTANCE)
#undef LUMORA_JSON_EXTERN_INSTANCE
