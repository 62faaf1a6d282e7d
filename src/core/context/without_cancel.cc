/*
 * Wraps the parent in a new node that sets nothing but the parent link, leaving its cancel state
 * unset.
 */
#include "core/context/without_cancel.h"

#include <memory>

#include "core/context/internal/node.h"

namespace lumora::core::context {

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<internal::Node>();
  node->parent = internal::Access::NodeOf(parent);
  return internal::Access::Make(std::move(node));
}

}  // namespace lumora::core::context
